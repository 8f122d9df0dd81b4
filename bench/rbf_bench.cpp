// RBF reconstruction time by control point count, and steps per second of fiber modeling through the
// interpolated field of the phantom's curved bundle on 1 and 4 workers (the field built once, outside
// the timing, as the modeling run builds it before its workers start).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "dti/computed_channels.h"
#include "dti/fiber_modeling.h"
#include "phantom/phantom.h"
#include "base/console.h"

namespace {

// Registers two benchmarks with Google Benchmark. The first fills one solver object with
// reproducible points and solves it again on each iteration. The second takes its volume, tensor
// field, seeds and limits from a single ModelingSetup, which setup() builds on first use and both
// thread counts share. Its workers hold raw pointers into that setup and into a result buffer made
// per iteration, so both must outlive the joins. Each path installs an empty console sink first,
// which keeps console text out of the timings.
void quiet_console() {
  kub::set_console_sink([](const char*, void*) {}, nullptr);
}

// Deterministic scattered points in a 64³ box with a smooth value field.
void fill_points(KubRbfSolution3D* sol) {
  // The fixed start value gives the same points in every run, so timings for one N compare the
  // same system. The unsigned arithmetic below wraps modulo 2^32 by definition.
  uint32_t state = 12345u;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // Keeps the top 24 bits, which a float holds exactly, and scales them into [0, 64): 8388608
    // gives 32.0, and the largest value, 16777215, stays just below 64.
    return static_cast<float>(state >> 8) * (64.0f / 16777216.0f);
  };
  for (int32_t i = 0; i < sol->num_control_points; ++i) {
    KubVector3D* p = sol->control_points[i];
    p->x = next();
    p->y = next();
    p->z = next();
    sol->values->data[i] = std::sin(0.1f * p->x) + 0.01f * p->y * p->z;
  }
}

void BM_RbfReconstruction3D(benchmark::State& state) {
  quiet_console();
  const auto n = static_cast<int32_t>(state.range(0));
  kub::RbfSolution3DPtr sol{KUBrbf_NewRbfSolution3D(n, KUB_RBF_BI_HARMONIC)};
  if (!sol) {
    state.SkipWithError("out of memory");
    return;
  }
  fill_points(sol.get());
  for (auto _ : state) {
    if (KUBrbf_RbfReconstruction3D(sol.get()) != 0) {
      state.SkipWithError("singular system");
      return;
    }
    benchmark::DoNotOptimize(sol->coefficients->data[0]);
  }
  state.counters["N"] = static_cast<double>(n);
}
BENCHMARK(BM_RbfReconstruction3D)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RbfReconstruction3D)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RbfReconstruction3D)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The phantom, its DTI description, the curved bundle's field and seeds on its voxels.
struct ModelingSetup {
  kub::RawVolumePtr volume;
  KubDtiData dti{};
  kub::TensorInterpolatorPtr field;
  std::vector<KubVector3D> seeds;
  KubFibeModelContext ctx{};
  bool ok = false;

  ModelingSetup() {
    quiet_console();
    PhantomOptions o; // 128 × 128 × 60, 30 directions
    PhantomTruth truth;
    volume.reset(kub_make_phantom(o, &truth));
    if (!volume)
      return;
    dti.volume = volume.get();
    // Slot 0 belongs to the So channel and keeps its zero b value, so direction k goes to slot k +
    // 1: 30 directions fill slots 1 to 30 of 31 channels.
    dti.num_DTI_channels = 1 + o.num_directions;
    dti.num_So_channels = 1;
    for (int32_t k = 0; k < o.num_directions; ++k) {
      dti.b_values[k + 1] = o.b_value;
      dti.MPG_vectors[k + 1] = truth.directions[static_cast<size_t>(k)];
    }
    dti.ready = 1;
    // control voxels as the study analysis picks them: the region, even indices only
    const KubIntSize3D size{o.x, o.y, o.z};
    kub::RawVolumePtr loc{KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY)};
    if (!loc)
      return;
    for (int32_t z = 0; z < o.z; ++z)
      for (int32_t y = 0; y < o.y; ++y)
        for (int32_t x = 0; x < o.x; ++x) {
          const auto i = static_cast<size_t>(truth.index(x, y, z));
          if (truth.label[i] != KUB_PHANTOM_CURVED)
            continue;
          // Every curved voxel gives a seed, but only those with three even indices give a control
          // point: voxel (10, 7, 4) seeds (10.25, 7.25, 4.25) and is no control, because 7 is odd.
          seeds.push_back({x + 0.25f, y + 0.25f, z + 0.25f});
          if (x % 2 == 0 && y % 2 == 0 && z % 2 == 0)
            kub_array3d<uint8_t>(loc.get(), 0)[z][y][x] = 1;
        }
    field.reset(new_tensor_interpolator(&dti, loc.get(), get_control_lattice_step(o.x)));
    if (!field)
      return;
    ctx.limits.use_FA_min = 1;
    ctx.limits.FA_min = 0.18f;
    ctx.limits.use_So_min = 1;
    ctx.limits.So_min = o.s0 / 3.0f;
    ctx.maxNodesPerLine = 160;
    ctx.pitch = 0.7f;
    ctx.nSeedCandidates = static_cast<int32_t>(seeds.size());
    ctx.seedCandidates = seeds.data();
    prepare_diffusion_tensor_limits(&ctx.limits);
    // The function is chosen from the limits, so they must be complete by now.
    ctx.stop_check_func = select_stop_check_func(&ctx.limits);
    ok = true;
  }
};

ModelingSetup& setup() {
  static ModelingSetup s;
  return s;
}

void BM_FiberModelingSteps(benchmark::State& state) {
  ModelingSetup& s = setup();
  if (!s.ok) {
    state.SkipWithError("phantom or field could not be built");
    return;
  }
  const auto max_threads = static_cast<int32_t>(state.range(0));
  int64_t steps = 0;
  for (auto _ : state) {
    kub::FibeTrakBufferPtr result{new_fibetrak_buffer(s.ctx.nSeedCandidates, s.seeds.data(), s.ctx.maxNodesPerLine)};
    std::vector<int32_t> counts(static_cast<size_t>(max_threads), 0);
    const int32_t n = distribute_objects_to_threads_optimally(s.ctx.nSeedCandidates, max_threads, counts.data());
    std::vector<KubFibeModelWorker> workers(static_cast<size_t>(n));
    int32_t first = 0;
    for (int32_t t = 0; t < n; ++t) {
      KubFibeModelWorker& w = workers[static_cast<size_t>(t)];
      w.dti_data = &s.dti;
      w.interpolator = s.field.get();
      w.result = result.get();
      w.fm_context = &s.ctx;
      w.first = first;
      // Ranges are inclusive and adjoin: counts of 3 and 2 give 0..2 and 3..4.
      w.last = first + counts[static_cast<size_t>(t)] - 1;
      first += counts[static_cast<size_t>(t)];
    }
    std::vector<std::thread> threads;
    for (KubFibeModelWorker& w : workers)
      threads.emplace_back(threaded_fiber_modeling, &w);
    for (std::thread& t : threads)
      t.join();
    for (int32_t i = 0; i < s.ctx.nSeedCandidates; ++i) {
      const KubTrakLinePair* p = result->pairs[i];
      // The seed node is not a step: halves of 5 and 3 nodes add 4 + 2 = 6. Seeds without a pair
      // add nothing.
      if (p)
        steps += (p->forward->nNodes - 1) + (p->backward->nNodes - 1);
    }
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  state.counters["controls"] = static_cast<double>(s.field->nLoc);
  state.counters["seeds"] = static_cast<double>(s.ctx.nSeedCandidates);
}
// The work runs on threads started inside the loop, which the calling thread's CPU time would
// miss, so time and rate use the wall clock.
BENCHMARK(BM_FiberModelingSteps)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
