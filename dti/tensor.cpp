// Tensor fit and eigen-analysis. The fits read the channels, form the ADC vector and multiply it by
// the pseudo-inverse of the setting's design matrix, which a record keeps (or borrows) between voxels;
// the product runs exactly as KUB_MultiplyMatrixAndVector does (terms in double, the running sum
// stored as float after every term), so the result equals a fresh SVD solve bit for bit.

#include "dti/tensor.h"

#include "dti/batch_fit.h"
#include "base/console.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Both the eigenvalues and the sub-diagonal take this value when the iteration gives up. It is
// positive and equal for all three, so the eigenvalues alone would give FA 0 and pass the sign
// test.
constexpr float k_tqli_reset_value = 1.0e-14f;
// Counts QL sweeps per eigenvalue: 30 are run, and the 31st attempt triggers the reset.
constexpr int32_t k_tqli_max_iterations = 30;

// One row of gᵀDg written as a product with the six components. The off-diagonal terms carry a
// factor 2 because the symmetric tensor holds each of them twice. The column order xx, yy, zz, xy,
// yz, zx must agree with store_components. For g = (0.6, 0.8, 0) the row is 0.36, 0.64, 0, 0.96,
// 0, 0.
void fill_design_row(float* row, const KubVector3D& g) {
  row[0] = g.x * g.x;
  row[1] = g.y * g.y;
  row[2] = g.z * g.z;
  row[3] = 2.0f * g.x * g.y;
  row[4] = 2.0f * g.y * g.z;
  row[5] = 2.0f * g.x * g.z;
}

// Copies the design rows of p into the record's design matrix (what a fresh solve would use).
void load_design(KubDiffusionTensorData* t, const KubDtiPseudoInverse* p) {
  // The copy is skipped by pointer identity, so a run over many voxels with one pseudo-inverse
  // copies the rows once.
  if (t->design_source == p)
    return;
  for (int32_t k = 0; k < p->num_DWI; ++k)
    std::memcpy(t->design_matrix->data[k], p->design + 6 * k, 6 * sizeof(float));
  t->design_source = p;
}

// The pseudo-inverse for d's present setting: the attached one, the record's own, or a new own one.
// nullptr after the solver's messages when it cannot be formed.
const KubDtiPseudoInverse* pinv_for(const KubDtiData* d, KubDiffusionTensorData* t) {
  // The setting is compared at every fit, so an attached inverse that no longer fits dti_data is
  // passed over in favour of the record's own one.
  if (t->shared_pinv && KUBdti_CheckPseudoInverseMatchesSetting(t->shared_pinv, d)) {
    load_design(t, t->shared_pinv);
    return t->shared_pinv;
  }
  if (!t->own_pinv || !KUBdti_CheckPseudoInverseMatchesSetting(t->own_pinv, d)) {
    // The mark must go before the block is freed: the next allocation may get the same address,
    // and load_design would then take the old rows for the new ones.
    if (t->design_source == t->own_pinv)
      t->design_source = nullptr;
    KUBdti_DeletePseudoInverseOfDesignMatrix(t->own_pinv);
    t->own_pinv = KUBdti_NewPseudoInverseOfDesignMatrix(d);
    if (!t->own_pinv)
      return nullptr;
  }
  load_design(t, t->own_pinv);
  return t->own_pinv;
}

// Writes the tensor twice: as named components, which stay, and as a full symmetric matrix in
// eigenvectors (1-based, row and column 0 unused), which the diagonalisation overwrites in place.
// A second diagonalisation therefore needs the components stored again first.
void store_components(KubDiffusionTensorData* t, const float* x) {
  t->Dxx = x[0];
  t->Dyy = x[1];
  t->Dzz = x[2];
  t->Dxy = x[3];
  t->Dyz = x[4];
  t->Dzx = x[5];
  float(*a)[4] = t->eigenvectors;
  a[1][1] = x[0];
  a[2][2] = x[1];
  a[3][3] = x[2];
  a[1][2] = a[2][1] = x[3];
  a[2][3] = a[3][2] = x[4];
  a[1][3] = a[3][1] = x[5];
}

// adc[k] = the float of ln(arg[k]) for k < n (arg filled by the caller).
void logs_of(const double* arg, float* adc, int32_t n) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // the callers fill arg[0 .. n-1]
#endif
  kub::dti::log_to_float(arg, adc, n);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

// ADC k = -ln(signal_k / So) / b_k from the logarithms already in adc[0..n-1]; one pass, so the
// divisions vectorise (each is still one IEEE single division).
void finish_adc(float* adc, const float* b, int32_t n) {
  // The caller supplies ln(signal / So). With So 1000, signal 500 and b 1000, ln 0.5 = -0.6931
  // becomes 0.000693.
  for (int32_t k = 0; k < n; ++k)
    adc[k] = -adc[k] / b[k];
}

// x = pinv · measured_ADC in KUB_MultiplyMatrixAndVector's order (each term in double, the running sum
// stored as float after every term), then the components. No call inside the loop, so the six
// running sums stay in registers.
void solve_with(KubDiffusionTensorData* t, const KubDtiPseudoInverse* p) {
  float x0 = 0, x1 = 0, x2 = 0, x3 = 0, x4 = 0, x5 = 0;
  const float* adc = t->measured_ADC->data;
  // pinv is stored transposed, six weights per diffusion channel, so the walk through memory is
  // sequential and one measured value feeds all six sums in each step.
  const float* w = p->pinv;
  for (int32_t k = 0; k < p->num_DWI; ++k, w += 6) {
    const double a = adc[k];
    // The cast back to float after each term is part of the result: keeping the sum in double
    // would change the last bits.
    x0 = static_cast<float>(static_cast<double>(x0) + static_cast<double>(w[0]) * a);
    x1 = static_cast<float>(static_cast<double>(x1) + static_cast<double>(w[1]) * a);
    x2 = static_cast<float>(static_cast<double>(x2) + static_cast<double>(w[2]) * a);
    x3 = static_cast<float>(static_cast<double>(x3) + static_cast<double>(w[3]) * a);
    x4 = static_cast<float>(static_cast<double>(x4) + static_cast<double>(w[4]) * a);
    x5 = static_cast<float>(static_cast<double>(x5) + static_cast<double>(w[5]) * a);
  }
  const float x[6] = {x0, x1, x2, x3, x4, x5};
  store_components(t, x);
}

// Guards both fits. At least one b=0 channel is needed for the division by their count, the volume
// must hold every channel the setting names, and the record's vectors must have exactly the number
// of diffusion channels.
bool usable(const KubDtiData* d, const KubDiffusionTensorData* t) {
  const KubRawVolumeData* v = d->volume;
  return v && v->matrix_size && d->num_So_channels >= 1 && d->num_DTI_channels <= v->matrix_size->c &&
         d->num_DTI_channels - d->num_So_channels == t->num_DWI;
}

// The trilinear sampler of the volume library (KUB_GetValueOf3DArraySINT16i) with the cell and the
// eight weights worked out once per position instead of once per channel; same operations in the same
// order, so the samples are the same bits.
class TrilinearCell {
public:
  TrilinearCell(int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
    const Axis ax = axis(x, nx), ay = axis(y, ny), az = axis(z, nz);
    const float gx = 1.0f - ax.f, gy = 1.0f - ay.f, gz = 1.0f - az.f;
    // The products are formed in 64 bits, so a large volume does not overflow the offset. In each
    // name the first digit is the y corner and the second the z corner.
    const int64_t r00 = (int64_t{az.i0} * ny + ay.i0) * nx, r10 = (int64_t{az.i0} * ny + ay.i1) * nx;
    const int64_t r01 = (int64_t{az.i1} * ny + ay.i0) * nx, r11 = (int64_t{az.i1} * ny + ay.i1) * nx;
    const int64_t o[8] = {
        r00 + ax.i0, r00 + ax.i1, r10 + ax.i0, r10 + ax.i1, r01 + ax.i0, r01 + ax.i1, r11 + ax.i0, r11 + ax.i1};
    // Same corner order as o: x changes fastest, then y, then z. The weights are products of the
    // axis fractions. At x fraction 0.25 the two x neighbours share 0.75 and 0.25 of each y-z
    // corner.
    const float w[8] = {gx * gy * gz,
                        ax.f * gy * gz,
                        gx * ay.f * gz,
                        ax.f * ay.f * gz,
                        gx * gy * az.f,
                        ax.f * gy * az.f,
                        gx * ay.f * az.f,
                        ax.f * ay.f * az.f};
    for (int i = 0; i < 8; ++i) {
      offset_[i] = o[i];
      weight_[i] = w[i];
    }
  }
  // Returns what a 16-bit volume would hold: the weighted sum is saturated at the int16 limits and
  // otherwise truncated toward zero, so 99.9 gives 99 and -1.7 gives -1. The range tests must come
  // before the cast, since converting an out-of-range float is undefined.
  int16_t sample(const int16_t* p) const {
    float s = weight_[0] * static_cast<float>(p[offset_[0]]);
    for (int i = 1; i < 8; ++i)
      s += weight_[i] * static_cast<float>(p[offset_[i]]);
    if (!(s == s))
      return 0;
    if (s <= -32768.0f)
      return -32768;
    if (s >= 32767.0f)
      return 32767;
    return static_cast<int16_t>(static_cast<int32_t>(s));
  }

private:
  struct Axis {
    int32_t i0, i1;
    float f;
  };
  // Turns a coordinate into two neighbouring indices and a fraction, clamped to the volume. For n
  // = 10, 2.25 gives 2, 3 and 0.25; -1 gives 0, 1 and 0; 9 or more gives 8, 9 and 1, so the full
  // weight falls on the last plane without reading beyond it. A single-plane axis uses index 0
  // twice.
  static Axis axis(float p, int32_t n) {
    Axis c{0, n > 1 ? 1 : 0, 0.0f};
    if (n <= 1 || !(p > 0.0f))
      return c; // below the first face, or NaN
    const auto last = static_cast<float>(n - 1);
    if (p >= last)
      return Axis{n - 2, n - 1, 1.0f};
    c.i0 = static_cast<int32_t>(p);
    c.i1 = c.i0 + 1;
    c.f = p - static_cast<float>(c.i0);
    return c;
  }
  int64_t offset_[8];
  float weight_[8];
};

// Returns the 0 that the fits hand to their callers, so each failure path is one statement.
int32_t report_failure() {
  kub::report(kub::Level::error, "Err: Linear Equations Solution failed\n");
  return 0;
}

} // namespace

// ---- pseudo-inverse ----

KubDtiPseudoInverse* KUBdti_NewPseudoInverseOfDesignMatrix(const KubDtiData* dti_data) {
  // Builds an inverse for one setting: design rows from the gradients after the b=0 channels,
  // inverted, then packed with a copy of that setting for later comparison. The result is released
  // with KUBdti_DeletePseudoInverseOfDesignMatrix; the two work matrices are released by their
  // owners on every return.
  if (!dti_data)
    return nullptr;
  const int32_t s = dti_data->num_So_channels;
  const int32_t n = dti_data->num_DTI_channels - s;
  // The upper bound keeps the copies into the record's fixed arrays and the fits' arg buffers
  // within their size.
  if (s < 0 || n < KUB_DTI_MIN_DWI || dti_data->num_DTI_channels > KUB_DTI_MAX_CHANNELS)
    return nullptr;

  kub::MatrixPtr design{KUB_NewMatrix(n, 6)};
  if (!design)
    return nullptr;
  for (int32_t k = 0; k < n; ++k)
    fill_design_row(design->data[k], dti_data->MPG_vectors[s + k]);
  kub::MatrixPtr inv{KUBnumerical_GetInversedMatrix(design.get())};
  if (!inv) {
    kub_console("invA = NULL?\n");
    return nullptr;
  }
  // One block: the record, then the design rows, then the transposed pseudo-inverse.
  const size_t bytes = sizeof(KubDtiPseudoInverse) + 2 * 6 * static_cast<size_t>(n) * sizeof(float);
  auto* p = static_cast<KubDtiPseudoInverse*>(std::calloc(1, bytes));
  if (!p)
    return nullptr;
  p->num_DTI_channels = dti_data->num_DTI_channels;
  p->num_So_channels = s;
  p->num_DWI = n;
  for (int32_t k = 0; k < n; ++k) {
    p->b_values[k] = dti_data->b_values[s + k];
    p->MPG_vectors[k] = dti_data->MPG_vectors[s + k];
  }
  // Both pointers lead into the same block, so the record must not be copied by value or have its
  // tables freed separately.
  p->design = reinterpret_cast<float*>(p + 1);
  p->pinv = p->design + 6 * n;
  for (int32_t k = 0; k < n; ++k)
    for (int i = 0; i < 6; ++i) {
      p->design[6 * k + i] = design->data[k][i];
      // The solver's inverse is 6 by n; it is turned here into n rows of six for the loop in
      // solve_with.
      p->pinv[6 * k + i] = inv->data[i][k];
    }
  return p;
}

// One free suffices because the tables live in the record's own block.
void KUBdti_DeletePseudoInverseOfDesignMatrix(KubDtiPseudoInverse* pinv) { std::free(pinv); }

int32_t KUBdti_CheckPseudoInverseMatchesSetting(const KubDtiPseudoInverse* pinv, const KubDtiData* dti_data) {
  if (!pinv || !dti_data)
    return 0;
  const int32_t s = dti_data->num_So_channels;
  if (pinv->num_DTI_channels != dti_data->num_DTI_channels || pinv->num_So_channels != s)
    return 0;
  const size_t n = static_cast<size_t>(pinv->num_DWI);
  return std::memcmp(pinv->b_values, dti_data->b_values + s, n * sizeof(float)) == 0 &&
         std::memcmp(pinv->MPG_vectors, dti_data->MPG_vectors + s, n * sizeof(KubVector3D)) == 0;
}

// ---- record ----

KubDiffusionTensorData* KUBdti_NewDiffusionTensorData(int32_t num_DTI_channels, int32_t num_So_channels) {
  // A record is sized for one number of diffusion channels. The fits reject a dti_data with
  // another number, so a changed channel count needs a new record.
  const int32_t n = num_DTI_channels - num_So_channels;
  if (n < 1 || n > KUB_DTI_MAX_CHANNELS)
    return nullptr;
  auto* t = static_cast<KubDiffusionTensorData*>(std::calloc(1, sizeof(KubDiffusionTensorData)));
  if (!t)
    return nullptr;
  t->num_DWI = n;
  t->design_matrix = KUB_NewMatrix(n, 6);
  t->measured_ADC = KUB_NewVector(n);
  if (!t->design_matrix || !t->measured_ADC) {
    KUBdti_DeleteDiffusionTensorData(t);
    return nullptr;
  }
  return t;
}

// Frees the record's own inverse but leaves shared_pinv alone, since that one is borrowed.
void KUBdti_DeleteDiffusionTensorData(KubDiffusionTensorData* DTdata) {
  if (!DTdata)
    return;
  KUB_DeleteMatrix(DTdata->design_matrix);
  KUB_DeleteVector(DTdata->measured_ADC);
  KUBdti_DeletePseudoInverseOfDesignMatrix(DTdata->own_pinv);
  std::free(DTdata);
}

// Lends an inverse to the record, typically to spare each of many records its own solve. The
// lender must keep it alive while the record is used for fits. Null, or an inverse with another
// channel count, detaches; a differing gradient or b value is noticed later, in pinv_for.
void KUBdti_AttachPseudoInverse(KubDiffusionTensorData* DTdata, const KubDtiPseudoInverse* pinv) {
  if (!DTdata)
    return;
  DTdata->shared_pinv = pinv && pinv->num_DWI == DTdata->num_DWI ? pinv : nullptr;
}

// ---- fits ----

int32_t KUBdti_CalcDiffusionTensorAtVoxel(const KubDtiData* dti_data,
                                          KubDiffusionTensorData* DTdata,
                                          const KubIntVector3D* position) {
  // Fits at a whole voxel with direct reads. A return of 1 means the arithmetic was done, not that
  // the tensor is physical: signals of zero or below still run through and are judged by
  // KUBdti_CheckDiffusionTensorIsValid.
  if (!dti_data || !DTdata || !position || !usable(dti_data, DTdata))
    return report_failure();
  const KubRawVolumeData* v = dti_data->volume;
  const int32_t nx = v->matrix_size->x, ny = v->matrix_size->y, nz = v->matrix_size->z;
  if (position->x < 0 || position->y < 0 || position->z < 0 || position->x >= nx || position->y >= ny ||
      position->z >= nz)
    return report_failure();
  // Done before the record's So and ADC are touched, so a failure here leaves the previous
  // measurements in place.
  const KubDtiPseudoInverse* p = pinv_for(dti_data, DTdata);
  if (!p)
    return report_failure();

  // x runs fastest, then y, then z. In a 128 by 128 slice, voxel (10, 20, 3) is (3 * 128 + 20) *
  // 128 + 10 = 51722.
  const int64_t idx = (static_cast<int64_t>(position->z) * ny + position->y) * nx + position->x;
  const int32_t s = dti_data->num_So_channels;
  float sum = 0.0f;
  for (int32_t c = 0; c < s; ++c)
    sum += static_cast<float>(kub_channel<int16_t>(v, c)[idx]);
  DTdata->So = sum / static_cast<float>(s);
  // The reciprocal is taken once in double and multiplied in. An So of 0 makes it infinite, which
  // ends in non-finite components instead of a trap.
  const double r = 1.0 / static_cast<double>(DTdata->So);
  void* const* data = v->data + s;
  float* adc = DTdata->measured_ADC->data;
  const int32_t n = p->num_DWI;
  double arg[KUB_DTI_MAX_CHANNELS];
  for (int32_t k = 0; k < n; ++k)
    arg[k] = static_cast<double>(static_cast<const int16_t*>(data[k])[idx]) * r;
  logs_of(arg, adc, n);
  finish_adc(adc, dti_data->b_values + s, n);
  solve_with(DTdata, p);
  return 1;
}

int32_t
KUBdti_CalcDiffusionTensor(const KubDtiData* dti_data, KubDiffusionTensorData* DTdata, const KubVector3D* position) {
  // Same steps as the voxel fit, but at a fractional position. There is no range check because the
  // cell clamps each coordinate: a point outside the volume is fitted with the values on the
  // nearest face.
  if (!dti_data || !DTdata || !position || !usable(dti_data, DTdata))
    return report_failure();
  const KubDtiPseudoInverse* p = pinv_for(dti_data, DTdata);
  if (!p)
    return report_failure();

  const KubRawVolumeData* v = dti_data->volume;
  const TrilinearCell cell(
      v->matrix_size->x, v->matrix_size->y, v->matrix_size->z, position->x, position->y, position->z);
  const int32_t s = dti_data->num_So_channels;
  float sum = 0.0f;
  // Each channel is sampled to an int16 before averaging, so the fraction is dropped per channel
  // and not from the mean.
  for (int32_t c = 0; c < s; ++c)
    sum += static_cast<float>(cell.sample(kub_channel<int16_t>(v, c)));
  DTdata->So = sum / static_cast<float>(s);
  const double r = 1.0 / static_cast<double>(DTdata->So);
  void* const* data = v->data + s;
  float* adc = DTdata->measured_ADC->data;
  const int32_t n = p->num_DWI;
  double arg[KUB_DTI_MAX_CHANNELS];
  for (int32_t k = 0; k < n; ++k)
    arg[k] = static_cast<double>(cell.sample(static_cast<const int16_t*>(data[k]))) * r;
  logs_of(arg, adc, n);
  finish_adc(adc, dti_data->b_values + s, n);
  solve_with(DTdata, p);
  return 1;
}

// Solves afresh from the design matrix and ADC vector in the record, without a stored inverse.
// Both must have been filled, for instance by an earlier fit, which is why load_design keeps the
// matrix current. So is not changed.
int32_t KUBdti_SolveLinearEquationsForDiffusionTensorData(KubDiffusionTensorData* DTdata) {
  if (!DTdata)
    return report_failure();
  kub::VectorPtr x{KUBnumerical_SolveLinearEquations(DTdata->design_matrix, DTdata->measured_ADC)};
  if (!x || x->n < 6)
    return report_failure();
  store_components(DTdata, x->data);
  return 1;
}

// Sets a tensor directly, ready for diagonalisation. So and the eigenvalues keep their old
// contents until they are set by other calls. DTdata must not be null.
void KUBdti_SetDiffusionTensorData(
    KubDiffusionTensorData* DTdata, float Dxx, float Dyy, float Dzz, float Dxy, float Dyz, float Dzx) {
  const float x[6] = {Dxx, Dyy, Dzz, Dxy, Dyz, Dzx};
  store_components(DTdata, x);
}

// ---- eigen-analysis ----

namespace kub::dti {

inline float sqr_(float a) { return a == 0.0f ? 0.0f : a * a; }

// Length of (a, b) with the larger magnitude factored out, so the squares cannot overflow when the
// result itself fits. For 3 and 4 it is 4 * sqrt(1 + 0.75²) = 5; for 3e20 and 4e20 plain squares
// would exceed the float range.
inline float pythag_(float a, float b) {
  const float absa = std::fabs(a), absb = std::fabs(b);
  if (absa > absb)
    return absa * std::sqrt(1.0f + sqr_(absb / absa));
  return absb == 0.0f ? 0.0f : absb * std::sqrt(1.0f + sqr_(absa / absb));
}

// Householder reduction of a symmetric matrix to tridiagonal form, with 1-based indices. It reads
// the lower triangle and uses the upper one as workspace. On return d holds the diagonal, e[2..n]
// the sub-diagonal, and a the orthogonal transform that tqli_ carries on to eigenvectors.
template <int32_t n> inline void tred2_(float (*a)[4], float* d, float* e) {
  for (int32_t i = n; i >= 2; --i) {
    const int32_t l = i - 1;
    float h = 0.0f, scale = 0.0f;
    if (l > 1) {
      for (int32_t k = 1; k <= l; ++k)
        scale += std::fabs(a[i][k]);
      // Nothing to eliminate in this row: h stays 0, and that 0 in d[i] later tells the
      // accumulation to skip the row.
      if (scale == 0.0f) {
        e[i] = a[i][l];
      } else {
        for (int32_t k = 1; k <= l; ++k) {
          a[i][k] /= scale;
          h += a[i][k] * a[i][k];
        }
        float f = a[i][l];
        // g gets the sign opposite to f so that f - g adds magnitudes and does not cancel. For the
        // row (3, 4), scale is 7, h is 0.5102, g is -0.7143 and e[i] is -5, the row's length with
        // a sign.
        float g = f >= 0.0f ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        a[i][l] = f - g;
        f = 0.0f;
        for (int32_t j = 1; j <= l; ++j) {
          // Column i keeps the Householder vector divided by h; the accumulation below needs it
          // together with the undivided vector in row i.
          a[j][i] = a[i][j] / h;
          g = 0.0f;
          for (int32_t k = 1; k <= j; ++k)
            g += a[j][k] * a[i][k];
          for (int32_t k = j + 1; k <= l; ++k)
            g += a[k][j] * a[i][k];
          e[j] = g / h;
          f += e[j] * a[i][j];
        }
        const float hh = f / (h + h);
        for (int32_t j = 1; j <= l; ++j) {
          f = a[i][j];
          // e[j] is finished before row j is updated, because that update uses e[1..j] in their
          // new form.
          e[j] = g = e[j] - hh * f;
          for (int32_t k = 1; k <= j; ++k)
            a[j][k] -= (f * e[k] + g * a[i][k]);
        }
      }
    } else {
      e[i] = a[i][l];
    }
    d[i] = h;
  }
  d[1] = 0.0f;
  e[1] = 0.0f;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t l = i - 1;
    // Until this point d[i] holds h from the reduction, not a diagonal element. It must be tested
    // before d[i] is overwritten below.
    if (d[i] != 0.0f) {
      for (int32_t j = 1; j <= l; ++j) {
        float g = 0.0f;
        for (int32_t k = 1; k <= l; ++k)
          g += a[i][k] * a[k][j];
        for (int32_t k = 1; k <= l; ++k)
          a[k][j] -= g * a[k][i];
      }
    }
    d[i] = a[i][i];
    // Row and column i become those of the identity, so the next, larger i multiplies a proper
    // block.
    a[i][i] = 1.0f;
    for (int32_t j = 1; j <= l; ++j)
      a[j][i] = a[i][j] = 0.0f;
  }
}

// QL iteration with implicit shifts on the output of tred2_. It turns d into the eigenvalues, in
// no set order, and rotates the columns of z into the matching eigenvectors. Returns 0 after the
// reset, otherwise 1.
template <int32_t n> inline int32_t tqli_(float* d, float* e, float (*z)[4]) {
  // Moves the sub-diagonal down one place so that e[i] couples d[i] and d[i + 1].
  for (int32_t i = 2; i <= n; ++i)
    e[i - 1] = e[i];
  e[n] = 0.0f;
  for (int32_t l = 1; l <= n; ++l) {
    int32_t iter = 0;
    int32_t m;
    do {
      for (m = l; m <= n - 1; ++m) {
        const float dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        // An element counts as zero when adding it no longer changes the float sum of its
        // neighbours. NaN fails this equality, so a tensor with NaN runs to the iteration limit
        // and ends in the reset.
        if (static_cast<float>(std::fabs(e[m]) + dd) == dd)
          break;
      }
      if (m != l) {
        if (iter++ == k_tqli_max_iterations) {
          // No convergence: give up silently with an isotropic, near-zero result.
          for (int32_t r = 1; r <= n; ++r) {
            for (int32_t c = 1; c <= n; ++c)
              z[r][c] = r == c ? 1.0f : 0.0f;
            d[r] = e[r] = k_tqli_reset_value;
          }
          return 0;
        }
        // Shift from the leading 2 by 2 block; e[l] is not zero here, or the search would have
        // stopped at l. With d = (2, 2) and e[1] = 1, g becomes 1, the rotation has s = c = 0.7071
        // and p = 1, and one sweep yields d = (1, 3).
        float g = (d[l + 1] - d[l]) / (2.0f * e[l]);
        float r = pythag_(g, 1.0f);
        g = d[m] - d[l] + e[l] / (g + (g >= 0.0f ? std::fabs(r) : -std::fabs(r)));
        float s = 1.0f, c = 1.0f, p = 0.0f;
        int32_t i;
        for (i = m - 1; i >= l; --i) {
          float f = s * e[i];
          const float b = c * e[i];
          e[i + 1] = (r = pythag_(f, g));
          // The rotation has underflowed. The pending p is taken back, the matrix splits at m, and
          // the sweep is started again.
          if (r == 0.0f) {
            d[i + 1] -= p;
            e[m] = 0.0f;
            break;
          }
          s = f / r;
          c = g / r;
          g = d[i + 1] - p;
          r = (d[i] - g) * s + 2.0f * c * b;
          d[i + 1] = g + (p = s * r);
          g = c * r - b;
          for (int32_t k = 1; k <= n; ++k) {
            f = z[k][i + 1];
            z[k][i + 1] = s * z[k][i] + c * f;
            z[k][i] = c * z[k][i] - s * f;
          }
        }
        // i >= l tells an early break from a sweep that ran to its end with r equal to 0. The
        // continue goes to the loop condition, which still holds, so m is searched anew.
        if (r == 0.0f && i >= l)
          continue;
        d[l] -= p;
        e[l] = g;
        e[m] = 0.0f;
      }
    } while (m != l);
  }
  return 1;
}

float SQR(float a) { return sqr_(a); }
float pythag(float a, float b) { return pythag_(a, b); }

// Chooses the fixed-size routine at run time. Arrays are 1-based with four columns; for n outside
// 1 to 3 nothing is changed.
void tred2(float (*a)[4], int32_t n, float* d, float* e) {
  if (n == 3)
    tred2_<3>(a, d, e);
  if (n == 2)
    tred2_<2>(a, d, e);
  if (n == 1)
    tred2_<1>(a, d, e);
}

int32_t tqli(float* d, float* e, int32_t n, float (*z)[4]) {
  if (n == 3)
    return tqli_<3>(d, e, z);
  if (n == 2)
    return tqli_<2>(d, e, z);
  return n == 1 ? tqli_<1>(d, e, z) : 1;
}

// Ascending insertion sort of arr[1..n] that carries brr along. The strict comparison leaves equal
// keys in their order, and a NaN key does not move past its left neighbour.
void sort2(int32_t n, float* arr, float* brr) {
  for (int32_t j = 2; j <= n; ++j) {
    const float a = arr[j], b = brr[j];
    int32_t i = j - 1;
    while (i > 0 && arr[i] > a) {
      arr[i + 1] = arr[i];
      brr[i + 1] = brr[i];
      --i;
    }
    arr[i + 1] = a;
    brr[i + 1] = b;
  }
}

} // namespace kub::dti

namespace {
// Steps 3 and 4 of the diagonalisation: unit columns, then the columns sorted by eigenvalue.
void normalize_and_sort(KubDiffusionTensorData* DTdata) {
  float(*z)[4] = DTdata->eigenvectors;
  float* d = DTdata->eigenvalues;
  float* e = DTdata->off_diagonal;
  for (int32_t k = 1; k <= 3; ++k) {
    const double x = z[1][k], y = z[2][k], w = z[3][k];
    // The length is formed in double and removes the small drift in length that the float
    // rotations leave.
    const auto len = static_cast<float>(std::sqrt(x * x + y * y + w * w));
    const float inv = 1.0f / len;
    z[1][k] *= inv;
    z[2][k] *= inv;
    z[3][k] *= inv;
  }
  // Every row follows the same permutation, so the columns move with their eigenvalues. The moves of
  // the insertion sort depend on the keys alone, and the keys are the same copy of d for every row and
  // for d itself: the permutation is found once (sort2 on the keys with their places) and applied.
  float keys[4] = {0.0f, d[1], d[2], d[3]};
  // Starting places of the columns; small integers are exact in float, so the casts back lose
  // nothing. Eigenvalues 1.7, 0.3, 0.5 sort to 0.3, 0.5, 1.7 and leave 2, 3, 1 here.
  float from[4] = {0.0f, 1.0f, 2.0f, 3.0f};
  kub::dti::sort2(3, keys, from);
  const auto p1 = static_cast<int32_t>(from[1]), p2 = static_cast<int32_t>(from[2]),
             p3 = static_cast<int32_t>(from[3]);
  for (int32_t r = 1; r <= 3; ++r) {
    // All three values are read before any is written, since the permutation may overlap itself.
    const float a = z[r][p1], b = z[r][p2], c = z[r][p3];
    z[r][1] = a;
    z[r][2] = b;
    z[r][3] = c;
  }
  const float a = d[p1], b = d[p2], c = d[p3];
  // off_diagonal ends as a copy of the sorted eigenvalues; the sub-diagonal of the iteration is
  // not kept.
  d[1] = e[1] = a;
  d[2] = e[2] = b;
  d[3] = e[3] = c;
}
} // namespace

// Consumes the matrix that store_components left in eigenvectors and returns it as unit columns,
// ascending by eigenvalue. It returns 1 even after a reset in tqli_, so validity has to be checked
// separately.
int32_t KUBdti_DiagonalizeDiffusionTensorData(KubDiffusionTensorData* DTdata) {
  kub::dti::tred2_<3>(DTdata->eigenvectors, DTdata->eigenvalues, DTdata->off_diagonal);
  kub::dti::tqli_<3>(DTdata->eigenvalues, DTdata->off_diagonal, DTdata->eigenvectors);
  normalize_and_sort(DTdata);
  return 1;
}

// ---- eight diagonalisations side by side ----
// tred2 and tqli for n = 3 written out with one lane per record: every lane takes the scalar routine's
// operations in the scalar order (IEEE single precision, no fused multiply-add), the branches become
// lane masks, so each lane ends with the scalar bits.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KUB_EIGEN_LANES 1
#pragma GCC diagnostic ignored "-Wpsabi"
namespace {

using v8f = float __attribute__((vector_size(32)));
using v8i = int32_t __attribute__((vector_size(32)));

// The helpers must be inlined into the AVX2 function, because the rest of the file is built for a
// baseline without 256-bit registers.
#define KUB_LANES_FN __attribute__((target("avx2"), always_inline)) inline

KUB_LANES_FN v8f vabs(v8f x) {
  return __builtin_bit_cast(v8f, __builtin_bit_cast(v8i, x) & (v8i{} + 0x7fffffff));
}
KUB_LANES_FN v8f vsqrt(v8f x) { return __builtin_ia32_sqrtps256(x); }
// Both operands are computed in all lanes and one is kept. Divisions by zero in lanes that do not
// take a branch therefore produce values that are dropped here.
KUB_LANES_FN v8f sel(v8i m, v8f a, v8f b) { return m ? a : b; }
KUB_LANES_FN v8f vsqr(v8f a) { return sel(a == 0.0f, v8f{} + 0.0f, a * a); }
KUB_LANES_FN v8f vpythag(v8f a, v8f b) {
  const v8f absa = vabs(a), absb = vabs(b);
  const v8f one = v8f{} + 1.0f;
  const v8f big_a = absa * vsqrt(one + vsqr(absb / absa));
  const v8f big_b = sel(absb == 0.0f, v8f{} + 0.0f, absb * vsqrt(one + vsqr(absa / absb)));
  // Where both inputs are 0 the first form is 0 / 0, but absa > absb is false there and the second
  // form supplies 0.
  return sel(absa > absb, big_a, big_b);
}

// a[r][c], d[i], e[i]: 1-based as in the records; lanes 0 .. lanes-1 take part, the rest are left alone.
// Vectors cross no call boundary (the caller is built for the baseline).
__attribute__((target("avx2"))) void tred2_tqli_lanes(v8f (*a)[4], v8f* d, v8f* e, int32_t lanes) {
  v8i live{};
  for (int32_t k = 0; k < 8; ++k)
    live[k] = k < lanes ? -1 : 0;
  const v8f zero = v8f{} + 0.0f;
  const v8f two = v8f{} + 2.0f;
  // ---- tred2, i = 3 (l = 2) ----
  {
    v8f h = zero, scale = zero;
    scale += vabs(a[3][1]);
    scale += vabs(a[3][2]);
    // The negation of the scalar test scale == 0, so a NaN scale takes the reflection in both
    // routines.
    const v8i reflect = scale != 0.0f;
    const v8f a31 = a[3][1] / scale;
    h += a31 * a31;
    const v8f a32s = a[3][2] / scale;
    h += a32s * a32s;
    v8f f = a32s;
    v8f g = sel(f >= 0.0f, -vsqrt(h), vsqrt(h));
    const v8f e3 = scale * g;
    h -= f * g;
    const v8f a32 = f - g;
    f = zero;
    // j = 1
    const v8f a13 = a31 / h;
    g = zero;
    g += a[1][1] * a31;
    g += a[2][1] * a32;
    v8f e1 = g / h;
    f += e1 * a31;
    // j = 2
    const v8f a23 = a32 / h;
    g = zero;
    g += a[2][1] * a31;
    g += a[2][2] * a32;
    v8f e2 = g / h;
    f += e2 * a32;
    const v8f hh = f / (h + h);
    // j = 1
    f = a31;
    e1 = g = e1 - hh * f;
    const v8f a11 = a[1][1] - (f * e1 + g * a31);
    // j = 2
    f = a32;
    e2 = g = e2 - hh * f;
    const v8f a21 = a[2][1] - (f * e1 + g * a31);
    const v8f a22 = a[2][2] - (f * e2 + g * a32);
    // e[3] must be selected first: lanes without a reflection take it from a[3][2], which is
    // stored two lines further down.
    e[3] = sel(reflect, e3, a[3][2]);
    a[3][1] = sel(reflect, a31, a[3][1]);
    a[3][2] = sel(reflect, a32, a[3][2]);
    a[1][3] = sel(reflect, a13, a[1][3]);
    a[2][3] = sel(reflect, a23, a[2][3]);
    a[1][1] = sel(reflect, a11, a[1][1]);
    a[2][1] = sel(reflect, a21, a[2][1]);
    a[2][2] = sel(reflect, a22, a[2][2]);
    d[3] = sel(reflect, h, zero);
  }
  // i = 2 (l = 1)
  e[2] = a[2][1];
  d[2] = zero;
  d[1] = zero;
  e[1] = zero;
  // accumulation: i = 1, 2 (d[1] and d[2] are 0)
  d[1] = a[1][1];
  a[1][1] = v8f{} + 1.0f;
  d[2] = a[2][2];
  a[2][2] = v8f{} + 1.0f;
  a[1][2] = a[2][1] = zero;
  // i = 3
  {
    // d[3] still holds h here; the mask has to be taken before d[3] receives the diagonal element
    // below.
    const v8i acc = d[3] != 0.0f;
    v8f g = zero;
    g += a[3][1] * a[1][1];
    g += a[3][2] * a[2][1];
    const v8f a11 = a[1][1] - g * a[1][3];
    const v8f a21 = a[2][1] - g * a[2][3];
    g = zero;
    g += a[3][1] * a[1][2];
    g += a[3][2] * a[2][2];
    const v8f a12 = a[1][2] - g * a[1][3];
    const v8f a22 = a[2][2] - g * a[2][3];
    a[1][1] = sel(acc, a11, a[1][1]);
    a[2][1] = sel(acc, a21, a[2][1]);
    a[1][2] = sel(acc, a12, a[1][2]);
    a[2][2] = sel(acc, a22, a[2][2]);
    d[3] = a[3][3];
    a[3][3] = v8f{} + 1.0f;
    a[1][3] = a[3][1] = zero;
    a[2][3] = a[3][2] = zero;
  }

  // ---- tqli ----
  e[1] = e[2];
  e[2] = e[3];
  e[3] = zero;
  // A dead lane is kept out of all later sweeps. The mask is needed after a reset, because 1e-14
  // beside a sum of 2e-14 does not count as zero and the lane would begin rotating again.
  v8i dead = live == 0; // lanes out of the run, or reset after the iteration limit
  for (int32_t l = 1; l <= 3; ++l) {
    v8i iter = v8i{} + 0;
    for (;;) {
      // m: the first index from l on whose sub-diagonal element counts as zero (3 when none).
      v8i m = v8i{} + 3;
      // Runs downward so that the lowest matching index is the last written, the one the scalar
      // search finds first. For l = 3 the loop is empty, m is 3, and the run leaves before d[4]
      // could be addressed.
      for (int32_t mm = 2; mm >= l; --mm) {
        const v8f dd = vabs(d[mm]) + vabs(d[mm + 1]);
        const v8f t = vabs(e[mm]) + dd;
        m = (t == dd) ? v8i{} + mm : m;
      }
      v8i active = (m != l) & (dead == 0);
      bool any = false;
      for (int32_t k = 0; k < 8; ++k)
        any = any || active[k] != 0;
      if (!any)
        break;
      // Compared before iter is raised, matching the post-increment in the scalar test, so both
      // give up at the same sweep.
      const v8i limit = active & (iter == k_tqli_max_iterations);
      iter = active ? iter + 1 : iter;
      {
        bool reset = false;
        for (int32_t k = 0; k < 8; ++k)
          reset = reset || limit[k] != 0;
        if (reset) {
          for (int32_t r = 1; r <= 3; ++r) {
            for (int32_t c = 1; c <= 3; ++c)
              a[r][c] = sel(limit, v8f{} + (r == c ? 1.0f : 0.0f), a[r][c]);
            d[r] = sel(limit, v8f{} + k_tqli_reset_value, d[r]);
            e[r] = sel(limit, v8f{} + k_tqli_reset_value, e[r]);
          }
          dead |= limit;
          active &= ~limit;
        }
      }
      const v8f dm = sel(m == 1, d[1], sel(m == 2, d[2], d[3]));
      v8f g = (d[l + 1] - d[l]) / (two * e[l]);
      v8f r = vpythag(g, v8f{} + 1.0f);
      g = dm - d[l] + e[l] / (g + sel(g >= 0.0f, vabs(r), -vabs(r)));
      v8f s = v8f{} + 1.0f, c = v8f{} + 1.0f, p = zero;
      v8i running = active; // lanes still in the rotation loop
      v8i broke = v8i{} + 0;
      for (int32_t i = 2; i >= l; --i) {
        // Lanes can have different m. One with m = 2 sits out i = 2 and joins at i = 1, while one
        // with m = 3 takes both rotations.
        const v8i on = running & (v8i{} + i < m);
        // f and b need the old e[i], and the old s and c, so they are formed before any of these
        // are stored.
        v8f f = s * e[i];
        const v8f b = c * e[i];
        const v8f rr = vpythag(f, g);
        e[i + 1] = sel(on, rr, e[i + 1]);
        r = sel(on, rr, r);
        const v8i stop = on & (rr == 0.0f);
        d[i + 1] = sel(stop, d[i + 1] - p, d[i + 1]);
        for (int32_t k = 1; k <= 3; ++k) // e[m] = 0 where the loop stops
          e[k] = sel(stop & (m == k), zero, e[k]);
        broke |= stop;
        running &= ~stop;
        const v8i go = on & ~stop;
        // In lanes that stop, rr is 0 and the quotients are meaningless; the go mask keeps them
        // out of every store below.
        const v8f s2 = f / rr;
        const v8f c2 = g / rr;
        const v8f g2 = d[i + 1] - p;
        const v8f r2 = (d[i] - g2) * s2 + two * c2 * b;
        const v8f p2 = s2 * r2;
        d[i + 1] = sel(go, g2 + p2, d[i + 1]);
        const v8f g3 = c2 * r2 - b;
        for (int32_t k = 1; k <= 3; ++k) {
          f = a[k][i + 1];
          a[k][i + 1] = sel(go, s2 * a[k][i] + c2 * f, a[k][i + 1]);
          a[k][i] = sel(go, c2 * a[k][i] - s2 * f, a[k][i]);
        }
        s = sel(go, s2, s);
        c = sel(go, c2, c);
        p = sel(go, p2, p);
        r = sel(go, r2, r);
        g = sel(go, g3, g);
      }
      // Lanes that broke off skip the closing update, like the continue in the scalar loop, and
      // search for m again in the next pass.
      const v8i finish = active & ~broke;
      d[l] = sel(finish, d[l] - p, d[l]);
      e[l] = sel(finish, g, e[l]);
      for (int32_t k = 1; k <= 3; ++k)
        e[k] = sel(finish & (m == k), zero, e[k]);
    }
  }
}

} // namespace
#else
#define KUB_EIGEN_LANES 0
#endif

namespace kub::dti {

// Diagonalises n fitted records, eight at a time where the processor has AVX2 and singly
// otherwise, with the same result bits. Each record must hold a fresh matrix from
// store_components, as for a single diagonalisation.
void diagonalize_records(KubDiffusionTensorData* const* records, int32_t n) {
#if KUB_EIGEN_LANES
  // The processor is asked once, on the first call; initialisation of a local static is
  // thread-safe in C++.
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (wide) {
    for (int32_t at = 0; at < n; at += 8) {
      // The last group may be short: 19 records run as 8, 8 and 3.
      const int32_t lanes = std::min<int32_t>(8, n - at);
      KubDiffusionTensorData* const* rec = records + at;
      v8f a[4][4], d[4], e[4];
      for (int32_t r = 1; r <= 3; ++r)
        for (int32_t c = 1; c <= 3; ++c)
          for (int32_t k = 0; k < 8; ++k)
            a[r][c][k] = rec[k < lanes ? k : 0]->eigenvectors[r][c];
      tred2_tqli_lanes(a, d, e, lanes);
      for (int32_t k = 0; k < lanes; ++k) {
        KubDiffusionTensorData* t = rec[k];
        for (int32_t r = 1; r <= 3; ++r) {
          for (int32_t c = 1; c <= 3; ++c)
            t->eigenvectors[r][c] = a[r][c][k];
          t->eigenvalues[r] = d[r][k];
          t->off_diagonal[r] = e[r][k];
        }
        normalize_and_sort(t);
      }
    }
    return;
  }
#endif
  for (int32_t k = 0; k < n; ++k)
    KUBdti_DiagonalizeDiffusionTensorData(records[k]);
}

} // namespace kub::dti

int32_t KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(const KubDtiData* dti_data,
                                                       KubDiffusionTensorData* DTdata,
                                                       const KubIntVector3D* position) {
  // On failure the eigenvalues and eigenvectors are not recomputed, so the caller must test the
  // result before reading them.
  if (!KUBdti_CalcDiffusionTensorAtVoxel(dti_data, DTdata, position))
    return 0;
  return KUBdti_DiagonalizeDiffusionTensorData(DTdata);
}

int32_t KUBdti_CalcAndDiagnalizeDiffusionTensor(const KubDtiData* dti_data,
                                                KubDiffusionTensorData* DTdata,
                                                const KubVector3D* position) {
  if (!KUBdti_CalcDiffusionTensor(dti_data, DTdata, position))
    return 0;
  return KUBdti_DiagonalizeDiffusionTensorData(DTdata);
}

// ---- scalars ----

float KUBdti_GetLambda1(const KubDiffusionTensorData* DTdata) { return DTdata->eigenvalues[3]; }
// The sort is ascending, so λ1, the largest, is at index 3 and λ3 at index 1.
float KUBdti_GetLambda2(const KubDiffusionTensorData* DTdata) { return DTdata->eigenvalues[2]; }
float KUBdti_GetLambda3(const KubDiffusionTensorData* DTdata) { return DTdata->eigenvalues[1]; }

// FA from the sum s, mean m and sum of squares q of the eigenvalues. The numerator q - 2ms + 3m²
// is the sum of squared deviations from the mean. For 1.7, 0.3, 0.3 it is 1.307 and q is 3.07,
// giving sqrt(0.4256) * 1.2247 = 0.80.
float KUBdti_GetFA(const KubDiffusionTensorData* DTdata) {
  const float l3 = DTdata->eigenvalues[1], l2 = DTdata->eigenvalues[2], l1 = DTdata->eigenvalues[3];
  const float s = (l3 + l2) + l1;
  const float m = s * 0.33333334f;
  const float q = (l3 * l3 + l2 * l2) + l1 * l1;
  const double dm = m, ds = s, dq = q;
  // For (nearly) equal eigenvalues the numerator cancels to a rounding residue that can be negative;
  // it is then 0 (FA 0), not the square root of a negative number. All-zero eigenvalues stay NaN.
  double num = dq - 2.0 * dm * ds + 3.0 * dm * dm;
  if (num < 0.0)
    num = 0.0;
  return static_cast<float>(std::sqrt(num / dq) * std::sqrt(1.5));
}

// Mean of the eigenvalues; 1.7, 0.3 and 0.3 give 0.767. It reads the eigenvalues, not Dxx, Dyy and
// Dzz, so the record must be diagonalised first.
float KUBdti_GetADC(const KubDiffusionTensorData* DTdata) {
  return ((DTdata->eigenvalues[3] + DTdata->eigenvalues[2]) + DTdata->eigenvalues[1]) * 0.33333334f;
}

float KUBdti_GetSo(const KubDiffusionTensorData* DTdata) { return DTdata->So; }

int32_t KUBdti_CheckDiffusionTensorIsValid(const KubDiffusionTensorData* DTdata) {
  // Non-finite components (a zero or negative signal) are invalid even after the QL reset, which
  // would otherwise leave a small positive isotropic eigen-system.
  const float c[6] = {DTdata->Dxx, DTdata->Dyy, DTdata->Dzz, DTdata->Dxy, DTdata->Dyz, DTdata->Dzx};
  for (float v : c)
    if (!std::isfinite(v))
      return 0;
  const float fa = KUBdti_GetFA(DTdata);
  // Comparisons with NaN are false, so the undefined FA of an all-zero tensor is rejected too. The
  // record must already be diagonalised, otherwise the eigenvalues belong to an earlier tensor.
  return KUBdti_GetLambda1(DTdata) > 0.0f && KUBdti_GetLambda2(DTdata) > 0.0f && KUBdti_GetLambda3(DTdata) > 0.0f &&
                 fa >= 0.0f && fa <= 1.0f
             ? 1
             : 0;
}
