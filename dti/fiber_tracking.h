#pragma once
// Result records of fiber tracking and fiber modeling, the threaded tracking entry and the marking of
// lines against regions. A run fills one slot per seed (unpacked), then packs the pairs in seed order,
// so the result is the same whatever the thread count. The result buffer owns its pairs; a pair owns
// its two half-lines; a half-line's node and mark arrays follow its header in one block. A tracked pair
// is a single block: the pair, then both half-lines sized to their node counts. No locks: workers write
// disjoint slots.

#include "dti/tracking.h"
#include "base/owner.h"
#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct KubDtiData; // dti/dti_data.h

// Mark ids in use: 0 target regions (one bit per region), 1 avoidance regions (bit 0); 2 and 3 unused.
inline constexpr int32_t kub_num_mark_ids = 4;

// Bits of KubTrakLineBuffer::flags.
inline constexpr uint16_t kub_trakline_has_marks = 1u << 0;     // the four mark arrays are in use
inline constexpr uint16_t kub_trakline_in_pair_block = 1u << 1; // inside its pair's block, freed with it

// One half-line: the nodes tracked from a seed in one direction; node 0 is the seed. The 16-byte header
// is followed, in the same block, by the six float arrays X, Y, Z, L1, L2, L3 and the four uint16 mark
// arrays, maxNodes entries each: 32 bytes per node. Made only by the functions below; never copied.
struct KubTrakLineBuffer {
  int16_t nNodes;                          // number of valid nodes
  int16_t maxNodes;                        // slots in each array
  uint16_t mark_summary[kub_num_mark_ids]; // per mark id, OR of the bits marking gave this half-line
  uint16_t flags;                          // kub_trakline_has_marks, kub_trakline_in_pair_block
  uint16_t reserved;                       // 0; the header is 16 bytes

  KubTrakLineBuffer() = default;
  KubTrakLineBuffer(const KubTrakLineBuffer&) = delete; // the arrays would stay behind
  KubTrakLineBuffer& operator=(const KubTrakLineBuffer&) = delete;

  // [maxNodes] node positions, voxel coordinates
  float* X() { return node_array(0); }
  float* Y() { return node_array(1); }
  float* Z() { return node_array(2); }
  // [maxNodes] λ1 ≥ λ2 ≥ λ3 of the tensor at each node, mm²/s
  float* L1() { return node_array(3); }
  float* L2() { return node_array(4); }
  float* L3() { return node_array(5); }
  const float* X() const { return node_array(0); }
  const float* Y() const { return node_array(1); }
  const float* Z() const { return node_array(2); }
  const float* L1() const { return node_array(3); }
  const float* L2() const { return node_array(4); }
  const float* L3() const { return node_array(5); }
  // Mark id id: [maxNodes] entries (the first nNodes in use); nullptr until marks are added, or for an
  // id outside 0 .. kub_num_mark_ids-1.
  uint16_t* mark(int32_t id) {
    return has_mark(id) ? reinterpret_cast<uint16_t*>(node_array(6)) + mark_offset(id) : nullptr;
  }
  const uint16_t* mark(int32_t id) const {
    return has_mark(id) ? reinterpret_cast<const uint16_t*>(node_array(6)) + mark_offset(id) : nullptr;
  }

  // Array k of the block: 0 .. 5 the node arrays above, 6 the start of the mark arrays.
  float* node_array(int32_t k) {
    return reinterpret_cast<float*>(this + 1) + k * static_cast<std::ptrdiff_t>(maxNodes);
  }
  const float* node_array(int32_t k) const {
    return reinterpret_cast<const float*>(this + 1) + k * static_cast<std::ptrdiff_t>(maxNodes);
  }
  bool has_mark(int32_t id) const { return (flags & kub_trakline_has_marks) && id >= 0 && id < kub_num_mark_ids; }
  std::ptrdiff_t mark_offset(int32_t id) const { return id * static_cast<std::ptrdiff_t>(maxNodes); }
};
static_assert(sizeof(KubTrakLineBuffer) == 16, "half-line header");

// Everything tracked from one seed.
struct KubTrakLinePair {
  int16_t visible;             // 0 at creation; the study analysis sets 1 for pairs to draw
  KubVector3D seed;            // seed position
  KubTrakLineBuffer* forward;  // along +e1 of the seed tensor; nullptr when absent
  KubTrakLineBuffer* backward; // along −e1
};

// Result of one run. Unpacked: slot i is seed i's pair or nullptr. Packed: pairs[0 .. nPairs-1] hold
// the surviving pairs in seed order, the rest are nullptr.
struct KubFibeTrakBuffer {
  int32_t nSeedCandidates;     // table size
  KubVector3D* seedCandidates; // the caller's seed array; not owned
  int32_t maxNodesPerLine;
  int32_t nPairs;          // 0 until packing
  KubTrakLinePair** pairs; // [nSeedCandidates], owned with the pairs
};

// Region test of marking: non-zero when this node, or the segment from the previous node to it, meets
// the region. Called from several threads at once; must only read shared data.
using KubTrakLineCheckFunc = int32_t (*)(KubVector3D* position, KubVector3D* previous_position);

// ---- engine entries ----
// Tracks both half-lines of every seed of ft_context on up to max_num_threads threads (clamped to
// 512 handles, progress monitor included), then adds marks and packs. Prepares the context's derived
// fields first (cos_Angle_max and the rule slots). nullptr with "DTI data NOT ready\n" when dti_data is
// missing or not ready, with "insufficient memory\n" when the result cannot be made. summary_string is
// not written. Blocks until every thread has ended.
KubFibeTrakBuffer* KUBdti_FiberTracking(KubDtiData* dti_data,
                                        KubFibeTrakContext* ft_context,
                                        int32_t max_num_threads,
                                        char* summary_string);
void KUBdti_DeleteFibeTrakBuffer(KubFibeTrakBuffer* FTBdata); // ignores nullptr
// Zeroes mark id mark_id (array entries and summary) on every half-line of the packed pairs.
void KUBdti_ClearMarkOfFibeTrakBuffer(KubFibeTrakBuffer* FTBdata, int32_t mark_id);
// ORs 1 << mark_bit_id into mark mark_id of each half-line that check_func finds meeting the region
// (first mark entry and summary), on up to max_num_threads threads (at most 512).
void KUBdti_TrakLineNodeMarking(KubFibeTrakBuffer* FTBdata,
                                int32_t mark_id,
                                int32_t mark_bit_id,
                                int32_t max_num_threads,
                                KubTrakLineCheckFunc check_func);

// ---- records ----
KubTrakLineBuffer* new_trakline_buffer(int32_t maxNodes); // count 0, no marks; nullptr on failure
// Ignores nullptr, and a half-line inside a pair's block (it goes with its pair).
void delete_trakline_buffer(KubTrakLineBuffer* TLBdata);
// New half-line sized exactly to the source's node count, counted nodes copied, no marks; or nullptr.
KubTrakLineBuffer* get_packed_trakline_buffer_of(const KubTrakLineBuffer* TLBdata);
// Makes the four mark arrays present (their space is in the block already; contents undefined until
// cleared). Allocates nothing.
void add_node_mark_to_trakline_buffer(KubTrakLineBuffer* TLBdata);
KubTrakLinePair* new_trakline_pair(const KubVector3D* seed_position); // no half-lines; nullptr on failure
// One block holding the pair and packed copies of both half-lines (counted nodes, no marks; a nullptr
// half-line stays absent); nullptr on failure.
KubTrakLinePair* new_packed_trakline_pair(const KubVector3D* seed_position,
                                          const KubTrakLineBuffer* forward,
                                          const KubTrakLineBuffer* backward);
// Frees the pair with the half-lines inside its block, and each attached half-line that is not.
void delete_trakline_pair(KubTrakLinePair* TLPdata); // ignores nullptr
// Empty table of nSeedCandidates slots (0 allowed); nullptr on failure or a negative count.
KubFibeTrakBuffer* new_fibetrak_buffer(int32_t nSeedCandidates, KubVector3D* seedCandidates, int32_t maxNodesPerLine);
void delete_fibetrak_buffer(KubFibeTrakBuffer* FTBdata);       // ignores nullptr
void add_marks_to_fibetrak_buffer(KubFibeTrakBuffer* FTBdata); // every half-line of the unpacked table
// Moves the non-empty slots to the front in seed order and sets nPairs; on allocation failure prints
// "insufficient memory: pack_fibetrak_buffer()\n", keeps the old table and reports 0 pairs.
void pack_fibetrak_buffer(KubFibeTrakBuffer* FTBdata);

// Marks one half-line (used by the marking workers; exposed for modeling and tests).
void trakline_nodes_marking(KubTrakLineBuffer* TLBdata,
                            int32_t mark_id,
                            uint16_t mask,
                            KubTrakLineCheckFunc check_func);

namespace kub::tracking {
// Bytes of one half-line block of max_nodes nodes: header, node and mark arrays.
size_t trakline_bytes(int32_t max_nodes);
// Bytes of the block new_packed_trakline_pair makes for half-lines of these node counts.
size_t pair_block_bytes(int32_t forward_nodes, int32_t backward_nodes);
// Test seam: the next n pair blocks cannot be made, as under memory shortage (0 switches it off). A
// run that lost a pair so returns no result rather than one without those lines.
void refuse_pair_blocks(int32_t n);
// Workers of a tracking run for max_num_threads asked: 1 .. 511, so that the monitor fits the 512 handles.
int32_t tracking_worker_limit(int32_t max_num_threads);
// The runs as the runner's test seam names them (kub::run_faults).
inline constexpr char tracking_run[] = "fiber tracking";
inline constexpr char marking_run[] = "line marking";
} // namespace kub::tracking

namespace kub {
using FibeTrakBufferPtr = Owner<KubFibeTrakBuffer, &KUBdti_DeleteFibeTrakBuffer>;
using TrakLineBufferPtr = Owner<KubTrakLineBuffer, &delete_trakline_buffer>;
using TrakLinePairPtr = Owner<KubTrakLinePair, &delete_trakline_pair>;
} // namespace kub
