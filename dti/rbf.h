#pragma once
// Radial basis function interpolation of scattered values in the plane and in space: N control points
// with one value each, a kernel expansion plus a linear polynomial, solved exactly by LU. Fiber modeling
// builds six 3D solutions over the control tensor locations; the envelope-surface glyph builds one 2D
// solution over (longitude, latitude).
//
// Calling order: create; write the N positions (control_points[i]->x ...) and the N values
// (values->data[i]); reconstruct; interpolate any number of times. A reconstructed solution is read-only
// for interpolation, so several threads may evaluate it at once.

#include <cstdint>

#include "volume/matrix.h"
#include "base/owner.h"
#include "volume/raw_volume.h"

// Kernel codes. Any code not listed selects the bi-harmonic kernel (both clients pass 364).
enum : int32_t {
  KUB_RBF_BI_HARMONIC = 364,
  KUB_RBF_TRI_HARMONIC = 454,
  KUB_RBF_THIN_PLATE_SPLINE = 195,
  KUB_RBF_MULTI_QUADRIC = 378,
  KUB_RBF_GAUSSIAN = 941,
};

using KubRbfKernelFunc = float (*)(float r, float c);

struct KubRbfSolution2D {
  int32_t num_control_points;             // N, fixed at creation
  KubVector2D** control_points;           // [N] owned positions, (0, 0) at creation
  KubVector* values;                      // N + 3: control values, then the polynomial right-hand side (0)
  KubMatrix* system_matrix;               // (N + 3)², filled by reconstruction
  KubVector* coefficients;                // N + 3 weights of the last successful reconstruction, or nullptr
  int32_t kernel_code;                    // as given at creation
  KubRbfKernelFunc kernel_func;           // φ(r, c)
  KubRbfKernelFunc kernel_derivative_func; // φ'(r)/r, kept for gradient evaluation
  float kernel_param;                     // c: Gaussian r² factor, multi-quadric shift; 1.0 at creation
};

struct KubRbfSolution3D {
  int32_t num_control_points;             // N, fixed at creation
  KubVector3D** control_points;           // [N] owned positions, (0, 0, 0) at creation
  KubVector* values;                      // N + 4: control values, then the polynomial right-hand side (0)
  KubMatrix* system_matrix;               // (N + 4)², filled by reconstruction
  KubVector* coefficients;                // N + 4 weights of the last successful reconstruction, or nullptr
  int32_t kernel_code;                    // as given at creation
  KubRbfKernelFunc kernel_func;           // φ(r, c)
  KubRbfKernelFunc kernel_derivative_func; // φ'(r)/r, kept for gradient evaluation
  float kernel_param;                     // c: Gaussian r² factor, multi-quadric shift; 1.0 at creation
};

// Kernels φ(r, c) and their derivative terms φ'(r)/r; logs, roots and exponentials in double.
float tri_harmonic_function(float r, float c);            // r³
float tri_harmonic_derivative_function(float r, float c); // 3r
float thin_plate_spline_function(float r, float c);       // r² ln r, 0 at r = 0
float thin_plate_spline_derivative_function(float r, float c); // 2 ln r + 1, 0 at r = 0
float multi_quadric_function(float r, float c);           // √(r² + c²)
float multi_quadric_derivative_function(float r, float c); // 1 / √(r² + c²)
float gaussian_function(float r, float c);                // exp(−r² c)
float gaussian_derivative_function(float r, float c);     // −2c exp(−r² c)
float bi_harmonic_function(float r, float c);             // r
float bi_harmonic_derivative_function(float r, float c);  // 1 / r

// CONSTRUCTOR: a new solution for n ≥ 1 control points, or nullptr when n is out of range or memory runs out.
KubRbfSolution2D* KUBrbf_NewRbfSolution2D(int32_t n, int32_t kernel_code);
KubRbfSolution3D* KUBrbf_NewRbfSolution3D(int32_t n, int32_t kernel_code);
// DESTRUCTOR: releases the points, the point array, values, matrix and coefficients; nullptr is ignored.
void KUBrbf_DeleteRbfSolution2D(KubRbfSolution2D* sol);
void KUBrbf_DeleteRbfSolution3D(KubRbfSolution3D* sol);

// Fills the system and solves it; 0, or -1 when the solver gave no coefficients (singular system or
// memory exhausted): the solution then has none. Prints nothing. Writes only this solution.
int32_t KUBrbf_RbfReconstruction2D(KubRbfSolution2D* sol);
int32_t KUBrbf_RbfReconstruction3D(KubRbfSolution3D* sol);

// Value of the interpolant at p; NaN when the solution has no coefficients. Read-only, thread-safe.
float KUBrbf_RbfInterpolation2D(const KubRbfSolution2D* sol, const KubVector2D* p);
float KUBrbf_RbfInterpolation3D(const KubRbfSolution3D* sol, const KubVector3D* p);

namespace kub::rbf {
// Releases the solution's own control points and their array and leaves control_points nullptr, so that
// it can take another solution's array (fiber modeling shares one set of locations among six solutions).
void release_control_points(KubRbfSolution3D* sol);
} // namespace kub::rbf

namespace kub {
using RbfSolution2DPtr = Owner<KubRbfSolution2D, &KUBrbf_DeleteRbfSolution2D>;
using RbfSolution3DPtr = Owner<KubRbfSolution3D, &KUBrbf_DeleteRbfSolution3D>;
} // namespace kub
