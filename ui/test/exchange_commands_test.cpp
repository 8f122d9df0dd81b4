// The workstation's track line export reads lines back from a study's result graphics.
#include "ui/exchange_commands.h"

#include <gtest/gtest.h>

namespace {

// Points are stored as one flat array of x, y, z triples, so point k starts at index 3 * k.
KubPolylineObject* polyline(std::initializer_list<KubVector3D> pts) {
  KubPolylineObject* p = KUB_NewPolylineObject(static_cast<int32_t>(pts.size()));
  int k = 0;
  for (const KubVector3D& v : pts) {
    p->points[3 * k] = v.x;
    p->points[3 * k + 1] = v.y;
    p->points[3 * k + 2] = v.z;
    ++k;
  }
  return p;
}

KubTubeObject* tube(std::initializer_list<KubVector3D> pts) {
  KubTubeObject* t = KUB_NewTubeObject(static_cast<int32_t>(pts.size()));
  int k = 0;
  for (const KubVector3D& v : pts) {
    t->points[3 * k] = v.x;
    t->points[3 * k + 1] = v.y;
    t->points[3 * k + 2] = v.z;
    ++k;
  }
  return t;
}

// A tracked line is drawn as its two halves from the seed; the export writes it whole, once.
TEST(TrackExport, HalvesFromOneSeedBecomeOneWholeLine) {
  const float white[4] = {1, 1, 1, 1};
  struct Case {
    const char* what;
    int32_t type; // of the halves
    bool hide_second_pair;
    size_t lines;
  };
  const Case cases[] = {
      {"hairlines", KUB_OBJECT_POLYLINE, false, 2},
      {"tubes", KUB_OBJECT_TUBE, false, 2},
      {"a pair not drawn", KUB_OBJECT_POLYLINE, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kub::ObjectGroupPtr group{KUB_NewObjectGroup(8)};
    ASSERT_TRUE(group);
    const auto add = [&](std::initializer_list<KubVector3D> pts) {
      void* obj = c.type == KUB_OBJECT_TUBE ? static_cast<void*>(tube(pts)) : static_cast<void*>(polyline(pts));
      return KUB_AddObjectToGroup(group.get(), c.type, obj, white);
    };
    // Seed (10, 10, 10): forward to x 12, backward to x 8.
    ASSERT_GE(add({{10.5f, 10.5f, 10.5f}, {11.5f, 10.5f, 10.5f}, {12.5f, 10.5f, 10.5f}}), 0);
    ASSERT_GE(add({{10.5f, 10.5f, 10.5f}, {9.5f, 10.5f, 10.5f}, {8.5f, 10.5f, 10.5f}}), 0);
    // A second seed whose backward half is the seed alone.
    const int32_t f2 = add({{3.5f, 4.5f, 5.5f}, {3.5f, 5.5f, 5.5f}});
    const int32_t b2 = add({{3.5f, 4.5f, 5.5f}});
    ASSERT_GE(b2, 0);
    if (c.hide_second_pair)
      group->object_flags[f2] = group->object_flags[b2] = 0;
    // The drawn seed outline follows the lines: a closed polyline, no pair.
    ASSERT_GE(KUB_AddObjectToGroup(group.get(),
                                   KUB_OBJECT_POLYLINE,
                                   polyline({{20.5f, 20.5f, 9.5f}, {22.5f, 20.5f, 9.5f}, {20.5f, 20.5f, 9.5f}}),
                                   white),
              0);

    const auto lines = kub::ui::collect_group_lines(group.get());
    ASSERT_EQ(lines.size(), c.lines);
    ASSERT_EQ(lines[0].size(), 5u);
    const float xs[5] = {8.0f, 9.0f, 10.0f, 11.0f, 12.0f};
    for (int k = 0; k < 5; ++k) {
      EXPECT_FLOAT_EQ(lines[0][k].x, xs[k]);
      EXPECT_FLOAT_EQ(lines[0][k].y, 10.0f);
    }
    if (c.lines > 1) {
      ASSERT_EQ(lines[1].size(), 2u);
      EXPECT_FLOAT_EQ(lines[1][0].y, 4.0f);
      EXPECT_FLOAT_EQ(lines[1][1].y, 5.0f);
      EXPECT_FLOAT_EQ(lines[1][1].z, 5.0f);
    }
  }
  EXPECT_TRUE(kub::ui::collect_group_lines(nullptr).empty());
}

} // namespace
