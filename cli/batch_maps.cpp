// ryx-batch maps: the batch fit of every selected voxel on worker threads, each voxel's maps taken
// from its one fit and diagonalisation, then every image compressed and written side by side.

#include "base/memory_budget.h"
#include "cli/batch_maps.h"

#include "base/parallel_run.h"
#include "dti/batch_fit.h"
#include "dti/computed_channels.h"
#include "dti/tensor.h"
#include "formats/raw_volume_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace kub::cli {
namespace {

// Fits a diffusion tensor at each selected voxel and writes twelve map images, with an optional
// raw volume that gains four computed channels. run_maps checks paths, input, mask and memory,
// then builds one FitPlan that all workers read while they claim slices from an atomic counter.
// Results take one of two routes: a worker fits a slice into its own Maps and compresses it at
// once, or all workers fill one whole-volume Maps that is written after the fit. Counts and the
// failure flag come back through atomics that fit_all reads once the run has ended.
constexpr int exit_failure = 1;

int fail(std::ostream& err, const std::string& message) {
  err << "Err: " << message << "\n";
  return exit_failure;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts the text at 1023 characters and still ends it with a zero, so a very long mask
  // path shortens the message but cannot overrun buf.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// A zero-filled array whose pages are only touched where written (large callocs map fresh zero pages).
template <class T> class ZeroArray {
public:
  // A size of 0 succeeds with a null pointer. After false, size_ is already n while data_ is null,
  // so the caller must give up and not call clear().
  bool allocate(size_t n) {
    data_.reset(n ? static_cast<T*>(std::calloc(n, sizeof(T))) : nullptr);
    size_ = n;
    return n == 0 || data_ != nullptr;
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](size_t i) { return data_.get()[i]; }
  void clear() {
    if (size_)
      std::memset(data_.get(), 0, size_ * sizeof(T));
  }

private:
  struct Free {
    // Memory from calloc has to go back through free; the default deleter of unique_ptr would use
    // delete.
    void operator()(T* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
  size_t size_ = 0;
};

// Truncation toward zero kept in 16 bits, as the workstation's computed channels store their values.
int16_t to_int16_wrapped(float v) {
  // Written as a negated comparison so that NaN fails it too. Converting a float outside the int32
  // range is undefined, hence the test before the cast. Within range only the low 16 bits stay:
  // 40000.0 becomes -25536, and -1.7 becomes -1.
  if (!(std::fabs(v) < 2147483648.0f))
    return 0;
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(v))));
}

struct Maps {
  // Distance between the volumes of v1 and tensor, which lie one after the other: component k of
  // voxel at is at k * voxels + at. rgb instead keeps its three bytes together. It is a slice's
  // voxel count when streaming.
  size_t voxels = 0;
  ZeroArray<float> fa, md, ad, rd, l1, l2, l3, s0, v1, tensor; // v1: 3 volumes, tensor: 6
  ZeroArray<uint8_t> rgb;                                      // r g b per voxel
  ZeroArray<int16_t> iso;
  // With --raw: the workstation's channels (colour RGBA, FA × 1000, MD × 10⁶, isotropic DWI).
  uint32_t* raw_colour = nullptr;
  // These point into volumes that run_maps owns, so allocate and clear leave them alone. They are
  // set all together or not at all, which is why store_voxel tests only raw_colour.
  int16_t *raw_fa = nullptr, *raw_md = nullptr, *raw_iso = nullptr;

  bool allocate(size_t n) {
    voxels = n;
    bool ok = true;
    for (ZeroArray<float>* a : {&fa, &md, &ad, &rd, &l1, &l2, &l3, &s0})
      ok = ok && a->allocate(n);
    return ok && v1.allocate(3 * n) && tensor.allocate(6 * n) && rgb.allocate(3 * n) && iso.allocate(n);
  }
  void clear() {
    for (ZeroArray<float>* a : {&fa, &md, &ad, &rd, &l1, &l2, &l3, &s0, &v1, &tensor})
      a->clear();
    rgb.clear();
    iso.clear();
  }
};

// The run's shared, read-only facts.
struct FitPlan {
  const KubDtiData* dti;
  const KubDtiPseudoInverse* pinv;
  const uint8_t* mask; // nullptr: the threshold
  int16_t threshold;
  float uniform_b;
  bool flip; // x negated into FSL's bvec frame
  int32_t nx, ny, nz;
};

// One voxel's maps from its diagonalised tensor record (components c in the fitter's order).
// at: the voxel's place in m (the volume index, or its place in the slice being streamed); i: its
// volume index.
void store_voxel(
    const FitPlan& p, Maps& m, size_t at, size_t i, KubDiffusionTensorData* t, const float c[6], float so) {
  const float fa_raw = KUBdti_GetFA(t);
  const float adc = KUBdti_GetADC(t);
  const float lam1 = KUBdti_GetLambda1(t), lam2 = KUBdti_GetLambda2(t), lam3 = KUBdti_GetLambda3(t);
  const size_t n = m.voxels;
  // A value that is not finite would spoil statistics over the image, so it is stored as 0. The
  // raw channel needs no such test, since to_int16_wrapped turns NaN and infinity into 0.
  m.fa[at] = std::isfinite(fa_raw) ? fa_raw : 0.0f;
  m.md[at] = adc;
  m.ad[at] = lam1;
  m.rd[at] = (lam2 + lam3) * 0.5f;
  m.l1[at] = lam1;
  m.l2[at] = lam2;
  m.l3[at] = lam3;
  m.s0[at] = so;
  // Negating x changes the sign of v1's x component and of Dxy and Dxz, which contain x once. Dxx
  // contains it twice and keeps its sign, as do the terms without x.
  const float sx = p.flip ? -1.0f : 1.0f;
  // The first index is the component, counted from 1, and the second index 3 picks the principal
  // eigenvector.
  m.v1[at] = sx * t->eigenvectors[1][3];
  m.v1[n + at] = t->eigenvectors[2][3];
  m.v1[2 * n + at] = t->eigenvectors[3][3];
  // Dxx Dxy Dxz Dyy Dyz Dzz from (Dxx, Dyy, Dzz, Dxy, Dyz, Dzx).
  const float out[6] = {c[0], sx * c[3], sx * c[5], c[1], c[4], c[2]};
  for (int v = 0; v < 6; ++v)
    m.tensor[static_cast<size_t>(v) * n + at] = out[v];
  uint32_t r, g, b, a;
  get_directional_color(t, &r, &g, &b, &a);
  m.rgb[3 * at] = static_cast<uint8_t>(r);
  m.rgb[3 * at + 1] = static_cast<uint8_t>(g);
  m.rgb[3 * at + 2] = static_cast<uint8_t>(b);
  const int16_t so0 = kub_channel<int16_t>(p.dti->volume, 0)[i];
  // The isotropic image is the stored signal of channel 0, not the fitted so, attenuated by the
  // mean diffusivity. With a signal of 500, adc 0.001 and b 1000 it is 500 * exp(-1) = 183.9, kept
  // as 183.
  const auto atten = static_cast<float>(std::exp(static_cast<double>(-adc * p.uniform_b)));
  const int16_t iso = to_int16_wrapped(atten * static_cast<float>(so0));
  m.iso[at] = iso;
  if (m.raw_colour) {
    // Red takes the top byte and alpha the lowest, so opaque red is 0xFF0000FF. The raw channels
    // are indexed by i because they always cover the whole volume.
    m.raw_colour[i] = (r << 24) | (g << 16) | (b << 8) | a;
    m.raw_fa[i] = to_int16_wrapped(fa_raw * 1000.0f);
    m.raw_md[i] = to_int16_wrapped(adc * 1000000.0f);
    m.raw_iso[i] = iso;
  }
}

bool finite6(const float c[6], float so) {
  bool ok = std::isfinite(so);
  for (int j = 0; j < 6; ++j)
    ok = ok && std::isfinite(c[j]);
  return ok;
}

// One worker: claims slices until none are left.
struct Worker {
  const FitPlan* plan;
  Maps* maps;
  // Each claim adds one, and a worker stops on the first value at or past nz. The counter
  // therefore ends above nz, which is harmless because it is only compared.
  std::atomic<int32_t>* next_slice;
  std::atomic<int32_t>* slices_done;
  std::atomic<int64_t>* fitted;
  std::atomic<int64_t>* undefined;
  std::atomic<int32_t>* failed;
  // Streaming: each slice is fitted into a slice-sized Maps of the worker's own and handed here
  // (false stops the run); otherwise the voxels go straight into *maps.
  std::function<bool(int32_t z, Maps& slice)> on_slice;

  void run() {
    const FitPlan& p = *plan;
    DiffusionTensorPtr t(KUBdti_NewDiffusionTensorData(p.dti->num_DTI_channels, p.dti->num_So_channels));
    if (!t) {
      // One worker without memory fails the whole run, even if the others complete their slices.
      // Draining still counts the remaining slices as done, so the progress count reaches nz.
      failed->store(1);
      drain();
      return;
    }
    KUBdti_AttachPseudoInverse(t.get(), p.pinv);
    // Eight records, diagonalised side by side.
    constexpr int32_t lanes = 8;
    // lane_records own the records and free them on every return; records holds the same pointers
    // in the plain array that diagonalize_records takes.
    DiffusionTensorPtr lane_records[lanes];
    KubDiffusionTensorData* records[lanes];
    for (int32_t k = 0; k < lanes; ++k) {
      lane_records[k].reset(KUBdti_NewDiffusionTensorData(p.dti->num_DTI_channels, p.dti->num_So_channels));
      if (!lane_records[k]) {
        failed->store(1);
        drain();
        return;
      }
      records[k] = lane_records[k].get();
    }
    dti::VoxelBatchFitter fitter;
    // When the fitter cannot bind to this data set, flush falls back to the single-voxel fit with
    // t. Both ways leave the same component order and mark, so the code after them does not care
    // which ran.
    const bool batch = fitter.bind(p.dti, p.pinv) == 1;
    constexpr int32_t width = dti::VoxelBatchFitter::width;
    int64_t index[width];
    float components[width][6], so[width];
    int64_t my_fitted = 0, my_undefined = 0;
    const int16_t* ch0 = kub_channel<int16_t>(p.dti->volume, 0);
    const int64_t plane = static_cast<int64_t>(p.nx) * p.ny;
    int32_t n = 0;
    Maps slice;
    Maps* target = maps;
    size_t slice_start = 0;
    if (on_slice) {
      if (!slice.allocate(static_cast<size_t>(plane))) {
        failed->store(1);
        drain();
        return;
      }
      target = &slice;
    }
    // Turns the n collected voxels into stored maps: fit them all, drop the undefined ones,
    // diagonalise the rest in groups of eight and store each group. Twenty defined voxels make
    // groups of 8, 8 and 4. It resets n, so the caller can go on collecting at once.
    auto flush = [&] {
      if (batch) {
        fitter.fit(index, n, components, so);
      } else {
        for (int32_t v = 0; v < n; ++v) {
          const int64_t i = index[v];
          // Recovers the position from the volume index. With nx 100 and ny 80, index 8205 gives x
          // = 5, y = 82 % 80 = 2 and z = 8205 / 8000 = 1.
          const KubIntVector3D pos{static_cast<int32_t>(i % p.nx),
                                   static_cast<int32_t>((i / p.nx) % p.ny),
                                   static_cast<int32_t>(i / plane)};
          if (KUBdti_CalcDiffusionTensorAtVoxel(p.dti, t.get(), &pos)) {
            const float c[6] = {t->Dxx, t->Dyy, t->Dzz, t->Dxy, t->Dyz, t->Dzx};
            std::memcpy(components[v], c, sizeof c);
            so[v] = t->So;
          } else {
            // NaN carries a failed fit to the finite6 test below, where it is counted as
            // undefined.
            std::fill(components[v], components[v] + 6, NAN);
            so[v] = NAN;
          }
        }
      }
      // Undefined voxels take no lane, so a lane's number differs from its place in the batch;
      // voxel_of leads back to the right index, components and signal.
      int32_t voxel_of[lanes];
      int32_t m = 0;
      const auto store_lanes = [&] {
        dti::diagonalize_records(records, m);
        for (int32_t k = 0; k < m; ++k) {
          const int32_t v = voxel_of[k];
          const auto i = static_cast<size_t>(index[v]);
          // When streaming, the place is counted from the start of the slice: with 8000 voxels per
          // slice, voxel 8205 of slice 1 goes to 205. The volume index is still needed to read
          // channel 0.
          store_voxel(p, *target, on_slice ? i - slice_start : i, i, records[k], components[v], so[v]);
        }
        m = 0;
      };
      for (int32_t v = 0; v < n; ++v) {
        const float* c = components[v];
        if (!finite6(c, so[v])) {
          // Nothing is stored for this voxel. Its maps read 0 because the arrays start zeroed and
          // a slice buffer is cleared before each use.
          ++my_undefined;
          continue;
        }
        KUBdti_SetDiffusionTensorData(records[m], c[0], c[1], c[2], c[3], c[4], c[5]);
        voxel_of[m++] = v;
        if (m == lanes)
          store_lanes();
      }
      if (m > 0)
        store_lanes();
      // Counts every selected voxel, undefined ones included, so with a mask the total is the
      // number of voxels in the mask.
      my_fitted += n;
      n = 0;
    };
    for (int32_t z = next_slice->fetch_add(1); z < p.nz; z = next_slice->fetch_add(1)) {
      const int64_t start = plane * z;
      if (on_slice) {
        // The buffer still holds the worker's previous slice. Unselected and undefined voxels are
        // never written, so without clearing they would show that slice's values.
        slice.clear();
        slice_start = static_cast<size_t>(start);
      }
      for (int64_t k = 0; k < plane; ++k) {
        const int64_t i = start + k;
        // A mask replaces the threshold entirely. Without one the signal must lie strictly above
        // it: at a threshold of 100, a voxel of 100 is skipped and one of 101 is fitted.
        if (p.mask ? p.mask[i] == 0 : ch0[i] <= p.threshold)
          continue;
        index[n] = i;
        if (++n == width)
          flush();
      }
      // The rest must be stored before the slice is handed on and before slice_start moves, so a
      // batch never spans two slices.
      if (n > 0)
        flush();
      if (on_slice && !on_slice(z, slice)) {
        failed->store(1);
        // Moving the counter to the end keeps workers from claiming further slices; those already
        // at work finish the one they hold.
        next_slice->store(p.nz);
      }
      slices_done->fetch_add(1);
    }
    // The totals are kept in locals during the loop and added once here, which spares the workers
    // from contending for the shared counters at each batch.
    fitted->fetch_add(my_fitted);
    undefined->fetch_add(my_undefined);
  }
  // Claims the slices nobody else can do for lack of memory here, so the run still ends.
  void drain() {
    for (int32_t z = next_slice->fetch_add(1); z < plan->nz; z = next_slice->fetch_add(1)) {
      slices_done->fetch_add(1);
    }
  }
};

// Fits and fills the maps over threads workers (the project's runner, with its progress monitor).
bool fit_all(const FitPlan& plan,
             Maps* maps,
             const std::function<bool(int32_t, Maps&)>& on_slice,
             int32_t threads,
             ConsoleRoute& console,
             MapsResult& r) {
  std::atomic<int32_t> next{0}, done{0}, failed{0};
  std::atomic<int64_t> fitted{0}, undefined{0};
  // More workers than slices would have nothing to claim: 16 threads on 10 slices start 10. At
  // least one always runs.
  const int32_t n = std::max(1, std::min(threads, plan.nz));
  // The workers point to the atomics of this stack frame, so none of them may outlive this call.
  std::vector<Worker> workers(static_cast<size_t>(n),
                              Worker{&plan, maps, &next, &done, &fitted, &undefined, &failed, on_slice});
  const RunProgress progress{"\rTensor maps %d%% completed", plan.nz, [&] { return done.load(); }};
  RunOptions options;
  options.name = "maps";
  options.progress = &progress;
  run_parallel(n, [&](int32_t share) { workers[static_cast<size_t>(share)].run(); }, options);
  // The text must equal the label that ConsoleRoute::route cuts from the progress format above, or
  // the bar would not be closed.
  console.done("Tensor maps");
  r.fitted = fitted.load();
  r.undefined = undefined.load();
  return failed.load() == 0;
}

bool parent_directory_exists(const std::string& prefix) {
  const std::filesystem::path parent = std::filesystem::path(prefix).parent_path();
  std::error_code ec;
  // A prefix without a directory part, such as "sub01", means the current directory and passes.
  // The error_code overload does not throw; a path that cannot be examined counts as missing.
  return parent.empty() || std::filesystem::is_directory(parent, ec);
}

} // namespace

// Returns 0 on success and exit_failure otherwise, with the message already on err. result may be
// null and is filled only on success.
int run_maps(const MapsOptions& options, std::ostream& out, std::ostream& err, MapsResult* result) {
  ConsoleRoute console(err, options.quiet, options.verbose);
  PhaseClock clock("maps");
  try {
    const int32_t threads =
        options.threads > 0 ? options.threads : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    if (!options.raw_path.empty() && options.raw_path.size() < 5)
      return fail(err, "--raw needs a file name ending in .raw");
    // Both output directories are checked before the input is read, so a mistyped path fails at
    // once and not after a long fit.
    if (!parent_directory_exists(options.prefix))
      return fail(err, "the directory of the output prefix \"" + options.prefix + "\" does not exist");
    if (!options.raw_path.empty() && !parent_directory_exists(options.raw_path))
      return fail(err, "the directory of \"" + options.raw_path + "\" does not exist");
    InputOptions read = options.read;
    if (!read.nifti.resample)
      read.nifti.native_grid = true; // the fit needs no resampling
    LoadedInput in;
    std::string error;
    if (!load_input(options.input, read, in, error))
      return fail(err, error);
    if (!check_input_ready(in, options.input, error))
      return fail(err, error);
    clock.mark("read");
    const KubIntSize4D& m = *in.volume->matrix_size;
    // The cast comes first so that the whole product is computed in size_t and not in 32 bits.
    const size_t voxels = static_cast<size_t>(m.x) * m.y * m.z;

    std::vector<uint8_t> mask;
    if (!options.mask_path.empty()) {
      if (!read_mask(options.mask_path, in.geometry, mask, error))
        return fail(err, error);
    }
    clock.mark("mask");
    out << in.notes;

    // The maps (17 floats, 3 colour bytes and a 16-bit channel per voxel), the --raw channels, and the
    // largest image's byte form and its gzip copy while it is written.
    // Compressed maps without --raw are streamed: each slice is fitted into a worker's slice buffers
    // and compressed at once (gzip members in file order), so only the slices in work are held.
    const bool streamed = options.gzip && options.raw_path.empty();
    // Whole maps: 17 floats, 3 colour bytes and a 16-bit channel per voxel, the --raw channels, and the
    // largest image's byte form and its gzip copy while it is written.
    const uint64_t need =
        streamed ? static_cast<uint64_t>(m.x) * m.y * 73 * static_cast<uint64_t>(std::max(threads, 1)) * 2
                 : static_cast<uint64_t>(voxels) * (73 + (options.raw_path.empty() ? 0 : 10) + 2 * 24);
    // Checked before the maps are allocated. A streamed run on 128x128 slices with 8 threads asks
    // for 16384 * 73 * 8 * 2 bytes, about 19 MB. Whole maps of 128x128x60 without raw channels ask
    // for 983040 * 121, about 119 MB, where the 24 in the sum is the tensor's six floats.
    const std::string shortage = kub::memory_shortage(
        "the maps of " + std::to_string(m.x) + "x" + std::to_string(m.y) + "x" + std::to_string(m.z) + " voxels",
        need);
    if (!shortage.empty())
      return fail(err, shortage);
    MapsResult r;
    const int16_t level = estimate_So_level(in.volume.get());
    // Integer division: a level of 301 gives 100. The value is set even when a mask makes the fit
    // ignore it.
    r.so_threshold = level / 3;
    Maps maps;
    // A streamed run leaves maps empty, since each worker allocates a slice-sized set of its own.
    if (!streamed && !maps.allocate(voxels))
      return fail(err, "out of memory");
    // The order is colour, FA, MD, isotropic DWI. It is also the order in which the channels are
    // appended to the input volume at the end.
    RawVolumePtr raw_maps[4];
    if (!options.raw_path.empty()) {
      const KubIntSize3D size{m.x, m.y, m.z};
      raw_maps[0].reset(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT32, KUB_VOXEL_TYPE_RGBA));
      for (int k = 1; k < 4; ++k)
        raw_maps[k].reset(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY));
      for (const RawVolumePtr& v : raw_maps)
        if (!v)
          return fail(err, "out of memory");
      maps.raw_colour = kub_channel<uint32_t>(raw_maps[0].get(), 0);
      maps.raw_fa = kub_channel<int16_t>(raw_maps[1].get(), 0);
      maps.raw_md = kub_channel<int16_t>(raw_maps[2].get(), 0);
      maps.raw_iso = kub_channel<int16_t>(raw_maps[3].get(), 0);
    }

    PseudoInversePtr pinv(KUBdti_NewPseudoInverseOfDesignMatrix(in.dti.get()));
    const bool flip = affine_determinant(in.geometry) > 0;
    // The plan only borrows its pointers, so in, pinv and mask must stay alive and unchanged until
    // fit_all returns.
    const FitPlan plan{in.dti.get(),
                       pinv.get(),
                       mask.empty() ? nullptr : mask.data(),
                       static_cast<int16_t>(r.so_threshold),
                       KUBdti_GetUniformBvalueOfDTI(in.dti.get()),
                       flip,
                       m.x,
                       m.y,
                       m.z};

    struct Map {
      const char* name;
      NiftiType type;
      int32_t volumes;
      size_t bytes; // per voxel and volume
      // A function of a Maps rather than a fixed pointer, because the same table serves the
      // whole-volume maps and every worker's slice buffer.
      const void* (*data)(const Maps&);
      const char* description;
    };
    const Map list[] = {
        {"fa", NiftiType::float32, 1, 4, [](const Maps& x) -> const void* { return x.fa.data(); }, "Ryx FA"},
        {"md", NiftiType::float32, 1, 4, [](const Maps& x) -> const void* { return x.md.data(); },
         "Ryx mean diffusivity mm2/s"},
        {"ad", NiftiType::float32, 1, 4, [](const Maps& x) -> const void* { return x.ad.data(); },
         "Ryx axial diffusivity L1 mm2/s"},
        {"rd", NiftiType::float32, 1, 4, [](const Maps& x) -> const void* { return x.rd.data(); },
         "Ryx radial diffusivity (L2+L3)/2 mm2/s"},
        {"l1", NiftiType::float32, 1, 4, [](const Maps& x) -> const void* { return x.l1.data(); },
         "Ryx eigenvalue L1 mm2/s"},
        {"l2", NiftiType::float32, 1, 4, [](const Maps& x) -> const void* { return x.l2.data(); },
         "Ryx eigenvalue L2 mm2/s"},
        {"l3", NiftiType::float32, 1, 4, [](const Maps& x) -> const void* { return x.l3.data(); },
         "Ryx eigenvalue L3 mm2/s"},
        {"v1", NiftiType::float32, 3, 4, [](const Maps& x) -> const void* { return x.v1.data(); },
         "Ryx principal eigenvector"},
        {"s0", NiftiType::float32, 1, 4, [](const Maps& x) -> const void* { return x.s0.data(); },
         "Ryx mean b=0 signal of the fit"},
        {"rgb", NiftiType::rgb24, 1, 3, [](const Maps& x) -> const void* { return x.rgb.data(); },
         "Ryx directional colour"},
        {"iso", NiftiType::int16, 1, 2, [](const Maps& x) -> const void* { return x.iso.data(); }, "Ryx isotropic DWI"},
        {"tensor", NiftiType::float32, 6, 4, [](const Maps& x) -> const void* { return x.tensor.data(); },
         "Ryx tensor Dxx Dxy Dxz Dyy Dyz Dzz"},
    };
    constexpr size_t num_maps = sizeof list / sizeof list[0];
    // data stays unset here; the whole-volume route fills it in, and the streamed route supplies
    // compressed members instead.
    auto output_of = [&](const Map& map) {
      NiftiOutput o;
      o.geometry = in.geometry;
      o.volumes = map.volumes;
      o.type = map.type;
      o.description = map.description;
      return o;
    };
    auto path_of = [&](const Map& map) { return options.prefix + "_" + map.name + (options.gzip ? ".nii.gz" : ".nii"); };

    std::vector<std::string> paths;
    if (streamed) {
      // members[map][volume · nz + z]: slice z of that volume, in file order
      std::vector<NiftiGzipPieces> files(num_maps);
      for (size_t k = 0; k < num_maps; ++k) {
        files[k].path = path_of(list[k]);
        files[k].output = output_of(list[k]);
        // All slots exist before the fit starts. Workers then write to different elements at the
        // same time without a lock, which would break if the vector grew meanwhile.
        files[k].members.resize(static_cast<size_t>(list[k].volumes) * static_cast<size_t>(m.z));
      }
      const size_t plane = static_cast<size_t>(m.x) * m.y;
      const auto compress_slice = [&](int32_t z, Maps& slice) {
        for (size_t k = 0; k < num_maps; ++k) {
          const auto* bytes = static_cast<const uint8_t*>(list[k].data(slice));
          const size_t piece = plane * list[k].bytes;
          // In a slice buffer the volumes follow each other at a distance of piece bytes, but in
          // the file all slices of volume 0 come before volume 1. With 60 slices, slice 5 of
          // volume 2 goes to member 2 * 60 + 5 = 125.
          for (int32_t v = 0; v < list[k].volumes; ++v)
            if (!gzip_member(bytes + static_cast<size_t>(v) * piece,
                             piece,
                             files[k].members[static_cast<size_t>(v) * static_cast<size_t>(m.z) + static_cast<size_t>(z)]))
              return false;
        }
        return true;
      };
      // False covers both a worker that could not allocate and a slice that could not be
      // compressed. Nothing has been written at this point.
      if (!fit_all(plan, nullptr, compress_slice, threads, console, r))
        return fail(err, "insufficient memory for the tensor fit");
      clock.mark("fit");
      if (write_nifti_gzip_pieces(files, threads, error) != 0)
        return fail(err, error);
      for (const NiftiGzipPieces& f : files)
        paths.push_back(f.path);
    } else {
      if (!fit_all(plan, &maps, nullptr, threads, console, r))
        return fail(err, "insufficient memory for the tensor fit");
      clock.mark("fit");
      std::vector<NiftiOutputFile> files;
      for (const Map& map : list) {
        NiftiOutputFile f;
        f.path = path_of(map);
        f.output = output_of(map);
        // Points into maps without copying, so maps must outlive the write below.
        f.output.data = map.data(maps);
        f.gzip = options.gzip ? NiftiGzip::always : NiftiGzip::never;
        files.push_back(std::move(f));
      }
      if (write_nifti_images(files, threads, error) != 0)
        return fail(err, error);
      for (const NiftiOutputFile& f : files)
        paths.push_back(f.path);
    }
    clock.mark("write");
    // Reached only once all the images are written, so a failed write reports no path as done.
    for (const std::string& path : paths) {
      out << "Wrote " << path << "\n";
      r.written.push_back(path);
    }
    if (!options.raw_path.empty()) {
      // Comes after the fit and the NIfTI images because it changes the input volume itself. An
      // input of 31 channels is written with 35.
      for (RawVolumePtr& v : raw_maps)
        KUB_MoveChannelsOfRawVolumeData(in.volume.get(), v.get());
      if (write_raw_volume_file(in.volume.get(), options.raw_path.c_str()) != 0)
        return fail(err, "cannot write \"" + options.raw_path + "\"");
      out << "Wrote " << options.raw_path << " (" << in.volume->matrix_size->c << " channels, the last four computed)\n";
      r.written.push_back(options.raw_path);
    }
    if (mask.empty())
      out << format("So threshold: %d (a third of the So level %d)\n", r.so_threshold, level);
    else
      out << format("Mask: %s (%lld voxels)\n", options.mask_path.c_str(), static_cast<long long>(r.fitted));
    if (r.undefined > 0)
      out << format("Undefined fits: %lld voxels (a signal not above 0), all maps 0 there\n",
                    static_cast<long long>(r.undefined));
    if (flip)
      out << "Tensor and v1: x components in the FSL bvec frame (x negated, affine determinant > 0).\n";
    if (result)
      *result = std::move(r);
    return 0;
  } catch (const std::bad_alloc&) {
    // Reached when a container or string of this function cannot grow. The calloc buffers do not
    // throw; their failure comes back as false.
    return fail(err, "out of memory");
  }
}

} // namespace kub::cli
