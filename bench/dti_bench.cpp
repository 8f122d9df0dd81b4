// Tensor engine throughput on the default phantom (128 × 128 × 60, 1 + 30 channels, b = 1000):
//   dti_bench [benchmark flags]        per-voxel fit + diagonalisation, and the four computed maps,
//                                      at 1, 2, 4 and all threads, in voxels per second
//   dti_bench --write-nifti DIR        writes DIR/dwi.nii, dwi.bval, dwi.bvec, mask.nii (for scripts/bench)
//   dti_bench --maps THREADS [REPEAT]  computes the maps REPEAT times, prints the best wall time in seconds
// Head voxels are those whose b=0 signal is above a third of the So level, as the maps use.

#include "dti/batch_fit.h"
#include "dti/computed_channels.h"
#include "dti/dti_data.h"
#include "dti/tensor.h"
#include "phantom/phantom.h"
#include "base/byte_order.h"
#include "base/console.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Phantom {
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti;
  int16_t threshold = 0;
  std::vector<KubIntVector3D> head; // voxels the maps fit
};

// Built on the first call and shared read-only afterwards. Initialisation of a local static runs
// once even when several benchmark threads arrive together: the others wait for it. The benchmarks
// call this ahead of their timed loops, so the construction is not measured.
const Phantom& phantom() {
  static const Phantom p = [] {
    Phantom q;
    PhantomOptions o; // the default 128 × 128 × 60 × 31
    q.volume.reset(kub_make_phantom(o, nullptr));
    const int n = count_dti_channels(q.volume.get());
    q.dti.reset(KUBdti_NewDiffusionTensorImageData(q.volume.get(), n));
    KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(q.dti.get(), n);
    // A level of 900 gives a threshold of 300; the test below is strict, so a voxel of 300 is left
    // out and one of 301 is taken.
    q.threshold = static_cast<int16_t>(estimate_So_level(q.volume.get()) / 3);
    const KubIntSize4D& m = *q.volume->matrix_size;
    // x runs fastest, so head is in ascending order of the linear voxel index.
    for (int32_t z = 0; z < m.z; ++z)
      for (int32_t y = 0; y < m.y; ++y)
        for (int32_t x = 0; x < m.x; ++x)
          if (kub_array3d<int16_t>(q.volume.get(), 0)[z][y][x] > q.threshold)
            q.head.push_back({x, y, z});
    return q;
  }();
  return p;
}

// Discards console text so that printing does not disturb the timings. The sink is global: callers
// set it back to nullptr when they are done.
void quiet_console() {
  kub::set_console_sink([](const char*, void*) {}, nullptr);
}

// hardware_concurrency() may return 0 when the count is unknown; the result is then 1.
int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// Fit + diagonalisation of every head voxel; with several benchmark threads each takes every T-th voxel.
void BM_FitAndDiagonalise(benchmark::State& state) {
  const Phantom& p = phantom();
  // Every benchmark thread runs this function and so has its own tensor to write into, while the
  // phantom is shared.
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(p.dti->num_DTI_channels, p.dti->num_So_channels)};
  // With 4 threads, thread 1 takes voxels 1, 5, 9 and so on; together the threads cover each head
  // voxel once per iteration.
  const size_t step = static_cast<size_t>(state.threads());
  int64_t voxels = 0;
  float sink = 0;
  for (auto _ : state) {
    for (size_t i = static_cast<size_t>(state.thread_index()); i < p.head.size(); i += step) {
      KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(p.dti.get(), t.get(), &p.head[i]);
      // Summing a result and handing the sum to DoNotOptimize keeps the compiler from dropping the
      // work as unused.
      sink += t->eigenvalues[3];
      ++voxels;
    }
  }
  benchmark::DoNotOptimize(sink);
  // Each thread reports only its own voxels; the library adds the threads' figures up.
  state.SetItemsProcessed(voxels);
  state.counters["voxels_per_second"] = benchmark::Counter(static_cast<double>(voxels), benchmark::Counter::kIsRate);
}

// The same voxels through the batch fitter the maps use (32 at a time, then the diagonalisation), on
// one thread.
void BM_BatchFitAndDiagonalise(benchmark::State& state) {
  const Phantom& p = phantom();
  // Computed once, outside the timed loop, because it serves all voxels. It is declared before the
  // fitter bound to it and so is destroyed after it.
  kub::PseudoInversePtr pinv{KUBdti_NewPseudoInverseOfDesignMatrix(p.dti.get())};
  kub::dti::VoxelBatchFitter fitter;
  kub::DiffusionTensorPtr t{KUBdti_NewDiffusionTensorData(p.dti->num_DTI_channels, p.dti->num_So_channels)};
  if (!pinv || !t || !fitter.bind(p.dti.get(), pinv.get())) {
    state.SkipWithError("no batch fit for the phantom");
    return;
  }
  const int32_t nx = p.volume->matrix_size->x, ny = p.volume->matrix_size->y;
  // Linear index of each head voxel, x fastest: on a 128 × 128 slice, voxel (3, 2, 1) becomes (1 *
  // 128 + 2) * 128 + 3 = 16643. The int64_t start keeps the product out of 32-bit arithmetic.
  std::vector<int64_t> index(p.head.size());
  for (size_t i = 0; i < p.head.size(); ++i)
    index[i] = (int64_t{p.head[i].z} * ny + p.head[i].y) * nx + p.head[i].x;
  constexpr int32_t width = kub::dti::VoxelBatchFitter::width;
  float components[width][6], so[width];
  int64_t voxels = 0;
  float sink = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < index.size(); at += width) {
      // The last batch may be short: 70 voxels go as 32, 32 and 6. Only the first n rows of
      // components belong to the current batch.
      const auto n = static_cast<int32_t>(std::min<size_t>(width, index.size() - at));
      fitter.fit(&index[at], n, components, so);
      for (int32_t v = 0; v < n; ++v) {
        const float* c = components[v];
        KUBdti_SetDiffusionTensorData(t.get(), c[0], c[1], c[2], c[3], c[4], c[5]);
        KUBdti_DiagonalizeDiffusionTensorData(t.get());
        sink += t->eigenvalues[3];
      }
      voxels += n;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(voxels);
  state.counters["voxels_per_second"] = benchmark::Counter(static_cast<double>(voxels), benchmark::Counter::kIsRate);
}

// The four maps over the whole volume with KUBdti_AddComputationalChannels at range(0) workers.
void BM_ComputedMaps(benchmark::State& state) {
  const Phantom& p = phantom();
  quiet_console();
  const auto threads = static_cast<int32_t>(state.range(0));
  int64_t voxels = 0;
  for (auto _ : state) {
    // The duplicate is made with the clock stopped. Each iteration gets a fresh one, so whatever
    // the call does to the volume never reaches the phantom shared with the other benchmarks.
    state.PauseTiming();
    kub::RawVolumePtr copy{KUB_DuplicateRawVolumeData(p.volume.get())};
    // A member-wise copy: only the volume pointer is redirected, and any other pointers still lead
    // to the phantom's own arrays.
    KubDtiData d = *p.dti;
    d.volume = copy.get();
    state.ResumeTiming();
    KUBdti_AddComputationalChannels(&d, p.threshold, threads);
    // Counts head voxels, not the whole grid, so the rate compares with those of the fit
    // benchmarks.
    voxels += static_cast<int64_t>(p.head.size());
  }
  kub::set_console_sink(nullptr, nullptr);
  state.SetItemsProcessed(voxels);
  state.counters["head_voxels_per_second"] =
      benchmark::Counter(static_cast<double>(voxels), benchmark::Counter::kIsRate);
}

// unique() removes only neighbouring duplicates, hence the sort first. With 4 hardware threads {1,
// 2, 4, 4} becomes 1, 2, 4; with 6 all four counts stay.
void thread_counts(benchmark::internal::Benchmark* b) {
  std::vector<int> counts = {1, 2, 4, hardware_threads()};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int c : counts)
    b->Arg(c);
}

// The same counts, but Threads() makes the library run the benchmark function on that many
// threads, whereas Arg() above only passes a number that the function hands on as its worker
// count.
void fit_thread_counts(benchmark::internal::Benchmark* b) {
  std::vector<int> counts = {1, 2, 4, hardware_threads()};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int c : counts)
    b->Threads(c);
}

// Wall time is the base of the rates; CPU time of the benchmark's own thread would miss work done
// by others.
BENCHMARK(BM_FitAndDiagonalise)->Apply(fit_thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchFitAndDiagonalise)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputedMaps)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- NIfTI-1 output for the peers (single file .nii, little-endian, scl 1, qform = voxel size 1 mm) ----

bool write_nifti(const std::string& path,
                 const KubRawVolumeData* v,
                 int32_t first_channel,
                 int32_t channels,
                 const std::vector<int16_t>* single = nullptr) {
  const KubIntSize4D& m = *v->matrix_size;
  // 348 header bytes and 4 extension bytes; fields not set below stay zero, which also states that
  // no extension follows.
  std::vector<uint8_t> h(352, 0);
  kub::put_le_i32(&h[0], 348);
  // dims[0] is the number of dimensions in use: 31 channels of the default phantom give {4, 128,
  // 128, 60, 31, 1, 1, 1}, a mask starts with 3.
  const int16_t dims[8] = {static_cast<int16_t>(channels > 1 ? 4 : 3),
                           static_cast<int16_t>(m.x),
                           static_cast<int16_t>(m.y),
                           static_cast<int16_t>(m.z),
                           static_cast<int16_t>(channels),
                           1,
                           1,
                           1};
  for (int i = 0; i < 8; ++i)
    kub::put_le16(&h[40 + 2 * i], static_cast<uint16_t>(dims[i]));
  kub::put_le16(&h[70], 4);  // datatype: signed 16-bit
  kub::put_le16(&h[72], 16); // bits per voxel
  const float pixdim[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i)
    kub::put_le_f32(&h[76 + 4 * i], pixdim[i]);
  // Must equal the size of h, since the voxels are written directly behind it.
  kub::put_le_f32(&h[108], 352.0f); // vox_offset
  kub::put_le_f32(&h[112], 1.0f);   // scl_slope
  h[123] = 10;                      // xyzt_units: mm, s
  kub::put_le16(&h[252], 0);        // qform_code: none
  kub::put_le16(&h[254], 1);        // sform_code: scanner
  // The identity: voxel (10, 20, 30) lies at 10, 20, 30 mm. Each row takes 16 bytes, so the y row
  // starts at 296.
  const float srow[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      kub::put_le_f32(&h[280 + 16 * r + 4 * c], srow[r][c]);
  // The magic of a single-file image, with its terminating zero; it fills the header's last 4
  // bytes.
  std::memcpy(&h[344], "n+1\0", 4);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
  const size_t n = static_cast<size_t>(KUB_GetNumberOfVoxels(v));
  // Holds one channel at a time, two bytes per voxel, and is reused for the next.
  std::vector<uint8_t> block(2 * n);
  for (int32_t c = 0; c < channels && ok; ++c) {
    // When single is given, v supplies only the grid size, and single must hold n values.
    const int16_t* src = single ? single->data() : kub_channel<int16_t>(v, first_channel + c);
    for (size_t i = 0; i < n; ++i)
      kub::put_le16(&block[2 * i], static_cast<uint16_t>(src[i]));
    ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
  }
  // fclose() comes first so the file is closed even after a failed write; a failure to flush the
  // last buffered bytes also counts.
  return std::fclose(f) == 0 && ok;
}

// Returns the process exit status. The directory must already exist, as fopen() does not create
// it.
int write_peer_inputs(const std::string& dir) {
  const Phantom& p = phantom();
  const KubDtiData& d = *p.dti;
  if (!write_nifti(dir + "/dwi.nii", p.volume.get(), 0, d.num_DTI_channels))
    return 1;
  const size_t n = static_cast<size_t>(KUB_GetNumberOfVoxels(p.volume.get()));
  std::vector<int16_t> mask(n);
  // The same strict test that fills head, so the mask marks the voxels counted in the final
  // message.
  for (size_t i = 0; i < n; ++i)
    mask[i] = kub_channel<int16_t>(p.volume.get(), 0)[i] > p.threshold ? 1 : 0;
  if (!write_nifti(dir + "/mask.nii", p.volume.get(), 0, 1, &mask))
    return 1;
  FILE* bval = std::fopen((dir + "/dwi.bval").c_str(), "w");
  FILE* bvec = std::fopen((dir + "/dwi.bvec").c_str(), "w");
  if (!bval || !bvec)
    return 1;
  // One value per channel on a single line, in the order of the volumes in dwi.nii.
  for (int i = 0; i < d.num_DTI_channels; ++i)
    std::fprintf(bval, "%s%g", i ? " " : "", static_cast<double>(d.b_values[i]));
  std::fprintf(bval, "\n");
  // Three lines, for x, y and z, with one column per channel matching dwi.bval.
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i < d.num_DTI_channels; ++i) {
      const KubVector3D& g = d.MPG_vectors[i];
      std::fprintf(bvec, "%s%.6f", i ? " " : "", static_cast<double>(a == 0 ? g.x : a == 1 ? g.y : g.z));
    }
    std::fprintf(bvec, "\n");
  }
  std::fclose(bval);
  std::fclose(bvec);
  std::printf("%zu head voxels\n", p.head.size());
  return 0;
}

int time_maps(int32_t threads, int repeat) {
  const Phantom& p = phantom();
  quiet_console();
  // The minimum is the run least disturbed by other load. The start value is always replaced,
  // since main passes a repeat of at least 1.
  double best = 1e30;
  for (int r = 0; r < repeat; ++r) {
    kub::RawVolumePtr copy{KUB_DuplicateRawVolumeData(p.volume.get())};
    KubDtiData d = *p.dti;
    d.volume = copy.get();
    const auto t0 = std::chrono::steady_clock::now();
    KUBdti_AddComputationalChannels(&d, p.threshold, threads);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  kub::set_console_sink(nullptr, nullptr);
  // printf bypasses the console sink, so this number is printed whatever the sink does.
  std::printf("%.4f\n", best);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // These modes are handled before the benchmark library sees the arguments. With its operand
  // missing, either flag falls through and is rejected as unrecognised, with exit status 1.
  if (argc >= 3 && std::strcmp(argv[1], "--write-nifti") == 0)
    return write_peer_inputs(argv[2]);
  // atoi() yields 0 for text that is not a number, which becomes 1. "--maps 4" means 4 threads and
  // 3 repeats.
  if (argc >= 3 && std::strcmp(argv[1], "--maps") == 0)
    return time_maps(std::max(1, std::atoi(argv[2])), argc >= 4 ? std::max(1, std::atoi(argv[3])) : 3);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
