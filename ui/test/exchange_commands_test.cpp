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

TEST(TrackExport, GroupLinesInVoxelCoordinatesIncludingNestedTubes) {
  kub::ObjectGroupPtr group{KUB_NewObjectGroup(4)};
  ASSERT_TRUE(group);
  const float white[4] = {1, 1, 1, 1};
  ASSERT_GE(KUB_AddObjectToGroup(group.get(), KUB_OBJECT_POLYLINE, polyline({{10.5f, 10.5f, 10.5f}, {11.5f, 10.5f, 10.5f}}), white), 0);
  const int32_t hidden =
      KUB_AddObjectToGroup(group.get(), KUB_OBJECT_POLYLINE, polyline({{1.5f, 1.5f, 1.5f}, {2.5f, 2.5f, 2.5f}}), white);
  ASSERT_GE(hidden, 0);
  // The index returned by the add call also addresses the object's flags. Clearing them must keep
  // this line out of the export.
  group->object_flags[hidden] = 0; // not drawn
  KubObjectGroup* nested = KUB_NewObjectGroup(1);
  KubTubeObject* tube = KUB_NewTubeObject(3);
  // The tube runs along x through 0.5, 1.5 and 2.5.
  for (int k = 0; k < 3; ++k) {
    tube->points[3 * k] = 0.5f + static_cast<float>(k);
    tube->points[3 * k + 1] = 4.5f;
    tube->points[3 * k + 2] = 5.5f;
  }
  ASSERT_GE(KUB_AddObjectToGroup(nested, KUB_OBJECT_TUBE, tube, white), 0);
  ASSERT_GE(KUB_AddObjectToGroup(group.get(), KUB_OBJECT_GROUP, nested, white), 0);

  const auto lines = kub::ui::collect_group_lines(group.get());
  // Three lines were added but one is hidden. The outer polyline comes first, then the tube from
  // the nested group.
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].size(), 2u);
  // Exported coordinates are 0.5 lower than the graphics: 10.5 becomes 10, and the tube's last
  // point (2.5, 4.5, 5.5) becomes (2, 4, 5).
  EXPECT_FLOAT_EQ(lines[0][0].x, 10.0f);
  EXPECT_FLOAT_EQ(lines[0][1].x, 11.0f);
  ASSERT_EQ(lines[1].size(), 3u);
  EXPECT_FLOAT_EQ(lines[1][2].x, 2.0f);
  EXPECT_FLOAT_EQ(lines[1][2].y, 4.0f);
  EXPECT_FLOAT_EQ(lines[1][2].z, 5.0f);
  EXPECT_TRUE(kub::ui::collect_group_lines(nullptr).empty());
}

} // namespace
