// ROI records, the ROI list and its menu, the editor state and the serialized ROI.
#include "link/ipc.h"
#include "objects/test/objects_test_support.h"

#include <algorithm>
#include <vector>

namespace kub::objects::test {
namespace {

// Drives ROI records through the fixture's application context and checks the list, labels, masks,
// editor state and serialized bytes that result. A ROI made with add_new_roi_object joins the list
// and becomes current, while one made with new_roi_object stays outside it and is released by the
// test with delete_roi_object. Edits in the editor state reach a record when the editor is stored,
// which adding another ROI and the Duplicate command also do, so the order of editing, storing and
// selecting matters. Ids and label counters start afresh with the fixture, which is why tests can
// expect id 0 first.
class RoiTest : public ObjectsTest {};

// The size is asked for first because the writer is given no capacity: it relies on the caller for
// a buffer of exactly that length. The expectation ties the two functions together, so a field
// added to one but not the other shows up in whichever test serializes a ROI.
std::vector<uint8_t> serialized(const ROI_OBJECT *roi) {
  std::vector<uint8_t> buf(get_serialized_size_of_roi_object(roi));
  EXPECT_EQ(serialize_roi_object(roi, buf.data()), buf.size());
  return buf;
}

// Counts members by walking the mask's own box in local coordinates, so the origin plays no part.
// A ROI without a mask counts as 0, the same as an empty mask; tests that care about the
// difference check the pointer as well.
int64_t mask_members(const VoxelMask *m) {
  if (!m)
    return 0;
  int64_t n = 0;
  for (int z = 0; z < m->size.z; ++z)
    for (int y = 0; y < m->size.y; ++y)
      for (int x = 0; x < m->size.x; ++x)
        n += voxel_mask_member(m, x, y, z);
  return n;
}

// Writes 8-bit values to channel 0 over the whole grid, so the volume must have a uint8 first
// channel. With value 1 on a working volume this makes every voxel a member.
void fill_channel(KubRawVolumeData *v, uint8_t value) {
  std::fill_n(kub_channel<uint8_t>(v, 0), KUB_GetNumberOfVoxels(v), value);
}

// Writes the box straight into the broadcast record held by the application, which is where the
// erase commands take it from. No renderer is needed, and the box stays set until the next call.
void set_box_voi(int32_t x, int32_t y, int32_t z, int32_t sx, int32_t sy, int32_t sz) {
  *app->broadcast_info->box_voi.origin = {x, y, z};
  *app->broadcast_info->box_voi.size = {sx, sy, sz};
}

// The label number counts ROIs of one type while the id counts ROIs of any type. The second
// spherical ROI is the third made, so it is "Spherical 2" with id 2.
TEST_F(RoiTest, LabelCountersArePerTypeAndIdsAreSequential) {
  struct Step {
    int32_t type;
    const char *label;
    int16_t id;
  } steps[] = {{KUB_ROI_SPHERICAL, "Spherical 1", 0},
               {KUB_ROI_FREEHAND, "Freehand 1", 1},
               {KUB_ROI_SPHERICAL, "Spherical 2", 2},
               {KUB_ROI_VOXELGROUP, "Voxelgroup 1", 3}};
  // The steps build on one another: the ROIs stay in the list, so reordering the table changes
  // both the labels and the ids expected.
  for (const Step &s : steps) {
    SCOPED_TRACE(s.label);
    ROI_OBJECT *roi = add_new_roi_object(s.type);
    // Fatal, since the lines below read through the pointer.
    ASSERT_NE(roi, nullptr);
    EXPECT_STREQ(roi->label, s.label);
    EXPECT_EQ(roi->id, s.id);
    // Adding a ROI also makes it the current one, which the menu commands and the editor then work
    // on.
    EXPECT_EQ(app->current_roi_id, s.id);
    EXPECT_EQ(roi->lock, 0);
    EXPECT_EQ(roi->visible, 1);
    EXPECT_EQ(roi->voxel_mask, nullptr);
    EXPECT_EQ(roi->growing.growing_scheme, RG_SCHEME_TENSOR_PROPERTY);
    EXPECT_FLOAT_EQ(roi->growing.limits.FA_min, 0.2f);
    EXPECT_FLOAT_EQ(roi->growing.limits.Angle_max, 5.0f);
    EXPECT_EQ(roi->growing.max_steps, 10);
    EXPECT_FLOAT_EQ(roi->growing.signal_min, 1.0f);
    EXPECT_FLOAT_EQ(roi->growing.signal_max, 10000.0f);
  }
  EXPECT_EQ(app->roi_list->count, 4);
  // Row and id agree here because nothing has been deleted yet. After a deletion the rows close up
  // while the ids stay, as the deletion test shows.
  EXPECT_EQ(get_roi_object_row(2), 2);
  EXPECT_EQ(get_roi_object_at_row(1)->id, 1);
  EXPECT_STREQ(get_roi_type_short_name(KUB_ROI_VOXELGROUP), "Vg");
  EXPECT_STREQ(get_roi_lock_name(1), "locked");
}

// A refused type must leave the id counter alone: the next valid ROI still gets id 0, so failed
// calls make no gaps.
TEST_F(RoiTest, InvalidTypeConsumesNoId) {
  EXPECT_EQ(add_new_roi_object(3), nullptr);
  EXPECT_TRUE(console_has("Err: Invalid ROI object type\n"));
  EXPECT_TRUE(console_has("Err: new_roi_object\n"));
  EXPECT_EQ(app->roi_list->count, 0);
  ROI_OBJECT *roi = add_new_roi_object(KUB_ROI_FREEHAND);
  ASSERT_NE(roi, nullptr);
  EXPECT_EQ(roi->id, 0);
  KubObjectList *list = app->roi_list;
  // The list is detached after a freehand ROI has been made successfully, so the null result comes
  // from the missing list and not from the type. It is put back before teardown so that the
  // context is complete again.
  app->roi_list = nullptr;
  EXPECT_EQ(add_new_roi_object(KUB_ROI_FREEHAND), nullptr) << "no list, no ROI";
  app->roi_list = list;
}

// The colour comes from c = (id + 1) mod 256, whose bits are spread over the channels on top of
// the base 0x1f00, 0x1f00, 0x3f00. Bit 0 adds 0x8000 to red, bit 1 adds 0x8000 to green and bit 3
// adds 0x4000 to red. For id 8, c = 9 gives red 0x1f00 + 0x8000 + 0x4000 = 0xdf00.
TEST_F(RoiTest, ColourFollowsTheId) {
  struct Case {
    int16_t id;
    uint16_t r, g, b;
  } cases[] = {
      {0, 0x9f00, 0x1f00, 0x3f00},   // c = 1
      {255, 0x1f00, 0x1f00, 0x3f00}, // c = 0: the 256th ROI
      {1, 0x1f00, 0x9f00, 0x3f00},   // c = 2
      {8, 0xdf00, 0x1f00, 0x3f00},   // c = 9: bits 0 and 3
      {254, 0xff00, 0xff00, 0xff00}, // c = 255: every bit
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    uint16_t rgb[3];
    get_roi_object_color(c.id, rgb);
    EXPECT_EQ(rgb[0], c.r);
    EXPECT_EQ(rgb[1], c.g);
    EXPECT_EQ(rgb[2], c.b);
  }
  // 256 real ROIs are made to reach id 255, where c wraps to 0 and the colour falls back to the
  // base. They are kept out of the list, so the loop at the end has to release them.
  std::vector<ROI_OBJECT *> made;
  for (int i = 0; i < 256; ++i)
    made.push_back(new_roi_object(KUB_ROI_SPHERICAL));
  EXPECT_EQ(made[255]->id, 255);
  EXPECT_EQ(made[255]->color[0], 0x1f00);
  EXPECT_EQ(made[0]->color[0], 0x9f00);
  for (ROI_OBJECT *r : made)
    delete_roi_object(r);
}

TEST_F(RoiTest, DuplicateCopiesGeometryUnderANewIdAndColour) {
  // Installed before the ROI is added, because new geometry takes its centre and radius from the
  // loaded volume.
  install_volume(64, 64, 32);
  ASSERT_NE(add_new_roi_object(KUB_ROI_SPHERICAL), nullptr);
  // The change goes into the editor's view and not into the record. Duplicate has to store the
  // editor first, or the copy would get the default centre and radius.
  app->roi_editor->views[KUB_ROI_SPHERICAL]->center = {10, 11, 12};
  app->roi_editor->views[KUB_ROI_SPHERICAL]->radius = 4.5f;
  run_roi_menu_command("/ROI/Duplicate");
  ASSERT_EQ(app->roi_list->count, 2);
  ROI_OBJECT *copy = get_current_roi_object();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->id, 1);
  EXPECT_STREQ(copy->label, "copy of Spherical 1");
  EXPECT_EQ(copy->geometry->center.y, 11.0f) << "the editor state went into the original before the copy";
  EXPECT_EQ(copy->geometry->radius, 4.5f);
  // The colour follows the new id and is not copied. Id 0 has c = 1 and red 0x9f00; id 1 has c = 2
  // and red 0x1f00, so comparing red alone is enough for this pair.
  EXPECT_NE(copy->color[0], find_roi_object_by_id(0)->color[0]);
  // Sync is off after a duplicate, in contrast to the New command, which turns it on.
  EXPECT_EQ(app->roi_editor->view_sync[KUB_ROI_SPHERICAL], 0);
  EXPECT_EQ(app->roi_editor->views[KUB_ROI_SPHERICAL]->center.x, 10.0f) << "the copy is loaded into the editor";
}

// The label area holds 256 bytes with the terminator. The prefix "copy of " takes 8 characters, so
// of the 255 characters in the source 247 fit and the last 8 are dropped.
TEST_F(RoiTest, CopyLabelIsCutToTheLabelArea) {
  ROI_OBJECT *a = new_roi_object(KUB_ROI_VOXELGROUP);
  ROI_OBJECT *b = new_roi_object(KUB_ROI_VOXELGROUP);
  std::memset(a->label, 'x', 255);
  a->label[255] = '\0';
  const KubIntVector3D o{0, 0, 0};
  // One size serves as both the mask box and the volume size, so the box covers the whole small
  // volume.
  const KubIntSize3D s{2, 2, 2};
  a->voxel_mask = new_voxel_mask(&o, &s, &s, KUB_VOXEL_MASK_BITS);
  // The destination comes first and the source second.
  copy_roi_object(b, a);
  EXPECT_EQ(std::strlen(b->label), 255u);
  EXPECT_EQ(std::strncmp(b->label, "copy of xxx", 11), 0);
  ASSERT_NE(b->voxel_mask, nullptr);
  // The copy needs a mask of its own: both ROIs are deleted below, and a shared mask would be
  // released twice.
  EXPECT_NE(b->voxel_mask, a->voxel_mask);
  delete_roi_object(a);
  delete_roi_object(b);
}

// Defaults scale with the volume. The centre is half of each dimension, (64, 48, 20) for 128 x 96
// x 40, and the scale is 512 / 128 = 4 pixels per voxel.
TEST_F(RoiTest, NewGeometryFollowsTheVolume) {
  install_volume(128, 96, 40);
  ROI_OBJECT *roi = add_new_roi_object(KUB_ROI_SPHERICAL);
  ASSERT_NE(roi, nullptr);
  const SliceViewState *g = roi->geometry;
  // The radius is cut to a whole number: 2.5 becomes 2.
  EXPECT_EQ(g->radius, 2.0f) << "trunc(5 * 128 / 256)";
  EXPECT_EQ(g->center.x, 64.0f);
  EXPECT_EQ(g->center.y, 48.0f);
  EXPECT_EQ(g->center.z, 20.0f);
  EXPECT_EQ(g->sphere_center.z, 20.0f);
  EXPECT_EQ(g->scale, 4.0f);
  EXPECT_EQ(g->matrix_size.x, 128);
  // A uniform channel of 100: min = max, so the window is 0.5 x 100 .. 0.75 x 101.
  EXPECT_FLOAT_EQ(g->window_low, 50.0f);
  EXPECT_FLOAT_EQ(g->window_high, 75.75f);
}

// The fixed layout adds up as type 4, geometry 112, mask flag 4, growing core 80, two flags 8,
// label 256 and colour 6, which makes 470 bytes. Outline points and a mask come on top, and they
// shift what follows them, so the offsets below hold just for a ROI with neither.
TEST_F(RoiTest, SerializedSphericalRoiWithoutOutlineIs470Bytes) {
  ROI_OBJECT *roi = add_new_roi_object(KUB_ROI_SPHERICAL);
  ASSERT_NE(roi, nullptr);
  // Cleared so that the exact comparison below sees the size message alone and not the output of
  // creating the ROI.
  console.clear();
  EXPECT_EQ(get_serialized_size_of_roi_object(roi), 470u);
  EXPECT_EQ(console, "ROI_OBJECT: size = 470 bytes\n");
  const std::vector<uint8_t> buf = serialized(roi);
  EXPECT_EQ(get_le_i32(buf.data()), KUB_ROI_SPHERICAL);
  EXPECT_EQ(get_le_i32(buf.data() + 116), 0) << "no mask flag";
  EXPECT_EQ(get_le_i32(buf.data() + 120), RG_SCHEME_TENSOR_PROPERTY) << "growing core follows";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf.data() + 208)), "Spherical 1");
  // The colour takes the last 6 bytes as three 16-bit values, starting at 208 + 256 = 464.
  EXPECT_EQ(get_le16(buf.data() + 464), roi->color[0]);
}

// Each case is written, read into a fresh ROI and written again. The second buffer must equal the
// first, which also covers stored fields that have no expectation of their own.
TEST_F(RoiTest, SerializedRoundTripOfEveryType) {
  install_volume(32, 32, 16);
  struct Case {
    const char *name;
    int32_t type;
    int32_t encoding; // 0: no mask
    int32_t points;
  } cases[] = {
      {"spherical", KUB_ROI_SPHERICAL, 0, 0},
      {"freehand", KUB_ROI_FREEHAND, 0, 40},
      {"voxelgroup bits", KUB_ROI_VOXELGROUP, KUB_VOXEL_MASK_BITS, 0},
      {"voxelgroup bytes", KUB_ROI_VOXELGROUP, KUB_VOXEL_MASK_BYTES, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ROI_OBJECT *roi = new_roi_object(c.type);
    ASSERT_NE(roi, nullptr);
    roi->geometry->center = {1.5f, 2.5f, 3.5f};
    roi->geometry->radius = 6.0f;
    roi->geometry->view_type = KUB_VIEW_SAGITTAL;
    roi->geometry->num_points = c.points;
    // The two coordinates run in opposite directions, so swapped axes or reordered points would
    // change the buffer.
    for (int i = 0; i < c.points; ++i)
      roi->geometry->points[i] = {static_cast<int16_t>(i), static_cast<int16_t>(255 - i)};
    // The members sit at the far corner of the 5 x 3 x 2 box and at (0, 1, 0). The box is not a
    // cube, so mixing up axes in the encoding would move or lose one of them.
    if (c.encoding) {
      const KubIntVector3D o{3, 4, 5};
      const KubIntSize3D s{5, 3, 2}, vs{32, 32, 16};
      roi->voxel_mask = new_voxel_mask(&o, &s, &vs, c.encoding);
      set_voxel_mask_member(roi->voxel_mask, 4, 2, 1, true);
      set_voxel_mask_member(roi->voxel_mask, 0, 1, 0, true);
    }
    // From here the values differ from the defaults of a new ROI, such as lock 0, visible 1 and
    // signal_max 10000. A field the reader skipped would keep its default and show up as a
    // difference.
    roi->growing.growing_scheme = RG_SCHEME_SINGLE_SIGNAL;
    roi->growing.signal_channel = 2;
    roi->growing.signal_max = 12.7f;
    roi->lock = 1;
    roi->visible = 0;
    std::snprintf(roi->label, sizeof roi->label, "label of %s", c.name);
    roi->color[1] = 0x1234;
    const std::vector<uint8_t> buf = serialized(roi);
    // An outline point takes 4 bytes, two 16-bit coordinates. The freehand case is therefore 470 +
    // 4 x 40 = 630 bytes.
    EXPECT_EQ(buf.size(), 470u + 4u * c.points + (c.encoding ? get_serialized_size_of_voxel_mask(roi->voxel_mask) : 0));

    // The target starts out spherical whatever the case, so the reader has to change its type as
    // well as its contents.
    ROI_OBJECT *back = new_roi_object(KUB_ROI_SPHERICAL);
    ASSERT_NE(back, nullptr);
    // Kept before reading, since the identity of the target has to survive the load.
    const int16_t id = back->id;
    ASSERT_EQ(get_roi_object_from_serialized_data(back, buf.data(), buf.size()), 0);
    EXPECT_EQ(back->id, id) << "the id is not stored";
    EXPECT_EQ(back->type, c.type);
    EXPECT_EQ(serialized(back), buf);
    EXPECT_EQ(back->growing.signal_channel, 2);
    EXPECT_EQ(back->lock, 1);
    EXPECT_EQ(back->visible, 0);
    EXPECT_EQ(back->color[1], 0x1234);
    if (c.encoding) {
      ASSERT_NE(back->voxel_mask, nullptr);
      EXPECT_EQ(mask_members(back->voxel_mask), 2);
      EXPECT_EQ(back->voxel_mask->encoding, c.encoding);
    }
    delete_roi_object(roi);
    delete_roi_object(back);
  }
}

// A buffer is accepted whole or refused whole. Refusal returns -1, writes a message to the console
// and leaves the target as it was, so the reader has to check everything before it changes
// anything.
TEST_F(RoiTest, ReaderRefusesTruncatedOrInconsistentBuffers) {
  ROI_OBJECT *roi = new_roi_object(KUB_ROI_VOXELGROUP);
  // Two outline points on a voxelgroup put both variable parts into one buffer. They add 8 bytes,
  // which moves the mask flag from 116 to 124.
  roi->geometry->num_points = 2;
  const KubIntVector3D o{0, 0, 0};
  const KubIntSize3D s{4, 4, 4}, vs{8, 8, 8};
  roi->voxel_mask = new_voxel_mask(&o, &s, &vs, KUB_VOXEL_MASK_BYTES);
  // The mask part is a 40-byte header and 4 x 4 x 4 = 64 data bytes, 104 together, and the whole
  // buffer is 582 bytes.
  const std::vector<uint8_t> good = serialized(roi);
  // Offsets: type 0, geometry 4 (num_points at 108), mask flag 124, mask 128 (size 140, encoding 164).
  ASSERT_EQ(good.size(), 4u + 120u + 4u + 104u + 80u + 8u + 256u + 6u);

  ROI_OBJECT *target = new_roi_object(KUB_ROI_SPHERICAL);
  // Distinct contents, so that a partial load from the good buffer would be noticed in the
  // comparison at the end.
  target->geometry->center = {9, 9, 9};
  std::snprintf(target->label, sizeof target->label, "untouched");
  const std::vector<uint8_t> before = serialized(target);

  // Cuts the buffer at every possible length, from empty to one byte short, so each field boundary
  // and the middle of each field is tried.
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    console.clear();
    ASSERT_EQ(get_roi_object_from_serialized_data(target, good.data(), len), -1);
    EXPECT_FALSE(console.empty());
  }
  struct Case {
    const char *name;
    size_t offset;
    int32_t value;
  } cases[] = {
      {"unknown type", 0, 3},
      {"4097 outline points", 108, 4097},
      {"negative outline count", 108, -2},
      {"mask box larger than its data", 140, 5},
      {"negative mask size", 144, -1},
      {"unknown mask encoding", 164, 77},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so exactly one field is wrong at a time. For example, a mask size of
    // 5 in x asks for 5 x 4 x 4 = 80 data bytes where 64 are present.
    std::vector<uint8_t> bad = good;
    put_le_i32(bad.data() + c.offset, c.value);
    console.clear();
    EXPECT_EQ(get_roi_object_from_serialized_data(target, bad.data(), bad.size()), -1);
    EXPECT_FALSE(console.empty());
  }
  EXPECT_EQ(serialized(target), before) << "a refused buffer changes nothing";
  // The same target then takes the intact buffer, so the refusals above came from the damage and
  // not from the target.
  EXPECT_EQ(get_roi_object_from_serialized_data(target, good.data(), good.size()), 0);
  delete_roi_object(roi);
  delete_roi_object(target);
}

// The target's mask is replaced by a loaded one, and a buffer without a mask removes it. Source
// and target use different encodings, so a mask left over from before would be recognised.
TEST_F(RoiTest, LoadingAMaskReplacesTheOldOne) {
  ROI_OBJECT *src = new_roi_object(KUB_ROI_VOXELGROUP);
  const KubIntVector3D o{1, 1, 1};
  const KubIntSize3D s{2, 2, 2}, vs{8, 8, 8};
  src->voxel_mask = new_voxel_mask(&o, &s, &vs, KUB_VOXEL_MASK_BITS);
  const std::vector<uint8_t> buf = serialized(src);
  ROI_OBJECT *dst = new_roi_object(KUB_ROI_VOXELGROUP);
  dst->voxel_mask = new_voxel_mask(&o, &s, &vs, KUB_VOXEL_MASK_BYTES);
  ASSERT_EQ(get_roi_object_from_serialized_data(dst, buf.data(), buf.size()), 0);
  ASSERT_NE(dst->voxel_mask, nullptr);
  EXPECT_EQ(dst->voxel_mask->encoding, KUB_VOXEL_MASK_BITS); // the old mask was released (checked under ASan)
  ROI_OBJECT *plain = new_roi_object(KUB_ROI_SPHERICAL);
  const std::vector<uint8_t> none = serialized(plain);
  // The mask flag is 0 here. Clearing the pointer matters because a stale mask would otherwise
  // stay attached to a ROI that has become spherical.
  ASSERT_EQ(get_roi_object_from_serialized_data(dst, none.data(), none.size()), 0);
  EXPECT_EQ(dst->voxel_mask, nullptr);
  delete_roi_object(src);
  delete_roi_object(dst);
  delete_roi_object(plain);
}

// Follows a voxelgroup from the editor's working volume into its record and back. The working
// volume has the size of the loaded volume, while the record keeps a mask with its own origin.
TEST_F(RoiTest, EditorStateGoesIntoTheCurrentRoi) {
  install_volume(16, 16, 8);
  app->initialized = 1;
  ROI_OBJECT *vg = add_new_roi_object(KUB_ROI_VOXELGROUP);
  ASSERT_NE(vg, nullptr);
  RoiEditorState *e = app->roi_editor;
  ASSERT_NE(e->working_volume, nullptr) << "an empty working volume of the loaded size";
  EXPECT_EQ(e->working_volume->matrix_size->x, 16);
  EXPECT_EQ(e->views[KUB_ROI_VOXELGROUP]->draw_mode, KUB_DRAW_FREEHAND);
  // Indices run z, y, x, so these two voxels are (4, 3, 2) and (7, 6, 5). The stored mask box must
  // therefore begin at x = 4.
  kub_array3d<uint8_t>(e->working_volume, 0)[2][3][4] = 1;
  kub_array3d<uint8_t>(e->working_volume, 0)[5][6][7] = 1;
  e->growing.max_steps = 42;
  e->color[2] = 0x4242;
  // Cleared so that the refreshes found below were caused by adding the spherical ROI.
  refreshes.clear();
  ROI_OBJECT *sp = add_new_roi_object(KUB_ROI_SPHERICAL); // stores the editor into the voxelgroup first
  ASSERT_NE(sp, nullptr);
  vg = find_roi_object_by_id(0);
  ASSERT_NE(vg->voxel_mask, nullptr);
  EXPECT_EQ(mask_members(vg->voxel_mask), 2);
  EXPECT_EQ(vg->voxel_mask->origin.x, 4);
  EXPECT_EQ(vg->growing.max_steps, 42);
  EXPECT_EQ(vg->color[2], 0x4242);
  EXPECT_NE(std::find(refreshes.begin(), refreshes.end(), KubRefresh::listed_roi_selectors), refreshes.end());
  EXPECT_NE(std::find(refreshes.begin(), refreshes.end(), KubRefresh::study_panel), refreshes.end());

  // Selecting the voxelgroup again rebuilds the working volume from its mask.
  KUB_ClearChannelOfRawVolumeData(e->working_volume, 0);
  // The spherical ROI is current at this point, so the cleared working volume is not stored into
  // the voxelgroup. The voxel that reappears can come only from the mask.
  select_roi_object(vg);
  EXPECT_EQ(app->current_roi_id, 0);
  EXPECT_EQ(kub_array3d<uint8_t>(e->working_volume, 0)[5][6][7], 1);
  EXPECT_EQ(e->growing.max_steps, 42);
  EXPECT_EQ(e->shown_kind, KUB_ROI_VOXELGROUP);

  // While the list view is rebuilt nothing is stored.
  e->rebuilding = 1;
  KUB_ClearChannelOfRawVolumeData(e->working_volume, 0);
  // The working volume is empty, so a store that ignored the flag would wipe the mask. The two
  // members still being there shows the call did nothing.
  store_editor_state_to_roi_object();
  EXPECT_EQ(mask_members(vg->voxel_mask), 2);
  e->rebuilding = 0;
}

// The lock guards both removal and editing: a refused command prints its message and changes
// nothing. Once unlocked, the same Delete command goes through.
TEST_F(RoiTest, LockedRoiRefusesDeletionAndErasing) {
  install_volume(8, 8, 8);
  ROI_OBJECT *roi = add_new_roi_object(KUB_ROI_VOXELGROUP);
  ASSERT_NE(roi, nullptr);
  fill_channel(app->roi_editor->working_volume, 1);
  store_editor_state_to_roi_object();
  ASSERT_EQ(mask_members(roi->voxel_mask), 512);
  run_roi_menu_command("/ROI/Status/Force locked");
  EXPECT_EQ(roi->lock, 1);
  run_roi_menu_command("/ROI/Delete");
  EXPECT_TRUE(console_has("Undeletable ROI refered by study(ies)\n"));
  EXPECT_EQ(app->roi_list->count, 1);
  // The box holds 27 members, so an erase that got past the lock would bring the count down from
  // 512 to 485.
  set_box_voi(2, 2, 2, 3, 3, 3);
  run_roi_menu_command("/ROI/Masking voxelgroup/Erase inside box VOI");
  EXPECT_TRUE(console_has("Uneditable ROI refered by study(ies)\n"));
  EXPECT_EQ(mask_members(roi->voxel_mask), 512);
  run_roi_menu_command("/ROI/Status/Force unlocked");
  EXPECT_EQ(roi->lock, 0);
  // The ROI leaves the list here, so roi is not read afterwards. With no row left to select, the
  // current id becomes -1.
  run_roi_menu_command("/ROI/Delete");
  EXPECT_EQ(app->roi_list->count, 0);
  EXPECT_EQ(app->current_roi_id, -1);
}

// The count starts at 8 x 8 x 8 = 512. The box from (6, 6, 6) with size 5 reaches past the volume
// and is cut to 2 x 2 x 2, so 8 voxels go. A box one voxel thick in y counts as no box, so erasing
// outside it leaves all 512.
TEST_F(RoiTest, EraseInsideAndOutsideTheBoxVoi) {
  install_volume(8, 8, 8);
  struct Case {
    const char *name;
    const char *command;
    int32_t box[6];
    int64_t left;
  } cases[] = {
      {"inside", "/ROI/Masking voxelgroup/Erase inside box VOI", {2, 2, 2, 3, 3, 3}, 512 - 27},
      {"outside", "/ROI/Masking voxelgroup/Erase outside box VOI", {2, 2, 2, 3, 3, 3}, 27},
      {"box past the volume", "/ROI/Masking voxelgroup/Erase inside box VOI", {6, 6, 6, 5, 5, 5}, 512 - 8},
      {"one voxel thick erases nothing", "/ROI/Masking voxelgroup/Erase outside box VOI", {2, 2, 2, 3, 1, 3}, 512},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ROI_OBJECT *roi = add_new_roi_object(KUB_ROI_VOXELGROUP);
    ASSERT_NE(roi, nullptr);
    // Filled and stored again for the new ROI of each case, so one case's erasing does not carry
    // over into the next.
    fill_channel(app->roi_editor->working_volume, 1);
    set_box_voi(c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5]);
    store_editor_state_to_roi_object();
    run_roi_menu_command(c.command);
    EXPECT_EQ(mask_members(roi->voxel_mask), c.left);
  }
  // A freehand ROI is now current, and the command answers with a message instead of erasing.
  ASSERT_NE(add_new_roi_object(KUB_ROI_FREEHAND), nullptr);
  run_roi_menu_command("/ROI/Masking voxelgroup/Erase inside box VOI");
  EXPECT_TRUE(console_has("Thi function is only for voxelgroup ROIs\n"));
}

// With ids 0, 1, 2, 3 in rows 0 to 3, deleting id 1 moves id 2 into row 1, which is selected.
// Deleting id 3 from the last row leaves no row at that position, so the selection falls back to
// the new last row, again id 2.
TEST_F(RoiTest, DeleteSelectsTheRowAtTheSamePosition) {
  for (int i = 0; i < 4; ++i)
    ASSERT_NE(add_new_roi_object(KUB_ROI_SPHERICAL), nullptr);
  select_roi_object(find_roi_object_by_id(1));
  roi_menu_delete();
  EXPECT_EQ(app->current_roi_id, 2) << "the row of the deleted ROI";
  select_roi_object(find_roi_object_by_id(3));
  roi_menu_delete();
  EXPECT_EQ(app->current_roi_id, 2) << "the last row when the deleted one was last";
  EXPECT_EQ(find_roi_object_by_id(3), nullptr);
  // Removing an id that is no longer in the list reports -1.
  EXPECT_EQ(remove_roi_object_by_id(3), -1);
}

// Ids 0, 1 and 2 are the spherical, freehand and voxelgroup ROI, in the order of the expected
// columns. A Show/Only command hides the others and a Hide/Only command shows them, so both set
// the whole list.
TEST_F(RoiTest, VisibilityCommands) {
  ASSERT_NE(add_new_roi_object(KUB_ROI_SPHERICAL), nullptr);
  ASSERT_NE(add_new_roi_object(KUB_ROI_FREEHAND), nullptr);
  ASSERT_NE(add_new_roi_object(KUB_ROI_VOXELGROUP), nullptr);
  // The freehand ROI is selected, so the Selected commands act on the middle column.
  select_roi_object(find_roi_object_by_id(1));
  struct Case {
    const char *command;
    int expected[3];
  } cases[] = {
      {"/ROI/Visibility/Hide/All", {0, 0, 0}},
      {"/ROI/Visibility/Invert", {1, 1, 1}},
      {"/ROI/Visibility/Show/Only/Voxelgroup", {0, 0, 1}},
      {"/ROI/Visibility/Show/All", {1, 1, 1}},
      {"/ROI/Visibility/Hide/Only/Spherical", {0, 1, 1}},
      {"/ROI/Visibility/Show/Only/Selected", {0, 1, 0}},
      {"/ROI/Visibility/Hide/Only/Selected", {1, 0, 1}},
      {"/ROI/Visibility/Invert", {0, 1, 0}},
      {"/ROI/Visibility/Hide/Only/Freehand", {1, 0, 1}},
      {"/ROI/Visibility/Show/Only/Spherical", {1, 0, 0}},
      {"/ROI/Visibility/Show/Only/Freehand", {0, 1, 0}},
      {"/ROI/Visibility/Hide/Only/Voxelgroup", {1, 1, 0}},
  };
  // The state carries over from case to case, and Invert depends on it: the second Invert turns
  // the {1, 0, 1} of the case before into {0, 1, 0}.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(run_roi_menu_command(c.command), 0);
    for (int16_t id = 0; id < 3; ++id)
      EXPECT_EQ(find_roi_object_by_id(id)->visible, c.expected[id]) << id;
  }
  EXPECT_EQ(run_roi_menu_command("/ROI/Nothing"), -1);
}

TEST_F(RoiTest, NewCommandSyncsTheEditorView) {
  // Switched off first, so the 1 found afterwards was set by the command.
  app->roi_editor->view_sync[KUB_ROI_FREEHAND] = 0;
  ASSERT_EQ(run_roi_menu_command("/ROI/New/Freehand"), 0);
  EXPECT_EQ(app->roi_editor->view_sync[KUB_ROI_FREEHAND], 1);
  EXPECT_NE(std::find(refreshes.begin(), refreshes.end(), KubRefresh::editor_sync_on), refreshes.end());
  EXPECT_EQ(get_current_roi_object()->type, KUB_ROI_FREEHAND);
}

} // namespace
} // namespace kub::objects::test
