// Tensor fit and eigen-analysis: closed-form cases, decomposition properties, the fit of synthesised
// signals, validity, the position fit against the voxel fit, and the shared pseudo-inverse against a
// fresh SVD solve (bit for bit).

#include "dti/dti_data.h"
#include "testing/console_capture.h"
#include "dti/gradient_vectors.h"
#include "dti/tensor.h"
#include "base/console.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using kub_testing::ConsoleCapture;

using Signal = std::function<int16_t(int32_t x, int32_t y, int32_t z, int32_t ch)>;

// A signed 16-bit acquisition of 1 + n_dwi channels with the single-So default, filled by signal.
struct Acquisition {
  // Members are destroyed in reverse order, so dti goes before the volume it was built on. Keep
  // the volume declared first.
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti;
};

// Channel 0 is the So image and channels 1 .. n_dwi are the diffusion images; signal receives this
// channel number, so tests index direction tables with ch - 1. The voxels are filled before the
// DTI data is created, and the default properties are set last, once it exists.
Acquisition make_acquisition(int32_t nx, int32_t ny, int32_t nz, int32_t n_dwi, const Signal& signal) {
  const int32_t c = 1 + n_dwi;
  const KubIntSize4D size{nx, ny, nz, c};
  std::vector<int32_t> units(static_cast<size_t>(c), KUB_VOXEL_UNIT_SINT16), types(static_cast<size_t>(c), 0);
  Acquisition a;
  a.volume.reset(KUB_NewRawVolumeData(&size, units.data(), types.data()));
  for (int32_t ch = 0; ch < c; ++ch)
    for (int32_t z = 0; z < nz; ++z)
      for (int32_t y = 0; y < ny; ++y)
        for (int32_t x = 0; x < nx; ++x)
          kub_array3d<int16_t>(a.volume.get(), ch)[z][y][x] = signal(x, y, z, ch);
  a.dti.reset(KUBdti_NewDiffusionTensorImageData(a.volume.get(), c));
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(a.dti.get(), c);
  return a;
}

// The component order xx, yy, zz, xy, yz, zx is shared with KUBdti_SetDiffusionTensorData and the
// columns of the design matrix. The tests fill it by position, so reordering the fields would
// silently change their tensors.
struct Tensor6 {
  double xx, yy, zz, xy, yz, zx;
};

// Forward model S = S0·exp(-b gᵀDg), rounded to the nearest integer.
int16_t forward(double s0, double b, const KubVector3D& g, const Tensor6& d) {
  // The off-diagonal terms carry a factor 2 because each stands for two equal entries of the
  // symmetric matrix. For S0 = 20000, b = 1000 and q = 0.0017 the signal is 20000·e^-1.7 =
  // 3653.67, stored as 3654.
  const double q = d.xx * g.x * g.x + d.yy * g.y * g.y + d.zz * g.z * g.z + 2 * d.xy * g.x * g.y +
                   2 * d.yz * g.y * g.z + 2 * d.zx * g.x * g.z;
  return static_cast<int16_t>(std::lround(s0 * std::exp(-b * q)));
}

// Sizing the record from the data's own channel counts matters: a record made for another number
// of diffusion channels fails to fit.
kub::DiffusionTensorPtr record_for(const KubDtiData* d) {
  return kub::DiffusionTensorPtr{KUBdti_NewDiffusionTensorData(d->num_DTI_channels, d->num_So_channels)};
}

// Stricter than ==, since +0 and -0 differ here, yet a NaN matches a NaN with the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Covers the six tensor components and So. Eigenvalues and eigenvectors are left out; tests that
// need them compare them separately.
void expect_same_components(const KubDiffusionTensorData* a, const KubDiffusionTensorData* b) {
  const float pa[7] = {a->Dxx, a->Dyy, a->Dzz, a->Dxy, a->Dyz, a->Dzx, a->So};
  const float pb[7] = {b->Dxx, b->Dyy, b->Dzz, b->Dxy, b->Dyz, b->Dzx, b->So};
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(same_bits(pa[i], pb[i])) << "component " << i << ": " << pa[i] << " vs " << pb[i];
}

// Checks the eigen-system of the (symmetric) tensor t by its properties: ascending eigenvalues,
// orthonormal eigenvector columns and a small residual ‖D v − λ v‖. Tolerances are a few float
// epsilons of the tensor's scale.
void expect_eigen_properties(const KubDiffusionTensorData* t, const Tensor6& d) {
  // Rebuilds the full symmetric matrix from the six components, zero-based. The record's own
  // arrays are one-based with index 0 unused, hence the + 1 offsets further down.
  const double a[3][3] = {{d.xx, d.xy, d.zx}, {d.xy, d.yy, d.yz}, {d.zx, d.yz, d.zz}};
  double scale = 0;
  for (const auto& r : a)
    for (double v : r)
      scale = std::max(scale, std::fabs(v));
  const double eps = 1e-6;
  // Eigenvalues are stored ascending from index 1, so Lambda1, the largest, is at index 3 and its
  // eigenvector is column 3.
  EXPECT_LE(t->eigenvalues[1], t->eigenvalues[2]);
  EXPECT_LE(t->eigenvalues[2], t->eigenvalues[3]);
  for (int k = 1; k <= 3; ++k) {
    // The last sorting step leaves the sorted keys in off_diagonal, so after diagonalisation it
    // mirrors the eigenvalues.
    EXPECT_EQ(t->off_diagonal[k], t->eigenvalues[k]);
    for (int j = 1; j <= 3; ++j) {
      double dot = 0;
      for (int r = 1; r <= 3; ++r)
        dot += double{t->eigenvectors[r][k]} * t->eigenvectors[r][j];
      // Columns have unit length, so this tolerance is absolute; the residual and trace checks
      // scale theirs by the largest matrix entry.
      EXPECT_NEAR(dot, k == j ? 1.0 : 0.0, 4 * eps) << k << "," << j;
    }
    for (int r = 0; r < 3; ++r) {
      double av = 0;
      for (int c = 0; c < 3; ++c)
        av += a[r][c] * t->eigenvectors[c + 1][k];
      // Row r of D·v = λ·v. Checking the residual instead of expected vectors works for either
      // sign of an eigenvector and for any basis chosen among equal eigenvalues.
      EXPECT_NEAR(av, t->eigenvalues[k] * double{t->eigenvectors[r + 1][k]}, 8 * eps * scale) << "column " << k;
    }
  }
  // The sum of the eigenvalues equals the trace, so an eigenvalue that was lost or reported twice
  // shows up here.
  EXPECT_NEAR(double{t->eigenvalues[1]} + t->eigenvalues[2] + t->eigenvalues[3], d.xx + d.yy + d.zz, 8 * eps * scale);
}

} // namespace

TEST(TensorFit, IsotropicSixDirectionCase) {
  auto acq = make_acquisition(
      2, 2, 2, 6, [](int32_t, int32_t, int32_t, int32_t ch) -> int16_t { return ch == 0 ? 1000 : 500; });
  auto t = record_for(acq.dti.get());
  const KubIntVector3D p{1, 0, 1};
  ASSERT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(acq.dti.get(), t.get(), &p), 1);
  // -ln(500/1000)/1000 is about 6.93e-4. The logarithm is narrowed to float before the division,
  // so that the exact comparison with the measured values can hold.
  const float D = -static_cast<float>(std::log(0.5)) / 1000.0f; // every measured ADC
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(t->measured_ADC->data[k], D);
  // The ±0.707 directions have squared length 0.999698.
  const double expect = D / 0.999698;
  // For an isotropic tensor gᵀDg is D·|g|², so directions slightly shorter than 1 make the fitted
  // diagonal larger than the measured ADC by the factor 1/0.999698.
  EXPECT_NEAR(t->Dxx, expect, 1e-5 * expect);
  EXPECT_NEAR(t->Dyy, expect, 1e-5 * expect);
  EXPECT_NEAR(t->Dzz, expect, 1e-5 * expect);
  for (float off : {t->Dxy, t->Dyz, t->Dzx})
    EXPECT_NEAR(off, 0.0, 1e-5 * expect);
  EXPECT_NEAR(KUBdti_GetLambda1(t.get()), expect, 1e-5 * expect);
  EXPECT_NEAR(KUBdti_GetLambda3(t.get()), expect, 1e-5 * expect);
  // FA is the root of a difference that cancels: float rounding of the eigenvalues (~1e-7 relative)
  // leaves up to √(1.5·8·1.2e-7) ≈ 1.2e-3.
  EXPECT_NEAR(KUBdti_GetFA(t.get()), 0.0, 1.2e-3);
  // So comes from a single channel, so no averaging or rounding stands between the stored 1000 and
  // the result.
  EXPECT_EQ(KUBdti_GetSo(t.get()), 1000.0f);
  EXPECT_EQ(KUBdti_CheckDiffusionTensorIsValid(t.get()), 1);
}

TEST(TensorEigen, ProlateTensorAlongX) {
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(7, 1)};
  ASSERT_TRUE(t);
  KUBdti_SetDiffusionTensorData(t.get(), 0.003f, 0.001f, 0.001f, 0, 0, 0);
  EXPECT_EQ(t->Dxx, 0.003f);
  // Setting the components also writes the matrix into eigenvectors. Diagonalisation works in
  // place there, so the components have to be set anew before each call.
  EXPECT_EQ(t->eigenvectors[1][1], 0.003f);
  ASSERT_EQ(KUBdti_DiagonalizeDiffusionTensorData(t.get()), 1);
  EXPECT_FLOAT_EQ(KUBdti_GetLambda1(t.get()), 0.003f);
  EXPECT_FLOAT_EQ(KUBdti_GetLambda2(t.get()), 0.001f);
  EXPECT_FLOAT_EQ(KUBdti_GetLambda3(t.get()), 0.001f);
  // Column 3 belongs to the largest eigenvalue, and its first row is the x component. The sign of
  // an eigenvector is arbitrary, hence the absolute value.
  EXPECT_FLOAT_EQ(std::fabs(t->eigenvectors[1][3]), 1.0f);
  EXPECT_NEAR(KUBdti_GetADC(t.get()), 0.001667, 1e-6);
  // With mean 5/3 the squared deviations of (3, 1, 1) add up to 8/3 and the squares to 11, so FA²
  // is 1.5 · (8/3) / 11 = 4/11.
  EXPECT_NEAR(KUBdti_GetFA(t.get()), std::sqrt(4.0 / 11.0), 1e-6);
  EXPECT_EQ(KUBdti_CheckDiffusionTensorIsValid(t.get()), 1);
}

TEST(TensorEigen, DecompositionProperties) {
  struct Case {
    const char* name;
    Tensor6 d;
  };
  // Besides ordinary tensors these reach special paths: repeated eigenvalues, where the
  // eigenvectors are not unique, zero couplings, and a negative eigenvalue. The (1,1,1) fibre has
  // the eigenvalue 0.00077 + 2 · 0.00047 = 0.00171 along its axis and 0.0003 twice.
  std::vector<Case> cases = {
      {"diagonal, descending", {0.003, 0.002, 0.001, 0, 0, 0}},
      {"diagonal, mixed order", {0.001, 0.003, 0.002, 0, 0, 0}},
      {"isotropic", {0.001, 0.001, 0.001, 0, 0, 0}},
      {"two equal, oblate", {0.002, 0.002, 0.0005, 0, 0, 0}},
      {"tridiagonal already", {0.002, 0.001, 0.0015, 0.0004, 0.0003, 0}},
      {"only zx coupling", {0.001, 0.0012, 0.001, 0, 0, 0.0008}},
      {"negative eigenvalue", {0.001, 0.0002, 0.0002, 0.0009, 0, 0}},
      {"fibre along (1,1,1)", {0.00077, 0.00077, 0.00077, 0.00047, 0.00047, 0.00047}},
      {"tiny scale", {3e-9, 1e-9, 2e-9, 5e-10, -4e-10, 1e-10}},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.002, 0.002);
  for (int i = 0; i < 200; ++i)
    cases.push_back({"random", {u(rng), u(rng), u(rng), u(rng), u(rng), u(rng)}});
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(7, 1)};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(i));
    // The inputs are rounded to float first and then held as double, so the properties are checked
    // against exactly the matrix the record received. Otherwise the input rounding would count as
    // a decomposition error.
    const Tensor6 f{static_cast<float>(c.d.xx),
                    static_cast<float>(c.d.yy),
                    static_cast<float>(c.d.zz),
                    static_cast<float>(c.d.xy),
                    static_cast<float>(c.d.yz),
                    static_cast<float>(c.d.zx)};
    KUBdti_SetDiffusionTensorData(t.get(),
                                  static_cast<float>(f.xx),
                                  static_cast<float>(f.yy),
                                  static_cast<float>(f.zz),
                                  static_cast<float>(f.xy),
                                  static_cast<float>(f.yz),
                                  static_cast<float>(f.zx));
    ASSERT_EQ(KUBdti_DiagonalizeDiffusionTensorData(t.get()), 1);
    expect_eigen_properties(t.get(), f);
    EXPECT_GE(KUBdti_GetLambda1(t.get()), KUBdti_GetLambda2(t.get()));
    EXPECT_GE(KUBdti_GetLambda2(t.get()), KUBdti_GetLambda3(t.get()));
  }
}

// A NaN component does not make the diagonalisation fail: it returns 1, prints nothing and leaves
// the identity matrix with three tiny equal eigenvalues. Callers cannot tell this case by the
// return value.
TEST(TensorEigen, QlGivesUpOnNonFiniteInputWithAnIsotropicResult) {
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(7, 1)};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  KUBdti_SetDiffusionTensorData(t.get(), 0.001f, nan, 0.002f, 0.0001f, 0, 0);
  ConsoleCapture console;
  ASSERT_EQ(KUBdti_DiagonalizeDiffusionTensorData(t.get()), 1);
  EXPECT_EQ(console.text(), "");
  for (int r = 1; r <= 3; ++r) {
    EXPECT_EQ(t->eigenvalues[r], 1.0e-14f);
    EXPECT_EQ(t->off_diagonal[r], 1.0e-14f);
    for (int c = 1; c <= 3; ++c)
      EXPECT_EQ(t->eigenvectors[r][c], r == c ? 1.0f : 0.0f);
  }
  // The layer itself reports the reset.
  float z[4][4] = {};
  // One-based like the record arrays, so element 0 is a placeholder and the NaN is the first
  // diagonal entry.
  float d[4] = {0, nan, 1, 2}, e[4] = {0, 0, 1, 1};
  // tqli returns 0 when it gives up, although the record-level call above returned 1 for its NaN
  // input.
  EXPECT_EQ(kub::dti::tqli(d, e, 3, z), 0);
}

// One at a time the record gets the bits of the routine's steps as written; side by side, every record
// gets the bits of its own diagonalisation: tensors of the field and the
// branches of the routine (no reflection, exact zeros, equal eigenvalues, a rotation that meets r = 0,
// the iteration limit on non-finite input), in runs of every length around the eight lanes.
// The diagonalisation step by step: tred2, tqli, unit columns (length in double), then sort2 of every
// row and of the eigenvalues, each with a fresh copy of the eigenvalues as keys.
void reference_diagonalisation(KubDiffusionTensorData* t) {
  // These alias the record's own arrays, so the steps work in place: z starts as the tensor and
  // ends as the eigenvectors, in columns.
  float(*z)[4] = t->eigenvectors;
  float* d = t->eigenvalues;
  float* e = t->off_diagonal;
  // tred2 has to run first: it reduces the matrix to a tridiagonal one, with the diagonal in d and
  // the entries beside it in e, and leaves its transformation in z. tqli iterates on d and e and
  // turns z into the eigenvectors.
  kub::dti::tred2(z, 3, d, e);
  kub::dti::tqli(d, e, 3, z);
  for (int32_t k = 1; k <= 3; ++k) {
    // The length is computed in double and narrowed once. Float sums would differ in the last bit,
    // and the comparison is on bits.
    const double x = z[1][k], y = z[2][k], w = z[3][k];
    const auto len = static_cast<float>(std::sqrt(x * x + y * y + w * w));
    // Scaling by the reciprocal can round differently from dividing each element, so this form has
    // to stay as it is for the bits to agree.
    const float inv = 1.0f / len;
    for (int32_t r = 1; r <= 3; ++r)
      z[r][k] *= inv;
  }
  // sort2 reorders its keys as well as the row, so each row needs a fresh copy of the unsorted
  // eigenvalues. With the keys left sorted by the first row, the second would keep its old order
  // and the columns would be torn apart.
  for (int32_t r = 1; r <= 3; ++r) {
    std::memcpy(e + 1, d + 1, 3 * sizeof(float));
    kub::dti::sort2(3, e, z[r]);
  }
  // The eigenvalues are sorted last because they supply the keys for the rows. Here e and d start
  // equal, so both end ascending.
  std::memcpy(e + 1, d + 1, 3 * sizeof(float));
  kub::dti::sort2(3, e, d);
}

// Two comparisons make a chain: the single-record call against the reference steps, then the
// grouped call against the single-record results. Agreement in both ties all three to the same
// bits.
TEST(TensorEigen, SideBySideDiagonalisationGivesEachRecordItsOwnBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::array<float, 6>> tensors = {
      {0, 0, 0, 0, 0, 0},
      {0.003f, 0.001f, 0.001f, 0, 0, 0},       // diagonal: no reflection
      {0.001f, 0.001f, 0.001f, 0, 0, 0},       // three equal
      {0.0017f, 0.0003f, 0.0003f, 0, 0, 0.0f}, // two equal
      {1e-3f, 2e-3f, 3e-3f, 1e-4f, 0, 0},      // Dzx = Dyz = 0: scale 0
      {1e-3f, 2e-3f, 3e-3f, 0, 1e-4f, 0},
      {1e-3f, 2e-3f, 3e-3f, 0, 0, 1e-4f},
      {-1e-3f, 2e-4f, 5e-4f, 3e-4f, -2e-4f, 1e-4f}, // noise: negative eigenvalue
      {1e30f, -1e30f, 1e30f, 1e30f, 1e30f, -1e30f},
      {1e-38f, 1e-39f, 0, 1e-40f, 0, 1e-41f}, // subnormal
      {0.001f, nan, 0.002f, 0.0001f, 0, 0},
      {inf, 0, 0, 0, 0, 0},
      {0, 0, 0, inf, 0, -inf},
      {1, 1, 1, 1, 1, 1},
      {0, 0, 0, 1, 1, 1}};
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 4e-4f);
  // Tensors with a mean diagonal of 7e-4 and noise of 4e-4, so negative eigenvalues occur among
  // them. Every fifth loses one off-diagonal component, picked by i % 3: i = 5 clears index 5 and
  // i = 10 clears index 4.
  for (int i = 0; i < 400; ++i) {
    std::array<float, 6> t{};
    for (int k = 0; k < 6; ++k)
      t[k] = noise(rng) + (k < 3 ? 7e-4f : 0.0f);
    if (i % 5 == 0)
      t[3 + i % 3] = 0.0f;
    tensors.push_back(t);
  }
  // With eight lanes, 1 and 3 leave a group partly filled, 8 fills it exactly, and 9 and 17 spill
  // one record into another group. The last length takes all 415 tensors in one call.
  for (size_t n : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, size_t{17}, tensors.size()}) {
    SCOPED_TRACE(n);
    // Runs do not overlap, and a remainder shorter than n is skipped: for n = 8, 51 runs cover 408
    // tensors. The remaining seven are still covered by the runs of length 1 and by the full run.
    for (size_t start = 0; start + n <= tensors.size(); start += n) {
      // records borrows raw pointers from side, which owns the tensors and has to stay alive until
      // the comparisons are done.
      std::vector<kub::DiffusionTensorPtr> one, side;
      std::vector<KubDiffusionTensorData*> records;
      for (size_t k = start; k < start + n; ++k) {
        const std::array<float, 6>& c = tensors[k];
        one.emplace_back(KUBdti_NewDiffusionTensorData(7, 1));
        side.emplace_back(KUBdti_NewDiffusionTensorData(7, 1));
        ASSERT_TRUE(one.back() && side.back());
        KUBdti_SetDiffusionTensorData(one.back().get(), c[0], c[1], c[2], c[3], c[4], c[5]);
        KUBdti_SetDiffusionTensorData(side.back().get(), c[0], c[1], c[2], c[3], c[4], c[5]);
        kub::DiffusionTensorPtr ref{KUBdti_NewDiffusionTensorData(7, 1)};
        ASSERT_TRUE(ref);
        KUBdti_SetDiffusionTensorData(ref.get(), c[0], c[1], c[2], c[3], c[4], c[5]);
        reference_diagonalisation(ref.get());
        KUBdti_DiagonalizeDiffusionTensorData(one.back().get());
        // Bytes are compared because some results may be NaN, which never equals itself. The whole
        // arrays are included, so the unused index 0 entries have to agree too.
        ASSERT_EQ(std::memcmp(ref->eigenvectors, one.back()->eigenvectors, sizeof ref->eigenvectors), 0) << k;
        ASSERT_EQ(std::memcmp(ref->eigenvalues, one.back()->eigenvalues, sizeof ref->eigenvalues), 0) << k;
        ASSERT_EQ(std::memcmp(ref->off_diagonal, one.back()->off_diagonal, sizeof ref->off_diagonal), 0) << k;
        records.push_back(side.back().get());
      }
      // One call handles the whole run, so tensors that need few iterations sit beside noisy and
      // non-finite ones and must not disturb them.
      kub::dti::diagonalize_records(records.data(), static_cast<int32_t>(n));
      for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(start + k);
        const KubDiffusionTensorData* a = one[k].get();
        const KubDiffusionTensorData* b = side[k].get();
        ASSERT_EQ(std::memcmp(a->eigenvectors, b->eigenvectors, sizeof a->eigenvectors), 0);
        ASSERT_EQ(std::memcmp(a->eigenvalues, b->eigenvalues, sizeof a->eigenvalues), 0);
        ASSERT_EQ(std::memcmp(a->off_diagonal, b->off_diagonal, sizeof a->off_diagonal), 0);
      }
    }
  }
}

TEST(TensorEigen, SortMovesRowsWithTheirKeys) {
  // Element 0 is unused. The keys 3, 1, 2 become 1, 2, 3 and carry 30, 10, 20 along into 10, 20,
  // 30.
  float arr[4] = {0, 3, 1, 2}, brr[4] = {0, 30, 10, 20};
  kub::dti::sort2(3, arr, brr);
  EXPECT_EQ(arr[1], 1);
  EXPECT_EQ(arr[3], 3);
  EXPECT_EQ(brr[1], 10);
  EXPECT_EQ(brr[2], 20);
  EXPECT_EQ(brr[3], 30);
  // The keys 1, 1, 0 put the third entry first; the two equal keys keep their order, giving 3, 1,
  // 2.
  float tie[4] = {0, 1, 1, 0}, idx[4] = {0, 1, 2, 3};
  kub::dti::sort2(3, tie, idx);
  EXPECT_EQ(idx[1], 3);
  EXPECT_EQ(idx[2], 1); // stable among equal keys
  EXPECT_EQ(idx[3], 2);
}

TEST(TensorValidity, EigenvalueAndFaRules) {
  struct Case {
    const char* name;
    // Listed from smallest to largest to match the storage order at indices 1 to 3.
    float l3, l2, l1;
    int32_t valid;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"prolate", 0.0003f, 0.0003f, 0.0017f, 1},
      {"isotropic", 0.001f, 0.001f, 0.001f, 1},
      {"negative smallest, FA within [0, 1]", -0.00001f, 0.001f, 0.0012f, 0},
      {"zero smallest", 0.0f, 0.001f, 0.002f, 0},
      {"all zero (FA NaN)", 0.0f, 0.0f, 0.0f, 0},
      {"NaN", nan, 0.001f, 0.002f, 0},
  };
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(7, 1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The eigenvalues are written straight into the record without a fit, so the validity check
    // and FA are tested on these three numbers alone.
    t->eigenvalues[1] = c.l3;
    t->eigenvalues[2] = c.l2;
    t->eigenvalues[3] = c.l1;
    EXPECT_EQ(KUBdti_CheckDiffusionTensorIsValid(t.get()), c.valid);
    // FA is about 0.72 for this case, an ordinary value, so the rejection must come from the sign
    // of the eigenvalue. A check on the FA range alone would miss it.
    if (std::string(c.name).rfind("negative", 0) == 0) {
      EXPECT_GE(KUBdti_GetFA(t.get()), 0.0f);
      EXPECT_LE(KUBdti_GetFA(t.get()), 1.0f);
    }
  }
  // All zeros is the one equal-eigenvalue case that still gives NaN, as the sum of squares in the
  // denominator is zero too.
  t->eigenvalues[1] = t->eigenvalues[2] = t->eigenvalues[3] = 0.0f;
  EXPECT_TRUE(std::isnan(KUBdti_GetFA(t.get())));
}

// 2026-12-18: equal eigenvalues gave FA = NaN (a negative rounding residue under the root), so exact
// isotropic tensors were reported invalid.
TEST(TensorValidity, EqualEigenvaluesGiveFaZeroNotNan) {
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(7, 1)};
  int negative_residues = 0;
  for (int i = 1; i <= 2000; ++i) {
    // Dividing by 7 gives values that are mostly not exact in float, so the products below round
    // in many different ways.
    const float l = 1e-4f * static_cast<float>(i) / 7.0f;
    t->eigenvalues[1] = t->eigenvalues[2] = t->eigenvalues[3] = l;
    // The sum, mean and sum of squares are rounded to float first, because those roundings are
    // what makes the residue negative.
    const float s = (l + l) + l, m = s * 0.33333334f, q = (l * l + l * l) + l * l;
    // Σ(λ−m)² expanded to Σλ² − 2mΣλ + 3m². It is zero on paper for equal eigenvalues, and the
    // loop counts how often rounding takes it below.
    if (double{q} - 2.0 * m * s + 3.0 * double{m} * m < 0.0)
      ++negative_residues;
    const float fa = KUBdti_GetFA(t.get());
    ASSERT_FALSE(std::isnan(fa)) << l;
    // The root magnifies a tiny positive residue, so FA is bounded by 1.2e-3, as in the isotropic
    // fit, and not required to be exactly zero.
    ASSERT_LT(fa, 1.2e-3f) << l;
    ASSERT_EQ(KUBdti_CheckDiffusionTensorIsValid(t.get()), 1) << l;
  }
  EXPECT_GT(negative_residues, 0); // the case the guard is for does occur
}

TEST(TensorFit, ZeroDwiValueGivesAnInvalidTensorWithoutMessage) {
  auto acq = make_acquisition(2, 2, 2, 30, [](int32_t x, int32_t, int32_t, int32_t ch) -> int16_t {
    if (ch == 0)
      return 1000;
    // Only the voxels at x = 1 have the zero, in a single channel, so the same volume offers both
    // a broken and a good voxel.
    return x == 1 && ch == 7 ? 0 : 450;
  });
  auto t = record_for(acq.dti.get());
  ConsoleCapture console;
  const KubIntVector3D p{1, 1, 1};
  // The fit returns 1 although the tensor is unusable: a zero signal is reported through the
  // validity check, not as a failed call.
  ASSERT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(acq.dti.get(), t.get(), &p), 1);
  // Channel 7 is measurement 6, since channel 0 is So. The logarithm of zero is minus infinity,
  // which makes the ADC plus infinity.
  EXPECT_TRUE(std::isinf(t->measured_ADC->data[6]));
  EXPECT_EQ(KUBdti_CheckDiffusionTensorIsValid(t.get()), 0);
  const KubIntVector3D q{0, 1, 1};
  // The same record is reused, so the infinities of the previous fit must leave nothing behind.
  ASSERT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(acq.dti.get(), t.get(), &q), 1);
  EXPECT_EQ(KUBdti_CheckDiffusionTensorIsValid(t.get()), 1);
  EXPECT_EQ(console.text(), "");
}

TEST(TensorFit, RecoversSynthesisedTensors) {
  const std::vector<Tensor6> tensors = {
      {0.0017, 0.0003, 0.0003, 0, 0, 0},
      {0.0003, 0.0003, 0.0017, 0, 0, 0},
      {0.0008, 0.0008, 0.0008, 0, 0, 0},
      {0.0010, 0.0009, 0.0007, 0.0004, -0.0002, 0.0001},
  };
  for (int n : {6, 13, 30, 64}) {
    SCOPED_TRACE(n);
    // The table starts with the set of six directions, so the set for n is at index n - 6.
    const float(*row)[3] = gradient_vectors[n - 6];
    // The tensors are laid out along x, one per column, so a single volume tests them all for each
    // direction count.
    auto acq =
        make_acquisition(static_cast<int32_t>(tensors.size()), 2, 2, n, [&](int32_t x, int32_t, int32_t, int32_t ch) {
          // A large So keeps the relative rounding error of the integer signals small and still
          // fits in 16 bits.
          if (ch == 0)
            return int16_t{20000};
          // The signals are made from the table itself while the fit uses the default properties,
          // so the tensors come back correctly only if both use the same directions in the same
          // order.
          const KubVector3D g{row[ch - 1][0], row[ch - 1][1], row[ch - 1][2]};
          return forward(20000, 1000, g, tensors[static_cast<size_t>(x)]);
        });
    auto t = record_for(acq.dti.get());
    for (size_t i = 0; i < tensors.size(); ++i) {
      SCOPED_TRACE(i);
      const Tensor6& d = tensors[i];
      const KubIntVector3D p{static_cast<int32_t>(i), 1, 0};
      ASSERT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(acq.dti.get(), t.get(), &p), 1);
      // Signals are rounded to integers (relative error below 1/(2·3600)), and the n = 6 set is not
      // normalised (0.03% scale); 3e-6 mm²/s covers both.
      const double tol = 3e-6;
      EXPECT_NEAR(t->Dxx, d.xx, tol);
      EXPECT_NEAR(t->Dyy, d.yy, tol);
      EXPECT_NEAR(t->Dzz, d.zz, tol);
      EXPECT_NEAR(t->Dxy, d.xy, tol);
      EXPECT_NEAR(t->Dyz, d.yz, tol);
      EXPECT_NEAR(t->Dzx, d.zx, tol);
      // Checked against the fitted components, not the tensor that was synthesised, so the signal
      // rounding does not count against the eigen-analysis.
      expect_eigen_properties(t.get(), {t->Dxx, t->Dyy, t->Dzz, t->Dxy, t->Dyz, t->Dzx});
    }
  }
}

TEST(TensorFit, PositionFitEqualsVoxelFitAtIntegerPoints) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> u(300, 900);
  // There is room for all 31 channels although channel 0 is never read, which lets the signal
  // index by ch directly.
  std::vector<int16_t> values(5 * 4 * 3 * 31);
  for (auto& v : values)
    v = static_cast<int16_t>(u(rng));
  auto acq = make_acquisition(5, 4, 3, 30, [&](int32_t x, int32_t y, int32_t z, int32_t ch) {
    return ch == 0 ? int16_t{1200} : values[static_cast<size_t>(((ch * 3 + z) * 4 + y) * 5 + x)];
  });
  auto a = record_for(acq.dti.get());
  auto b = record_for(acq.dti.get());
  for (int32_t z = 0; z < 3; ++z)
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 5; ++x) {
        SCOPED_TRACE(testing::Message() << x << "," << y << "," << z);
        const KubIntVector3D p{x, y, z};
        const KubVector3D q{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
        ASSERT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(acq.dti.get(), a.get(), &p), 1);
        ASSERT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensor(acq.dti.get(), b.get(), &q), 1);
        // At whole-number positions interpolation has to hand back the stored sample unchanged,
        // including on the last layer of each axis, or the bits would differ.
        expect_same_components(a.get(), b.get());
        EXPECT_TRUE(same_bits(KUBdti_GetFA(a.get()), KUBdti_GetFA(b.get())));
      }
  // Half-way between two voxels the position fit sees interpolated signals.
  const KubVector3D mid{1.5f, 1.0f, 1.0f};
  // x = 1.5 lies between voxels 1 and 2, whose random signals differ, so the result must not equal
  // the fit at voxel 1. This rules out a position fit that just snaps to a voxel.
  ASSERT_EQ(KUBdti_CalcDiffusionTensor(acq.dti.get(), b.get(), &mid), 1);
  const KubIntVector3D left{1, 1, 1};
  ASSERT_EQ(KUBdti_CalcDiffusionTensorAtVoxel(acq.dti.get(), a.get(), &left), 1);
  EXPECT_NE(a->Dxx, b->Dxx);
}

TEST(TensorFit, SharedPseudoInverseMatchesAFreshSvdSolveBitForBit) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> u(200, 1000);
  std::vector<int16_t> values(6 * 5 * 4 * 31);
  for (auto& v : values)
    v = static_cast<int16_t>(u(rng));
  auto acq = make_acquisition(6, 5, 4, 30, [&](int32_t x, int32_t y, int32_t z, int32_t ch) {
    return ch == 0 ? int16_t{1100} : values[static_cast<size_t>(((ch * 4 + z) * 5 + y) * 6 + x)];
  });
  kub::PseudoInversePtr shared{KUBdti_NewPseudoInverseOfDesignMatrix(acq.dti.get())};
  ASSERT_TRUE(shared);
  EXPECT_EQ(KUBdti_CheckPseudoInverseMatchesSetting(shared.get(), acq.dti.get()), 1);
  auto own = record_for(acq.dti.get());       // builds its own on the first fit
  auto borrowing = record_for(acq.dti.get()); // uses the shared one
  auto fresh = record_for(acq.dti.get());
  // The record borrows the pseudo-inverse without taking it over. shared is declared before the
  // records, so it is destroyed after them.
  KUBdti_AttachPseudoInverse(borrowing.get(), shared.get());

  // Runs twice, before and after the settings change, and compares three ways to the same tensor
  // at each voxel: the record's own pseudo-inverse, the shared one and a full solve.
  auto check_all_voxels = [&] {
    for (int32_t z = 0; z < 4; ++z)
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x) {
          SCOPED_TRACE(testing::Message() << x << "," << y << "," << z);
          const KubIntVector3D p{x, y, z};
          ASSERT_EQ(KUBdti_CalcDiffusionTensorAtVoxel(acq.dti.get(), own.get(), &p), 1);
          ASSERT_EQ(KUBdti_CalcDiffusionTensorAtVoxel(acq.dti.get(), borrowing.get(), &p), 1);
          // The same design matrix and ADC vector through the solver's own pseudo-inverse and product.
          *fresh->measured_ADC->data = 0;
          std::memcpy(fresh->measured_ADC->data, own->measured_ADC->data, 30 * sizeof(float));
          for (int k = 0; k < 30; ++k) {
            std::memcpy(fresh->design_matrix->data[k], own->design_matrix->data[k], 6 * sizeof(float));
            // Entry 0 of MPG_vectors belongs to the So channel, so measurement k uses vector 1 +
            // k.
            const KubVector3D& g = acq.dti->MPG_vectors[1 + k];
            EXPECT_EQ(own->design_matrix->data[k][0], g.x * g.x);
            EXPECT_EQ(own->design_matrix->data[k][4], 2.0f * g.y * g.z);
          }
          // So is not an unknown of the linear system, so it is copied for the seventh component
          // of the comparison.
          fresh->So = own->So;
          ASSERT_EQ(KUBdti_SolveLinearEquationsForDiffusionTensorData(fresh.get()), 1);
          expect_same_components(own.get(), fresh.get());
          expect_same_components(borrowing.get(), fresh.get());
          // The eigenvector storage is compared as well, since a later diagonalisation takes its
          // input from there.
          EXPECT_EQ(std::memcmp(own->eigenvectors, fresh->eigenvectors, sizeof fresh->eigenvectors), 0);
        }
  };
  check_all_voxels();

  // A changed setting is noticed: the shared one no longer matches and both records rebuild.
  acq.dti->MPG_vectors[9] = KubVector3D{0.0f, 0.0f, 1.0f};
  // The direction and the b-value are both changed before the single check, so it shows that the
  // pair is noticed, not each one by itself.
  acq.dti->b_values[20] = 800.0f;
  EXPECT_EQ(KUBdti_CheckPseudoInverseMatchesSetting(shared.get(), acq.dti.get()), 0);
  // borrowing still has the outdated pseudo-inverse attached, and its results must nevertheless
  // equal a fresh solve with the new directions.
  check_all_voxels();
}

TEST(TensorRecord, ConstructionAndMisuse) {
  // Seven channels that are all So leave no diffusion measurement, so no record is made.
  EXPECT_EQ(KUBdti_NewDiffusionTensorData(7, 7), nullptr);
  EXPECT_EQ(KUBdti_NewDiffusionTensorData(300, 1), nullptr);
  KUBdti_DeleteDiffusionTensorData(nullptr);
  KUBdti_DeletePseudoInverseOfDesignMatrix(nullptr);
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(31, 1)};
  ASSERT_TRUE(t);
  // One row per diffusion channel, 31 - 1 = 30, and one column per tensor component.
  EXPECT_EQ(t->design_matrix->rows, 30);
  EXPECT_EQ(t->design_matrix->cols, 6);
  EXPECT_EQ(t->measured_ADC->n, 30);
  // The last element of the matrix is zero before any fit, so a new record does not start with
  // leftover memory.
  EXPECT_EQ(t->design_matrix->data[29][5], 0.0f);

  // A record made for another nDWI, or a voxel outside the volume, is a failed fit.
  auto acq = make_acquisition(
      2, 2, 2, 6, [](int32_t, int32_t, int32_t, int32_t ch) -> int16_t { return ch == 0 ? 1000 : 600; });
  ConsoleCapture console;
  const KubIntVector3D p{0, 0, 0};
  // A record with 30 rows meets data with six diffusion channels; the mismatch is refused with a
  // return of 0.
  EXPECT_EQ(KUBdti_CalcDiffusionTensorAtVoxel(acq.dti.get(), t.get(), &p), 0);
  auto right = record_for(acq.dti.get());
  // Valid x indices are 0 and 1, so 2 is the first one past the end.
  const KubIntVector3D outside{2, 0, 0};
  EXPECT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(acq.dti.get(), right.get(), &outside), 0);
  EXPECT_EQ(console.text(), "Err: Linear Equations Solution failed\nErr: Linear Equations Solution failed\n");
}

// The position fit against one assembled from the library's sampler, the stated ADC formula and a
// fresh SVD solve: same bits at random positions inside, on and beyond the faces.
TEST(TensorFit, PositionFitMatchesTheSamplerAndAFreshSolve) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> u(150, 1200);
  const int32_t nx = 6, ny = 5, nz = 4;
  std::vector<int16_t> values(static_cast<size_t>(nx * ny * nz * 14));
  for (auto& v : values)
    v = static_cast<int16_t>(u(rng));
  auto acq = make_acquisition(nx, ny, nz, 13, [&](int32_t x, int32_t y, int32_t z, int32_t ch) {
    return values[static_cast<size_t>(((ch * nz + z) * ny + y) * nx + x)];
  });
  // Replaces the single-So default with two So channels and 12 diffusion channels. It has to come
  // before the records are made, because their size follows from these counts.
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(acq.dti.get(), 14, 2), 1);
  auto t = record_for(acq.dti.get());
  auto ref = record_for(acq.dti.get());
  // The ranges reach 1.5 voxels before the first sample and beyond the last, so many positions
  // need the sampler's handling of points outside the grid.
  std::uniform_real_distribution<float> px(-1.5f, nx + 0.5f), py(-1.5f, ny + 0.5f), pz(-1.5f, nz + 0.5f);
  const KubRawVolumeData* v = acq.volume.get();
  for (int i = 0; i < 400; ++i) {
    const KubVector3D p =
        i == 0 ? KubVector3D{nx - 1.0f, ny - 1.0f, nz - 1.0f} : KubVector3D{px(rng), py(rng), pz(rng)};
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y << "," << p.z);
    ASSERT_EQ(KUBdti_CalcDiffusionTensor(acq.dti.get(), t.get(), &p), 1);
    // Each So channel is sampled to a 16-bit integer before averaging. Averaging first and
    // rounding later would give other bits.
    float so = 0.0f;
    for (int c = 0; c < 2; ++c)
      so += static_cast<float>(KUB_GetValueOf3DArraySINT16i(kub_array3d<int16_t>(v, c), nx, ny, nz, p.x, p.y, p.z));
    ref->So = so / 2.0f;
    for (int c = 2; c < 14; ++c) {
      const int16_t s = KUB_GetValueOf3DArraySINT16i(kub_array3d<int16_t>(v, c), nx, ny, nz, p.x, p.y, p.z);
      // The ratio is formed in double by multiplying with the reciprocal of So, and the logarithm
      // is narrowed to float before the division by b. These roundings have to match the library's
      // to the last bit.
      const auto ln = static_cast<float>(std::log(static_cast<double>(s) * (1.0 / static_cast<double>(ref->So))));
      ref->measured_ADC->data[c - 2] = -ln / acq.dti->b_values[c];
      std::fill_n(ref->design_matrix->data[c - 2], 6, 0.0f);
      const KubVector3D& g = acq.dti->MPG_vectors[c];
      // The columns follow the order xx, yy, zz, xy, yz, zx, with the factor 2 for the paired
      // off-diagonal terms.
      const float row[6] = {g.x * g.x, g.y * g.y, g.z * g.z, 2.0f * g.x * g.y, 2.0f * g.y * g.z, 2.0f * g.x * g.z};
      std::memcpy(ref->design_matrix->data[c - 2], row, sizeof row);
    }
    ASSERT_EQ(KUBdti_SolveLinearEquationsForDiffusionTensorData(ref.get()), 1);
    expect_same_components(t.get(), ref.get());
  }
}
