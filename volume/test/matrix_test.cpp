// Products and their accumulation order, the SVD pseudo-inverse and least squares, the LU inverse and
// the 1-based support layer, including the non-fatal numerical error.

#include "base/console.h"
#include "testing/console_capture.h"
#include "volume/matrix.h"
#include "volume/numerical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kub_testing::ConsoleCapture;

// Values are given row by row: element (i, j) comes from index i * cols + j. The null check is a
// non-fatal EXPECT because ASSERT macros cannot be used in a function that returns a value, hence
// the extra guard before filling.
kub::MatrixPtr make_matrix(int32_t rows, int32_t cols, const std::vector<float>& values) {
  kub::MatrixPtr m(KUB_NewMatrix(rows, cols));
  EXPECT_TRUE(m);
  if (m)
    for (int32_t i = 0; i < rows; ++i)
      for (int32_t j = 0; j < cols; ++j)
        m->data[i][j] = values[static_cast<size_t>(i * cols + j)];
  return m;
}

// The length is taken from the list, so an empty list would ask for a vector of size 0, which
// KUB_NewVector refuses.
kub::VectorPtr make_vector(const std::vector<float>& values) {
  kub::VectorPtr v(KUB_NewVector(static_cast<int32_t>(values.size())));
  EXPECT_TRUE(v);
  if (v)
    for (size_t i = 0; i < values.size(); ++i)
      v->data[i] = values[i];
  return v;
}

// Deterministic pseudo-random values in [-1, 1).
std::vector<float> lcg_values(size_t n, uint32_t seed) {
  std::vector<float> out(n);
  uint32_t s = seed;
  for (auto& v : out) {
    // Unsigned arithmetic wraps modulo 2^32, which gives the same sequence on each platform.
    // Dropping the low 8 bits leaves 24, which a float holds exactly: 8388608 / 2^23 - 1 = 0.
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return out;
}

// Largest |(a·b)[i][j] - expected[i][j]| in double, for property checks.
double max_abs_diff(const KubMatrix* m, const std::vector<double>& expected) {
  double worst = 0.0;
  for (int32_t i = 0; i < m->rows; ++i)
    for (int32_t j = 0; j < m->cols; ++j)
      worst = std::max(worst, std::fabs(m->data[i][j] - expected[static_cast<size_t>(i * m->cols + j)]));
  return worst;
}

// Row-major like values_of, so max_abs_diff can index it the same way; for n = 3 the ones sit at
// 0, 4 and 8.
std::vector<double> identity(int32_t n) {
  std::vector<double> id(static_cast<size_t>(n * n), 0.0);
  for (int32_t i = 0; i < n; ++i)
    id[static_cast<size_t>(i * n + i)] = 1.0;
  return id;
}

// Widening float to double is exact, so results made of small integers can be compared with
// EXPECT_EQ.
std::vector<double> values_of(const KubMatrix* m) {
  std::vector<double> out;
  for (int32_t i = 0; i < m->rows; ++i)
    for (int32_t j = 0; j < m->cols; ++j)
      out.push_back(m->data[i][j]);
  return out;
}

// Stricter than comparing values: 0.0 and -0.0 count as different, while NaNs with equal bits
// count as equal. The shapes must agree before any row is read.
bool same_bits(const KubMatrix* a, const KubMatrix* b) {
  if (a->rows != b->rows || a->cols != b->cols)
    return false;
  for (int32_t i = 0; i < a->rows; ++i)
    if (std::memcmp(a->data[i], b->data[i], sizeof(float) * static_cast<size_t>(a->cols)) != 0)
      return false;
  return true;
}

// Design matrix of a diffusion tensor fit: one row per direction, [gx², gy², gz², 2gxgy, 2gygz, 2gzgx].
kub::MatrixPtr tensor_design(const std::vector<float>& dirs) {
  // Three numbers make one direction, so the 21 values of k_seven_dirs give 7 rows.
  const auto rows = static_cast<int32_t>(dirs.size() / 3);
  kub::MatrixPtr m(KUB_NewMatrix(rows, 6));
  for (int32_t i = 0; i < rows; ++i) {
    float g[3] = {dirs[static_cast<size_t>(3 * i)], dirs[static_cast<size_t>(3 * i + 1)],
                  dirs[static_cast<size_t>(3 * i + 2)]};
    // Directions are scaled to unit length and so must not be zero. (1, 1, 0) becomes about
    // (0.707, 0.707, 0) and yields the row 0.5, 0.5, 0, 1, 0, 0.
    const float len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    for (float& c : g)
      c /= len;
    float* r = m->data[i];
    r[0] = g[0] * g[0];
    r[1] = g[1] * g[1];
    r[2] = g[2] * g[2];
    // The factor 2 is there because a symmetric tensor's off-diagonal element occurs twice in the
    // quadratic form of g.
    r[3] = 2 * g[0] * g[1];
    r[4] = 2 * g[1] * g[2];
    r[5] = 2 * g[2] * g[0];
  }
  return m;
}

// The three axes fix the squared terms and the three face diagonals the mixed ones, which gives
// full column rank 6. The seventh direction makes the system overdetermined.
const std::vector<float> k_seven_dirs = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1};

} // namespace

TEST(MatrixProduct, MultipliesAndTransposes) {
  auto a = make_matrix(2, 3, {1, 2, 3, 4, 5, 6});
  auto b = make_matrix(3, 2, {7, 8, 9, 10, 11, 12});
  kub::MatrixPtr c(KUB_Multiply2Matrices(a.get(), b.get()));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->rows, 2);
  ASSERT_EQ(c->cols, 2);
  // First element: 1*7 + 2*9 + 3*11 = 58; last: 4*8 + 5*10 + 6*12 = 154. Such integers are exact
  // in float, so no tolerance is needed.
  EXPECT_EQ(values_of(c.get()), (std::vector<double>{58, 64, 139, 154}));

  kub::MatrixPtr t(KUB_GetTransposedMatrix(a.get()));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->rows, 3);
  ASSERT_EQ(t->cols, 2);
  EXPECT_EQ(values_of(t.get()), (std::vector<double>{1, 4, 2, 5, 3, 6}));

  auto v = make_vector({1, -1, 2});
  kub::VectorPtr av(KUB_MultiplyMatrixAndVector(a.get(), v.get()));
  ASSERT_TRUE(av);
  ASSERT_EQ(av->n, 2);
  // Row one gives 1 - 2 + 6 = 5, row two 4 - 5 + 12 = 11.
  EXPECT_EQ(av->data[0], 5.0f);
  EXPECT_EQ(av->data[1], 11.0f);
}

TEST(MatrixProduct, NewRecordsAreZeroAndRejectEmptySizes) {
  kub::MatrixPtr m(KUB_NewMatrix(3, 4));
  ASSERT_TRUE(m);
  EXPECT_EQ(values_of(m.get()), std::vector<double>(12, 0.0));
  kub::VectorPtr v(KUB_NewVector(5));
  ASSERT_TRUE(v);
  for (int32_t i = 0; i < 5; ++i)
    EXPECT_EQ(v->data[i], 0.0f);
  // Zero and negative extents are both refused with null, for matrices and vectors alike.
  EXPECT_EQ(KUB_NewMatrix(0, 3), nullptr);
  EXPECT_EQ(KUB_NewMatrix(3, -1), nullptr);
  EXPECT_EQ(KUB_NewVector(0), nullptr);
  // Deleting null must simply return; there is nothing to assert beyond getting past these calls.
  KUB_DeleteMatrix(nullptr);
  KUB_DeleteVector(nullptr);
}

// Each term is formed in double and the running sum is rounded to float after every term, in increasing k.
TEST(MatrixProduct, AccumulationOrderAndRounding) {
  struct Case {
    const char* name;
    std::vector<float> row;
    std::vector<float> col;
    float expected;
  };
  const Case cases[] = {
      // 1 + 1e8 rounds back to 1e8 before -1e8 is added: 0 (a double sum or reverse order gives 1).
      {"float running sum, increasing index", {1.0f, 1e8f, -1e8f}, {1.0f, 1.0f, 1.0f}, 0.0f},
      // The second term is just above 2^-24 in double but exactly 2^-24 in float: only the double term
      // lifts 1 + term over the rounding tie.
      {"term in double", {1.0f, 1.0f + 0x1p-23f}, {1.0f, 0x1p-24f * (1.0f - 0x1p-24f)}, 1.0f + 0x1p-23f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<int32_t>(c.row.size());
    // A 1×n row times an n×1 column reduces the product to a single running sum. The same numbers
    // then go through the matrix-vector product, which must round in the same way.
    auto a = make_matrix(1, n, c.row);
    auto b = make_matrix(n, 1, c.col);
    kub::MatrixPtr p(KUB_Multiply2Matrices(a.get(), b.get()));
    ASSERT_TRUE(p);
    // Exact comparison is needed: in the second case the right and the wrong answer differ by one
    // unit in the last place.
    EXPECT_EQ(p->data[0][0], c.expected);
    auto v = make_vector(c.col);
    kub::VectorPtr mv(KUB_MultiplyMatrixAndVector(a.get(), v.get()));
    ASSERT_TRUE(mv);
    EXPECT_EQ(mv->data[0], c.expected);
  }
}

TEST(MatrixProduct, MismatchAndNullOperands) {
  auto a23 = make_matrix(2, 3, {1, 2, 3, 4, 5, 6});
  auto b23 = make_matrix(2, 3, {1, 2, 3, 4, 5, 6});
  auto v2 = make_vector({1, 2});
  {
    ConsoleCapture cap;
    // A 2×3 matrix has 3 columns but the right operand has 2 rows, so the inner dimensions do not
    // match.
    EXPECT_EQ(KUB_Multiply2Matrices(a23.get(), b23.get()), nullptr);
    EXPECT_EQ(cap.text(), "Dimension mismatched\n");
  }
  {
    ConsoleCapture cap;
    EXPECT_EQ(KUB_MultiplyMatrixAndVector(a23.get(), v2.get()), nullptr);
    EXPECT_EQ(cap.text(), "Dimension mismatched\n");
  }
  {
    // A null operand gives null without a message, unlike a mismatch. One capture spans all five
    // calls, so a line printed by any of them would show.
    ConsoleCapture cap;
    EXPECT_EQ(KUB_Multiply2Matrices(nullptr, b23.get()), nullptr);
    EXPECT_EQ(KUB_Multiply2Matrices(a23.get(), nullptr), nullptr);
    EXPECT_EQ(KUB_MultiplyMatrixAndVector(nullptr, v2.get()), nullptr);
    EXPECT_EQ(KUB_MultiplyMatrixAndVector(a23.get(), nullptr), nullptr);
    EXPECT_EQ(KUB_GetTransposedMatrix(nullptr), nullptr);
    EXPECT_EQ(cap.text(), "");
  }
}

TEST(MatrixProduct, ThreeMatricesMultiplyLeftToRight) {
  auto a = make_matrix(2, 3, lcg_values(6, 1));
  auto b = make_matrix(3, 4, lcg_values(12, 2));
  auto c = make_matrix(4, 2, lcg_values(8, 3));
  kub::MatrixPtr abc(KUB_Multiply3Matrices(a.get(), b.get(), c.get()));
  kub::MatrixPtr ab(KUB_Multiply2Matrices(a.get(), b.get()));
  kub::MatrixPtr ref(KUB_Multiply2Matrices(ab.get(), c.get()));
  ASSERT_TRUE(abc);
  ASSERT_TRUE(ref);
  // Float products are not associative in their rounding, so a bitwise match with (a·b)·c pins the
  // grouping, which a tolerance would not.
  EXPECT_TRUE(same_bits(abc.get(), ref.get()));

  ConsoleCapture cap;
  // Here the first product fails: a has 3 columns and c has 4 rows. In the next call a·b is a
  // valid 2×4, and the second product fails against 3 rows. Each failure must print its line once,
  // also when the first product already gave null.
  EXPECT_EQ(KUB_Multiply3Matrices(a.get(), c.get(), b.get()), nullptr);
  EXPECT_EQ(KUB_Multiply3Matrices(a.get(), b.get(), b.get()), nullptr);
  EXPECT_EQ(cap.count("Dimension mismatched\n"), 2);
}

TEST(SupportLayer, PythagAndSqr) {
  struct Case {
    float a;
    float b;
    float expected;
  };
  // The cases cover either operand being the larger, negative signs, one zero operand and both
  // zero, where a scaled formula must not divide by zero.
  const Case cases[] = {{3, 4, 5}, {-3, 4, 5}, {4, -3, 5}, {0, 0, 0}, {0, -2, 2}, {5, 0, 5}, {1e30f, 1e30f, 1.41421356e30f},
                        {1e-30f, 1e-30f, 1.41421356e-30f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    EXPECT_FLOAT_EQ(pythag(c.a, c.b), c.expected); // squares of 1e30 would overflow, of 1e-30 underflow
  }
  EXPECT_EQ(SQR(0.0f), 0.0f);
  EXPECT_EQ(SQR(-2.0f), 4.0f);
}

TEST(SupportLayer, AllocatorsAddressTheirIndexRanges) {
  struct Range {
    int64_t lo;
    int64_t hi;
  };
  // The returned pointers are indexed from lo, not from 0, so the ranges include starts above, at
  // and below zero and one range with a single element.
  const Range ranges[] = {{1, 1}, {1, 7}, {0, 4}, {3, 9}, {-2, 2}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.lo) + ".." + std::to_string(r.hi));
    float* v = new_numerical_vector(r.lo, r.hi);
    int32_t* iv = new_numerical_ivector(r.lo, r.hi);
    // The column range differs from the row range in both start and length: for 1..7 there are 7
    // rows and columns 2..9. Mixing up the two pairs of bounds would therefore show.
    float** m = new_numerical_matrix(r.lo, r.hi, r.lo + 1, r.hi + 2);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(iv, nullptr);
    ASSERT_NE(m, nullptr);
    for (int64_t i = r.lo; i <= r.hi; ++i) {
      EXPECT_EQ(v[i], 0.0f);
      EXPECT_EQ(iv[i], 0);
      v[i] = static_cast<float>(i);
      iv[i] = static_cast<int32_t>(i);
      for (int64_t j = r.lo + 1; j <= r.hi + 2; ++j) {
        EXPECT_EQ(m[i][j], 0.0f);
        // All elements are written before the second pass reads them back. 100 * i + j is distinct
        // within these ranges, so overlapping elements would overwrite each other visibly.
        m[i][j] = static_cast<float>(100 * i + j);
      }
    }
    // One contiguous block, row-major: element (i, j+1) follows (i, j), and rows follow each other.
    for (int64_t i = r.lo; i <= r.hi; ++i)
      for (int64_t j = r.lo + 1; j <= r.hi + 2; ++j)
        EXPECT_EQ(m[i][j], static_cast<float>(100 * i + j));
    // A single row has no following row whose address could be compared.
    if (r.hi > r.lo) {
      EXPECT_EQ(&m[r.lo][r.hi + 2] + 1, &m[r.lo + 1][r.lo + 1]);
    }
    // The deleters receive the same bounds that were used for the allocation.
    delete_numerical_vector(v, r.lo, r.hi);
    delete_numerical_vector(iv, r.lo, r.hi);
    delete_numerical_matrix(m, r.lo, r.hi, r.lo + 1, r.hi + 2);
  }
}

TEST(SupportLayer, AllocationFailurePrintsTheNumericalErrorAndReturnsNull) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. Each reduces its result to
    // a bool, as the allocators return different pointer types.
    bool (*alloc)();
    const char* text;
  };
  // The inverted range 5..1 provokes the failure without needing much memory. For a matrix it is
  // put first in the row bounds and then in the column bounds, which tells message 1 from message
  // 2.
  const Case cases[] = {
      {"vector", [] { return new_numerical_vector(5, 1) == nullptr; }, "allocation failure in vector()"},
      {"ivector", [] { return new_numerical_ivector(5, 1) == nullptr; }, "allocation failure in ivector()"},
      {"matrix rows", [] { return new_numerical_matrix(5, 1, 1, 3) == nullptr; }, "allocation failure 1 in matrix()"},
      {"matrix block", [] { return new_numerical_matrix(1, 3, 5, 1) == nullptr; }, "allocation failure 2 in matrix()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture cap;
    EXPECT_TRUE(c.alloc());
    // Although the text speaks of exiting, the call returns null and the process carries on.
    EXPECT_EQ(cap.text(),
              std::string("Numerical Recipes run-time error...\n") + c.text + "\n...now exiting to system...\n");
  }
}

// A = U·diag(w)·Vᵀ with orthonormal U columns and V, w ≥ 0, for tall, square, wide and rank-deficient input.
TEST(SupportLayer, SvdReconstructsWithOrthonormalFactors) {
  struct Case {
    const char* name;
    int32_t m;
    int32_t n;
    std::vector<float> a;
  };
  // Every row is a multiple of (-1, 0, 1), so the matrix has rank one and its middle column is
  // zero.
  std::vector<float> rank1(12);
  for (int32_t i = 0; i < 4; ++i)
    for (int32_t j = 0; j < 3; ++j)
      rank1[static_cast<size_t>(i * 3 + j)] = static_cast<float>((i + 1) * (j - 1));
  const Case cases[] = {
      {"tall random", 9, 5, lcg_values(45, 11)},
      {"square random", 6, 6, lcg_values(36, 12)},
      {"wide random", 3, 5, lcg_values(15, 13)},
      {"negative diagonal", 3, 3, {-2, 0, 0, 0, -3, 0, 0, 0, 1}},
      {"rank one", 4, 3, rank1},
      {"zero", 3, 2, std::vector<float>(6, 0.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decomposition works in place: u enters holding A and leaves holding U. All arrays here
    // run from 1, while the case data is flat and starts at 0, hence the -1 in the index below.
    float** u = new_numerical_matrix(1, c.m, 1, c.n);
    float** v = new_numerical_matrix(1, c.n, 1, c.n);
    float* w = new_numerical_vector(1, c.n);
    for (int32_t i = 1; i <= c.m; ++i)
      for (int32_t j = 1; j <= c.n; ++j)
        u[i][j] = c.a[static_cast<size_t>((i - 1) * c.n + (j - 1))];
    ASSERT_EQ(sv_decomposition(u, c.m, c.n, w, v), 0);
    double recon = 0.0;
    // Starting at 1 keeps the reconstruction tolerance above zero for the zero matrix.
    double scale = 1.0;
    for (float x : c.a)
      scale = std::max(scale, static_cast<double>(std::fabs(x)));
    for (int32_t i = 1; i <= c.m; ++i)
      for (int32_t j = 1; j <= c.n; ++j) {
        // Summing in double keeps the check's own rounding far below the tolerance. v holds V, not
        // its transpose, so column k is read as v[j][k].
        double s = 0.0;
        for (int32_t k = 1; k <= c.n; ++k)
          s += static_cast<double>(u[i][k]) * w[k] * v[j][k];
        recon = std::max(recon, std::fabs(s - c.a[static_cast<size_t>((i - 1) * c.n + (j - 1))]));
      }
    double vtv = 0.0;
    for (int32_t p = 1; p <= c.n; ++p)
      for (int32_t q = 1; q <= c.n; ++q) {
        // This is the dot product of columns p and q of V: it should be 1 where p equals q and 0
        // elsewhere.
        double s = 0.0;
        for (int32_t k = 1; k <= c.n; ++k)
          s += static_cast<double>(v[k][p]) * v[k][q];
        vtv = std::max(vtv, std::fabs(s - (p == q ? 1.0 : 0.0)));
      }
    // U's columns for non-zero singular values are orthonormal (the others are zero); a wide matrix has
    // more columns than U's space, so only its reconstruction and V are checked.
    double utu = 0.0;
    // For the wide case the condition on c.m is false from the start, so utu stays 0 and its check
    // below passes trivially.
    for (int32_t p = 1; p <= c.n && c.m >= c.n; ++p)
      for (int32_t q = 1; q <= c.n; ++q) {
        if (w[p] == 0.0f || w[q] == 0.0f)
          continue;
        double s = 0.0;
        for (int32_t k = 1; k <= c.m; ++k)
          s += static_cast<double>(u[k][p]) * u[k][q];
        utu = std::max(utu, std::fabs(s - (p == q ? 1.0 : 0.0)));
      }
    // Single precision with a few dozen rotations: well under 1e-5 relative.
    EXPECT_LT(recon, 2e-5 * scale);
    // The two orthonormality bounds are absolute, as these dot products aim at 0 or 1 whatever the
    // size of the input values.
    EXPECT_LT(vtv, 2e-5);
    EXPECT_LT(utu, 2e-5);
    for (int32_t k = 1; k <= c.n; ++k)
      EXPECT_GE(w[k], 0.0f) << "w[" << k << "]";
    delete_numerical_matrix(u, 1, c.m, 1, c.n);
    delete_numerical_matrix(v, 1, c.n, 1, c.n);
    delete_numerical_vector(w, 1, c.n);
  }
}

TEST(PseudoInverse, LeastSquaresOnAConsistentSystem) {
  auto a = tensor_design(k_seven_dirs);
  // The components are around 1e-3 and smaller, so the tolerance must be tiny as well: 1e-4 would
  // be as large as one of the components.
  const std::vector<float> x = {1.7e-3f, 0.4e-3f, 0.3e-3f, 0.1e-3f, -0.05e-3f, 0.2e-3f};
  kub::VectorPtr xv = make_vector(x);
  // b is computed from a known x, so the system is consistent and the least squares solution has
  // to be x itself.
  kub::VectorPtr b(KUB_MultiplyMatrixAndVector(a.get(), xv.get()));
  ConsoleCapture cap;
  kub::VectorPtr sol(KUBnumerical_SolveLinearEquations(a.get(), b.get()));
  ASSERT_TRUE(sol);
  ASSERT_EQ(sol->n, 6);
  for (int32_t i = 0; i < 6; ++i)
    EXPECT_NEAR(sol->data[i], x[static_cast<size_t>(i)], 1e-8) << "component " << i; // ~1e-5 of 1.7e-3
  EXPECT_EQ(cap.text(), "");
}

TEST(PseudoInverse, SatisfiesThePenroseConditions) {
  struct Case {
    const char* name;
    int32_t m;
    int32_t n;
    std::vector<float> a;
  };
  const Case cases[] = {
      {"tall", 10, 4, lcg_values(40, 21)},
      {"square", 5, 5, lcg_values(25, 22)},
      {"just determined", 6, 6, lcg_values(36, 23)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has at least as many rows as columns; the last check in the loop relies on full
    // column rank.
    auto a = make_matrix(c.m, c.n, c.a);
    kub::MatrixPtr p(KUBnumerical_GetInversedMatrix(a.get()));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->rows, c.n);
    ASSERT_EQ(p->cols, c.m);
    kub::MatrixPtr apa(KUB_Multiply3Matrices(a.get(), p.get(), a.get()));
    kub::MatrixPtr pap(KUB_Multiply3Matrices(p.get(), a.get(), p.get()));
    // Two of the defining conditions are tested: A·P·A = A and P·A·P = P. The second bound is
    // wider, since its error grows with the entries of P, which can be larger than those of A.
    EXPECT_LT(max_abs_diff(apa.get(), values_of(a.get())), 1e-4);
    EXPECT_LT(max_abs_diff(pap.get(), values_of(p.get())), 1e-3);
    kub::MatrixPtr pa(KUB_Multiply2Matrices(p.get(), a.get())); // full column rank: pinv(A)·A = I
    EXPECT_LT(max_abs_diff(pa.get(), identity(c.n)), 1e-4);
  }
}

TEST(PseudoInverse, ZeroColumnGivesOneMessageAndAZeroComponent) {
  auto a = tensor_design(k_seven_dirs);
  for (int32_t i = 0; i < a->rows; ++i)
    a->data[i][4] = 0.0f;
  // With its column zeroed, component 4 has no influence on b. Its true value is 0 here, which is
  // also what the minimum-norm solution yields.
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 0.5f, 0.0f, -1.0f};
  kub::VectorPtr xv = make_vector(x);
  kub::VectorPtr b(KUB_MultiplyMatrixAndVector(a.get(), xv.get()));
  ConsoleCapture cap;
  kub::VectorPtr sol(KUBnumerical_SolveLinearEquations(a.get(), b.get()));
  ASSERT_TRUE(sol);
  // Comparing the whole text shows that the zero singular value is reported exactly once and that
  // a solution is still returned.
  EXPECT_EQ(cap.text(), "<!> 0 element in W of SVD\n");
  // Zero up to rounding: the right singular vectors of the other values carry float noise in that row.
  EXPECT_NEAR(sol->data[4], 0.0f, 1e-6);
  // The other five unknowns remain determined by the seven directions and must come out
  // unaffected.
  for (int32_t i : {0, 1, 2, 3, 5})
    EXPECT_NEAR(sol->data[i], x[static_cast<size_t>(i)], 1e-4) << "component " << i;
}

TEST(PseudoInverse, SameInputGivesSameBits) {
  auto a = tensor_design({1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 1, 1, -1, 0, 0, 1, -1, -1, 0, 1,
                          1, 1, 1, -1, 1, 1, 1, -1, 1});
  // Both inverses are computed from the same matrix while the first is still held, so a changed
  // input or state left over from the first call would show in the second.
  kub::MatrixPtr p1(KUBnumerical_GetInversedMatrix(a.get()));
  kub::MatrixPtr p2(KUBnumerical_GetInversedMatrix(a.get()));
  ASSERT_TRUE(p1);
  ASSERT_TRUE(p2);
  EXPECT_TRUE(same_bits(p1.get(), p2.get()));
  // A solve per right-hand side equals the cached pseudo-inverse applied to it, bit for bit.
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    // The right-hand side has one value per row of a, the solution one per column; the memcmp
    // below covers those 6 floats.
    auto b = make_vector(lcg_values(static_cast<size_t>(a->rows), seed));
    kub::VectorPtr fresh(KUBnumerical_SolveLinearEquations(a.get(), b.get()));
    kub::VectorPtr cached(KUB_MultiplyMatrixAndVector(p1.get(), b.get()));
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(cached);
    EXPECT_EQ(std::memcmp(fresh->data, cached->data, sizeof(float) * 6), 0) << "seed " << seed;
  }
}

TEST(PseudoInverse, FailuresPrintTheirMessages) {
  {
    ConsoleCapture cap;
    EXPECT_EQ(KUBnumerical_GetInversedMatrix(nullptr), nullptr);
    EXPECT_EQ(cap.text(), "KUBnumerical_GetInversedMatrix: matrix == NULL?\n");
  }
  {
    ConsoleCapture cap;
    auto b = make_vector({1, 2});
    EXPECT_EQ(KUBnumerical_SolveLinearEquations(nullptr, b.get()), nullptr);
    // The null matrix is reported twice, first by the inversion and then by the solver that
    // received no inverse; the order of the lines is part of the check.
    EXPECT_EQ(cap.text(), "KUBnumerical_GetInversedMatrix: matrix == NULL?\ninvA = NULL?\n");
  }
  {
    ConsoleCapture cap;
    auto a = make_matrix(3, 2, {1, 0, 0, 1, 1, 1});
    // The pseudo-inverse of a 3×2 matrix is 2×3 and needs a right-hand side of 3 values. With 2
    // the solver ends in the same message as a mismatched product.
    auto b = make_vector({1, 2});
    EXPECT_EQ(KUBnumerical_SolveLinearEquations(a.get(), b.get()), nullptr);
    EXPECT_EQ(cap.text(), "Dimension mismatched\n");
  }
}

TEST(LuInverse, IdentityAndGeneralMatrices) {
  const int32_t n = 5;
  std::vector<float> id(static_cast<size_t>(n * n), 0.0f);
  for (int32_t i = 0; i < n; ++i)
    id[static_cast<size_t>(i * n + i)] = 1.0f;
  auto eye = make_matrix(n, n, id);
  kub::MatrixPtr inv_eye(KUBnumerical_GetInversedMatrixLU(eye.get()));
  ASSERT_TRUE(inv_eye);
  // Comparing bits rather than values also requires the zeros to be positive, as -0.0 would
  // differ.
  EXPECT_TRUE(same_bits(inv_eye.get(), eye.get()));

  // Diagonally dominant, so well conditioned: A·inv(A) = I to float accuracy.
  std::vector<float> vals = lcg_values(static_cast<size_t>(n * n), 31);
  // The generator yields values in [-1, 1), so after this the diagonal lies in [3, 5).
  for (int32_t i = 0; i < n; ++i)
    vals[static_cast<size_t>(i * n + i)] += 4.0f;
  auto a = make_matrix(n, n, vals);
  kub::MatrixPtr inv(KUBnumerical_GetInversedMatrixLU(a.get()));
  ASSERT_TRUE(inv);
  kub::MatrixPtr prod(KUB_Multiply2Matrices(a.get(), inv.get()));
  EXPECT_LT(max_abs_diff(prod.get(), identity(n)), 1e-5);

  const std::vector<float> x = {1, -2, 3, 0.5f, 0};
  auto xv = make_vector(x);
  kub::VectorPtr b(KUB_MultiplyMatrixAndVector(a.get(), xv.get()));
  // x was chosen first and b derived from it, so the solver can be checked against x without
  // forming an inverse.
  kub::VectorPtr sol(KUBnumerical_SolveLinearEquationsLU(a.get(), b.get()));
  ASSERT_TRUE(sol);
  for (int32_t i = 0; i < n; ++i)
    EXPECT_NEAR(sol->data[i], x[static_cast<size_t>(i)], 1e-5) << "component " << i;
}

TEST(LuInverse, NonSquareOrMissingInputGivesNullSilently) {
  // Unlike the pseudo-inverse functions, the LU pair prints nothing for null or non-square input;
  // one capture covers all four calls.
  ConsoleCapture cap;
  auto a = make_matrix(2, 3, {1, 2, 3, 4, 5, 6});
  auto b = make_vector({1, 2});
  EXPECT_EQ(KUBnumerical_GetInversedMatrixLU(a.get()), nullptr);
  EXPECT_EQ(KUBnumerical_GetInversedMatrixLU(nullptr), nullptr);
  EXPECT_EQ(KUBnumerical_SolveLinearEquationsLU(a.get(), b.get()), nullptr);
  EXPECT_EQ(KUBnumerical_SolveLinearEquationsLU(nullptr, b.get()), nullptr);
  EXPECT_EQ(cap.text(), "");
}

// 2026-12-18: a zero row used to end the process; it now prints the error and yields null.
TEST(LuInverse, ZeroRowPrintsTheNumericalErrorAndReturnsNull) {
  const std::string expected =
      "Numerical Recipes run-time error...\nSingular matrix in routine ludcmp\n...now exiting to system...\n";
  // The zero row sits in the middle, so the rows before and after it are ordinary ones.
  auto a = make_matrix(3, 3, {1, 2, 3, 0, 0, 0, 4, 5, 7});
  auto b = make_vector({1, 2, 3});
  {
    ConsoleCapture cap;
    EXPECT_EQ(KUBnumerical_GetInversedMatrixLU(a.get()), nullptr);
    EXPECT_EQ(cap.text(), expected);
  }
  {
    ConsoleCapture cap;
    // The solver passes the failure on as null and adds no line of its own, so the expected text
    // is the same as for the inversion.
    EXPECT_EQ(KUBnumerical_SolveLinearEquationsLU(a.get(), b.get()), nullptr);
    EXPECT_EQ(cap.text(), expected);
  }
}

TEST(LuDecomposition, PivotTiesGoToTheLaterRowAndZeroPivotsBecomeTiny) {
  // Both rows scale to 1/2 and give equal candidates 1: row 2 is taken, one swap.
  float** a = new_numerical_matrix(1, 2, 1, 2);
  int32_t* indx = new_numerical_ivector(1, 2);
  a[1][1] = 2;
  a[1][2] = 1;
  a[2][1] = 2;
  a[2][2] = 1.5f;
  // The start value 0 is neither of the two possible signs, so the check on d shows that the
  // function set it.
  float d = 0;
  ASSERT_EQ(lu_decomposition(a, 2, indx, &d), 0);
  EXPECT_EQ(indx[1], 2);
  EXPECT_EQ(indx[2], 2);
  // d holds the sign of the row permutation. Together with the diagonal it gives the determinant:
  // -1 * 2 * -0.5 = 1, which equals 2 * 1.5 - 1 * 2.
  EXPECT_EQ(d, -1.0f);
  EXPECT_EQ(a[1][2], 1.5f); // the swapped row now leads
  // After the swap the multiplier is 2 / 2 = 1, so the last pivot becomes 1 - 1 * 1.5 = -0.5.
  EXPECT_EQ(a[2][2], -0.5f);

  // Singular without a zero row: the vanishing pivot is replaced, no message.
  a[1][1] = 1;
  // The decomposition overwrote a with its factors, so all four elements are set again before the
  // second run.
  a[1][2] = 1;
  a[2][1] = 1;
  a[2][2] = 1;
  ConsoleCapture cap;
  ASSERT_EQ(lu_decomposition(a, 2, indx, &d), 0);
  // Elimination leaves 1 - 1 * 1 = 0 as the last pivot, which is stored as 1.0e-20 so that later
  // divisions by it stay defined.
  EXPECT_EQ(a[2][2], 1.0e-20f);
  EXPECT_EQ(cap.text(), "");
  delete_numerical_matrix(a, 1, 2, 1, 2);
  delete_numerical_vector(indx, 1, 2);
}
