// Load: fiber tracking with the seed buffer's full 1,000,000 seeds on the built-in phantom. Measures
// how far the peak resident size rises above the resident size at the start of the run and compares
// it with the "Buffer Size" the tracking summary reports for the result plus the run's fixed working
// set (the interleaved channel copy, the seed table and its packed copy, the workers' scratch); fails
// when the run needs more than 1.25 x Buffer Size + working set + 16 MB (the 25 % covers the pair and
// half-line headers the figure leaves out and malloc's per-block header), or more than the machine
// has. MB are 2^20 bytes, as in the summary.
//   kub_load_tracking_million [threads=4] [seeds=1000000]

#include "dti/dti_data.h"
#include "dti/fiber_tracking.h"
#include "dti/tracking.h"
#include "objects/study_analysis.h"
#include "phantom/phantom.h"
#include "base/console.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

int64_t max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int64_t rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      int64_t value = 0;
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

int64_t mem_available_kb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t value = 0;
  std::string unit;
  while (in >> key >> value >> unit)
    if (key == "MemAvailable:")
      return value;
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int32_t n = argc > 2 ? std::atoi(argv[2]) : 1000000;
  kub::set_console_sink([](const char*, void*) {}, nullptr);

  PhantomOptions opt; // zentraview's default volume: 128 x 128 x 60, 1 + 30 channels
  opt.noise_sigma = 0.02f;
  kub::RawVolumePtr volume{kub_make_phantom(opt, nullptr)};
  kub::DtiDataPtr dti{KUBdti_NewDiffusionTensorImageData(volume.get(), 1 + opt.num_directions)};
  if (!volume || !dti) {
    std::fprintf(stderr, "load: no phantom\n");
    return 2;
  }
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(dti.get(), 1 + opt.num_directions);

  // Seeds on a regular grid over the whole matrix: most start in tissue, many in the bundles.
  std::vector<KubVector3D> seeds(static_cast<size_t>(n));
  const int side = static_cast<int>(std::cbrt(static_cast<double>(n))) + 1;
  for (int32_t i = 0; i < n; ++i) {
    const int a = i % side, b = (i / side) % side, c = i / (side * side);
    seeds[static_cast<size_t>(i)] = {
        (static_cast<float>(a) + 0.5f) * static_cast<float>(opt.x) / static_cast<float>(side),
        (static_cast<float>(b) + 0.5f) * static_cast<float>(opt.y) / static_cast<float>(side),
        (static_cast<float>(c) + 0.5f) * static_cast<float>(opt.z) / static_cast<float>(side)};
  }
  KubFibeTrakContext ctx{};
  ctx.limits.use_FA_min = 1; // the fiber tracking study's defaults
  ctx.limits.FA_min = 0.18f;
  ctx.limits.use_Angle_max = 1;
  ctx.limits.Angle_max = 45.0f;
  ctx.maxNodesPerLine = 160;
  ctx.pitch = 0.7f;
  ctx.tracking_scheme = FT_SCHEME_E1;
  ctx.nSeedCandidates = n;
  ctx.seedCandidates = seeds.data();

  const int64_t before_kb = rss_kb();
  const int64_t available_kb = mem_available_kb();
  const auto t0 = std::chrono::steady_clock::now();
  kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(dti.get(), &ctx, threads, nullptr)};
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int64_t grown_kb = max_rss_kb() - before_kb;
  if (!r) {
    std::fprintf(stderr, "load: tracking returned no result\n");
    return 1;
  }
  char summary[512];
  compose_tracking_summary(r.get(), nullptr, summary, sizeof summary);
  double buffer_mb = 0;
  if (const char* p = std::strstr(summary, "Buffer Size:"))
    std::sscanf(p, "Buffer Size: %lf", &buffer_mb);
  int64_t nodes = 0;
  double blocks = 0; // bytes of the pair blocks the result holds
  for (int32_t i = 0; i < r->nPairs; ++i) {
    const int32_t nf = r->pairs[i]->forward ? r->pairs[i]->forward->nNodes : 0;
    const int32_t nb = r->pairs[i]->backward ? r->pairs[i]->backward->nNodes : 0;
    nodes += nf + nb;
    blocks += static_cast<double>(kub::tracking::pair_block_bytes(nf, nb));
  }

  // The run's fixed working set, from the layouts the run uses.
  constexpr double mb = 1024.0 * 1024.0;
  const int64_t voxels = KUB_GetNumberOfVoxels(dti->volume);
  const double interleaved =
      kub::tracking::uses_interleaved_channels(n, voxels)
          ? static_cast<double>(voxels) * kub::tracking::interleaved_stride(dti->num_DTI_channels) * sizeof(int16_t)
          : 0.0;
  const double tables = 2.0 * sizeof(KubTrakLinePair*) * (static_cast<double>(n) + 1); // unpacked and packed
  const int32_t workers = std::min(kub::tracking::tracking_worker_limit(threads), std::max(n, 1));
  // Each worker grows up to tracking_lanes seeds side by side, two scratch lines and a sampler each.
  const double scratch = static_cast<double>(workers) * kub::tracking::tracking_lanes *
                         static_cast<double>(2 * kub::tracking::trakline_bytes(ctx.maxNodesPerLine) +
                                             sizeof(kub::tracking::TensorSampler));
  const double fixed_mb = (interleaved + tables + scratch) / mb;

  const double grown_mb = static_cast<double>(grown_kb) / 1024.0;
  const double allowed_mb = 1.25 * buffer_mb + fixed_mb + 16.0;
  std::printf("tracking %d seeds on %d threads: %.1f s, %d pairs, %lld nodes\n",
              n,
              threads,
              seconds,
              r->nPairs,
              static_cast<long long>(nodes));
  std::printf("  summary Buffer Size %.1f MB; the pair blocks hold %.1f MB\n", buffer_mb, blocks / mb);
  std::printf("  fixed working set %.1f MB: interleaved channels %.1f MB, pair tables %.1f MB, scratch %.2f MB (%d "
              "workers)\n",
              fixed_mb,
              interleaved / mb,
              tables / mb,
              scratch / mb,
              workers);
  std::printf("  peak RSS grew %.1f MB (allowed 1.25 x %.1f + %.1f + 16 = %.1f MB; %.0f MB were available)\n",
              grown_mb,
              buffer_mb,
              fixed_mb,
              allowed_mb,
              static_cast<double>(available_kb) / 1024.0);
  if (grown_mb > allowed_mb) {
    std::printf("  FAIL: the run needed %.1f MB more than its buffer size and working set allow\n",
                grown_mb - allowed_mb);
    return 1;
  }
  if (available_kb > 0 && grown_kb > available_kb) {
    std::printf("  FAIL: the run needs more memory than the machine had available\n");
    return 1;
  }
  std::printf("  ok\n");
  return 0;
}
