// Result graphics: line colours and opacity, hairlines and thinned tubes, the result group, the three
// profile glyphs with the envelope-surface cache, and the ROI 3D objects.

#include "dti/dti_data.h"
#include "dti/rbf.h"
#include "dti/tensor.h"
#include "objects/renderer_objects.h"
#include "objects/result_graphics.h"
#include "objects/test/objects_test_support.h"
#include "phantom/phantom.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kub::objects::test::ObjectsTest;

// Node k sits at (k, 2k, 3), so each segment runs along (1, 2, 0) with length √5, and the three
// eigenvalues are the same at every node. Tests derive colours, fading and positions from this. A
// length of 0 still allocates one node.
kub::TrakLineBufferPtr make_line(int32_t n, float l1 = 1.0e-3f, float l2 = 0.5e-3f, float l3 = 0.25e-3f) {
  kub::TrakLineBufferPtr t(new_trakline_buffer(std::max(n, 1)));
  t->nNodes = static_cast<int16_t>(n);
  for (int32_t k = 0; k < n; ++k) {
    t->X()[k] = static_cast<float>(k);
    t->Y()[k] = 2.0f * static_cast<float>(k);
    t->Z()[k] = 3.0f;
    t->L1()[k] = l1;
    t->L2()[k] = l2;
    t->L3()[k] = l3;
  }
  return t;
}

class ResultGraphicsTest : public ObjectsTest {
protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    install_volume(64, 32, 8);
    // The colour and object builders take no study argument, so the study added here is the one
    // whose display settings they follow, and tests change those settings through this pointer.
    study = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
    ASSERT_NE(study, nullptr);
  }
  std::vector<float> colors(const KubTrakLineBuffer* t, int32_t coloring, int32_t pair = 0) {
    study->ft.display.coloring = coloring;
    // Four floats per node, red, green, blue and opacity. The fill of -1 is no valid component, so
    // an entry the builder failed to write shows up as a negative value.
    std::vector<float> c(4 * static_cast<size_t>(t->nNodes), -1.0f);
    build_trakline_colors(t, c.data(), pair);
    return c;
  }
  STUDY_OBJECT* study = nullptr;
};

TEST_F(ResultGraphicsTest, UniqueColorOfPairIndexBits) {
  // The low bits of the index go to red, green and blue in turn, and the first three weigh most:
  // 0x80, then 0x40 for bits 3 to 5, then 0x20 for bits 6 and 7. They are added to a base of 0x1f,
  // 0x1f, 0x3f. Index 9 has bits 0 and 3 set, so red becomes 0x1f + 0x80 + 0x40 = 0xdf.
  // Neighbouring indices thus differ strongly.
  struct Case {
    int32_t pair;
    uint32_t r, g, b;
  } const cases[] = {{0, 0x1f, 0x1f, 0x3f},
                     {9, 0xdf, 0x1f, 0x3f},
                     {1, 0x9f, 0x1f, 0x3f},
                     {6, 0x1f, 0x9f, 0xbf},
                     {56, 0x5f, 0x5f, 0x7f},
                     {192, 0x3f, 0x3f, 0x3f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    float rgb[3];
    unique_line_color(c.pair, rgb);
    EXPECT_FLOAT_EQ(rgb[0], static_cast<float>(c.r) / 255.0f);
    EXPECT_FLOAT_EQ(rgb[1], static_cast<float>(c.g) / 255.0f);
    EXPECT_FLOAT_EQ(rgb[2], static_cast<float>(c.b) / 255.0f);
  }
  // Both half-lines of a pair carry the colour of its index.
  auto line = make_line(3);
  const auto c = colors(line.get(), KUB_COLORING_UNIQUE, 9);
  // Element 8 is the red of node 2: the colour depends on the pair and not on the node.
  EXPECT_FLOAT_EQ(c[8], 0xdf / 255.0f);
}

TEST_F(ResultGraphicsTest, DistanceColoringCyclesFromTheSeed) {
  // 151 nodes, so that index 150, a full cycle after the seed, exists. Node 75 is half a cycle
  // away from red, where green and blue share the colour at 0.5 each.
  auto line = make_line(151);
  const auto c = colors(line.get(), KUB_COLORING_DISTANCE);
  EXPECT_FLOAT_EQ(c[0], 1.0f);
  EXPECT_FLOAT_EQ(c[1], 0.0f);
  EXPECT_FLOAT_EQ(c[2], 0.0f);
  EXPECT_NEAR(c[4 * 75], 0.0f, 1e-6);
  EXPECT_NEAR(c[4 * 75 + 1], 0.5f, 1e-5);
  EXPECT_NEAR(c[4 * 75 + 2], 0.5f, 1e-5);
  // One full hue cycle is 150 nodes.
  EXPECT_NEAR(c[4 * 150], 1.0f, 1e-4);
  for (size_t i = 0; i < c.size(); i += 4)
    for (int k = 0; k < 3; ++k)
      ASSERT_GE(c[i + k], 0.0f);
}

TEST_F(ResultGraphicsTest, DirectionalAnisotropyAndUniformColoring) {
  {
    SCOPED_TRACE("two nodes share the colour of their segment");
    auto line = make_line(2);
    const auto c = colors(line.get(), KUB_COLORING_DIRECTIONAL);
    // The colour is the absolute segment direction divided by its length: 1/√5 ≈ 0.447, 2/√5 ≈
    // 0.894 and 0.
    const float n = std::sqrt(5.0f);
    for (int node = 0; node < 2; ++node) {
      EXPECT_FLOAT_EQ(c[4 * node], 1.0f / n);
      EXPECT_FLOAT_EQ(c[4 * node + 1], 2.0f / n);
      EXPECT_FLOAT_EQ(c[4 * node + 2], 0.0f);
    }
  }
  {
    SCOPED_TRACE("one node and zero-length segments are black");
    auto line = make_line(1);
    auto c = colors(line.get(), KUB_COLORING_DIRECTIONAL);
    EXPECT_EQ(c[0] + c[1] + c[2], 0.0f);
    auto still = make_line(3);
    // Node 1 is moved onto node 0, z being equal already. The segment from 1 to 2 still has a
    // length, so black at node 1 shows that a node takes its colour from the segment leading to
    // it, and that a zero length does not end in a division by zero.
    still->X()[1] = still->X()[0];
    still->Y()[1] = still->Y()[0];
    c = colors(still.get(), KUB_COLORING_DIRECTIONAL);
    EXPECT_EQ(c[4] + c[5] + c[6], 0.0f);
  }
  {
    SCOPED_TRACE("anisotropy");
    // Each component is an eigenvalue divided by the largest one: 1, 1.0/2.0 = 0.5 and 0.5/2.0 =
    // 0.25.
    auto line = make_line(3, 2.0e-3f, 1.0e-3f, 0.5e-3f);
    const auto c = colors(line.get(), KUB_COLORING_ANISOTROPY);
    EXPECT_FLOAT_EQ(c[4], 1.0f);
    EXPECT_FLOAT_EQ(c[5], 0.5f);
    EXPECT_FLOAT_EQ(c[6], 0.25f);
  }
  {
    SCOPED_TRACE("uniform");
    const float u[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::memcpy(study->ft.display.uniform_color, u, sizeof u);
    auto line = make_line(2);
    // The fourth value is left out of the comparison, because opacity follows the fading rule and
    // not the chosen colour.
    const auto c = colors(line.get(), KUB_COLORING_UNIFORM);
    EXPECT_FLOAT_EQ(c[4], 0.25f);
    EXPECT_FLOAT_EQ(c[5], 0.5f);
    EXPECT_FLOAT_EQ(c[6], 0.75f);
  }
}

TEST_F(ResultGraphicsTest, OpacityFadesWithPlanarity) {
  // The expected curve rests on this setting. With l2 / l1 = 0.5 half of the 0.02 loss applies per
  // node, 1 - 0.5 · 0.02 = 0.99, and it compounds from 1 at the first node to about 0.676 at node
  // 39.
  ASSERT_FLOAT_EQ(app->line_opacity_decay, 0.98f);
  auto line = make_line(40, 1.0e-3f, 0.5e-3f);
  const auto c = colors(line.get(), KUB_COLORING_ANISOTROPY);
  for (int32_t k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(c[4 * k + 3], std::pow(0.99, k), 1e-5);
  }
  // A linear tensor keeps the line opaque.
  auto linear = make_line(5, 1.0e-3f, 0.0f, 0.0f);
  const auto d = colors(linear.get(), KUB_COLORING_DISTANCE);
  // The opacity of the fifth and last node. With l2 = 0 the factor per node is 1, so nothing fades
  // however long the line is.
  EXPECT_FLOAT_EQ(d[4 * 4 + 3], 1.0f);
}

TEST_F(ResultGraphicsTest, HairlineSendsEveryNodeWithTheDisplayOffset) {
  study->ft.display.coloring = KUB_COLORING_DISTANCE;
  auto line = make_line(13);
  // The deleter passes the type tag along with the pointer, since KUB_DeleteObject is told by the
  // tag what it is given. The tag has to match the object's real type.
  std::unique_ptr<KubPolylineObject, void (*)(KubPolylineObject*)> h(
      make_hairline_object(line.get(), 0), [](KubPolylineObject* p) { KUB_DeleteObject(KUB_OBJECT_POLYLINE, p); });
  ASSERT_NE(h, nullptr);
  // The counts are asserted before the loop because it indexes three floats per node.
  ASSERT_EQ(h->num_points, 13);
  ASSERT_EQ(h->point_colors.size(), 4u * 13);
  for (int32_t k = 0; k < 13; ++k) {
    EXPECT_FLOAT_EQ(h->points[3 * k], static_cast<float>(k) + 0.5f);
    EXPECT_FLOAT_EQ(h->points[3 * k + 1], 2.0f * static_cast<float>(k) + 0.5f);
    EXPECT_FLOAT_EQ(h->points[3 * k + 2], 3.5f);
  }
}

TEST_F(ResultGraphicsTest, TubesThinBeyondTenNodesAndShowFadingAsRadius) {
  // Up to ten nodes are kept as they are. Longer lines keep nodes 0 and 1, the multiples of 5 and
  // the last node. With 11 nodes the last one, 10, is already a multiple of 5 and must not appear
  // twice; with 12 nodes, 11 is added.
  struct Case {
    int32_t n;
    std::vector<int32_t> kept;
  } const cases[] = {{11, {0, 1, 5, 10}},
                     {12, {0, 1, 5, 10, 11}},
                     {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                     {1, {0}},
                     {21, {0, 1, 5, 10, 15, 20}},
                     {23, {0, 1, 5, 10, 15, 20, 22}}};
  study->ft.display.coloring = KUB_COLORING_DISTANCE;
  // The radius at the first node, 0.2.
  const float base = 64.0f * 0.003125f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    auto line = make_line(c.n, 1.0e-3f, 0.5e-3f);
    std::unique_ptr<KubTubeObject, void (*)(KubTubeObject*)> t(
        make_tube_object(line.get(), 0), [](KubTubeObject* p) { KUB_DeleteObject(KUB_OBJECT_TUBE, p); });
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->num_points, static_cast<int32_t>(c.kept.size()));
    float rgb[3];
    for (size_t i = 0; i < c.kept.size(); ++i) {
      const int32_t k = c.kept[i];
      EXPECT_FLOAT_EQ(t->points[3 * i], static_cast<float>(k) + 0.5f);
      // Fading follows the original node number k, not the position i in the thinned list. Node 10
      // is the fourth kept point of an 11-node line and has radius 0.2 · 0.99¹⁰ ≈ 0.181.
      EXPECT_NEAR(t->radii[i], base * std::pow(0.99, k), 1e-6);
      distance_color(k, rgb);
      EXPECT_FLOAT_EQ(t->point_colors[4 * i], rgb[0]);
      // The fading already shows as a smaller radius, so the tube's own colours stay opaque.
      EXPECT_FLOAT_EQ(t->point_colors[4 * i + 3], 1.0f);
    }
  }
}

// A packed result of n pairs, forward / backward of the given lengths, visible by the mask bits.
kub::FibeTrakBufferPtr make_result(int32_t n, uint32_t visible_bits, int32_t fw = 4, int32_t bw = 3) {
  // Static, so the seeds remain valid after this function returns if the buffer refers to them.
  // The array bounds n to 64, and the visibility mask bounds it further to 32.
  static KubVector3D seeds[64];
  kub::FibeTrakBufferPtr r(new_fibetrak_buffer(n, seeds, 16));
  for (int32_t i = 0; i < n; ++i) {
    KubTrakLinePair* p = new_trakline_pair(&seeds[i]);
    // release() gives the lines to the pair, which from here on is responsible for them. Packing
    // follows once all pairs are in place.
    p->forward = make_line(fw).release();
    p->backward = make_line(bw).release();
    p->visible = static_cast<int16_t>((visible_bits >> i) & 1u);
    r->pairs[i] = p;
  }
  pack_fibetrak_buffer(r.get());
  return r;
}

TEST_F(ResultGraphicsTest, ResultGroupHoldsTwoEntriesPerVisiblePair) {
  // Two entries per visible pair: 0b1011 has three bits set, hence 6 of 8 lines, and 0b0100 has
  // one, hence 2. The total in the text counts hidden pairs too.
  struct Case {
    const char* name;
    int32_t primitive;
    uint32_t visible;
    int32_t objects;
    int32_t type;
    const char* text;
  } const cases[] = {{"hairlines", KUB_PRIMITIVE_HAIRLINE, 0b1011, 6, KUB_OBJECT_POLYLINE, "Seed:4, Lines:6/8\n"},
                     {"tubes", KUB_PRIMITIVE_TUBULAR, 0b0100, 2, KUB_OBJECT_TUBE, "Seed:4, Lines:2/8\n"},
                     {"none visible", KUB_PRIMITIVE_HAIRLINE, 0, 0, 0, "Seed:4, Lines:0/8\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    study->ft.display.primitive_type = c.primitive;
    auto r = make_result(4, c.visible);
    char text[64] = "";
    make_trakline_object_group(r.get(), text);
    // A group must exist even when no pair is visible; it is then empty rather than null.
    ASSERT_NE(study->object_group, nullptr);
    EXPECT_EQ(study->object_group->num_objects, c.objects);
    EXPECT_STREQ(text, c.text);
    for (int32_t i = 0; i < c.objects; ++i) {
      EXPECT_EQ(study->object_group->object_types[i], c.type);
      EXPECT_EQ(study->object_group->object_flags[i], 1);
      ASSERT_NE(study->object_group->object_colors[i], nullptr);
      EXPECT_EQ(study->object_group->object_colors[i]->alpha, 1.0f);
    }
    if (c.objects > 0 && c.type == KUB_OBJECT_POLYLINE) {
      // Forward half-line first, then the backward one.
      EXPECT_EQ(static_cast<KubPolylineObject*>(study->object_group->objects[0])->num_points, 4);
      EXPECT_EQ(static_cast<KubPolylineObject*>(study->object_group->objects[1])->num_points, 3);
    }
  }
}

// ---- glyphs ----

class ProfileGlyphTest : public ObjectsTest {
protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    use_phantom(6);
  }
  // Swaps in a phantom with the given number of directions. The old volume is deleted before its
  // pointer is overwritten, and spacings and DTI data are recomputed after that, since they derive
  // from the new volume. An envelope surface prepared earlier is not refreshed here, which the
  // cache test relies on.
  void use_phantom(int32_t dirs) {
    PhantomOptions o;
    o.x = 24;
    o.y = 24;
    o.z = 10;
    o.num_directions = dirs;
    o.num_threads = 1;
    KubRawVolumeData* v = kub_make_phantom(o, &truth);
    ASSERT_NE(v, nullptr);
    KUB_DeleteRawVolumeData(app->volume);
    app->volume = v;
    compute_seed_spacings();
    ASSERT_EQ(create_dti_data(app->volume, &app->dti_data), 1);
    ASSERT_EQ(app->dti_data->ready, 1);
  }
  // A point inside the straight bundle (along x at y = 0.4 Y, z centre).
  KubVector3D bundle_point() const { return {12.0f, 0.40f * 24.0f, 4.5f}; }
  PhantomTruth truth;
};

TEST_F(ProfileGlyphTest, EnvelopeSurfaceOnSixDirections) {
  ASSERT_EQ(prepare_envelope_surface(), 1);
  // 36 longitudes, three replicas and two poles make 216 points for the first direction. The other
  // five directions add 6 each, 30 in all.
  EXPECT_EQ(get_envelope_control_point_count(), 246);
  ASSERT_NE(app->rbf_check_solution, nullptr);
  EXPECT_EQ(app->rbf_check_solution->num_control_points, 246);
  // The 216 pole points come first: longitude 0 replicated at -2 pi, 0 and +2 pi, both poles.
  const float pi = 3.141592f;
  // The coordinates are longitude and latitude. Entry 0 is the north pole at the first replica,
  // and entry 3 is the south pole, after the three northern replicas.
  EXPECT_FLOAT_EQ(app->rbf_check_solution->control_points[0]->x, -2.0f * pi);
  EXPECT_FLOAT_EQ(app->rbf_check_solution->control_points[0]->y, pi / 2.0f);
  EXPECT_FLOAT_EQ(app->rbf_check_solution->control_points[3]->y, -pi / 2.0f);

  const KubVector3D c = bundle_point();
  int32_t strongest = -1;
  std::unique_ptr<KubTriangleMeshObject, void (*)(KubTriangleMeshObject*)> mesh(
      make_envelope_surface_glyph(&c, 1.0f, 100.0f, &strongest),
      [](KubTriangleMeshObject* m) { KUB_DeleteObject(KUB_OBJECT_TRIANGLE_MESH, m); });
  ASSERT_NE(mesh, nullptr);
  // A grid of 19 latitude rows by 37 longitude columns: 19 · 37 = 703 vertices and 18 · 36 · 2 =
  // 1296 triangles. Vertex (row, col) has index row · 37 + col.
  EXPECT_EQ(mesh->num_vertices, 703);
  EXPECT_EQ(mesh->num_triangles, 1296);
  for (int32_t i : mesh->triangles)
    ASSERT_TRUE(i >= 0 && i < 703);
  ASSERT_EQ(mesh->vertex_colors.size(), 4u * 703);
  // The strongest channel is the direction with the largest ADC, computed here channel by channel.
  float best = -1.0f;
  // Channels are counted from 1, matching the index into MPG_vectors. The strict comparison keeps
  // the lowest channel on a tie.
  int32_t best_ch = -1;
  for (int32_t ch = 1; ch <= 6; ++ch) {
    const float a = KUBdti_GetADCofSingleDWI(app->dti_data, &c, ch);
    if (a > best) {
      best = a;
      best_ch = ch;
    }
  }
  EXPECT_EQ(strongest, best_ch);
  // North pole: centre + u R(ADC of the first channel) with R(a) = (a / M) M s.
  const KubVector3D u = app->dti_data->MPG_vectors[1];
  const float r0 = KUBdti_GetADCofSingleDWI(app->dti_data, &c, 1) / best * best * 100.0f;
  // At a pole the longitude has no effect, so the columns 0, 17 and 36 of row 0 must coincide. Row
  // 18 is the opposite pole, at the same radius along -u, because a direction and its reverse have
  // the same ADC.
  for (int32_t col : {0, 17, 36}) {
    EXPECT_NEAR(mesh->vertices[3 * col], c.x + u.x * r0, 1e-3);
    EXPECT_NEAR(mesh->vertices[3 * col + 1], c.y + u.y * r0, 1e-3);
    EXPECT_NEAR(mesh->vertices[3 * col + 2], c.z + u.z * r0, 1e-3);
    EXPECT_NEAR(mesh->vertices[3 * (18 * 37 + col)], c.x - u.x * r0, 1e-3);
  }
  // Every normal points away from the centre (the surface is star-shaped around it).
  for (int32_t v = 0; v < 703; ++v) {
    // A positive dot product with the vector from the centre to the vertex means the normal points
    // outward. This also rules out zero-length normals.
    const float* n = &mesh->vertex_normals[3 * v];
    const float* x = &mesh->vertices[3 * v];
    ASSERT_GT(n[0] * (x[0] - c.x) + n[1] * (x[1] - c.y) + n[2] * (x[2] - c.z), 0.0f) << v;
  }
}

TEST_F(ProfileGlyphTest, EnvelopeWeightsEqualAFreshReconstruction) {
  ASSERT_EQ(prepare_envelope_surface(), 1);
  // The second point reuses the prepared surface with other control values, so weights left over
  // from the first point would be caught.
  for (const KubVector3D c : {KubVector3D{12.0f, 9.6f, 4.5f}, KubVector3D{5.0f, 5.0f, 5.0f}}) {
    int32_t strongest = -1;
    KubTriangleMeshObject* mesh = make_envelope_surface_glyph(&c, 1.0f, 10.0f, &strongest);
    ASSERT_NE(mesh, nullptr);
    KUB_DeleteObject(KUB_OBJECT_TRIANGLE_MESH, mesh);
    KubRbfSolution2D* sol = app->rbf_check_solution;
    // A copy is needed because the reconstruction below writes its coefficients into the same
    // solution. The comparison is bit for bit, so the quick route has to give exactly the floats
    // of a full solve, not merely close ones.
    const std::vector<float> cached(sol->coefficients->data, sol->coefficients->data + sol->coefficients->n);
    ASSERT_EQ(KUBrbf_RbfReconstruction2D(sol), 0); // same control values, solved afresh
    ASSERT_EQ(sol->coefficients->n, static_cast<int32_t>(cached.size()));
    EXPECT_EQ(std::memcmp(cached.data(), sol->coefficients->data, cached.size() * sizeof(float)), 0);
  }
}

TEST_F(ProfileGlyphTest, EnvelopeCacheFollowsANewDwiCount) {
  ASSERT_EQ(prepare_envelope_surface(), 1);
  ASSERT_EQ(app->rbf_check_solution->num_control_points, 246);
  // The direction count goes from 6 to 13, so the control points must grow from 246 to (36 + 13) ·
  // 6 - 6 = 288. Preparing again has to notice this and not keep the smaller system.
  use_phantom(13);
  ASSERT_EQ(prepare_envelope_surface(), 1);
  EXPECT_EQ(get_envelope_control_point_count(), (36 + 13) * 6 - 6);
  EXPECT_EQ(app->rbf_check_solution->num_control_points, (36 + 13) * 6 - 6);
  const KubVector3D c = bundle_point();
  int32_t strongest = -1;
  KubTriangleMeshObject* mesh = make_envelope_surface_glyph(&c, 3.0f, 10.0f, &strongest);
  ASSERT_NE(mesh, nullptr);
  KUB_DeleteObject(KUB_OBJECT_TRIANGLE_MESH, mesh);
  // Without a prepared cache for the data there is no glyph.
  use_phantom(6);
  // The surface is still the one for 13 directions while the data now has 6. A mismatch gives null
  // instead of a glyph built from the wrong system, so prepare_envelope_surface has to run after
  // each change of the direction count.
  EXPECT_EQ(make_envelope_surface_glyph(&c, 1.0f, 10.0f, &strongest), nullptr);
}

TEST_F(ProfileGlyphTest, EllipsoidAndStarGlyphs) {
  const float e1[3] = {1, 0, 0}, e2[3] = {0, 1, 0}, e3[3] = {0, 0, 1};
  const KubVector3D c{1, 2, 3};
  // The eigenvalues go in ascending order, while e1 is the axis of the largest. The long radius is
  // 1.0e-3 · 100 = 0.1, and the others scale it by their ratio to the largest, raised to the third
  // power: 0.5³ = 0.125 and 0.25³ = 0.015625.
  KubEllipsoidObject* e = make_tensor_ellipsoid_glyph(&c, e1, e2, e3, 0.25e-3f, 0.5e-3f, 1.0e-3f, 3.0f, 100.0f);
  ASSERT_NE(e, nullptr);
  EXPECT_FLOAT_EQ(e->radius1, 0.1f);
  EXPECT_NEAR(e->radius2, 0.1f * 0.125f, 1e-7);
  EXPECT_NEAR(e->radius3, 0.1f * 0.015625f, 1e-7);
  EXPECT_FLOAT_EQ(e->axis1[0], 1.0f);
  KUB_DeleteObject(KUB_OBJECT_ELLIPSOID, e);

  const KubVector3D p = bundle_point();
  kub::ObjectGroupPtr star(make_star_glyph(&p, 1.0f, 50.0f, nullptr));
  ASSERT_NE(star, nullptr);
  // Two segments for each of the six directions. Entry 2k points along the gradient and entry 2k +
  // 1 against it.
  ASSERT_EQ(star->num_objects, 12);
  float m = 0.0f;
  for (int32_t ch = 1; ch <= 6; ++ch)
    m = std::max(m, KUBdti_GetADCofSingleDWI(app->dti_data, &p, ch));
  for (int32_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const auto* plus = static_cast<const KubSegmentObject*>(star->objects[2 * k]);
    const auto* minus = static_cast<const KubSegmentObject*>(star->objects[2 * k + 1]);
    EXPECT_EQ(star->object_types[2 * k], KUB_OBJECT_SEGMENT);
    const KubVector3D g = app->dti_data->MPG_vectors[1 + k];
    // With power 1 the length is simply the ADC times the scale, so an ADC of 1.0e-3 gives a
    // segment of 0.05. Channel 1 + k belongs to direction k.
    const float len = KUBdti_GetADCofSingleDWI(app->dti_data, &p, 1 + k) * 50.0f;
    EXPECT_NEAR(plus->end_point[0] - p.x, len * g.x, 1e-4);
    EXPECT_NEAR(minus->end_point[1] - p.y, -len * g.y, 1e-4);
    EXPECT_FLOAT_EQ(plus->width, 50.0f * 5e-05f);
    EXPECT_FLOAT_EQ(star->object_colors[2 * k]->red, std::fabs(g.x));
  }
}

TEST_F(ProfileGlyphTest, ProfileGlyphEntriesFollowSymbolAndColoring) {
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  ASSERT_NE(s, nullptr);
  // add_profile_glyph appends to the study's group, so it has to exist beforehand, with room for
  // the three entries made below.
  s->object_group = KUB_NewObjectGroup(8);
  set_profile_glyph_style(30.0f, 1.0f);
  kub::DiffusionTensorPtr t(KUBdti_NewDiffusionTensorData(7, 1));
  const KubIntVector3D vox{12, 10, 4};
  ASSERT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(app->dti_data, t.get(), &vox), 1);
  struct Case {
    int32_t symbol, coloring, type;
  } const cases[] = {{KUB_SYMBOL_ELLIPSOID, KUB_PROFILE_COLORING_ANISOTROPY, KUB_OBJECT_ELLIPSOID},
                     {KUB_SYMBOL_ELLIPSOID, KUB_PROFILE_COLORING_DIRECTIONAL, KUB_OBJECT_ELLIPSOID},
                     {KUB_SYMBOL_STAR, KUB_PROFILE_COLORING_ANISOTROPY, KUB_OBJECT_GROUP}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    s->dp.symbol = cases[i].symbol;
    s->dp.coloring = cases[i].coloring;
    // Set anew in each pass because add_profile_glyph shifts the position in place by half a
    // voxel. A variable kept across passes would reach 13.0 on the second.
    KubVector3D pos{12, 10, 4};
    add_profile_glyph(&pos, t.get());
    EXPECT_FLOAT_EQ(pos.x, 12.5f);
    ASSERT_EQ(s->object_group->num_objects, static_cast<int32_t>(i + 1));
    EXPECT_EQ(s->object_group->object_types[i], cases[i].type);
    const KubObjectColor& c = *s->object_group->object_colors[i];
    if (cases[i].coloring == KUB_PROFILE_COLORING_DIRECTIONAL) {
      // Indices start at 1 and the third column belongs to the largest eigenvalue. Rows 1 and 3
      // are the x and z components of that vector, which supply red and blue.
      EXPECT_FLOAT_EQ(c.red, std::fabs(t->eigenvectors[1][3]));
      EXPECT_FLOAT_EQ(c.blue, std::fabs(t->eigenvectors[3][3]));
    } else {
      // Anisotropy colouring divides by the largest eigenvalue, eigenvalues[3], so red is 1 by
      // construction and green is the ratio of the middle one.
      EXPECT_FLOAT_EQ(c.red, 1.0f);
      EXPECT_FLOAT_EQ(c.green, t->eigenvalues[2] / t->eigenvalues[3]);
    }
  }
  // The ellipsoid sits at the shifted position, its long axis along e1.
  const auto* e = static_cast<const KubEllipsoidObject*>(s->object_group->objects[0]);
  EXPECT_FLOAT_EQ(e->center[0], 12.5f);
  EXPECT_FLOAT_EQ(e->radius1, t->eigenvalues[3] * 30.0f);
}

// ---- ROI 3D objects ----

TEST_F(ResultGraphicsTest, RoiObjectsOfAllVisibleRois) {
  // Four ROIs are made but two entries are expected: the hidden one is left out, and so is the
  // freehand one, which has nothing to draw. Entries follow the order in which the ROIs were
  // added.
  ROI_OBJECT* sphere = add_new_roi_object(KUB_ROI_SPHERICAL);
  ROI_OBJECT* hidden = add_new_roi_object(KUB_ROI_SPHERICAL);
  ROI_OBJECT* group = add_new_roi_object(KUB_ROI_VOXELGROUP);
  ROI_OBJECT* empty = add_new_roi_object(KUB_ROI_FREEHAND);
  ASSERT_TRUE(sphere && hidden && group && empty);
  hidden->visible = 0;
  sphere->geometry->view_type = KUB_VIEW_AXIAL;
  sphere->geometry->center = {10, 11, 4};
  sphere->geometry->radius = 2.5f;
  // The two members are volume voxels (3, 4, 2) and (4, 4, 2), neighbours along x.
  const KubIntVector3D o{3, 4, 2};
  const KubIntSize3D sz{2, 1, 1}, vs{64, 32, 8};
  group->voxel_mask = new_voxel_mask(&o, &sz, &vs, KUB_VOXEL_MASK_BITS);
  set_voxel_mask_member(group->voxel_mask, 0, 0, 0, true);
  set_voxel_mask_member(group->voxel_mask, 1, 0, 0, true);
  update_roi_objects();
  KubObjectGroup* g = app->roi_object_group;
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->num_objects, 2); // the freehand ROI has no outline yet
  EXPECT_EQ(g->object_types[0], KUB_OBJECT_SPHERE);
  const auto* s = static_cast<const KubSphereObject*>(g->objects[0]);
  EXPECT_FLOAT_EQ(s->center[0], 10.5f);
  EXPECT_FLOAT_EQ(s->radius, 2.5f);
  // ROI colours are stored as 16-bit values, while the renderer's colours run from 0 to 1.
  EXPECT_FLOAT_EQ(g->object_colors[0]->red, sphere->color[0] / 65535.0f);
  EXPECT_EQ(g->object_types[1], KUB_OBJECT_GROUP);
  // Two face-adjacent voxels: two boundary meshes, the first without its +x face.
  const auto* surface = static_cast<const KubObjectGroup*>(g->objects[1]);
  ASSERT_EQ(surface->num_objects, 2);
  const auto* mesh = static_cast<const KubTriangleMeshObject*>(surface->objects[0]);
  // A voxel has six faces of two triangles each, 12 in all. The face shared with the neighbour is
  // left out, which leaves 10.
  EXPECT_EQ(mesh->num_triangles, 10);
  float lo = 1e9f;
  for (int32_t v = 0; v < mesh->num_vertices; ++v)
    lo = std::min(lo, mesh->vertices[3 * v]);
  // The surface of voxel 3 starts at 3.0 and not 2.5: a voxel spans from its index to the next, in
  // keeping with the 0.5 added to sphere centres.
  EXPECT_FLOAT_EQ(lo, 3.0f);
}

TEST_F(ResultGraphicsTest, RoiObjectsOfTheCurrentStudy) {
  ROI_OBJECT* listed = add_new_roi_object(KUB_ROI_SPHERICAL);
  ASSERT_NE(listed, nullptr);
  // Covers the kinds of selection together: the seed brings its own sphere, the target refers to
  // ROIs by id, and the avoidance region is switched off. The seed and the one id that is found
  // make the two entries.
  study->ft.seed.selection_mode = KUB_SELECTION_SPHERE;
  study->ft.seed.geometry->center = {5, 5, 5};
  study->ft.seed.geometry->radius = 3.0f;
  study->ft.target.selection_mode = KUB_SELECTION_LISTED;
  study->ft.target.num_ids = 2;
  study->ft.target.ids[0] = listed->id;
  study->ft.target.ids[1] = 999; // no longer found: skipped
  study->ft.avoidance.selection_mode = KUB_SELECTION_NOT_USED;
  app->page_mode = KUB_PAGE_STUDY_PERFORMER;
  app->show_roi_objects = 1;
  refresh_roi_objects(); // built, no renderer to send to
  KubObjectGroup* g = app->roi_object_group;
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->max_objects, 32);
  ASSERT_EQ(g->num_objects, 2);
  // Each entry in the colour of the panel view that edits its selection.
  EXPECT_FLOAT_EQ(g->object_colors[0]->green, 0xbfff / 65535.0f);
  // The listed ROI appears in the colour of the target selection: 0xbfff / 65535 is about 0.75 in
  // red, with no green.
  EXPECT_FLOAT_EQ(g->object_colors[1]->red, 0xbfff / 65535.0f);
  EXPECT_FLOAT_EQ(g->object_colors[1]->green, 0.0f);
  app->page_mode = KUB_PAGE_ROI_EDITOR;
  refresh_roi_objects();
  // On this page the study's own seed sphere is no longer included, leaving the listed ROI. The
  // group is read from app again, not through g, as a refresh may have replaced it.
  EXPECT_EQ(app->roi_object_group->num_objects, 1); // all visible ROIs
}

} // namespace
