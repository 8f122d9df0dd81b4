// Fiber tracking result records, the threaded tracking run with its progress monitor, packing and
// the marking of half-lines against regions. Seeds are split into consecutive ranges, one per worker;
// each seed's pair goes into that seed's slot, so the packed result is the same for any thread count.

#include "dti/fiber_tracking.h"

#include "dti/computed_channels.h"
#include "dti/dti_data.h"
#include "dti/tensor.h"
#include "base/console.h"
#include "base/memory_budget.h"
#include "base/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using kub::FibeTrakBufferPtr;
using kub::TrakLineBufferPtr;

// ---- records ----

namespace {

// Six floats take 24 bytes and four uint16 marks take 8, so a block for 100 nodes needs 16 + 100 *
// 32 = 3216 bytes.
constexpr size_t k_bytes_per_node = 6 * sizeof(float) + kub_num_mark_ids * sizeof(uint16_t);
static_assert(k_bytes_per_node == 32);
// Packed blocks place the pair, a header and its arrays back to back without padding. These checks
// keep the first header aligned after the pair and the floats aligned after a header.
static_assert(sizeof(KubTrakLinePair) % alignof(KubTrakLineBuffer) == 0 &&
              sizeof(KubTrakLineBuffer) % alignof(float) == 0);

// Every record block comes from here and goes back through free_block.
void* allocate_block(size_t bytes) { return ::operator new(bytes, std::nothrow); }

// Pair blocks that could not be made, over the process's life: a run during which the count grew lost
// lines to memory shortage.
std::atomic<int64_t> g_pair_failures{0};
std::atomic<int32_t> g_refused_pairs{0}; // test seam

bool pair_block_refused() {
  return g_refused_pairs.load(std::memory_order_relaxed) > 0 &&
         g_refused_pairs.fetch_sub(1, std::memory_order_relaxed) > 0;
}
void free_block(void* block) { ::operator delete(block); }

// A half-line header at `at`, count 0, no marks.
KubTrakLineBuffer* place_trakline(void* at, int32_t maxNodes, uint16_t flags) {
  // The braces zero the header only; the node and mark arrays behind it keep whatever the memory
  // held.
  auto* tlb = new (at) KubTrakLineBuffer{};
  // The narrowing cannot lose bits: new_trakline_buffer refuses more than INT16_MAX, and packed
  // sizes come from counted_nodes, which is bounded by an int16 capacity.
  tlb->maxNodes = static_cast<int16_t>(maxNodes);
  tlb->flags = flags;
  return tlb;
}

// Bounds the stored count by the capacity before it is used for loops or copy sizes: with 100
// slots, a count of 120 reads as 100 and -1 as 0.
int32_t counted_nodes(const KubTrakLineBuffer* tlb) { return std::clamp<int32_t>(tlb->nNodes, 0, tlb->maxNodes); }

// Copies the first n nodes of from into to (whose capacity is at least n) and sets its count.
void copy_nodes(KubTrakLineBuffer* to, const KubTrakLineBuffer* from, int32_t n) {
  to->nNodes = static_cast<int16_t>(n);
  if (n <= 0)
    return;
  // The arrays are copied one at a time because their spacing is each buffer's own maxNodes. Y
  // starts at float 1000 in a source with 1000 slots, but at float 40 in a copy packed to 40.
  const size_t bytes = sizeof(float) * static_cast<size_t>(n);
  for (int32_t k = 0; k < 6; ++k)
    std::memcpy(to->node_array(k), from->node_array(k), bytes);
}

} // namespace

namespace kub::tracking {
// A negative count is taken as 0 and gives a bare header; cast to size_t directly it would become
// a huge size.
size_t trakline_bytes(int32_t max_nodes) {
  return sizeof(KubTrakLineBuffer) + k_bytes_per_node * static_cast<size_t>(std::max(max_nodes, 0));
}
// Both headers are counted even when a half-line is absent, and new_packed_trakline_pair steps
// through the block on the same assumption. The two must change together.
size_t pair_block_bytes(int32_t forward_nodes, int32_t backward_nodes) {
  return sizeof(KubTrakLinePair) + trakline_bytes(forward_nodes) + trakline_bytes(backward_nodes);
}
} // namespace kub::tracking

KubTrakLineBuffer* new_trakline_buffer(int32_t maxNodes) {
  // Counts and capacities are stored as int16, which sets the upper limit. Zero is accepted and
  // gives a header without arrays.
  if (maxNodes < 0 || maxNodes > INT16_MAX)
    return nullptr;
  void* block = allocate_block(kub::tracking::trakline_bytes(maxNodes));
  return block ? place_trakline(block, maxNodes, 0) : nullptr;
}

void delete_trakline_buffer(KubTrakLineBuffer* TLBdata) {
  // An in-block half-line starts in the middle of its pair's allocation, so handing its address to
  // free_block would be invalid.
  if (!TLBdata || (TLBdata->flags & kub_trakline_in_pair_block))
    return;
  free_block(TLBdata);
}

// The copy starts with flags 0, so it is a block of its own and must be deleted separately, even
// when the source lies inside a pair block. A nullptr result means either no source or no memory.
KubTrakLineBuffer* get_packed_trakline_buffer_of(const KubTrakLineBuffer* TLBdata) {
  if (!TLBdata)
    return nullptr;
  const int32_t n = counted_nodes(TLBdata);
  KubTrakLineBuffer* out = new_trakline_buffer(n);
  if (out)
    copy_nodes(out, TLBdata, n);
  return out;
}

// The bit is ORed in so that kub_trakline_in_pair_block survives; losing it would make
// delete_trakline_buffer free an address inside the pair's block.
void add_node_mark_to_trakline_buffer(KubTrakLineBuffer* TLBdata) {
  if (TLBdata)
    TLBdata->flags |= kub_trakline_has_marks;
}

// Without a seed position the seed stays zeroed. Half-lines attached later are separate blocks,
// which delete_trakline_pair frees through their own flags.
KubTrakLinePair* new_trakline_pair(const KubVector3D* seed_position) {
  void* block = allocate_block(sizeof(KubTrakLinePair));
  if (!block)
    return nullptr;
  auto* pair = new (block) KubTrakLinePair{};
  if (seed_position)
    pair->seed = *seed_position;
  return pair;
}

KubTrakLinePair* new_packed_trakline_pair(const KubVector3D* seed_position,
                                          const KubTrakLineBuffer* forward,
                                          const KubTrakLineBuffer* backward) {
  const int32_t nf = forward ? counted_nodes(forward) : 0;
  const int32_t nb = backward ? counted_nodes(backward) : 0;
  auto* block = pair_block_refused()
                    ? nullptr
                    : static_cast<unsigned char*>(allocate_block(kub::tracking::pair_block_bytes(nf, nb)));
  if (!block) {
    g_pair_failures.fetch_add(1, std::memory_order_relaxed); // the run must not pass for complete
    return nullptr;
  }
  auto* pair = new (block) KubTrakLinePair{};
  if (seed_position)
    pair->seed = *seed_position;
  unsigned char* at = block + sizeof(KubTrakLinePair);
  if (forward) {
    pair->forward = place_trakline(at, nf, kub_trakline_in_pair_block);
    copy_nodes(pair->forward, forward, nf);
  }
  at += kub::tracking::trakline_bytes(nf);
  if (backward) {
    pair->backward = place_trakline(at, nb, kub_trakline_in_pair_block);
    copy_nodes(pair->backward, backward, nb);
  }
  return pair;
}

void delete_trakline_pair(KubTrakLinePair* TLPdata) {
  if (!TLPdata)
    return;
  // The half-lines go first because their flags are read to decide who frees them, and for a
  // packed pair those flags lie in the block released last.
  delete_trakline_buffer(TLPdata->forward); // nothing for a half-line inside the block
  delete_trakline_buffer(TLPdata->backward);
  free_block(TLPdata);
}

KubFibeTrakBuffer* new_fibetrak_buffer(int32_t nSeedCandidates, KubVector3D* seedCandidates, int32_t maxNodesPerLine) {
  if (nSeedCandidates < 0)
    return nullptr;
  // Held by the owning pointer so that a failed table allocation below also frees this record; the
  // deleter copes with pairs still being nullptr.
  FibeTrakBufferPtr ftb{new (std::nothrow) KubFibeTrakBuffer{}};
  if (!ftb)
    return nullptr;
  // The trailing parentheses null every slot, so seeds without a result read as absent and the
  // buffer can be deleted at any stage. The extra slot means that zero seeds still give a table
  // with one null entry.
  ftb->pairs = new (std::nothrow) KubTrakLinePair*[static_cast<size_t>(nSeedCandidates) + 1]();
  if (!ftb->pairs)
    return nullptr;
  ftb->nSeedCandidates = nSeedCandidates;
  ftb->seedCandidates = seedCandidates;
  ftb->maxNodesPerLine = maxNodesPerLine;
  return ftb.release();
}

void delete_fibetrak_buffer(KubFibeTrakBuffer* FTBdata) {
  if (!FTBdata)
    return;
  if (FTBdata->pairs) {
    // Runs over the table size rather than nPairs, so it works before and after packing: unpacked
    // tables have gaps, and packed ones end in nullptr.
    for (int32_t i = 0; i < FTBdata->nSeedCandidates; ++i)
      delete_trakline_pair(FTBdata->pairs[i]);
    delete[] FTBdata->pairs;
  }
  delete FTBdata;
}

void KUBdti_DeleteFibeTrakBuffer(KubFibeTrakBuffer* FTBdata) { delete_fibetrak_buffer(FTBdata); }

void add_marks_to_fibetrak_buffer(KubFibeTrakBuffer* FTBdata) {
  if (!FTBdata || !FTBdata->pairs)
    return;
  // nPairs is still 0 when the tracking run calls this, so the loop has to cover the whole table.
  for (int32_t i = 0; i < FTBdata->nSeedCandidates; ++i) {
    KubTrakLinePair* p = FTBdata->pairs[i];
    if (!p)
      continue;
    add_node_mark_to_trakline_buffer(p->forward);
    add_node_mark_to_trakline_buffer(p->backward);
  }
}

void pack_fibetrak_buffer(KubFibeTrakBuffer* FTBdata) {
  if (!FTBdata || !FTBdata->pairs)
    return;
  const size_t n = static_cast<size_t>(FTBdata->nSeedCandidates);
  auto* packed = new (std::nothrow) KubTrakLinePair*[n + 1]();
  if (!packed) {
    // The unpacked table stays in place and can still be deleted, but a count of 0 keeps the
    // marking functions from treating its gapped slots as packed pairs.
    FTBdata->nPairs = 0;
    kub_console("insufficient memory: pack_fibetrak_buffer()\n");
    return;
  }
  int32_t count = 0;
  // Slots {A, null, B, null} become {A, B, null, null} with a count of 2. The tail is null because
  // the new table was created zeroed.
  for (size_t i = 0; i < n; ++i)
    if (FTBdata->pairs[i])
      packed[count++] = FTBdata->pairs[i];
  // Only the pointer table is deleted; the pairs themselves now belong to the new table.
  delete[] FTBdata->pairs;
  FTBdata->pairs = packed;
  FTBdata->nPairs = count;
}

// ---- marking ----

void KUBdti_ClearMarkOfFibeTrakBuffer(KubFibeTrakBuffer* FTBdata, int32_t mark_id) {
  if (!FTBdata || !FTBdata->pairs || mark_id < 0 || mark_id >= kub_num_mark_ids)
    return;
  // Limited to nPairs, so calling this on a buffer that has not been packed changes nothing.
  for (int32_t i = 0; i < FTBdata->nPairs; ++i) {
    KubTrakLinePair* p = FTBdata->pairs[i];
    if (!p)
      continue;
    for (KubTrakLineBuffer* tlb : {p->forward, p->backward}) {
      if (!tlb)
        continue;
      // Mark arrays have undefined contents when they are first made present, and marking ORs into
      // entry 0. A clear of this mark id is therefore needed before the first marking; entries
      // past the node count are left alone.
      if (uint16_t* m = tlb->mark(mark_id))
        std::memset(m, 0, sizeof(uint16_t) * static_cast<size_t>(counted_nodes(tlb)));
      tlb->mark_summary[mark_id] = 0;
    }
  }
}

void trakline_nodes_marking(KubTrakLineBuffer* TLBdata,
                            int32_t mark_id,
                            uint16_t mask,
                            KubTrakLineCheckFunc check_func) {
  // The node count test also protects the read of node 0 below.
  if (!TLBdata || !check_func || mark_id < 0 || mark_id >= kub_num_mark_ids || TLBdata->nNodes <= 0)
    return;
  const float* x = TLBdata->X();
  const float* y = TLBdata->Y();
  const float* z = TLBdata->Z();
  // Node 0 has no predecessor, so it is passed as its own previous position and its segment has
  // zero length.
  KubVector3D previous{x[0], y[0], z[0]};
  const int32_t count = counted_nodes(TLBdata);
  for (int32_t n = 0; n < count; ++n) {
    KubVector3D current{x[n], y[n], z[n]};
    // Nodes are tested in order from the seed outwards, and the first hit ends the walk because
    // the mark describes the half-line as a whole. Entry 0 receives the bit whichever node met the
    // region, so a hit at node 17 still sets m[0].
    if (check_func(&current, &previous)) {
      if (uint16_t* m = TLBdata->mark(mark_id))
        m[0] |= mask;
      // The summary is updated even when the mark arrays are absent; mark() then returns nullptr
      // and only the entry is skipped.
      TLBdata->mark_summary[mark_id] |= mask;
      return;
    }
    previous = current;
  }
}

// ---- threaded tracking ----

namespace {

constexpr int32_t k_max_thread_handles = 512; // thread table of one run, progress monitor included

struct TrackingWorker {
  KubDtiData* dti_data = nullptr;
  KubFibeTrakBuffer* result = nullptr;
  const KubFibeTrakContext* ft_context = nullptr;
  const KubDtiPseudoInverse* pinv = nullptr;
  const kub::tracking::InterleavedChannels* interleaved = nullptr; // or nullptr: channel by channel
  int32_t first = 0;                                               // first seed index
  int32_t last = -1;                                               // last seed index, inclusive
  std::atomic<int32_t> progress{0};                                // seeds finished by this worker
  bool needs_rerun = false; // scratch failed: the calling thread runs the range after the run
};

// Runs seeds first..last of w; 1, or 0 when the scratch records cannot be made (nothing done then).
int32_t run_seed_range(TrackingWorker& w, bool report_progress) {
  const KubDtiData* dti = w.dti_data;
  if (kub::scratch_allocation_refused()) {
    kub_console("insufficient memory\n");
    return 0;
  }
  // Several half-lines side by side with batched fits where the shared pseudo-inverse serves the data;
  // else seed by seed.
  if (w.pinv && kub::tracking::track_seed_range(dti,
                                                w.pinv,
                                                w.interleaved,
                                                w.ft_context,
                                                w.first,
                                                w.last,
                                                w.result->pairs,
                                                report_progress ? &w.progress : nullptr))
    return 1;
  const int32_t capacity = std::clamp<int32_t>(w.ft_context->maxNodesPerLine, 1, INT16_MAX);
  // The two half-lines of a seed grow in these, then go into the seed's pair block.
  TrakLineBufferPtr forward{new_trakline_buffer(capacity)};
  TrakLineBufferPtr backward{new_trakline_buffer(capacity)};
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(dti->num_DTI_channels, dti->num_So_channels)};
  auto sampler = std::unique_ptr<kub::tracking::TensorSampler>(new (std::nothrow) kub::tracking::TensorSampler);
  if (!forward || !backward || !dt || !sampler) {
    kub_console("insufficient memory\n");
    return 0;
  }
  if (!sampler->bind(dti, w.pinv, w.interleaved))
    return 1; // checked at run start; never sample unbound channels
  if (w.pinv)
    KUBdti_AttachPseudoInverse(dt.get(), w.pinv);
  for (int32_t i = w.first; i <= w.last; ++i) {
    w.result->pairs[i] = kub::tracking::track_seed(
        *sampler, forward.get(), backward.get(), dt.get(), w.ft_context, &w.ft_context->seedCandidates[i]);
    if (report_progress)
      w.progress.store(i - w.first + 1, std::memory_order_relaxed);
  }
  return 1;
}

// An exception leaving a thread function would end the program, so every failure is turned into
// needs_rerun here. The full range size is reported even then: seeds 100 to 199 store 100.
void threaded_fiber_tracking(TrackingWorker* w) noexcept {
  try {
    if (!run_seed_range(*w, true)) {
      w->needs_rerun = true;
      w->progress.store(w->last - w->first + 1, std::memory_order_relaxed); // the monitor must not wait
    }
  } catch (...) {
    w->needs_rerun = true;
    w->progress.store(w->last - w->first + 1, std::memory_order_relaxed);
  }
}

// A rule that is on with a NaN limit would silently never stop anything (comparisons with NaN are
// false), and a NaN seed or step makes lines whose every node is NaN: refused before the run.
std::string tracking_settings_not_finite(const KubFibeTrakContext& c, int32_t nseeds) {
  const KubDiffusionTensorLimits& l = c.limits;
  const struct {
    int32_t on;
    float value;
    const char* name;
  } limits[] = {{l.use_FA_min, l.FA_min, "FA_min"},
                {l.use_ADC_max, l.ADC_max, "ADC_max"},
                {l.use_So_min, l.So_min, "So_min"},
                {l.use_So_max, l.So_max, "So_max"},
                {l.use_Angle_max, l.Angle_max, "Angle_max"}};
  char text[128];
  for (const auto& r : limits)
    if (r.on && !std::isfinite(r.value)) {
      std::snprintf(text, sizeof text, "%s is %g", r.name, static_cast<double>(r.value));
      return text;
    }
  if (!std::isfinite(c.pitch)) {
    std::snprintf(text, sizeof text, "step length is %g", static_cast<double>(c.pitch));
    return text;
  }
  for (int32_t i = 0; i < nseeds; ++i) {
    const KubVector3D& p = c.seedCandidates[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      std::snprintf(text,
                    sizeof text,
                    "seed %d is (%g, %g, %g)",
                    i + 1,
                    static_cast<double>(p.x),
                    static_cast<double>(p.y),
                    static_cast<double>(p.z));
      return text;
    }
  }
  return {};
}

bool dti_data_is_usable(const KubDtiData* d) {
  if (!d || d->ready != 1 || !d->volume || !d->volume->matrix_size)
    return false;
  const KubRawVolumeData* v = d->volume;
  // At least one diffusion channel must follow the So channels: 1 So and 7 in total passes, 1 and
  // 1 does not. The bound by matrix_size->c also keeps the loop below within the volume's
  // channels.
  if (d->num_So_channels < 1 || d->num_DTI_channels <= d->num_So_channels || d->num_DTI_channels > v->matrix_size->c)
    return false;
  for (int32_t ch = 0; ch < d->num_DTI_channels; ++ch)
    if (v->voxel_unit[ch] != KUB_VOXEL_UNIT_SINT16)
      return false;
  return true;
}

} // namespace

namespace kub::tracking {
int32_t tracking_worker_limit(int32_t max_num_threads) {
  // 512 handles hold the workers and the monitor: never more than 511 workers.
  return std::clamp<int32_t>(max_num_threads, 1, k_max_thread_handles - 1);
}
} // namespace kub::tracking

KubFibeTrakBuffer* KUBdti_FiberTracking(KubDtiData* dti_data,
                                        KubFibeTrakContext* ft_context,
                                        int32_t max_num_threads,
                                        char* /*summary_string*/) {
  try {
    if (!dti_data_is_usable(dti_data) || !ft_context) {
      kub_console("DTI data NOT ready\n");
      return nullptr;
    }
    const int32_t nseeds = ft_context->seedCandidates ? std::max(ft_context->nSeedCandidates, 0) : 0;
    const int64_t failures_before = g_pair_failures.load(std::memory_order_relaxed);
    const std::string refused = tracking_settings_not_finite(*ft_context, nseeds);
    if (!refused.empty()) {
      kub::report(kub::Level::error, "Err: fiber tracking refused: %s\n", refused.c_str());
      return nullptr;
    }
    // What the run takes before its first line: the seed tables (unpacked and packed), the interleaved
    // channel copy and the workers' scratch. Beyond what is available, it would fail half-way.
    {
      const int64_t voxels = KUB_GetNumberOfVoxels(dti_data->volume);
      const int32_t workers = kub::tracking::tracking_worker_limit(max_num_threads);
      const uint64_t need =
          2 * sizeof(KubTrakLinePair*) * (static_cast<uint64_t>(nseeds) + 1) +
          (kub::tracking::uses_interleaved_channels(nseeds, voxels)
               ? static_cast<uint64_t>(voxels) * kub::tracking::interleaved_stride(dti_data->num_DTI_channels) *
                     sizeof(int16_t)
               : 0) +
          static_cast<uint64_t>(workers) * kub::tracking::tracking_lanes *
              (2 * kub::tracking::trakline_bytes(std::max(ft_context->maxNodesPerLine, 1)) +
               sizeof(kub::tracking::TensorSampler));
      const std::string shortage = kub::memory_shortage("fiber tracking of " + std::to_string(nseeds) + " seeds", need);
      if (!shortage.empty()) {
        kub::report(kub::Level::error, "Err: %s\n", shortage.c_str());
        return nullptr;
      }
    }
    FibeTrakBufferPtr result{new_fibetrak_buffer(nseeds, ft_context->seedCandidates, ft_context->maxNodesPerLine)};
    if (!result) {
      kub_console("insufficient memory\n");
      return nullptr;
    }
    const int32_t max_workers = kub::tracking::tracking_worker_limit(max_num_threads);
    prepare_fibetrak_context(ft_context);
    // One pseudo-inverse for the whole run, shared read-only by every worker.
    kub::PseudoInversePtr pinv{KUBdti_NewPseudoInverseOfDesignMatrix(dti_data)};
    std::unique_ptr<kub::tracking::InterleavedChannels> interleaved;
    // The planar channels may go once copied only where nothing falls back to them: every fit through
    // the shared pseudo-inverse and the copy.
    const bool release = kub::tracking::take_channel_release(dti_data) && pinv && pinv->pinv &&
                         KUBdti_CheckPseudoInverseMatchesSetting(pinv.get(), dti_data);
    if (kub::tracking::uses_interleaved_channels(nseeds, KUB_GetNumberOfVoxels(dti_data->volume)))
      interleaved = kub::tracking::make_interleaved_channels(dti_data, max_workers, release);

    std::vector<int32_t> counts(static_cast<size_t>(max_workers), 0);
    const int32_t n_workers =
        nseeds > 0 ? distribute_objects_to_threads_optimally(nseeds, max_workers, counts.data()) : 0;
    std::vector<TrackingWorker> workers(static_cast<size_t>(n_workers));
    int32_t next = 0;
    for (int32_t t = 0; t < n_workers; ++t) {
      TrackingWorker& w = workers[static_cast<size_t>(t)];
      w.dti_data = dti_data;
      w.result = result.get();
      w.ft_context = ft_context;
      w.pinv = pinv.get();
      w.interleaved = interleaved.get();
      w.first = next;
      w.last = next + counts[static_cast<size_t>(t)] - 1;
      next += counts[static_cast<size_t>(t)];
    }

    kub::RunProgress progress;
    progress.text = "\rFiber tracking %d%% completed";
    progress.total = nseeds;
    progress.done = [&workers] {
      int32_t sum = 0;
      for (const TrackingWorker& w : workers)
        sum += w.progress.load(std::memory_order_relaxed);
      return sum;
    };
    kub::RunOptions options;
    options.name = kub::tracking::tracking_run;
    options.progress = &progress;
    kub::run_parallel(
        n_workers, [&workers](int32_t t) { threaded_fiber_tracking(&workers[static_cast<size_t>(t)]); }, options);
    for (TrackingWorker& w : workers)
      if (w.needs_rerun)
        run_seed_range(w, false);
    interleaved.reset(); // nothing samples from here on; gone before packing makes its second table
    kub_console("\n");
    if (g_pair_failures.load(std::memory_order_relaxed) != failures_before) {
      // Some seeds' lines could not be stored: a result without them would be a wrong one.
      kub::report(kub::Level::error, "insufficient memory: lines of the run could not be stored\n");
      return nullptr;
    }

    add_marks_to_fibetrak_buffer(result.get());
    int32_t stored = 0;
    for (int32_t i = 0; i < nseeds; ++i)
      stored += result->pairs[i] != nullptr;
    pack_fibetrak_buffer(result.get());
    if (result->nPairs != stored) // the packed table could not be made (line printed)
      return nullptr;
    return result.release();
  } catch (...) {
    kub_console("insufficient memory\n");
    return nullptr;
  }
}

// ---- threaded marking ----

namespace {

struct MarkingWorker {
  KubFibeTrakBuffer* result = nullptr;
  int32_t first = 0;
  int32_t last = -1;
  int32_t mark_id = 0;
  int32_t mark_bit_id = 0;
  std::atomic<int32_t> progress{0};
  KubTrakLineCheckFunc check_func = nullptr;
};

// Bit 3 gives mask 8, while a negative bit gives 0. Being noexcept, this ends the program if
// check_func throws.
void threaded_line_nodes_marking(MarkingWorker* w) noexcept {
  // Bits beyond the 16-bit summaries (mark_bit_id 16 and up) mark nothing.
  const auto mask = static_cast<uint16_t>(w->mark_bit_id >= 0 && w->mark_bit_id < 16 ? 1u << w->mark_bit_id : 0u);
  for (int32_t i = w->first; i <= w->last; ++i) {
    KubTrakLinePair* p = w->result->pairs[i];
    if (p) {
      // Each half-line is tested on its own, so one side of a pair can be marked while the other
      // is not.
      trakline_nodes_marking(p->forward, w->mark_id, mask, w->check_func);
      trakline_nodes_marking(p->backward, w->mark_id, mask, w->check_func);
    }
    w->progress.store(i - w->first + 1, std::memory_order_relaxed);
  }
}

} // namespace

void KUBdti_TrakLineNodeMarking(KubFibeTrakBuffer* FTBdata,
                                int32_t mark_id,
                                int32_t mark_bit_id,
                                int32_t max_num_threads,
                                KubTrakLineCheckFunc check_func) {
  if (!FTBdata || !FTBdata->pairs || !check_func || mark_id < 0 || mark_id >= kub_num_mark_ids)
    return;
  const int32_t npairs = FTBdata->nPairs;
  if (npairs <= 0)
    return;
  try {
    const int32_t max_workers = std::clamp<int32_t>(max_num_threads, 1, k_max_thread_handles);
    std::vector<int32_t> counts(static_cast<size_t>(max_workers), 0);
    const int32_t n_workers = distribute_objects_to_threads_optimally(npairs, max_workers, counts.data());
    std::vector<MarkingWorker> workers(static_cast<size_t>(n_workers));
    int32_t next = 0;
    for (int32_t t = 0; t < n_workers; ++t) {
      MarkingWorker& w = workers[static_cast<size_t>(t)];
      w.result = FTBdata;
      w.first = next;
      w.last = next + counts[static_cast<size_t>(t)] - 1;
      w.mark_id = mark_id;
      w.mark_bit_id = mark_bit_id;
      w.check_func = check_func;
      next += counts[static_cast<size_t>(t)];
    }
    kub::RunOptions options;
    options.name = kub::tracking::marking_run;
    options.caller_runs_last = n_workers == 1; // one range: no thread needed
    kub::run_parallel(
        n_workers, [&workers](int32_t t) { threaded_line_nodes_marking(&workers[static_cast<size_t>(t)]); }, options);
  } catch (...) {
    kub_console("insufficient memory\n");
  }
}

namespace kub::tracking {
void refuse_pair_blocks(int32_t n) { g_refused_pairs.store(n > 0 ? n : 0, std::memory_order_relaxed); }
} // namespace kub::tracking
