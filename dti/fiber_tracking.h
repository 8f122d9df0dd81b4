#pragma once
// Result records of fiber tracking and fiber modeling, the threaded tracking entry and the marking of
// lines against regions. A run fills one slot per seed (unpacked), then packs the pairs in seed order,
// so the result is the same whatever the thread count. The result buffer owns its pairs; a pair owns
// its two half-lines; a half-line owns its node and mark arrays. No locks: workers write disjoint slots.

#include "dti/tracking.h"
#include "volume/raw_volume.h"

#include <cstdint>
#include <memory>

struct KubDtiData; // dti/dti_data.h

// Mark ids in use: 0 target regions (one bit per region), 1 avoidance regions (bit 0); 2 and 3 unused.
inline constexpr int32_t kub_num_mark_ids = 4;

// One half-line: the nodes tracked from a seed in one direction; node 0 is the seed.
struct KubTrakLineBuffer {
  int16_t nNodes;   // number of valid nodes
  int16_t maxNodes; // slots in each array
  float* X;         // [maxNodes] node positions, voxel coordinates
  float* Y;
  float* Z;
  float* L1; // [maxNodes] λ1 ≥ λ2 ≥ λ3 of the tensor at each node, mm²/s
  float* L2;
  float* L3;
  uint16_t mark_summary[kub_num_mark_ids]; // per mark id, OR of the bits marking gave this half-line
  uint16_t* mark[kub_num_mark_ids];        // per mark id [nNodes] entries; nullptr until marks are added
};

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
void delete_trakline_buffer(KubTrakLineBuffer* TLBdata);  // ignores nullptr
// New half-line sized exactly to the source's node count, counted nodes copied, no marks; or nullptr.
KubTrakLineBuffer* get_packed_trakline_buffer_of(const KubTrakLineBuffer* TLBdata);
// Allocates the four mark arrays (node-count entries, contents undefined until cleared); on any
// failure all four stay absent.
void add_node_mark_to_trakline_buffer(KubTrakLineBuffer* TLBdata);
KubTrakLinePair* new_trakline_pair(const KubVector3D* seed_position); // no half-lines; nullptr on failure
void delete_trakline_pair(KubTrakLinePair* TLPdata);                  // ignores nullptr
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
// Workers of a tracking run for max_num_threads asked: 1 .. 511, so that the monitor fits the 512 handles.
int32_t tracking_worker_limit(int32_t max_num_threads);
// Test seam: the next count thread starts of tracking and marking runs fail as if the system refused them.
void inject_thread_start_failures(int32_t count);
} // namespace kub::tracking

namespace kub {
struct FibeTrakBufferDeleter {
  void operator()(KubFibeTrakBuffer* p) const noexcept { KUBdti_DeleteFibeTrakBuffer(p); }
};
using FibeTrakBufferPtr = std::unique_ptr<KubFibeTrakBuffer, FibeTrakBufferDeleter>;
struct TrakLineBufferDeleter {
  void operator()(KubTrakLineBuffer* p) const noexcept { delete_trakline_buffer(p); }
};
using TrakLineBufferPtr = std::unique_ptr<KubTrakLineBuffer, TrakLineBufferDeleter>;
struct TrakLinePairDeleter {
  void operator()(KubTrakLinePair* p) const noexcept { delete_trakline_pair(p); }
};
using TrakLinePairPtr = std::unique_ptr<KubTrakLinePair, TrakLinePairDeleter>;
} // namespace kub
