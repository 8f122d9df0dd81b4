// The built-in phantom: layout, signal levels, the forward model, determinism and its ground truth.

#include "dti/gradient_vectors.h"
#include "phantom/phantom.h"
#include "base/console.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// 40 × 40 × 16 is 25,600 voxels, small enough for per-voxel loops over 31 channels. All other
// fields keep their defaults (30 directions, b = 1000, S0 = 1000, no noise), so a test changes
// only what it is about.
PhantomOptions small_options() {
  PhantomOptions o;
  o.x = 40;
  o.y = 40;
  o.z = 16;
  return o;
}

// Owns the volume and keeps its ground truth beside it; both use the same linear voxel index.
struct Made {
  kub::RawVolumePtr vol;
  PhantomTruth truth;
};

// A refused phantom comes back with a null vol, so callers assert on vol before they read anything
// from it.
Made make(const PhantomOptions &o) {
  Made m;
  m.vol.reset(kub_make_phantom(o, &m.truth));
  return m;
}

// `at` is the linear index of PhantomTruth::index, x running fastest, so one counter walks a
// channel and the truth arrays together. The read assumes 16-bit voxels, which DefaultLayout
// checks.
int16_t voxel(const KubRawVolumeData *v, int32_t ch, int64_t at) { return kub_channel<int16_t>(v, ch)[at]; }

// The channel and voxel counts are compared first, because the memcmp below reads the same number
// of bytes from both volumes. Equality is exact, with no tolerance for rounding.
bool same_voxels(const KubRawVolumeData *a, const KubRawVolumeData *b) {
  if (a->matrix_size->c != b->matrix_size->c || KUB_GetNumberOfVoxels(a) != KUB_GetNumberOfVoxels(b))
    return false;
  const size_t bytes = static_cast<size_t>(KUB_GetNumberOfVoxels(a)) * 2;
  for (int32_t c = 0; c < a->matrix_size->c; ++c)
    if (std::memcmp(a->data[c], b->data[c], bytes) != 0)
      return false;
  return true;
}

TEST(Phantom, DefaultLayout) {
  Made m = make(PhantomOptions{});
  ASSERT_NE(m.vol, nullptr);
  const KubIntSize4D &s = *m.vol->matrix_size;
  EXPECT_EQ(s.x, 128);
  EXPECT_EQ(s.y, 128);
  EXPECT_EQ(s.z, 60);
  EXPECT_EQ(s.c, 31);
  for (int32_t c = 0; c < s.c; ++c) {
    EXPECT_EQ(m.vol->voxel_unit[c], KUB_VOXEL_UNIT_SINT16);
    EXPECT_EQ(m.vol->voxel_type[c], KUB_VOXEL_TYPE_GREY);
  }
  EXPECT_EQ(m.truth.b_value, 1000.0f);
  ASSERT_EQ(m.truth.directions.size(), size_t(30));
  for (int i = 0; i < 30; ++i) {
    // Row 24 is the set for 30 directions (n − 6). The comparison is exact: the truth must carry
    // the table's floats unchanged.
    EXPECT_EQ(m.truth.directions[i].x, gradient_vectors[24][i][0]);
    EXPECT_EQ(m.truth.directions[i].z, gradient_vectors[24][i][2]);
  }
  ASSERT_EQ(m.truth.bundles.size(), size_t(3));
  EXPECT_EQ(m.truth.bundles[0].label, KUB_PHANTOM_STRAIGHT);
  EXPECT_EQ(m.truth.bundles[1].label, KUB_PHANTOM_CURVED);
  EXPECT_EQ(m.truth.bundles[2].label, KUB_PHANTOM_CROSSING);
  EXPECT_GT(m.truth.bundles[0].radius, 3.0f);
}

TEST(Phantom, SignalLevelInsideAndOutsideTheHead) {
  Made m = make(small_options());
  ASSERT_NE(m.vol, nullptr);
  const int64_t n = KUB_GetNumberOfVoxels(m.vol.get());
  int64_t inside = 0, outside = 0;
  for (int64_t at = 0; at < n; ++at) {
    if (m.truth.head[at]) {
      ++inside;
      // Without noise the b = 0 signal is exactly S0 in tissue and fiber alike. Diffusion
      // weighting must then lower it everywhere: even a unit direction perpendicular to a fiber
      // leaves only 1000·exp(−0.3) ≈ 741.
      ASSERT_EQ(voxel(m.vol.get(), 0, at), 1000) << at;
      for (int32_t c = 1; c <= 30; ++c)
        ASSERT_LT(voxel(m.vol.get(), c, at), 1000) << at;
    } else {
      ++outside;
      for (int32_t c = 0; c <= 30; ++c)
        ASSERT_EQ(voxel(m.vol.get(), c, at), 0) << at;
      ASSERT_EQ(m.truth.label[at], KUB_PHANTOM_NONE) << "bundles stay inside the head";
    }
  }
  // an ellipsoid of 0.42 × 0.47 × 0.45 of the matrix fills about 4π/3 · 0.089 of it
  EXPECT_NEAR(double(inside) / double(n), 0.37, 0.03);
  EXPECT_GT(outside, 0);
}

TEST(Phantom, NoiseFreeVoxelsFollowTheForwardModel) {
  // Six directions is the smallest set and reads row 0 of the table, 30 reads row 24. The b value
  // of 800 differs from the default, so a signal computed with the default b would fail.
  for (int32_t dirs : {6, 30}) {
    SCOPED_TRACE(dirs);
    PhantomOptions o = small_options();
    o.num_directions = dirs;
    o.b_value = 800.0f;
    Made m = make(o);
    ASSERT_NE(m.vol, nullptr);
    ASSERT_EQ(m.vol->matrix_size->c, 1 + dirs);
    const PhantomTruth &t = m.truth;
    int64_t checked[4] = {0, 0, 0, 0};
    const int64_t n = KUB_GetNumberOfVoxels(m.vol.get());
    for (int64_t at = 0; at < n; ++at) {
      // Crossing voxels mix two tensors and do not fit the single-compartment formula;
      // CrossingVoxelsHoldTwoCompartments covers them.
      if (!t.head[at] || t.crossing[at])
        continue;
      const double e[3] = {t.direction[3 * at], t.direction[3 * at + 1], t.direction[3 * at + 2]};
      const bool fiber = t.label[at] != KUB_PHANTOM_NONE;
      if (fiber) {
        ASSERT_NEAR(e[0] * e[0] + e[1] * e[1] + e[2] * e[2], 1.0, 1e-5);
      }
      // Counted per label, tissue being 0, so the check after the loop can prove that all four
      // compartments were really visited.
      ++checked[t.label[at]];
      for (int32_t k = 0; k < dirs; ++k) {
        const double g[3] = {
            gradient_vectors[dirs - 6][k][0], gradient_vectors[dirs - 6][k][1], gradient_vectors[dirs - 6][k][2]};
        // gᵀDg with D = λ⊥ I + (λ∥ − λ⊥) e eᵀ for fibers, MD·I for tissue
        const double gg = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
        const double ge = g[0] * e[0] + g[1] * e[1] + g[2] * e[2];
        // For a unit g at b = 800, a direction along the fiber gives exp(−1.36), a signal near
        // 257; one across it gives exp(−0.24), near 787; tissue gives exp(−0.64), near 527. The
        // squared length gg is computed instead of taken as 1, so the table's own rounding enters
        // both sides alike.
        const double adc = fiber ? 0.3e-3 * gg + (1.7e-3 - 0.3e-3) * ge * ge : 0.8e-3 * gg;
        const double expected = 1000.0 * std::exp(-800.0 * adc);
        // rounding to 16 bits, plus float arithmetic at a .5 boundary
        ASSERT_NEAR(voxel(m.vol.get(), 1 + k, at), expected, 0.5 + 1e-3) << "voxel " << at << " channel " << 1 + k;
      }
    }
    for (int l = 0; l < 4; ++l)
      EXPECT_GT(checked[l], 10) << "label " << l;
  }
}

TEST(Phantom, CrossingVoxelsHoldTwoCompartments) {
  Made m = make(small_options());
  ASSERT_NE(m.vol, nullptr);
  const PhantomTruth &t = m.truth;
  int64_t crossings = 0;
  for (int64_t at = 0; at < KUB_GetNumberOfVoxels(m.vol.get()); ++at) {
    if (!t.crossing[at])
      continue;
    ++crossings;
    EXPECT_NE(t.label[at], KUB_PHANTOM_NONE);
    // equal parts of the x bundle and the y bundle
    for (int32_t k = 0; k < 30; ++k) {
      const double g[3] = {gradient_vectors[24][k][0], gradient_vectors[24][k][1], gradient_vectors[24][k][2]};
      const double gg = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
      // 1.4e-3 is axial minus radial diffusivity. The signals are averaged, not the tensors: for g
      // along x, sx ≈ 183 and sy ≈ 741 give about 462, whereas one averaged tensor would give
      // about 368.
      const double sx = 1000.0 * std::exp(-1000.0 * (0.3e-3 * gg + 1.4e-3 * g[0] * g[0]));
      const double sy = 1000.0 * std::exp(-1000.0 * (0.3e-3 * gg + 1.4e-3 * g[1] * g[1]));
      ASSERT_NEAR(voxel(m.vol.get(), 1 + k, at), 0.5 * (sx + sy), 0.5 + 1e-3) << "voxel " << at << " channel " << k;
    }
  }
  // Without this an empty overlap would pass the loop above unchecked.
  EXPECT_GT(crossings, 0);
  // the overlap lies around the point where the crossing bundle meets the straight one
  const KubVector3D a = t.bundles[2].centreline.front();
  // The y bundle has a constant x and the x bundle a constant y, so the first point of each
  // centreline gives the coordinate needed.
  const float cy = t.bundles[0].centreline.front().y;
  for (int32_t k = 0; k < t.size.z; ++k)
    for (int32_t j = 0; j < t.size.y; ++j)
      for (int32_t i = 0; i < t.size.x; ++i)
        if (t.crossing[t.index(i, j, k)]) {
          // The offset along one axis cannot exceed the distance to the centreline, so the radius
          // bounds it; 1e-4 allows for float rounding.
          EXPECT_LE(std::fabs(float(i) - a.x), t.bundles[2].radius + 1e-4f);
          EXPECT_LE(std::fabs(float(j) - cy), t.bundles[0].radius + 1e-4f);
        }
}

TEST(Phantom, CentrelinesAreLabelledAndDirectionsFollowThem) {
  PhantomOptions o;
  // Three different sizes, so swapped axes or a wrong stride in the index would show up.
  o.x = 64;
  o.y = 72;
  o.z = 30;
  Made m = make(o);
  ASSERT_NE(m.vol, nullptr);
  const PhantomTruth &t = m.truth;
  for (const PhantomBundle &b : t.bundles) {
    SCOPED_TRACE(int(b.label));
    ASSERT_GE(b.centreline.size(), size_t(10));
    int tested = 0;
    // The end points are left out because the tangent needs a neighbour on both sides.
    for (size_t p = 1; p + 1 < b.centreline.size(); ++p) {
      const KubVector3D &c = b.centreline[p];
      // Voxel centres lie on whole coordinates, so rounding to the nearest integer finds the voxel
      // that holds the point.
      const int32_t i = int32_t(std::lround(c.x)), j = int32_t(std::lround(c.y)), k = int32_t(std::lround(c.z));
      const int64_t at = t.index(i, j, k);
      // In an overlap the label and direction belong to the nearer bundle, which need not be the
      // one being followed.
      if (t.crossing[at])
        continue;
      EXPECT_EQ(t.label[at], b.label) << "point " << p;
      // tangent from the neighbouring centreline points
      const KubVector3D &a = b.centreline[p - 1];
      const KubVector3D &z = b.centreline[p + 1];
      float d[3] = {z.x - a.x, z.y - a.y, z.z - a.z};
      const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      const float cosine =
          (d[0] * t.direction[3 * at] + d[1] * t.direction[3 * at + 1] + d[2] * t.direction[3 * at + 2]) / len;
      // A fiber axis has no sign, hence the absolute value. 0.97 allows about 14 degrees, room for
      // the curved bundle's direction at the voxel centre to differ from the tangent at the point.
      EXPECT_GT(std::fabs(cosine), 0.97f) << "point " << p;
      ++tested;
    }
    EXPECT_GT(tested, 10);
  }
  // the straight bundle runs along x, the crossing one along y
  const KubVector3D &s = t.bundles[0].centreline[5];
  const int64_t at = t.index(int32_t(std::lround(s.x)), int32_t(std::lround(s.y)), int32_t(std::lround(s.z)));
  EXPECT_FLOAT_EQ(std::fabs(t.direction[3 * at]), 1.0f);
}

TEST(Phantom, NoiseIsRicianAndDeterministic) {
  PhantomOptions o = small_options();
  // Sigma is relative to S0, so 0.05 · 1000 gives the 50 used in the expectations below.
  o.noise_sigma = 0.05f;
  o.seed = 42;
  o.num_threads = 1;
  Made a = make(o);
  // Runs a and b differ only in the worker count, b and c only in the seed.
  o.num_threads = 3;
  Made b = make(o);
  o.seed = 43;
  Made c = make(o);
  ASSERT_NE(a.vol, nullptr);
  ASSERT_NE(b.vol, nullptr);
  ASSERT_NE(c.vol, nullptr);
  EXPECT_TRUE(same_voxels(a.vol.get(), b.vol.get())) << "the worker count must not change the noise";
  EXPECT_FALSE(same_voxels(a.vol.get(), c.vol.get()));

  // background is Rayleigh (mean σ√(π/2) ≈ 62.7 for σ = 50); S0 inside keeps mean ≈ 1000, sd ≈ 50
  double bg = 0, in = 0, in2 = 0;
  int64_t nbg = 0, nin = 0;
  for (int64_t at = 0; at < KUB_GetNumberOfVoxels(a.vol.get()); ++at) {
    const double v = voxel(a.vol.get(), 0, at);
    if (a.truth.head[at]) {
      in += v;
      in2 += v * v;
      ++nin;
    } else {
      bg += v;
      ++nbg;
    }
  }
  bg /= double(nbg);
  in /= double(nin);
  // Standard deviation from the running sums, as the root of the mean square minus the squared
  // mean.
  const double sd = std::sqrt(in2 / double(nin) - in * in);
  // thousands of samples each: a few percent covers the sampling error
  EXPECT_NEAR(bg, 50.0 * std::sqrt(3.14159265 / 2.0), 3.0);
  // A Rician mean lies slightly above the true signal, here by about σ²/(2·S0) = 1.25, which still
  // fits the tolerance of 3.
  EXPECT_NEAR(in, 1000.0, 3.0);
  EXPECT_NEAR(sd, 50.0, 3.0);
}

TEST(Phantom, RefusesOptionsOutOfRange) {
  struct Case {
    // Each case starts from valid options and spoils one field, so a refusal can only come from
    // that field. The lambdas capture nothing and therefore convert to plain function pointers.
    const char *name;
    void (*spoil)(PhantomOptions &);
  } cases[] = {
      {"matrix too small", [](PhantomOptions &o) { o.z = 4; }},
      {"5 directions", [](PhantomOptions &o) { o.num_directions = 5; }},
      {"130 directions", [](PhantomOptions &o) { o.num_directions = 130; }},
      {"b value 0", [](PhantomOptions &o) { o.b_value = 0.0f; }},
      {"negative noise", [](PhantomOptions &o) { o.noise_sigma = -0.1f; }},
      {"NaN noise", [](PhantomOptions &o) { o.noise_sigma = std::nanf(""); }},
      {"S0 beyond 16 bits", [](PhantomOptions &o) { o.s0 = 40000.0f; }},
  };
  std::string text;
  // The sink appends each console message to `text` through the user pointer.
  kub::set_console_sink([](const char *s, void *u) { *static_cast<std::string *>(u) += s; }, &text);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PhantomOptions o = small_options();
    c.spoil(o);
    // Cleared per case, so a message from an earlier case cannot satisfy the search below.
    text.clear();
    PhantomTruth t;
    EXPECT_EQ(kub_make_phantom(o, &t), nullptr);
    EXPECT_NE(text.find("kub_make_phantom: "), std::string::npos);
    // A refusal must leave the caller's truth unfilled.
    EXPECT_TRUE(t.label.empty());
  }
  // The sink holds a pointer to the local `text`, so it is removed before that string goes away.
  // The loop uses EXPECT rather than ASSERT, so a failed case still reaches this line.
  kub::set_console_sink(nullptr, nullptr);
  EXPECT_TRUE(kub_phantom_directions(3).empty());
  EXPECT_EQ(kub_phantom_directions(30).size(), size_t(30));
}

} // namespace
