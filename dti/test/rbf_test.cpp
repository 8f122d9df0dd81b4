// Radial basis function solutions: kernels, exact reproduction of linear fields, interpolation at the
// control points for every kernel, repeated reconstruction and singular systems.

#include "dti/rbf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Exercises the RBF solver from kernel choice to evaluation. A test creates a solution, writes
// control points and values straight into its fields, reconstructs, and then interpolates. That
// order matters: until a reconstruction returns 0, coefficients is null and interpolation gives
// NaN. The coefficients hold one kernel weight per control point, then the constant, x and y
// terms, plus z in 3D, so n points give n + 3 or n + 4 unknowns. Smart pointers own the solutions,
// so a failed assertion still releases them.
struct KernelCase {
  const char* name;
  int32_t code;
  // Expected functions are compared by address, which proves which kernel the code selected, and
  // are then called with r and c.
  KubRbfKernelFunc f;
  KubRbfKernelFunc df;
  float r;
  float c;
  double phi;  // closed form φ(r, c)
  double dphi; // closed form φ'(r)/r
};

TEST(RbfKernel, CodesSelectKernelsWithClosedFormValues) {
  // 1.5 is exact in both float and double, so the closed forms and the float calls see the same
  // radius.
  const double r = 1.5;
  // The last column is the derivative already divided by r: for r³ it is 3r² / r = 3r = 4.5, and
  // for r it is 1 / r. The unknown codes expect the bi-harmonic pair as the fallback.
  const KernelCase cases[] = {
      {"tri-harmonic", 454, tri_harmonic_function, tri_harmonic_derivative_function, 1.5f, 1.0f, r * r * r, 3 * r},
      {"thin plate", 195, thin_plate_spline_function, thin_plate_spline_derivative_function, 1.5f, 1.0f,
       r * r * std::log(r), 2 * std::log(r) + 1},
      {"multi-quadric", 378, multi_quadric_function, multi_quadric_derivative_function, 1.5f, 2.0f,
       std::sqrt(r * r + 4.0), 1 / std::sqrt(r * r + 4.0)},
      // the parameter multiplies r²
      {"gaussian", 941, gaussian_function, gaussian_derivative_function, 1.5f, 2.0f, std::exp(-r * r * 2.0),
       -4.0 * std::exp(-r * r * 2.0)},
      {"bi-harmonic", 364, bi_harmonic_function, bi_harmonic_derivative_function, 1.5f, 1.0f, r, 1 / r},
      {"unknown code 100", 100, bi_harmonic_function, bi_harmonic_derivative_function, 1.5f, 1.0f, r, 1 / r},
      {"unknown code 0", 0, bi_harmonic_function, bi_harmonic_derivative_function, 1.5f, 1.0f, r, 1 / r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kub::RbfSolution3DPtr sol3{KUBrbf_NewRbfSolution3D(3, c.code)};
    kub::RbfSolution2DPtr sol2{KUBrbf_NewRbfSolution2D(3, c.code)};
    ASSERT_TRUE(sol3 && sol2);
    // The requested code is stored unchanged even when it is unknown: 100 stays 100 while the
    // functions are the bi-harmonic ones.
    EXPECT_EQ(sol3->kernel_code, c.code);
    EXPECT_EQ(sol3->kernel_func, c.f);
    EXPECT_EQ(sol3->kernel_derivative_func, c.df);
    EXPECT_EQ(sol2->kernel_func, c.f);
    EXPECT_EQ(sol2->kernel_derivative_func, c.df);
    // Creation sets the parameter to 1 for each kernel. The rows with c = 2 pass it directly to
    // the functions below, not through the solution.
    EXPECT_FLOAT_EQ(sol3->kernel_param, 1.0f);
    // float32 results of double evaluations: relative 1e-6
    EXPECT_NEAR(c.f(c.r, c.c), c.phi, 1e-6 * std::fabs(c.phi));
    // The absolute value keeps the tolerance positive where the derivative is negative, as for the
    // Gaussian, about -0.044.
    EXPECT_NEAR(c.df(c.r, c.c), c.dphi, 1e-6 * std::fabs(c.dphi));
  }
}

TEST(RbfKernel, ThinPlateSplineIsZeroAtTheOrigin) {
  // The plain formula would give 0 · log 0, which is NaN, so r = 0 needs its own result. That
  // radius occurs whenever a solution is evaluated at one of its control points.
  EXPECT_EQ(thin_plate_spline_function(0.0f, 1.0f), 0.0f);
  EXPECT_EQ(thin_plate_spline_derivative_function(0.0f, 1.0f), 0.0f);
  EXPECT_EQ(tri_harmonic_function(0.0f, 1.0f), 0.0f);
  EXPECT_EQ(bi_harmonic_function(0.0f, 1.0f), 0.0f);
}

TEST(RbfSolution, CreationRejectsEmptyAndOversizedSets) {
  EXPECT_EQ(KUBrbf_NewRbfSolution2D(0, 364), nullptr);
  EXPECT_EQ(KUBrbf_NewRbfSolution3D(-5, 364), nullptr);
  // A square system for 2^30 points would need about 2^60 entries, so creation has to refuse it
  // instead of computing an overflowing size.
  EXPECT_EQ(KUBrbf_NewRbfSolution3D(1 << 30, 364), nullptr);
  KUBrbf_DeleteRbfSolution2D(nullptr);
  KUBrbf_DeleteRbfSolution3D(nullptr);
}

TEST(RbfSolution, CreationGivesZeroPointsAndNoCoefficients) {
  kub::RbfSolution3DPtr sol{KUBrbf_NewRbfSolution3D(5, 364)};
  ASSERT_TRUE(sol);
  EXPECT_EQ(sol->num_control_points, 5);
  // Five points plus the four polynomial terms of 3D give 9 values and a 9 × 9 matrix.
  EXPECT_EQ(sol->values->n, 9);
  EXPECT_EQ(sol->system_matrix->rows, 9);
  EXPECT_EQ(sol->system_matrix->cols, 9);
  EXPECT_EQ(sol->coefficients, nullptr);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sol->control_points[i]->x, 0.0f);
    EXPECT_EQ(sol->control_points[i]->y, 0.0f);
    EXPECT_EQ(sol->control_points[i]->z, 0.0f);
  }
  const KubVector3D p{1, 2, 3};
  // NaN is the only sign of a missing reconstruction here, since the call returns the value itself
  // and has no status.
  EXPECT_TRUE(std::isnan(KUBrbf_RbfInterpolation3D(sol.get(), &p))); // not reconstructed
}

TEST(RbfSolution2D, PlanarFunctionHasZeroKernelWeights) {
  kub::RbfSolution2DPtr sol{KUBrbf_NewRbfSolution2D(4, 364)};
  ASSERT_TRUE(sol);
  // The corners of the unit square take the values 0, 1, 1 and 2, which the polynomial x + y fits
  // alone, leaving nothing for the kernels.
  const float xy[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (int i = 0; i < 4; ++i) {
    sol->control_points[i]->x = xy[i][0];
    sol->control_points[i]->y = xy[i][1];
    sol->values->data[i] = xy[i][0] + xy[i][1];
  }
  ASSERT_EQ(KUBrbf_RbfReconstruction2D(sol.get()), 0);
  ASSERT_NE(sol->coefficients, nullptr);
  const float* w = sol->coefficients->data;
  // single-precision LU on an O(1) system: a few ulps
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(w[i], 0.0f, 1e-5f) << "kernel weight " << i;
  EXPECT_NEAR(w[4], 0.0f, 1e-5f); // constant
  EXPECT_NEAR(w[5], 1.0f, 1e-5f); // x
  EXPECT_NEAR(w[6], 1.0f, 1e-5f); // y
  // Two probes lie far outside the square, such as (10, -7.5) with the expected value 2.5.
  // Extrapolation holds because the kernel weights vanish.
  const float probes[][2] = {{0.5f, 0.5f}, {-3.0f, 2.0f}, {10.0f, -7.5f}, {0.25f, 0.0f}};
  for (const auto& q : probes) {
    const KubVector2D p{q[0], q[1]};
    EXPECT_NEAR(KUBrbf_RbfInterpolation2D(sol.get(), &p), q[0] + q[1], 1e-4f) << q[0] << "," << q[1];
  }
}

TEST(RbfSolution3D, LinearFieldIsReproducedEverywhere) {
  kub::RbfSolution3DPtr sol{KUBrbf_NewRbfSolution3D(8, 364)};
  ASSERT_TRUE(sol);
  auto field = [](float x, float y, float z) { return 3.0f + x + 2.0f * y - 0.5f * z; };
  // The bits of i pick a corner of a 2 × 3 × 4 box. For i = 5 the point is (2, 0, 4) and the value
  // is 3 + 2 + 0 - 2 = 3.
  for (int i = 0; i < 8; ++i) {
    KubVector3D* p = sol->control_points[i];
    *p = {static_cast<float>(i & 1) * 2.0f, static_cast<float>((i >> 1) & 1) * 3.0f, static_cast<float>(i >> 2) * 4.0f};
    sol->values->data[i] = field(p->x, p->y, p->z);
  }
  ASSERT_EQ(KUBrbf_RbfReconstruction3D(sol.get()), 0);
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(sol->coefficients->data[i], 0.0f, 1e-5f);
  const KubVector3D probes[] = {{1, 1.5f, 2}, {-1, 0, 7}, {0.3f, 2.9f, 0.1f}};
  for (const auto& p : probes)
    EXPECT_NEAR(KUBrbf_RbfInterpolation3D(sol.get(), &p), field(p.x, p.y, p.z), 1e-4f);
}

// Scattered points on a small jittered grid with a smooth non-linear field.
void fill_scattered(KubRbfSolution3D* sol) {
  const int n = sol->num_control_points;
  for (int i = 0; i < n; ++i) {
    KubVector3D* p = sol->control_points[i];
    // Point 4 becomes (1.39, 1, 0.14). The jitter stays below the grid spacing of 1, so no two
    // points coincide; a repeated point would give two equal rows and a singular system.
    p->x = static_cast<float>(i % 3) + 0.13f * static_cast<float>((i * 7) % 5);
    p->y = static_cast<float>((i / 3) % 3) + 0.11f * static_cast<float>((i * 3) % 4);
    p->z = static_cast<float>(i / 9) + 0.07f * static_cast<float>((i * 5) % 3);
    sol->values->data[i] = std::sin(p->x) + p->y * p->y - 0.3f * p->z;
  }
}

TEST(RbfSolution3D, EveryKernelInterpolatesItsControlValues) {
  struct Case {
    const char* name;
    int32_t code;
    float c;
  };
  // The Gaussian and multi-quadric rows fail if their diagonal were 0 instead of φ(0).
  const Case cases[] = {{"bi-harmonic", 364, 1.0f},
                        {"tri-harmonic", 454, 1.0f},
                        {"thin plate", 195, 1.0f},
                        {"multi-quadric", 378, 0.8f},
                        {"gaussian", 941, 1.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eighteen points fill two 3 × 3 layers, enough to spread along each axis, and lead to 18 + 4
    // = 22 unknowns.
    kub::RbfSolution3DPtr sol{KUBrbf_NewRbfSolution3D(18, c.code)};
    ASSERT_TRUE(sol);
    // Set before the reconstruction, because the fit and the later evaluation must use the same
    // parameter to meet the control values.
    sol->kernel_param = c.c;
    fill_scattered(sol.get());
    ASSERT_EQ(KUBrbf_RbfReconstruction3D(sol.get()), 0);
    for (int i = 0; i < sol->num_control_points; ++i) {
      // float32 solve of an 22×22 system of moderate condition: 2e-3 absolute on values of order 1-5
      EXPECT_NEAR(KUBrbf_RbfInterpolation3D(sol.get(), sol->control_points[i]), sol->values->data[i], 2e-3f)
          << "control point " << i;
    }
  }
}

TEST(RbfSolution3D, ReconstructingTwiceGivesTheSameCoefficients) {
  kub::RbfSolution3DPtr sol{KUBrbf_NewRbfSolution3D(18, 364)};
  ASSERT_TRUE(sol);
  fill_scattered(sol.get());
  ASSERT_EQ(KUBrbf_RbfReconstruction3D(sol.get()), 0);
  // A copy is needed, as the next reconstruction replaces the coefficient array.
  const std::vector<float> first(sol->coefficients->data, sol->coefficients->data + sol->coefficients->n);
  ASSERT_EQ(KUBrbf_RbfReconstruction3D(sol.get()), 0); // the first set is released (leak-checked under ASan)
  ASSERT_EQ(sol->coefficients->n, 22);
  // Exact equality is intended: the same input must give the same bits, which would fail if the
  // first solve had left its factors in place of the input.
  for (int i = 0; i < 22; ++i)
    EXPECT_EQ(sol->coefficients->data[i], first[i]) << i;

  // new values need a new reconstruction, and it sees them
  for (int i = 0; i < 18; ++i)
    sol->values->data[i] += 1.0f;
  ASSERT_EQ(KUBrbf_RbfReconstruction3D(sol.get()), 0);
  // Adding 1 to each value is absorbed by the constant polynomial term, at index 18 just after the
  // kernel weights.
  EXPECT_NEAR(sol->coefficients->data[18], first[18] + 1.0f, 1e-3f); // constant term moves by 1
  const KubVector3D p{0.5f, 0.5f, 0.5f};
  sol->values->data[0] = 0; // stale values do not change an existing reconstruction
  const float before = KUBrbf_RbfInterpolation3D(sol.get(), &p);
  EXPECT_EQ(KUBrbf_RbfInterpolation3D(sol.get(), &p), before);
}

TEST(RbfSolution, ControlPointsOnOneAxisPlaneMakeTheSystemSingular) {
  // every x (3D) or y (2D) is 0: the polynomial row of that axis is all zeros
  kub::RbfSolution3DPtr sol3{KUBrbf_NewRbfSolution3D(6, 364)};
  ASSERT_TRUE(sol3);
  // The points form a 3 × 2 grid in the plane x = 0. They are distinct, so the zero polynomial row
  // alone makes the system singular.
  for (int i = 0; i < 6; ++i) {
    *sol3->control_points[i] = {0.0f, static_cast<float>(i % 3), static_cast<float>(i / 3)};
    sol3->values->data[i] = static_cast<float>(i);
  }
  EXPECT_EQ(KUBrbf_RbfReconstruction3D(sol3.get()), -1);
  // Failure leaves no coefficients, so the interpolation below reports NaN instead of using a
  // partial solve.
  EXPECT_EQ(sol3->coefficients, nullptr);
  const KubVector3D p{0, 1, 1};
  EXPECT_TRUE(std::isnan(KUBrbf_RbfInterpolation3D(sol3.get(), &p)));

  kub::RbfSolution2DPtr sol2{KUBrbf_NewRbfSolution2D(4, 364)};
  ASSERT_TRUE(sol2);
  for (int i = 0; i < 4; ++i)
    *sol2->control_points[i] = {static_cast<float>(i), 0.0f};
  EXPECT_EQ(KUBrbf_RbfReconstruction2D(sol2.get()), -1);
  EXPECT_EQ(sol2->coefficients, nullptr);

  // a later good reconstruction recovers
  for (int i = 0; i < 4; ++i)
    sol2->control_points[i]->y = static_cast<float>(i * i);
  // The points are now (0,0), (1,1), (2,4) and (3,9), which are not on one line, so the same
  // solution object can be solved after its failure.
  EXPECT_EQ(KUBrbf_RbfReconstruction2D(sol2.get()), 0);
  EXPECT_NE(sol2->coefficients, nullptr);
}

} // namespace
