// Raw volumes: voxel units, typed arrays and the volume records. Records are C-style (malloc/calloc,
// freed by their delete functions) so that every part of the system can hold them by pointer; the
// per-voxel paths are flat loops over one block.

#include "volume/raw_volume_detail.h"

using namespace kub::raw_volume_detail;

// ---- voxel units ----

int32_t KUB_GetBytesOfVoxelUnit(int32_t unit) {
  // 0 means an unknown unit, not a size, so code that multiplies by the result has to have
  // validated the unit first.
  switch (unit) {
  case KUB_VOXEL_UNIT_UINT8:
  case KUB_VOXEL_UNIT_SINT8:
    return 1;
  case KUB_VOXEL_UNIT_UINT16:
  case KUB_VOXEL_UNIT_SINT16:
    return 2;
  case KUB_VOXEL_UNIT_UINT32:
  case KUB_VOXEL_UNIT_SINT32:
  case KUB_VOXEL_UNIT_FLOAT32:
    return 4;
  case KUB_VOXEL_UNIT_FLOAT64:
    return 8;
  default:
    return 0;
  }
}

// A plain range test, separate from the switch above; adding a unit means changing both, or
// allocation and validation will disagree.
int32_t KUB_CheckVoxelUnit(int32_t unit) { return unit >= 0 && unit <= 7 ? 1 : 0; }

// ---- typed arrays ----

void* KUB_New1DArray(int64_t n, int32_t unit) {
  size_t bytes = 0;
  // Zero and negative counts are refused here, so a non-null result holds at least one element.
  // calloc makes all of them start at zero.
  if (n <= 0 || !element_bytes(n, unit, &bytes))
    return nullptr;
  return std::calloc(1, bytes);
}

void KUB_Delete1DArray(void* a) { std::free(a); }

void** KUB_New2DArray(int32_t x, int32_t y, int32_t unit) {
  if (x <= 0 || y <= 0)
    return nullptr;
  size_t bytes = 0;
  if (!element_bytes(static_cast<int64_t>(x) * y, unit, &bytes))
    return nullptr;
  // Both allocations are held by owning pointers until both have succeeded, so an early return
  // frees whichever one was obtained.
  kub::MallocPtr<void> block{std::calloc(1, bytes)};
  kub::MallocPtr<void*> rows{static_cast<void**>(std::malloc(static_cast<size_t>(y) * sizeof(void*)))};
  if (!block || !rows)
    return nullptr;
  with_unit(unit, [&](auto t) { fill_2d_rows<decltype(t)>(rows.get(), block.get(), x, y); });
  block.release(); // rows[0] holds it
  return rows.release();
}

void KUB_Delete2DArray(void** a) {
  if (!a)
    return;
  // The element block can be reached only through row 0, so it must be freed before the row table.
  std::free(a[0]);
  std::free(a);
}

// Layout: one element block, one table of z·y row pointers into it, and z plane pointers into that table.
void*** KUB_New3DArray(int32_t x, int32_t y, int32_t z, int32_t unit) {
  const int64_t n = voxel_count(x, y, z);
  size_t bytes = 0;
  // A negative count is how voxel_count reports dimensions it does not accept.
  if (n < 0 || !element_bytes(n, unit, &bytes))
    return nullptr;
  const int64_t nrows = static_cast<int64_t>(y) * z;
  // Guards the row table's byte count, which is computed separately from the element block's and
  // could wrap where size_t is narrow.
  if (static_cast<uint64_t>(nrows) > std::numeric_limits<size_t>::max() / sizeof(void*))
    return nullptr;
  kub::MallocPtr<void> block{std::calloc(1, bytes)};
  kub::MallocPtr<void*> rows{static_cast<void**>(std::malloc(static_cast<size_t>(nrows) * sizeof(void*)))};
  kub::MallocPtr<void**> planes{static_cast<void***>(std::malloc(static_cast<size_t>(z) * sizeof(void**)))};
  if (!block || !rows || !planes)
    return nullptr;
  const size_t row_bytes = static_cast<size_t>(x) * static_cast<size_t>(KUB_GetBytesOfVoxelUnit(unit));
  char* base = byte_ptr(block.get());
  // Rows follow each other without padding, so voxel (i, j, k) has flat index (k*y + j)*x + i.
  // With x=4, y=3 and 2-byte voxels, row_bytes is 8 and row 5 starts at byte 40. The flat loops
  // and whole-channel memcpy calls depend on this.
  for (int64_t r = 0; r < nrows; ++r)
    rows.get()[r] = base + static_cast<size_t>(r) * row_bytes;
  // Each plane points at its first row pointer: with y=3, plane 1 starts at rows[3], so a[1][2] is
  // row 5.
  for (int32_t k = 0; k < z; ++k)
    planes.get()[k] = rows.get() + static_cast<int64_t>(k) * y;
  block.release(); // rows[0] and planes[0] hold the other two
  rows.release();
  return planes.release();
}

void KUB_Delete3DArray(void*** a) {
  if (!a)
    return;
  // Freed from the inside out, because a[0][0] and a[0] are read through the tables that the next
  // calls release.
  std::free(a[0][0]);
  std::free(a[0]);
  std::free(a);
}

void* KUB_GetFlatDataOf3DArray(void*** a) { return a ? a[0][0] : nullptr; }

// ---- volumes ----

KubRawVolumeData* KUB_NewRawVolumeData(const KubIntSize4D* size, const int32_t* units, const int32_t* types) {
  if (!size)
    return nullptr;
  return new_volume(size->x, size->y, size->z, size->c, units, types);
}

KubRawVolumeData* KUB_NewSingleChannelRawVolumeData(const KubIntSize3D* size, int32_t unit, int32_t type) {
  if (!size)
    return nullptr;
  return new_volume(size->x, size->y, size->z, 1, &unit, &type);
}

void KUB_DeleteRawVolumeData(KubRawVolumeData* v) {
  if (!v)
    return;
  // array3d owns the voxels; the data entries point into the same blocks, so only the data table
  // itself is freed below.
  if (v->array3d && v->matrix_size)
    for (int32_t ch = 0; ch < v->matrix_size->c; ++ch)
      KUB_Delete3DArray(static_cast<void***>(v->array3d[ch]));
  std::free(v->array3d);
  std::free(v->data);
  std::free(v->voxel_unit);
  std::free(v->voxel_type);
  std::free(v->matrix_size);
  std::free(v);
}

namespace {

// 0 when target can take one more channel of source's matrix.
int32_t check_appendable(const KubRawVolumeData* target, const KubRawVolumeData* source) {
  const KubIntSize4D& ts = *target->matrix_size;
  const KubIntSize4D& ss = *source->matrix_size;
  // Besides equal x, y and z, the channel count must leave room for c + 1 in an int32_t.
  if (ts.x != ss.x || ts.y != ss.y || ts.z != ss.z || ts.c < 0 || ts.c == std::numeric_limits<int32_t>::max())
    return -1;
  return 0;
}

// Appends the 3D array a (unit, type) as target's last channel; 0, or -1 with nothing changed (a is
// then still the caller's).
int32_t append_array(KubRawVolumeData* target, void*** a, int32_t unit, int32_t type) {
  const auto c = static_cast<size_t>(target->matrix_size->c);
  // All four longer tables are allocated before the target is touched, which is what makes a
  // failure leave it unchanged.
  kub::MallocPtr<int32_t> units{static_cast<int32_t*>(std::malloc((c + 1) * sizeof(int32_t)))};
  kub::MallocPtr<int32_t> types{static_cast<int32_t*>(std::malloc((c + 1) * sizeof(int32_t)))};
  kub::MallocPtr<void*> data{static_cast<void**>(std::malloc((c + 1) * sizeof(void*)))};
  kub::MallocPtr<void*> tables{static_cast<void**>(std::malloc((c + 1) * sizeof(void*)))};
  if (!units || !types || !data || !tables)
    return -1;
  // A volume with no channels may have no tables to copy from, and memcpy must not be given null
  // pointers.
  if (c > 0) {
    std::memcpy(units.get(), target->voxel_unit, c * sizeof(int32_t));
    std::memcpy(types.get(), target->voxel_type, c * sizeof(int32_t));
    std::memcpy(data.get(), target->data, c * sizeof(void*));
    std::memcpy(tables.get(), target->array3d, c * sizeof(void*));
  }
  units.get()[c] = unit;
  types.get()[c] = type;
  data.get()[c] = KUB_GetFlatDataOf3DArray(a);
  tables.get()[c] = a;
  // Only the old tables are freed. The voxel blocks live on, since their pointers were copied into
  // the new tables.
  std::free(target->voxel_unit);
  std::free(target->voxel_type);
  std::free(target->data);
  std::free(target->array3d);
  target->voxel_unit = units.release();
  target->voxel_type = types.release();
  target->data = data.release();
  target->array3d = tables.release();
  // The count is raised last, once every table has an entry for the new channel.
  target->matrix_size->c = static_cast<int32_t>(c + 1);
  return 0;
}

} // namespace

int32_t KUB_AddNewChannelOfRawVolumeData(KubRawVolumeData* target, const KubRawVolumeData* source, int32_t src_ch) {
  if (!target || !target->matrix_size || !valid_channel(source, src_ch) || check_appendable(target, source) != 0)
    return -1;
  const KubIntSize4D& ts = *target->matrix_size;
  const int32_t unit = source->voxel_unit[src_ch];
  // Read before the source's arrays may be released (source == target).
  const int32_t type = source->voxel_type[src_ch];
  // The size is also taken now: when source and target are the same volume, append_array replaces
  // the tables this reads.
  const size_t bytes = channel_bytes(source, src_ch);
  void*** a = KUB_New3DArray(ts.x, ts.y, ts.z, unit);
  // A channel of zero bytes is treated as a failure. KUB_Delete3DArray accepts null, so one branch
  // serves both cases.
  if (!a || bytes == 0) {
    KUB_Delete3DArray(a);
    return -1;
  }
  // The copy happens while the new array is still private, so the target never shows a channel
  // with unfinished contents.
  std::memcpy(KUB_GetFlatDataOf3DArray(a), source->data[src_ch], bytes);
  if (append_array(target, a, unit, type) != 0) {
    KUB_Delete3DArray(a);
    return -1;
  }
  return 0;
}

// Hands the array pointers over without copying voxels. The target owns each array as soon as
// append_array succeeds, and the source must then forget it, or both volumes would free it. On
// full success the source remains a valid record with zero channels, which its caller still has to
// delete.
int32_t KUB_MoveChannelsOfRawVolumeData(KubRawVolumeData* target, KubRawVolumeData* source) {
  if (!target || !target->matrix_size || !source || !source->matrix_size || source == target ||
      source->matrix_size->c < 1 || !source->array3d || check_appendable(target, source) != 0)
    return -1;
  const int32_t n = source->matrix_size->c;
  // The total is checked up front by subtraction, which cannot overflow, so a move is not started
  // when the final count would not fit.
  if (target->matrix_size->c > std::numeric_limits<int32_t>::max() - n)
    return -1;
  int32_t moved = 0;
  // Stops at the first channel that is null or cannot be appended. Channels before it stay with
  // the target; they are not moved back.
  for (; moved < n; ++moved) {
    auto* a = static_cast<void***>(source->array3d[moved]);
    if (!a || append_array(target, a, source->voxel_unit[moved], source->voxel_type[moved]) != 0)
      break;
  }
  // The source keeps what could not be moved, as its first channels.
  const int32_t left = n - moved;
  // With n=3 and a failure at channel 1, moved is 1 and left is 2: entries 1 and 2 slide down to 0
  // and 1, and the call returns -1. Going upwards is correct because each entry is read before it
  // is overwritten.
  for (int32_t i = 0; i < left; ++i) {
    source->array3d[i] = source->array3d[moved + i];
    source->data[i] = source->data[moved + i];
    source->voxel_unit[i] = source->voxel_unit[moved + i];
    source->voxel_type[i] = source->voxel_type[moved + i];
  }
  // Lowering the count is what gives up ownership. Table slots past it still hold old pointers,
  // but KUB_DeleteRawVolumeData looks only at the first c channels.
  source->matrix_size->c = left;
  return left == 0 ? 0 : -1;
}

KubRawVolumeData* KUB_GetSingleChannelOfRawVolumeData(const KubRawVolumeData* v, int32_t ch) {
  if (!valid_channel(v, ch))
    return nullptr;
  const KubIntSize4D& s = *v->matrix_size;
  // The addresses of the channel's own unit and type act as one-element arrays for a volume with c
  // = 1.
  KubRawVolumeData* out = new_volume(s.x, s.y, s.z, 1, &v->voxel_unit[ch], &v->voxel_type[ch]);
  if (!out)
    return nullptr;
  std::memcpy(out->data[0], v->data[ch], channel_bytes(v, ch));
  return out;
}

KubRawVolumeData* KUB_DuplicateRawVolumeData(const KubRawVolumeData* v) {
  if (!v || !v->matrix_size)
    return nullptr;
  const KubIntSize4D& s = *v->matrix_size;
  KubRawVolumeData* out = new_volume(s.x, s.y, s.z, s.c, v->voxel_unit, v->voxel_type);
  if (!out)
    return nullptr;
  // Units and dimensions match channel by channel, so each flat block is copied whole, and the
  // copy shares no memory with the original.
  for (int32_t ch = 0; ch < s.c; ++ch)
    std::memcpy(out->data[ch], v->data[ch], channel_bytes(v, ch));
  return out;
}

void KUB_SwapRawVolumeData(KubRawVolumeData* a, KubRawVolumeData* b) {
  if (!a || !b || a == b)
    return;
  // Swaps the record contents, so every table and voxel block changes owner while both record
  // addresses stay the same. Code holding a pointer to a sees what b held, and pointers to voxels
  // remain valid but now belong to the other record.
  KubRawVolumeData t = *a;
  *a = *b;
  *b = t;
}

int64_t KUB_GetNumberOfVoxels(const KubRawVolumeData* v) {
  if (!v || !v->matrix_size)
    return 0;
  const int64_t n = voxel_count(v->matrix_size->x, v->matrix_size->y, v->matrix_size->z);
  // The negative marker for bad dimensions becomes 0, so loops up to this count simply do not run.
  return n < 0 ? 0 : n;
}

KubIntBox3D* KUB_GetBoxOfRawVolumeData(const KubRawVolumeData* v) {
  if (!v || !v->matrix_size)
    return nullptr;
  KubIntVector3D origin{0, 0, 0};
  KubIntSize3D size{v->matrix_size->x, v->matrix_size->y, v->matrix_size->z};
  return KUB_NewIntBox3D(&origin, &size);
}

int32_t KUB_CheckBoxIsInsideRawVolumeData(const KubIntBox3D* box, const KubRawVolumeData* v) {
  // The result has three values: -1 for missing input, 0 for outside and 1 for inside. Testing it
  // as a plain boolean would take -1 for inside.
  if (!box || !box->origin || !box->size || !v || !v->matrix_size)
    return -1;
  const KubIntVector3D& o = *box->origin;
  const KubIntSize3D& s = *box->size;
  const KubIntSize4D& m = *v->matrix_size;
  auto inside = [](int32_t origin, int32_t size, int32_t n) {
    // The sum is formed in 64 bits, so an origin of 2147483647 with size 1 is found to be outside
    // instead of wrapping negative. A box may end exactly at n: origin 6 with size 4 fits in 10.
    return origin >= 0 && static_cast<int64_t>(origin) + size <= n;
  };
  return inside(o.x, s.x, m.x) && inside(o.y, s.y, m.y) && inside(o.z, s.z, m.z) ? 1 : 0;
}

void KUB_ClearChannelOfRawVolumeData(KubRawVolumeData* v, int32_t ch) {
  if (!valid_channel(v, ch) || !v->data[ch])
    return;
  std::memset(v->data[ch], 0, channel_bytes(v, ch));
}

float KUB_GetValueOfRawVolumeDataAsFloat(const void* flat, int32_t unit, int64_t count, int64_t index) {
  // The caller supplies the element count, since a flat pointer carries none. A bad index or null
  // data gives 0.0, which cannot be told apart from a stored zero.
  if (!flat || index < 0 || index >= count)
    return 0.0f;
  float out = 0.0f;
  // with_unit calls the lambda with a value of the matching element type, used only for its type.
  // For a unit it does not know, out keeps its initial 0.
  with_unit(unit, [&](auto t) {
    using T = decltype(t);
    out = static_cast<float>(static_cast<const T*>(flat)[index]);
  });
  return out;
}

int32_t KUB_ChangeVoxelUnitOfChannel(KubRawVolumeData* v,
                                     int32_t ch,
                                     int32_t new_unit,
                                     const float* source_range,
                                     const float* target_range,
                                     int32_t mode) {
  // Only grey channels are converted; the arithmetic below treats each element as one number,
  // which would mix the packed components of an RGBA voxel.
  if (!valid_channel(v, ch) || v->voxel_type[ch] != KUB_VOXEL_TYPE_GREY)
    return -1;
  const int32_t old_unit = v->voxel_unit[ch];
  if (!KUB_CheckVoxelUnit(old_unit) || !KUB_CheckVoxelUnit(new_unit) || mode < 0 || mode > 3)
    return -1;
  // Mode 0 converts without a range, mode 1 clamps to source_range, mode 2 maps source_range
  // linearly onto target_range, and mode 3 does the same and then clamps. Hence the source range
  // is required from mode 1 and the target range from mode 2.
  if ((mode >= 1 && !source_range) || (mode >= 2 && !target_range))
    return -1;
  const KubIntSize4D& s = *v->matrix_size;
  // Converting into a new array keeps the channel intact if allocation fails, and lets the element
  // size change.
  void*** a = KUB_New3DArray(s.x, s.y, s.z, new_unit);
  if (!a)
    return -1;
  const int64_t n = KUB_GetNumberOfVoxels(v);
  const float smin = mode != 0 ? source_range[0] : 0.0f;
  const float smax = mode != 0 ? source_range[1] : 0.0f;
  const float tmin = mode >= 2 ? target_range[0] : 0.0f;
  const float tmax = mode >= 2 ? target_range[1] : 0.0f;
  void* dst_block = KUB_GetFlatDataOf3DArray(a);
  const void* src_block = v->data[ch];
  // The nested dispatch builds one loop for each pair of source and destination types, so the unit
  // is not looked up for every voxel.
  with_unit(old_unit, [&](auto st) {
    using S = decltype(st);
    const S* src = static_cast<const S*>(src_block);
    with_unit(new_unit, [&](auto dt) {
      using D = decltype(dt);
      D* dst = static_cast<D*>(dst_block);
      for (int64_t i = 0; i < n; ++i) {
        float f = static_cast<float>(src[i]);
        if (mode == 1) {
          f = f < smin ? smin : (f > smax ? smax : f);
        } else if (mode >= 2) {
          // With source 0..200 and target 0..1, 50 becomes 0.25. A value of 300 becomes 1.5, which
          // mode 2 keeps and mode 3 clamps to 1.
          f = (f - smin) * (tmax - tmin) / (smax - smin) + tmin;
          if (mode == 3)
            f = f < tmin ? tmin : (f > tmax ? tmax : f);
        }
        dst[i] = store_as<D>(f);
      }
    });
  });
  // The old array can go only now, because src_block pointed into it during the conversion.
  // array3d, data and voxel_unit must then change together, as later calls derive types and sizes
  // from them.
  KUB_Delete3DArray(static_cast<void***>(v->array3d[ch]));
  v->array3d[ch] = a;
  v->data[ch] = dst_block;
  v->voxel_unit[ch] = new_unit;
  return 0;
}

// Overwrites the channel with 0 and 1 in its existing unit and returns how many voxels became 1. A
// voxel equal to the threshold counts as 1.
uint32_t KUB_ThresholdingBySingleFloat32Value(KubRawVolumeData* v, int32_t ch, float threshold) {
  if (!valid_channel(v, ch) || !v->data[ch])
    return 0;
  const int64_t n = KUB_GetNumberOfVoxels(v);
  uint32_t ones = 0;
  with_unit(v->voxel_unit[ch], [&](auto t) {
    using T = decltype(t);
    T* p = static_cast<T*>(v->data[ch]);
    if constexpr (std::is_floating_point_v<T>) {
      const T th = static_cast<T>(threshold);
      for (int64_t i = 0; i < n; ++i) {
        const bool on = p[i] >= th;
        p[i] = on ? T{1} : T{0};
        ones += on ? 1u : 0u;
      }
    } else {
      // Integer units compare with the truncated threshold; a NaN threshold is never reached.
      const bool never = std::isnan(threshold);
      // With a threshold of 2.7, th is 2, so an integer voxel of 2 turns on while a floating-point
      // 2.0 does not. Comparing as int64_t covers both signed and unsigned 32-bit values.
      const int64_t th = truncate_to_int64(threshold);
      for (int64_t i = 0; i < n; ++i) {
        const bool on = !never && static_cast<int64_t>(p[i]) >= th;
        p[i] = on ? T{1} : T{0};
        ones += on ? 1u : 0u;
      }
    }
  });
  return ones;
}

int64_t KUB_CountForegroundVoxelsOfBinaryVolume(KubRawVolumeData* v, int32_t ch) {
  // Same answer as converting to unit 0 and back, without moving the channel's block.
  if (!valid_channel(v, ch) || !v->data[ch] || v->voxel_type[ch] != KUB_VOXEL_TYPE_GREY)
    return -1;
  const int64_t n = KUB_GetNumberOfVoxels(v);
  int64_t ones = 0;
  bool binary = true;
  const bool known = with_unit(v->voxel_unit[ch], [&](auto t) {
    using T = decltype(t);
    const T* p = static_cast<const T*>(v->data[ch]);
    // The scan ends at the first value other than 0 or 1, since the answer is then -1 whatever
    // follows.
    for (int64_t i = 0; i < n && binary; ++i) {
      if constexpr (std::is_floating_point_v<T>) {
        if (p[i] == T{1})
          ++ones;
        else if (p[i] != T{0})
          binary = false;
      } else {
        // Clearing the lowest bit leaves zero only for 0 and 1. A 3 leaves 2 and a signed -1
        // leaves -2, so both are rejected, and values that pass can be added directly to the
        // count.
        if ((p[i] & ~T{1}) != 0)
          binary = false;
        else
          ones += p[i];
      }
    }
  });
  return known && binary ? ones : -1;
}

int64_t KUB_ExportRawVolumeData(const char* filename, const KubRawVolumeData* v) {
  if (!filename || !v || !v->matrix_size)
    return 0;
  kub::AtomicFile out(filename);
  int64_t written = 0;
  // Channels are written one after another as raw voxels, with no header, sizes or units, so a
  // reader must know the layout already. The loop stops once the file is no longer ok.
  for (int32_t ch = 0; ch < v->matrix_size->c && out.ok(); ++ch) {
    const size_t bytes = channel_bytes(v, ch);
    if (out.write(v->data[ch], bytes))
      written += static_cast<int64_t>(bytes);
  }
  // The byte total is returned only after a successful commit; a failure gives 0 even if some
  // channels had been written.
  return out.commit() ? written : 0;
}

void KUB_CopySubVolume(const KubRawVolumeData* src,
                       int32_t src_ch,
                       KubRawVolumeData* dst,
                       int32_t dst_ch,
                       const KubIntBox3D* src_box,
                       const KubIntVector3D* dst_origin) {
  if (!valid_channel(src, src_ch) || !valid_channel(dst, dst_ch) || !src_box || !src_box->origin || !src_box->size ||
      !dst_origin)
    return;
  const int32_t unit = src->voxel_unit[src_ch];
  // Rows are copied as bytes without conversion, so both channels must have the same valid unit.
  if (unit != dst->voxel_unit[dst_ch] || !KUB_CheckVoxelUnit(unit))
    return;
  // Clipping is done in 64 bits, so shifting origins and sizes near the int32_t limits cannot
  // overflow.
  int64_t o[3] = {src_box->origin->x, src_box->origin->y, src_box->origin->z};
  int64_t t[3] = {dst_origin->x, dst_origin->y, dst_origin->z};
  int64_t s[3] = {src_box->size->x, src_box->size->y, src_box->size->z};
  const int64_t sn[3] = {src->matrix_size->x, src->matrix_size->y, src->matrix_size->z};
  const int64_t tn[3] = {dst->matrix_size->x, dst->matrix_size->y, dst->matrix_size->z};
  int64_t e[3];
  for (int a = 0; a < 3; ++a) {
    // The clipped-off part of the box is dropped from its size too, so nothing beyond the box is copied.
    if (o[a] < 0) {
      // Source origin -2, size 5 and target origin 0 become source 0, size 3 and target 2: the
      // remaining voxels still land where they would have without clipping. t and s must be
      // adjusted before o is reset.
      t[a] -= o[a];
      s[a] += o[a];
      o[a] = 0;
    }
    // This runs after the source clip because that step may already have raised t. It can only
    // raise o, so the source origin stays non-negative.
    if (t[a] < 0) {
      o[a] -= t[a];
      s[a] += t[a];
      t[a] = 0;
    }
    if (o[a] >= sn[a] || t[a] >= tn[a] || s[a] <= 0)
      return;
    // The extent is the smallest of what the source has left, what the target has left and what
    // the box still asks for. The check above makes it at least 1.
    e[a] = std::min(std::min(sn[a] - o[a], tn[a] - t[a]), s[a]);
  }
  const auto bytes = static_cast<size_t>(KUB_GetBytesOfVoxelUnit(unit));
  const size_t row = static_cast<size_t>(e[0]) * bytes;
  // Viewing the rows as char pointers lets one loop serve every unit: z and y go through the
  // tables, and x becomes a byte offset. memmove allows the two ranges of a row to overlap when
  // source and target are the same channel.
  auto*** sa = static_cast<char***>(src->array3d[src_ch]);
  auto*** da = static_cast<char***>(dst->array3d[dst_ch]);
  for (int64_t k = 0; k < e[2]; ++k)
    for (int64_t j = 0; j < e[1]; ++j)
      std::memmove(da[t[2] + k][t[1] + j] + static_cast<size_t>(t[0]) * bytes,
                   sa[o[2] + k][o[1] + j] + static_cast<size_t>(o[0]) * bytes,
                   row);
}
