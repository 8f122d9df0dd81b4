#pragma once
// 1-based support layer under the solvers (Numerical-Recipes style): a vector for index range nl..nh
// is addressed v[nl]..v[nh]; a matrix for nrl..nrh × ncl..nch is one block with a row table, m[i][j].
// Callers allocate from index 1 and leave index 0 unused.
//
// numerical_error prints the three-line run-time error but does not end the process: it returns,
// and the failing routine reports failure to its caller (allocators return nullptr, lu_decomposition -1),
// so that a singular system never throws away a user's unsaved session.

#include <cstdint>

void numerical_error(const char* text);
float* new_numerical_vector(int64_t nl, int64_t nh);
int32_t* new_numerical_ivector(int64_t nl, int64_t nh);
float** new_numerical_matrix(int64_t nrl, int64_t nrh, int64_t ncl, int64_t nch);
void delete_numerical_vector(float* v, int64_t nl, int64_t nh);
void delete_numerical_vector(int32_t* v, int64_t nl, int64_t nh);
void delete_numerical_matrix(float** m, int64_t nrl, int64_t nrh, int64_t ncl, int64_t nch);

// Crout LU with implicit partial pivoting, in place; 0, or -1 for a singular matrix (after numerical_error).
int32_t lu_decomposition(float** a, int32_t n, int32_t* indx, float* d);
// Solves with the factors of lu_decomposition; b (1..n) is overwritten with the solution.
void lu_back_substitution(float** a, int32_t n, const int32_t* indx, float* b);
// Golub–Kahan–Reinsch SVD of a (1..m × 1..n): a becomes U, w the n singular values (unsorted), v V.
// 0, or -1 when its work vector cannot be allocated.
int32_t sv_decomposition(float** a, int32_t m, int32_t n, float* w, float** v);
float pythag(float a, float b); // √(a²+b²) without destructive overflow
float SQR(float a);             // 0 for 0, else a·a
