/*
 * Finds the smallest squared distance between two voxel groups. Each group is reduced to its
 * boundary voxels, the second set goes into a k-d tree, and each point of the first set queries
 * it. The best distance so far is passed from query to query, so later queries can skip more of
 * the tree. Distances stay 64-bit integers until the final conversion to float.
 */
#include "objects/region_distance.h"

#include "volume/volume_ops.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace {

struct Point {
  int32_t c[3];
};

// Boundary voxels (6-connectivity) of the mask expanded to its volume, within the mask's box.
bool boundary_points(const VoxelMask* m, std::vector<Point>* out) {
  kub::RawVolumePtr v(make_volume_from_voxel_mask(m));
  if (!v)
    return false;
  // Works in place on the expanded volume; the loop below takes the voxels that equal 1 afterwards
  // as the boundary.
  if (KUB_ExtractBoundaryVoxels(v.get(), 0, 6) != 0)
    return false;
  const KubIntSize4D& n = *v->matrix_size;
  // Clips the mask's box to the volume: origin -2 and size 5 scan indices 0 to 2. The far end is
  // summed in 64 bits so that origin + size cannot overflow before the clip.
  const int32_t lo[3] = {std::max(m->origin.x, 0), std::max(m->origin.y, 0), std::max(m->origin.z, 0)};
  const int32_t hi[3] = {static_cast<int32_t>(std::min<int64_t>(int64_t{m->origin.x} + m->size.x, n.x)),
                         static_cast<int32_t>(std::min<int64_t>(int64_t{m->origin.y} + m->size.y, n.y)),
                         static_cast<int32_t>(std::min<int64_t>(int64_t{m->origin.z} + m->size.z, n.z))};
  const auto* p = static_cast<const uint8_t*>(v->data[0]);
  for (int32_t z = lo[2]; z < hi[2]; ++z)
    for (int32_t y = lo[1]; y < hi[1]; ++y) {
      const int64_t row = (static_cast<int64_t>(z) * n.y + y) * n.x;
      for (int32_t x = lo[0]; x < hi[0]; ++x)
        if (p[row + x] == 1)
          out->push_back({{x, y, z}});
    }
  return true;
}

// The sum needs 64 bits: a gap of 50000 voxels squares to 2.5e9, more than int32_t holds.
inline int64_t squared(const Point& a, const Point& b) {
  int64_t s = 0;
  for (int k = 0; k < 3; ++k) {
    const int64_t d = int64_t{a.c[k]} - b.c[k];
    s += d * d;
  }
  return s;
}

// Implicit k-d tree: the node of [lo, hi) is its middle element, split on axis[mid]; box[mid] bounds
// the whole subtree, so a subtree that cannot hold a nearer point is skipped at once.
class KdTree {
public:
  // pts_ must stay declared before axis_ and box_: members are initialised in declaration order,
  // and the other two take their size from the filled pts_.
  explicit KdTree(std::vector<Point> pts) : pts_(std::move(pts)), axis_(pts_.size(), 0), box_(pts_.size()) {
    build(0, pts_.size());
  }

  // Nearest squared distance to q when below best, else best.
  int64_t nearest(const Point& q, int64_t best) const {
    search(q, 0, pts_.size(), &best);
    return best;
  }

private:
  struct Box {
    int32_t lo[3], hi[3];
  };

  // Zero inside the box, otherwise the squared gap to its nearest point, hence a lower bound for
  // every point of the subtree. On one axis, q = 2 against a box from 5 to 9 adds 9.
  static int64_t box_distance(const Point& q, const Box& b) {
    int64_t s = 0;
    for (int k = 0; k < 3; ++k) {
      int64_t d = 0;
      if (q.c[k] < b.lo[k])
        d = int64_t{b.lo[k]} - q.c[k];
      else if (q.c[k] > b.hi[k])
        d = int64_t{q.c[k]} - b.hi[k];
      s += d * d;
    }
    return s;
  }

  void build(size_t lo, size_t hi) {
    if (lo >= hi)
      return;
    Box b;
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = std::numeric_limits<int32_t>::max();
      b.hi[k] = std::numeric_limits<int32_t>::min();
    }
    for (size_t i = lo; i < hi; ++i)
      for (int k = 0; k < 3; ++k) {
        b.lo[k] = std::min(b.lo[k], pts_[i].c[k]);
        b.hi[k] = std::max(b.hi[k], pts_[i].c[k]);
      }
    // Splits on the widest axis; ties keep the lower one.
    int a = 0;
    for (int k = 1; k < 3; ++k)
      if (int64_t{b.hi[k]} - b.lo[k] > int64_t{b.hi[a]} - b.lo[a])
        a = k;
    const size_t mid = lo + (hi - lo) / 2;
    // Puts the median at mid, with no larger coordinate before it and no smaller one after. Only
    // [lo, hi) is rearranged, so nodes placed by outer calls never move and their axis_ and box_
    // entries stay valid.
    std::nth_element(pts_.begin() + static_cast<std::ptrdiff_t>(lo),
                     pts_.begin() + static_cast<std::ptrdiff_t>(mid),
                     pts_.begin() + static_cast<std::ptrdiff_t>(hi),
                     [a](const Point& x, const Point& y) { return x.c[a] < y.c[a]; });
    axis_[mid] = static_cast<uint8_t>(a);
    box_[mid] = b;
    build(lo, mid);
    build(mid + 1, hi);
  }

  void search(const Point& q, size_t lo, size_t hi, int64_t* best) const {
    if (lo >= hi)
      return;
    const size_t mid = lo + (hi - lo) / 2;
    // A subtree that could only tie is skipped too, since a tie does not change the result.
    if (box_distance(q, box_[mid]) >= *best)
      return;
    const Point& p = pts_[mid];
    *best = std::min(*best, squared(q, p));
    const int a = axis_[mid];
    // The side holding q goes first, as it is likelier to lower *best and let the other side end
    // at its box test.
    if (int64_t{q.c[a]} <= p.c[a]) {
      search(q, lo, mid, best);
      search(q, mid + 1, hi, best);
    } else {
      search(q, mid + 1, hi, best);
      search(q, lo, mid, best);
    }
  }

  std::vector<Point> pts_;
  std::vector<uint8_t> axis_;
  std::vector<Box> box_;
};

} // namespace

float get_squared_distance_between_voxel_groups(const VoxelMask* a, const VoxelMask* b, const KubIntSize3D* size) {
  if (!a || !b || !size)
    return -1.0f;
  try {
    // Larger than any distance inside a volume of this size: 10 × 10 × 10 gives 300, while
    // opposite corner voxels are 243 apart.
    const float start =
        static_cast<float>(int64_t{size->x} * size->x + int64_t{size->y} * size->y + int64_t{size->z} * size->z);
    std::vector<Point> pa, pb;
    if (!boundary_points(a, &pa) || !boundary_points(b, &pb))
      return -1.0f;
    if (pa.empty() || pb.empty())
      return start;
    const KdTree tree(std::move(pb));
    int64_t best = std::numeric_limits<int64_t>::max();
    for (const Point& p : pa) {
      best = tree.nearest(p, best);
      // Zero means a shared boundary voxel, which no later point can beat.
      if (best == 0)
        break;
    }
    // Compared as floats, the minimum of the pairs is the float of the integer minimum.
    return std::min(start, static_cast<float>(best));
  } catch (const std::bad_alloc&) {
    return -1.0f;
  }
}
