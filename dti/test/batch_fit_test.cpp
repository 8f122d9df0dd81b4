// Batch fits: the vector logarithm rounds to the same floats as std::log, the batch fitter gives the
// one-voxel fit's components bit for bit, and the maps are the same with and without it.

#include "dti/batch_fit.h"
#include "dti/computed_channels.h"
#include "dti/dti_data.h"
#include "dti/tensor.h"
#include "phantom/phantom.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace {

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Runs body once with the wide vector kernels (where the processor has them) and once with the
// baseline ones, and leaves the wide ones in use.
template <class Body> void with_each_kernel_set(Body body) {
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(kub::dti::use_wide_vector_kernels(wide) ? "wide kernels" : "baseline kernels");
    body();
  }
  kub::dti::use_wide_vector_kernels(true);
}

// Compares log_to_float over xs with std::log, reporting the first few differences.
void expect_same_logs(const std::vector<double>& xs) {
  with_each_kernel_set([&] {
    std::vector<float> got(xs.size());
    kub::dti::log_to_float(xs.data(), got.data(), static_cast<int32_t>(xs.size()));
    int reported = 0;
    for (size_t i = 0; i < xs.size() && reported < 5; ++i) {
      const float want = static_cast<float>(std::log(xs[i]));
      if (bits(got[i]) != bits(want)) {
        ADD_FAILURE() << "log(" << xs[i] << ") gave " << got[i] << ", std::log " << want;
        ++reported;
      }
    }
  });
}

double from_bits(uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

TEST(BatchLog, SpecialArguments) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> xs = {
      1.0,
      std::nextafter(1.0, 2.0),
      std::nextafter(1.0, 0.0),
      0.0,
      -0.0,
      -1.0,
      inf,
      -inf,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::min(),        // smallest normal
      std::numeric_limits<double>::denorm_min(), // subnormals go to std::log
      std::numeric_limits<double>::min() / 3.0,
      std::numeric_limits<double>::max(),
      std::sqrt(2.0),
      std::sqrt(0.5),
      std::nextafter(std::sqrt(2.0), 0.0),
      2.0,
      0.5,
      from_bits(0x3ff6147a00000000ULL), // the reduction's range boundaries in the high word
      from_bits(0x3ff6147900000000ULL),
      from_bits(0x3ff6b85100000000ULL),
      from_bits(0x3ff6b85200000000ULL),
      from_bits(0x3ff6a09e00000000ULL),
      from_bits(0x3ff6a09f00000000ULL),
      1e-300,
      1e300,
      1.0 / 32767.0,
      32767.0,
  };
  expect_same_logs(xs);
  // Every length up to two chunks, so that each tail and lane count is covered.
  for (int32_t n = 0; n <= 520; ++n) {
    std::vector<double> part(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
      part[static_cast<size_t>(i)] = xs[static_cast<size_t>(i) % xs.size()];
    SCOPED_TRACE(n);
    expect_same_logs(part);
  }
}

// The arguments the fits take: a 16-bit signal times 1/So, for every signal value and several So.
TEST(BatchLog, EverySignalRatio) {
  for (const double so : {1.0, 3.0, 100.0, 999.5, 1000.0, 1234.25, 32767.0, 0.3333333432674408}) {
    SCOPED_TRACE(so);
    const double r = 1.0 / so;
    std::vector<double> xs;
    for (int32_t v = -8; v <= 32767; ++v)
      xs.push_back(static_cast<double>(v) * r);
    expect_same_logs(xs);
  }
}

TEST(BatchLog, RandomArgumentsOverTheWholeRange) {
  std::mt19937_64 rng(20261218);
  std::uniform_int_distribution<uint64_t> any_bits(0, 0x7fefffffffffffffULL);
  std::uniform_real_distribution<double> near_one(0.25, 4.0);
  std::vector<double> xs;
  for (int i = 0; i < 1 << 20; ++i)
    xs.push_back(i % 2 ? from_bits(any_bits(rng)) : near_one(rng));
  expect_same_logs(xs);
}

// Arguments whose logarithm lies within a few double units of the midpoint between two floats, where
// a logarithm slightly off in its last double bits would round to the other float.
TEST(BatchLog, LogarithmsNearlyHalfwayBetweenFloats) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-20.0f, 20.0f);
  std::vector<double> xs;
  for (int i = 0; i < 1 << 18; ++i) {
    const float f = value(rng);
    const double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 100.0f))) / 2.0;
    double x = std::exp(mid);
    for (int step = 0; step < 4; ++step, x = std::nextafter(x, 1e300))
      xs.push_back(x);
  }
  expect_same_logs(xs);
}

// ln(signal · r) through the signal table, against std::log of the product: every signal for several
// r, hostile r, and products whose logarithm lies nearly halfway between two floats.
TEST(BatchLog, SignalRatiosMatchStdLog) {
  std::vector<int16_t> signal;
  std::vector<double> r;
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (const double so : {1.0, 3.0, 999.5, 1000.0, 1234.25, 32767.0, 0.0, -5.0, 1e-310})
    for (int32_t v = -8; v <= 32767; v += v < 100 ? 1 : 7) {
      signal.push_back(static_cast<int16_t>(v));
      r.push_back(1.0 / so);
    }
  for (const double odd : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 0.0, 1e300}) {
    signal.push_back(500);
    r.push_back(odd);
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-12.0f, 3.0f);
  std::uniform_int_distribution<int> any_signal(1, 32767);
  for (int i = 0; i < 1 << 18; ++i) {
    const float f = value(rng);
    const double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 100.0f))) / 2.0;
    const int16_t s = static_cast<int16_t>(any_signal(rng));
    signal.push_back(s);
    r.push_back(std::exp(mid) / s);
  }
  with_each_kernel_set([&] {
    std::vector<float> got(signal.size());
    kub::dti::log_ratios_to_float(signal.data(), r.data(), got.data(), static_cast<int32_t>(signal.size()));
    int reported = 0;
    for (size_t i = 0; i < signal.size() && reported < 5; ++i) {
      const float want = static_cast<float>(std::log(static_cast<double>(signal[i]) * r[i]));
      if (bits(got[i]) != bits(want)) {
        ADD_FAILURE() << "ln(" << signal[i] << " * " << r[i] << ") gave " << got[i] << ", std::log " << want;
        ++reported;
      }
    }
  });
}

struct Acquisition {
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti;
};

// A noisy phantom with a few hostile voxels: zero and negative DWI values, a DWI value equal to So,
// a zero and a negative So.
Acquisition noisy_phantom(int32_t num_so) {
  PhantomOptions o;
  o.x = 24;
  o.y = 20;
  o.z = 9;
  o.noise_sigma = 0.05f;
  o.seed = 7;
  Acquisition a;
  a.volume.reset(kub_make_phantom(o, nullptr));
  KubRawVolumeData* v = a.volume.get();
  const int32_t n = 1 + o.num_directions;
  a.dti.reset(KUBdti_NewDiffusionTensorImageData(v, n));
  if (num_so == 1)
    KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(a.dti.get(), n);
  else
    KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(a.dti.get(), n, num_so);
  const int32_t so0 = 0, dwi = num_so;
  kub_array3d<int16_t>(v, dwi)[4][10][12] = 0;
  kub_array3d<int16_t>(v, dwi + 3)[4][10][13] = -17;
  kub_array3d<int16_t>(v, dwi + 5)[4][10][14] = kub_array3d<int16_t>(v, so0)[4][10][14];
  for (int32_t c = 0; c < num_so; ++c) {
    kub_array3d<int16_t>(v, c)[5][11][12] = 0;
    kub_array3d<int16_t>(v, c)[5][11][13] = -3;
  }
  return a;
}

TEST(VoxelBatchFitter, SameComponentsAsTheOneVoxelFit) {
  with_each_kernel_set([] {
    for (const int32_t num_so : {1, 2}) {
      SCOPED_TRACE(num_so);
      Acquisition a = noisy_phantom(num_so);
      ASSERT_EQ(a.dti->ready, 1);
      const KubIntSize4D& m = *a.volume->matrix_size;
      kub::PseudoInversePtr pinv{KUBdti_NewPseudoInverseOfDesignMatrix(a.dti.get())};
      ASSERT_TRUE(pinv);
      kub::dti::VoxelBatchFitter fitter;
      ASSERT_EQ(fitter.bind(a.dti.get(), pinv.get()), 1);
      kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(a.dti->num_DTI_channels, num_so)};
      const int64_t voxels = int64_t{m.x} * m.y * m.z;
      // Batches of every size up to the width, over consecutive voxels of the whole volume.
      int64_t at = 0;
      for (int32_t size = 1; at < voxels; size = size % kub::dti::VoxelBatchFitter::width + 1) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(size, voxels - at));
        std::vector<int64_t> index(static_cast<size_t>(n));
        for (int32_t v = 0; v < n; ++v)
          index[static_cast<size_t>(v)] = at + v;
        std::vector<float> so(static_cast<size_t>(n));
        std::vector<float> comps(6 * static_cast<size_t>(n));
        fitter.fit(index.data(), n, reinterpret_cast<float(*)[6]>(comps.data()), so.data());
        for (int32_t v = 0; v < n; ++v) {
          const int64_t i = at + v;
          const KubIntVector3D p{static_cast<int32_t>(i % m.x),
                                 static_cast<int32_t>(i / m.x % m.y),
                                 static_cast<int32_t>(i / (int64_t{m.x} * m.y))};
          ASSERT_EQ(KUBdti_CalcDiffusionTensorAtVoxel(a.dti.get(), t.get(), &p), 1);
          const float want[6] = {t->Dxx, t->Dyy, t->Dzz, t->Dxy, t->Dyz, t->Dzx};
          const float* got = &comps[6 * static_cast<size_t>(v)];
          ASSERT_EQ(std::memcmp(got, want, sizeof want), 0)
              << "voxel " << p.x << "," << p.y << "," << p.z << ": Dxx " << got[0] << " vs " << want[0];
          ASSERT_EQ(bits(so[static_cast<size_t>(v)]), bits(t->So));
        }
        at += n;
      }
    }
  });
}

TEST(VoxelBatchFitter, RefusesAPseudoInverseOfAnotherSetting) {
  Acquisition a = noisy_phantom(1);
  kub::PseudoInversePtr pinv{KUBdti_NewPseudoInverseOfDesignMatrix(a.dti.get())};
  kub::dti::VoxelBatchFitter fitter;
  EXPECT_EQ(fitter.bind(a.dti.get(), nullptr), 0);
  EXPECT_EQ(fitter.bind(nullptr, pinv.get()), 0);
  a.dti->b_values[3] = 1500.0f;
  EXPECT_EQ(fitter.bind(a.dti.get(), pinv.get()), 0);
}

// The maps of a worker with the shared pseudo-inverse (batch fits) equal those of a worker without one
// (each voxel through the one-voxel fit), byte for byte.
TEST(VoxelBatchFitter, MapsEqualTheOneVoxelPath) {
  Acquisition a = noisy_phantom(1);
  const KubIntSize4D& m = *a.volume->matrix_size;
  const size_t n = static_cast<size_t>(m.x) * m.y * m.z;
  kub::PseudoInversePtr pinv{KUBdti_NewPseudoInverseOfDesignMatrix(a.dti.get())};
  struct Maps {
    std::vector<uint32_t> color;
    std::vector<int16_t> fa, adc, iso;
  };
  const auto run = [&](const KubDtiPseudoInverse* shared) {
    Maps out{std::vector<uint32_t>(n, 7),
             std::vector<int16_t>(n, 7),
             std::vector<int16_t>(n, 7),
             std::vector<int16_t>(n, 7)};
    KubChannelComputationJob job{};
    job.dti_data = a.dti.get();
    job.size_x = m.x;
    job.size_y = m.y;
    job.size_z = m.z;
    job.first_slice = 0;
    job.last_slice = m.z - 1;
    job.So_buffer = kub_channel<int16_t>(a.volume.get(), 0);
    job.color_buffer = out.color.data();
    job.ADC_buffer = out.adc.data();
    job.FA_buffer = out.fa.data();
    job.isoDWI_buffer = out.iso.data();
    job.number_of_workers = 1;
    job.total_slices = m.z;
    job.So_threshold = 100;
    job.uniform_b = 1000.0f;
    job.pinv = shared;
    threaded_channel_computation(&job);
    return out;
  };
  const Maps batch = run(pinv.get()), single = run(nullptr);
  EXPECT_EQ(batch.color, single.color);
  EXPECT_EQ(batch.fa, single.fa);
  EXPECT_EQ(batch.adc, single.adc);
  EXPECT_EQ(batch.iso, single.iso);
  // The threshold left the background at 0, and the head has values.
  size_t head = 0;
  for (size_t i = 0; i < n; ++i)
    head += batch.fa[i] != 0;
  EXPECT_GT(head, n / 4);
  EXPECT_LT(head, n);
}

} // namespace
