#pragma once
// Dense float32 vectors and matrices with products, and two linear solvers: least squares through a
// singular value decomposition (tensor fit) and exact solutions through an LU decomposition (RBF
// systems). Products accumulate in increasing index order, each term in double, the running sum
// stored back as float32 after every term. Constructors return nullptr when memory is exhausted.

#include <cstdint>
#include "base/owner.h"
#include <memory>

struct KubVector {
  int32_t n;   // element count
  float* data; // [n], 0-based, zero-filled at creation
};

struct KubMatrix {
  int32_t rows;
  int32_t cols;
  float** data; // rows row pointers into one zero-filled rows·cols block; data[i][j], row-major
};

KubVector* KUB_NewVector(int32_t n);
void KUB_DeleteVector(KubVector* v);
KubMatrix* KUB_NewMatrix(int32_t rows, int32_t cols);
void KUB_DeleteMatrix(KubMatrix* m);
KubMatrix* KUB_GetTransposedMatrix(const KubMatrix* m);
// a·b; nullptr for a null operand; "Dimension mismatched\n" and nullptr when a.cols != b.rows.
KubMatrix* KUB_Multiply2Matrices(const KubMatrix* a, const KubMatrix* b);
KubMatrix* KUB_Multiply3Matrices(const KubMatrix* a, const KubMatrix* b, const KubMatrix* c); // (a·b)·c
// m·v; nullptr for a null operand; "Dimension mismatched\n" and nullptr when m.cols != v.n.
KubVector* KUB_MultiplyMatrixAndVector(const KubMatrix* m, const KubVector* v);

// Pseudo-inverse (n × m) of an m × n matrix through its SVD; exactly zero singular values invert to 0.
KubMatrix* KUBnumerical_GetInversedMatrix(const KubMatrix* m);
// Least-squares x = pinv(a)·b.
KubVector* KUBnumerical_SolveLinearEquations(const KubMatrix* a, const KubVector* b);
// Inverse of a square matrix through LU; nullptr when not square, singular or out of memory.
KubMatrix* KUBnumerical_GetInversedMatrixLU(const KubMatrix* m);
// x = inverse(a)·b for square a; nullptr when the inverse cannot be formed.
KubVector* KUBnumerical_SolveLinearEquationsLU(const KubMatrix* a, const KubVector* b);

namespace kub {
using VectorPtr = Owner<KubVector, &KUB_DeleteVector>;
using MatrixPtr = Owner<KubMatrix, &KUB_DeleteMatrix>;
} // namespace kub
