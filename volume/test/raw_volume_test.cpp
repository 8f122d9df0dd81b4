// Raw volumes: construction and tables, channel operations, serialized forms and their refusal of bad
// bytes, samplers, unit conversion, thresholding, sub-volume copy, images, small vectors, boxes, lists.

#include "base/console.h"
#include "testing/console_capture.h"
#include "volume/raw_volume.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using kub_testing::ConsoleCapture;

// The number of units sets the channel count, so the units and the types must have the same
// length. Leaving out the types makes each channel grey.
kub::RawVolumePtr make_volume(int32_t x, int32_t y, int32_t z, const std::vector<int32_t>& units,
                              std::vector<int32_t> types = {}) {
  if (types.empty())
    types.assign(units.size(), KUB_VOXEL_TYPE_GREY);
  KubIntSize4D size{x, y, z, static_cast<int32_t>(units.size())};
  return kub::RawVolumePtr(KUB_NewRawVolumeData(&size, units.data(), types.data()));
}

// Fills every channel with a pattern that differs per voxel, channel and unit.
void fill_pattern(KubRawVolumeData* v, uint32_t seed) {
  const int64_t n = KUB_GetNumberOfVoxels(v);
  for (int32_t ch = 0; ch < v->matrix_size->c; ++ch) {
    const int32_t b = KUB_GetBytesOfVoxelUnit(v->voxel_unit[ch]);
    auto* p = static_cast<uint8_t*>(v->data[ch]);
    // Each channel starts from its own seed, so a mix-up of channels changes the bytes. The top
    // byte of the state is stored because the low bits of such a generator repeat quickly.
    uint32_t s = seed + static_cast<uint32_t>(ch) * 7919u;
    for (int64_t i = 0; i < n * b; ++i) {
      s = s * 1664525u + 1013904223u;
      // Bytes are written without regard to the unit, so floating-point channels may hold NaN
      // patterns. Filled volumes are therefore compared with memcmp and not by value.
      p[i] = static_cast<uint8_t>(s >> 24);
    }
  }
}

std::vector<uint8_t> serialize(const KubRawVolumeData* v) {
  // The buffer has exactly the announced size, which ties the size function and the writer
  // together: a longer write would leave the vector.
  std::vector<uint8_t> buf(KUB_GetSerializedSizeOfRawVolumeData(v));
  EXPECT_EQ(KUB_SerializeRawVolumeData(v, buf.data()), 0);
  return buf;
}

size_t channel_bytes(const KubRawVolumeData* v, int32_t ch) {
  return static_cast<size_t>(KUB_GetNumberOfVoxels(v)) * static_cast<size_t>(KUB_GetBytesOfVoxelUnit(v->voxel_unit[ch]));
}

void expect_same_volume(const KubRawVolumeData* a, const KubRawVolumeData* b) {
  // A failed ASSERT leaves just this helper; the calling test goes on. The dimensions come first
  // because the loop and the compared lengths depend on them.
  ASSERT_EQ(a->matrix_size->x, b->matrix_size->x);
  ASSERT_EQ(a->matrix_size->y, b->matrix_size->y);
  ASSERT_EQ(a->matrix_size->z, b->matrix_size->z);
  ASSERT_EQ(a->matrix_size->c, b->matrix_size->c);
  for (int32_t ch = 0; ch < a->matrix_size->c; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    EXPECT_EQ(a->voxel_unit[ch], b->voxel_unit[ch]);
    EXPECT_EQ(a->voxel_type[ch], b->voxel_type[ch]);
    EXPECT_EQ(std::memcmp(a->data[ch], b->data[ch], channel_bytes(a, ch)), 0);
  }
}

void put32(std::vector<uint8_t>& buf, size_t at, int32_t v) {
  // Shifting is done on the unsigned value, and the low byte goes first, as in the serialized
  // header: -3 is stored as fd ff ff ff.
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i)
    buf[at + static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
}

// The caller picks T to fit the channel's unit, for example int16_t for unit 3 or float for unit
// 6.
template <class T> T*** table(const KubRawVolumeData* v, int32_t ch) { return kub_array3d<T>(v, ch); }

} // namespace

// ---- construction, tables, channels ----

TEST(RawVolume, RejectsEmptyOrUnknownShapes) {
  struct Case {
    const char* name;
    KubIntSize4D size;
    int32_t unit;
  };
  // Valid units are 0 to 7, so 8 and -1 are the nearest values on either side. Apart from its one
  // bad entry, each row describes a valid shape.
  const Case cases[] = {
      {"x zero", {0, 2, 2, 1}, 0},   {"y zero", {2, 0, 2, 1}, 0},     {"z zero", {2, 2, 0, 1}, 0},
      {"c zero", {2, 2, 2, 0}, 0},   {"negative x", {-2, 2, 2, 1}, 0}, {"unknown unit", {2, 2, 2, 1}, 8},
      {"negative unit", {2, 2, 2, 1}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t type = 0;
    EXPECT_EQ(KUB_NewRawVolumeData(&c.size, &c.unit, &type), nullptr);
  }
  EXPECT_EQ(KUB_NewRawVolumeData(nullptr, nullptr, nullptr), nullptr);
  KUB_DeleteRawVolumeData(nullptr);
}

TEST(RawVolume, TablesAddressOneZeroedBlockPerChannel) {
  // One channel per unit code, so the channel number ch doubles as the unit in the loop below.
  auto v = make_volume(5, 4, 3, {0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(v);
  for (int32_t ch = 0; ch < 8; ++ch) {
    SCOPED_TRACE("unit " + std::to_string(ch));
    const auto bytes = static_cast<size_t>(KUB_GetBytesOfVoxelUnit(ch));
    // The table is viewed as bytes whatever the real type is, so that row addresses can be
    // compared as byte offsets for every unit with the same code.
    auto*** t = static_cast<uint8_t***>(v->array3d[ch]);
    // Three routes must lead to the same address: the data pointer, the first row of the table and
    // KUB_GetFlatDataOf3DArray.
    ASSERT_EQ(v->data[ch], static_cast<void*>(t[0][0]));
    ASSERT_EQ(KUB_GetFlatDataOf3DArray(static_cast<void***>(v->array3d[ch])), v->data[ch]);
    const auto* base = static_cast<const uint8_t*>(v->data[ch]);
    // Row (z, y) starts (z * 4 + y) * 5 voxels into the block. For z = 2, y = 1 that is voxel 45,
    // or byte 360 when a voxel takes 8 bytes.
    for (int32_t z = 0; z < 3; ++z)
      for (int32_t y = 0; y < 4; ++y)
        EXPECT_EQ(t[z][y], base + static_cast<size_t>((z * 4 + y) * 5) * bytes);
    for (size_t i = 0; i < 60 * bytes; ++i)
      ASSERT_EQ(base[i], 0);
  }
  // The count covers one channel: 5 * 4 * 3 = 60, although the volume has eight.
  EXPECT_EQ(KUB_GetNumberOfVoxels(v.get()), 60);
  EXPECT_EQ(KUB_GetNumberOfVoxels(nullptr), 0);
  // A write through the table must be visible at flat index (2 * 4 + 1) * 5 + 4 = 49, since both
  // address the same memory.
  kub_array3d<int16_t>(v.get(), 3)[2][1][4] = -7;
  EXPECT_EQ(kub_channel<int16_t>(v.get(), 3)[(2 * 4 + 1) * 5 + 4], -7);
}

TEST(RawVolume, VoxelUnitCodes) {
  const int32_t bytes[] = {1, 1, 2, 2, 4, 4, 4, 8};
  for (int32_t u = 0; u < 8; ++u) {
    EXPECT_EQ(KUB_GetBytesOfVoxelUnit(u), bytes[u]);
    EXPECT_EQ(KUB_CheckVoxelUnit(u), 1);
  }
  // An unknown code has size 0, so a caller that multiplies by it gets no bytes at all.
  for (int32_t u : {-1, 8, 100}) {
    EXPECT_EQ(KUB_GetBytesOfVoxelUnit(u), 0);
    EXPECT_EQ(KUB_CheckVoxelUnit(u), 0);
  }
}

TEST(RawVolume, AddingAChannelKeepsTheOthers) {
  auto v = make_volume(3, 2, 2, {3, 0, 6}, {0, 0, 5});
  ASSERT_TRUE(v);
  fill_pattern(v.get(), 1);
  // The snapshot serves to compare contents later, the saved addresses to show that appending does
  // not reallocate the existing blocks.
  kub::RawVolumePtr before(KUB_DuplicateRawVolumeData(v.get()));
  void* old_blocks[3] = {v->data[0], v->data[1], v->data[2]};

  auto src = make_volume(3, 2, 2, {4}, {2});
  fill_pattern(src.get(), 2);
  // The last argument selects the source channel; the new channel goes to the end, here index 3.
  ASSERT_EQ(KUB_AddNewChannelOfRawVolumeData(v.get(), src.get(), 0), 0);
  ASSERT_EQ(v->matrix_size->c, 4);
  EXPECT_EQ(v->voxel_unit[3], 4);
  EXPECT_EQ(v->voxel_type[3], 2);
  // The voxels are copied into a block of their own, so the source keeps its data.
  EXPECT_NE(v->data[3], src->data[0]);
  EXPECT_EQ(std::memcmp(v->data[3], src->data[0], channel_bytes(src.get(), 0)), 0);
  EXPECT_EQ(v->data[3], static_cast<void*>(static_cast<uint8_t***>(v->array3d[3])[0][0]));
  for (int32_t ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(v->data[ch], old_blocks[ch]);
    EXPECT_EQ(v->voxel_unit[ch], before->voxel_unit[ch]);
    EXPECT_EQ(v->voxel_type[ch], before->voxel_type[ch]);
    EXPECT_EQ(std::memcmp(v->data[ch], before->data[ch], channel_bytes(v.get(), ch)), 0);
  }

  // A channel of the volume itself can be appended.
  ASSERT_EQ(KUB_AddNewChannelOfRawVolumeData(v.get(), v.get(), 2), 0);
  ASSERT_EQ(v->matrix_size->c, 5);
  // Channel 2 was copied onto the end of its own volume, so its type 5 now shows up again at index
  // 4.
  EXPECT_EQ(v->voxel_type[4], 5);
  EXPECT_EQ(std::memcmp(v->data[4], v->data[2], channel_bytes(v.get(), 2)), 0);

  // Refused: other matrix size, bad channel, null.
  auto other = make_volume(3, 2, 3, {3});
  // The depths differ, 3 against 2, so the channels would not hold the same number of voxels.
  EXPECT_EQ(KUB_AddNewChannelOfRawVolumeData(v.get(), other.get(), 0), -1);
  // src has a single channel, so index 1 is the first one past its end.
  EXPECT_EQ(KUB_AddNewChannelOfRawVolumeData(v.get(), src.get(), 1), -1);
  EXPECT_EQ(KUB_AddNewChannelOfRawVolumeData(v.get(), src.get(), -1), -1);
  EXPECT_EQ(KUB_AddNewChannelOfRawVolumeData(nullptr, src.get(), 0), -1);
  EXPECT_EQ(v->matrix_size->c, 5);
}

TEST(RawVolume, MovingChannelsHandsOverTheirArrays) {
  auto v = make_volume(3, 2, 2, {3}, {0});
  fill_pattern(v.get(), 1);
  void* kept = v->data[0];
  auto src = make_volume(3, 2, 2, {4, 6}, {2, 5});
  fill_pattern(src.get(), 2);
  // The copy is needed because src gives its channels away below and can no longer be compared
  // with afterwards.
  kub::RawVolumePtr expected(KUB_DuplicateRawVolumeData(src.get()));
  void* blocks[2] = {src->data[0], src->data[1]};

  ASSERT_EQ(KUB_MoveChannelsOfRawVolumeData(v.get(), src.get()), 0);
  ASSERT_EQ(v->matrix_size->c, 3);
  // The emptied source keeps its record with a channel count of 0, and its owner still releases
  // it.
  EXPECT_EQ(src->matrix_size->c, 0);
  EXPECT_EQ(v->data[0], kept);
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(v->data[1 + i], blocks[i]); // the very blocks, not copies
    EXPECT_EQ(v->voxel_unit[1 + i], expected->voxel_unit[i]);
    EXPECT_EQ(v->voxel_type[1 + i], expected->voxel_type[i]);
    EXPECT_EQ(std::memcmp(v->data[1 + i], expected->data[i], channel_bytes(expected.get(), i)), 0);
  }
  // The emptied source has nothing left to move; refused arguments change nothing.
  EXPECT_EQ(KUB_MoveChannelsOfRawVolumeData(v.get(), src.get()), -1);
  auto other = make_volume(3, 2, 3, {3});
  EXPECT_EQ(KUB_MoveChannelsOfRawVolumeData(v.get(), other.get()), -1);
  EXPECT_EQ(other->matrix_size->c, 1);
  // Moving a volume's channels into itself is refused, whereas copying one of its own channels to
  // the end is allowed.
  EXPECT_EQ(KUB_MoveChannelsOfRawVolumeData(v.get(), v.get()), -1);
  EXPECT_EQ(KUB_MoveChannelsOfRawVolumeData(nullptr, other.get()), -1);
  // The count is unchanged after the four refused calls: one original channel plus the two that
  // were moved.
  EXPECT_EQ(v->matrix_size->c, 3);
}

TEST(RawVolume, CopiesSwapsAndClears) {
  auto v = make_volume(4, 3, 2, {2, 7}, {0, 9});
  fill_pattern(v.get(), 3);
  kub::RawVolumePtr dup(KUB_DuplicateRawVolumeData(v.get()));
  ASSERT_TRUE(dup);
  expect_same_volume(v.get(), dup.get());
  // Equal contents alone would not prove a copy; the block must lie at another address.
  EXPECT_NE(dup->data[0], v->data[0]);

  kub::RawVolumePtr one(KUB_GetSingleChannelOfRawVolumeData(v.get(), 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->matrix_size->c, 1);
  EXPECT_EQ(one->voxel_unit[0], 7);
  EXPECT_EQ(one->voxel_type[0], 9);
  EXPECT_EQ(std::memcmp(one->data[0], v->data[1], channel_bytes(v.get(), 1)), 0);
  EXPECT_EQ(KUB_GetSingleChannelOfRawVolumeData(v.get(), 2), nullptr);
  EXPECT_EQ(KUB_GetSingleChannelOfRawVolumeData(v.get(), -1), nullptr);

  void* a_block = v->data[0];
  void* b_block = one->data[0];
  // The swap exchanges the contents of the two records by pointer: each block turns up under the
  // other handle at its old address, while the handles themselves stay where they are.
  KUB_SwapRawVolumeData(v.get(), one.get());
  EXPECT_EQ(v->matrix_size->c, 1);
  EXPECT_EQ(v->data[0], b_block);
  EXPECT_EQ(one->matrix_size->c, 2);
  EXPECT_EQ(one->data[0], a_block);

  // After the swap, one holds the former two-channel volume. Channel 1 must be all zero bytes, and
  // channel 0 must still match the duplicate taken at the start.
  KUB_ClearChannelOfRawVolumeData(one.get(), 1);
  const auto* p = static_cast<const uint8_t*>(one->data[1]);
  for (size_t i = 0; i < channel_bytes(one.get(), 1); ++i)
    ASSERT_EQ(p[i], 0);
  EXPECT_EQ(std::memcmp(one->data[0], dup->data[0], channel_bytes(dup.get(), 0)), 0);
  KUB_ClearChannelOfRawVolumeData(one.get(), 5); // ignored
}

TEST(RawVolume, BoxesOfAVolume) {
  auto v = make_volume(4, 5, 6, {0});
  // The box belongs to the caller and is released with KUB_DeleteBox3D further down.
  KubIntBox3D* box = KUB_GetBoxOfRawVolumeData(v.get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->origin->x, 0);
  EXPECT_EQ(box->origin->z, 0);
  EXPECT_EQ(box->size->x, 4);
  EXPECT_EQ(box->size->y, 5);
  EXPECT_EQ(box->size->z, 6);
  // The box of the whole volume counts as inside, so the far limits are inclusive.
  EXPECT_EQ(KUB_CheckBoxIsInsideRawVolumeData(box, v.get()), 1);
  KUB_DeleteBox3D(box);

  struct Case {
    const char* name;
    KubIntVector3D origin;
    KubIntSize3D size;
    int32_t expected;
  };
  // For the second row the ends are 2 + 2 = 4, 3 + 2 = 5 and 4 + 2 = 6, exactly the volume's size.
  // In the last row 1 + 2147483647 does not fit in 32 bits and must still be judged as outside.
  const Case cases[] = {
      {"inner", {1, 1, 1}, {2, 2, 2}, 1},         {"touches far faces", {2, 3, 4}, {2, 2, 2}, 1},
      {"one past x", {3, 0, 0}, {2, 1, 1}, 0},    {"negative origin", {0, -1, 0}, {1, 1, 1}, 0},
      {"huge size", {1, 1, 1}, {std::numeric_limits<int32_t>::max(), 1, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KubIntBox3D* b = KUB_NewIntBox3D(&c.origin, &c.size);
    EXPECT_EQ(KUB_CheckBoxIsInsideRawVolumeData(b, v.get()), c.expected);
    KUB_DeleteBox3D(b);
  }
  // A null box gives -1, which a caller testing for non-zero would take as inside; compare with 1
  // instead.
  EXPECT_EQ(KUB_CheckBoxIsInsideRawVolumeData(nullptr, v.get()), -1);
}

TEST(RawVolume, ValueAsFloatPerUnit) {
  // The first entry is 0 and the second an extreme for its type. 65535 and 4000000000 would come
  // out negative if read as signed, and both convert to float exactly.
  const uint8_t u8[] = {0, 255};
  const int8_t s8[] = {0, -128};
  const uint16_t u16[] = {0, 65535};
  const int16_t s16[] = {0, -32768};
  const uint32_t u32[] = {0, 4000000000u};
  const int32_t s32[] = {0, -2000000000};
  const float f32[] = {0, -1.25f};
  const double f64[] = {0, 1e30};
  struct Case {
    int32_t unit;
    const void* data;
    float expected;
  };
  const Case cases[] = {{0, u8, 255.0f},          {1, s8, -128.0f},         {2, u16, 65535.0f},
                        {3, s16, -32768.0f},      {4, u32, 4000000000.0f},  {5, s32, -2000000000.0f},
                        {6, f32, -1.25f},         {7, f64, 1e30f}};
  for (const auto& c : cases) {
    SCOPED_TRACE("unit " + std::to_string(c.unit));
    EXPECT_EQ(KUB_GetValueOfRawVolumeDataAsFloat(c.data, c.unit, 2, 1), c.expected);
    // Index 2 equals the voxel count and is the first one out of range. It gives 0, just as -1
    // does, so a 0 result does not tell an error from a stored zero.
    EXPECT_EQ(KUB_GetValueOfRawVolumeDataAsFloat(c.data, c.unit, 2, 2), 0.0f);
    EXPECT_EQ(KUB_GetValueOfRawVolumeDataAsFloat(c.data, c.unit, 2, -1), 0.0f);
  }
  EXPECT_EQ(KUB_GetValueOfRawVolumeDataAsFloat(u8, 8, 2, 1), 0.0f);
}

// ---- serialized forms ----

TEST(SerializedVolume, LayoutOfASmallVolume) {
  // The form has four 32-bit sizes, then all units, all types and finally the channel blocks: 16 +
  // 8 + 8 + 2 + 4 = 38 bytes.
  auto v = make_volume(2, 1, 1, {0, 3}, {0, 2});
  static_cast<uint8_t*>(v->data[0])[0] = 0xab;
  static_cast<uint8_t*>(v->data[0])[1] = 0xcd;
  // The values show the byte order: -2 is stored as fe ff and 0x1234 as 34 12, low byte first.
  static_cast<int16_t*>(v->data[1])[0] = -2;
  static_cast<int16_t*>(v->data[1])[1] = 0x1234;
  // clang-format off
  const std::array<uint8_t, 38> expected = {
      /* 0000 */ 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
      /* 0010 */ 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
      /* 0020 */ 0xab, 0xcd, 0xfe, 0xff, 0x34, 0x12};
  // clang-format on
  const auto buf = serialize(v.get());
  ASSERT_EQ(buf.size(), expected.size());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), expected.begin()));

  // Reading starts from the handwritten bytes, not from the writer's output, so an error made
  // alike by both sides cannot hide.
  kub::RawVolumePtr back(KUB_GetRawVolumeDataFromSerializedData(expected.data(), expected.size()));
  ASSERT_TRUE(back);
  expect_same_volume(v.get(), back.get());
}

TEST(SerializedVolume, RoundTripOfEveryUnit) {
  for (int32_t unit = 0; unit < 8; ++unit) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    KubIntSize3D one{1, 1, 1};
    kub::RawVolumePtr tiny(KUB_NewSingleChannelRawVolumeData(&one, unit, 0));
    ASSERT_TRUE(tiny);
    // One voxel makes the fixed part easy to see: 16 bytes of sizes, then 8 for the unit and type
    // of the only channel.
    EXPECT_EQ(KUB_GetSerializedSizeOfRawVolumeData(tiny.get()),
              static_cast<size_t>(16 + 8 + KUB_GetBytesOfVoxelUnit(unit)));

    // The second unit is always another one, for example 6 goes with 1, so the channels' units
    // cannot be exchanged unnoticed.
    auto v = make_volume(5, 3, 2, {unit, (unit + 3) % 8}, {0, 77});
    fill_pattern(v.get(), static_cast<uint32_t>(unit));
    const auto buf = serialize(v.get());
    kub::RawVolumePtr back(KUB_GetRawVolumeDataFromSerializedData(buf.data(), buf.size()));
    ASSERT_TRUE(back);
    expect_same_volume(v.get(), back.get());

    const size_t n = KUB_GetSerializedSizeOfSingleChannel(v.get(), 1);
    // The single-channel form has a 20-byte header, 4 bytes less than a whole volume with one
    // channel.
    ASSERT_EQ(n, 20 + channel_bytes(v.get(), 1));
    std::vector<uint8_t> single(n);
    ASSERT_EQ(KUB_SerializeSingleChannel(v.get(), 1, single.data()), 0);
    kub::RawVolumePtr ch(KUB_GetSingleChannelFromSerializedData(single.data(), single.size()));
    ASSERT_TRUE(ch);
    // The channel read back is compared with the one extracted directly, so both routes must agree
    // on unit, type and voxels.
    kub::RawVolumePtr expected(KUB_GetSingleChannelOfRawVolumeData(v.get(), 1));
    expect_same_volume(expected.get(), ch.get());
  }
  EXPECT_EQ(KUB_GetSerializedSizeOfRawVolumeData(nullptr), 0u);
  EXPECT_EQ(KUB_SerializeRawVolumeData(nullptr, nullptr), -1);
}

TEST(SerializedVolume, SingleChannelRefusesABadChannel) {
  auto v = make_volume(2, 2, 2, {3, 3});
  std::vector<uint8_t> buf(64);
  for (int32_t ch : {-1, 2}) {
    SCOPED_TRACE(ch);
    // A bad channel has size 0 and the writer returns -1, so the size can be checked before a
    // buffer is allocated.
    EXPECT_EQ(KUB_GetSerializedSizeOfSingleChannel(v.get(), ch), 0u);
    EXPECT_EQ(KUB_SerializeSingleChannel(v.get(), ch, buf.data()), -1);
  }
}

TEST(SerializedVolume, ChannelLimitIs256) {
  for (int32_t c : {256, 257}) {
    SCOPED_TRACE(c);
    // With all units 0 and a 1×1×1 size each channel takes one byte: 256 channels need 16 + 2048 +
    // 256 = 2320 bytes. The buffer for 257 is just as complete, so its refusal is due to the limit
    // and not to a short buffer.
    std::vector<uint8_t> buf(16 + 8 * static_cast<size_t>(c) + static_cast<size_t>(c), 0);
    put32(buf, 0, 1);
    put32(buf, 4, 1);
    put32(buf, 8, 1);
    put32(buf, 12, c);
    for (int32_t ch = 0; ch < c; ++ch)
      buf[16 + 8 * static_cast<size_t>(c) + static_cast<size_t>(ch)] = static_cast<uint8_t>(ch);
    ConsoleCapture cap;
    kub::RawVolumePtr v(KUB_GetRawVolumeDataFromSerializedData(buf.data(), buf.size()));
    if (c == 256) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->matrix_size->c, 256);
      // Each voxel holds its own channel number, so the last channel must read 255.
      EXPECT_EQ(static_cast<uint8_t*>(v->data[255])[0], 255);
      EXPECT_EQ(cap.text(), "");
    } else {
      EXPECT_FALSE(v);
      EXPECT_EQ(cap.lines(), 1);
    }
  }
}

// Every proper prefix of a valid buffer is refused with one line; trailing bytes are ignored.
TEST(SerializedVolume, TruncatedBuffersAreRefused) {
  // 12 voxels of 2 + 8 + 1 bytes and a header of 16 + 3 * 8 make 172 bytes. The prefixes therefore
  // end inside the sizes, units, types and each of the channel blocks.
  auto v = make_volume(3, 2, 2, {3, 7, 0});
  fill_pattern(v.get(), 9);
  std::vector<uint8_t> buf = serialize(v.get());
  std::vector<uint8_t> single(KUB_GetSerializedSizeOfSingleChannel(v.get(), 1));
  ASSERT_EQ(KUB_SerializeSingleChannel(v.get(), 1, single.data()), 0);
  ConsoleCapture cap;
  for (size_t len = 0; len < buf.size(); ++len) {
    SCOPED_TRACE("volume prefix " + std::to_string(len));
    // The capture is emptied before each call, so the line count belongs to one prefix alone.
    cap.clear();
    std::vector<uint8_t> cut(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)); // exact size for ASan
    EXPECT_EQ(KUB_GetRawVolumeDataFromSerializedData(cut.data(), cut.size()), nullptr);
    EXPECT_EQ(cap.lines(), 1);
  }
  for (size_t len = 0; len < single.size(); ++len) {
    SCOPED_TRACE("channel prefix " + std::to_string(len));
    cap.clear();
    std::vector<uint8_t> cut(single.begin(), single.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_EQ(KUB_GetSingleChannelFromSerializedData(cut.data(), cut.size()), nullptr);
    EXPECT_EQ(cap.lines(), 1);
  }
  cap.clear();
  // A null pointer is refused even with a plausible length, and each of the two readers reports it
  // with a line.
  EXPECT_EQ(KUB_GetRawVolumeDataFromSerializedData(nullptr, 100), nullptr);
  EXPECT_EQ(KUB_GetSingleChannelFromSerializedData(nullptr, 100), nullptr);
  EXPECT_EQ(cap.lines(), 2);

  buf.resize(buf.size() + 5, 0xee);
  kub::RawVolumePtr back(KUB_GetRawVolumeDataFromSerializedData(buf.data(), buf.size()));
  ASSERT_TRUE(back);
  expect_same_volume(v.get(), back.get());
}

TEST(SerializedVolume, CorruptHeadersAreRefused) {
  struct Case {
    const char* name;
    size_t offset;
    int32_t value;
  };
  // Header of a 3 × 2 × 2 volume with 2 channels: sizes at 0..12, units at 16, 20, types at 24, 28.
  const Case cases[] = {
      {"negative x", 0, -3},
      {"zero y", 4, 0},
      {"size product overflows", 0, 1 << 30},
      {"channels exceed the bytes", 12, 3},
      {"negative channel count", 12, -1},
      {"zero channel count", 12, 0},
      {"unknown unit", 16, 8},
      {"negative unit", 20, -5},
      {"wider unit than stored", 16, 7},
      {"bigger z than stored", 8, 3},
  };
  // 12 voxels of 2 + 1 bytes after a 32-byte header make 68 bytes. A depth of 3 would need 32 + 54
  // = 86 and an 8-byte first channel 32 + 108 = 140, so both are refused for lack of data.
  auto v = make_volume(3, 2, 2, {3, 0});
  fill_pattern(v.get(), 4);
  const std::vector<uint8_t> good = serialize(v.get());
  ConsoleCapture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh copy, so the faults do not add up.
    std::vector<uint8_t> bad = good;
    put32(bad, c.offset, c.value);
    // This case needs all three sizes changed: 2^30 cubed is 2^90, which wraps to 0 in 64-bit
    // arithmetic and would then look like a volume without voxels.
    if (std::string(c.name) == "size product overflows") {
      put32(bad, 4, 1 << 30);
      put32(bad, 8, 1 << 30);
    }
    cap.clear();
    EXPECT_EQ(KUB_GetRawVolumeDataFromSerializedData(bad.data(), bad.size()), nullptr);
    EXPECT_EQ(cap.lines(), 1);
  }
}

// Any flipped header byte gives either a refusal with one line or a volume that fits the bytes given.
TEST(SerializedVolume, FlippedHeaderBytesNeverReadPastTheBuffer) {
  auto v = make_volume(3, 2, 2, {3, 0});
  fill_pattern(v.get(), 5);
  const std::vector<uint8_t> good = serialize(v.get());
  std::vector<uint8_t> single(KUB_GetSerializedSizeOfSingleChannel(v.get(), 0));
  ASSERT_EQ(KUB_SerializeSingleChannel(v.get(), 0, single.data()), 0);
  ConsoleCapture cap;
  // The masks flip single low and high bits or a whole byte; 0x80 in the top byte of a field turns
  // its sign.
  for (uint8_t mask : {0x01, 0x02, 0x10, 0x80, 0xff}) {
    for (size_t at = 0; at < 32; ++at) {
      SCOPED_TRACE("volume byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      std::vector<uint8_t> bad = good;
      bad[at] ^= mask;
      cap.clear();
      kub::RawVolumePtr r(KUB_GetRawVolumeDataFromSerializedData(bad.data(), bad.size()));
      // Some flips still describe a smaller volume: 0x01 on byte 0 turns x from 3 into 2, which
      // needs 32 + 8 * 3 = 56 of the 68 bytes. Accepting it is fine as long as the result fits
      // into the buffer.
      if (r) {
        EXPECT_LE(KUB_GetSerializedSizeOfRawVolumeData(r.get()), bad.size());
      } else {
        EXPECT_EQ(cap.lines(), 1);
      }
    }
    // Only the 20 header bytes are flipped; changes in the voxels cannot make a form invalid.
    for (size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE("channel byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      std::vector<uint8_t> bad = single;
      bad[at] ^= mask;
      cap.clear();
      kub::RawVolumePtr r(KUB_GetSingleChannelFromSerializedData(bad.data(), bad.size()));
      if (r) {
        EXPECT_LE(KUB_GetSerializedSizeOfSingleChannel(r.get(), 0), bad.size());
      } else {
        EXPECT_EQ(cap.lines(), 1);
      }
    }
  }
}

// ---- sampling ----

class Sampling : public ::testing::Test {
protected:
  void SetUp() override {
    // Channels 0 to 4 hold the same field as int16, uint8, float, uint16 and int8, in this order;
    // the tests pick the channel by that number.
    v_ = make_volume(4, 3, 2, {3, 0, 6, 2, 1});
    for (int32_t z = 0; z < 2; ++z)
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 4; ++x) {
          // The largest value is 30 + 60 + 60 + 1 = 151, which still fits an unsigned byte.
          const int32_t val = 10 * x + 30 * y + 60 * z + 1; // 1 .. 151, linear in x, y, z
          table<int16_t>(v_.get(), 0)[z][y][x] = static_cast<int16_t>(val);
          table<uint8_t>(v_.get(), 1)[z][y][x] = static_cast<uint8_t>(val);
          table<float>(v_.get(), 2)[z][y][x] = static_cast<float>(val);
          table<uint16_t>(v_.get(), 3)[z][y][x] = static_cast<uint16_t>(val * 100);
          // Halving brings the magnitude down to at most 75, within a signed byte, and the sign
          // gives negative samples.
          table<int8_t>(v_.get(), 4)[z][y][x] = static_cast<int8_t>(-(val / 2));
        }
  }
  // Trilinear interpolation reproduces a linear field exactly, so this formula is the reference at
  // any position between the voxels.
  static double linear(double x, double y, double z) { return 10 * x + 30 * y + 60 * z + 1; }
  kub::RawVolumePtr v_;
};

TEST_F(Sampling, TrilinearMatchesALinearField) {
  struct Pos {
    float x, y, z;
  };
  // The position (3, 2, 1) is the last voxel, which has no further neighbour on any axis and must
  // still be sampled.
  const Pos inside[] = {{0, 0, 0}, {1.25f, 0.5f, 0.75f}, {2.87f, 1.31f, 0.13f}, {3, 2, 1}, {0.5f, 1.5f, 0.5f}};
  for (const auto& p : inside) {
    SCOPED_TRACE(std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z));
    const double ref = linear(p.x, p.y, p.z);
    // Integer samplers cut off the fraction: (1.25, 0.5, 0.75) gives 73.5 and so 73. The added
    // 1e-3 keeps a reference that should be a whole number from being cut to the one below.
    EXPECT_EQ(KUB_GetValueOf3DArraySINT16i(table<int16_t>(v_.get(), 0), 4, 3, 2, p.x, p.y, p.z),
              static_cast<int16_t>(std::trunc(ref + 1e-3)));
    EXPECT_EQ(KUB_GetValueOf3DArrayUINT8i(table<uint8_t>(v_.get(), 1), 4, 3, 2, p.x, p.y, p.z),
              static_cast<uint8_t>(std::trunc(ref + 1e-3)));
    EXPECT_NEAR(KUB_GetValueOf3DArrayFLOAT32i(table<float>(v_.get(), 2), 4, 3, 2, p.x, p.y, p.z), ref, 1e-4);
    EXPECT_NEAR(KUB_GetValueOf3DArrayUINT16i(table<uint16_t>(v_.get(), 3), 4, 3, 2, p.x, p.y, p.z), 100 * ref, 1.0);
  }
}

TEST_F(Sampling, TrilinearClampsToTheFaces) {
  auto*** a = table<int16_t>(v_.get(), 0);
  struct Case {
    const char* name;
    float x, y, z;
    int16_t expected;
  };
  // Each coordinate is clamped by itself to 0 .. size - 1. For (9, 1, 0) only x moves, to 3,
  // giving 30 + 30 + 1 = 61. A NaN coordinate acts like 0.
  const Case cases[] = {
      {"far below", -5, -5, -5, 1},
      {"just below", -0.5f, -0.5f, -0.5f, 1}, // clamped, never extrapolated
      {"at the size", 4, 3, 2, 151},
      {"beyond", 100, 50, 7, 151},
      {"NaN", std::nanf(""), 0, 0, 1},
      {"x beyond, y z inside", 9, 1, 0, 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KUB_GetValueOf3DArraySINT16i(a, 4, 3, 2, c.x, c.y, c.z), c.expected);
  }
}

TEST_F(Sampling, TrilinearTruncatesTowardZero) {
  auto*** a = table<int16_t>(v_.get(), 0);
  a[0][0][0] = 100;
  a[0][0][1] = 201;
  // The midpoint of 100 and 201 is 150.5 and becomes 150. With both signs turned, -150.5 must give
  // -150, where rounding down would give -151.
  EXPECT_EQ(KUB_GetValueOf3DArraySINT16i(a, 4, 3, 2, 0.5f, 0, 0), 150);
  a[0][0][0] = -100;
  a[0][0][1] = -201;
  EXPECT_EQ(KUB_GetValueOf3DArraySINT16i(a, 4, 3, 2, 0.5f, 0, 0), -150);
  // Signed 8-bit fixture: 0 at x=0, -5 at x=1; the midpoint -2.5 becomes -2.
  EXPECT_EQ(KUB_GetValueOf3DArraySINT8i(table<int8_t>(v_.get(), 4), 4, 3, 2, 0.5f, 0, 0), -2);
}

TEST(SamplingShapes, SingleVoxelAxesStayInside) {
  KubIntSize3D size{1, 1, 1};
  kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, 0));
  table<int16_t>(v.get(), 0)[0][0][0] = 42;
  // With one voxel per axis there is no second neighbour to blend with, so any position must
  // return that voxel.
  EXPECT_EQ(KUB_GetValueOf3DArraySINT16i(table<int16_t>(v.get(), 0), 1, 1, 1, 0.7f, 3, -2), 42);
}

TEST_F(Sampling, NearestTruncatesAndIsZeroOutside) {
  struct Case {
    const char* name;
    float x, y, z;
    bool inside;
    int32_t vx, vy, vz;
  };
  // The fraction is dropped, not rounded: 2.9 reads voxel 2, and 3.5 is still inside an axis of 4.
  // In contrast to the trilinear samplers, positions outside and NaN give 0 instead of the nearest
  // face.
  const Case cases[] = {
      {"origin", 0, 0, 0, true, 0, 0, 0},     {"fraction", 2.9f, 1.99f, 0.5f, true, 2, 1, 0},
      {"last", 3.5f, 2.5f, 1.5f, true, 3, 2, 1}, {"x at size", 4, 0, 0, false, 0, 0, 0},
      {"below", -1.5f, 0, 0, false, 0, 0, 0},  {"z beyond", 0, 0, 2, false, 0, 0, 0},
      {"NaN", 0, std::nanf(""), 0, false, 0, 0, 0},
  };
  KubIntSize3D size{4, 3, 2};
  kub::RawVolumePtr f64(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_FLOAT64, 0));
  kub::RawVolumePtr u32(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT32, 2));
  for (int32_t i = 0; i < 24; ++i) {
    kub_channel<double>(f64.get(), 0)[i] = i + 0.5;
    // These values use all 32 bits, more than the 24 a float can hold, so a sampler that went
    // through float would lose the low digits.
    kub_channel<uint32_t>(u32.get(), 0)[i] = 0xff000000u + static_cast<uint32_t>(i);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flat index of the expected voxel; the last one is (1 * 3 + 2) * 4 + 3 = 23.
    const int32_t idx = (c.vz * 3 + c.vy) * 4 + c.vx;
    const double lin = linear(c.vx, c.vy, c.vz);
    // The 16-bit sampler takes an unsigned table. The signed channel holds 1 to 151, so both
    // readings give the same numbers.
    EXPECT_EQ(KUB_GetValueOf3DArray16(reinterpret_cast<uint16_t***>(table<int16_t>(v_.get(), 0)), 4, 3, 2, c.x, c.y,
                                      c.z),
              c.inside ? static_cast<uint16_t>(lin) : 0);
    EXPECT_EQ(KUB_GetValueOf3DArray8(table<uint8_t>(v_.get(), 1), 4, 3, 2, c.x, c.y, c.z),
              c.inside ? static_cast<uint8_t>(lin) : 0);
    EXPECT_EQ(KUB_GetValueOf3DArrayFLOAT32(table<float>(v_.get(), 2), 4, 3, 2, c.x, c.y, c.z),
              c.inside ? static_cast<float>(lin) : 0.0f);
    EXPECT_EQ(KUB_GetValueOf3DArrayFLOAT64(table<double>(f64.get(), 0), 4, 3, 2, c.x, c.y, c.z),
              c.inside ? idx + 0.5 : 0.0);
    EXPECT_EQ(KUB_GetValueOf3DArray32(table<uint32_t>(u32.get(), 0), 4, 3, 2, c.x, c.y, c.z),
              c.inside ? 0xff000000u + static_cast<uint32_t>(idx) : 0u);
  }
}

// ---- unit conversion, thresholding, foreground ----

TEST(UnitConversion, ModesAndLowByteStores) {
  // The two ranges make modes 2 and 3 a plain halving: 17 maps to 8.5, which integer units store
  // as 8.
  const float src_range[2] = {0.0f, 200.0f};
  const float dst_range[2] = {0.0f, 100.0f};
  struct Case {
    const char* name;
    int32_t new_unit;
    int32_t mode;
    std::vector<int16_t> in;
    std::vector<double> out;
  };
  // Mode 2 maps without clamping, so 250 ends at 125, beyond the target range, while mode 3 stops
  // at 100. Mode 0 ignores the ranges and narrows by keeping low bits: 300 is 256 + 44 and becomes
  // 44, and 200 becomes 200 - 256 = -56 as a signed byte.
  const Case cases[] = {
      {"mode 0 keeps the low byte", 0, 0, {300, -1, 7, 256}, {44, 255, 7, 0}},
      {"mode 0 to signed 8", 1, 0, {200, -3, 127, 128}, {-56, -3, 127, -128}},
      {"mode 1 clamps to the source range", 2, 1, {-5, 250, 17, 200}, {0, 200, 17, 200}},
      {"mode 2 maps and truncates", 3, 2, {-20, 250, 17, 200}, {-10, 125, 8, 100}},
      {"mode 3 maps and clamps", 3, 3, {-20, 250, 17, 200}, {0, 100, 8, 100}},
      {"mode 2 to float keeps fractions", 6, 2, {-20, 250, 17, 200}, {-10, 125, 8.5, 100}},
      {"mode 0 to double", 7, 0, {-20, 250, 17, 200}, {-20, 250, 17, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KubIntSize3D size{4, 1, 1};
    kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, 0));
    // 8 bytes are the four 16-bit inputs.
    std::memcpy(v->data[0], c.in.data(), 8);
    ASSERT_EQ(KUB_ChangeVoxelUnitOfChannel(v.get(), 0, c.new_unit, src_range, dst_range, c.mode), 0);
    EXPECT_EQ(v->voxel_unit[0], c.new_unit);
    // The voxel size can change, so the block and the table over it must again belong together
    // after the conversion.
    EXPECT_EQ(v->data[0], KUB_GetFlatDataOf3DArray(static_cast<void***>(v->array3d[0])));
    for (int64_t i = 0; i < 4; ++i)
      EXPECT_EQ(KUB_GetValueOfRawVolumeDataAsFloat(v->data[0], c.new_unit, 4, i),
                static_cast<float>(c.out[static_cast<size_t>(i)]))
          << "voxel " << i;
  }
}

TEST(UnitConversion, RefusalsChangeNothing) {
  const float range[2] = {0.0f, 1.0f};
  struct Case {
    const char* name;
    int32_t type;
    int32_t new_unit;
    bool src;
    bool dst;
    int32_t mode;
  };
  // Each row has a single reason for refusal. The ranges are required by mode: 1 needs the source
  // range, 2 and 3 need both.
  const Case cases[] = {
      {"colour channel", KUB_VOXEL_TYPE_RGBA, 0, true, true, 0},
      {"unknown new unit", 0, 8, true, true, 0},
      {"mode 2 without target range", 0, 0, true, false, 2},
      {"mode 3 without source range", 0, 0, false, true, 3},
      {"mode 1 without source range", 0, 0, false, true, 1},
      {"unknown mode", 0, 0, true, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KubIntSize3D size{3, 1, 1};
    kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, c.type));
    // 300 does not fit into the 8-bit unit that most rows ask for, so a conversion done before the
    // refusal would leave a different value.
    kub_channel<int16_t>(v.get(), 0)[1] = 300;
    void* block = v->data[0];
    EXPECT_EQ(KUB_ChangeVoxelUnitOfChannel(v.get(), 0, c.new_unit, c.src ? range : nullptr, c.dst ? range : nullptr,
                                           c.mode),
              -1);
    EXPECT_EQ(v->voxel_unit[0], KUB_VOXEL_UNIT_SINT16);
    // An unchanged address shows that the channel was not replaced by a converted copy of itself.
    EXPECT_EQ(v->data[0], block);
    EXPECT_EQ(kub_channel<int16_t>(v.get(), 0)[1], 300);
  }
  EXPECT_EQ(KUB_ChangeVoxelUnitOfChannel(nullptr, 0, 0, nullptr, nullptr, 0), -1);
}

TEST(Thresholding, PerUnitComparisons) {
  struct Case {
    const char* name;
    int32_t unit;
    std::vector<double> in;
    float threshold;
    std::vector<double> out;
    uint32_t ones;
  };
  // Voxels at or above the threshold become 1, the others 0. For integer units the threshold is
  // first cut to the unit: 1.9 acts as 1, so a voxel of 1 passes. In the double row 0.49999999
  // would round to 0.5 as a float and wrongly pass.
  const Case cases[] = {
      {"signed 16 at 0.5 truncates to 0", 3, {-3, 0, 7}, 0.5f, {0, 1, 1}, 2},
      {"signed 16 at -2.5 truncates to -2", 3, {-3, -2, -1}, -2.5f, {0, 1, 1}, 2},
      {"unsigned 8", 0, {0, 1, 255}, 1.9f, {0, 1, 1}, 2},
      {"signed 8", 1, {-128, -1, 127}, -1.0f, {0, 1, 1}, 2},
      {"unsigned 32 compares unsigned", 4, {4e9, 1, 3e9}, 3e9f, {1, 0, 1}, 2},
      {"signed 32", 5, {-2e9, 0, 5}, 1.0f, {0, 0, 1}, 1},
      {"float compares as float", 6, {0.4, 0.5, 0.6}, 0.5f, {0, 1, 1}, 2},
      {"double compares as double", 7, {0.49999999, 0.5, 1}, 0.5f, {0, 1, 1}, 2},
      {"labels become 1", 3, {0, 2, 5}, 1.0f, {0, 1, 1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KubIntSize3D size{3, 1, 1};
    kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&size, c.unit, 0));
    for (size_t i = 0; i < 3; ++i) {
      const double x = c.in[i];
      void* p = v->data[0];
      // The values are stored in the channel's own type; a unit without a branch here fails the
      // test instead of leaving the voxels at zero.
      switch (c.unit) {
      case 0: static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(x); break;
      case 1: static_cast<int8_t*>(p)[i] = static_cast<int8_t>(x); break;
      case 3: static_cast<int16_t*>(p)[i] = static_cast<int16_t>(x); break;
      case 4: static_cast<uint32_t*>(p)[i] = static_cast<uint32_t>(x); break;
      case 5: static_cast<int32_t*>(p)[i] = static_cast<int32_t>(x); break;
      case 6: static_cast<float*>(p)[i] = static_cast<float>(x); break;
      case 7: static_cast<double*>(p)[i] = x; break;
      default: FAIL();
      }
    }
    // The return value is the number of voxels set to 1, so it must match the ones in the expected
    // output.
    EXPECT_EQ(KUB_ThresholdingBySingleFloat32Value(v.get(), 0, c.threshold), c.ones);
    for (int64_t i = 0; i < 3; ++i)
      EXPECT_EQ(KUB_GetValueOfRawVolumeDataAsFloat(v->data[0], c.unit, 3, i),
                static_cast<float>(c.out[static_cast<size_t>(i)]))
          << "voxel " << i;
  }
}

TEST(Thresholding, UnknownUnitChangesNothing) {
  KubIntSize3D size{2, 1, 1};
  kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, 0));
  kub_channel<int16_t>(v.get(), 0)[0] = 5;
  // The unit code is overwritten by hand while the block remains 16-bit. The true code is put back
  // before the voxel is read again.
  v->voxel_unit[0] = 9;
  EXPECT_EQ(KUB_ThresholdingBySingleFloat32Value(v.get(), 0, 1.0f), 0u);
  v->voxel_unit[0] = KUB_VOXEL_UNIT_SINT16;
  EXPECT_EQ(kub_channel<int16_t>(v.get(), 0)[0], 5);
}

TEST(Foreground, CountsBinaryChannelsAndKeepsThem) {
  struct Case {
    const char* name;
    int32_t unit;
    std::vector<double> in;
    int64_t expected;
  };
  // Binary means that each voxel is exactly 0 or 1. Anything else gives -1, which keeps an invalid
  // channel apart from an empty mask with its count of 0.
  const Case cases[] = {
      {"signed 16 mask", 3, {0, 1, 1, 0, 1, 0}, 3},
      {"float mask", 6, {1, 1, 0, 0, 0, 0}, 2},
      {"all zero", 0, {0, 0, 0, 0, 0, 0}, 0},
      {"not binary", 3, {0, 1, 2, 0, 0, 0}, -1},
      {"negative is not binary", 3, {0, -1, 0, 0, 0, 0}, -1},
      {"fractional float is not binary", 6, {0, 0.5, 0, 0, 0, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KubIntSize3D size{3, 2, 1};
    kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&size, c.unit, 0));
    for (size_t i = 0; i < 6; ++i) {
      if (c.unit == 3)
        kub_channel<int16_t>(v.get(), 0)[i] = static_cast<int16_t>(c.in[i]);
      else if (c.unit == 6)
        kub_channel<float>(v.get(), 0)[i] = static_cast<float>(c.in[i]);
      else
        kub_channel<uint8_t>(v.get(), 0)[i] = static_cast<uint8_t>(c.in[i]);
    }
    // Counting has to leave the channel as it was, so the volume is compared with a copy taken
    // before the call.
    kub::RawVolumePtr before(KUB_DuplicateRawVolumeData(v.get()));
    EXPECT_EQ(KUB_CountForegroundVoxelsOfBinaryVolume(v.get(), 0), c.expected);
    expect_same_volume(before.get(), v.get());
  }
}

// ---- export and sub-volume copy ----

TEST(Export, WritesTheChannelBlocksInOrder) {
  auto v = make_volume(3, 2, 1, {3, 0, 7});
  fill_pattern(v.get(), 6);
  // The process id in the name keeps test runs that execute at the same time out of each other's
  // directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kub_export_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "exported.raw").string();
  {
    // The old file is longer than the 66 bytes to come, so a tail left behind would show in the
    // size. The inner block closes the stream before the export starts.
    std::ofstream old(file, std::ios::binary);
    old << "previous contents that are longer than the new ones ... ... ... ... ... ... ...";
  }
  const int64_t n = KUB_ExportRawVolumeData(file.c_str(), v.get());
  // 6 voxels of 2, 1 and 8 bytes: the file holds the bare channel blocks without a header, and the
  // byte count is returned.
  EXPECT_EQ(n, 6 * (2 + 1 + 8));
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), static_cast<size_t>(n));
  size_t at = 0;
  for (int32_t ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(std::memcmp(bytes.data() + at, v->data[ch], channel_bytes(v.get(), ch)), 0) << "channel " << ch;
    at += channel_bytes(v.get(), ch);
  }
  // Replaced through a temporary file, yet with the permissions of a plainly created file, none left over.
  const std::string plain = (dir / "plain").string();
  // This file is created the ordinary way and so carries the process's default permissions for
  // comparison. It is also the second of the two entries counted below.
  std::ofstream(plain) << "x";
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::status(plain).permissions());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
  // A directory that does not exist makes the export fail, which is reported as 0 bytes.
  EXPECT_EQ(KUB_ExportRawVolumeData((dir / "missing" / "x.raw").string().c_str(), v.get()), 0);
  std::filesystem::remove_all(dir);
}

class SubVolume : public ::testing::Test {
protected:
  void SetUp() override {
    src_ = make_volume(6, 4, 3, {3});
    // The second target channel is 8-bit, so copying the 16-bit source into it is a unit mismatch.
    dst_ = make_volume(6, 4, 3, {3, 0});
    for (int32_t z = 0; z < 3; ++z)
      for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x)
          table<int16_t>(src_.get(), 0)[z][y][x] = static_cast<int16_t>(100 * z + 10 * y + x + 1);
  }
  // 0 where nothing was copied, else the source value code.
  int16_t at(int32_t x, int32_t y, int32_t z) const { return table<int16_t>(dst_.get(), 0)[z][y][x]; }
  // The + 1 keeps each code above zero, so a 0 in the target can only mean that nothing was copied
  // there. Within these sizes each voxel has its own code.
  static int16_t code(int32_t x, int32_t y, int32_t z) { return static_cast<int16_t>(100 * z + 10 * y + x + 1); }
  // o is the origin in the source, s the extent and t the origin in the target; the source channel
  // is always 0.
  void copy(KubIntVector3D o, KubIntSize3D s, KubIntVector3D t, int32_t dst_ch = 0) {
    KubIntBox3D* box = KUB_NewIntBox3D(&o, &s);
    KUB_CopySubVolume(src_.get(), 0, dst_.get(), dst_ch, box, &t);
    KUB_DeleteBox3D(box);
  }
  kub::RawVolumePtr src_;
  kub::RawVolumePtr dst_;
};

TEST_F(SubVolume, CopiesAndClipsAtTheTargetEnd) {
  copy({1, 1, 0}, {4, 2, 1}, {3, 2, 2});
  for (int32_t z = 0; z < 3; ++z)
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        // The extent of 4 starting at target x 3 would end at 7, past the size 6, so 3 columns are
        // left. Going back from target to source subtracts 2 in x, 1 in y and 2 in z.
        const bool inside = z == 2 && y >= 2 && x >= 3; // extent 3 × 2 × 1 (clipped in x by the target)
        EXPECT_EQ(at(x, y, z), inside ? code(x - 2, y - 1, 0) : 0) << x << "," << y << "," << z;
      }
}

TEST_F(SubVolume, NegativeOriginShiftsTheTarget) {
  copy({-2, 0, 0}, {5, 1, 1}, {0, 0, 0});
  // Source x 0..2 lands at target x 2..4: two voxels further right, two shorter.
  for (int32_t x = 0; x < 6; ++x)
    EXPECT_EQ(at(x, 0, 0), (x >= 2 && x <= 4) ? code(x - 2, 0, 0) : 0) << "x " << x;
  // A negative target origin moves the source start instead.
  copy({0, 1, 0}, {6, 1, 1}, {-3, 1, 0});
  // Target x -3 to -1 lies outside, so the copy begins with source x 3 at target x 0 and is 3
  // voxels long.
  for (int32_t x = 0; x < 6; ++x)
    EXPECT_EQ(at(x, 1, 0), x < 3 ? code(x + 3, 1, 0) : 0) << "x " << x;
}

TEST_F(SubVolume, NothingHappensOutsideOrAcrossUnits) {
  struct Case {
    const char* name;
    KubIntVector3D o;
    KubIntSize3D s;
    KubIntVector3D t;
    int32_t dst_ch;
  };
  // Each row leaves nothing to copy. In the last one the box covers source x -7 to -6, so cutting
  // off the negative part removes more than its whole extent.
  const Case cases[] = {
      {"unit mismatch", {0, 0, 0}, {2, 2, 2}, {0, 0, 0}, 1},
      {"origin beyond the source", {6, 0, 0}, {2, 2, 2}, {0, 0, 0}, 0},
      {"target beyond its volume", {0, 0, 0}, {2, 2, 2}, {0, 4, 0}, 0},
      {"empty size", {0, 0, 0}, {2, 0, 2}, {0, 0, 0}, 0},
      {"clipped away", {-7, 0, 0}, {2, 2, 2}, {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy(c.o, c.s, c.t, c.dst_ch);
    // Both target channels are checked byte by byte, so a write into the wrong channel would be
    // noticed too.
    for (int32_t ch = 0; ch < 2; ++ch)
      for (size_t i = 0; i < channel_bytes(dst_.get(), ch); ++i)
        ASSERT_EQ(static_cast<uint8_t*>(dst_->data[ch])[i], 0);
  }
}

TEST_F(SubVolume, SameChannelCopiesFrontToBack) {
  auto*** a = table<int16_t>(src_.get(), 0);
  // Expected: rows in increasing y, each read after the rows before it were written.
  int16_t ref[4][6];
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 6; ++x)
      ref[y][x] = a[0][y][x];
  // The reference repeats the copy on a plain array. Row y is read after the previous pass has
  // changed it, so data from row 0 travels further down.
  for (int32_t y = 0; y < 3; ++y) {
    int16_t row[3];
    std::memcpy(row, &ref[y][0], sizeof row);
    std::memcpy(&ref[y + 1][1], row, sizeof row);
  }
  KubIntVector3D o{0, 0, 0};
  KubIntSize3D s{3, 3, 1};
  KubIntVector3D t{1, 1, 0};
  KubIntBox3D* box = KUB_NewIntBox3D(&o, &s);
  // Source and target are the same channel, and the regions overlap by one row and column less
  // than their extent, so the row order decides the result.
  KUB_CopySubVolume(src_.get(), 0, src_.get(), 0, box, &t);
  KUB_DeleteBox3D(box);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 6; ++x)
      EXPECT_EQ(a[0][y][x], ref[y][x]) << x << "," << y;
  EXPECT_EQ(a[0][2][1], code(0, 1, 0)); // row 1 had kept its first voxel when it became a source
  EXPECT_EQ(a[0][2][2], code(0, 0, 0)); // ... and had already received row 0 after it
  // The box is one slice deep, so slice 1 must keep its original values.
  EXPECT_EQ(a[1][1][1], code(1, 1, 1));
}

// ---- images ----

TEST(RawImage, ConstructsCopiesAndSplitsPackedColour) {
  const int32_t units[2] = {4, 3};
  const int32_t types[2] = {2, 0};
  KubIntSize2DC size{3, 2, 2};
  kub::RawImagePtr img(KUB_NewRawImageData(&size, units, types));
  ASSERT_TRUE(img);
  EXPECT_EQ(KUB_GetNumberOfPixels(img.get()), 6);
  EXPECT_EQ(img->data[0], static_cast<void*>(kub_array2d<uint32_t>(img.get(), 0)[0]));
  // Rows are 3 pixels wide, so row 1 of the table starts 3 elements into the block.
  EXPECT_EQ(kub_array2d<int16_t>(img.get(), 1)[1], static_cast<int16_t*>(img->data[1]) + 3);
  // The three upper bytes are constant and the lowest holds the pixel number, so each byte can be
  // told apart after the split.
  for (int32_t i = 0; i < 6; ++i)
    static_cast<uint32_t*>(img->data[0])[i] = 0x11223300u + static_cast<uint32_t>(i);
  kub_array2d<int16_t>(img.get(), 1)[1][2] = -9;

  kub::RawImagePtr dup(KUB_DuplicateRawImageData(img.get()));
  ASSERT_TRUE(dup);
  // 6 pixels of 4 bytes each.
  EXPECT_EQ(std::memcmp(dup->data[0], img->data[0], 24), 0);
  EXPECT_EQ(kub_array2d<int16_t>(dup.get(), 1)[1][2], -9);
  kub::RawImagePtr one(KUB_GetSingleChannelOfRawImageData(img.get(), 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->matrix_size->c, 1);
  EXPECT_EQ(one->voxel_unit[0], 3);
  EXPECT_EQ(kub_array2d<int16_t>(one.get(), 0)[1][2], -9);
  EXPECT_EQ(KUB_GetSingleChannelOfRawImageData(img.get(), 2), nullptr);

  // Code 0 is both the 8-bit unsigned unit and the grey type, so one array serves as units and
  // types.
  const int32_t grey4[4] = {0, 0, 0, 0};
  KubIntSize2DC rgba_size{3, 2, 4};
  kub::RawImagePtr rgba(KUB_NewRawImageData(&rgba_size, grey4, grey4));
  ConsoleCapture cap;
  ASSERT_EQ(KUB_NonInterleavedCopyRgbaRawImageData(img.get(), 0, rgba.get()), 0);
  EXPECT_EQ(cap.text(), "");
  for (int32_t i = 0; i < 6; ++i) {
    // Channel 0 takes the highest byte of the packed value and channel 3 the lowest: 0x11223305
    // splits into 0x11, 0x22, 0x33 and 5.
    EXPECT_EQ(static_cast<uint8_t*>(rgba->data[0])[i], 0x11);
    EXPECT_EQ(static_cast<uint8_t*>(rgba->data[1])[i], 0x22);
    EXPECT_EQ(static_cast<uint8_t*>(rgba->data[2])[i], 0x33);
    EXPECT_EQ(static_cast<uint8_t*>(rgba->data[3])[i], i);
  }
}

TEST(RawImage, RgbaSplitRefusesWrongShapes) {
  const int32_t packed_unit = 4;
  const int32_t packed_type = 2;
  kub::RawImagePtr src(KUB_NewSingleChannelRawImageData(3, 2, packed_unit, packed_type));
  // Same unit and size as src, but the type is grey, so the type alone must cause the refusal.
  kub::RawImagePtr grey_src(KUB_NewSingleChannelRawImageData(3, 2, 4, 0));
  const int32_t grey4[4] = {0, 0, 0, 0};
  // One 16-bit channel among four is enough to make the target unfit.
  const int32_t mixed[4] = {0, 0, 2, 0};
  KubIntSize2DC four{3, 2, 4};
  KubIntSize2DC three{3, 2, 3};
  KubIntSize2DC smaller{2, 2, 4};
  kub::RawImagePtr ok(KUB_NewRawImageData(&four, grey4, grey4));
  kub::RawImagePtr wrong_count(KUB_NewRawImageData(&three, grey4, grey4));
  kub::RawImagePtr wrong_unit(KUB_NewRawImageData(&four, mixed, grey4));
  kub::RawImagePtr wrong_size(KUB_NewRawImageData(&smaller, grey4, grey4));
  struct Case {
    const char* name;
    const KubRawImageData* src;
    int32_t ch;
    KubRawImageData* dst;
  };
  const Case cases[] = {
      {"grey source", grey_src.get(), 0, ok.get()},         {"bad channel", src.get(), 1, ok.get()},
      {"three target channels", src.get(), 0, wrong_count.get()}, {"16-bit target", src.get(), 0, wrong_unit.get()},
      {"other size", src.get(), 0, wrong_size.get()},      {"null target", src.get(), 0, nullptr},
  };
  // The first source pixel is all ones, so a target byte written before the refusal would be 255
  // rather than 0.
  static_cast<uint32_t*>(src->data[0])[0] = 0xffffffffu;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture cap;
    EXPECT_EQ(KUB_NonInterleavedCopyRgbaRawImageData(c.src, c.ch, c.dst), -1);
    EXPECT_EQ(cap.text(), "Err:KUB_NonInterleavedCopyRgbaRawImageData\n");
    // The last case has no target to look into.
    if (c.dst) {
      EXPECT_EQ(static_cast<uint8_t*>(c.dst->data[0])[0], 0);
    }
  }
}

// ---- small vectors, boxes, lists ----

TEST(Vectors, ProductsLengthAndNormalisation) {
  KubVector3D x{1, 0, 0};
  KubVector3D y{0, 1, 0};
  KubVector3D out{};
  KUB_OuterProduct3D(&x, &y, &out);
  EXPECT_EQ(out.x, 0.0f);
  EXPECT_EQ(out.y, 0.0f);
  EXPECT_EQ(out.z, 1.0f);
  // Swapping the operands turns the sign: y × x = (0, 0, -1). The result overwrites y, whose old
  // components must all have been read by then.
  KUB_OuterProduct3D(&y, &x, &y); // output may alias an input
  EXPECT_EQ(y.z, -1.0f);
  EXPECT_EQ(y.y, 0.0f);

  // z, y, x order in double: -1e8 + 1 + 1e8 = 1 (a float sum would give 0).
  KubVector3D a{1e8f, 1.0f, -1e8f};
  KubVector3D ones{1, 1, 1};
  EXPECT_EQ(KUB_InnerProduct3D(&a, &ones), 1.0f);

  KubVector3D v{3, 0, 4};
  EXPECT_EQ(KUB_VectorLength3D(&v), 5.0f);
  // Normalising returns the length the vector had before, here 5.
  EXPECT_EQ(KUB_NormalizeVector3D(&v), 5.0f);
  // 0.6 and 0.8 have no exact float form and come from a multiplication by 1/5, so a few units in
  // the last place are allowed.
  EXPECT_FLOAT_EQ(v.x, 0.6f);
  EXPECT_EQ(v.y, 0.0f);
  EXPECT_FLOAT_EQ(v.z, 0.8f);
  KubVector3D zero{0, 0, 0};
  // A zero vector reports length 0 and stays zero instead of turning into NaN.
  EXPECT_EQ(KUB_NormalizeVector3D(&zero), 0.0f);
  EXPECT_EQ(zero.x, 0.0f);
  EXPECT_EQ(zero.y, 0.0f);
  EXPECT_EQ(zero.z, 0.0f);
}

TEST(Vectors, ConstructorsAndCopies) {
  KubVector3D* v = KUB_NewVector3D(1, 2, 3);
  KubVector3D* c = KUB_CopyVector3D(v);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, v);
  EXPECT_EQ(c->z, 3.0f);
  KubVector2D* v2 = KUB_NewVector2D(4, 5);
  EXPECT_EQ(v2->y, 5.0f);
  KubIntVector3D* iv = KUB_NewIntVector3D(-1, 2, 3);
  KubIntSize3D* is = KUB_NewIntSize3D(7, 8, 9);
  EXPECT_EQ(iv->x, -1);
  EXPECT_EQ(is->z, 9);
  KubBox3D* box = KUB_NewBox3D(v, nullptr);
  // The box must hold its own copy of the origin, since v and box are both released at the end.
  EXPECT_NE(box->origin, v);
  EXPECT_EQ(box->origin->y, 2.0f);
  // The size was passed as null and falls back to 1 on each axis.
  EXPECT_EQ(box->size->x, 1.0f);
  KubBox3D* unit = KUB_NewBox3D(nullptr, nullptr);
  EXPECT_EQ(unit->origin->x, 0.0f);
  EXPECT_EQ(unit->size->z, 1.0f);
  KubIntBox3D* ibox = KUB_NewIntBox3D(nullptr, is);
  EXPECT_EQ(ibox->origin->z, 0);
  EXPECT_EQ(ibox->size->y, 8);
  KubIntBox3D* idef = KUB_NewIntBox3D(nullptr, nullptr);
  EXPECT_EQ(idef->size->x, 1);
  KUB_DeleteBox3D(box);
  KUB_DeleteBox3D(unit);
  KUB_DeleteBox3D(ibox);
  KUB_DeleteBox3D(idef);
  KUB_DeleteVector3D(v);
  KUB_DeleteVector3D(c);
  KUB_DeleteVector2D(v2);
  KUB_DeleteIntVector3D(iv);
  KUB_DeleteIntSize3D(is);
  KUB_DeleteVector3D(nullptr);
  // KUB_DeleteBox3D is overloaded for float and integer boxes, so a bare nullptr would be
  // ambiguous; the casts choose one overload each.
  KUB_DeleteBox3D(static_cast<KubBox3D*>(nullptr));
  KUB_DeleteBox3D(static_cast<KubIntBox3D*>(nullptr));
}

TEST(Boxes, WithinBox) {
  // The outer box reaches from (2, 3, 4) to (7, 8, 9). The third case ends at x = 3 + 5 = 8 and
  // the last at z = 4 + 6 = 10, each one past the end on a single axis.
  KubIntVector3D oo{2, 3, 4};
  KubIntSize3D os{5, 5, 5};
  KubIntBox3D* outer = KUB_NewIntBox3D(&oo, &os);
  struct Case {
    const char* name;
    KubIntVector3D o;
    KubIntSize3D s;
    int32_t expected;
  };
  const Case cases[] = {
      {"equal", {2, 3, 4}, {5, 5, 5}, 1},       {"inner", {3, 4, 5}, {1, 1, 1}, 1},
      {"shifted past the end", {3, 3, 4}, {5, 5, 5}, 0}, {"before the origin", {2, 2, 4}, {1, 1, 1}, 0},
      {"too deep", {2, 3, 4}, {5, 5, 6}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KubIntBox3D* inner = KUB_NewIntBox3D(&c.o, &c.s);
    EXPECT_EQ(KUB_CheckIfBoxIsWithinBox(inner, outer), c.expected);
    KUB_DeleteBox3D(inner);
  }
  EXPECT_EQ(KUB_CheckIfBoxIsWithinBox(nullptr, outer), 0);
  KUB_DeleteBox3D(outer);
}

TEST(ObjectList, KeepsOrderAndUnlinks) {
  KubObjectList* list = KUB_NewObjectList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0);
  // The payload lives on the stack, so the list may store these pointers but must not free them
  // when nodes or the list are released.
  int payload[4] = {0, 1, 2, 3};
  KubObjectListNode* n[4];
  for (int i = 0; i < 4; ++i) {
    n[i] = KUB_NewNodeAddedToList(list);
    ASSERT_NE(n[i], nullptr);
    EXPECT_EQ(n[i]->data, nullptr);
    n[i]->data = &payload[i];
  }
  EXPECT_EQ(list->count, 4);
  // New nodes go to the tail, so the first one added stays the head.
  EXPECT_EQ(list->head, n[0]);
  EXPECT_EQ(list->tail, n[3]);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(KUB_IsNodeInList(n[i], list), 1);

  KubObjectList* other = KUB_NewObjectList();
  // This is a valid node of another list: the search must not find it in the first one, and
  // removing it there returns -1 and leaves the count alone.
  KubObjectListNode* stranger = KUB_NewNodeAddedToList(other);
  EXPECT_EQ(KUB_IsNodeInList(stranger, list), 0);
  EXPECT_EQ(KUB_RemoveNodeFromList(stranger, list), -1);
  EXPECT_EQ(list->count, 4);

  // Middle, head and tail need different links repaired. After these three calls the third node
  // remains as head and tail at once, without neighbours.
  ASSERT_EQ(KUB_RemoveNodeFromList(n[1], list), 0); // middle
  ASSERT_EQ(KUB_RemoveNodeFromList(n[0], list), 0); // head
  ASSERT_EQ(KUB_RemoveNodeFromList(n[3], list), 0); // tail
  EXPECT_EQ(list->count, 1);
  EXPECT_EQ(list->head, n[2]);
  EXPECT_EQ(list->tail, n[2]);
  EXPECT_EQ(n[2]->prev, nullptr);
  EXPECT_EQ(n[2]->next, nullptr);
  EXPECT_EQ(*static_cast<int*>(n[2]->data), 2);
  // Removing the last node must reset head and tail to null, so that the next append starts a
  // fresh chain.
  ASSERT_EQ(KUB_RemoveNodeFromList(n[2], list), 0);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  EXPECT_EQ(list->count, 0);

  // One node is added again, so the list is not empty when it is deleted.
  KUB_NewNodeAddedToList(list);
  KUB_DeleteObjectList(list); // releases the remaining node
  KUB_DeleteObjectList(other);
  KUB_DeleteObjectList(nullptr);

  ConsoleCapture cap;
  EXPECT_EQ(KUB_NewNodeAddedToList(nullptr), nullptr);
  EXPECT_EQ(cap.text(), "Not added\n");
}
