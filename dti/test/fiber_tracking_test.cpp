// Fiber tracking results: half-line, pair and buffer records, packing in seed order, marks and their
// clearing, threaded marking, and whole tracking runs: readiness, zero seeds, progress lines, the
// thread limit, and output that is byte-identical for any thread count.

#include "dti/dti_data.h"
#include "dti/fiber_tracking.h"
#include "dti/tracking.h"
#include "base/parallel_run.h"
#include "dti/tensor.h"
#include "tracking_test_support.h"
#include "base/console.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kub::trk_test;

// A half-line with nodes at x = x0, x0 + 1, ... (y = z = 0) and λ values 1, 2, 3.
KubTrakLineBuffer* make_line(int32_t n, float x0, int32_t capacity = 0) {
  KubTrakLineBuffer* l = new_trakline_buffer(capacity ? capacity : n);
  for (int32_t k = 0; k < n; ++k) {
    l->X()[k] = x0 + static_cast<float>(k);
    l->Y()[k] = 0.0f;
    l->Z()[k] = 0.0f;
    l->L1()[k] = 1.0f;
    l->L2()[k] = 2.0f;
    l->L3()[k] = 3.0f;
  }
  l->nNodes = static_cast<int16_t>(n);
  return l;
}

// A packed, marked result whose pair i has halves of lengths[i] nodes starting at x = 0 (forward)
// and x = -lengths[i] (backward).
kub::FibeTrakBufferPtr make_result(const std::vector<int32_t>& lengths) {
  kub::FibeTrakBufferPtr r{new_fibetrak_buffer(static_cast<int32_t>(lengths.size()), nullptr, 16)};
  for (size_t i = 0; i < lengths.size(); ++i) {
    const KubVector3D seed{static_cast<float>(i), 0, 0};
    KubTrakLinePair* p = new_trakline_pair(&seed);
    p->forward = make_line(lengths[i], 0.0f);
    p->backward = make_line(lengths[i], -static_cast<float>(lengths[i]));
    r->pairs[i] = p;
  }
  add_marks_to_fibetrak_buffer(r.get());
  pack_fibetrak_buffer(r.get());
  return r;
}

// ---- records ----

// Node j of array k (mark id id): a value no other array or node holds (marks: none of the other ids at
// any offset).
float node_value(int32_t k, int32_t j) { return static_cast<float>(8 * j + k); }
uint16_t mark_value(int32_t id, int32_t j) { return static_cast<uint16_t>(4 * j + id); }

void fill_nodes(KubTrakLineBuffer* l, int32_t n) {
  for (int32_t k = 0; k < 6; ++k)
    for (int32_t j = 0; j < n; ++j)
      l->node_array(k)[j] = node_value(k, j);
  l->nNodes = static_cast<int16_t>(n);
}

// The first n nodes of every array of l hold fill_nodes' values.
void expect_nodes(const KubTrakLineBuffer* l, int32_t n) {
  const float* arrays[6] = {l->X(), l->Y(), l->Z(), l->L1(), l->L2(), l->L3()};
  for (int32_t k = 0; k < 6; ++k)
    for (int32_t j = 0; j < n; ++j)
      ASSERT_EQ(arrays[k][j], node_value(k, j)) << "array " << k << " node " << j;
}

void fill_marks(KubTrakLineBuffer* l) {
  for (int32_t id = 0; id < kub_num_mark_ids; ++id)
    for (int32_t j = 0; j < l->maxNodes; ++j)
      l->mark(id)[j] = mark_value(id, j);
}

void expect_marks(const KubTrakLineBuffer* l) {
  for (int32_t id = 0; id < kub_num_mark_ids; ++id) {
    ASSERT_NE(l->mark(id), nullptr) << id;
    for (int32_t j = 0; j < l->maxNodes; ++j)
      ASSERT_EQ(l->mark(id)[j], mark_value(id, j)) << "mark " << id << " node " << j;
  }
}

void expect_no_marks(const KubTrakLineBuffer* l) {
  for (int32_t id = -1; id <= kub_num_mark_ids; ++id)
    EXPECT_EQ(l->mark(id), nullptr) << id;
}

TEST(TrakLineRecords, PackedCopyHoldsExactlyTheCountedNodes) {
  kub::TrakLineBufferPtr src{new_trakline_buffer(12)};
  ASSERT_TRUE(src);
  fill_nodes(src.get(), 12);
  src->nNodes = 5; // beyond the count: not copied
  add_node_mark_to_trakline_buffer(src.get());
  src->mark_summary[0] = 7;
  kub::TrakLineBufferPtr copy{get_packed_trakline_buffer_of(src.get())};
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->nNodes, 5);
  EXPECT_EQ(copy->maxNodes, 5);
  expect_nodes(copy.get(), 5);
  expect_no_marks(copy.get());
  EXPECT_EQ(copy->mark_summary[0], 0);

  add_node_mark_to_trakline_buffer(copy.get());
  fill_marks(copy.get());
  expect_nodes(copy.get(), 5); // the mark arrays lie beside the node arrays, not over them
  expect_marks(copy.get());
  add_node_mark_to_trakline_buffer(copy.get()); // again: still present
  EXPECT_NE(copy->mark(3), nullptr);
  EXPECT_EQ(copy->mark(kub_num_mark_ids), nullptr);
  EXPECT_EQ(copy->mark(-1), nullptr);

  EXPECT_EQ(new_trakline_buffer(-1), nullptr);
  EXPECT_EQ(new_trakline_buffer(40000), nullptr); // beyond the 16-bit node count
  delete_trakline_buffer(nullptr);
  delete_trakline_pair(nullptr);
  delete_fibetrak_buffer(nullptr);
  KUBdti_DeleteFibeTrakBuffer(nullptr);
}

TEST(TrakLineRecords, EveryArrayHoldsItsFullCapacity) {
  // Each array written over all its slots and read back: arrays that overlap, or a block shorter than
  // its arrays (the address sanitizer sees that), show here. Capacity 0 is a header only.
  for (int32_t capacity : {0, 1, 7, 160, INT16_MAX}) {
    SCOPED_TRACE(capacity);
    kub::TrakLineBufferPtr l{new_trakline_buffer(capacity)};
    ASSERT_TRUE(l);
    EXPECT_EQ(l->nNodes, 0);
    EXPECT_EQ(l->maxNodes, capacity);
    expect_no_marks(l.get());
    fill_nodes(l.get(), capacity);
    add_node_mark_to_trakline_buffer(l.get());
    fill_marks(l.get());
    expect_nodes(l.get(), capacity);
    expect_marks(l.get());
    kub::TrakLineBufferPtr copy{get_packed_trakline_buffer_of(l.get())};
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->nNodes, capacity);
    expect_nodes(copy.get(), capacity);
  }
  // An empty half-line: marking and clearing find nothing to do.
  kub::FibeTrakBufferPtr r{new_fibetrak_buffer(1, nullptr, 16)};
  const KubVector3D seed{1, 2, 3};
  r->pairs[0] = new_trakline_pair(&seed);
  r->pairs[0]->forward = new_trakline_buffer(0);
  add_marks_to_fibetrak_buffer(r.get());
  pack_fibetrak_buffer(r.get());
  ASSERT_EQ(r->nPairs, 1);
  KUBdti_ClearMarkOfFibeTrakBuffer(r.get(), 0);
  KUBdti_TrakLineNodeMarking(r.get(), 0, 0, 2, [](KubVector3D*, KubVector3D*) -> int32_t { return 1; });
  EXPECT_EQ(r->pairs[0]->forward->mark_summary[0], 0);
}

TEST(TrakLineRecords, PairBlockHoldsBothHalvesSizedToTheirCounts) {
  constexpr int32_t k_capacity = 12; // of the lines the halves are copied from
  struct Case {
    const char* name;
    int32_t forward, backward; // nodes; -1: no half-line
  };
  const Case cases[] = {
      {"one node each", 1, 1},
      {"full lines", k_capacity, k_capacity},
      {"different lengths", 3, 9},
      {"empty backward", 4, 0},
      {"no backward", 5, -1},
      {"no forward", -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kub::TrakLineBufferPtr f{new_trakline_buffer(k_capacity)};
    kub::TrakLineBufferPtr b{new_trakline_buffer(k_capacity)};
    fill_nodes(f.get(), std::max(c.forward, 0));
    fill_nodes(b.get(), std::max(c.backward, 0));
    const KubVector3D seed{4.5f, 5.5f, 6.5f};
    kub::TrakLinePairPtr p{
        new_packed_trakline_pair(&seed, c.forward < 0 ? nullptr : f.get(), c.backward < 0 ? nullptr : b.get())};
    ASSERT_TRUE(p);
    EXPECT_EQ(std::memcmp(&p->seed, &seed, sizeof seed), 0);
    EXPECT_EQ(p->visible, 0);
    EXPECT_EQ(p->forward == nullptr, c.forward < 0);
    EXPECT_EQ(p->backward == nullptr, c.backward < 0);
    KubTrakLineBuffer* halves[2] = {p->forward, p->backward};
    const int32_t counts[2] = {c.forward, c.backward};
    for (KubTrakLineBuffer* h : halves) {
      if (!h)
        continue;
      expect_no_marks(h);
      add_node_mark_to_trakline_buffer(h);
      fill_marks(h);
    }
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(s == 0 ? "forward" : "backward");
      if (!halves[s])
        continue;
      EXPECT_EQ(halves[s]->nNodes, counts[s]);
      EXPECT_EQ(halves[s]->maxNodes, counts[s]);
      expect_nodes(halves[s], counts[s]); // filling the other half's marks touched nothing here
      expect_marks(halves[s]);
      delete_trakline_buffer(halves[s]); // a half inside the block goes with its pair only
    }
  }
  kub::TrakLinePairPtr bare{new_packed_trakline_pair(nullptr, nullptr, nullptr)};
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->forward, nullptr);
  EXPECT_EQ(bare->backward, nullptr);
}

TEST(TrakLineRecords, HalfLinesFromOutsideAreFreedWithThePair) {
  // Block pairs and bare ones, their halves left in the block, attached from new_trakline_buffer or
  // get_packed_trakline_buffer_of, or replaced: the leak checker and the address sanitizer see a half
  // freed twice or not at all.
  const KubVector3D seed{1, 1, 1};
  kub::TrakLineBufferPtr line{make_line(4, 0.0f, 8)};
  struct Case {
    const char* name;
    bool block;           // new_packed_trakline_pair with both halves, else new_trakline_pair
    bool replace_forward; // forward replaced by (or set to) an outside half-line
    bool attach_backward; // backward likewise
  };
  const Case cases[] = {
      {"bare pair, both outside", false, true, true},
      {"bare pair, forward only", false, true, false},
      {"block pair, untouched", true, false, false},
      {"block pair, forward replaced", true, true, false},
      {"block pair, both replaced", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KubTrakLinePair* p = c.block ? new_packed_trakline_pair(&seed, line.get(), line.get()) : new_trakline_pair(&seed);
    ASSERT_NE(p, nullptr);
    if (c.replace_forward)
      p->forward = get_packed_trakline_buffer_of(line.get());
    if (c.attach_backward) {
      p->backward = make_line(3, 7.0f);
      add_node_mark_to_trakline_buffer(p->backward);
    }
    if (p->forward) {
      EXPECT_EQ(p->forward->nNodes, 4);
      EXPECT_EQ(p->forward->X()[3], 3.0f);
    }
    if (c.attach_backward) {
      EXPECT_EQ(p->backward->X()[2], 9.0f);
    }
    delete_trakline_pair(p);
  }
}

TEST(TrakLineRecords, PackingKeepsSeedOrderAndDropsEmptySlots) {
  KubVector3D seeds[6] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}};
  kub::FibeTrakBufferPtr r{new_fibetrak_buffer(6, seeds, 20)};
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nPairs, 0);
  EXPECT_EQ(r->seedCandidates, seeds);
  EXPECT_EQ(r->maxNodesPerLine, 20);
  for (int i : {1, 2, 4}) {
    r->pairs[i] = new_trakline_pair(&seeds[i]);
    r->pairs[i]->forward = make_line(3, 0.0f);
    // pair 4 has only one half-line: marks go to the half that exists
    if (i != 4)
      r->pairs[i]->backward = make_line(2, 0.0f);
  }
  add_marks_to_fibetrak_buffer(r.get());
  pack_fibetrak_buffer(r.get());
  ASSERT_EQ(r->nPairs, 3);
  const float want[] = {1, 2, 4};
  for (int j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(r->pairs[j]->seed.x, want[j]);
    EXPECT_NE(r->pairs[j]->forward->mark(0), nullptr);
  }
  for (int j = 3; j < 6; ++j)
    EXPECT_EQ(r->pairs[j], nullptr);

  kub::FibeTrakBufferPtr empty{new_fibetrak_buffer(0, nullptr, 160)};
  ASSERT_TRUE(empty);
  pack_fibetrak_buffer(empty.get());
  EXPECT_EQ(empty->nPairs, 0);
  EXPECT_EQ(new_fibetrak_buffer(-3, nullptr, 160), nullptr);
}

// ---- marking ----

std::atomic<int32_t> g_calls{0};
std::atomic<float> g_region_x{0.0f};

// Meets the region when the node lies at or beyond x = g_region_x; records what it was given.
int32_t beyond_x(KubVector3D* position, KubVector3D* previous) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  // previous is the node before, or the node itself at node 0
  if (position->x != previous->x && position->x != previous->x + 1.0f)
    return 0;
  return position->x >= g_region_x.load() ? 1 : 0;
}

TEST(TrakLineMarking, MarksFirstEntryAndSummaryAndStopsAtFirstHit) {
  struct Case {
    const char* name;
    float region_x;
    int32_t calls; // nodes examined on the 6-node line x = 0..5
    uint16_t mark; // summary and first entry after marking with bit 3
  };
  const Case cases[] = {
      {"node 0 inside", -10.0f, 1, 1u << 3},
      {"node 4 inside", 4.0f, 5, 1u << 3},
      {"never inside", 100.0f, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kub::TrakLineBufferPtr l{make_line(6, 0.0f)};
    add_node_mark_to_trakline_buffer(l.get());
    std::memset(l->mark(0), 0, 6 * sizeof(uint16_t));
    l->mark_summary[0] = 0;
    g_region_x = c.region_x;
    g_calls = 0;
    trakline_nodes_marking(l.get(), 0, static_cast<uint16_t>(1u << 3), beyond_x);
    EXPECT_EQ(g_calls.load(), c.calls);
    EXPECT_EQ(l->mark_summary[0], c.mark);
    EXPECT_EQ(l->mark(0)[0], c.mark);
    for (int k = 1; k < 6; ++k)
      EXPECT_EQ(l->mark(0)[k], 0);
  }
  // A half-line without mark arrays still gets its summary.
  kub::TrakLineBufferPtr bare{make_line(3, 0.0f)};
  bare->mark_summary[1] = 0;
  g_region_x = 0.0f;
  trakline_nodes_marking(bare.get(), 1, 1, beyond_x);
  EXPECT_EQ(bare->mark_summary[1], 1);
}

TEST(TrakLineMarking, ThreadedMarkingBitsAndClearing) {
  std::vector<int32_t> lengths;
  for (int i = 0; i < 37; ++i)
    lengths.push_back(1 + i % 9);
  kub::FibeTrakBufferPtr r = make_result(lengths);
  ASSERT_EQ(r->nPairs, 37);
  for (int32_t id : {0, 1})
    KUBdti_ClearMarkOfFibeTrakBuffer(r.get(), id);
  g_region_x = 5.0f; // forward halves of 6 nodes or more reach x = 5; backward halves never do
  for (int32_t threads : {1, 4, 1000}) {
    SCOPED_TRACE(threads);
    KUBdti_ClearMarkOfFibeTrakBuffer(r.get(), 0);
    KUBdti_TrakLineNodeMarking(r.get(), 0, 15, threads, beyond_x); // bit 15: the highest usable
    KUBdti_TrakLineNodeMarking(r.get(), 0, 16, threads, beyond_x); // beyond the summary: marks nothing
    for (int32_t j = 0; j < r->nPairs; ++j) {
      const KubTrakLinePair* p = r->pairs[j];
      const uint16_t want = p->forward->nNodes >= 6 ? 0x8000 : 0;
      ASSERT_EQ(p->forward->mark_summary[0], want) << j;
      ASSERT_EQ(p->forward->mark(0)[0], want) << j;
      ASSERT_EQ(p->backward->mark_summary[0], 0) << j;
    }
  }
  // Marking one id leaves the other alone; clearing zeroes the summary and every entry.
  KUBdti_TrakLineNodeMarking(r.get(), 1, 0, 4, beyond_x);
  EXPECT_EQ(r->pairs[8]->forward->mark_summary[1], 1);
  KUBdti_ClearMarkOfFibeTrakBuffer(r.get(), 0);
  for (int32_t j = 0; j < r->nPairs; ++j) {
    const KubTrakLineBuffer* f = r->pairs[j]->forward;
    EXPECT_EQ(f->mark_summary[0], 0);
    for (int k = 0; k < f->nNodes; ++k)
      EXPECT_EQ(f->mark(0)[k], 0);
  }
  EXPECT_EQ(r->pairs[8]->forward->mark_summary[1], 1);
  // Bad ids are ignored rather than written out of bounds.
  KUBdti_ClearMarkOfFibeTrakBuffer(r.get(), 4);
  KUBdti_TrakLineNodeMarking(r.get(), -1, 0, 4, beyond_x);
  KUBdti_TrakLineNodeMarking(nullptr, 0, 0, 4, beyond_x);
}

// ---- tracking runs ----

constexpr double k_l1 = 1.7e-3;
constexpr double k_l2 = 0.3e-3;

class FiberTrackingRun : public ::testing::Test {
protected:
  // Curved, noisy fibres circling (10, 10) in a 20×20×6 volume, b=0 signal lower outside radius 8.
  static void SetUpTestSuite() {
    data_ = new SyntheticDti(make_synthetic_dti(
        20,
        20,
        6,
        12,
        [](int32_t x, int32_t y, int32_t, SymTensor& d, double& s0) {
          const double dx = x - 10.0 + 0.05, dy = y - 10.0 + 0.05;
          const double r = std::sqrt(dx * dx + dy * dy);
          d = r < 9 ? tensor_along(-dy, dx, 0.05, k_l1, k_l2) : tensor_along(1, 0, 0, 0.8e-3, 0.8e-3);
          s0 = r < 8 ? 1000 : 300;
        },
        15.0));
    uint32_t rng = 99u;
    for (int i = 0; i < 511; ++i) {
      const auto next = [&rng] {
        rng = rng * 1664525u + 1013904223u;
        return static_cast<float>(rng >> 8) / 16777216.0f;
      };
      seeds_.push_back({next() * 19.0f, next() * 19.0f, next() * 5.0f});
    }
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  static KubFibeTrakContext context(int32_t nseeds) {
    KubFibeTrakContext c = make_context(seeds_.data(), nseeds);
    c.limits.use_FA_min = 1;
    c.limits.use_So_min = 1;
    c.limits.So_min = 500.0f;
    c.limits.use_Angle_max = 1;
    c.limits.Angle_max = 40.0f;
    c.maxNodesPerLine = 60;
    return c;
  }
  static SyntheticDti* data_;
  static std::vector<KubVector3D> seeds_;
};
SyntheticDti* FiberTrackingRun::data_ = nullptr;
std::vector<KubVector3D> FiberTrackingRun::seeds_;

// Every byte of the packed result, pair by pair.
std::string result_bytes(const KubFibeTrakBuffer* r) {
  std::string out;
  const auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  put(&r->nPairs, sizeof r->nPairs);
  for (int32_t j = 0; j < r->nPairs; ++j) {
    const KubTrakLinePair* p = r->pairs[j];
    put(&p->seed, sizeof p->seed);
    for (const KubTrakLineBuffer* l : {p->forward, p->backward}) {
      put(&l->nNodes, sizeof l->nNodes);
      for (const float* a : {l->X(), l->Y(), l->Z(), l->L1(), l->L2(), l->L3()})
        put(a, sizeof(float) * static_cast<size_t>(l->nNodes));
    }
  }
  return out;
}

TEST_F(FiberTrackingRun, OutputIsByteIdenticalForAnyThreadCount) {
  for (int32_t scheme : {FT_SCHEME_E1, FT_SCHEME_ANISOTROPIC_COMPOSITION}) {
    SCOPED_TRACE(scheme);
    std::string reference;
    for (int32_t threads : {1, 4, 1000}) {
      SCOPED_TRACE(threads);
      KubFibeTrakContext c = context(static_cast<int32_t>(seeds_.size()));
      c.tracking_scheme = scheme;
      ConsoleCapture console;
      kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(data_->dti.get(), &c, threads, nullptr)};
      ASSERT_TRUE(r);
      EXPECT_EQ(r->nSeedCandidates, 511);
      EXPECT_GT(r->nPairs, 100);
      EXPECT_LT(r->nPairs, 511); // seeds outside radius 8 fail the b=0 pre-check
      // Pairs are in seed order: each pair's seed is a later seed than the previous pair's.
      const KubVector3D* prev = nullptr;
      for (int32_t j = 0; j < r->nPairs; ++j) {
        const KubVector3D* s = nullptr;
        for (const KubVector3D& cand : seeds_)
          if (std::memcmp(&cand, &r->pairs[j]->seed, sizeof cand) == 0)
            s = &cand;
        ASSERT_NE(s, nullptr);
        if (prev) {
          ASSERT_GT(s, prev);
        }
        prev = s;
        ASSERT_NE(r->pairs[j]->forward->mark(0), nullptr); // marks are added before packing
        for (const KubTrakLineBuffer* l : {r->pairs[j]->forward, r->pairs[j]->backward})
          ASSERT_TRUE(l->flags & kub_trakline_in_pair_block); // one block per seed
      }
      const std::string bytes = result_bytes(r.get());
      if (reference.empty())
        reference = bytes;
      else
        EXPECT_TRUE(bytes == reference) << "output differs from the single-thread run";
      const std::string text = console.text();
      if (threads == 1) {
        EXPECT_EQ(text, "\n");
      } else {
        EXPECT_NE(text.find("\rFiber tracking 100% completed"), std::string::npos);
        EXPECT_EQ(text.back(), '\n');
      }
    }
  }
}

// The side-by-side run gives every seed the pair that the seed-by-seed procedure makes, bit for bit,
// whatever ends its lines: node limits down to the seed alone, the b=0 limits, angle, FA, or nothing.
TEST_F(FiberTrackingRun, SideBySideLanesGiveTheSeedBySeedPairs) {
  struct Case {
    const char* what;
    int32_t scheme, max_nodes;
    bool so_limits, stops_off;
  };
  const Case cases[] = {
      {"e1, all limits", FT_SCHEME_E1, 60, true, false},
      {"composition, all limits", FT_SCHEME_ANISOTROPIC_COMPOSITION, 60, true, false},
      {"seed only", FT_SCHEME_E1, 1, true, false},
      {"two nodes", FT_SCHEME_ANISOTROPIC_COMPOSITION, 2, false, false},
      {"no b=0 limits", FT_SCHEME_E1, 60, false, false},
      {"no stop rule: border and node limit only", FT_SCHEME_E1, 200, false, true},
  };
  const auto n = static_cast<int32_t>(seeds_.size());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    KubFibeTrakContext c = context(n);
    c.tracking_scheme = k.scheme;
    c.maxNodesPerLine = k.max_nodes;
    if (!k.so_limits)
      c.limits.use_So_min = 0;
    if (k.stops_off)
      c.limits.use_FA_min = c.limits.use_Angle_max = 0;
    ConsoleCapture console;
    kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(data_->dti.get(), &c, 3, nullptr)};
    ASSERT_TRUE(r);

    // The same seeds one at a time through track_seed, packed the same way.
    kub::PseudoInversePtr pinv{KUBdti_NewPseudoInverseOfDesignMatrix(data_->dti.get())};
    kub::tracking::TensorSampler sampler;
    ASSERT_EQ(sampler.bind(data_->dti.get(), pinv.get()), 1);
    kub::DiffusionTensorPtr dt{
        KUBdti_NewDiffusionTensorData(data_->dti->num_DTI_channels, data_->dti->num_So_channels)};
    KUBdti_AttachPseudoInverse(dt.get(), pinv.get());
    kub::TrakLineBufferPtr fwd{new_trakline_buffer(k.max_nodes)}, bwd{new_trakline_buffer(k.max_nodes)};
    kub::FibeTrakBufferPtr one{new_fibetrak_buffer(n, seeds_.data(), k.max_nodes)};
    ASSERT_TRUE(one);
    for (int32_t i = 0; i < n; ++i)
      one->pairs[i] = kub::tracking::track_seed(sampler, fwd.get(), bwd.get(), dt.get(), &c, &seeds_[i]);
    pack_fibetrak_buffer(one.get());
    EXPECT_GT(one->nPairs, 10);
    EXPECT_TRUE(result_bytes(r.get()) == result_bytes(one.get()));
    int64_t nodes = 0;
    for (int32_t j = 0; j < r->nPairs; ++j)
      nodes += r->pairs[j]->forward->nNodes + r->pairs[j]->backward->nNodes;
    if (k.max_nodes == 1)
      EXPECT_EQ(nodes, 2 * int64_t{r->nPairs});
    else
      EXPECT_GT(nodes, 2 * int64_t{r->nPairs});
  }
}

TEST_F(FiberTrackingRun, RefusedThreadsAndScratchHaveTheirSeedsRunByTheCaller) {
  KubFibeTrakContext c = context(static_cast<int32_t>(seeds_.size()));
  std::string reference;
  {
    ConsoleCapture console;
    kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(data_->dti.get(), &c, 1, nullptr)};
    ASSERT_TRUE(r);
    reference = result_bytes(r.get());
  }
  struct Case {
    const char* name;
    int32_t threads, refused, scratch; // thread starts refused, workers' scratch refused
  };
  const Case cases[] = {{"two of four workers", 4, 2, 0},
                        {"every worker and the monitor", 4, 5, 0},
                        {"the only worker", 1, 1, 0},
                        {"scratch of two of four workers", 4, 0, 2},
                        {"scratch of the only worker", 1, 0, 1},
                        {"scratch of a worker run by the caller", 3, 3, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConsoleCapture console;
    kub::run_faults::inject(kub::tracking::tracking_run, k.refused, k.scratch);
    kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(data_->dti.get(), &c, k.threads, nullptr)};
    kub::run_faults::clear();
    ASSERT_TRUE(r);
    // A worker without scratch has its seeds run again after the others: the same lines.
    EXPECT_TRUE(result_bytes(r.get()) == reference);
    const std::string text = console.text();
    size_t warnings = 0, no_memory = 0;
    for (size_t at = text.find("Warning: thread creation err ("); at != std::string::npos;
         at = text.find("Warning: thread creation err (", at + 1))
      ++warnings;
    for (size_t at = text.find("insufficient memory\n"); at != std::string::npos;
         at = text.find("insufficient memory\n", at + 1))
      ++no_memory;
    EXPECT_EQ(warnings, static_cast<size_t>(k.refused));
    EXPECT_EQ(no_memory, static_cast<size_t>(k.scratch));
  }
  // Marking as well: a refused marking worker's pairs are marked by the caller.
  kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(data_->dti.get(), &c, 4, nullptr)};
  ASSERT_TRUE(r);
  g_region_x = -1000.0f; // every node meets the region
  KUBdti_ClearMarkOfFibeTrakBuffer(r.get(), 0);
  {
    ConsoleCapture console;
    kub::run_faults::inject(kub::tracking::marking_run, 3, 0);
    KUBdti_TrakLineNodeMarking(r.get(), 0, 2, 4, beyond_x);
    kub::run_faults::clear();
    EXPECT_NE(console.text().find("Warning: thread creation err ("), std::string::npos);
  }
  for (int32_t j = 0; j < r->nPairs; ++j)
    ASSERT_EQ(r->pairs[j]->forward->mark_summary[0], 4) << j;
}

TEST_F(FiberTrackingRun, ThreadLimitKeepsMonitorWithinHandleTable) {
  struct Case {
    int32_t asked, workers;
  };
  const Case cases[] = {{1000, 511}, {512, 511}, {511, 511}, {4, 4}, {1, 1}, {0, 1}, {-5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(kub::tracking::tracking_worker_limit(c.asked), c.workers);
  }
}

TEST_F(FiberTrackingRun, ZeroSeedsGiveEmptyResult) {
  KubFibeTrakContext c = context(0);
  ConsoleCapture console;
  kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(data_->dti.get(), &c, 4, nullptr)};
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nPairs, 0);
  EXPECT_EQ(r->nSeedCandidates, 0);
  EXPECT_EQ(console.text(), "\n");
  EXPECT_EQ(c.stop_check_func, &check_if_stop_by_values); // the rules were prepared all the same
}

TEST_F(FiberTrackingRun, MissingOrUnreadyDataGivesNoResult) {
  KubFibeTrakContext c = context(10);
  {
    ConsoleCapture console;
    EXPECT_EQ(KUBdti_FiberTracking(nullptr, &c, 4, nullptr), nullptr);
    EXPECT_EQ(console.text(), "DTI data NOT ready\n");
  }
  data_->dti->ready = 0;
  ConsoleCapture console;
  EXPECT_EQ(KUBdti_FiberTracking(data_->dti.get(), &c, 4, nullptr), nullptr);
  data_->dti->ready = 1;
  EXPECT_EQ(console.text(), "DTI data NOT ready\n");
}

// Settings a run cannot use: a rule that is on with a NaN limit would never stop (it would be off in
// all but name), a NaN seed or step makes lines of NaN nodes. Refused with a line; a rule that is off
// may hold anything.
TEST_F(FiberTrackingRun, NonFiniteSettingsAreRefusedBeforeTheRun) {
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    const char* name;
    std::function<void(KubFibeTrakContext&)> spoil;
    const char* line; // nullptr: the run goes
  };
  const Case cases[] = {
      {"NaN FA_min", [&](KubFibeTrakContext& c) { c.limits.use_FA_min = 1, c.limits.FA_min = nan; },
       "Err: fiber tracking refused: FA_min is nan\n"},
      {"inf Angle_max", [&](KubFibeTrakContext& c) { c.limits.use_Angle_max = 1, c.limits.Angle_max = inf; },
       "Err: fiber tracking refused: Angle_max is inf\n"},
      {"NaN seed", [&](KubFibeTrakContext& c) { c.seedCandidates[3].y = nan; },
       "Err: fiber tracking refused: seed 4 is ("},
      {"NaN step", [&](KubFibeTrakContext& c) { c.pitch = nan; }, "Err: fiber tracking refused: step length is nan\n"},
      {"NaN FA_min of a rule that is off", [&](KubFibeTrakContext& c) { c.limits.use_FA_min = 0, c.limits.FA_min = nan; },
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KubFibeTrakContext c = context(10);
    std::vector<KubVector3D> seeds(c.seedCandidates, c.seedCandidates + 10); // the shared seeds stay whole
    c.seedCandidates = seeds.data();
    k.spoil(c);
    ConsoleCapture console;
    kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(data_->dti.get(), &c, 2, nullptr)};
    if (k.line) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(console.text().rfind(k.line, 0), 0u) << console.text();
    } else {
      EXPECT_NE(r, nullptr) << console.text();
    }
  }
}

// Memory running out for one seed's lines: the run gives no result (and says why) rather than a result
// that silently lacks those lines.
TEST_F(FiberTrackingRun, APairThatCannotBeStoredFailsTheRun) {
  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    KubFibeTrakContext c = context(40);
    kub::tracking::refuse_pair_blocks(1);
    ConsoleCapture console;
    kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(data_->dti.get(), &c, threads, nullptr)};
    kub::tracking::refuse_pair_blocks(0);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(console.text().find("insufficient memory: lines of the run could not be stored\n"), std::string::npos)
        << console.text();
    kub::FibeTrakBufferPtr again{KUBdti_FiberTracking(data_->dti.get(), &c, threads, nullptr)};
    EXPECT_NE(again, nullptr);
  }
}

// A run whose tables alone do not fit in the memory left is refused before it starts, with a line
// saying how much it needs. (The limit is set in a child; sanitizer runtimes cannot live under it.)
TEST_F(FiberTrackingRun, ARunBeyondTheMemoryAvailableIsRefusedWithWhatItNeeds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer runtime cannot live under a data limit";
#else
  std::vector<KubVector3D> seeds(1000000, seeds_.front()); // 16 MB of seed tables to come
  KubFibeTrakContext c = context(0);
  c.seedCandidates = seeds.data();
  c.nSeedCandidates = static_cast<int32_t>(seeds.size());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    kub::set_console_sink([](const char* t, void* u) { *static_cast<std::string*>(u) += t; }, &text);
    unsigned long long pages[6] = {};
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2], &pages[3], &pages[4],
                      &pages[5]) != 6)
        pages[5] = 0;
      std::fclose(statm);
    }
    const rlim_t data = static_cast<rlim_t>(pages[5] * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)));
    struct rlimit limit {data + (4u << 20), data + (4u << 20)};
    ::setrlimit(RLIMIT_DATA, &limit);
    KubFibeTrakBuffer* r = KUBdti_FiberTracking(data_->dti.get(), &c, 2, nullptr);
    const std::string report = (r ? "result\n" : "") + text;
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(report.rfind("Err: fiber tracking of 1000000 seeds needs ", 0), 0u) << report;
  EXPECT_NE(report.find(" of memory, "), std::string::npos) << report;
#endif
}

TEST_F(FiberTrackingRun, EveryPairHasBothHalvesStartingAtItsSeed) {
  // One node per half-line; a capacity below one (a corrupt setting) is treated as one, not written past.
  for (int32_t capacity : {1, 0, -3}) {
    SCOPED_TRACE(capacity);
    KubFibeTrakContext c = context(200);
    c.maxNodesPerLine = capacity;
    ConsoleCapture console;
    kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(data_->dti.get(), &c, 3, nullptr)};
    ASSERT_TRUE(r);
    ASSERT_GT(r->nPairs, 0);
    for (int32_t j = 0; j < r->nPairs; ++j) {
      const KubTrakLinePair* p = r->pairs[j];
      for (const KubTrakLineBuffer* l : {p->forward, p->backward}) {
        ASSERT_EQ(l->nNodes, 1);
        EXPECT_EQ(l->X()[0], p->seed.x);
        EXPECT_EQ(l->Y()[0], p->seed.y);
        EXPECT_EQ(l->Z()[0], p->seed.z);
      }
    }
  }
}

} // namespace

// ---- the phantom's bundles ----

#include "phantom/phantom.h"

namespace {

// Distance from p to the polyline.
double distance_to_polyline(const KubVector3D& p, const std::vector<KubVector3D>& line) {
  double best = 1e30;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const double ax = line[i].x, ay = line[i].y, az = line[i].z;
    const double dx = line[i + 1].x - ax, dy = line[i + 1].y - ay, dz = line[i + 1].z - az;
    const double len2 = dx * dx + dy * dy + dz * dz;
    double t = len2 > 0 ? ((p.x - ax) * dx + (p.y - ay) * dy + (p.z - az) * dz) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const double ex = ax + t * dx - p.x, ey = ay + t * dy - p.y, ez = az + t * dz - p.z;
    best = std::min(best, std::sqrt(ex * ex + ey * ey + ez * ez));
  }
  return best;
}

double distance(const KubVector3D& a, const KubVector3D& b) {
  return std::sqrt(double(a.x - b.x) * (a.x - b.x) + double(a.y - b.y) * (a.y - b.y) + double(a.z - b.z) * (a.z - b.z));
}

class PhantomTracking : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    PhantomOptions opt;
    opt.x = 64;
    opt.y = 64;
    opt.z = 20;
    opt.num_threads = 1;
    truth_ = new PhantomTruth;
    volume_ = kub_make_phantom(opt, truth_);
    if (!volume_)
      return;
    dti_ = KUBdti_NewDiffusionTensorImageData(volume_, 1 + opt.num_directions);
    if (dti_)
      KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(dti_, 1 + opt.num_directions);
  }
  static void TearDownTestSuite() {
    KUBdti_DeleteDiffusionTensorImageData(dti_);
    KUB_DeleteRawVolumeData(volume_);
    delete truth_;
  }
  static const PhantomBundle* bundle(uint8_t label) {
    for (const PhantomBundle& b : truth_->bundles)
      if (b.label == label)
        return &b;
    return nullptr;
  }
  static PhantomTruth* truth_;
  static KubRawVolumeData* volume_;
  static KubDtiData* dti_;
};
PhantomTruth* PhantomTracking::truth_ = nullptr;
KubRawVolumeData* PhantomTracking::volume_ = nullptr;
KubDtiData* PhantomTracking::dti_ = nullptr;

TEST_F(PhantomTracking, LinesFollowStraightAndCurvedBundlesToTheirEnds) {
  ASSERT_TRUE(dti_ && dti_->ready == 1);
  // The straight bundle passes the crossing, whose averaged tensor is planar: e1 there may turn into the
  // crossing bundle, the composition rule carries the line straight on. The curved bundle crosses nothing.
  struct Case {
    const char* name;
    uint8_t label;
    int32_t scheme;
  };
  const Case cases[] = {
      {"straight, composition", KUB_PHANTOM_STRAIGHT, FT_SCHEME_ANISOTROPIC_COMPOSITION},
      {"curved, e1", KUB_PHANTOM_CURVED, FT_SCHEME_E1},
      {"curved, composition", KUB_PHANTOM_CURVED, FT_SCHEME_ANISOTROPIC_COMPOSITION},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const PhantomBundle* b = bundle(k.label);
    ASSERT_NE(b, nullptr);
    const std::vector<KubVector3D>& cl = b->centreline;
    // Seeds on the centreline a quarter and three quarters along.
    std::vector<KubVector3D> seeds = {cl[cl.size() / 4], cl[cl.size() * 3 / 4]};
    KubFibeTrakContext c = make_context(seeds.data(), 2);
    c.limits.use_FA_min = 1; // the study defaults: FA 0.18, pitch 0.7, 160 nodes
    c.tracking_scheme = k.scheme;
    ConsoleCapture console;
    kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(dti_, &c, 2, nullptr)};
    ASSERT_TRUE(r);
    ASSERT_EQ(r->nPairs, 2);
    for (int32_t j = 0; j < 2; ++j) {
      SCOPED_TRACE(j);
      const KubTrakLinePair* p = r->pairs[j];
      double sum = 0;
      int n = 0;
      for (const KubTrakLineBuffer* l : {p->forward, p->backward})
        for (int i = 0; i < l->nNodes; ++i) {
          sum += distance_to_polyline({l->X()[i], l->Y()[i], l->Z()[i]}, cl);
          ++n;
        }
      EXPECT_LT(sum / n, 1.0);
      // One tip at each end of the bundle: the FA limit stops the line in the tissue beyond.
      const auto tip = [](const KubTrakLineBuffer* l) {
        const int i = l->nNodes - 1;
        return KubVector3D{l->X()[i], l->Y()[i], l->Z()[i]};
      };
      const KubVector3D tf = tip(p->forward), tb = tip(p->backward);
      const double ends = std::min(distance(tf, cl.front()) + distance(tb, cl.back()),
                                   distance(tf, cl.back()) + distance(tb, cl.front()));
      EXPECT_LT(ends, 2 * (b->radius + 1.0)) << "tips " << tf.x << "," << tf.y << " and " << tb.x << "," << tb.y;
      // within the bundle, give or take the one voxel over which trilinear sampling blends into the tissue
      EXPECT_LT(distance_to_polyline(tf, cl), b->radius + 1.0);
      EXPECT_LT(distance_to_polyline(tb, cl), b->radius + 1.0);
    }
  }
}

TEST_F(PhantomTracking, WithoutFaLimitLinesRunPastTheBundleEnds) {
  ASSERT_TRUE(dti_ && dti_->ready == 1);
  const PhantomBundle* b = bundle(KUB_PHANTOM_CURVED);
  ASSERT_NE(b, nullptr);
  const std::vector<KubVector3D>& cl = b->centreline;
  KubVector3D seed = cl[cl.size() / 2];
  KubFibeTrakContext c = make_context(&seed, 1);
  ConsoleCapture console;
  kub::FibeTrakBufferPtr r{KUBdti_FiberTracking(dti_, &c, 1, nullptr)};
  ASSERT_TRUE(r);
  ASSERT_EQ(r->nPairs, 1);
  for (const KubTrakLineBuffer* l : {r->pairs[0]->forward, r->pairs[0]->backward}) {
    const int i = l->nNodes - 1;
    EXPECT_GT(distance_to_polyline({l->X()[i], l->Y()[i], l->Z()[i]}, cl), b->radius + 2.0);
  }
}

// A run given leave to release the channels gives the very bytes of a run without it, and only then
// are channels 1.. of its data gone (read as zeros); channel 0, a run without leave, a leave for other
// data and a run too small for the channel copy keep every value.
TEST(TrackingChannelRelease, ReleasedChannelsGiveTheSameLinesAndGoOnlyWithLeave) {
  struct Case {
    const char* what;
    int32_t leave; // 0 none, 1 this data, 2 other data
    int32_t nseeds;
    int32_t threads;
    bool released;
  };
  const Case cases[] = {{"leave, one worker", 1, 400, 1, true},
                        {"leave, three workers", 1, 400, 3, true},
                        {"no leave", 0, 400, 2, false},
                        {"leave for other data", 2, 400, 2, false},
                        {"too few seeds for the copy", 1, 20, 2, false}};
  PhantomOptions opt;
  opt.x = 64;
  opt.y = 64;
  opt.z = 20;
  opt.noise_sigma = 0.02f;
  opt.num_threads = 2;
  const auto make = [&opt] {
    KubRawVolumeData* v = kub_make_phantom(opt, nullptr);
    KubDtiData* d = v ? KUBdti_NewDiffusionTensorImageData(v, 1 + opt.num_directions) : nullptr;
    if (d)
      KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d, 1 + opt.num_directions);
    return std::pair<KubRawVolumeData*, KubDtiData*>(v, d);
  };
  const auto drop = [](std::pair<KubRawVolumeData*, KubDtiData*> p) {
    KUBdti_DeleteDiffusionTensorImageData(p.second);
    KUB_DeleteRawVolumeData(p.first);
  };
  std::vector<KubVector3D> seeds;
  for (int32_t i = 0; i < 400; ++i)
    seeds.push_back({16.0f + static_cast<float>(i % 20) * 1.6f, 16.0f + static_cast<float>(i / 20) * 1.6f, 9.5f});
  const size_t nvox = size_t{64} * 64 * 20;
  const auto reference = make();
  ASSERT_TRUE(reference.second && reference.second->ready == 1);
  const int32_t channels = reference.second->num_DTI_channels;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = make();
    auto other = make();
    ASSERT_TRUE(data.second && other.second);
    KubFibeTrakContext plain = make_context(seeds.data(), c.nseeds);
    plain.limits.use_FA_min = 1;
    plain.limits.FA_min = 0.18f;
    KubFibeTrakContext leave = plain;
    ConsoleCapture console;
    kub::FibeTrakBufferPtr want{KUBdti_FiberTracking(reference.second, &plain, c.threads, nullptr)};
    if (c.leave)
      kub::tracking::release_channels_in_next_run(c.leave == 1 ? data.second : other.second);
    kub::FibeTrakBufferPtr got{KUBdti_FiberTracking(data.second, &leave, c.threads, nullptr)};
    ASSERT_TRUE(want && got);
    EXPECT_GT(want->nPairs, c.nseeds / 20); // lines there are
    EXPECT_TRUE(result_bytes(got.get()) == result_bytes(want.get()));
    // The leave is taken by the run it was for, once; one for other data stays until withdrawn.
    EXPECT_EQ(kub::tracking::take_channel_release(other.second), c.leave == 2);
    EXPECT_FALSE(kub::tracking::take_channel_release(data.second));
    for (int32_t ch = 0; ch < channels; ++ch) {
      const int16_t* a = kub_channel<int16_t>(reference.first, ch);
      const int16_t* b = kub_channel<int16_t>(data.first, ch);
      size_t nonzero = 0, kept = 0;
      for (size_t v = 0; v < nvox; ++v) {
        nonzero += a[v] != 0;
        kept += a[v] != 0 && a[v] == b[v];
      }
      ASSERT_GT(nonzero, nvox / 4) << ch;
      if (c.released && ch > 0)
        EXPECT_LT(kept, nonzero / 10) << ch; // a few pages at the workers' borders may stay
      else
        EXPECT_EQ(std::memcmp(a, b, nvox * sizeof(int16_t)), 0) << ch;
    }
    drop(data);
    drop(other);
  }
  drop(reference);
}

} // namespace
