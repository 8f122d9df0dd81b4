// Computed channels: colour, FA, mean diffusivity and isotropic DWI maps over z slabs on worker
// threads with a progress monitor, appended to the volume; the thread split shared with tracking and
// modeling; the So level of the maps' threshold.

#include "dti/computed_channels.h"

#include "dti/batch_fit.h"

#include "base/console.h"
#include "base/parallel_run.h"
#include "volume/volume_ops.h"

#include <cmath>
#include <vector>

namespace {

// Truncation toward zero kept in 16 bits (wrapping). NaN and values beyond the 32-bit range give 0,
// which is what the hardware conversion yields in its low 16 bits, without undefined behaviour.
int16_t to_int16_wrapped(float v) {
  if (!(std::fabs(v) < 2147483648.0f))
    return 0;
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(v))));
}

// 0..255 channel value of a colour component; NaN counts as 0.
uint32_t to_byte(double v) {
  if (!(v > 0.0))
    return 0;
  return v >= 255.0 ? 255u : static_cast<uint32_t>(v);
}

// The four map values of one voxel from its diagonalised tensor.
void store_maps(const KubDiffusionTensorData* t,
                int16_t so,
                float b,
                uint32_t* color,
                int16_t* adc_out,
                int16_t* fa_out,
                int16_t* iso_out) {
  const float adc = KUBdti_GetADC(t);
  const float fa = KUBdti_GetFA(t);
  uint32_t r, g, bl, a;
  get_directional_color(t, &r, &g, &bl, &a);
  *color = (r << 24) | (g << 16) | (bl << 8) | a;
  *fa_out = to_int16_wrapped(fa * 1000.0f);
  *adc_out = to_int16_wrapped(adc * 1000000.0f);
  const auto atten = static_cast<float>(std::exp(static_cast<double>(-adc * b)));
  *iso_out = to_int16_wrapped(atten * static_cast<float>(so));
}

// One worker's fitting state: the record for the eigen-analysis and, when the shared pseudo-inverse
// fits the setting, the batch fitter (else each voxel goes through the one-voxel fit).
struct SliceWorker {
  KubDiffusionTensorData* t;
  kub::dti::VoxelBatchFitter fitter;
  bool batch = false;
};

// Computes slice z of the four maps; the job's buffers point at its first_slice. Voxels not above the
// threshold are 0 in every map.
void compute_slice(const KubChannelComputationJob* job, SliceWorker& w, int32_t z) {
  const KubDtiData* d = job->dti_data;
  const int64_t plane = static_cast<int64_t>(job->size_x) * job->size_y;
  const int64_t offset = plane * (z - job->first_slice);
  const int16_t* so = job->So_buffer + offset;
  uint32_t* color = job->color_buffer + offset;
  int16_t* adc_out = job->ADC_buffer + offset;
  int16_t* fa_out = job->FA_buffer + offset;
  int16_t* iso_out = job->isoDWI_buffer + offset;
  const float b = job->uniform_b;
  KubDiffusionTensorData* t = w.t;
  for (int64_t i = 0; i < plane; ++i) {
    color[i] = 0;
    adc_out[i] = fa_out[i] = iso_out[i] = 0;
  }
  if (!w.batch) {
    for (int32_t y = 0; y < job->size_y; ++y)
      for (int32_t x = 0; x < job->size_x; ++x) {
        const int64_t i = static_cast<int64_t>(y) * job->size_x + x;
        const KubIntVector3D p{x, y, z};
        if (so[i] > job->So_threshold && KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(d, t, &p))
          store_maps(t, so[i], b, color + i, adc_out + i, fa_out + i, iso_out + i);
      }
    return;
  }
  constexpr int32_t width = kub::dti::VoxelBatchFitter::width;
  int64_t in_slice[width], in_volume[width];
  float components[width][6], So[width];
  int32_t n = 0;
  const auto flush = [&] {
    w.fitter.fit(in_volume, n, components, So);
    for (int32_t v = 0; v < n; ++v) {
      const float* c = components[v];
      KUBdti_SetDiffusionTensorData(t, c[0], c[1], c[2], c[3], c[4], c[5]);
      KUBdti_DiagonalizeDiffusionTensorData(t);
      const int64_t i = in_slice[v];
      store_maps(t, so[i], b, color + i, adc_out + i, fa_out + i, iso_out + i);
    }
    n = 0;
  };
  const int64_t slice_start = plane * z;
  for (int64_t i = 0; i < plane; ++i) {
    if (so[i] <= job->So_threshold)
      continue;
    in_slice[n] = i;
    in_volume[n] = slice_start + i;
    if (++n == width)
      flush();
  }
  if (n > 0)
    flush();
}

void compute_slab(KubChannelComputationJob* job, SliceWorker& w) {
  if (!job->next_slice) {
    for (int32_t z = job->first_slice; z <= job->last_slice; ++z) {
      compute_slice(job, w, z);
      job->slices_done.store(z - job->first_slice + 1, std::memory_order_relaxed);
    }
    return;
  }
  // Slices of the whole run, claimed one at a time from the centre outwards (head voxels crowd the
  // central slices, so the last claims are the light ones); the buffers are addressed from the job's
  // first slice.
  const int32_t total = job->total_slices, mid = (total - 1) / 2;
  int32_t done = 0;
  for (int32_t i = job->next_slice->fetch_add(1, std::memory_order_relaxed); i < total;
       i = job->next_slice->fetch_add(1, std::memory_order_relaxed)) {
    const int32_t k = (i + 1) / 2;
    compute_slice(job, w, i % 2 ? mid + k : mid - k);
    job->slices_done.store(++done, std::memory_order_relaxed);
  }
}

} // namespace

int32_t distribute_objects_to_threads_optimally(int32_t num_objects, int32_t max_threads, int32_t* counts) {
  if (max_threads < 1 || !counts)
    return 0;
  for (int32_t i = 0; i < max_threads; ++i)
    counts[i] = 0;
  if (num_objects <= 0)
    return 0;
  if (num_objects <= max_threads) {
    for (int32_t i = 0; i < num_objects; ++i)
      counts[i] = 1;
    return num_objects;
  }
  int32_t q = num_objects / max_threads;
  if (q * max_threads == num_objects) {
    for (int32_t i = 0; i < max_threads; ++i)
      counts[i] = q;
    return max_threads;
  }
  q += 1;
  if (num_objects % q == 0) {
    const int32_t k = num_objects / q;
    for (int32_t i = 0; i < k; ++i)
      counts[i] = q;
    return k;
  }
  const int32_t k = num_objects / q + 1;
  int32_t deficit = q * k - num_objects;
  for (int32_t i = k - 1; i >= 0; --i) {
    if (deficit > 0) {
      counts[i] = q - 1;
      --deficit;
    } else {
      counts[i] = q;
    }
  }
  return k;
}

void get_directional_color(const KubDiffusionTensorData* DTdata, uint32_t* r, uint32_t* g, uint32_t* b, uint32_t* a) {
  float w = (KUBdti_GetFA(DTdata) - 0.15f) * 2.0f;
  if (w > 1.0f)
    w = 1.0f;
  if (!(w > 0.0f))
    w = 0.0f; // below 0, and NaN
  KubVector3D e1{DTdata->eigenvectors[1][3], DTdata->eigenvectors[2][3], DTdata->eigenvectors[3][3]};
  KUB_NormalizeVector3D(&e1);
  const double dw = w;
  *r = to_byte(std::fabs(static_cast<double>(e1.x)) * dw * 255.0);
  *g = to_byte(std::fabs(static_cast<double>(e1.y)) * dw * 255.0);
  *b = to_byte(std::fabs(static_cast<double>(e1.z)) * dw * 255.0);
  *a = static_cast<uint32_t>(w * 255.0f);
}

void threaded_channel_computation(KubChannelComputationJob* job) {
  kub::DiffusionTensorPtr t{kub::scratch_allocation_refused() ? nullptr
                                                             : KUBdti_NewDiffusionTensorData(
                                                                   job->dti_data->num_DTI_channels,
                                                                   job->dti_data->num_So_channels)};
  if (!t) {
    kub_console("insufficient memory\n");
    // Claims nothing: the other workers take the slices, or they stay 0. The flag ends the monitor.
    job->finished.store(1, std::memory_order_release);
    return;
  }
  KUBdti_AttachPseudoInverse(t.get(), job->pinv);
  SliceWorker w{t.get(), {}, false};
  w.batch = w.fitter.bind(job->dti_data, job->pinv) == 1;
  compute_slab(job, w);
  job->finished.store(1, std::memory_order_release);
}

int32_t KUBdti_AddComputationalChannels(KubDtiData* dti_data, int16_t So_threshold, int32_t number_of_threads) {
  if (!dti_data || !dti_data->volume || !dti_data->volume->matrix_size)
    return 0;
  KubRawVolumeData* volume = dti_data->volume;
  const KubIntSize4D* m = volume->matrix_size;
  if (m->c < 1 || volume->voxel_unit[0] != KUB_VOXEL_UNIT_SINT16)
    return 0;
  const KubIntSize3D size{m->x, m->y, m->z};
  kub::RawVolumePtr color{KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT32, KUB_VOXEL_TYPE_RGBA)};
  kub::RawVolumePtr fa{KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY)};
  kub::RawVolumePtr adc{KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY)};
  kub::RawVolumePtr iso{KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY)};
  if (!color || !fa || !adc || !iso)
    return 0;

  int32_t threads = number_of_threads;
  if (threads < 1)
    threads = 1;
  if (threads > KUB_MAX_THREAD_TABLE - 1)
    threads = KUB_MAX_THREAD_TABLE - 1;
  std::vector<int32_t> counts(static_cast<size_t>(threads));
  const int32_t k = distribute_objects_to_threads_optimally(m->z, threads, counts.data());

  // One pseudo-inverse for the whole run, shared read-only by every worker (each falls back to its
  // own when it cannot be formed here).
  kub::PseudoInversePtr pinv{KUBdti_NewPseudoInverseOfDesignMatrix(dti_data)};
  const int64_t plane = static_cast<int64_t>(m->x) * m->y;
  std::vector<KubChannelComputationJob> jobs(static_cast<size_t>(k));
  std::atomic<int32_t> next_slice{0};
  int32_t start = 0;
  for (int32_t i = 0; i < k; ++i) {
    KubChannelComputationJob& j = jobs[static_cast<size_t>(i)];
    const int64_t offset = plane * start;
    j.dti_data = dti_data;
    j.size_x = m->x;
    j.size_y = m->y;
    j.size_z = m->z;
    j.So_buffer = kub_channel<int16_t>(volume, 0) + offset;
    j.color_buffer = kub_channel<uint32_t>(color.get(), 0) + offset;
    j.ADC_buffer = kub_channel<int16_t>(adc.get(), 0) + offset;
    j.FA_buffer = kub_channel<int16_t>(fa.get(), 0) + offset;
    j.isoDWI_buffer = kub_channel<int16_t>(iso.get(), 0) + offset;
    j.first_slice = start;
    j.last_slice = start + counts[static_cast<size_t>(i)] - 1;
    j.slices_done.store(0, std::memory_order_relaxed);
    j.finished.store(0, std::memory_order_relaxed);
    j.number_of_workers = k;
    j.total_slices = m->z;
    j.So_threshold = So_threshold;
    j.uniform_b = KUBdti_GetUniformBvalueOfDTI(dti_data);
    j.pinv = pinv.get();
    j.next_slice = &next_slice;
    start += counts[static_cast<size_t>(i)];
  }

  kub::RunProgress progress;
  progress.text = "\rAdditional channels computation %d%% completed";
  progress.total = m->z;
  progress.done = [&jobs] {
    int32_t sum = 0;
    for (const KubChannelComputationJob& j : jobs)
      sum += j.slices_done.load(std::memory_order_relaxed);
    return sum;
  };
  kub::RunOptions options;
  options.name = kub::channels_run;
  options.progress = &progress;
  kub::run_parallel(
      k, [&jobs](int32_t i) { threaded_channel_computation(&jobs[static_cast<size_t>(i)]); }, options);
  // Workers without scratch claim no slice; when none could work, the caller takes the slices left.
  if (k > 0 && next_slice.load() < m->z)
    threaded_channel_computation(&jobs[0]);
  kub_console("\n");
  if (next_slice.load() < m->z)
    return 0; // no memory to fit with anywhere: nothing appended

  for (KubRawVolumeData* map : {color.get(), fa.get(), adc.get(), iso.get()})
    KUB_MoveChannelsOfRawVolumeData(volume, map);
  return 4;
}

int16_t estimate_So_level(const KubRawVolumeData* volume) {
  if (!volume || !volume->matrix_size || volume->matrix_size->c < 1)
    return 0;
  const KubIntSize4D* m = volume->matrix_size;
  const KubIntVector3D origin{3 * m->x / 8, 3 * m->y / 8, 3 * m->z / 8};
  const KubIntSize3D size{m->x / 4, m->y / 4, m->z / 4};
  if (size.x < 1 || size.y < 1 || size.z < 1)
    return 0;
  KubIntBox3D* box = KUB_NewIntBox3D(&origin, &size);
  if (!box)
    return 0;
  kub::HistogramPtr h{KUB_GetHistogramOfChannel(volume, 0, box)};
  KUB_DeleteBox3D(box);
  if (!h || h->num_bins < 1)
    return 0;
  return static_cast<int16_t>(h->minimum + h->mode_bin);
}
