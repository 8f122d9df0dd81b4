// Fiber tracking rules: the volume and b=0 pre-checks, the stop rules with their strict comparisons,
// both direction rules, run preparation, and half-lines grown through small synthetic tensor fields
// (border, node limit, FA limit, sharp bend). Also that the one-pass sampler and fit equal the
// per-channel sampler and the tensor fit of dti/tensor.h bit for bit.

#include "dti/dti_data.h"
#include "dti/fiber_tracking.h"
#include "dti/tensor.h"
#include "dti/tracking.h"
#include "base/console.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "tracking_test_support.h"

namespace kub::trk_test {

// Pits the tracker against answers known in advance: hand-worked positions in synthetic fields,
// closed-form tensor algebra, and a slow loop that applies the rules node by node. Tests of a
// single rule build one record with tensor_record, while tests of whole lines let
// make_synthetic_dti fill a volume from a lambda giving tensor and b=0 signal per voxel. The
// context built here carries limit values with their use flags at zero, so a test turns on what it
// studies and must then run prepare_fibetrak_context, which derives the cosine limit and picks the
// direction and stop functions. track_one runs that preparation itself before growing a pair, and
// split_by_direction then orders the halves, since an eigenvector's sign is arbitrary.
KubFibeTrakContext make_context(KubVector3D* seeds, int32_t nseeds) {
  // Value initialisation clears the use flags and leaves both function pointers null, so a context
  // taken straight from here cannot drive tracking before it is prepared.
  KubFibeTrakContext c{};
  c.limits.FA_min = 0.18f;
  c.limits.ADC_max = 0.003f;
  c.limits.So_min = 300.0f;
  c.limits.So_max = 900.0f;
  // In degrees; the angle rule compares cosines and reads cos_Angle_max, which stays 0 until
  // preparation derives it from this value.
  c.limits.Angle_max = 30.0f;
  c.maxNodesPerLine = 160;
  c.pitch = 0.7f;
  c.tracking_scheme = FT_SCHEME_E1;
  c.nSeedCandidates = nseeds;
  // The pointer is stored as it is, so the caller's seeds must outlive the context. Tests that
  // hand their seed to track_one pass null here.
  c.seedCandidates = seeds;
  return c;
}


} // namespace kub::trk_test

namespace {

using namespace kub::trk_test;

// With both minor eigenvalues at k_l2 the FA is 1.4 / sqrt(1.7² + 2 · 0.3²), about 0.80, and the
// mean diffusivity about 0.77e-3, so such a tensor stays well inside the FA and ADC limits of
// make_context.
constexpr double k_l1 = 1.7e-3; // typical white-matter eigenvalues, mm²/s
constexpr double k_l2 = 0.3e-3;

// A tensor record holding a diagonalised tensor built from its components.
kub::DiffusionTensorPtr tensor_record(const SymTensor& t) {
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(7, 1)};
  // The off-diagonal terms go in the cyclic order xy, yz, zx. Swapping the last two would still
  // give a valid symmetric tensor, but with the wrong axes.
  KUBdti_SetDiffusionTensorData(dt.get(),
                                static_cast<float>(t.xx),
                                static_cast<float>(t.yy),
                                static_cast<float>(t.zz),
                                static_cast<float>(t.xy),
                                static_cast<float>(t.yz),
                                static_cast<float>(t.zx));
  // Fills the eigenvalues and eigenvectors that the FA, ADC and direction functions read. Index 3
  // holds the largest eigenvalue, and column 3 of the eigenvectors holds its e1.
  KUBdti_DiagonalizeDiffusionTensorData(dt.get());
  return dt;
}

// Grows one half-line the slow way, straight from the rules and the per-channel tensor fit.
int32_t reference_half_line(const KubVector3D& seed,
                            KubVector3D dir,
                            KubDtiData* dti,
                            KubDiffusionTensorData* dt,
                            const KubFibeTrakContext& c,
                            std::vector<float>& nodes) {
  KubVector3D pos = seed;
  // The seed counts as the first node although it is never written to nodes, so the vector holds 6
  // · (n - 1) floats on return.
  int32_t n = 1;
  while (n < c.maxNodesPerLine) {
    KubVector3D p{dir.x * c.pitch + pos.x, dir.y * c.pitch + pos.y, dir.z * c.pitch + pos.z};
    // Checked before the fit, so a point beyond the border or outside the enabled b=0 limits ends
    // the line without a tensor being computed there.
    if (precheck_by_pos_and_So(&p, dti->volume, &c.limits))
      break;
    KUBdti_CalcAndDiagnalizeDiffusionTensor(dti, dt, &p);
    // Six floats per node: the position, then the eigenvalues from largest to smallest, matching
    // L1, L2 and L3 of a line buffer.
    nodes.insert(nodes.end(), {p.x, p.y, p.z, dt->eigenvalues[3], dt->eigenvalues[2], dt->eigenvalues[1]});
    pos = p;
    // Must come before the stop check, because the direction rule stores direction_cosine in the
    // record and the angle rule reads it. In the other order the angle limit would judge the
    // previous bend.
    c.tracking_direction_func(dt, dir.x, dir.y, dir.z, &dir.x, &dir.y, &dir.z);
    if (c.stop_check_func(dt, &c.limits)) {
      // The node that breaks a limit is taken back and n is not raised, so the last node kept is
      // one that passed the rules.
      nodes.resize(nodes.size() - 6);
      break;
    }
    ++n;
  }
  return n;
}

// ---- pre-checks ----

TEST(TrackingPrecheck, WithinVolumeTruncatesTowardZero) {
  // Three different sizes, so that a mix-up of axes changes the result of at least one border
  // case.
  const KubIntSize4D size{10, 8, 6, 1};
  const int32_t unit = KUB_VOXEL_UNIT_SINT16, type = KUB_VOXEL_TYPE_GREY;
  kub::RawVolumePtr vol{KUB_NewRawVolumeData(&size, &unit, &type)};
  ASSERT_TRUE(vol);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    KubVector3D p;
    int32_t outside;
  };
  // Truncation widens the volume on the low side: -0.999 becomes voxel 0 and is inside, -1 is the
  // first value outside. NaN and 1e30 have no defined conversion to an integer in C++, yet both
  // must be reported as outside.
  const Case cases[] = {
      {"origin", {0, 0, 0}, 0},
      {"x -0.5 is inside", {-0.5f, 0, 0}, 0},
      {"x -0.999", {-0.999f, 3, 3}, 0},
      {"x -1", {-1.0f, 3, 3}, 1},
      {"x = size", {10.0f, 3, 3}, 1},
      {"just below size", {9.999f, 7.99f, 5.99f}, 0},
      {"y = size", {3, 8.0f, 3}, 1},
      {"z = size", {3, 3, 6.0f}, 1},
      {"NaN", {nan, 3, 3}, 1},
      {"huge", {3, 3, 1e30f}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_if_within_volume(&c.p, vol.get()), c.outside);
  }
}

TEST(TrackingPrecheck, SoLimitsAreStrictAndOnlyWhenEnabled) {
  // Channel 0 holds 100 at x = 0 and 201 at x = 1: (0.5, 0, 0) samples 150.
  const KubIntSize4D size{2, 2, 2, 1};
  const int32_t unit = KUB_VOXEL_UNIT_SINT16, type = KUB_VOXEL_TYPE_GREY;
  kub::RawVolumePtr vol{KUB_NewRawVolumeData(&size, &unit, &type)};
  ASSERT_TRUE(vol);
  // x runs fastest in memory, so the parity of i is the x coordinate.
  for (int i = 0; i < 8; ++i)
    kub_channel<int16_t>(vol.get(), 0)[i] = (i % 2) ? 201 : 100;
  const KubVector3D p{0.5f, 0, 0};
  // The exact midpoint is 150.5, but the sampler returns an integer. Pinning 150 here gives the
  // cases below their meaning: a minimum of 150 passes, while 150.5 stops because 150 is below it.
  ASSERT_EQ(KUB_GetValueOf3DArraySINT16i(kub_array3d<int16_t>(vol.get(), 0), 2, 2, 2, p.x, p.y, p.z), 150);
  struct Case {
    const char* name;
    int32_t use_min;
    float min;
    int32_t use_max;
    float max;
    int32_t stop;
  };
  const Case cases[] = {
      {"both off", 0, 1000, 0, 0, 0},
      {"min equal", 1, 150, 0, 0, 0},
      {"min above", 1, 150.5f, 0, 0, 1},
      {"min off but violated", 0, 1000, 0, 0, 0},
      {"max equal", 0, 0, 1, 150, 0},
      {"max below", 0, 0, 1, 149.5f, 1},
      {"both pass", 1, 100, 1, 200, 0},
      {"NaN min never stops", 1, NAN, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KubDiffusionTensorLimits lim{};
    lim.use_So_min = c.use_min;
    lim.So_min = c.min;
    lim.use_So_max = c.use_max;
    lim.So_max = c.max;
    EXPECT_EQ(precheck_by_So(&p, vol.get(), &lim), c.stop);
    // The point lies inside the volume, so the combined check has to agree with the b=0 check
    // alone.
    EXPECT_EQ(precheck_by_pos_and_So(&p, vol.get(), &lim), c.stop);
  }
  KubDiffusionTensorLimits lim{};
  // x equals the size, the first coordinate outside on the high side. With both flags off, only
  // the position can cause a stop.
  const KubVector3D outside{2.0f, 0, 0};
  EXPECT_EQ(precheck_by_pos_and_So(&outside, vol.get(), &lim), 1);
  EXPECT_EQ(precheck_by_So(&outside, vol.get(), &lim), 0); // the b=0 check alone ignores the border
}

// ---- stop rules ----

TEST(TrackingStopRules, ComparisonsAreStrictAndNaNNeverStops) {
  kub::DiffusionTensorPtr dt = tensor_record(tensor_along(1, 0, 0, k_l1, k_l2));
  ASSERT_TRUE(dt);
  const float fa = KUBdti_GetFA(dt.get());
  const float adc = KUBdti_GetADC(dt.get());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    KubStopCheckFunc rule;
    float limit; // FA_min, ADC_max or cos_Angle_max
    float cosine;
    int32_t stop;
  };
  // Moving the limit by a single float step with nextafter separates a strict comparison from one
  // that includes equality. The NaN cases rest on ordered comparisons with NaN being false, so a
  // test rewritten as a negated "within limit" would start to stop.
  const Case cases[] = {
      {"FA equal", check_if_stop_by_FA_min, fa, 1, 0},
      {"FA below limit", check_if_stop_by_FA_min, std::nextafter(fa, 2.0f), 1, 1},
      {"FA NaN limit", check_if_stop_by_FA_min, nan, 1, 0},
      {"ADC equal", check_if_stop_by_ADC_max, adc, 1, 0},
      {"ADC above limit", check_if_stop_by_ADC_max, std::nextafter(adc, 0.0f), 1, 1},
      {"ADC NaN limit", check_if_stop_by_ADC_max, nan, 1, 0},
      {"cosine equal", check_if_stop_by_Angle_max, 0.5f, 0.5f, 0},
      {"cosine below", check_if_stop_by_Angle_max, 0.5f, 0.49f, 1},
      {"cosine NaN", check_if_stop_by_Angle_max, 0.5f, nan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KubDiffusionTensorLimits lim{};
    // Each case calls one rule, so the same number can fill all three limits.
    lim.FA_min = lim.ADC_max = lim.cos_Angle_max = c.limit;
    // Set by hand, as no direction rule runs in this test.
    dt->direction_cosine = c.cosine;
    EXPECT_EQ(c.rule(dt.get(), &lim), c.stop);
  }
  // An all-zero tensor has FA NaN: the FA rule lets it pass.
  kub::DiffusionTensorPtr zero = tensor_record(SymTensor{});
  KubDiffusionTensorLimits lim{};
  lim.FA_min = 0.18f;
  EXPECT_TRUE(std::isnan(KUBdti_GetFA(zero.get())));
  EXPECT_EQ(check_if_stop_by_FA_min(zero.get(), &lim), 0);
}

TEST(TrackingStopRules, CombinedRuleTestsOnlyEnabledLimits) {
  // An isotropic, large tensor with a sharp bend: FA 0, ADC 0.004, cosine 0.
  kub::DiffusionTensorPtr dt = tensor_record(tensor_along(1, 0, 0, 4e-3, 4e-3));
  // This record breaks all three limits at once: FA 0 is below 0.18, ADC 0.004 is above 0.003, and
  // cosine 0 is below cos 30°, about 0.87. The result therefore depends on the flags alone.
  dt->direction_cosine = 0.0f;
  struct Case {
    const char* name;
    int32_t fa, adc, angle, so_min, fa_max;
    int32_t stop;
  };
  const Case cases[] = {
      {"none", 0, 0, 0, 0, 0, 0},
      {"FA", 1, 0, 0, 0, 0, 1},
      {"ADC", 0, 1, 0, 0, 0, 1},
      {"angle", 0, 0, 1, 0, 0, 1},
      {"So is a pre-check", 0, 0, 0, 1, 0, 0},
      {"FA max plays no part", 0, 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KubDiffusionTensorLimits lim{};
    lim.use_FA_min = c.fa;
    lim.FA_min = 0.18f;
    lim.use_ADC_max = c.adc;
    lim.ADC_max = 0.003f;
    lim.use_Angle_max = c.angle;
    lim.Angle_max = 30.0f;
    lim.use_So_min = c.so_min;
    lim.use_FA_max = c.fa_max;
    // Without this call cos_Angle_max would remain 0, and since 0 < 0 is false the angle case
    // would not stop.
    prepare_diffusion_tensor_limits(&lim);
    EXPECT_EQ(check_if_stop_by_values(dt.get(), &lim), c.stop);
    EXPECT_EQ(check_if_stop_by_none(dt.get(), &lim), 0);
  }
}

// ---- run preparation ----

TEST(TrackingPreparation, DerivesCosineRulesAndReportsUnknownScheme) {
  KubFibeTrakContext c = make_context(nullptr, 0);
  c.limits.Angle_max = 30.0f;
  {
    // The inner scope ends this capture before the second one further down begins.
    ConsoleCapture console;
    prepare_fibetrak_context(&c);
    EXPECT_EQ(console.text(), "");
  }
  // The factor is 3.141592 / 180. Against full π the cosine shifts by about 5e-8, roughly one
  // float step near 0.866, which is enough for the two to round to different floats and for
  // borderline bends to be judged differently.
  EXPECT_EQ(c.limits.cos_Angle_max, static_cast<float>(std::cos(30.0 * 0.01745328888888889)));
  EXPECT_NE(c.limits.cos_Angle_max, static_cast<float>(std::cos(30.0 * M_PI / 180.0))); // the six-decimal π
  EXPECT_EQ(c.tracking_direction_func, &get_tracking_direction_by_e1);

  struct Case {
    const char* name;
    int32_t fa, adc, so_min, so_max, angle, fa_max, adc_min;
    KubStopCheckFunc expected;
  };
  // The b=0 flags select the combined rule even though that rule does not test them; the pre-check
  // does. The FA maximum and ADC minimum flags leave the choice at the rule that never stops.
  const Case cases[] = {
      {"all off", 0, 0, 0, 0, 0, 0, 0, check_if_stop_by_none},
      {"only display filter flags", 0, 0, 0, 0, 0, 1, 1, check_if_stop_by_none},
      {"FA", 1, 0, 0, 0, 0, 0, 0, check_if_stop_by_values},
      {"ADC", 0, 1, 0, 0, 0, 0, 0, check_if_stop_by_values},
      {"So min", 0, 0, 1, 0, 0, 0, 0, check_if_stop_by_values},
      {"So max", 0, 0, 0, 1, 0, 0, 0, check_if_stop_by_values},
      {"angle", 0, 0, 0, 0, 1, 0, 0, check_if_stop_by_values},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KubDiffusionTensorLimits lim{};
    lim.use_FA_min = k.fa;
    lim.use_ADC_max = k.adc;
    lim.use_So_min = k.so_min;
    lim.use_So_max = k.so_max;
    lim.use_Angle_max = k.angle;
    lim.use_FA_max = k.fa_max;
    lim.use_ADC_min = k.adc_min;
    EXPECT_EQ(select_stop_check_func(&lim), k.expected);
  }

  // The same context is prepared again, which must replace the direction function chosen earlier.
  c.tracking_scheme = FT_SCHEME_ANISOTROPIC_COMPOSITION;
  prepare_fibetrak_context(&c);
  EXPECT_EQ(c.tracking_direction_func, &get_tracking_direction_by_anisotropic_composition);
  // An unknown scheme falls back to the e1 rule through the function pointer only. The scheme
  // field keeps 77, so it does not tell which rule is in use.
  c.tracking_scheme = 77;
  ConsoleCapture console;
  prepare_fibetrak_context(&c);
  EXPECT_EQ(console.text(), "Invalid tracking scheme. Set to e1 track\n");
  EXPECT_EQ(c.tracking_direction_func, &get_tracking_direction_by_e1);
  EXPECT_EQ(c.tracking_scheme, 77);
}

// ---- direction rules ----

TEST(TrackingDirection, E1RuleAlignsSignWithPreviousStep) {
  kub::DiffusionTensorPtr dt = tensor_record(tensor_along(0.6, 0.8, 0, k_l1, k_l2));
  // The expected direction is read back from the record instead of using (0.6, 0.8, 0), because
  // the eigensolver may return either sign of the vector.
  const float ex = dt->eigenvectors[1][3], ey = dt->eigenvectors[2][3], ez = dt->eigenvectors[3][3];
  struct Case {
    const char* name;
    float px, py, pz;
    float sign;
  };
  // In the perpendicular case the dot product is -ex·ey + ey·ex = 0, which is not negative, so e1
  // keeps its stored sign.
  const Case cases[] = {
      {"along e1", ex, ey, ez, 1.0f},
      {"against e1", -ex, -ey, -ez, -1.0f},
      {"perpendicular keeps the sign", -ey, ex, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float dx, dy, dz;
    get_tracking_direction_by_e1(dt.get(), c.px, c.py, c.pz, &dx, &dy, &dz);
    EXPECT_EQ(dx, c.sign * ex);
    EXPECT_EQ(dy, c.sign * ey);
    EXPECT_EQ(dz, c.sign * ez);
    const float dot = ex * c.px + ey * c.py + ez * c.pz;
    // Flipping e1 towards the previous step makes the cosine the absolute value of the dot
    // product, so a bend under this rule never counts as more than 90°.
    EXPECT_EQ(dt->direction_cosine, std::fabs(dot));
    EXPECT_GE(dt->direction_cosine, 0.0f);
  }
}

TEST(TrackingDirection, CompositionFollowsTensorOrE1ByShape) {
  // 0.2304 + 0.36 + 0.4096 = 1, so the dot product with a unit direction is directly the cosine.
  const double prev[3] = {0.48, 0.6, 0.64}; // unit length
  struct Case {
    const char* name;
    double l1, l2, l3;
    bool expect_e1; // r2 < 0.2: the sign-aligned e1; r2 > 0.8: D·prev normalised
  };
  // The second eigenvalue is about 0.18, 0.90 and 0.95 of the first. The planar case differs from
  // the nearly isotropic one by its small third eigenvalue, yet both are expected to follow the
  // tensor product.
  const Case cases[] = {
      {"linear (r2 < 0.2)", 1.7e-3, 0.3e-3, 0.2e-3, true},
      {"nearly isotropic (r2 > 0.8)", 1.0e-3, 0.9e-3, 0.85e-3, false},
      {"planar (r2 > 0.8)", 1.0e-3, 0.95e-3, 0.1e-3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eigenframe rotated off the axes.
    const double e1[3] = {0.8, 0.6, 0}, e2[3] = {-0.6, 0.8, 0}, e3[3] = {0, 0, 1};
    // Entry (i, j) of the sum of λ · e · eᵀ over the three axes. In the linear case the xx entry
    // is 1.7e-3 · 0.64 + 0.3e-3 · 0.36 = 1.196e-3.
    const auto comp = [&](int i, int j) { return c.l1 * e1[i] * e1[j] + c.l2 * e2[i] * e2[j] + c.l3 * e3[i] * e3[j]; };
    kub::DiffusionTensorPtr dt =
        tensor_record(SymTensor{comp(0, 0), comp(1, 1), comp(2, 2), comp(0, 1), comp(1, 2), comp(2, 0)});
    float dx, dy, dz;
    get_tracking_direction_by_anisotropic_composition(
        dt.get(), static_cast<float>(prev[0]), static_cast<float>(prev[1]), static_cast<float>(prev[2]), &dx, &dy, &dz);
    double want[3];
    // Here e1 · prev is 0.8 · 0.48 + 0.6 · 0.6 = 0.744, which is also the cosine expected below.
    if (c.expect_e1) {
      for (int i = 0; i < 3; ++i)
        want[i] = e1[i]; // e1 · prev > 0 already
    } else {
      double len = 0;
      for (int i = 0; i < 3; ++i) {
        // No sign alignment is needed on this branch: with three positive eigenvalues, D·prev
        // always has a positive component along prev.
        want[i] = comp(i, 0) * prev[0] + comp(i, 1) * prev[1] + comp(i, 2) * prev[2];
        len += want[i] * want[i];
      }
      // len holds the squared length up to this point, so the root is taken at the division.
      for (double& w : want)
        w /= std::sqrt(len);
    }
    EXPECT_NEAR(dx, want[0], 1e-5);
    EXPECT_NEAR(dy, want[1], 1e-5);
    EXPECT_NEAR(dz, want[2], 1e-5);
    EXPECT_NEAR(dt->direction_cosine, want[0] * prev[0] + want[1] * prev[1] + want[2] * prev[2], 1e-5);
  }
}

TEST(TrackingDirection, CompositionFallsBackToE1ForDegenerateLambda1) {
  kub::DiffusionTensorPtr dt = tensor_record(tensor_along(0, 0, 1, k_l1, k_l2));
  const float degenerate[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  for (float l1 : degenerate) {
    SCOPED_TRACE(l1);
    // Only the eigenvalue is overwritten. The eigenvectors still describe a tensor along z, so the
    // e1 rule has a valid direction to fall back on.
    dt->eigenvalues[3] = l1;
    float dx, dy, dz, ex, ey, ez;
    get_tracking_direction_by_anisotropic_composition(dt.get(), 0.1f, 0.0f, -0.99f, &dx, &dy, &dz);
    // Saved now because the e1 call below writes its own cosine into the same record.
    const float cosine = dt->direction_cosine;
    get_tracking_direction_by_e1(dt.get(), 0.1f, 0.0f, -0.99f, &ex, &ey, &ez);
    EXPECT_EQ(dx, ex);
    EXPECT_EQ(dy, ey);
    EXPECT_EQ(dz, ez);
    EXPECT_EQ(cosine, dt->direction_cosine);
    EXPECT_LT(dz, 0.0f); // aligned with the previous step
  }
}

// ---- the one-pass sampler and fit ----

class TrackingSynthetic : public ::testing::Test {
protected:
  // A curved, noisy field: fibres circling the z axis through (8, 8), with a b=0 step at y = 12.
  void SetUp() override {
    data_ = make_synthetic_dti(
        16,
        14,
        6,
        12,
        [](int32_t x, int32_t y, int32_t, SymTensor& d, double& s0) {
          // A tangent to the circle around (8, 8): at (11, 8) it is (0.01, 3.01, 0.1), almost
          // along y. The small offsets and the z part keep the vector from vanishing at the centre
          // voxel.
          d = tensor_along(-(y - 8.0) + 0.01, x - 8.0 + 0.01, 0.1, k_l1, k_l2);
          // The two signal levels lie on either side of the So_min of 300 from make_context, so
          // enabling that limit closes off the region from y = 12.
          s0 = y < 12 ? 1000.0 : 250.0;
        },
        20.0);
    ASSERT_TRUE(data_.dti);
    // Built once per test from the gradient set of this data, then shared by the sampler and the
    // reference fits.
    pinv_.reset(KUBdti_NewPseudoInverseOfDesignMatrix(data_.dti.get()));
    ASSERT_TRUE(pinv_);
  }
  SyntheticDti data_;
  kub::PseudoInversePtr pinv_;
};

TEST_F(TrackingSynthetic, OnePassSamplerEqualsPerChannelSampler) {
  const KubRawVolumeData* v = data_.volume.get();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Tracking rejects positions outside the volume, but the two samplers must agree there as well,
  // along with NaN, the last voxel (15, 13, 5), which has no upper neighbour, and coordinates
  // equal to the size.
  std::vector<KubVector3D> points = {{0, 0, 0},
                                     {-0.5f, 3, 2},
                                     {15, 13, 5},
                                     {16, 14, 6},
                                     {-7, 40, -3},
                                     {nan, 2, 2},
                                     {14.999f, 0.01f, 4.5f},
                                     {3.25f, 7.75f, 1.5f}};
  // The sweep runs from (-1, -0.5, 0) to about (15.3, 13.1, 5.9), crossing both ends of the volume
  // on fractional coordinates.
  for (int i = 0; i < 60; ++i)
    points.push_back(
        {static_cast<float>(i * 0.277 - 1.0), static_cast<float>(i * 0.231 - 0.5), static_cast<float>(i * 0.1)});
  std::unique_ptr<kub::tracking::InterleavedChannels> interleaved =
      kub::tracking::make_interleaved_channels(data_.dti.get(), 3);
  ASSERT_TRUE(interleaved);
  EXPECT_EQ(interleaved->stride, 16); // 13 channels padded to a multiple of 8
  // Runs the same checks with and without the interleaved copy. The cast gives the null the same
  // type as the other entry, which the initializer list needs to deduce its element type.
  for (const kub::tracking::InterleavedChannels* il :
       {static_cast<kub::tracking::InterleavedChannels*>(nullptr), interleaved.get()}) {
    SCOPED_TRACE(il ? "interleaved" : "channel by channel");
    kub::tracking::TensorSampler sampler;
    ASSERT_EQ(sampler.bind(data_.dti.get(), pinv_.get(), il), 1);
    ASSERT_TRUE(sampler.has_shared_pinv());
    for (const KubVector3D& p : points) {
      SCOPED_TRACE(testing::Message() << p.x << "," << p.y << "," << p.z);
      // locate fixes the position for the reads that follow, so it has to be repeated for each
      // point before sampling.
      sampler.locate(p);
      sampler.sample_all();
      for (int32_t ch = 0; ch < data_.dti->num_DTI_channels; ++ch) {
        const int16_t want = KUB_GetValueOf3DArraySINT16i(
            kub_array3d<int16_t>(v, ch), v->matrix_size->x, v->matrix_size->y, v->matrix_size->z, p.x, p.y, p.z);
        // Both ways of reading a channel, sample and value, are held to the per-channel result.
        ASSERT_EQ(sampler.sample(ch), want) << ch;
        ASSERT_EQ(sampler.value(ch), want) << ch;
      }
    }
  }
}

TEST_F(TrackingSynthetic, OnePassFitEqualsTensorFitBitForBit) {
  std::unique_ptr<kub::tracking::InterleavedChannels> interleaved =
      kub::tracking::make_interleaved_channels(data_.dti.get(), 1);
  ASSERT_TRUE(interleaved);
  for (const kub::tracking::InterleavedChannels* il :
       {static_cast<kub::tracking::InterleavedChannels*>(nullptr), interleaved.get()}) {
    SCOPED_TRACE(il ? "interleaved" : "channel by channel");
    kub::tracking::TensorSampler sampler;
    ASSERT_EQ(sampler.bind(data_.dti.get(), pinv_.get(), il), 1);
    // Separate records, so that neither fit can overwrite or reuse the other's result before they
    // are compared.
    kub::DiffusionTensorPtr fast{KUBdti_NewDiffusionTensorData(data_.dti->num_DTI_channels, 1)};
    kub::DiffusionTensorPtr slow{KUBdti_NewDiffusionTensorData(data_.dti->num_DTI_channels, 1)};
    for (int i = 0; i < 80; ++i) {
      // Walks diagonally from (0, 13.5) to about (15.3, 0) while z cycles through seven levels up
      // to 4.8, so the fits see both signal regions and many different fractions.
      const KubVector3D p{
          static_cast<float>(i * 0.1937), static_cast<float>(13.5 - i * 0.171), static_cast<float>(i % 7) * 0.8f};
      SCOPED_TRACE(testing::Message() << p.x << "," << p.y << "," << p.z);
      sampler.locate(p);
      sampler.fit(fast.get());
      KUBdti_CalcAndDiagnalizeDiffusionTensor(data_.dti.get(), slow.get(), &p);
      // Stricter than comparing values: memcmp tells 0.0 from -0.0 and accepts identical NaN
      // patterns, which == would reject.
      EXPECT_EQ(std::memcmp(fast->eigenvalues, slow->eigenvalues, sizeof fast->eigenvalues), 0);
      EXPECT_EQ(std::memcmp(fast->eigenvectors, slow->eigenvectors, sizeof fast->eigenvectors), 0);
      EXPECT_EQ(fast->So, slow->So);
      EXPECT_EQ(fast->Dxy, slow->Dxy);
    }
  }
}

TEST_F(TrackingSynthetic, HalfLineEqualsReferenceLoopForBothSchemes) {
  KubVector3D seed{11.2f, 8.3f, 2.5f};
  for (int32_t scheme : {FT_SCHEME_E1, FT_SCHEME_ANISOTROPIC_COMPOSITION}) {
    for (int32_t limits_on : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "scheme " << scheme << " limits " << limits_on);
      KubFibeTrakContext c = make_context(&seed, 1);
      c.tracking_scheme = scheme;
      c.limits.use_FA_min = limits_on;
      c.limits.use_So_min = limits_on;
      c.limits.use_Angle_max = limits_on;
      // At about 3.2 voxels from the centre a step of 0.7 turns the line by roughly 12.5°, so this
      // limit leaves the smooth circle alone.
      c.limits.Angle_max = 45.0f;
      // Has to follow the flag settings, since the stop function is chosen from them.
      prepare_fibetrak_context(&c);
      kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(data_.dti->num_DTI_channels, 1)};
      KUBdti_CalcAndDiagnalizeDiffusionTensor(data_.dti.get(), dt.get(), &seed);
      // Copied out of the record because both the tracker and the reference loop below write new
      // tensors into it.
      const KubVector3D e1{dt->eigenvectors[1][3], dt->eigenvectors[2][3], dt->eigenvectors[3][3]};
      for (float sign : {1.0f, -1.0f}) {
        const KubVector3D init{e1.x * sign, e1.y * sign, e1.z * sign};
        kub::TrakLineBufferPtr tmp{new_trakline_buffer(c.maxNodesPerLine)};
        // The caller supplies the seed as node 0 and sets the count to 1; growth appends after it.
        tmp->X()[0] = seed.x;
        tmp->Y()[0] = seed.y;
        tmp->Z()[0] = seed.z;
        tmp->nNodes = 1;
        KubTrakLineBuffer* line = nullptr;
        KUBdti_AttachPseudoInverse(dt.get(), pinv_.get());
        do_fiber_tracking(tmp.get(), &init, c.pitch, &line, data_.dti.get(), dt.get(), &c);
        // Takes ownership before the assertion, so a failure that leaves the test early still
        // frees the line.
        kub::TrakLineBufferPtr owned{line};
        ASSERT_TRUE(line);
        std::vector<float> want;
        const int32_t n = reference_half_line(seed, init, data_.dti.get(), dt.get(), c, want);
        ASSERT_EQ(line->nNodes, n);
        // The returned line has room for exactly its own nodes, unlike the work buffer of
        // maxNodesPerLine.
        ASSERT_EQ(line->maxNodes, n);
        ASSERT_GT(n, 5); // the line goes somewhere
        for (int32_t k = 1; k < n; ++k) {
          // The reference leaves out the seed, so node k starts at (k - 1) · 6: node 1 at 0, node
          // 2 at 6.
          const float* w = &want[static_cast<size_t>(k - 1) * 6];
          ASSERT_EQ(line->X()[k], w[0]) << k;
          ASSERT_EQ(line->Y()[k], w[1]) << k;
          ASSERT_EQ(line->Z()[k], w[2]) << k;
          ASSERT_EQ(line->L1()[k], w[3]) << k;
          ASSERT_EQ(line->L2()[k], w[4]) << k;
          ASSERT_EQ(line->L3()[k], w[5]) << k;
        }
        // Between y = 11 and y = 12 the interpolated b=0 signal falls from 1000 to 250 and crosses
        // 300 near 11.93, noise aside, so the pre-check refuses a node before it reaches 12.
        if (limits_on) {
          for (int32_t k = 0; k < n; ++k)
            ASSERT_LT(line->Y()[k], 12.0f); // the b=0 step at y = 12 bounds the line
        }
      }
    }
  }
}

// ---- lines through simple fields ----

struct GrownPair {
  // Null when the seed itself was rejected. Otherwise it owns both halves, which stay valid after
  // the work buffers are gone.
  kub::TrakLinePairPtr pair;
};

// Tracks one seed through data with context c (prepared here).
GrownPair track_one(const SyntheticDti& data, KubFibeTrakContext& c, const KubVector3D& seed) {
  // Changes the caller's context. Tests rely on this to inspect the chosen stop function
  // afterwards, and to alter flags between calls without preparing again themselves.
  prepare_fibetrak_context(&c);
  GrownPair g;
  kub::PseudoInversePtr pinv{KUBdti_NewPseudoInverseOfDesignMatrix(data.dti.get())};
  kub::tracking::TensorSampler sampler;
  sampler.bind(data.dti.get(), pinv.get());
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(data.dti->num_DTI_channels, 1)};
  // Work buffers at the full node limit. They are freed on return, so the pair handed back cannot
  // refer to them.
  kub::TrakLineBufferPtr forward{new_trakline_buffer(c.maxNodesPerLine)};
  kub::TrakLineBufferPtr backward{new_trakline_buffer(c.maxNodesPerLine)};
  g.pair.reset(kub::tracking::track_seed(sampler, forward.get(), backward.get(), dt.get(), &c, &seed));
  return g;
}

// The half-line running toward +axis (x when axis 0, y when axis 1) and the other one.
std::pair<const KubTrakLineBuffer*, const KubTrakLineBuffer*> split_by_direction(const KubTrakLinePair* p, int axis) {
  const auto coord = [axis](const KubTrakLineBuffer* l, int k) { return axis == 0 ? l->X()[k] : l->Y()[k]; };
  const KubTrakLineBuffer* f = p->forward;
  const KubTrakLineBuffer* b = p->backward;
  // The first step of the forward half decides. If it has only the seed, the backward half decides
  // instead: when that one runs up, forward is the lower half. When both hold a single node,
  // forward is reported as the upper one.
  const bool forward_up = f->nNodes > 1 ? coord(f, 1) > coord(f, 0) : !(b->nNodes > 1 && coord(b, 1) > coord(b, 0));
  // The pointers are borrowed from the pair and are valid only while the pair lives.
  return forward_up ? std::make_pair(f, b) : std::make_pair(b, f);
}

TEST(TrackingLines, WithoutStopFlagsLinesEndOnlyAtBorderOrNodeLimit) {
  const SyntheticDti data = make_synthetic_dti(24, 8, 8, 12, [](int32_t, int32_t, int32_t, SymTensor& d, double& s0) {
    d = tensor_along(1, 0, 0, k_l1, k_l2);
    s0 = 1000;
  });
  ASSERT_TRUE(data.dti);
  const KubVector3D seed{12.5f, 4.1f, 3.9f};
  KubFibeTrakContext c = make_context(nullptr, 0);
  GrownPair g = track_one(data, c, seed);
  ASSERT_TRUE(g.pair);
  EXPECT_EQ(c.stop_check_func, &check_if_stop_by_none);
  auto [up, down] = split_by_direction(g.pair.get(), 0);
  // Up: nodes at 12.5 + 0.7 k while x < 24, i.e. k <= 16. Down: while x > -1 (trunc toward zero), k <= 19.
  EXPECT_EQ(up->nNodes, 17);
  EXPECT_EQ(down->nNodes, 20);
  EXPECT_LT(down->X()[down->nNodes - 1], 0.0f); // -0.8 still counts as inside
  for (const KubTrakLineBuffer* l : {up, down}) {
    EXPECT_EQ(l->X()[0], seed.x);
    EXPECT_EQ(l->L1()[0], g.pair->forward->L1()[0]); // both halves carry the seed's λ values
    for (int k = 0; k < l->nNodes; ++k) {
      // 16-bit signals from 12 directions tilt e1 by about 1e-3 rad: 0.02 voxel over 19 steps
      EXPECT_NEAR(l->Y()[k], seed.y, 0.02);
      EXPECT_NEAR(l->Z()[k], seed.z, 0.02);
      EXPECT_NEAR(l->L1()[k], k_l1, 0.05e-3);
    }
  }
  EXPECT_EQ(g.pair->seed.x, seed.x);
  EXPECT_EQ(g.pair->visible, 0);

  // The limit applies to each half and includes the seed, which both halves store, so a full pair
  // covers 19 distinct points.
  c.maxNodesPerLine = 10;
  GrownPair limited = track_one(data, c, seed);
  ASSERT_TRUE(limited.pair);
  EXPECT_EQ(limited.pair->forward->nNodes, 10);
  EXPECT_EQ(limited.pair->backward->nNodes, 10);

  // With a limit of 1 the seed already fills the line, so no step is taken and each half is still
  // returned with its one node.
  c.maxNodesPerLine = 1;
  GrownPair single = track_one(data, c, seed);
  ASSERT_TRUE(single.pair);
  for (const KubTrakLineBuffer* l : {single.pair->forward, single.pair->backward}) {
    EXPECT_EQ(l->nNodes, 1);
    EXPECT_EQ(l->maxNodes, 1);
    EXPECT_EQ(l->X()[0], seed.x);
    EXPECT_EQ(l->Y()[0], seed.y);
    EXPECT_EQ(l->Z()[0], seed.z);
  }
}

TEST(TrackingLines, StopsWhereFaFallsBelowLimit) {
  // Anisotropic for x < 16, isotropic beyond.
  const SyntheticDti data = make_synthetic_dti(24, 8, 8, 12, [](int32_t x, int32_t, int32_t, SymTensor& d, double& s0) {
    // Equal eigenvalues give FA 0 whatever axis is named. Their mean of 0.7e-3 is close to the
    // 0.77e-3 of the fibre part, so it is the shape of the tensor that changes here, not its size.
    d = x < 16 ? tensor_along(1, 0, 0, k_l1, k_l2) : tensor_along(1, 0, 0, 0.7e-3, 0.7e-3);
    s0 = 1000;
  });
  ASSERT_TRUE(data.dti);
  const KubVector3D seed{8.1f, 4.0f, 4.0f};
  KubFibeTrakContext c = make_context(nullptr, 0);
  c.limits.use_FA_min = 1;
  GrownPair g = track_one(data, c, seed);
  ASSERT_TRUE(g.pair);
  auto [up, down] = split_by_direction(g.pair.get(), 0);
  // Nodes near the boundary fall at about 15.1, 15.8 and 16.5, inside the zone where interpolation
  // mixes both tensors, hence a range and not an exact node count.
  const float last = up->X()[up->nNodes - 1];
  EXPECT_GT(last, 15.0f);
  EXPECT_LT(last, 16.0f);
  // The step after the last node falls below the FA limit; the other half runs to the border.
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(data.dti->num_DTI_channels, 1)};
  const KubVector3D next{last + 0.7f, 4.0f, 4.0f};
  // Refits the point one step further with the independent tensor code, to show that the FA limit
  // ended the line and not some other cause.
  KUBdti_CalcAndDiagnalizeDiffusionTensor(data.dti.get(), dt.get(), &next);
  EXPECT_LT(KUBdti_GetFA(dt.get()), 0.18f);
  EXPECT_LT(down->X()[down->nNodes - 1], 0.0f);

  // Seeded in the isotropic part: no pair at all.
  const KubVector3D iso{20.0f, 4.0f, 4.0f};
  // The stop rule is applied to the seed's own tensor as well, so a seed with too low an FA gives
  // no lines at all, not a pair of single nodes.
  EXPECT_FALSE(track_one(data, c, iso).pair);
  // With the last flag cleared, the preparation inside track_one switches to the rule that never
  // stops, and the line crosses into the isotropic part.
  c.limits.use_FA_min = 0;
  GrownPair through = track_one(data, c, seed);
  ASSERT_TRUE(through.pair);
  EXPECT_GT(split_by_direction(through.pair.get(), 0).first->X()[0] + 0.0f, 0.0f);
  const KubTrakLineBuffer* far = split_by_direction(through.pair.get(), 0).first;
  EXPECT_GT(far->X()[far->nNodes - 1], 16.0f);
}

TEST(TrackingLines, StopsOnAngleLimitAtSharpBend) {
  // Fibres along x for x < 10, along y beyond: a 90° corner.
  const SyntheticDti data =
      make_synthetic_dti(20, 20, 6, 12, [](int32_t x, int32_t, int32_t, SymTensor& d, double& s0) {
        d = x < 10 ? tensor_along(1, 0, 0, k_l1, k_l2) : tensor_along(0, 1, 0, k_l1, k_l2);
        s0 = 1000;
      });
  ASSERT_TRUE(data.dti);
  const KubVector3D seed{4.0f, 10.0f, 3.0f};
  for (int32_t scheme : {FT_SCHEME_E1, FT_SCHEME_ANISOTROPIC_COMPOSITION}) {
    SCOPED_TRACE(scheme);
    KubFibeTrakContext c = make_context(nullptr, 0);
    c.tracking_scheme = scheme;
    c.limits.use_FA_min = 1;
    c.limits.use_Angle_max = 1;
    GrownPair g = track_one(data, c, seed);
    ASSERT_TRUE(g.pair);
    const KubTrakLineBuffer* up = split_by_direction(g.pair.get(), 0).first;
    const int n = up->nNodes;
    // Steps of 0.7 from x = 4 reach about 8.9, 9.6 and 10.3. The bend is met between the voxels at
    // 9 and 10, and the bounds leave room for either scheme to notice it a node earlier or later.
    EXPECT_GT(up->X()[n - 1], 8.0f);
    EXPECT_LT(up->X()[n - 1], 10.5f);
    for (int k = 0; k < n; ++k)
      EXPECT_NEAR(up->Y()[k], 10.0f, 0.75f);

    c.limits.use_Angle_max = 0; // FA alone lets the line turn the corner
    GrownPair turned = track_one(data, c, seed);
    ASSERT_TRUE(turned.pair);
    // The half is chosen by its first step, which lies well before the corner and still runs along
    // x, so the choice holds for a line that later turns.
    const KubTrakLineBuffer* t = split_by_direction(turned.pair.get(), 0).first;
    // The absolute value is needed because a fibre direction has no sign: the line may leave the
    // corner towards either +y or -y.
    EXPECT_GT(std::fabs(t->Y()[t->nNodes - 1] - 10.0f), 5.0f);
  }
}

TEST(TrackingLines, SeedIsCheckedForSignalButNotForPosition) {
  const SyntheticDti data =
      make_synthetic_dti(16, 12, 6, 12, [](int32_t, int32_t y, int32_t, SymTensor& d, double& s0) {
        d = tensor_along(1, 0, 0, k_l1, k_l2);
        s0 = y < 6 ? 1000 : 200;
      });
  ASSERT_TRUE(data.dti);
  KubFibeTrakContext c = make_context(nullptr, 0);
  c.limits.use_So_min = 1;
  // Lies between the two signal levels of 200 and 1000, so the seed at y = 9 is refused and the
  // one at y = 2 accepted.
  c.limits.So_min = 333.0f;
  EXPECT_FALSE(track_one(data, c, KubVector3D{8, 9, 3}).pair);
  EXPECT_TRUE(track_one(data, c, KubVector3D{8, 2, 3}).pair);
  // A seed beyond the border with both So flags off still yields a pair of one-node halves.
  c.limits.use_So_min = 0;
  // The first step leads to about x = -4.3 or -5.7, both outside, so the position check ends each
  // half before it gains a node.
  GrownPair outside = track_one(data, c, KubVector3D{-5.0f, 2.0f, 3.0f});
  ASSERT_TRUE(outside.pair);
  EXPECT_EQ(outside.pair->forward->nNodes, 1);
  EXPECT_EQ(outside.pair->backward->nNodes, 1);
}

} // namespace
