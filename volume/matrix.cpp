// Dense float32 vectors and matrices, their products, and the SVD and LU solvers on top of the 1-based
// support layer. Products keep a float32 running sum per element and add each double-precision term in
// increasing index order; loops run i-k-j for cache locality, which leaves every element's order intact.

#include "volume/matrix.h"

#include "base/console.h"
#include "volume/numerical.h"
#include "volume/raw_volume.h"

#include <cstdlib>

namespace {

// 1-based work arrays of one solver call, released on every path.
struct NumericalMatrix {
  // Row table indexed from 1, or null when the allocation failed, so callers test m before using
  // it. Entries may be changed or swapped, but the pointer m[1] must stay as it was, because the
  // release finds the element block through it.
  float** m = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  NumericalMatrix(int64_t r, int64_t c) : m(new_numerical_matrix(1, r, 1, c)), rows(r), cols(c) {}
  ~NumericalMatrix() { delete_numerical_matrix(m, 1, rows, 1, cols); }
  // A copy would make two destructors free the same block.
  NumericalMatrix(const NumericalMatrix&) = delete;
  NumericalMatrix& operator=(const NumericalMatrix&) = delete;
};

// Same ownership rule for a float array used at v[1]..v[n]. A null v is harmless to the
// destructor, so early returns need no cleanup.
struct NumericalVector {
  float* v = nullptr;
  int64_t n = 0;
  explicit NumericalVector(int64_t count) : v(new_numerical_vector(1, count)), n(count) {}
  ~NumericalVector() { delete_numerical_vector(v, 1, n); }
  NumericalVector(const NumericalVector&) = delete;
  NumericalVector& operator=(const NumericalVector&) = delete;
};

// Integer counterpart that holds the row order of the LU solver; the pointer type selects the
// int32_t overload of delete_numerical_vector.
struct NumericalIVector {
  int32_t* v = nullptr;
  int64_t n = 0;
  explicit NumericalIVector(int64_t count) : v(new_numerical_ivector(1, count)), n(count) {}
  ~NumericalIVector() { delete_numerical_vector(v, 1, n); }
  NumericalIVector(const NumericalIVector&) = delete;
  NumericalIVector& operator=(const NumericalIVector&) = delete;
};

// The product of two floats is exact in double, so rounding happens only in the addition and in
// the store back to float32. With sum = 16777216 and a = b = 1, double gives 16777217, which
// rounds back to 16777216, so the term leaves no trace.
inline float add_term(float sum, float a, float b) {
  return static_cast<float>(static_cast<double>(sum) + static_cast<double>(a) * static_cast<double>(b));
}

// Guards entry to the matrix routines: past this test there is at least one row and one column.
bool usable(const KubMatrix* m) { return m && m->data && m->rows > 0 && m->cols > 0; }

} // namespace

KubVector* KUB_NewVector(int32_t n) {
  if (n <= 0)
    return nullptr;
  auto* v = static_cast<KubVector*>(std::calloc(1, sizeof(KubVector)));
  if (!v)
    return nullptr;
  v->data = static_cast<float*>(KUB_New1DArray(n, KUB_VOXEL_UNIT_FLOAT32));
  if (!v->data) {
    // The header struct is already allocated here and must go too, so a caller gets either a
    // complete vector or nullptr.
    std::free(v);
    return nullptr;
  }
  v->n = n;
  return v;
}

void KUB_DeleteVector(KubVector* v) {
  if (!v)
    return;
  KUB_Delete1DArray(v->data);
  std::free(v);
}

KubMatrix* KUB_NewMatrix(int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0)
    return nullptr;
  auto* m = static_cast<KubMatrix*>(std::calloc(1, sizeof(KubMatrix)));
  if (!m)
    return nullptr;
  // The width goes first: cols is the length of a row, rows the number of row pointers.
  m->data = reinterpret_cast<float**>(KUB_New2DArray(cols, rows, KUB_VOXEL_UNIT_FLOAT32));
  if (!m->data) {
    std::free(m);
    return nullptr;
  }
  m->rows = rows;
  m->cols = cols;
  return m;
}

void KUB_DeleteMatrix(KubMatrix* m) {
  if (!m)
    return;
  KUB_Delete2DArray(reinterpret_cast<void**>(m->data));
  std::free(m);
}

KubMatrix* KUB_GetTransposedMatrix(const KubMatrix* m) {
  if (!usable(m))
    return nullptr;
  KubMatrix* t = KUB_NewMatrix(m->cols, m->rows);
  if (!t)
    return nullptr;
  for (int32_t i = 0; i < m->rows; ++i)
    for (int32_t j = 0; j < m->cols; ++j)
      t->data[j][i] = m->data[i][j];
  return t;
}

// The result is built up in place, so it depends on KUB_NewMatrix handing out zeroed elements.
KubMatrix* KUB_Multiply2Matrices(const KubMatrix* a, const KubMatrix* b) {
  if (!usable(a) || !usable(b))
    return nullptr;
  if (a->cols != b->rows) {
    kub_console("Dimension mismatched\n");
    return nullptr;
  }
  KubMatrix* c = KUB_NewMatrix(a->rows, b->cols);
  if (!c)
    return nullptr;
  const int32_t nk = a->cols;
  const int32_t nj = b->cols;
  for (int32_t i = 0; i < a->rows; ++i) {
    float* ci = c->data[i];
    const float* ai = a->data[i];
    // Row k of b is added to row i of c as a whole, scaled by a[i][k]. Each c[i][j] still receives
    // its terms for k = 0, 1, 2..., so moving the j loop outward would not change the result,
    // while reordering k could.
    for (int32_t k = 0; k < nk; ++k) {
      const float aik = ai[k];
      const float* bk = b->data[k];
      for (int32_t j = 0; j < nj; ++j)
        ci[j] = add_term(ci[j], aik, bk[j]);
    }
  }
  return c;
}

KubMatrix* KUB_Multiply3Matrices(const KubMatrix* a, const KubMatrix* b, const KubMatrix* c) {
  // The owner frees the intermediate product on return. That product is already rounded to
  // float32, so grouping as a·(b·c) could give different bits.
  kub::MatrixPtr ab(KUB_Multiply2Matrices(a, b));
  if (!ab)
    return nullptr;
  return KUB_Multiply2Matrices(ab.get(), c);
}

KubVector* KUB_MultiplyMatrixAndVector(const KubMatrix* m, const KubVector* v) {
  if (!usable(m) || !v || !v->data)
    return nullptr;
  if (m->cols != v->n) {
    kub_console("Dimension mismatched\n");
    return nullptr;
  }
  KubVector* out = KUB_NewVector(m->rows);
  if (!out)
    return nullptr;
  for (int32_t i = 0; i < m->rows; ++i) {
    const float* mi = m->data[i];
    // Same accumulation as in KUB_Multiply2Matrices, so a vector gives the same values as a
    // one-column matrix.
    float sum = 0.0f;
    for (int32_t k = 0; k < m->cols; ++k)
      sum = add_term(sum, mi[k], v->data[k]);
    out->data[i] = sum;
  }
  return out;
}

// Pseudo-inverse V · diag(Winv) · Uᵀ; no threshold on small singular values, exact zeros invert to 0.
KubMatrix* KUBnumerical_GetInversedMatrix(const KubMatrix* m) {
  if (!usable(m)) {
    kub_console("KUBnumerical_GetInversedMatrix: matrix == NULL?\n");
    return nullptr;
  }
  const int32_t rows = m->rows;
  const int32_t cols = m->cols;
  NumericalMatrix u(rows, cols);
  if (!u.m) {
    kub_console("KUBnumerical_GetInversedMatrix: U == NULL?\n");
    return nullptr;
  }
  NumericalMatrix v(cols, cols);
  if (!v.m) {
    kub_console("KUBnumerical_GetInversedMatrix: V == NULL?\n");
    return nullptr;
  }
  NumericalVector w(cols);
  if (!w.v) {
    kub_console("KUBnumerical_GetInversedMatrix: W == NULL?\n");
    return nullptr;
  }
  NumericalVector winv(cols);
  if (!winv.v) {
    kub_console("KUBnumerical_GetInversedMatrix: Winv == NULL?\n");
    return nullptr;
  }
  // The decomposition overwrites its input with U, so it works on a copy shifted to 1-based
  // indices and m stays untouched.
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t j = 0; j < cols; ++j)
      u.m[i + 1][j + 1] = m->data[i][j];
  // On success u holds U, w the singular values and v holds V, not its transpose. Nonzero means
  // the routine could not get its own work vector.
  if (sv_decomposition(u.m, rows, cols, w.v, v.m) != 0)
    return nullptr;
  for (int32_t j = 1; j <= cols; ++j) {
    // Only an exact zero is caught: w = 4 gives 0.25 and w = 0 gives 0, but w = 1e-6 gives about
    // 1e6 and can dominate the result.
    if (w.v[j] == 0.0f) {
      kub_console("<!> 0 element in W of SVD\n");
      winv.v[j] = 0.0f;
    } else {
      winv.v[j] = 1.0f / w.v[j];
    }
  }
  // Scaling column j of V by winv[j] equals multiplying by the diagonal matrix on the right,
  // without building it.
  for (int32_t i = 1; i <= cols; ++i)
    for (int32_t j = 1; j <= cols; ++j)
      v.m[i][j] *= winv.v[j];
  kub::MatrixPtr ut(KUB_NewMatrix(cols, rows));
  kub::MatrixPtr vw(KUB_NewMatrix(cols, cols));
  if (!ut || !vw)
    return nullptr;
  for (int32_t i = 0; i < cols; ++i)
    for (int32_t j = 0; j < rows; ++j)
      ut->data[i][j] = u.m[j + 1][i + 1];
  for (int32_t i = 0; i < cols; ++i)
    for (int32_t j = 0; j < cols; ++j)
      vw->data[i][j] = v.m[i + 1][j + 1];
  // For a 7 × 3 input this is (3 × 3)·(3 × 7), giving the 3 × 7 pseudo-inverse.
  return KUB_Multiply2Matrices(vw.get(), ut.get());
}

KubVector* KUBnumerical_SolveLinearEquations(const KubMatrix* a, const KubVector* b) {
  kub::MatrixPtr inv(KUBnumerical_GetInversedMatrix(a));
  if (!inv) {
    kub_console("invA = NULL?\n");
    return nullptr;
  }
  // The inverse has a->rows columns, so b needs a->rows elements; a null or mismatched b yields
  // nullptr here, after the decomposition has run.
  return KUB_MultiplyMatrixAndVector(inv.get(), b);
}

KubMatrix* KUBnumerical_GetInversedMatrixLU(const KubMatrix* m) {
  if (!usable(m) || m->rows != m->cols)
    return nullptr;
  const int32_t n = m->rows;
  NumericalMatrix a(n, n);
  NumericalMatrix y(n, n);
  NumericalVector col(n);
  NumericalIVector indx(n);
  // Tested together because the destructors accept whichever of the four failed.
  if (!a.m || !y.m || !col.v || !indx.v)
    return nullptr;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j)
      a.m[i + 1][j + 1] = m->data[i][j];
  // Receives the sign of the row swaps, which the inverse does not need.
  float d = 0.0f;
  if (lu_decomposition(a.m, n, indx.v, &d) != 0)
    return nullptr;
  // Column j of the inverse solves a·x = e_j. The matrix is factored once and reused for each
  // column, together with the row order in indx.
  for (int32_t j = 1; j <= n; ++j) {
    // The previous solution still fills col, so it is cleared before the next unit vector is set.
    for (int32_t i = 1; i <= n; ++i)
      col.v[i] = 0.0f;
    col.v[j] = 1.0f;
    lu_back_substitution(a.m, n, indx.v, col.v);
    for (int32_t i = 1; i <= n; ++i)
      y.m[i][j] = col.v[i];
  }
  KubMatrix* out = KUB_NewMatrix(n, n);
  if (!out)
    return nullptr;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j)
      out->data[i][j] = y.m[i + 1][j + 1];
  return out;
}

KubVector* KUBnumerical_SolveLinearEquationsLU(const KubMatrix* a, const KubVector* b) {
  // Checked first to spare the cost of an inversion whose result could not be used.
  if (!b)
    return nullptr;
  kub::MatrixPtr inv(KUBnumerical_GetInversedMatrixLU(a));
  if (!inv)
    return nullptr;
  return KUB_MultiplyMatrixAndVector(inv.get(), b);
}
