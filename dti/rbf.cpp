// Radial basis function solutions: kernels, the dense (N + 3)² / (N + 4)² system with its linear
// polynomial block, the LU solve and the evaluation of the interpolant.

#include "dti/rbf.h"

#include <cmath>
#include <limits>
#include <new>

namespace {

// Largest N whose (N + 4)² system still has an int32 element count.
constexpr int32_t max_control_points = 46000;

// Distances as the system is built: squares summed in float32 from the last axis, root in double.
inline float distance2d(float dx, float dy) { return static_cast<float>(std::sqrt(static_cast<double>(dy * dy + dx * dx))); }
// Both the system build and the interpolation measure through this helper and its 2D twin, so the
// same pair of points rounds to the same r in both. Offsets (2, 3, 6) give 36 + 9 + 4 = 49 and r =
// 7.
inline float distance3d(float dx, float dy, float dz) {
  return static_cast<float>(std::sqrt(static_cast<double>(dz * dz + dy * dy + dx * dx)));
}

// Both pointers are set on every path, so a solution made here can call its kernel without a null
// test.
void select_kernel(int32_t code, KubRbfKernelFunc* f, KubRbfKernelFunc* df) {
  switch (code) {
  case KUB_RBF_TRI_HARMONIC:
    *f = tri_harmonic_function;
    *df = tri_harmonic_derivative_function;
    break;
  case KUB_RBF_THIN_PLATE_SPLINE:
    *f = thin_plate_spline_function;
    *df = thin_plate_spline_derivative_function;
    break;
  case KUB_RBF_MULTI_QUADRIC:
    *f = multi_quadric_function;
    *df = multi_quadric_derivative_function;
    break;
  case KUB_RBF_GAUSSIAN:
    *f = gaussian_function;
    *df = gaussian_derivative_function;
    break;
  default:
    *f = bi_harmonic_function;
    *df = bi_harmonic_derivative_function;
    break;
  }
}

// Frees whatever control_points holds at that moment. A solution that borrows another's array must
// have the pointer set back to nullptr before it is deleted, or the points are freed twice.
template <class Solution> void release_points(Solution* sol) {
  if (sol->control_points) {
    for (int32_t i = 0; i < sol->num_control_points; ++i)
      delete sol->control_points[i];
    delete[] sol->control_points;
    sol->control_points = nullptr;
  }
}

template <class Solution> void delete_solution(Solution* sol) {
  if (!sol)
    return;
  release_points(sol);
  KUB_DeleteVector(sol->values);
  KUB_DeleteMatrix(sol->system_matrix);
  KUB_DeleteVector(sol->coefficients);
  delete sol;
}

// Shared creation for both dimensions; Point is KubVector2D or KubVector3D, extra the polynomial size.
template <class Solution, class Point> Solution* new_solution(int32_t n, int32_t kernel_code, int32_t extra) {
  if (n < 1 || n > max_control_points)
    return nullptr;
  // Value initialisation nulls every pointer, which lets delete_solution run on a half-built
  // object.
  auto* sol = new (std::nothrow) Solution{};
  if (!sol)
    return nullptr;
  // Set before the points are allocated, because release_points takes its loop count from here.
  sol->num_control_points = n;
  sol->kernel_code = kernel_code;
  // The interpolation reads this field again on each call, so a new value needs a new
  // reconstruction; otherwise old weights are combined with a different kernel.
  sol->kernel_param = 1.0f;
  select_kernel(kernel_code, &sol->kernel_func, &sol->kernel_derivative_func);
  // The trailing parentheses zero the array. If the third point cannot be allocated, entries 2 to
  // n - 1 are still nullptr and deleting them does nothing.
  sol->control_points = new (std::nothrow) Point*[static_cast<size_t>(n)]();
  bool ok = sol->control_points != nullptr;
  for (int32_t i = 0; ok && i < n; ++i) {
    sol->control_points[i] = new (std::nothrow) Point{};
    ok = sol->control_points[i] != nullptr;
  }
  if (ok) {
    sol->values = KUB_NewVector(n + extra);
    sol->system_matrix = KUB_NewMatrix(n + extra, n + extra);
    ok = sol->values && sol->system_matrix;
  }
  if (!ok) {
    delete_solution(sol);
    return nullptr;
  }
  return sol;
}

// Solves A·w = values; the previous coefficients are released first.
template <class Solution> int32_t solve(Solution* sol) {
  // Releasing first means that a failed solve leaves coefficients null, which the interpolation
  // answers with NaN instead of using outdated weights.
  KUB_DeleteVector(sol->coefficients);
  sol->coefficients = KUBnumerical_SolveLinearEquationsLU(sol->system_matrix, sol->values);
  return sol->coefficients ? 0 : -1;
}

} // namespace

float tri_harmonic_function(float r, float) { return r * r * r; }
float tri_harmonic_derivative_function(float r, float) { return static_cast<float>(r * 3.0); }

float thin_plate_spline_function(float r, float) {
  // log(0) is minus infinity and its product with 0 would be NaN. The limit is 0, and this value
  // also goes on the matrix diagonal.
  if (r == 0.0f)
    return 0.0f;
  return static_cast<float>(std::log(static_cast<double>(r))) * r * r;
}
float thin_plate_spline_derivative_function(float r, float) {
  // The logarithm has no finite value here, so 0 is returned in its place.
  if (r == 0.0f)
    return 0.0f;
  return static_cast<float>(2.0 * std::log(static_cast<double>(r)) + 1.0);
}

// With r = 3 and c = 4 the result is 5, and the derivative term below is 1 / 5 = 0.2.
float multi_quadric_function(float r, float c) {
  return static_cast<float>(std::sqrt(static_cast<double>(r * r + c * c)));
}
float multi_quadric_derivative_function(float r, float c) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(r * r + c * c)));
}

// c multiplies r²: it is an inverse squared width.
float gaussian_function(float r, float c) { return static_cast<float>(std::exp(-static_cast<double>(r * r * c))); }
float gaussian_derivative_function(float r, float c) {
  // With r = 2 and c = 0.5 this is exp(-2) · (-1), about -0.135.
  return static_cast<float>(std::exp(-static_cast<double>(r * r * c)) * (c * -2.0));
}

float bi_harmonic_function(float r, float) { return r; }
float bi_harmonic_derivative_function(float r, float) { return static_cast<float>(1.0 / r); }

KubRbfSolution2D* KUBrbf_NewRbfSolution2D(int32_t n, int32_t kernel_code) {
  // Three extra rows and columns carry the polynomial terms 1, x and y; in space a fourth carries
  // z.
  return new_solution<KubRbfSolution2D, KubVector2D>(n, kernel_code, 3);
}
KubRbfSolution3D* KUBrbf_NewRbfSolution3D(int32_t n, int32_t kernel_code) {
  return new_solution<KubRbfSolution3D, KubVector3D>(n, kernel_code, 4);
}
void KUBrbf_DeleteRbfSolution2D(KubRbfSolution2D* sol) { delete_solution(sol); }
void KUBrbf_DeleteRbfSolution3D(KubRbfSolution3D* sol) { delete_solution(sol); }

// Rewrites every matrix entry on each call, so points or kernel_param may be changed and the
// system solved again. The first N values are taken as the caller left them. Coincident points
// give equal rows, and points all on one line make the polynomial columns dependent; both make the
// system singular.
int32_t KUBrbf_RbfReconstruction2D(KubRbfSolution2D* sol) {
  if (!sol)
    return -1;
  const int32_t n = sol->num_control_points;
  float** a = sol->system_matrix->data;
  float* v = sol->values->data;
  const float c = sol->kernel_param;
  // φ(0) on the diagonal: 0 for the harmonic kernels and the spline, 1 and |c| for the other two.
  const float phi0 = sol->kernel_func(0.0f, c);
  // These zeros are the right-hand sides of the side conditions: the kernel weights sum to 0, and
  // so do their products with x and with y.
  for (int32_t k = n; k < n + 3; ++k)
    v[k] = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const KubVector2D* p = sol->control_points[i];
    // Border entries are written to row and column together. With N = 3, point 0 at (2, 5) ends
    // row 0 with 1, 2, 5 in columns 3 to 5, and column 0 gets the same in rows 3 to 5.
    a[i][n] = a[n][i] = 1.0f;
    a[i][n + 1] = a[n + 1][i] = p->x;
    a[i][n + 2] = a[n + 2][i] = p->y;
    a[i][i] = phi0;
  }
  for (int32_t i = 0; i < n; ++i) {
    const KubVector2D* pi = sol->control_points[i];
    // The kernel depends on distance alone, so each pair is evaluated once and mirrored, N(N -
    // 1)/2 calls in total.
    for (int32_t j = i + 1; j < n; ++j) {
      const KubVector2D* pj = sol->control_points[j];
      a[j][i] = sol->kernel_func(distance2d(pj->x - pi->x, pj->y - pi->y), c);
      a[i][j] = a[j][i];
    }
  }
  for (int32_t r = n; r < n + 3; ++r)
    for (int32_t k = n; k < n + 3; ++k)
      a[r][k] = 0.0f;
  return solve(sol);
}

// Same scheme as in the plane with one more border row for z. A unique solution needs at least
// four points that do not share a plane.
int32_t KUBrbf_RbfReconstruction3D(KubRbfSolution3D* sol) {
  if (!sol)
    return -1;
  const int32_t n = sol->num_control_points;
  float** a = sol->system_matrix->data;
  float* v = sol->values->data;
  const float c = sol->kernel_param;
  const float phi0 = sol->kernel_func(0.0f, c);
  for (int32_t k = n; k < n + 4; ++k)
    v[k] = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const KubVector3D* p = sol->control_points[i];
    a[i][n] = a[n][i] = 1.0f;
    a[i][n + 1] = a[n + 1][i] = p->x;
    a[i][n + 2] = a[n + 2][i] = p->y;
    a[i][n + 3] = a[n + 3][i] = p->z;
    a[i][i] = phi0;
  }
  for (int32_t i = 0; i < n; ++i) {
    const KubVector3D* pi = sol->control_points[i];
    for (int32_t j = i + 1; j < n; ++j) {
      const KubVector3D* pj = sol->control_points[j];
      a[j][i] = sol->kernel_func(distance3d(pj->x - pi->x, pj->y - pi->y, pj->z - pi->z), c);
      a[i][j] = a[j][i];
    }
  }
  for (int32_t r = n; r < n + 4; ++r)
    for (int32_t k = n; k < n + 4; ++k)
      a[r][k] = 0.0f;
  return solve(sol);
}

float KUBrbf_RbfInterpolation2D(const KubRbfSolution2D* sol, const KubVector2D* p) {
  if (!sol || !sol->coefficients || !p)
    return std::numeric_limits<float>::quiet_NaN();
  const int32_t n = sol->num_control_points;
  const float* w = sol->coefficients->data;
  const float c = sol->kernel_param;
  // Weights 0 to N - 1 belong to the control points, then come the constant, x and y terms. The
  // sum starts with the linear part and adds one kernel term per point.
  float s = (w[n + 2] * p->y + w[n + 1] * p->x) + w[n];
  for (int32_t i = 0; i < n; ++i) {
    // Positions are read from the solution itself, so they must still be those used in the
    // reconstruction.
    const KubVector2D* q = sol->control_points[i];
    s = sol->kernel_func(distance2d(q->x - p->x, q->y - p->y), c) * w[i] + s;
  }
  return s;
}

float KUBrbf_RbfInterpolation3D(const KubRbfSolution3D* sol, const KubVector3D* p) {
  if (!sol || !sol->coefficients || !p)
    return std::numeric_limits<float>::quiet_NaN();
  const int32_t n = sol->num_control_points;
  const float* w = sol->coefficients->data;
  const float c = sol->kernel_param;
  float s = ((w[n + 3] * p->z + w[n + 2] * p->y) + w[n + 1] * p->x) + w[n];
  for (int32_t i = 0; i < n; ++i) {
    const KubVector3D* q = sol->control_points[i];
    s = sol->kernel_func(distance3d(q->x - p->x, q->y - p->y, q->z - p->z), c) * w[i] + s;
  }
  return s;
}

// Until another array is assigned, the solution can be neither reconstructed nor evaluated, since
// both follow control_points.
void kub::rbf::release_control_points(KubRbfSolution3D* sol) {
  if (sol)
    release_points(sol);
}
