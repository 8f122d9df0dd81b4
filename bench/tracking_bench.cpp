// Fiber tracking speed on the built-in phantom: 20,000 seeds, half in a sphere inside the straight
// bundle and half inside the curved one, e1 rule, FA limit 0.18, pitch 0.7 voxel, 160 nodes per
// half-line, at 1, 4 and all hardware threads. Reports steps per second (node steps taken, seeds
// excluded) and lines per second (seed pairs). The peer settings for side-by-side runs are printed
// once as the "peer_settings" label of the first benchmark.

#include "dti/dti_data.h"
#include "dti/fiber_tracking.h"
#include "phantom/phantom.h"
#include "base/console.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int32_t k_seeds_per_bundle = 10000;

struct BenchData {
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti;
  std::vector<KubVector3D> seeds;
  KubVector3D centre[2];
  float radius[2];
};

// Seeds uniformly in a sphere of 0.6 bundle radii around the middle of the bundle's centreline.
void add_sphere_seeds(BenchData& d, const PhantomBundle& b, int slot, uint32_t& rng) {
  // a quarter along the straight bundle keeps the sphere clear of the crossing; the top of the arc
  const KubVector3D c =
      b.centreline[b.label == KUB_PHANTOM_STRAIGHT ? b.centreline.size() / 4 : b.centreline.size() / 2];
  const float r = 0.6f * b.radius;
  d.centre[slot] = c;
  d.radius[slot] = r;
  const auto next = [&rng] {
    rng = rng * 1664525u + 1013904223u;
    return static_cast<float>(rng >> 8) / 16777216.0f * 2.0f - 1.0f;
  };
  int32_t n = 0;
  while (n < k_seeds_per_bundle) {
    const float x = next(), y = next(), z = next();
    if (x * x + y * y + z * z > 1.0f)
      continue;
    d.seeds.push_back({c.x + r * x, c.y + r * y, c.z + r * z});
    ++n;
  }
}

BenchData* bench_data() {
  static BenchData* data = [] {
    auto* d = new BenchData;
    PhantomOptions opt;
    PhantomTruth truth;
    d->volume.reset(kub_make_phantom(opt, &truth));
    if (!d->volume)
      return d;
    d->dti.reset(KUBdti_NewDiffusionTensorImageData(d->volume.get(), 1 + opt.num_directions));
    if (!d->dti ||
        !KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d->dti.get(), 1 + opt.num_directions)) {
      d->dti.reset();
      return d;
    }
    d->dti->voxel_size = 1.0f;
    uint32_t rng = 2026u;
    int slot = 0;
    for (const PhantomBundle& b : truth.bundles)
      if ((b.label == KUB_PHANTOM_STRAIGHT || b.label == KUB_PHANTOM_CURVED) && slot < 2)
        add_sphere_seeds(*d, b, slot++, rng);
    return d;
  }();
  return data;
}

void quiet_console(const char*, void*) {}

void BM_FiberTracking(benchmark::State& state) {
  BenchData* d = bench_data();
  if (!d->dti || d->seeds.empty()) {
    state.SkipWithError("phantom could not be built");
    return;
  }
  const auto threads = static_cast<int32_t>(state.range(0));
  KubFibeTrakContext c{};
  c.limits.use_FA_min = 1;
  c.limits.FA_min = 0.18f;
  c.limits.Angle_max = 30.0f;
  c.maxNodesPerLine = 160;
  c.pitch = 0.7f;
  c.tracking_scheme = FT_SCHEME_E1;
  c.nSeedCandidates = static_cast<int32_t>(d->seeds.size());
  c.seedCandidates = d->seeds.data();
  kub::set_console_sink(quiet_console, nullptr); // no progress lines in the timings
  int64_t steps = 0, lines = 0;
  for (auto _ : state) {
    kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(d->dti.get(), &c, threads, nullptr)};
    if (!r) {
      state.SkipWithError("tracking failed");
      break;
    }
    for (int32_t j = 0; j < r->nPairs; ++j) {
      steps += r->pairs[j]->forward->nNodes - 1 + r->pairs[j]->backward->nNodes - 1;
      ++lines;
    }
    benchmark::DoNotOptimize(r.get());
  }
  kub::set_console_sink(nullptr, nullptr);
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
  if (threads == 1) {
    char label[512];
    std::snprintf(label,
                  sizeof label,
                  "peer_settings: seeds %d+%d in spheres (%.2f,%.2f,%.2f r %.2f) and (%.2f,%.2f,%.2f r %.2f) voxel "
                  "coords, voxel 1 mm, step 0.7, FA cutoff 0.18, max 160 nodes per half",
                  k_seeds_per_bundle,
                  k_seeds_per_bundle,
                  d->centre[0].x,
                  d->centre[0].y,
                  d->centre[0].z,
                  d->radius[0],
                  d->centre[1].x,
                  d->centre[1].y,
                  d->centre[1].z,
                  d->radius[1]);
    state.SetLabel(label);
  }
}

void thread_args(benchmark::internal::Benchmark* b) {
  const auto all = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  b->Arg(1);
  if (all > 1)
    b->Arg(std::min<int64_t>(4, all));
  if (all > 4)
    b->Arg(all);
}

BENCHMARK(BM_FiberTracking)->Apply(thread_args)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
