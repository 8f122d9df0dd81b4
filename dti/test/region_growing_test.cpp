// Region growing: shells by city-block distance, the signal range and its console lines, the border
// layer, the tensor scheme's FA and angle tests, growth beyond 254 steps, and the 80-byte settings core.

#include "dti/region_growing.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dti/gradient_vectors.h"
#include "dti/tensor.h"
#include "base/console.h"

#include "dti_test_support.h"

namespace {

using dti_test::ConsoleCapture;
using dti_test::make_dti;
using dti_test::SyntheticDti;
using dti_test::Tensor;


// Prolate tensor with e1 along the unit vector (cos a, sin a, 0), λ = 1.7, 0.3, 0.3 ×10⁻³.
Tensor prolate_in_xy(double angle_rad, double s0 = 10000.0) {
  // The matrix is built as l2·I + (l1 - l2)·e1·e1ᵀ, given as the three diagonal terms, then xy,
  // then the two terms involving z, which vanish because e1 has no z part. At angle 0 it reduces
  // to diag(1.7, 0.3, 0.3) ×10⁻³, and the trace stays 2.3 ×10⁻³ at any angle.
  const double c = std::cos(angle_rad), s = std::sin(angle_rad);
  // These eigenvalues give FA = 1.4 / sqrt(1.7² + 2·0.3²) ≈ 0.80 whatever the angle, so FA limits
  // of 0.2 and 0.5 accept such a voxel and 0.9 rejects it.
  const double l1 = 1.7e-3, l2 = 0.3e-3;
  return {{l2 + (l1 - l2) * c * c, l2 + (l1 - l2) * s * s, l2, (l1 - l2) * c * s, 0, 0}, s0};
}


// The tests set only their seeds and then count ones, so they rely on a new volume starting out
// all zero.
kub::RawVolumePtr make_mask(int nx, int ny, int nz) {
  const KubIntSize3D size{nx, ny, nz};
  return kub::RawVolumePtr{KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY)};
}

// Arguments run x, y, z while the array is indexed slowest axis first. The result is a reference,
// so the same helper plants seeds and reads results; indices must lie inside the mask.
uint8_t& at(KubRawVolumeData* mask, int x, int y, int z) { return kub_array3d<uint8_t>(mask, 0)[z][y][x]; }

// Counts voxels equal to exactly 1, not merely nonzero, so a working label left behind by the
// growth would show up as a missing voxel.
int count_ones(const KubRawVolumeData* mask) {
  const int64_t n = KUB_GetNumberOfVoxels(mask);
  int ones = 0;
  for (int64_t i = 0; i < n; ++i)
    ones += kub_channel<uint8_t>(mask, 0)[i] == 1 ? 1 : 0;
  return ones;
}

// The context borrows the mask: the caller's owning pointer has to outlive it, and the growth
// writes its result into that same volume. Everything not set here stays zero.
KubDtiRegionGrowingContext signal_context(KubRawVolumeData* mask, float lo, float hi, int steps, int channel = 0) {
  KubDtiRegionGrowingContext c{};
  c.growing_scheme = RG_SCHEME_SINGLE_SIGNAL;
  c.max_steps = steps;
  c.signal_channel = channel;
  c.signal_min = lo;
  c.signal_max = hi;
  c.mask_volume = mask;
  return c;
}

// Only two of the limits are filled in and the rest stay zero, so the tensor tests also show that
// FA_min and Angle_max take effect without any other limits field being set. The angle is in
// degrees.
KubDtiRegionGrowingContext tensor_context(KubRawVolumeData* mask, float fa_min, float angle, int steps) {
  KubDtiRegionGrowingContext c{};
  c.growing_scheme = RG_SCHEME_TENSOR_PROPERTY;
  c.limits.FA_min = fa_min;
  c.limits.Angle_max = angle;
  c.max_steps = steps;
  c.mask_volume = mask;
  return c;
}

// Uniform So of 100 in every channel (only the signal scheme reads it).
std::unique_ptr<SyntheticDti> uniform_signal(int n) {
  // A zero tensor means no diffusion attenuation, which is why every channel keeps the unweighted
  // value of 100.
  return make_dti(n, n, n, [](int, int, int) { return Tensor{{0, 0, 0, 0, 0, 0}, 100.0}; });
}

TEST(RegionGrowingSignal, SeedInUniformRegionGrowsCityBlockShells) {
  auto d = uniform_signal(15);
  ASSERT_TRUE(d);
  const int shells[] = {1, 7, 25, 63}; // cumulative 1, +6, +18, +38
  // Three steps from the centre of a 15-voxel cube reach coordinates 4 to 10, so the border layer
  // cannot distort the shells. Zero steps must leave just the seed.
  for (int steps = 0; steps <= 3; ++steps) {
    SCOPED_TRACE(steps);
    // A fresh mask is needed for each step count, because growth happens in place and would
    // otherwise start from the previous result.
    auto mask = make_mask(15, 15, 15);
    at(mask.get(), 7, 7, 7) = 1;
    auto ctx = signal_context(mask.get(), 1.0f, 10000.0f, steps);
    ConsoleCapture console;
    KUBdti_RegionGrowing(d->dti.get(), &ctx);
    EXPECT_EQ(count_ones(mask.get()), shells[steps]);
    for (int z = 0; z < 15; ++z)
      for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 15; ++x) {
          const int dist = std::abs(x - 7) + std::abs(y - 7) + std::abs(z - 7);
          ASSERT_EQ(at(mask.get(), x, y, z), dist <= steps ? 1 : 0) << x << "," << y << "," << z;
        }
    // Every step added voxels, so no "Growing stopped" line may follow these two.
    EXPECT_EQ(console.text(), "Range: 1 - 10000\nseed voxel count (grey) = 1\n");
  }
}

TEST(RegionGrowingSignal, RangeAndSeedRemoval) {
  struct Case {
    const char* name;
    float lo, hi;
    int steps;
    int expected_voxels;
    const char* console;
  };
  // With a signal of 100 everywhere, a range that excludes 100 removes the seeds too, leaving 0
  // voxels and stopping at step 1. Limits lose their fraction towards zero: 10.7 becomes 10 and
  // -3.2 becomes -3, not -4. The expected 12 is the two adjacent seeds plus five new neighbours
  // each, since each seed's sixth neighbour is the other seed.
  const Case cases[] = {
      {"seed outside range", 200.0f, 300.0f, 3, 0, "Range: 200 - 300\nseed voxel count (grey) = 2\nGrowing stopped 1/3\n"},
      {"reversed fractional range", 10.7f, -3.2f, 3, 0, "Range: 10 - -3\nseed voxel count (grey) = 2\nGrowing stopped 1/3\n"},
      {"exact bounds are inside", 100.0f, 100.0f, 1, 12, "Range: 100 - 100\nseed voxel count (grey) = 2\n"},
      // 40000 is beyond the 16-bit range: it saturates rather than wrapping to a negative limit
      {"limit above 16 bits", 1.0f, 40000.0f, 1, 12, "Range: 1 - 32767\nseed voxel count (grey) = 2\n"},
      {"no steps", 1.0f, 10000.0f, 0, 2, "Range: 1 - 10000\nseed voxel count (grey) = 2\n"},
  };
  auto d = uniform_signal(9);
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mask = make_mask(9, 9, 9);
    at(mask.get(), 3, 4, 4) = 1; // two seeds whose shells touch
    at(mask.get(), 4, 4, 4) = 1;
    auto ctx = signal_context(mask.get(), c.lo, c.hi, c.steps);
    ConsoleCapture console;
    KUBdti_RegionGrowing(d->dti.get(), &ctx);
    EXPECT_EQ(count_ones(mask.get()), c.expected_voxels);
    EXPECT_EQ(console.text(), c.console);
  }
}

TEST(RegionGrowingSignal, BorderLayerIsNeverAdded) {
  auto d = uniform_signal(7);
  ASSERT_TRUE(d);
  auto mask = make_mask(7, 7, 7);
  at(mask.get(), 0, 3, 3) = 1; // on the outermost layer
  at(mask.get(), 6, 6, 6) = 1; // a corner: all its neighbours lie on the layer
  // The farthest interior voxels, such as (5, 5, 5), are 9 steps from the face seed: one to (1, 3,
  // 3), then 4 + 2 + 2. Twenty steps therefore exhaust the interior and force the stop message.
  auto ctx = signal_context(mask.get(), 1.0f, 10000.0f, 20);
  ConsoleCapture console;
  KUBdti_RegionGrowing(d->dti.get(), &ctx);
  EXPECT_EQ(at(mask.get(), 0, 3, 3), 1);
  EXPECT_EQ(at(mask.get(), 6, 6, 6), 1);
  int inner = 0, layer = 0;
  for (int z = 0; z < 7; ++z)
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 7; ++x) {
        const bool on_layer = x == 0 || y == 0 || z == 0 || x == 6 || y == 6 || z == 6;
        (on_layer ? layer : inner) += at(mask.get(), x, y, z);
      }
  EXPECT_EQ(layer, 2);        // only the seeds
  EXPECT_EQ(inner, 5 * 5 * 5); // the whole interior, reached through (1, 3, 3)
  EXPECT_NE(console.text().find("Growing stopped"), std::string::npos);
}

TEST(RegionGrowingSignal, ThreeHundredStepsAlongATube) {
  // a one-voxel tube along z: each step adds exactly one voxel, past the 254 an 8-bit label could count
  const int nz = 310;
  // Outside the tube the signal is 0, below the lower limit of 50, so growth can only move along
  // z.
  auto d = make_dti(5, 5, nz, [](int x, int y, int) { return Tensor{{0, 0, 0, 0, 0, 0}, x == 2 && y == 2 ? 100.0 : 0.0}; });
  ASSERT_TRUE(d);
  auto mask = make_mask(5, 5, nz);
  // The seed sits on the first interior slice. After 300 steps the front is at z = 301, short of
  // the last interior slice at 308, so the step limit ends this run and not the border.
  at(mask.get(), 2, 2, 1) = 1;
  auto ctx = signal_context(mask.get(), 50.0f, 200.0f, 300);
  ConsoleCapture console;
  KUBdti_RegionGrowing(d->dti.get(), &ctx);
  EXPECT_EQ(count_ones(mask.get()), 301);
  for (int z = 1; z <= 301; ++z)
    ASSERT_EQ(at(mask.get(), 2, 2, z), 1) << z;
  EXPECT_EQ(at(mask.get(), 2, 2, 302), 0);
  EXPECT_EQ(console.text().find("Growing stopped"), std::string::npos);

  // with more steps than the tube is long, growth stops at its end (z = nz - 2) and says so
  auto mask2 = make_mask(5, 5, nz);
  at(mask2.get(), 2, 2, 1) = 1;
  auto ctx2 = signal_context(mask2.get(), 50.0f, 200.0f, 1000);
  ConsoleCapture console2;
  KUBdti_RegionGrowing(d->dti.get(), &ctx2);
  EXPECT_EQ(count_ones(mask2.get()), nz - 2);
  // Steps 1 to 307 fill z = 2 to 308; step 308 finds nothing to add and is the one reported.
  EXPECT_NE(console2.text().find("Growing stopped 308/1000\n"), std::string::npos);
}

TEST(RegionGrowingSignal, BadInputLeavesTheMaskAlone) {
  auto d = uniform_signal(6);
  ASSERT_TRUE(d);
  struct Case {
    const char* name;
    int mask_size;
    int channel;
    const char* console;
  };
  const Case cases[] = {{"mask of another size", 5, 0, "Err: region growing mask does not match the DTI volume\n"},
                        {"channel past the last", 6, 7, "Err: signal channel 7 is not a 16-bit channel\n"},
                        {"negative channel", 6, -1, "Err: signal channel -1 is not a 16-bit channel\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mask = make_mask(c.mask_size, c.mask_size, c.mask_size);
    at(mask.get(), 2, 2, 2) = 1;
    auto ctx = signal_context(mask.get(), 1.0f, 1000.0f, 3, c.channel);
    ConsoleCapture console;
    KUBdti_RegionGrowing(d->dti.get(), &ctx);
    // The seed is interior and its signal lies within 1 to 1000, so three steps would have raised
    // the count had growth run at all.
    EXPECT_EQ(count_ones(mask.get()), 1);
    EXPECT_EQ(console.text(), c.console);
  }
  // an unknown scheme does nothing at all
  auto mask = make_mask(6, 6, 6);
  at(mask.get(), 2, 2, 2) = 1;
  auto ctx = signal_context(mask.get(), 1.0f, 1000.0f, 3);
  ctx.growing_scheme = 999;
  ConsoleCapture console;
  KUBdti_RegionGrowing(d->dti.get(), &ctx);
  EXPECT_EQ(count_ones(mask.get()), 1);
  // Unlike the bad mask and channel cases, an unknown scheme is refused without any message.
  EXPECT_EQ(console.text(), "");
}

// All directions agree here, so the angle test never rejects and FA alone decides. Two steps give
// the 25-voxel shell; when FA fails, the seed itself is dropped and the first step finds nothing
// to grow from.
TEST(RegionGrowingTensor, UniformFieldGrowsShellsAndFaLimitRemovesSeeds) {
  auto d = make_dti(9, 9, 9, [](int, int, int) { return prolate_in_xy(0.3); });
  ASSERT_TRUE(d);
  struct Case {
    const char* name;
    float fa_min;
    int expected;
    const char* console;
  };
  // FA of λ = 1.7, 0.3, 0.3 is about 0.77
  const Case cases[] = {{"FA above limit", 0.5f, 25, "seed voxel count (tensor) = 1\n"},
                        {"FA below limit", 0.9f, 0, "seed voxel count (tensor) = 1\nGrowing stopped 1/2\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mask = make_mask(9, 9, 9);
    at(mask.get(), 4, 4, 4) = 1;
    auto ctx = tensor_context(mask.get(), c.fa_min, 5.0f, 2);
    ConsoleCapture console;
    KUBdti_RegionGrowing(d->dti.get(), &ctx);
    EXPECT_EQ(count_ones(mask.get()), c.expected);
    EXPECT_EQ(console.text(), c.console);
  }
}

TEST(RegionGrowingTensor, AngleLimitStopsAtABend) {
  // e1 turns by 30 degrees for x >= 5; a 5-degree limit keeps the growth on the near side
  auto d = make_dti(11, 7, 7, [](int x, int, int) { return prolate_in_xy(x >= 5 ? 0.5236 : 0.0); });
  ASSERT_TRUE(d);
  for (float angle : {5.0f, 45.0f}) {
    SCOPED_TRACE(angle);
    auto mask = make_mask(11, 7, 7);
    at(mask.get(), 2, 3, 3) = 1;
    // The farthest interior corner is 7 + 2 + 2 = 11 steps away, so 30 steps leave the angle limit
    // as the only thing that can hold growth back.
    auto ctx = tensor_context(mask.get(), 0.2f, angle, 30);
    ConsoleCapture console;
    KUBdti_RegionGrowing(d->dti.get(), &ctx);
    int far_side = 0, near_side = 0;
    for (int z = 0; z < 7; ++z)
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 11; ++x)
          (x >= 5 ? far_side : near_side) += at(mask.get(), x, y, z);
    EXPECT_EQ(near_side, 4 * 5 * 5); // the interior columns x = 1..4
    if (angle < 10.0f)
      EXPECT_EQ(far_side, 0);
    else
      EXPECT_EQ(far_side, 5 * 5 * 5);
  }
}

TEST(RegionGrowingTensor, AntiParallelPrincipalDirectionsAreAccepted) {
  // Two axes 2 degrees apart whose fitted eigenvectors come out with opposite signs; a signed cosine
  // would reject the step, the absolute one accepts it. The pair is searched, then checked.
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(7, 1)};
  ASSERT_TRUE(dt);
  // Each call overwrites the shared tensor buffer, so the vector is copied out before the next
  // voxel is fitted. The eigenvector matrix is indexed from 1, and column 3 is read as the
  // principal direction.
  auto e1_at = [&](const KubDtiData* dti, int x) {
    const KubIntVector3D pos{x, 2, 2};
    KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(dti, dt.get(), &pos);
    return std::array<float, 3>{dt->eigenvectors[1][3], dt->eigenvectors[2][3], dt->eigenvectors[3][3]};
  };
  std::unique_ptr<SyntheticDti> d;
  // An axis repeats after half a turn, so sweeping 0 to 3.2 radians covers every in-plane
  // orientation. The offset of 0.035 radians is about 2 degrees, well under the 5-degree limit
  // used below, so only the sign could cause a rejection.
  for (double base = 0.0; base < 3.2 && !d; base += 0.01) {
    auto candidate =
        make_dti(7, 5, 5, [&](int x, int, int) { return prolate_in_xy(x >= 3 ? base + 0.035 : base); });
    ASSERT_TRUE(candidate);
    const auto u = e1_at(candidate->dti.get(), 2), v = e1_at(candidate->dti.get(), 3);
    // Axes 2 degrees apart have a dot product near +0.999 or -0.999; a value below -0.99 can only
    // mean opposite signs. Storing the candidate ends the search.
    if (u[0] * v[0] + u[1] * v[1] + u[2] * v[2] < -0.99f)
      d = std::move(candidate);
  }
  // Without such a pair the growth below would prove nothing about signs, so the test fails here.
  ASSERT_TRUE(d) << "no orientation pair with opposite eigenvector signs";
  auto mask = make_mask(7, 5, 5);
  at(mask.get(), 2, 2, 2) = 1;
  auto ctx = tensor_context(mask.get(), 0.2f, 5.0f, 1);
  ConsoleCapture console;
  KUBdti_RegionGrowing(d->dti.get(), &ctx);
  EXPECT_EQ(at(mask.get(), 3, 2, 2), 1); // across the sign change
  // The seed and all six neighbours, each of which is interior.
  EXPECT_EQ(count_ones(mask.get()), 7);
}

TEST(RegionGrowingTensor, NotReadyDataLeavesTheMaskAlone) {
  auto d = make_dti(5, 5, 5, [](int, int, int) { return prolate_in_xy(0.0); });
  ASSERT_TRUE(d);
  // The flag is cleared on otherwise valid data, so readiness alone explains the refusal, which
  // comes before the seed count is printed.
  d->dti->ready = 0;
  auto mask = make_mask(5, 5, 5);
  at(mask.get(), 2, 2, 2) = 1;
  auto ctx = tensor_context(mask.get(), 0.2f, 5.0f, 3);
  ConsoleCapture console;
  KUBdti_RegionGrowing(d->dti.get(), &ctx);
  EXPECT_EQ(count_ones(mask.get()), 1);
  EXPECT_EQ(console.text(), "DTI data NOT ready\n");
  EXPECT_EQ(check_mpg_for_region_growing(d->dti.get(), &ctx), 0); // shows the MPG notice
  ctx.growing_scheme = RG_SCHEME_SINGLE_SIGNAL;
  EXPECT_EQ(check_mpg_for_region_growing(d->dti.get(), &ctx), 1); // the signal scheme needs no MPG setting
}

TEST(RegionGrowingCore, RoundTripOf80Bytes) {
  KubDtiRegionGrowingContext a{};
  a.growing_scheme = RG_SCHEME_SINGLE_SIGNAL;
  // Fifteen four-byte values, 60 bytes in all. After the 4-byte scheme they put max_steps at
  // offset 64, signal_channel at 68 and the two signal limits at 72 and 76, which makes 80.
  a.limits = {1, 0.2f, 0, 1.0f, 1, 0.0001f, 0, 0.003f, 1, 300.0f, 0, 900.0f, 1, 5.0f, 0.9961947f};
  a.max_steps = 300;
  a.signal_channel = 4;
  a.signal_min = 10.7f;
  a.signal_max = -3.2f;
  auto mask_a = make_mask(2, 2, 2);
  a.mask_volume = mask_a.get();
  EXPECT_EQ(KUBdti_GetSerializedSizeOfRegionGrowingContextCore(&a), 80);
  // The size is fixed, so it can be asked for before any context exists.
  EXPECT_EQ(KUBdti_GetSerializedSizeOfRegionGrowingContextCore(nullptr), 80);

  std::array<uint8_t, 81> bytes{};
  bytes[80] = 0xEE; // guard: nothing past 80
  KUBdti_SerializeRegionGrowingContextCore(&a, bytes.data());
  EXPECT_EQ(bytes[80], 0xEE);
  // little-endian fields at their offsets
  const std::array<uint8_t, 4> scheme = {0x59, 0x01, 0x00, 0x00}; // 345
  const std::array<uint8_t, 4> steps = {0x2C, 0x01, 0x00, 0x00};  // 300
  EXPECT_EQ(0, std::memcmp(bytes.data(), scheme.data(), 4));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 64, steps.data(), 4));
  EXPECT_EQ(bytes[68], 4);
  float fa_min;
  // Copying the bytes avoids a misaligned or aliased float read; the comparison assumes a
  // little-endian host.
  std::memcpy(&fa_min, bytes.data() + 8, 4);
  EXPECT_EQ(fa_min, 0.2f);

  KubDtiRegionGrowingContext b{};
  auto mask_b = make_mask(3, 3, 3);
  // The mask is not part of the record. A different mask in the target shows that reading settings
  // leaves its pointer alone.
  b.mask_volume = mask_b.get();
  KUBdti_GetRegionGrowingContextCoreFromSerializedData(&b, bytes.data());
  EXPECT_EQ(b.mask_volume, mask_b.get());
  EXPECT_EQ(b.growing_scheme, a.growing_scheme);
  EXPECT_EQ(0, std::memcmp(&b.limits, &a.limits, sizeof a.limits));
  EXPECT_EQ(b.max_steps, a.max_steps);
  EXPECT_EQ(b.signal_channel, a.signal_channel);
  // Signal limits are stored with their fractions; truncation to whole numbers happens only when
  // growing.
  EXPECT_EQ(b.signal_min, a.signal_min);
  EXPECT_EQ(b.signal_max, a.signal_max);

  // a reader that knows its length refuses a short record and changes nothing
  KubDtiRegionGrowingContext c{};
  // A value other than the stored 300, so any partial read would be noticed.
  c.max_steps = 10;
  ConsoleCapture console;
  EXPECT_EQ(KUBdti_GetRegionGrowingContextCoreFromSerializedData(&c, bytes.data(), 79), 0);
  EXPECT_EQ(c.max_steps, 10);
  EXPECT_EQ(console.text(), "Err: region growing settings need 80 bytes, 79 given\n");
  // The same buffer is accepted once the full length is given. The overload without a length
  // cannot check this, so its caller must supply all 80 bytes.
  EXPECT_EQ(KUBdti_GetRegionGrowingContextCoreFromSerializedData(&c, bytes.data(), 80), 1);
  EXPECT_EQ(c.max_steps, 300);
}

} // namespace
