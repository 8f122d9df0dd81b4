// Phantom generation. Geometry scales with the matrix; signals follow the forward model exactly (before
// rounding to 16 bits). Work is split into z-slabs; every z-slice draws its noise from its own generator
// seeded from (seed, slice), so the volume is the same for any number of workers.

#include "phantom/phantom.h"

#include "dti/gradient_vectors.h"
#include "base/console.h"
#include "base/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace {

struct V3 {
  float x, y, z;
};
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator*(float s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Ziggurat tables for the standard normal (Marsaglia & Tsang 2000, 128 boxes), built once.
struct Ziggurat {
  // For layer i, kn is the integer magnitude below which a draw is accepted at once, wn scales the
  // integer to x, and fn is the density at the layer's edge.
  uint32_t kn[128];
  float wn[128];
  float fn[128];
  Ziggurat() {
    // 2^31, the largest magnitude of the signed 32-bit draws in normal().
    const double m1 = 2147483648.0;
    const double vn = 9.91256303526217e-3;
    double dn = 3.442619855899, tn = dn;
    const double q = vn / std::exp(-0.5 * dn * dn);
    // Layer 0 is the base strip, treated as a rectangle of width q (about 3.71) although the
    // curve's body ends at dn (about 3.44). About 93 % of its draws are therefore accepted
    // directly and the rest go to the tail.
    kn[0] = static_cast<uint32_t>((dn / q) * m1);
    // The top layer has no part that lies wholly under the curve, so a zero threshold sends all
    // its draws to the density test.
    kn[1] = 0;
    wn[0] = static_cast<float>(q / m1);
    wn[127] = static_cast<float>(dn / m1);
    fn[0] = 1.0f;
    fn[127] = static_cast<float>(std::exp(-0.5 * dn * dn));
    // Works inward from the outermost edge. Each layer has area vn, so the next edge is where the
    // density has risen by vn / dn; kn[i + 1] is the ratio of the new edge to the previous one.
    for (int i = 126; i >= 1; --i) {
      dn = std::sqrt(-2.0 * std::log(vn / dn + std::exp(-0.5 * dn * dn)));
      kn[i + 1] = static_cast<uint32_t>((dn / tn) * m1);
      tn = dn;
      fn[i] = static_cast<float>(std::exp(-0.5 * dn * dn));
      wn[i] = static_cast<float>(dn / m1);
    }
  }
};

// The local static is built on the first call, and the language makes that safe when several
// workers arrive together. Afterwards the tables are only read.
const Ziggurat &ziggurat() {
  static const Ziggurat z;
  return z;
}

// splitmix64 stream (one per z-slice) with ziggurat normals.
struct SplitMix {
  uint64_t s;
  const Ziggurat *zig;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uses the top 24 bits. The added half keeps the result above 0, so the logarithms in normal()
  // stay finite.
  float uniform_open() { return (static_cast<float>(next() >> 40) + 0.5f) * (1.0f / 16777216.0f); } // (0, 1)
  float normal() {
    for (;;) {
      // One 32-bit draw supplies sign, magnitude and, in its low 7 bits, the layer.
      const int32_t hz = static_cast<int32_t>(static_cast<uint32_t>(next() >> 32));
      const uint32_t iz = static_cast<uint32_t>(hz) & 127u;
      // Negating as unsigned gives 2^31 for the most negative integer, where a signed negation
      // would overflow.
      const uint32_t mag = hz < 0 ? 0u - static_cast<uint32_t>(hz) : static_cast<uint32_t>(hz);
      const float x = static_cast<float>(hz) * zig->wn[iz];
      if (mag < zig->kn[iz])
        return x;
      if (iz == 0) { // the tail beyond r
        constexpr float r = 3.442620f;
        float tx, ty;
        do {
          tx = -std::log(uniform_open()) / r;
          ty = -std::log(uniform_open());
        } while (ty + ty < tx * tx);
        return hz > 0 ? r + tx : -r - tx;
      }
      // Between the inner and outer edge, a random height within the layer is compared with the
      // density. A rejected point starts over with a new draw, so the number of draws per normal
      // varies.
      if (zig->fn[iz] + uniform_open() * (zig->fn[iz - 1] - zig->fn[iz]) < std::exp(-0.5f * x * x))
        return x;
    }
  }
  void normals(float *a, float *b) {
    *a = normal();
    *b = normal();
  }
};

// Straight bundle: a capsule around segment a-b.
struct Segment {
  V3 a, b;
  V3 t; // unit direction a -> b
  float len;
  float distance(V3 p) const {
    // Clamping the projection gives the capsule its round ends: with len 10, a point projecting to
    // 13 is measured from b.
    const float s = std::clamp(dot(p - a, t), 0.0f, len);
    const V3 d = p - (a + s * t);
    return std::sqrt(dot(d, d));
  }
};

// Curved bundle: the half circle c + R(cos θ, sin θ, 0), θ in [0, π].
struct Arc {
  V3 c;
  float R;
  V3 at(float th) const { return {c.x + R * std::cos(th), c.y + R * std::sin(th), c.z}; }
  // Distance to the arc, and the unit tangent (direction of increasing θ) at the nearest point.
  float distance(V3 p, V3 *tangent) const {
    float th = std::atan2(p.y - c.y, p.x - c.x);
    if (th < 0.0f) // below the diameter: the nearer end
      th = (p.x - c.x) >= 0.0f ? 0.0f : 3.14159265f;
    const V3 q = at(th);
    *tangent = {-std::sin(th), std::cos(th), 0.0f};
    const V3 d = p - q;
    return std::sqrt(dot(d, d));
  }
};

// All lengths are in voxels, with voxel centres at integer coordinates. The three bundles share
// one radius.
struct Geometry {
  V3 centre;
  V3 semi; // head semi-axes
  float radius;
  Segment straight, crossing;
  Arc curved;
};

// The end points must differ, since the direction is divided by the length.
Segment make_segment(V3 a, V3 b) {
  const V3 d = b - a;
  const float len = std::sqrt(dot(d, d));
  return {a, b, (1.0f / len) * d, len};
}

// For a 100 x 100 x 50 matrix the centre is (49.5, 49.5, 24.5) and the radius 3.5. The straight
// bundle runs from x = 22 to 78 at y = 40, the crossing one from y = 22 to 58 at x = 49.5, and the
// arc has radius 18 around y = 62.
Geometry make_geometry(const PhantomOptions &o) {
  const float nx = float(o.x), ny = float(o.y), nz = float(o.z);
  Geometry g;
  g.centre = {(nx - 1) * 0.5f, (ny - 1) * 0.5f, (nz - 1) * 0.5f};
  g.semi = {0.42f * nx, 0.47f * ny, 0.45f * nz};
  // The floor of 1.5 takes over when the smallest extent is below about 21 voxels.
  g.radius = std::max(1.5f, 0.07f * std::min({nx, ny, nz}));
  const float cz = g.centre.z;
  g.straight = make_segment({0.22f * nx, 0.40f * ny, cz}, {0.78f * nx, 0.40f * ny, cz});
  g.crossing = make_segment({g.centre.x, 0.22f * ny, cz}, {g.centre.x, 0.58f * ny, cz});
  g.curved = {{g.centre.x, 0.62f * ny, cz}, 0.18f * std::min(nx, ny)};
  return g;
}

std::vector<KubVector3D> polyline(const Segment &s) {
  // Rounding the length up keeps the spacing at one voxel or less with both ends included: length
  // 36.4 gives 38 points, about 0.98 apart.
  const int n = static_cast<int>(std::ceil(s.len)) + 1;
  std::vector<KubVector3D> out;
  for (int i = 0; i < n; ++i) {
    const V3 p = s.a + (s.len * float(i) / float(n - 1)) * s.t;
    out.push_back({p.x, p.y, p.z});
  }
  return out;
}

std::vector<KubVector3D> polyline(const Arc &a) {
  // The same spacing rule along the arc: R = 18 has length 56.5 and gives 58 points.
  const int n = static_cast<int>(std::ceil(3.14159265f * a.R)) + 1;
  std::vector<KubVector3D> out;
  for (int i = 0; i < n; ++i) {
    const V3 p = a.at(3.14159265f * float(i) / float(n - 1));
    out.push_back({p.x, p.y, p.z});
  }
  return out;
}

// Signal of a prolate tensor along unit t for direction g (|g| as stored in the table).
inline float fiber_signal(float s0, float b, V3 g, V3 t) {
  const float gt = dot(g, t);
  // For a unit g this is the axial diffusivity along t and the radial one across it. Keeping
  // dot(g, g) lets a table vector that is not exactly unit length scale the exponent consistently.
  const float adc =
      kub_phantom_fiber_radial * dot(g, g) + (kub_phantom_fiber_axial - kub_phantom_fiber_radial) * gt * gt;
  return s0 * std::exp(-b * adc);
}

inline int16_t to_voxel(float s) {
  const float r = std::nearbyint(s);
  // Clamped before the cast because converting an out-of-range float to an integer is undefined.
  return static_cast<int16_t>(std::clamp(r, 0.0f, 32767.0f));
}

// Shared by all workers. The inputs are only read, and the outputs are written at voxels of the
// worker's own slices, so no lock is needed.
struct Job {
  const PhantomOptions *o;
  const Geometry *geo;
  const std::vector<V3> *dirs;
  const std::vector<float> *tissue;   // [n] isotropic tissue signal per direction
  const std::vector<float> *straight; // [n] straight-bundle signal per direction
  const std::vector<float> *crossing; // [n] crossing-bundle signal per direction
  int16_t *const *channels;           // [1 + n] output blocks
  PhantomTruth *truth;                // or nullptr
};

void run_slices(const Job &job, int32_t z0, int32_t z1) {
  const PhantomOptions &o = *job.o;
  const Geometry &geo = *job.geo;
  const int32_t n = o.num_directions;
  const std::vector<V3> &dirs = *job.dirs;
  // Scratch for one voxel: entry 0 is the unweighted signal, entry 1 + m the signal for direction
  // m.
  std::vector<float> sig(static_cast<size_t>(n) + 1);
  // The noise level is a fraction of S0: 0.05 with S0 = 1000 gives a sigma of 50.
  const float sigma = o.noise_sigma * o.s0;
  for (int32_t k = z0; k < z1; ++k) {
    // The state depends on seed and slice only, never on the worker. Since normals use a varying
    // number of draws, a stream shared between slices would make the result depend on the split.
    SplitMix rng{o.seed ^ (0xD1B54A32D192ED03ull * (uint64_t(k) + 1)), &ziggurat()};
    for (int32_t j = 0; j < o.y; ++j) {
      for (int32_t i = 0; i < o.x; ++i) {
        const int64_t at = (int64_t{k} * o.y + j) * o.x + i;
        const V3 p{float(i), float(j), float(k)};
        const V3 q{
            (p.x - geo.centre.x) / geo.semi.x, (p.y - geo.centre.y) / geo.semi.y, (p.z - geo.centre.z) / geo.semi.z};
        const bool head = dot(q, q) <= 1.0f;
        uint8_t label = KUB_PHANTOM_NONE;
        uint8_t cross = 0;
        V3 dir{0, 0, 0};
        if (!head) {
          // Only possible without noise, since noise also fills the background, and without truth
          // arrays to write.
          if (sigma <= 0.0f && !job.truth)
            continue; // the volume starts zero-filled
          std::fill(sig.begin(), sig.end(), 0.0f);
        } else {
          V3 arc_t{0, 0, 0};
          // every bundle lies in the plane z = centre.z: farther slices need no distances
          const bool near = std::fabs(p.z - geo.centre.z) <= geo.radius;
          // Any value above the radius works; it makes the selection below pass over the bundle.
          const float far = 2.0f * geo.radius + 1.0f;
          const float d[3] = {near ? geo.straight.distance(p) : far,
                              near ? geo.curved.distance(p, &arc_t) : far,
                              near ? geo.crossing.distance(p) : far};
          // Must follow the distances: the curved bundle's distance call is what fills arc_t.
          const V3 tangent[3] = {geo.straight.t, arc_t, geo.crossing.t};
          int in = 0, first = -1, second = -1;
          // Keeps the nearest and second nearest bundle containing the voxel. Distances 1.0, far
          // and 0.5 give first = 2 and second = 0; on a tie the lower index stays ahead.
          for (int b = 0; b < 3; ++b) {
            if (d[b] > geo.radius)
              continue;
            ++in;
            if (first < 0 || d[b] < d[first]) {
              second = first;
              first = b;
            } else if (second < 0 || d[b] < d[second]) {
              second = b;
            }
          }
          sig[0] = o.s0;
          // signal of bundle b for direction m
          auto bundle = [&](int b, int32_t m) {
            // Straight and crossing bundles have one direction throughout, so their signals come
            // from tables. The curved one changes direction from voxel to voxel and is evaluated
            // here.
            if (b == 0)
              return (*job.straight)[m];
            if (b == 2)
              return (*job.crossing)[m];
            return fiber_signal(o.s0, o.b_value, dirs[m], tangent[1]);
          };
          if (in == 0) {
            for (int32_t m = 0; m < n; ++m)
              sig[1 + m] = (*job.tissue)[m];
          } else if (in == 1) {
            for (int32_t m = 0; m < n; ++m)
              sig[1 + m] = bundle(first, m);
          } else { // two compartments of equal weight
            // Only the two nearest bundles enter the average, even if a third contains the voxel.
            for (int32_t m = 0; m < n; ++m)
              sig[1 + m] = 0.5f * (bundle(first, m) + bundle(second, m));
            cross = 1;
          }
          if (in > 0) {
            // The label follows the order of d and tangent (1 straight, 2 curved, 3 crossing), so
            // reordering those arrays changes the labels. In a crossing, label and direction are
            // those of the nearest bundle.
            label = static_cast<uint8_t>(first + 1);
            dir = tangent[first];
          }
        }
        if (sigma > 0.0f) {
          // Rician: the magnitude of the signal plus complex Gaussian noise
          for (int32_t c = 0; c <= n; ++c) {
            float a, b;
            // Two normals per channel, channel 0 included; changing this order changes the volume
            // for a given seed.
            rng.normals(&a, &b);
            const float re = sig[c] + sigma * a;
            const float im = sigma * b;
            // With no signal and sigma = 50, a = 0.6 and b = 0.8 give sqrt(30² + 40²) = 50, so the
            // background is never negative and has a non-zero mean.
            sig[c] = std::sqrt(re * re + im * im);
          }
        }
        for (int32_t c = 0; c <= n; ++c)
          job.channels[c][at] = to_voxel(sig[c]);
        if (job.truth) {
          job.truth->head[at] = head ? 1 : 0;
          job.truth->label[at] = label;
          job.truth->crossing[at] = cross;
          job.truth->direction[3 * at] = dir.x;
          job.truth->direction[3 * at + 1] = dir.y;
          job.truth->direction[3 * at + 2] = dir.z;
        }
      }
    }
  }
}

} // namespace

std::vector<KubVector3D> kub_phantom_directions(int32_t n) {
  std::vector<KubVector3D> out;
  if (n < 6 || n > 129)
    return out;
  // The table's first index is the direction count minus 6. One vector with a length outside 0.9
  // to 1.1 rejects the whole set, and accepted vectors keep their stored length.
  for (int32_t i = 0; i < n; ++i) {
    const float *g = gradient_vectors[n - 6][i];
    const float len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (!(len > 0.9f && len < 1.1f))
      return {};
    out.push_back({g[0], g[1], g[2]});
  }
  return out;
}

float kub_phantom_fiber_signal(float s0, float b, const KubVector3D &g, const KubVector3D &t) {
  return fiber_signal(s0, b, {g.x, g.y, g.z}, {t.x, t.y, t.z});
}

KubRawVolumeData *kub_make_phantom(const PhantomOptions &o, PhantomTruth *truth) {
  // The upper limit is 2^28 voxels: 645 cubed passes, 646 cubed does not.
  if (o.x < 8 || o.y < 8 || o.z < 8 || int64_t{o.x} * o.y * o.z > (int64_t{1} << 28)) {
    kub_console("kub_make_phantom: matrix %d x %d x %d out of range\n", o.x, o.y, o.z);
    return nullptr;
  }
  // The conditions are written as negated ranges so that a NaN, which fails every comparison, is
  // rejected too.
  if (!(o.b_value > 0.0f && o.b_value < 1e5f) || !(o.s0 > 0.0f && o.s0 <= 32767.0f) ||
      !(o.noise_sigma >= 0.0f && o.noise_sigma <= 10.0f)) {
    kub_console("kub_make_phantom: b value, S0 or noise level out of range\n");
    return nullptr;
  }
  const std::vector<KubVector3D> table = kub_phantom_directions(o.num_directions);
  if (table.empty()) {
    kub_console("kub_make_phantom: no direction set for %d directions\n", o.num_directions);
    return nullptr;
  }
  try {
    const int32_t n = o.num_directions;
    const Geometry geo = make_geometry(o);
    std::vector<V3> dirs;
    for (const auto &g : table)
      dirs.push_back({g.x, g.y, g.z});
    // Signals that are the same at every voxel of a kind are computed once per direction, which
    // leaves the exponential per voxel to the curved bundle.
    std::vector<float> tissue(n), straight(n), crossing(n);
    for (int32_t m = 0; m < n; ++m) {
      tissue[m] = o.s0 * std::exp(-o.b_value * kub_phantom_tissue_md * dot(dirs[m], dirs[m]));
      straight[m] = fiber_signal(o.s0, o.b_value, dirs[m], geo.straight.t);
      crossing[m] = fiber_signal(o.s0, o.b_value, dirs[m], geo.crossing.t);
    }

    // Channel 0 is the unweighted image; direction m is in channel 1 + m.
    KubIntSize4D size{o.x, o.y, o.z, 1 + n};
    std::vector<int32_t> units(static_cast<size_t>(size.c), KUB_VOXEL_UNIT_SINT16);
    std::vector<int32_t> types(static_cast<size_t>(size.c), KUB_VOXEL_TYPE_GREY);
    kub::RawVolumePtr vol{KUB_NewRawVolumeData(&size, units.data(), types.data())};
    if (!vol) {
      kub_console("kub_make_phantom: no memory for the volume\n");
      return nullptr;
    }
    std::vector<int16_t *> channels(static_cast<size_t>(size.c));
    for (int32_t c = 0; c < size.c; ++c)
      channels[c] = kub_channel<int16_t>(vol.get(), c);

    // The truth is built in a local and moved out only at the end, so the caller's object is
    // unchanged on failure.
    PhantomTruth t;
    PhantomTruth *tp = nullptr;
    if (truth) {
      const size_t nv = static_cast<size_t>(int64_t{o.x} * o.y * o.z);
      t.size = {o.x, o.y, o.z};
      t.b_value = o.b_value;
      t.directions = table;
      t.head.assign(nv, 0);
      t.label.assign(nv, 0);
      t.crossing.assign(nv, 0);
      t.direction.assign(3 * nv, 0.0f);
      t.bundles.push_back({KUB_PHANTOM_STRAIGHT, polyline(geo.straight), geo.radius});
      t.bundles.push_back({KUB_PHANTOM_CURVED, polyline(geo.curved), geo.radius});
      t.bundles.push_back({KUB_PHANTOM_CROSSING, polyline(geo.crossing), geo.radius});
      tp = &t;
    }

    // Holds pointers to locals of this function, so every worker must have finished before it
    // returns.
    const Job job{&o, &geo, &dirs, &tissue, &straight, &crossing, channels.data(), tp};
    int32_t workers = o.num_threads > 0 ? o.num_threads : static_cast<int32_t>(std::thread::hardware_concurrency());
    // hardware_concurrency() may return 0, which becomes 1. The upper limit of 8 or the slice
    // count leaves no slab empty.
    workers = std::clamp(workers, 1, std::min<int32_t>(8, o.z));
    std::atomic<bool> failed{false};
    auto slab = [&](int32_t w) noexcept {
      // One slab's end is the next one's start, so each slice is handled exactly once: 50 slices
      // over 8 workers start at 0, 6, 12, 18, 25 and so on.
      const int32_t z0 = static_cast<int32_t>(int64_t{o.z} * w / workers);
      const int32_t z1 = static_cast<int32_t>(int64_t{o.z} * (w + 1) / workers);
      // An exception leaving this noexcept lambda would end the program, so it becomes a flag that
      // is tested after the run.
      try {
        run_slices(job, z0, z1);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
    };
    kub::RunOptions options;
    options.name = "phantom";
    options.warn_failed_start = false;
    options.caller_runs_last = true;
    kub::run_parallel(workers, slab, options);
    if (failed.load()) {
      kub_console("kub_make_phantom: no memory for the generation\n");
      return nullptr;
    }
    if (truth)
      *truth = std::move(t);
    return vol.release();
  } catch (const std::bad_alloc &) {
    kub_console("kub_make_phantom: no memory\n");
    return nullptr;
  }
}
