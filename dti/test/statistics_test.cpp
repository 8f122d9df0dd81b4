// Tensor statistics over a mask (counts, ranges, population moments, progress lines, summary text) and
// the diffusion profile display (the "Show if" filter, NaN values, the summary and its percentage).

#include "dti/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dti/gradient_vectors.h"
#include "base/console.h"

#include "dti_test_support.h"

namespace {

using dti_test::ConsoleCapture;
using dti_test::make_dti;
using dti_test::SyntheticDti;
using dti_test::Tensor;


// The three values are the whole diagonal and the other entries are zero, so they are also the
// eigenvalues, which lets the tests state expected FA and ADC in closed form.
Tensor diagonal(double l1, double l2, double l3, double s0) { return {{l1, l2, l3, 0, 0, 0}, s0}; }

// FA as √(3/2 · Σ(λ−m)² / Σλ²), worked in double. A common scale cancels: (1.0, 0.4, 0.3)·10⁻³ has
// mean 0.567 and gives √(1.5 · 0.2867 / 1.25) ≈ 0.587. Three zeros would give 0/0, so callers pass
// nonzero tensors.
double fa_of(double a, double b, double c) {
  const double m = (a + b + c) / 3;
  return std::sqrt(1.5 * ((a - m) * (a - m) + (b - m) * (b - m) + (c - m) * (c - m)) / (a * a + b * b + c * c));
}


kub::RawVolumePtr make_mask(int nx, int ny, int nz, uint8_t fill = 0) {
  const KubIntSize3D size{nx, ny, nz};
  kub::RawVolumePtr m{KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY)};
  // One byte per voxel lets memset write the fill value directly. A failed allocation skips the
  // fill and the null pointer goes back to the caller.
  if (m)
    std::memset(m->data[0], fill, static_cast<size_t>(nx) * ny * nz);
  return m;
}

// Ten voxels along x: S0 = 1000 + 100·x, λ1 = (1.0 + 0.1·x)·10⁻³; voxels 7, 8, 9 have a negative λ3.
std::unique_ptr<SyntheticDti> ten_voxels() {
  // λ2 is constant, so its expected deviation is zero, while S0 and λ1 rise linearly, so their
  // moments can be worked out by hand. The sign of λ3 splits the row into seven valid and three
  // invalid tensors.
  return make_dti(10, 1, 1, [](int x, int, int) {
    return diagonal((1.0 + 0.1 * x) * 1e-3, 0.4e-3, x >= 7 ? -0.2e-3 : 0.3e-3, 1000.0 + 100.0 * x);
  });
}

// A nonzero mask value is not enough to select a voxel: the masks that do select in the other
// tests hold 1.
TEST(TensorStatistics, MaskOfValueTwoSelectsNothing) {
  auto d = ten_voxels();
  ASSERT_TRUE(d);
  auto mask = make_mask(10, 1, 1, 2);
  ConsoleCapture console;
  // The count argument is 10 while the result reports 0 tensors, so the reported counts come from
  // the mask and not from this argument.
  kub::TensorStatisticsPtr s{KUBdti_GetDiffusionTensorStatistics(d->dti.get(), mask.get(), 10, nullptr)};
  ASSERT_TRUE(s);
  EXPECT_EQ(s->num_tensors, 0);
  EXPECT_EQ(s->num_valid_tensors, 0);
  // With nothing to average, the moments have to be plain zeros and not the NaN of 0/0.
  EXPECT_EQ(s->FA_mean, 0.0);
  EXPECT_EQ(s->L1_stdev, 0.0);
  char text[10240];
  compose_tensor_statistics_summary(s.get(), text, sizeof text);
  EXPECT_STREQ(text, "Tensors: 0\nValid Tensors: 0\nNo valid voxels.\n");
}

// All ten voxels are selected, but the three with negative λ3 fail the validity check. They appear
// in num_tensors and must leave no trace in any minimum, maximum, mean or deviation.
TEST(TensorStatistics, InvalidTensorsCountButDoNotEnterTheMoments) {
  auto d = ten_voxels();
  ASSERT_TRUE(d);
  auto mask = make_mask(10, 1, 1, 1);
  ConsoleCapture console;
  kub::TensorStatisticsPtr s{KUBdti_GetDiffusionTensorStatistics(d->dti.get(), mask.get(), 10, nullptr)};
  ASSERT_TRUE(s);
  EXPECT_EQ(s->num_tensors, 10);
  EXPECT_EQ(s->num_valid_tensors, 7);
  // So is exact: 1000 .. 1600, population deviation 200
  EXPECT_DOUBLE_EQ(s->So_min, 1000.0);
  EXPECT_DOUBLE_EQ(s->So_max, 1600.0);
  EXPECT_NEAR(s->So_mean, 1300.0, 1e-9);
  // The squared deviations of 1000, 1100 .. 1600 add up to 280000. Divided by 7 that is 40000,
  // whose root is 200. A sample deviation, divided by 6, would be about 216 and fail.
  EXPECT_NEAR(s->So_stdev, 200.0, 1e-9);
  // eigenvalues from 16-bit signals: a relative error of about 1e-3 of S per channel, 1e-6 mm²/s
  const double tol = 2e-6;
  EXPECT_NEAR(s->L1_min, 1.0e-3, tol);
  EXPECT_NEAR(s->L1_max, 1.6e-3, tol);
  EXPECT_NEAR(s->L1_mean, 1.3e-3, tol);
  EXPECT_NEAR(s->L1_stdev, 0.2e-3, tol);
  EXPECT_NEAR(s->L2_mean, 0.4e-3, tol);
  EXPECT_NEAR(s->L2_stdev, 0.0, tol);
  EXPECT_NEAR(s->L3_mean, 0.3e-3, tol);
  // ADC is the mean of the three eigenvalues, so its mean over the voxels equals the mean of the
  // three eigenvalue means, here 2.0e-3 / 3.
  EXPECT_NEAR(s->ADC_mean, (1.3e-3 + 0.4e-3 + 0.3e-3) / 3, tol);
  // With λ2 and λ3 fixed below it, a growing λ1 raises FA, so the extremes come from voxel 0
  // (about 0.587) and voxel 6 (about 0.747).
  EXPECT_NEAR(s->FA_min, fa_of(1.0e-3, 0.4e-3, 0.3e-3), 2e-3);
  EXPECT_NEAR(s->FA_max, fa_of(1.6e-3, 0.4e-3, 0.3e-3), 2e-3);
  EXPECT_LE(s->FA_min, s->FA_mean);
  EXPECT_LE(s->FA_mean, s->FA_max);
}

TEST(TensorStatistics, OneVoxelHasZeroDeviation) {
  auto d = make_dti(3, 1, 1, [](int, int, int) { return diagonal(1.3e-3, 0.5e-3, 0.3e-3, 1234.0); });
  ASSERT_TRUE(d);
  auto mask = make_mask(3, 1, 1);
  // The mask starts as zeros and just the middle voxel is set, so the minimum, maximum and mean
  // must be one and the same value.
  kub_channel<uint8_t>(mask.get(), 0)[1] = 1;
  ConsoleCapture console;
  kub::TensorStatisticsPtr s{KUBdti_GetDiffusionTensorStatistics(d->dti.get(), mask.get(), 1, nullptr)};
  ASSERT_TRUE(s);
  ASSERT_EQ(s->num_valid_tensors, 1);
  // Reads the statistics as a flat run of 24 doubles. This relies on So_min being the first of
  // them and on each quantity keeping the order min, max, mean, stdev; reordering the fields would
  // break the indexing.
  const double* q = &s->So_min; // six quantities of min, max, mean, stdev
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(q[4 * k], q[4 * k + 1]);
    EXPECT_EQ(q[4 * k + 2], q[4 * k]);
    EXPECT_EQ(q[4 * k + 3], 0.0);
  }
}

TEST(TensorStatistics, EqualValuesNeverGiveANaNDeviation) {
  // 2026-12-18: mean of squares minus squared mean can round below zero for equal values, and its root
  // was NaN. Find a tensor whose fitted quantities do that over 33 voxels, then measure 33 of them.
  constexpr int n = 33;
  constexpr int candidates = 4000;
  // Each voxel holds a slightly different tensor, so the fitted quantities take many different bit
  // patterns and the search has a good chance of meeting the rounding it needs.
  auto row = make_dti(candidates, 1, 1, [](int x, int, int) {
    return diagonal(1.2e-3 + 1.1e-8 * x, 0.45e-3 + 1.3e-8 * x, 0.3e-3 + 0.7e-8 * x, 1000.0);
  });
  ASSERT_TRUE(row);
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(7, 1)};
  int chosen = -1;
  for (int x = 0; x < candidates && chosen < 0; ++x) {
    const KubIntVector3D pos{x, 0, 0};
    KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(row->dti.get(), dt.get(), &pos);
    // The same six quantities that the statistics report; a negative residue in any one of them is
    // enough.
    const double v[6] = {KUBdti_GetSo(dt.get()), KUBdti_GetFA(dt.get()), KUBdti_GetADC(dt.get()),
                         KUBdti_GetLambda1(dt.get()), KUBdti_GetLambda2(dt.get()), KUBdti_GetLambda3(dt.get())};
    for (double q : v) {
      // The sums are built by repeated addition and scaled by the reciprocal 1.0 / n. The sign of
      // the residue depends on exactly these roundings, so a tidier formula here could choose a
      // different voxel.
      double sum = 0, sq = 0;
      for (int i = 0; i < n; ++i) {
        sum += q;
        sq += q * q;
      }
      const double mean = sum * (1.0 / n);
      // On paper this difference is zero for equal values; a last-bit rounding error can push it
      // below, and the square root would then be NaN.
      if ((1.0 / n) * sq - mean * mean < 0.0)
        chosen = x;
    }
  }
  // Without a candidate the rest would pass without ever meeting the rounding in question, so the
  // test stops here instead.
  ASSERT_GE(chosen, 0) << "no candidate rounds below zero";
  // Repeats the formula of the candidate row with x fixed at the chosen voxel. The two must stay
  // in step, or the 33 voxels would not hold the tensor that was found.
  auto d = make_dti(n, 1, 1, [&](int, int, int) {
    return diagonal(1.2e-3 + 1.1e-8 * chosen, 0.45e-3 + 1.3e-8 * chosen, 0.3e-3 + 0.7e-8 * chosen, 1000.0);
  });
  auto mask = make_mask(n, 1, 1, 1);
  ConsoleCapture console;
  kub::TensorStatisticsPtr s{KUBdti_GetDiffusionTensorStatistics(d->dti.get(), mask.get(), n, nullptr)};
  ASSERT_TRUE(s);
  ASSERT_EQ(s->num_valid_tensors, n);
  const double* q = &s->So_min;
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    // Identical signals give identical fits, so minimum and maximum agree exactly. The mean is not
    // compared, since summing 33 equal values and scaling may round.
    EXPECT_EQ(q[4 * k], q[4 * k + 1]);
    EXPECT_EQ(q[4 * k + 3], 0.0);
  }
}

TEST(TensorStatistics, ProgressLinesAndRefusals) {
  auto d = make_dti(2, 2, 4, [](int, int, int) { return diagonal(1.3e-3, 0.5e-3, 0.3e-3, 1000.0); });
  ASSERT_TRUE(d);
  auto mask = make_mask(2, 2, 4, 1);
  {
    ConsoleCapture console;
    kub::TensorStatisticsPtr s{KUBdti_GetDiffusionTensorStatistics(d->dti.get(), mask.get(), 16, nullptr)};
    ASSERT_TRUE(s);
    // The volume has four slices and the lines advance by 25%. Each starts with a carriage return
    // to overwrite the last, and the spaces after "Done." blank out the longer progress text.
    EXPECT_EQ(console.text(),
              "\rComputation 0% completed ...\rComputation 25% completed ...\rComputation 50% completed ..."
              "\rComputation 75% completed ...\rDone.                             \n");
  }
  // Three slices against the volume's four: the call returns null and prints the error alone, with
  // no progress line before it.
  auto small = make_mask(2, 2, 3, 1);
  ConsoleCapture console;
  EXPECT_EQ(KUBdti_GetDiffusionTensorStatistics(d->dti.get(), small.get(), 12, nullptr), nullptr);
  EXPECT_EQ(console.text(), "Err: voxel location volume does not match the DTI volume\n");
}

TEST(TensorStatistics, SummaryText) {
  KubDiffusionTensorStatistics s{};
  s.num_tensors = 12;
  s.num_valid_tensors = 10;
  s.So_min = 900;
  s.So_max = 1100.5;
  s.So_mean = 1000.25;
  // Chosen to tell rounding from cutting at two decimals: 50.126 must print as 50.13, not 50.12.
  s.So_stdev = 50.126;
  s.FA_min = 0.1;
  s.FA_max = 0.9;
  s.FA_mean = 0.5;
  s.FA_stdev = 0.2;
  // ADC and the eigenvalues are printed times 1000, so 0.0005 appears as 0.50; So and FA are
  // printed unscaled.
  s.ADC_min = 0.0005;
  s.ADC_max = 0.0015;
  s.ADC_mean = 0.001;
  s.ADC_stdev = 0.0002;
  s.L1_min = s.L2_min = s.L3_min = 0.0001;
  s.L1_max = s.L2_max = s.L3_max = 0.002;
  s.L1_mean = s.L2_mean = s.L3_mean = 0.001;
  s.L1_stdev = s.L2_stdev = s.L3_stdev = 0.0005;
  char text[10240];
  const size_t n = compose_tensor_statistics_summary(&s, text, sizeof text);
  const char* expected = "Tensors: 12\n"
                         "Valid Tensors: 10\n"
                         "Statistics: min. - max. (mean/stdev.)\n"
                         "  So: 900.00 - 1100.50 (1000.25/50.13)\n"
                         "  FA:  0.10 - 0.90 (0.50/0.20)\n"
                         "  ADC(x1k): 0.50 - 1.50 (1.00/0.20)\n"
                         "  L1(x1k):    0.10 - 2.00 (1.00/0.50)\n"
                         "  L2(x1k):    0.10 - 2.00 (1.00/0.50)\n"
                         "  L3(x1k):    0.10 - 2.00 (1.00/0.50)\n";
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(n, std::strlen(expected));
  // a short buffer is cut, still terminated
  char small[20];
  // The result is the number of characters stored, not the length the full text would need. Twenty
  // bytes hold 19 characters and the terminator: 12 for the first line with its newline, then 7 of
  // the second.
  EXPECT_EQ(compose_tensor_statistics_summary(&s, small, sizeof small), 19u);
  EXPECT_STREQ(small, "Tensors: 12\nValid T");
}

// ---- diffusion profile ----

std::vector<KubVector3D> g_accepted;
// The callback has no user pointer, so accepted positions go to a global list. Tests that read the
// list clear it before the display call.
void record_glyph(KubVector3D* p, KubDiffusionTensorData* t) {
  (void)t;
  g_accepted.push_back(*p);
}

KubDiffusionTensorLimits all_ranges_on() {
  KubDiffusionTensorLimits l{};
  l.use_FA_min = l.use_FA_max = l.use_ADC_min = l.use_ADC_max = l.use_So_min = l.use_So_max = 1;
  l.FA_min = 0.18f;
  l.FA_max = 1.0f;
  l.ADC_min = 0.0f;
  l.ADC_max = 0.01f;
  l.So_min = 0.0f;
  l.So_max = 30000.0f;
  return l;
}

// Symbol i sits at voxel (i, 0, 0); voxel 3 is nearly isotropic (FA about 0.1), voxel 5 has So 500.
std::unique_ptr<SyntheticDti> profile_row() {
  // Voxel 3 has FA of about 0.094, below 0.18, and the others about 0.73. Voxel 5 differs from its
  // neighbours in So alone, so a So range can single it out.
  return make_dti(10, 1, 1, [](int x, int, int) {
    if (x == 3)
      return diagonal(0.88e-3, 0.75e-3, 0.75e-3, 1000.0);
    return diagonal(1.5e-3, 0.4e-3, 0.3e-3, x == 5 ? 500.0 : 1000.0);
  });
}

std::vector<KubVector3D> row_positions(int n) {
  std::vector<KubVector3D> p;
  for (int i = 0; i < n; ++i)
    p.push_back({static_cast<float>(i), 0.0f, 0.0f});
  return p;
}

TEST(DiffusionProfile, ShowIfRangesFilterOnlyWithBothFlagsOn) {
  auto d = profile_row();
  ASSERT_TRUE(d);
  struct Case {
    const char* name;
    std::function<void(KubDiffusionTensorLimits&)> edit;
    int displayed;
    const char* head;
  };
  // A range counts once both its flags are on. All on drops voxel 3 (9 left); FA minimum alone
  // drops none (10); So from 600 also drops voxel 5 (8), but not with one So flag off (9). An ADC
  // maximum of 0.0001 lies below both ADCs in the row, 0.00073 and 0.00079 (0 left).
  const Case cases[] = {
      {"all flags on", [](KubDiffusionTensorLimits&) {}, 9, "Symbols: 9/10 (90% displayed)\n"},
      {"only FA min on", [](KubDiffusionTensorLimits& l) { l.use_FA_max = 0; l.use_ADC_min = l.use_ADC_max = 0; l.use_So_min = l.use_So_max = 0; }, 10,
       "Symbols: 10/10 (100% displayed)\n"},
      {"So range above 600", [](KubDiffusionTensorLimits& l) { l.So_min = 600.0f; }, 8, "Symbols: 8/10 (80% displayed)\n"},
      {"So range, one flag", [](KubDiffusionTensorLimits& l) { l.So_min = 600.0f; l.use_So_max = 0; }, 9,
       "Symbols: 9/10 (90% displayed)\n"},
      {"ADC range excludes all", [](KubDiffusionTensorLimits& l) { l.ADC_max = 0.0001f; }, 0, "Symbols: 0/10 (0% displayed)\n"},
  };
  const auto positions = row_positions(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KubDifProfContext ctx{};
    ctx.limits = all_ranges_on();
    c.edit(ctx.limits);
    ctx.num_symbols = 10;
    ctx.symbol_positions = const_cast<KubVector3D*>(positions.data());
    g_accepted.clear();
    char summary[10240] = "old";
    ConsoleCapture console;
    KUBdti_DiffusionProfileDisplay(d->dti.get(), &ctx, record_glyph, summary);
    EXPECT_EQ(static_cast<int>(g_accepted.size()), c.displayed);
    // rfind at position 0 is a prefix test; the mean lines that follow the head are left to the
    // next test.
    EXPECT_EQ(std::string(summary).rfind(c.head, 0), 0u) << summary;
    EXPECT_EQ(console.text(), "");
    // Another case also displays nine symbols, so the name is needed to pick this one.
    if (c.displayed == 9 && std::string(c.name) == "all flags on") {
      for (const auto& p : g_accepted)
        EXPECT_NE(p.x, 3.0f); // the FA 0.1 symbol, in position order otherwise
      EXPECT_EQ(g_accepted.front().x, 0.0f);
      EXPECT_EQ(g_accepted.back().x, 9.0f);
    }
  }
}

TEST(DiffusionProfile, SummaryMeansAndTruncatedPercentage) {
  auto d = profile_row();
  ASSERT_TRUE(d);
  // voxels 0 and 1 pass, voxel 3 (FA 0.1) does not: two of three
  std::vector<KubVector3D> positions = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}};
  KubDifProfContext ctx{};
  ctx.limits = all_ranges_on();
  ctx.num_symbols = 3;
  ctx.symbol_positions = positions.data();
  g_accepted.clear();
  char summary[10240];
  KUBdti_DiffusionProfileDisplay(d->dti.get(), &ctx, record_glyph, summary);
  ASSERT_EQ(g_accepted.size(), 2u);
  const double fa = fa_of(1.5e-3, 0.4e-3, 0.3e-3);
  // Means are taken over the two displayed symbols. If voxel 3 were included, ADC(x1k) would move
  // from 0.733 to about 0.753, well beyond the tolerance.
  const double adc = (1.5e-3 + 0.4e-3 + 0.3e-3) / 3 * 1000;
  float got_fa = 0, got_adc = 0;
  // sscanf reaches the two conversions only if the literal text before them matches, so a result
  // of 2 also confirms the counts and the percentage: 2/3 is 66.67, cut to 66.
  ASSERT_EQ(std::sscanf(summary, "Symbols: 2/3 (66%% displayed)\n    mean FA: %f\n    mean ADC(x1k): %f", &got_fa, &got_adc),
            2)
      << summary;
  EXPECT_NEAR(got_fa, fa, 2e-3);
  EXPECT_NEAR(got_adc, adc, 5e-3);

  // no symbols at all: 0 %
  ctx.num_symbols = 0;
  // A zero count must not be divided by, neither for the percentage nor for the two means.
  KUBdti_DiffusionProfileDisplay(d->dti.get(), &ctx, record_glyph, summary);
  EXPECT_STREQ(summary, "Symbols: 0/0 (0% displayed)\n    mean FA: 0.0000\n    mean ADC(x1k): 0.0000");
}

// Comparisons with NaN are false, so a filter that rejects values below the minimum or above the
// maximum lets NaN through. Both symbols are displayed even with the FA minimum of 0.18 switched
// on.
TEST(DiffusionProfile, NaNPassesEveryRange) {
  // equal signals in every channel: a zero tensor, whose FA is NaN
  auto d = make_dti(2, 1, 1, [](int, int, int) { return diagonal(0, 0, 0, 1000.0); });
  ASSERT_TRUE(d);
  const auto positions = row_positions(2);
  KubDifProfContext ctx{};
  ctx.limits = all_ranges_on();
  ctx.num_symbols = 2;
  ctx.symbol_positions = const_cast<KubVector3D*>(positions.data());
  g_accepted.clear();
  char summary[10240];
  KUBdti_DiffusionProfileDisplay(d->dti.get(), &ctx, record_glyph, summary);
  EXPECT_EQ(g_accepted.size(), 2u);
}

TEST(DiffusionProfile, RefusalsLeaveTheSummary) {
  auto d = profile_row();
  ASSERT_TRUE(d);
  const auto positions = row_positions(2);
  // The limits stay zeroed because both refusals come before any symbol is filtered.
  KubDifProfContext ctx{};
  ctx.num_symbols = 2;
  ctx.symbol_positions = const_cast<KubVector3D*>(positions.data());
  struct Case {
    const char* name;
    bool ready;
    KubAddProfileGraphicsFunc func;
    const char* console;
  };
  const Case cases[] = {{"not ready", false, record_glyph, "DTI data NOT ready\n"},
                        {"no callback", true, nullptr, "Func ptr for graphics NULL\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, since the first one leaves the data marked as not ready.
    d->dti->ready = c.ready ? 1 : 0;
    // The marker text shows that a refusal writes nothing, not even an empty string.
    char summary[64] = "(not analyzed yet)";
    ConsoleCapture console;
    KUBdti_DiffusionProfileDisplay(d->dti.get(), &ctx, c.func, summary);
    EXPECT_STREQ(summary, "(not analyzed yet)");
    EXPECT_EQ(console.text(), c.console);
  }
  ConsoleCapture console;
  char summary[64] = "x";
  // Null data gives the same message as data that is not ready.
  KUBdti_DiffusionProfileDisplay(nullptr, &ctx, record_glyph, summary);
  EXPECT_EQ(console.text(), "DTI data NOT ready\n");
}

} // namespace
