// Mask logic, neighbourhoods, morphology, padding, flipping, statistics and image resize.

#include "base/console.h"
#include "testing/console_capture.h"
#include "volume/volume_ops.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// The caller gets a single-channel grey volume in an owning pointer. The pointer is not checked
// here, so tests pass extents above zero and a unit the library knows.
kub::RawVolumePtr make_volume(int32_t x, int32_t y, int32_t z, int32_t unit) {
  KubIntSize3D s{x, y, z};
  return kub::RawVolumePtr{KUB_NewSingleChannelRawVolumeData(&s, unit, KUB_VOXEL_TYPE_GREY)};
}

// Writes the entries of bits in flat order, x running fastest, converted to the element type of
// unit. The values are not limited to 0 and 1: tests pass a 2 to build a channel that is not
// binary. bits must not hold more entries than the volume has voxels. The default unit 0 is the
// one-byte unsigned unit, which DilatingOneVoxel confirms.
kub::RawVolumePtr make_mask(int32_t x, int32_t y, int32_t z, const std::vector<uint8_t> &bits, int32_t unit = 0) {
  auto v = make_volume(x, y, z, unit);
  for (size_t i = 0; i < bits.size(); ++i) {
    switch (unit) {
    case KUB_VOXEL_UNIT_UINT8:
      kub_channel<uint8_t>(v.get(), 0)[i] = bits[i];
      break;
    case KUB_VOXEL_UNIT_SINT16:
      kub_channel<int16_t>(v.get(), 0)[i] = bits[i];
      break;
    case KUB_VOXEL_UNIT_FLOAT32:
      kub_channel<float>(v.get(), 0)[i] = bits[i];
      break;
    case KUB_VOXEL_UNIT_FLOAT64:
      kub_channel<double>(v.get(), 0)[i] = bits[i];
      break;
    // A unit without a case here would leave the voxels unwritten, so the test is made to fail
    // instead of running on unset data.
    default:
      ADD_FAILURE() << "unit not handled by the fixture";
    }
  }
  return v;
}

// Any nonzero value becomes 1, so a stored 2 and a stored 1 look the same in the result. Tests
// that care about the exact stored value read the channel directly or call KUB_CheckBinaryChannel.
std::vector<uint8_t> bits_of(const KubRawVolumeData *v, int32_t ch = 0) {
  const int64_t n = KUB_GetNumberOfVoxels(v);
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    out[i] = KUB_GetValueOfRawVolumeDataAsFloat(v->data[ch], v->voxel_unit[ch], n, i) != 0.0f ? 1 : 0;
  return out;
}

// Summing counts the foreground because the bytes come from bits_of or brute_dilate, which produce
// nothing but 0 and 1.
int count_ones(const std::vector<uint8_t> &b) {
  int n = 0;
  for (uint8_t e : b)
    n += e;
  return n;
}

using kub_testing::ConsoleCapture;

// Reference dilation: q is set when some element offset e puts q - e, clamped into the volume (the edge
// replicated outward), on a foreground voxel.
std::vector<uint8_t> brute_dilate(const std::vector<uint8_t> &m, int nx, int ny, int nz, float radius) {
  // The radius has to be one that KUB_NewSphericalElement accepts, from 1 to 1024, because the
  // element is used straight away.
  kub::NeighbourhoodPtr nb{KUB_NewSphericalElement(radius)};
  std::vector<uint8_t> out(m.size(), 0);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        for (int32_t k = 0; k < nb->num_offsets; ++k) {
          // Clamping is what replicates the edge: with nx = 3, x = 0 and offset 1 the source would
          // be -1 and becomes 0, so the face voxel stands for everything beyond it.
          const int sx = std::clamp(x - nb->offset_x[k], 0, nx - 1);
          const int sy = std::clamp(y - nb->offset_y[k], 0, ny - 1);
          const int sz = std::clamp(z - nb->offset_z[k], 0, nz - 1);
          if (m[(sz * ny + sy) * nx + sx]) {
            // One foreground source settles the voxel, so the remaining offsets need no look.
            out[(z * ny + y) * nx + x] = 1;
            break;
          }
        }
  return out;
}

// The expected counts follow from squared distances and include the centre. Radius 2.0 admits
// squared distances up to 4: 1 centre, 6 at 1, 12 at 2, 8 at 3 and 6 at 4, which makes 33. Its
// bound is 2 because the farthest offsets are (±2, 0, 0) and the like.
TEST(Neighbourhood, NamedConnectivitiesAndRadii) {
  struct Case {
    const char *name;
    KubNeighbourhood *nb;
    int32_t offsets; // 0: no neighbourhood
    int32_t bound;
  } cases[] = {
      {"6", KUB_NewNeighbourhood(6), 7, 1},
      {"18", KUB_NewNeighbourhood(18), 19, 1},
      {"26", KUB_NewNeighbourhood(26), 27, 1},
      {"8 is no connectivity", KUB_NewNeighbourhood(8), 0, 0},
      {"radius 1.0", KUB_NewSphericalElement(1.0f), 7, 1},
      {"radius 2.0", KUB_NewSphericalElement(2.0f), 33, 2},
      {"radius 0.99", KUB_NewSphericalElement(0.99f), 0, 0},
      {"radius NaN", KUB_NewSphericalElement(std::numeric_limits<float>::quiet_NaN()), 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The table holds raw pointers, and ownership passes to this smart pointer inside the loop, so
    // the element is released at the end of its turn.
    kub::NeighbourhoodPtr nb{c.nb};
    if (c.offsets == 0) {
      EXPECT_EQ(nb, nullptr);
      continue;
    }
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(nb->num_offsets, c.offsets);
    EXPECT_EQ(nb->bound, c.bound);
    // This has to be an assertion that stops the test, since the lines below index the offset
    // vectors.
    ASSERT_EQ(nb->offset_x.size(), size_t(c.offsets));
    // The centre must come first: dilation and boundary extraction start their offset loops at 1
    // to skip it.
    EXPECT_EQ(nb->offset_x[0], 0);
    EXPECT_EQ(nb->offset_y[0], 0);
    EXPECT_EQ(nb->offset_z[0], 0);
    for (int32_t k = 1; k < nb->num_offsets; ++k) {
      // Distances may be equal but must not fall, which is the sorted order
      // KUB_NewSphericalElement promises.
      EXPECT_LE(nb->distance[k - 1], nb->distance[k]);
      const float d = std::sqrt(float(nb->offset_x[k] * nb->offset_x[k] + nb->offset_y[k] * nb->offset_y[k] +
                                      nb->offset_z[k] * nb->offset_z[k]));
      EXPECT_FLOAT_EQ(nb->distance[k], d);
    }
  }
  // Deleting a null neighbourhood must be harmless; the test passes if this returns.
  KUB_DeleteNeighbourhood(nullptr);
}

TEST(Neighbourhood, FlatOffsetsFollowTheMatrix) {
  kub::NeighbourhoodPtr nb{KUB_NewNeighbourhood(26)};
  // Three different extents make a swapped stride visible. One step in y is 7 voxels and one step
  // in z is 7 × 5 = 35, so offset (1, 1, 1) becomes 43 and (-1, -1, -1) becomes -43.
  KubIntSize3D size{7, 5, 3};
  ASSERT_EQ(KUB_SetNeighbourhoodMatrix(nb.get(), &size), 0);
  ASSERT_EQ(nb->flat_offset.size(), size_t(27));
  for (int32_t k = 0; k < nb->num_offsets; ++k)
    EXPECT_EQ(nb->flat_offset[k], nb->offset_z[k] * 35 + nb->offset_y[k] * 7 + nb->offset_x[k]);
  EXPECT_EQ(nb->matrix_size.x, 7);
  // An extent of 0 is refused before the neighbourhood is touched.
  KubIntSize3D bad{0, 5, 3};
  EXPECT_EQ(KUB_SetNeighbourhoodMatrix(nb.get(), &bad), -1);
}

// Integer units are tested through the bits of their values and floating-point units by
// comparison, so both paths need cases. A signed -1 has all bits set and fails, uint32 3 fails on
// bit 1, and -0.0 passes because it compares equal to 0.
TEST(BinaryChannel, CheckByUnit) {
  struct Case {
    const char *name;
    int32_t unit;
    double value; // stored in voxel 1, voxel 0 holds 1
    int32_t binary;
  } cases[] = {
      {"uint8 0", KUB_VOXEL_UNIT_UINT8, 0, 1},
      {"uint8 2", KUB_VOXEL_UNIT_UINT8, 2, 0},
      {"sint8 -1", KUB_VOXEL_UNIT_SINT8, -1, 0},
      {"sint16 -1", KUB_VOXEL_UNIT_SINT16, -1, 0},
      {"uint32 3", KUB_VOXEL_UNIT_UINT32, 3, 0},
      {"sint32 1", KUB_VOXEL_UNIT_SINT32, 1, 1},
      {"float 0.5", KUB_VOXEL_UNIT_FLOAT32, 0.5, 0},
      {"float 0", KUB_VOXEL_UNIT_FLOAT32, 0, 1},
      {"double 1", KUB_VOXEL_UNIT_FLOAT64, 1, 1},
      {"double -0", KUB_VOXEL_UNIT_FLOAT64, -0.0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto v = make_volume(2, 1, 1, c.unit);
    // The value is kept as a double in the table and converted to the element type here, because a
    // channel must be written through the type that matches its unit.
    switch (c.unit) {
    case KUB_VOXEL_UNIT_UINT8:
      kub_channel<uint8_t>(v.get(), 0)[0] = 1, kub_channel<uint8_t>(v.get(), 0)[1] = uint8_t(c.value);
      break;
    case KUB_VOXEL_UNIT_SINT8:
      kub_channel<int8_t>(v.get(), 0)[0] = 1, kub_channel<int8_t>(v.get(), 0)[1] = int8_t(c.value);
      break;
    case KUB_VOXEL_UNIT_SINT16:
      kub_channel<int16_t>(v.get(), 0)[0] = 1, kub_channel<int16_t>(v.get(), 0)[1] = int16_t(c.value);
      break;
    case KUB_VOXEL_UNIT_UINT32:
      kub_channel<uint32_t>(v.get(), 0)[0] = 1, kub_channel<uint32_t>(v.get(), 0)[1] = uint32_t(c.value);
      break;
    case KUB_VOXEL_UNIT_SINT32:
      kub_channel<int32_t>(v.get(), 0)[0] = 1, kub_channel<int32_t>(v.get(), 0)[1] = int32_t(c.value);
      break;
    case KUB_VOXEL_UNIT_FLOAT32:
      kub_channel<float>(v.get(), 0)[0] = 1, kub_channel<float>(v.get(), 0)[1] = float(c.value);
      break;
    case KUB_VOXEL_UNIT_FLOAT64:
      kub_channel<double>(v.get(), 0)[0] = 1, kub_channel<double>(v.get(), 0)[1] = c.value;
      break;
    }
    EXPECT_EQ(KUB_CheckBinaryChannel(v.get(), 0), c.binary);
  }
  // A null volume gives 0, the same answer as a channel that is not binary; the function has no
  // separate error code.
  EXPECT_EQ(KUB_CheckBinaryChannel(nullptr, 0), 0);
  auto v = make_volume(2, 1, 1, 0);
  // The volume has one channel, so index 1 is out of range.
  EXPECT_EQ(KUB_CheckBinaryChannel(v.get(), 1), 0);
}

TEST(BinaryChannel, InvertSwapsZeroAndOneInItsUnit) {
  // After the call the row reads 0, 1, 0 and is still stored as float: inversion writes the 0 and
  // 1 of the channel's own type.
  auto v = make_mask(3, 1, 1, {1, 0, 1}, KUB_VOXEL_UNIT_FLOAT32);
  ASSERT_EQ(KUB_InvertBinaryChannel(v.get(), 0), 0);
  EXPECT_EQ(v->voxel_unit[0], KUB_VOXEL_UNIT_FLOAT32);
  EXPECT_EQ(kub_channel<float>(v.get(), 0)[0], 0.0f);
  EXPECT_EQ(kub_channel<float>(v.get(), 0)[1], 1.0f);
  // A value between 0 and 1 makes the channel non-binary. The next call must then refuse before
  // its first write, so voxel 1 keeps the 1 it got from the first inversion.
  kub_channel<float>(v.get(), 0)[2] = 0.25f;
  EXPECT_EQ(KUB_InvertBinaryChannel(v.get(), 0), -1);
  EXPECT_EQ(kub_channel<float>(v.get(), 0)[1], 1.0f);
}

// Four voxels cover the whole truth table. The NAND row shows what that name means in this
// library: the target is cleared where the mask is 1 and kept where it is 0, so only the pair (1,
// 0) stays set.
TEST(BinaryOperation, OperatorsOnEveryPairOfValues) {
  // voxels: (target, mask) = (0,0), (0,1), (1,0), (1,1)
  struct Case {
    const char *op;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"OR", {0, 1, 1, 1}},
      {"XOR", {0, 1, 1, 1}}, // a voxel that is 1 in both stays 1: the same as OR
      {"AND", {0, 0, 0, 1}},
      {"NAND", {0, 0, 1, 0}},
  };
  for (const auto &c : cases) {
    for (int32_t unit : {KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_FLOAT64}) {
      SCOPED_TRACE(std::string(c.op) + " unit " + std::to_string(unit));
      auto t = make_mask(4, 1, 1, {0, 0, 1, 1}, unit);
      // The mask stays float while the target's unit varies, which shows that the two channels
      // need the same extents but not the same unit.
      auto m = make_mask(4, 1, 1, {0, 1, 0, 1}, KUB_VOXEL_UNIT_FLOAT32);
      ASSERT_EQ(KUB_BinaryOperationOfRawVolumeData(t.get(), 0, m.get(), 0, c.op), 0);
      EXPECT_EQ(bits_of(t.get()), c.expected);
      EXPECT_EQ(t->voxel_unit[0], unit);
      // bits_of would hide a stored 2 or 255, so the result is also checked to hold exactly 0 and
      // 1.
      EXPECT_EQ(KUB_CheckBinaryChannel(t.get(), 0), 1);
      // The mask operand is read only and has to come out as it went in.
      EXPECT_EQ(bits_of(m.get()), (std::vector<uint8_t>{0, 1, 0, 1}));
    }
  }
}

// Target and mask are the same channel here. The mask is copied to bytes before the first write,
// so the overlap does no harm, and "set and not set" is false for each voxel.
TEST(BinaryOperation, NandOfAMaskWithItselfClearsIt) {
  auto t = make_mask(3, 2, 1, {1, 0, 1, 1, 1, 0});
  ASSERT_EQ(KUB_BinaryOperationOfRawVolumeData(t.get(), 0, t.get(), 0, "NAND"), 0);
  EXPECT_EQ(count_ones(bits_of(t.get())), 0);
}

TEST(BinaryOperation, RefusedInputsChangeNothing) {
  const std::vector<uint8_t> before{1, 0, 0, 1};
  {
    ConsoleCapture cap;
    auto t = make_mask(4, 1, 1, before);
    auto m = make_mask(4, 1, 1, {1, 1, 1, 1});
    // Operator names are case sensitive. Both operands are valid binary channels of equal size,
    // because operand checks come first and return without the console message tested below.
    EXPECT_EQ(KUB_BinaryOperationOfRawVolumeData(t.get(), 0, m.get(), 0, "or"), -1);
    EXPECT_EQ(cap.text(), "Invalid operator <or>\n");
    EXPECT_EQ(bits_of(t.get()), before);
  }
  // In the second case the mask also has four voxels, arranged 2 × 2 instead of 4 × 1. It must
  // still be refused, which shows that extents are compared axis by axis and not by voxel count.
  struct Case {
    const char *name;
    kub::RawVolumePtr mask;
  } cases[] = {
      {"mask not binary", make_mask(4, 1, 1, {1, 2, 0, 0})},
      {"other matrix size", make_mask(2, 2, 1, {1, 1, 1, 1})},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make_mask(4, 1, 1, before);
    EXPECT_EQ(KUB_BinaryOperationOfRawVolumeData(t.get(), 0, c.mask.get(), 0, "OR"), -1);
    EXPECT_EQ(bits_of(t.get()), before);
  }
}

// One foreground voxel dilates into the shape of the element itself, so the expected counts are
// the element sizes. Radius 3.0 admits squared distances up to 9, which is 123 offsets.
TEST(Morphology, DilatingOneVoxel) {
  struct Case {
    float radius;
    int ones;
  } cases[] = {{1.0f, 7}, {1.5f, 19}, {1.8f, 27}, {2.0f, 33}, {3.0f, 123}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.radius);
    std::vector<uint8_t> bits(9 * 9 * 9, 0);
    // The centre (4, 4, 4) lies four voxels from each face. Even radius 3 reaches only coordinates
    // 1 to 7, so no part of the shape is cut off.
    bits[(4 * 9 + 4) * 9 + 4] = 1;
    auto v = make_mask(9, 9, 9, bits);
    ASSERT_EQ(KUB_DilateBinaryChannel(v.get(), 0, c.radius), 0);
    const auto out = bits_of(v.get());
    EXPECT_EQ(count_ones(out), c.ones);
    EXPECT_EQ(out, brute_dilate(bits, 9, 9, 9, c.radius));
    EXPECT_EQ(v->matrix_size->x, 9);
    EXPECT_EQ(v->voxel_unit[0], KUB_VOXEL_UNIT_UINT8);
  }
  // radius 1.0 is exactly the centre and its six face neighbours
  std::vector<uint8_t> bits(27, 0);
  // Flat index 13 is (1, 1, 1), the middle of the 3 × 3 × 3 volume.
  bits[13] = 1;
  auto v = make_mask(3, 3, 3, bits, KUB_VOXEL_UNIT_FLOAT32);
  ASSERT_EQ(KUB_DilateBinaryChannel(v.get(), 0, 1.0f), 0);
  std::vector<uint8_t> cross(27, 0);
  // Steps of 1, 3 and 9 from 13 give the neighbours along x (12, 14), y (10, 16) and z (4, 22).
  for (int i : {4, 10, 12, 13, 14, 16, 22})
    cross[i] = 1;
  EXPECT_EQ(bits_of(v.get()), cross);
  // Index 4 was background before, so this reads a voxel written by the dilation and shows that it
  // holds 1.0 in the float unit.
  EXPECT_EQ(kub_channel<float>(v.get(), 0)[4], 1.0f);
}

TEST(Morphology, RandomMasksMatchTheReference) {
  // Below radius 2 every stamp of an inner voxel lands on foreground, so stamping at boundary voxels only
  // must equal the full dilation, up to the faces (edges replicated).
  std::mt19937 rng(7);
  // The extents differ so that a mix-up of axes or strides shows against the reference.
  const int nx = 11, ny = 9, nz = 7;
  for (float radius : {1.0f, 1.5f, 1.8f}) {
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(std::to_string(radius) + " trial " + std::to_string(trial));
      std::vector<uint8_t> bits(nx * ny * nz);
      // The foreground share rises by trial through 0.15, 0.35, 0.55 and 0.75, from scattered
      // voxels to masks with many inner voxels that the boundary shortcut skips.
      std::bernoulli_distribution on(0.15 + 0.2 * trial);
      for (auto &b : bits)
        b = on(rng) ? 1 : 0;
      auto d = make_mask(nx, ny, nz, bits, KUB_VOXEL_UNIT_SINT16);
      ASSERT_EQ(KUB_DilateBinaryChannel(d.get(), 0, radius), 0);
      EXPECT_EQ(bits_of(d.get()), brute_dilate(bits, nx, ny, nz, radius));

      // The reference for erosion is built by duality: invert the mask, dilate it, invert the
      // result. It uses the brute-force dilation, so it does not depend on the code under test.
      std::vector<uint8_t> inverse(bits.size());
      for (size_t i = 0; i < bits.size(); ++i)
        inverse[i] = bits[i] ^ 1;
      std::vector<uint8_t> eroded = brute_dilate(inverse, nx, ny, nz, radius);
      for (auto &b : eroded)
        b ^= 1;
      auto e = make_mask(nx, ny, nz, bits);
      ASSERT_EQ(KUB_ErodeBinaryChannel(e.get(), 0, radius), 0);
      EXPECT_EQ(bits_of(e.get()), eroded);
    }
  }
}

TEST(Morphology, ErodingCubes) {
  // a 3 × 3 × 3 cube inside a 5 × 5 × 5 volume keeps only its centre
  std::vector<uint8_t> bits(125, 0);
  // The cube covers 1 to 3 on each axis, leaving one layer of background around it.
  for (int z = 1; z < 4; ++z)
    for (int y = 1; y < 4; ++y)
      for (int x = 1; x < 4; ++x)
        bits[(z * 5 + y) * 5 + x] = 1;
  auto v = make_mask(5, 5, 5, bits);
  // With radius 1.0 a voxel survives if its six face neighbours are set. In a 3-cube that holds
  // for (2, 2, 2) alone; the other 26 voxels touch background.
  ASSERT_EQ(KUB_ErodeBinaryChannel(v.get(), 0, 1.0f), 0);
  auto out = bits_of(v.get());
  EXPECT_EQ(count_ones(out), 1);
  EXPECT_EQ(out[(2 * 5 + 2) * 5 + 2], 1);
  // the volume's faces are not background: a full volume stays full
  auto full = make_mask(3, 3, 3, std::vector<uint8_t>(27, 1));
  ASSERT_EQ(KUB_ErodeBinaryChannel(full.get(), 0, 1.5f), 0);
  EXPECT_EQ(count_ones(bits_of(full.get())), 27);
}

TEST(Morphology, RefusedInputsChangeNothing) {
  // The single 2 at index 3 makes the whole channel non-binary, so the three operations below
  // refuse it.
  const std::vector<uint8_t> bits{0, 1, 0, 2, 0, 0, 0, 0};
  auto v = make_mask(2, 2, 2, bits);
  EXPECT_EQ(KUB_DilateBinaryChannel(v.get(), 0, 1.0f), -1);
  EXPECT_EQ(KUB_ErodeBinaryChannel(v.get(), 0, 1.0f), -1);
  EXPECT_EQ(KUB_ExtractBoundaryVoxels(v.get(), 0, 6), -1);
  // Read directly, because bits_of would report 1 for a 2 and hide a changed value.
  EXPECT_EQ(kub_channel<uint8_t>(v.get(), 0)[3], 2);
  auto m = make_mask(2, 2, 2, {0, 1, 0, 0, 0, 0, 0, 0});
  // From here the mask is valid and the other arguments are at fault: a radius below 1, a
  // connectivity other than 6, 18 or 26, and a channel index past the single channel.
  EXPECT_EQ(KUB_DilateBinaryChannel(m.get(), 0, 0.5f), -1);
  EXPECT_EQ(KUB_ExtractBoundaryVoxels(m.get(), 0, 7), -1);
  EXPECT_EQ(KUB_DilateBinaryChannel(m.get(), 3, 1.0f), -1);
  EXPECT_EQ(count_ones(bits_of(m.get())), 1);
}

// The two channels have different units and the same single centre voxel, so a write to the wrong
// channel shows as a changed count.
TEST(Morphology, OnlyTheNamedChannelChanges) {
  KubIntSize4D size{5, 5, 5, 2};
  const int32_t units[2] = {KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_UNIT_FLOAT64};
  const int32_t types[2] = {KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_GREY};
  kub::RawVolumePtr v{KUB_NewRawVolumeData(&size, units, types)};
  // In a 5 × 5 × 5 volume 62 is (2, 2, 2), and 63 is its neighbour along x.
  kub_channel<uint8_t>(v.get(), 0)[62] = 1;
  kub_channel<double>(v.get(), 1)[62] = 1.0;
  ASSERT_EQ(KUB_DilateBinaryChannel(v.get(), 1, 1.0f), 0);
  EXPECT_EQ(count_ones(bits_of(v.get(), 0)), 1);
  EXPECT_EQ(count_ones(bits_of(v.get(), 1)), 7);
  EXPECT_EQ(kub_channel<double>(v.get(), 1)[63], 1.0);
  // Eroding the seven-voxel cross with the same radius gives the single voxel back: only the
  // centre has all six neighbours set.
  ASSERT_EQ(KUB_ErodeBinaryChannel(v.get(), 1, 1.0f), 0);
  EXPECT_EQ(count_ones(bits_of(v.get(), 1)), 1);
  ASSERT_EQ(KUB_FlipRawVolumeData(v.get(), 0, nullptr, "x"), 0);
  EXPECT_EQ(kub_channel<double>(v.get(), 1)[62], 1.0);
}

TEST(Morphology, BoundaryVoxels) {
  // The remaining count is the cube minus its inner cube: 27 - 1 = 26 for edge 3 and 64 - 8 = 56
  // for edge 4. The count stays 56 when the cube fills the volume, because positions outside the
  // volume count as background here, unlike in erosion.
  struct Case {
    const char *name;
    int32_t connectivity;
    int n; // cube edge inside an (n + 2)^3 volume, or the whole volume when whole is set
    bool whole;
    int remaining;
  } cases[] = {
      {"3-cube, 6", 6, 3, false, 26},
      {"4-cube, 6", 6, 4, false, 56},
      {"4-cube filling its volume, 6: faces are boundary", 6, 4, true, 56},
      {"4-cube filling its volume, 26", 26, 4, true, 56},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A cube that does not fill its volume starts at 1 and gets one background layer on each side,
    // hence n + 2.
    const int s = c.whole ? c.n : c.n + 2;
    const int o = c.whole ? 0 : 1;
    std::vector<uint8_t> bits(s * s * s, 0);
    for (int z = o; z < o + c.n; ++z)
      for (int y = o; y < o + c.n; ++y)
        for (int x = o; x < o + c.n; ++x)
          bits[(z * s + y) * s + x] = 1;
    auto v = make_mask(s, s, s, bits);
    ASSERT_EQ(KUB_ExtractBoundaryVoxels(v.get(), 0, c.connectivity), 0);
    EXPECT_EQ(count_ones(bits_of(v.get())), c.remaining);
  }
  // an L of two voxels: with 6-connectivity the corner's diagonal gap does not count, with 26 it does
  std::vector<uint8_t> plate(3 * 3 * 3, 0);
  // Everything except voxel (0, 0, 0) is set, so the centre can become a boundary voxel through
  // that one corner alone.
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x)
        plate[(z * 3 + y) * 3 + x] = !(x == 0 && y == 0 && z == 0);
  for (int32_t conn : {6, 18, 26}) {
    SCOPED_TRACE(conn);
    auto v = make_mask(3, 3, 3, plate);
    ASSERT_EQ(KUB_ExtractBoundaryVoxels(v.get(), 0, conn), 0);
    // the centre (1,1,1) sees the empty corner (0,0,0) only through its 26-neighbourhood
    EXPECT_EQ(bits_of(v.get())[13], conn == 26 ? 1 : 0);
  }
}

// The channel must be stored as signed 16-bit, since the row is read through that type. y and z
// are coordinates in the current matrix, margins included after padding.
std::vector<int16_t> row_of(const KubRawVolumeData *v, int32_t ch, int y, int z) {
  const int nx = v->matrix_size->x;
  std::vector<int16_t> out(nx);
  for (int x = 0; x < nx; ++x)
    out[x] = kub_array3d<int16_t>(v, ch)[z][y][x];
  return out;
}

// Padding 1 2 3 by 2 shows the modes side by side. The mirror repeats the face voxel itself, so
// the left margin reads 2 1 and not 3 2. Along y and z the volume is one layer thick, and the
// mirror has just that layer to repeat.
TEST(Padding, ModesAlongOneRow) {
  struct Case {
    int32_t mode;
    std::vector<int16_t> row;
  } cases[] = {
      {0, {0, 0, 1, 2, 3, 0, 0}},
      {1, {2, 1, 1, 2, 3, 3, 2}},
      {2, {1, 1, 1, 2, 3, 3, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    auto v = make_volume(3, 1, 1, KUB_VOXEL_UNIT_SINT16);
    for (int i = 0; i < 3; ++i)
      kub_channel<int16_t>(v.get(), 0)[i] = int16_t(i + 1);
    ASSERT_EQ(KUB_PadRawVolumeData(v.get(), 2, c.mode), 0);
    ASSERT_EQ(v->matrix_size->x, 7);
    ASSERT_EQ(v->matrix_size->y, 5);
    ASSERT_EQ(v->matrix_size->z, 5);
    EXPECT_EQ(row_of(v.get(), 0, 2, 2), c.row);
    // y and z copy whole padded rows: for modes 1 and 2 every row equals the centre row
    for (int z = 0; z < 5; ++z)
      for (int y = 0; y < 5; ++y) {
        const bool centre = y == 2 && z == 2;
        if (c.mode == 0 && !centre)
          EXPECT_EQ(row_of(v.get(), 0, y, z), std::vector<int16_t>(7, 0));
        else
          EXPECT_EQ(row_of(v.get(), 0, y, z), c.row);
      }
    // Cropping by the padding width removes the margins again and leaves the original row.
    ASSERT_EQ(KUB_CropRawVolumeData(v.get(), 2), 0);
    EXPECT_EQ(row_of(v.get(), 0, 0, 0), (std::vector<int16_t>{1, 2, 3}));
  }
}

TEST(Padding, MirrorOfThePlaneCorners) {
  // 2 × 2 × 1 with values 1..4 padded by 1 in mirror mode: every corner repeats the nearest voxel
  auto v = make_volume(2, 2, 1, KUB_VOXEL_UNIT_SINT16);
  for (int i = 0; i < 4; ++i)
    kub_channel<int16_t>(v.get(), 0)[i] = int16_t(i + 1);
  // The result is 4 × 4 × 3. Row y = 0 copies padded row 1 and row y = 3 copies row 2; plane z = 0
  // is then a copy of plane 1, which already has its y margins.
  ASSERT_EQ(KUB_PadRawVolumeData(v.get(), 1, 1), 0);
  EXPECT_EQ(row_of(v.get(), 0, 0, 1), (std::vector<int16_t>{1, 1, 2, 2}));
  EXPECT_EQ(row_of(v.get(), 0, 1, 1), (std::vector<int16_t>{1, 1, 2, 2}));
  EXPECT_EQ(row_of(v.get(), 0, 2, 1), (std::vector<int16_t>{3, 3, 4, 4}));
  EXPECT_EQ(row_of(v.get(), 0, 3, 0), (std::vector<int16_t>{3, 3, 4, 4}));
}

TEST(Padding, PadThenCropRestoresEveryChannel) {
  KubIntSize4D size{4, 3, 2, 2};
  const int32_t units[2] = {KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_FLOAT64};
  // The second type differs from the default grey, so its survival shows that channel types are
  // carried over to the rebuilt volume.
  const int32_t types[2] = {KUB_VOXEL_TYPE_GREY, 7};
  for (int32_t mode : {0, 1, 2}) {
    for (int32_t n : {1, 3, 5}) { // 3 and 5 exceed the axes the mirror reflects
      SCOPED_TRACE("mode " + std::to_string(mode) + " n " + std::to_string(n));
      kub::RawVolumePtr v{KUB_NewRawVolumeData(&size, units, types)};
      for (int i = 0; i < 24; ++i) {
        kub_channel<int16_t>(v.get(), 0)[i] = int16_t(100 + i);
        kub_channel<double>(v.get(), 1)[i] = 0.5 * i;
      }
      ASSERT_EQ(KUB_PadRawVolumeData(v.get(), n, mode), 0);
      EXPECT_EQ(v->matrix_size->x, 4 + 2 * n);
      EXPECT_EQ(v->matrix_size->c, 2);
      EXPECT_EQ(v->voxel_type[1], 7);
      if (mode != 0) { // mirror and replicate only ever copy voxels of the volume
        const int64_t np = KUB_GetNumberOfVoxels(v.get());
        for (int64_t i = 0; i < np; ++i) {
          const int16_t e = kub_channel<int16_t>(v.get(), 0)[i];
          // Source values run from 100 to 123, so a margin voxel left at zero, or bytes copied
          // from a wrong place, would fall outside this range.
          ASSERT_TRUE(e >= 100 && e < 124) << i;
        }
      }
      ASSERT_EQ(KUB_CropRawVolumeData(v.get(), n), 0);
      ASSERT_EQ(v->matrix_size->x, 4);
      ASSERT_EQ(v->matrix_size->z, 2);
      for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(kub_channel<int16_t>(v.get(), 0)[i], 100 + i);
        EXPECT_EQ(kub_channel<double>(v.get(), 1)[i], 0.5 * i);
      }
      // This reads the last voxel, flat index (1 × 3 + 2) × 4 + 3 = 23, through the 3D accessor.
      // It has to follow the new extents and the new data block after two rebuilds.
      EXPECT_EQ(kub_array3d<int16_t>(v.get(), 0)[1][2][3], 123);
    }
  }
}

TEST(Padding, RefusedArguments) {
  auto v = make_volume(4, 3, 2, KUB_VOXEL_UNIT_UINT8);
  EXPECT_EQ(KUB_PadRawVolumeData(v.get(), -1, 0), -1);
  EXPECT_EQ(KUB_PadRawVolumeData(v.get(), 1, 3), -1);
  // Cropping takes n layers from both sides, and 2 - 2 = 0 along z.
  EXPECT_EQ(KUB_CropRawVolumeData(v.get(), 1), -1); // z would keep no voxel
  EXPECT_EQ(KUB_PadRawVolumeData(nullptr, 1, 0), -1);
  EXPECT_EQ(v->matrix_size->x, 4);
  EXPECT_EQ(v->matrix_size->z, 2);
}

TEST(Flip, AxesAndBoxes) {
  // 3 × 2 × 2 volume, voxel value = flat index
  auto make = [] {
    auto v = make_volume(3, 2, 2, KUB_VOXEL_UNIT_SINT16);
    for (int i = 0; i < 12; ++i)
      kub_channel<int16_t>(v.get(), 0)[i] = int16_t(i);
    return v;
  };
  auto flat = [](const KubRawVolumeData *v) {
    return std::vector<int16_t>(kub_channel<int16_t>(v, 0), kub_channel<int16_t>(v, 0) + 12);
  };
  struct Case {
    const char *axis;
    std::vector<int16_t> expected;
  } cases[] = {
      {"X", {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9}},
      {"x", {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9}},
      {"Y", {3, 4, 5, 0, 1, 2, 9, 10, 11, 6, 7, 8}},
      {"y", {3, 4, 5, 0, 1, 2, 9, 10, 11, 6, 7, 8}},
      {"Z", {6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5}},
      {"z", {6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.axis);
    auto v = make();
    ASSERT_EQ(KUB_FlipRawVolumeData(v.get(), 0, nullptr, c.axis), 0);
    EXPECT_EQ(flat(v.get()), c.expected);
  }
  // box x 1..2, y 0..1, z 1: only those voxels move
  KubIntVector3D o{1, 0, 1};
  KubIntSize3D s{2, 2, 1};
  KubIntBox3D box{&o, &s};
  auto v = make();
  ASSERT_EQ(KUB_FlipRawVolumeData(v.get(), 0, &box, "x"), 0);
  EXPECT_EQ(flat(v.get()), (std::vector<int16_t>{0, 1, 2, 3, 4, 5, 6, 8, 7, 9, 11, 10}));
  // The axis is compared as a whole string, so "XY" is refused and not read as "X".
  for (const char *bad : {"W", "XY", ""}) {
    SCOPED_TRACE(bad);
    auto w = make();
    EXPECT_EQ(KUB_FlipRawVolumeData(w.get(), 0, nullptr, bad), -1);
    EXPECT_EQ(flat(w.get()), flat(make().get()));
  }
  // The origin lies inside, but 2 + 2 = 4 exceeds the x extent of 3. Such a box is refused as a
  // whole, not clipped.
  KubIntVector3D o2{2, 0, 0};
  KubIntSize3D s2{2, 1, 1};
  KubIntBox3D outside{&o2, &s2};
  auto w = make();
  EXPECT_EQ(KUB_FlipRawVolumeData(w.get(), 0, &outside, "X"), -1);
  EXPECT_EQ(flat(w.get()), flat(make().get()));
}

TEST(Statistics, ValueRange) {
  auto v = make_volume(4, 2, 1, KUB_VOXEL_UNIT_SINT16);
  const int16_t vals[8] = {5, -7, 3, 9, 2, 2, 40, -1};
  std::memcpy(v->data[0], vals, sizeof vals);
  float lo = 0, hi = 0;
  ASSERT_EQ(KUB_GetValueRangeOfChannel(v.get(), 0, nullptr, &lo, &hi), 0);
  EXPECT_EQ(lo, -7.0f);
  EXPECT_EQ(hi, 40.0f);
  // The box covers x = 2 and 3 of row 0, the values 3 and 9, so the extremes -7 and 40 outside it
  // must not appear.
  KubIntVector3D o{2, 0, 0};
  KubIntSize3D s{2, 1, 1};
  KubIntBox3D box{&o, &s};
  ASSERT_EQ(KUB_GetValueRangeOfChannel(v.get(), 0, &box, &lo, &hi), 0);
  EXPECT_EQ(lo, 3.0f);
  EXPECT_EQ(hi, 9.0f);
  // The box refers to s by pointer, so this change widens the box itself: 2 + 3 = 5 exceeds the x
  // extent of 4.
  s.x = 3;
  EXPECT_EQ(KUB_GetValueRangeOfChannel(v.get(), 0, &box, &lo, &hi), -1);
  auto u = make_volume(1, 1, 1, KUB_VOXEL_UNIT_UINT32);
  // The value is above the signed 32-bit maximum, so reading it as signed would give a negative
  // number. It has an exact float form, which allows the equality test.
  kub_channel<uint32_t>(u.get(), 0)[0] = 4000000000u;
  ASSERT_EQ(KUB_GetValueRangeOfChannel(u.get(), 0, nullptr, &lo, &hi), 0);
  EXPECT_EQ(hi, 4e9f);
}

TEST(Statistics, Histogram) {
  {
    auto v = make_volume(3, 1, 1, KUB_VOXEL_UNIT_SINT16);
    // Bins run from the smallest to the largest value found, so 3, 5, 3 gives three bins, with an
    // empty one for 4. mode_bin is an index; adding minimum turns it into a value.
    const int16_t vals[3] = {3, 5, 3};
    std::memcpy(v->data[0], vals, sizeof vals);
    kub::HistogramPtr h{KUB_GetHistogramOfChannel(v.get(), 0, nullptr)};
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->num_bins, 3);
    EXPECT_EQ(h->minimum, 3);
    EXPECT_EQ(h->maximum, 5);
    EXPECT_EQ(h->counts, (std::vector<int32_t>{2, 0, 1}));
    EXPECT_EQ(h->max_count, 2);
    EXPECT_EQ(h->minimum + h->mode_bin, 3);
  }
  {
    // the mode is the first of equal bins; floats truncate toward zero
    auto v = make_volume(5, 1, 1, KUB_VOXEL_UNIT_FLOAT32);
    // Truncation sends -1.9 and -1.2 to -1, 0.4 to 0, and 2.7 and 2.2 to 2. Bins -1 and 2 tie with
    // two values each, and the lower one is the mode.
    const float vals[5] = {-1.9f, 2.7f, 2.2f, -1.2f, 0.4f};
    std::memcpy(v->data[0], vals, sizeof vals);
    kub::HistogramPtr h{KUB_GetHistogramOfChannel(v.get(), 0, nullptr)};
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->minimum, -1);
    EXPECT_EQ(h->counts, (std::vector<int32_t>{2, 1, 0, 2}));
    EXPECT_EQ(h->minimum + h->mode_bin, -1);
  }
  {
    // values beyond the signed 16-bit range count in the end bins instead of outside the table
    auto v = make_volume(4, 1, 1, KUB_VOXEL_UNIT_FLOAT64);
    // 1e30 is clamped to 32767 and joins the value already there, -40000 is clamped to -32768, and
    // NaN is not counted. That leaves three counted values out of four.
    const double vals[4] = {1e30, -40000.0, 32767.0, std::numeric_limits<double>::quiet_NaN()};
    std::memcpy(v->data[0], vals, sizeof vals);
    kub::HistogramPtr h{KUB_GetHistogramOfChannel(v.get(), 0, nullptr)};
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->minimum, -32768);
    EXPECT_EQ(h->maximum, 32767);
    EXPECT_EQ(h->num_bins, 65536);
    EXPECT_EQ(h->counts.front(), 1);
    EXPECT_EQ(h->counts.back(), 2);
    EXPECT_EQ(h->mode_bin, 65535);
  }
  {
    auto v = make_volume(2, 1, 1, KUB_VOXEL_UNIT_SINT32);
    // The smallest int32 and 70000 lie on opposite sides of the table, so one lands in each end
    // bin.
    kub_channel<int32_t>(v.get(), 0)[0] = std::numeric_limits<int32_t>::min();
    kub_channel<int32_t>(v.get(), 0)[1] = 70000;
    kub::HistogramPtr h{KUB_GetHistogramOfChannel(v.get(), 0, nullptr)};
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->counts.front() + h->counts.back(), 2);
  }
  auto v = make_volume(2, 1, 1, KUB_VOXEL_UNIT_UINT8);
  EXPECT_EQ(KUB_GetHistogramOfChannel(v.get(), 1, nullptr), nullptr);
  KUB_DeleteHistogram(nullptr);
}

TEST(ImageResize, CornerAlignedBilinear) {
  kub::RawImagePtr img{KUB_NewSingleChannelRawImageData(2, 2, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY)};
  const uint8_t px[4] = {0, 10, 20, 31};
  std::memcpy(img->data[0], px, 4);
  // Going from 2 to 3 samples gives a step of (2 - 1) / (3 - 1) = 0.5 source pixels, so the middle
  // column lies halfway between the source columns.
  ASSERT_EQ(KUB_ResizeRawImageData(img.get(), 3, 3, 0), 0);
  ASSERT_EQ(img->matrix_size->x, 3);
  ASSERT_EQ(img->matrix_size->y, 3);
  const uint8_t *d = static_cast<const uint8_t *>(img->data[0]);
  // row 1 samples y = 0.5: 10, 15.25 -> 15, 20.5 -> 20; the last row repeats row 1
  const std::vector<uint8_t> expected{0, 5, 10, 10, 15, 20, 10, 15, 20};
  EXPECT_EQ(std::vector<uint8_t>(d, d + 9), expected);
  // Reads through the row table, which must belong to the new pixel data and not to the 2 × 2
  // original.
  EXPECT_EQ(kub_array2d<uint8_t>(img.get(), 0)[1][2], 20);
}

// Both modes get the same two pixels. Mode 1 interpolates the four bytes separately; mode 0 treats
// the pixel as one number, giving 0x7FFF80FF, where halves of one component spill into the next.
TEST(ImageResize, PackedColourPerComponent) {
  KubIntSize2DC size{2, 1, 1};
  const int32_t unit = KUB_VOXEL_UNIT_UINT32, type = KUB_VOXEL_TYPE_RGBA;
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    kub::RawImagePtr img{KUB_NewRawImageData(&size, &unit, &type)};
    kub_array2d<uint32_t>(img.get(), 0)[0][0] = 0x00FF00FFu;
    kub_array2d<uint32_t>(img.get(), 0)[0][1] = 0xFF0000FFu;
    // With one destination row the rule that the last row repeats its predecessor does not apply,
    // and the row is sampled as usual.
    ASSERT_EQ(KUB_ResizeRawImageData(img.get(), 3, 1, mode), 0);
    const uint32_t mid = kub_array2d<uint32_t>(img.get(), 0)[0][1];
    if (mode == 1)
      EXPECT_EQ(mid, 0x7F7F00FFu); // red and green halfway, blue 0, alpha kept
    else
      EXPECT_EQ(mid, uint32_t(0.5 * 0x00FF00FF + 0.5 * 0xFF0000FFu));
    EXPECT_EQ(img->voxel_type[0], KUB_VOXEL_TYPE_RGBA);
  }
  kub::RawImagePtr img{KUB_NewSingleChannelRawImageData(2, 2, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY)};
  // A zero extent and a mode other than 0 or 1 are refused, and the image keeps its size.
  EXPECT_EQ(KUB_ResizeRawImageData(img.get(), 0, 4, 0), -1);
  EXPECT_EQ(KUB_ResizeRawImageData(img.get(), 4, 4, 2), -1);
  EXPECT_EQ(img->matrix_size->x, 2);
  // a single destination column samples the first source column
  kub_array2d<int16_t>(img.get(), 0)[0][0] = -8;
  // With a single column the step is 0, so there is no division by new_x - 1 = 0. Row 0 samples
  // pixel (0, 0) and yields -8 unchanged.
  ASSERT_EQ(KUB_ResizeRawImageData(img.get(), 1, 2, 0), 0);
  EXPECT_EQ(kub_array2d<int16_t>(img.get(), 0)[0][0], -8);
}

} // namespace
