// Computed channels: the thread split, the direction colour, the four maps (layout, threshold, thread
// independence, progress), the maps of the phantom against its ground truth, and the So level estimate.

#include "dti/computed_channels.h"
#include "testing/console_capture.h"
#include "base/parallel_run.h"
#include "dti/dti_data.h"
#include "dti/gradient_vectors.h"
#include "dti/tensor.h"
#include "phantom/phantom.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kub_testing::ConsoleCapture;

// Members are destroyed in reverse order, so dti, which is built on volume, is released before it.
// Keep volume declared first.
struct Acquisition {
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti;
};

// Takes ownership of volume, so the caller must not delete it. The setting treats the first
// channel as So and the rest as DWI.
Acquisition bind(KubRawVolumeData* volume) {
  Acquisition a;
  a.volume.reset(volume);
  // Has to be counted before computed channels are appended. For the synthetic volumes below n is
  // 31.
  const int n = count_dti_channels(volume);
  a.dti.reset(KUBdti_NewDiffusionTensorImageData(volume, n));
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(a.dti.get(), n);
  return a;
}

// nx×ny×nz, 1 + 30 channels: phantom fibre tensors whose axis turns with x and z, So 1000 + 10·y.
Acquisition synthetic(int32_t nx, int32_t ny, int32_t nz) {
  const KubIntSize4D size{nx, ny, nz, 31};
  std::vector<int32_t> units(31, KUB_VOXEL_UNIT_SINT16), types(31, KUB_VOXEL_TYPE_GREY);
  KubRawVolumeData* v = KUB_NewRawVolumeData(&size, units.data(), types.data());
  // The signals are made with these 30 directions and b = 1000. The fits give back the fibre
  // tensor only if the default setting assigns the same directions, in the same order, to channels
  // 1 to 30.
  const float(*row)[3] = gradient_vectors[24];
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t y = 0; y < ny; ++y)
      for (int32_t x = 0; x < nx; ++x) {
        // The axis angle changes with x and z and So changes with y, so a map written one voxel,
        // row or slice off differs from the right one. At x = 1, z = 1 the angle is 0.5.
        const double a = 0.3 * x + 0.2 * z;
        // The axis (cos a, sin a, 0.3) has squared length 1 + 0.09 = 1.09, so dividing by this
        // root makes it a unit vector.
        const float n = static_cast<float>(std::sqrt(1.09));
        const KubVector3D t{static_cast<float>(std::cos(a)) / n, static_cast<float>(std::sin(a)) / n, 0.3f / n};
        const int16_t s0 = static_cast<int16_t>(1000 + 10 * y);
        kub_array3d<int16_t>(v, 0)[z][y][x] = s0;
        for (int k = 0; k < 30; ++k) {
          const KubVector3D g{row[k][0], row[k][1], row[k][2]};
          // Rounding to whole signal values is the one disturbance in this data, which is why
          // later checks on FA allow a small tolerance around 0.799.
          kub_array3d<int16_t>(v, 1 + k)[z][y][x] =
              static_cast<int16_t>(std::lround(kub_phantom_fiber_signal(s0, 1000.0f, g, t)));
        }
      }
  // Ownership of v passes to the returned Acquisition.
  return bind(v);
}

// Eigen-system set by hand: eigenvalues ascending, e1 (column 3) as given, e2/e3 the other axes.
void set_eigen(KubDiffusionTensorData* t, float l3, float l2, float l1, KubVector3D e1) {
  // Columns 1 and 2 stay zero because just column 3 is filled below. A function tested through
  // this helper must therefore not depend on the other two eigenvectors.
  std::memset(t->eigenvectors, 0, sizeof t->eigenvectors);
  t->eigenvalues[1] = l3;
  t->eigenvalues[2] = l2;
  t->eigenvalues[3] = l1;
  t->eigenvectors[1][3] = e1.x;
  t->eigenvectors[2][3] = e1.y;
  t->eigenvectors[3][3] = e1.z;
}

// Copies one channel as raw bytes, so that colour and 16-bit maps can be compared exactly by the
// same code. With 7×4×11 = 308 voxels that is 1232 bytes for the colour map and 616 for a 16-bit
// map.
std::vector<uint8_t> channel_bytes(const KubRawVolumeData* v, int32_t ch) {
  const size_t n =
      static_cast<size_t>(KUB_GetNumberOfVoxels(v)) * static_cast<size_t>(KUB_GetBytesOfVoxelUnit(v->voxel_unit[ch]));
  const auto* p = static_cast<const uint8_t*>(v->data[ch]);
  return std::vector<uint8_t>(p, p + n);
}

} // namespace

TEST(ThreadSplit, DocumentedExamples) {
  struct Case {
    int32_t n, t;
    std::vector<int32_t> counts; // first t entries
    int32_t threads;
  };
  // In these cases the longest run is n / t rounded up, and no more threads are used than that run
  // length needs. For 9 over 4 the longest run is 3 in any case, so three threads take 3 each and
  // the fourth stays idle. For 10 over 4 three runs of 3 leave one object over, so four threads
  // share them as 3, 3, 2, 2.
  const Case cases[] = {
      {10, 4, {3, 3, 2, 2}, 4},
      {9, 4, {3, 3, 3, 0}, 3},
      {7, 4, {2, 2, 2, 1}, 4},
      {3, 4, {1, 1, 1, 0}, 3},
      {8, 4, {2, 2, 2, 2}, 4},
      {60, 4, {15, 15, 15, 15}, 4},
      {1, 1, {1}, 1},
      {5, 1, {5}, 1},
      {0, 3, {0, 0, 0}, 0},
      {13, 5, {3, 3, 3, 2, 2}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " over " << c.t);
    // The prefill of -7 is no valid count, so an idle thread's entry that is left unwritten fails
    // the comparison with 0.
    std::vector<int32_t> counts(static_cast<size_t>(c.t), -7);
    EXPECT_EQ(distribute_objects_to_threads_optimally(c.n, c.t, counts.data()), c.threads);
    EXPECT_EQ(counts, c.counts);
  }
}

TEST(ThreadSplit, EveryObjectOnceInBalancedRuns) {
  for (int32_t t = 1; t <= 9; ++t)
    for (int32_t n = 0; n <= 100; ++n) {
      SCOPED_TRACE(testing::Message() << n << " over " << t);
      std::vector<int32_t> counts(static_cast<size_t>(t), -1);
      // k is the number of threads that get work. They must come first in counts, and the entries
      // from k on must be 0.
      const int32_t k = distribute_objects_to_threads_optimally(n, t, counts.data());
      ASSERT_LE(k, t);
      // lo and hi start at the opposite ends of the range, so the first run replaces both.
      int32_t sum = 0, lo = n, hi = 0;
      for (int32_t i = 0; i < t; ++i) {
        if (i >= k) {
          ASSERT_EQ(counts[static_cast<size_t>(i)], 0);
          continue;
        }
        ASSERT_GE(counts[static_cast<size_t>(i)], 1);
        sum += counts[static_cast<size_t>(i)];
        lo = std::min(lo, counts[static_cast<size_t>(i)]);
        hi = std::max(hi, counts[static_cast<size_t>(i)]);
      }
      ASSERT_EQ(sum, n);
      if (k > 0) {
        // Together with the sum, a spread of at most 1 fixes the run lengths to n / k rounded down
        // or up.
        ASSERT_LE(hi - lo, 1);
      }
    }
}

TEST(DirectionalColor, WeightsAndComponents) {
  // Seven channels with one So give six DWI rows. No fit is run here, as the eigen-system is
  // written directly into the record.
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(7, 1)};
  struct Case {
    const char* name;
    float l3, l2, l1;
    KubVector3D e1;
    uint32_t r, g, b, a;
  };
  // FA(1, x, x) = 0.4 for x = 0.50760; FA(0.05, 0.05, 1) > 0.9.
  const Case cases[] = {
      {"e1 = -z, bright", 0.05f, 0.05f, 1.0f, {0, 0, -1}, 0, 0, 255, 255},
      {"e1 = x, bright", 0.05f, 0.05f, 1.0f, {1, 0, 0}, 255, 0, 0, 255},
      {"isotropic", 0.7f, 0.7f, 0.7f, {0, 1, 0}, 0, 0, 0, 0},
      {"FA 0.4: half weight", 0.5076f, 0.5076f, 1.0f, {1, 0, 0}, 127, 0, 0, 127},
      {"unnormalised e1", 0.05f, 0.05f, 1.0f, {0, 2, 0}, 0, 255, 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_eigen(t.get(), c.l3, c.l2, c.l1, c.e1);
    // 9 is not an expected value in any case, so an output the function fails to write is noticed.
    uint32_t r = 9, g = 9, b = 9, a = 9;
    get_directional_color(t.get(), &r, &g, &b, &a);
    // The first case shows that the sign of e1 is dropped: -z gives full blue. At half weight 0.5
    // · 255 = 127.5 is cut to 127, and alpha carries the same weight as the colour.
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(g, c.g);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(a, c.a);
  }
  set_eigen(t.get(), 0.5076f, 0.5076f, 1.0f, {1, 0, 0});
  // Confirms the number the half-weight case rests on: (1 - 0.5076) / √(1 + 2 · 0.5076²) = 0.4924
  // / 1.2310 = 0.400.
  EXPECT_NEAR(KUBdti_GetFA(t.get()), 0.4, 1e-4);
  set_eigen(t.get(), 0.05f, 0.05f, 1.0f, {0, 0, -1});
  EXPECT_GT(KUBdti_GetFA(t.get()), 0.9f);
  uint32_t r, g, b, a;
  get_directional_color(t.get(), &r, &g, &b, &a);
  // Packed with red in the top byte and alpha in the lowest, blue 255 and alpha 255 give 255 · 256
  // + 255 = 65535.
  EXPECT_EQ((r << 24) | (g << 16) | (b << 8) | a, 65535u);
}

TEST(ComputedChannels, FourChannelsAppendedInOrder) {
  Acquisition acq = synthetic(6, 5, 10);
  // Indices run [z][y][x], so this is voxel x = 3, y = 2, z = 4, whose So was 1020.
  kub_array3d<int16_t>(acq.volume.get(), 0)[4][2][3] = 500; // exactly the threshold
  kub_array3d<int16_t>(acq.volume.get(), 0)[7][1][1] = 200; // below it
  ConsoleCapture console;
  ASSERT_EQ(KUBdti_AddComputationalChannels(acq.dti.get(), 500, 4), 4);
  const KubRawVolumeData* v = acq.volume.get();
  // 31 acquired channels plus four: colour at 31, FA at 32, ADC at 33 and isotropic DWI at 34.
  ASSERT_EQ(v->matrix_size->c, 35);
  EXPECT_EQ(v->voxel_unit[31], KUB_VOXEL_UNIT_UINT32);
  EXPECT_EQ(v->voxel_type[31], KUB_VOXEL_TYPE_RGBA);
  for (int ch = 32; ch < 35; ++ch) {
    EXPECT_EQ(v->voxel_unit[ch], KUB_VOXEL_UNIT_SINT16);
    EXPECT_EQ(v->voxel_type[ch], KUB_VOXEL_TYPE_GREY);
  }
  // The colour channel ends the acquisition for count_dti_channels.
  EXPECT_EQ(count_dti_channels(v), 31);

  // Progress from the monitor, ending at 100%, then the closing line feed.
  const std::string& out = console.text();
  // rfind with start position 0 can match only at the very beginning, so this is a starts-with
  // test.
  EXPECT_EQ(out.rfind("\rAdditional channels computation ", 0), 0u) << out;
  const std::string tail = "\rAdditional channels computation 100% completed\n";
  // Must stop the test here when the text is too short, because the subtraction below would wrap
  // around and substr would throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  // Voxels not above the threshold are 0 in all four maps.
  for (const KubIntVector3D& p : {KubIntVector3D{3, 2, 4}, KubIntVector3D{1, 1, 7}}) {
    EXPECT_EQ(kub_array3d<uint32_t>(v, 31)[p.z][p.y][p.x], 0u);
    for (int ch = 32; ch < 35; ++ch)
      EXPECT_EQ(kub_array3d<int16_t>(v, ch)[p.z][p.y][p.x], 0);
  }
  // Elsewhere the maps are the scaled scalars of the voxel's tensor.
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(31, 1)};
  // Counted so that the loop cannot pass by skipping voxels: 300 voxels less the two altered ones
  // must be compared.
  int checked = 0;
  for (int32_t z = 0; z < 10; ++z)
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        // Mirrors the strict comparison of the maps: a voxel with So equal to the threshold is
        // left out as well.
        if (kub_array3d<int16_t>(v, 0)[z][y][x] <= 500)
          continue;
        SCOPED_TRACE(testing::Message() << x << "," << y << "," << z);
        const KubIntVector3D p{x, y, z};
        ASSERT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(acq.dti.get(), t.get(), &p), 1);
        const float fa = KUBdti_GetFA(t.get()), adc = KUBdti_GetADC(t.get());
        // The cast drops the fraction, so an FA of 0.7996 is stored as 799. Exact equality holds
        // because the one-voxel fit gives the same bits as the fit behind the maps.
        EXPECT_EQ(kub_array3d<int16_t>(v, 32)[z][y][x], static_cast<int16_t>(fa * 1000.0f));
        EXPECT_EQ(kub_array3d<int16_t>(v, 33)[z][y][x], static_cast<int16_t>(adc * 1000000.0f));
        const float so = kub_array3d<int16_t>(v, 0)[z][y][x];
        // The expected value is So · exp(-ADC · b) with b = 1000. For So 1000 and ADC 0.0007 it is
        // 496.6, and the tolerance of 1 accepts either 496 or 497.
        EXPECT_NEAR(kub_array3d<int16_t>(v, 34)[z][y][x], so * std::exp(-adc * 1000.0f), 1.0);
        EXPECT_EQ(kub_array3d<uint32_t>(v, 31)[z][y][x] & 0xFFu, 255u); // FA ≈ 0.8: full weight
        EXPECT_NEAR(fa, 0.799, 0.01);
        ++checked;
      }
  EXPECT_EQ(checked, 6 * 5 * 10 - 2);
}

TEST(ComputedChannels, SameMapsForAnyThreadCount) {
  Acquisition one = synthetic(7, 4, 11);
  ASSERT_EQ(KUBdti_AddComputationalChannels(one.dti.get(), 0, 1), 4);
  // Eleven slices do not divide evenly by 2, 3 or 4, and 16 threads are more than there are
  // slices.
  for (int32_t threads : {2, 3, 4, 16}) {
    SCOPED_TRACE(threads);
    // A fresh volume is needed for each count: a second run on the same one would append its maps
    // behind the first four, and channels 31 to 34 would still hold the old result.
    Acquisition many = synthetic(7, 4, 11);
    ASSERT_EQ(KUBdti_AddComputationalChannels(many.dti.get(), 0, threads), 4);
    for (int ch = 31; ch < 35; ++ch)
      EXPECT_EQ(channel_bytes(many.volume.get(), ch), channel_bytes(one.volume.get(), ch)) << ch;
  }
}

TEST(ComputedChannels, SingleSliceUsesOneWorkerAndNoMonitor) {
  Acquisition acq = synthetic(5, 5, 1);
  ConsoleCapture console;
  ASSERT_EQ(KUBdti_AddComputationalChannels(acq.dti.get(), 0, 4), 4);
  // With no progress monitor, the closing line feed is all that is printed.
  EXPECT_EQ(console.text(), "\n");
  EXPECT_EQ(acq.volume->matrix_size->c, 35);
  // Running again appends four more.
  console.clear();
  ASSERT_EQ(KUBdti_AddComputationalChannels(acq.dti.get(), 0, 4), 4);
  EXPECT_EQ(acq.volume->matrix_size->c, 39);
}

// Noise-free phantom: in voxels of one bundle the FA map is within 0.05 of the bundle's FA and the
// colour's direction within 5 degrees of the bundle direction; the isotropic tissue is dark.
TEST(ComputedChannels, PhantomMapsMatchGroundTruth) {
  PhantomOptions o;
  o.x = 64;
  o.y = 64;
  o.z = 24;
  PhantomTruth truth;
  Acquisition acq = bind(kub_make_phantom(o, &truth));
  ASSERT_TRUE(acq.volume);
  ASSERT_EQ(acq.dti->ready, 1);
  ASSERT_EQ(KUBdti_AddComputationalChannels(acq.dti.get(), 100, 4), 4);
  const KubRawVolumeData* v = acq.volume.get();
  // Counting back from the end finds the colour map whatever the number of directions; FA and ADC
  // follow at c0 + 1 and c0 + 2.
  const int32_t c0 = v->matrix_size->c - 4;
  // The fibre tensor has one axial and two equal radial eigenvalues, so l2 counts twice in the
  // mean and in both sums of the FA formula.
  const double l1 = kub_phantom_fiber_axial, l2 = kub_phantom_fiber_radial, m = (l1 + 2 * l2) / 3;
  const double fa_true = std::sqrt(1.5 * ((l1 - m) * (l1 - m) + 2 * (l2 - m) * (l2 - m)) / (l1 * l1 + 2 * l2 * l2));
  int fibre = 0, tissue = 0;
  for (int32_t z = 0; z < o.z; ++z)
    for (int32_t y = 0; y < o.y; ++y)
      for (int32_t x = 0; x < o.x; ++x) {
        const int64_t at = truth.index(x, y, z);
        // Background has no tensor to compare, and a crossing has no single bundle whose FA and
        // direction could serve as the truth.
        if (!truth.head[static_cast<size_t>(at)] || truth.crossing[static_cast<size_t>(at)])
          continue;
        const uint32_t rgba = kub_channel<uint32_t>(v, c0)[at];
        const double fa = kub_channel<int16_t>(v, c0 + 1)[at] / 1000.0;
        SCOPED_TRACE(testing::Message() << x << "," << y << "," << z);
        if (truth.label[static_cast<size_t>(at)] == KUB_PHANTOM_NONE) {
          ASSERT_LT(fa, 0.05);
          // Dividing by 1e6 undoes the scaling of the ADC map, so the tolerance of 2e-5 equals 20
          // stored units.
          ASSERT_NEAR(kub_channel<int16_t>(v, c0 + 2)[at] / 1e6, kub_phantom_tissue_md, 2e-5);
          ++tissue;
          continue;
        }
        ASSERT_NEAR(fa, fa_true, 0.05);
        const double r = rgba >> 24, g = (rgba >> 16) & 0xFF, b = (rgba >> 8) & 0xFF;
        const float* t = &truth.direction[3 * static_cast<size_t>(at)];
        // The colour holds magnitudes of the direction's components, so the signs of the true
        // direction are dropped too. Dividing by the colour's length cancels the FA weight: (127,
        // 0, 0) and (255, 0, 0) both give 1 along x. A black voxel gives 0 / 0, and the NaN fails
        // the assertion below.
        const double dot =
            (r * std::fabs(t[0]) + g * std::fabs(t[1]) + b * std::fabs(t[2])) / std::sqrt(r * r + g * g + b * b);
        ASSERT_GT(dot, std::cos(5.0 * 3.14159265358979 / 180.0));
        ++fibre;
      }
  // Lower bounds on both counts keep the test from passing on a phantom where few voxels reach the
  // checks.
  EXPECT_GT(fibre, 200);
  EXPECT_GT(tissue, 1000);
}

TEST(SoLevel, ModeOfTheCentralBox) {
  const KubIntSize4D size{16, 16, 8, 1};
  const int32_t unit = KUB_VOXEL_UNIT_SINT16, type = KUB_VOXEL_TYPE_GREY;
  kub::RawVolumePtr v{KUB_NewRawVolumeData(&size, &unit, &type)};
  int16_t*** a = kub_array3d<int16_t>(v.get(), 0);
  // 2016 of the 2048 voxels keep the value 3000, so an estimate that looked at the whole volume
  // would return 3000.
  for (int32_t z = 0; z < 8; ++z)
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x)
        a[z][y][x] = 3000; // outside the box: never counted
  // Box: origin (6, 6, 3), size (4, 4, 2): 32 voxels.
  for (int32_t z = 3; z < 5; ++z)
    for (int32_t y = 6; y < 10; ++y)
      for (int32_t x = 6; x < 10; ++x)
        a[z][y][x] = static_cast<int16_t>(x < 8 ? 700 : 650);
  EXPECT_EQ(estimate_So_level(v.get()), 650); // 16 each: the smaller value wins
  // This voxel held 700, which leaves 15 of that value against 16 of 650.
  a[3][6][6] = 900;
  EXPECT_EQ(estimate_So_level(v.get()), 650);
  // This voxel and the next held 650, so 14 of those remain against 15 of 700 and the mode
  // changes. The three replacement values differ, so none of them can gather votes.
  a[4][9][9] = 901;
  a[4][9][8] = 902;
  EXPECT_EQ(estimate_So_level(v.get()), 700);

  const KubIntSize4D tiny{3, 3, 3, 1};
  kub::RawVolumePtr t{KUB_NewRawVolumeData(&tiny, &unit, &type)};
  // A volume this small yields 0 rather than a value from its voxels, as does a null volume.
  EXPECT_EQ(estimate_So_level(t.get()), 0);
  EXPECT_EQ(estimate_So_level(nullptr), 0);
}

// A worker called on its own (no shared slice counter) computes exactly its slab.
TEST(ComputedChannels, WorkerWithoutSharedCounterComputesItsSlab) {
  Acquisition acq = synthetic(4, 3, 5);
  // The buffers cover all five slices although the worker gets two, so that a write outside its
  // slab shows up as a lost 7.
  const size_t plane = 12, n = plane * 5;
  std::vector<uint32_t> color(n, 7);
  std::vector<int16_t> fa(n, 7), adc(n, 7), iso(n, 7);
  KubChannelComputationJob job{};
  job.dti_data = acq.dti.get();
  job.size_x = 4;
  job.size_y = 3;
  job.size_z = 5;
  // Both ends are inclusive: slices 2 and 3, which are two slices.
  job.first_slice = 2;
  job.last_slice = 3;
  // The buffer pointers refer to the first slice of the slab, not of the volume, so they must be
  // moved by first_slice · plane = 24 elements.
  job.So_buffer = kub_channel<int16_t>(acq.volume.get(), 0) + 2 * plane;
  job.color_buffer = color.data() + 2 * plane;
  job.ADC_buffer = adc.data() + 2 * plane;
  job.FA_buffer = fa.data() + 2 * plane;
  job.isoDWI_buffer = iso.data() + 2 * plane;
  job.number_of_workers = 1;
  job.total_slices = 5;
  job.uniform_b = 1000.0f;
  threaded_channel_computation(&job);
  EXPECT_EQ(job.slices_done.load(), 2);
  EXPECT_EQ(job.finished.load(), 1);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // The slab covers elements 24 to 47.
    const bool inside = i >= 2 * plane && i < 4 * plane;
    if (inside) {
      // The synthetic fibres have FA near 0.799, stored as about 799, so 700 is far above the
      // prefill and still below the true value.
      EXPECT_GT(fa[i], 700);
      EXPECT_NE(color[i], 7u);
    } else {
      EXPECT_EQ(fa[i], 7);
      EXPECT_EQ(color[i], 7u);
    }
  }
}

// Refused worker threads and a worker without scratch: the slices are still all computed (the caller
// runs a refused worker's share, the others claim the slices a scratch-less worker leaves), the
// monitor ends at 100%, and the maps are those of one thread.
TEST(ComputedChannels, RefusedThreadsAndScratchLeaveTheMapsWhole) {
  // Nine slices: three workers for three or four threads.
  Acquisition one = synthetic(6, 4, 9);
  ASSERT_EQ(KUBdti_AddComputationalChannels(one.dti.get(), 0, 1), 4);
  struct Case {
    const char* name;
    // refused is how many thread starts fail and scratch how many workers get no scratch record.
    // The last two fields are the numbers of messages expected for them.
    int32_t threads, refused, scratch;
    size_t warnings, no_memory;
  };
  // In the second case four refusals cover the three workers and the monitor.
  const Case cases[] = {{"two of three workers refused", 3, 2, 0, 2, 0},
                        {"every worker and the monitor refused", 3, 4, 0, 4, 0},
                        {"one worker without scratch", 3, 0, 1, 0, 1},
                        {"all but one without scratch", 4, 0, 2, 0, 2},
                        {"every worker without scratch: the caller computes", 3, 0, 3, 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Acquisition acq = synthetic(6, 4, 9);
    ConsoleCapture console;
    kub::run_faults::inject(kub::channels_run, c.refused, c.scratch);
    const int32_t added = KUBdti_AddComputationalChannels(acq.dti.get(), 0, c.threads);
    // Cleared before the first assertion, since a failing ASSERT leaves the function at once and
    // the faults would stay set for the tests that follow.
    kub::run_faults::clear();
    ASSERT_EQ(added, 4);
    for (int ch = 31; ch < 35; ++ch)
      EXPECT_EQ(channel_bytes(acq.volume.get(), ch), channel_bytes(one.volume.get(), ch)) << ch;
    const std::string text = console.text();
    size_t warnings = 0, no_memory = 0;
    // Searching on from at + 1 steps past the hit just counted, and npos ends the loop.
    for (size_t at = text.find("Warning: thread creation err ("); at != std::string::npos; at = text.find("Warning", at + 1))
      ++warnings;
    for (size_t at = text.find("insufficient memory\n"); at != std::string::npos;
         at = text.find("insufficient memory\n", at + 1))
      ++no_memory;
    EXPECT_EQ(warnings, c.warnings) << text;
    EXPECT_EQ(no_memory, c.no_memory) << text;
    // Leaves out two cases, the one in which the monitor's thread is refused too and the one in
    // which all three workers lack scratch. For those the 100% line is not required, but the maps
    // and message counts above are still checked.
    if (c.refused <= c.threads && c.scratch < 3) {
      EXPECT_NE(text.find("\rAdditional channels computation 100% completed\n"), std::string::npos) << text;
    }
  }
}
