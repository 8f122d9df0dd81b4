#pragma once
// The one volume type of the system, KubRawVolumeData: x·y·z voxels in any number of channels, each
// channel with its own voxel unit and voxel type, one contiguous block per channel (x fastest) and a
// z-plane / row table so that array3d[ch][z][y][x] addresses voxel (x, y, z) without multiplication.
// Also the typed 1D/2D/3D arrays it is built from, samplers, the serialized byte form shared with the
// renderer, the 2D image sibling, the small vectors and boxes, and the object list.
//
// Constructors return a new heap record or nullptr (every partial allocation released); the matching
// delete functions ignore nullptr. Status results are 0 for success and -1 for failure.
// No shared state: several threads may read one volume at once; changes need exclusive use.

#include <cstddef>
#include "base/owner.h"
#include <cstdint>

// Voxel units: the element type of one channel.
enum : int32_t {
  KUB_VOXEL_UNIT_UINT8 = 0,
  KUB_VOXEL_UNIT_SINT8 = 1,
  KUB_VOXEL_UNIT_UINT16 = 2,
  KUB_VOXEL_UNIT_SINT16 = 3,
  KUB_VOXEL_UNIT_UINT32 = 4,
  KUB_VOXEL_UNIT_SINT32 = 5,
  KUB_VOXEL_UNIT_FLOAT32 = 6,
  KUB_VOXEL_UNIT_FLOAT64 = 7,
};

// Voxel types: how a channel is shown. Other codes are carried through unchanged.
enum : int32_t {
  KUB_VOXEL_TYPE_GREY = 0,
  KUB_VOXEL_TYPE_RGBA = 2, // packed in a unit-4 voxel: R bits 24-31, G 16-23, B 8-15, A 0-7
};

struct KubIntSize4D {
  int32_t x; // matrix width
  int32_t y; // matrix height
  int32_t z; // matrix depth
  int32_t c; // number of channels
};

struct KubIntSize3D {
  int32_t x;
  int32_t y;
  int32_t z;
};

// Size of a 2D image: width, height, channels.
struct KubIntSize2DC {
  int32_t x;
  int32_t y;
  int32_t c;
};

struct KubVector3D {
  float x;
  float y;
  float z;
};

struct KubVector2D {
  float x;
  float y;
};

struct KubIntVector3D {
  int32_t x;
  int32_t y;
  int32_t z;
};

// Axis-aligned box in real (voxel-index) coordinates; owns both vectors.
struct KubBox3D {
  KubVector3D* origin;
  KubVector3D* size;
};

// Box in voxel coordinates covering origin .. origin+size-1 per axis; owns both records.
struct KubIntBox3D {
  KubIntVector3D* origin;
  KubIntSize3D* size;
};

struct KubRawVolumeData {
  KubIntSize4D* matrix_size; // x, y, z, channel count c
  int32_t* voxel_unit;       // [c] unit code of each channel (0..7)
  int32_t* voxel_type;       // [c] type code of each channel
  void** data;               // [c] each channel's block of x·y·z elements, x fastest; data[ch] == plane 0 row 0
  void** array3d;            // [c] each channel's 3D table (a T*** for the channel's element type T)
};

// Typed view of one channel's 3D table: kub_array3d<int16_t>(vol, ch)[z][y][x].
template <class T> inline T*** kub_array3d(const KubRawVolumeData* v, int32_t ch) {
  return static_cast<T***>(v->array3d[ch]);
}
// Typed view of one channel's flat block.
template <class T> inline T* kub_channel(const KubRawVolumeData* v, int32_t ch) { return static_cast<T*>(v->data[ch]); }

// 2D sibling of KubRawVolumeData, one per drawn slice image.
struct KubRawImageData {
  KubIntSize2DC* matrix_size; // x, y, channel count c
  int32_t* voxel_unit;        // [c]
  int32_t* voxel_type;        // [c]
  void** data;                // [c] flat x·y block, x fastest
  void** array2d;             // [c] row tables (a T** for the channel's element type T)
};

template <class T> inline T** kub_array2d(const KubRawImageData* v, int32_t ch) {
  return static_cast<T**>(v->array2d[ch]);
}

// Doubly linked list of records in insertion order (the ROI and study lists).
struct KubObjectListNode {
  KubObjectListNode* next;
  KubObjectListNode* prev;
  void* data; // the listed record; not owned by the list
};

struct KubObjectList {
  int32_t count;
  KubObjectListNode* head;
  KubObjectListNode* tail;
};

// ---- voxel units ----
int32_t KUB_GetBytesOfVoxelUnit(int32_t unit); // 1, 2, 4 or 8; 0 for an unknown code
int32_t KUB_CheckVoxelUnit(int32_t unit);      // 1 for 0..7, else 0

// ---- typed arrays (zero-filled) ----
void* KUB_New1DArray(int64_t n, int32_t unit);
void KUB_Delete1DArray(void* a);
void** KUB_New2DArray(int32_t x, int32_t y, int32_t unit); // y row pointers into one x·y block
void KUB_Delete2DArray(void** a);
void*** KUB_New3DArray(int32_t x, int32_t y, int32_t z, int32_t unit); // z plane tables of y rows
void KUB_Delete3DArray(void*** a);
void* KUB_GetFlatDataOf3DArray(void*** a); // the block (first row of the first plane)

// ---- volumes ----
KubRawVolumeData* KUB_NewRawVolumeData(const KubIntSize4D* size, const int32_t* units, const int32_t* types);
KubRawVolumeData* KUB_NewSingleChannelRawVolumeData(const KubIntSize3D* size, int32_t unit, int32_t type);
void KUB_DeleteRawVolumeData(KubRawVolumeData* v);
// Appends a copy of source channel src_ch as channel c of target; source must have target's x, y, z.
int32_t KUB_AddNewChannelOfRawVolumeData(KubRawVolumeData* target, const KubRawVolumeData* source, int32_t src_ch);
// Appends every channel of source to target without copying voxels; source (same x, y, z, not target)
// is left with 0 channels. 0, or -1: nothing moved when the arguments do not fit, else the channels not
// moved stay with source.
int32_t KUB_MoveChannelsOfRawVolumeData(KubRawVolumeData* target, KubRawVolumeData* source);
KubRawVolumeData* KUB_GetSingleChannelOfRawVolumeData(const KubRawVolumeData* v, int32_t ch);
KubRawVolumeData* KUB_DuplicateRawVolumeData(const KubRawVolumeData* v);
void KUB_SwapRawVolumeData(KubRawVolumeData* a, KubRawVolumeData* b); // exchanges all five fields
int64_t KUB_GetNumberOfVoxels(const KubRawVolumeData* v);             // x·y·z, 0 for nullptr
KubIntBox3D* KUB_GetBoxOfRawVolumeData(const KubRawVolumeData* v);    // origin 0, size (x, y, z)
int32_t KUB_CheckBoxIsInsideRawVolumeData(const KubIntBox3D* box, const KubRawVolumeData* v); // 1 / 0 / -1
void KUB_ClearChannelOfRawVolumeData(KubRawVolumeData* v, int32_t ch);
// Element index of a flat block as float (uint32 as unsigned); 0.0 outside 0..count-1 or for an unknown unit.
float KUB_GetValueOfRawVolumeDataAsFloat(const void* flat, int32_t unit, int64_t count, int64_t index);
// In-place unit conversion of a grey channel; ranges are {min, max}; mode 0..3.
int32_t KUB_ChangeVoxelUnitOfChannel(KubRawVolumeData* v,
                                     int32_t ch,
                                     int32_t new_unit,
                                     const float* source_range,
                                     const float* target_range,
                                     int32_t mode);
// Voxels >= threshold become 1, others 0; returns the number of ones.
uint32_t KUB_ThresholdingBySingleFloat32Value(KubRawVolumeData* v, int32_t ch, float threshold);
// Foreground voxels of a binary (0/1) channel; -1 when the channel is not binary or cannot be converted.
int64_t KUB_CountForegroundVoxelsOfBinaryVolume(KubRawVolumeData* v, int32_t ch);
// Writes every channel block in order, no header; returns bytes written (0 if the file cannot be opened).
int64_t KUB_ExportRawVolumeData(const char* filename, const KubRawVolumeData* v);
// Copies box src_box of (src, src_ch) to (dst, dst_ch) at dst_origin, clipped; same volume allowed.
void KUB_CopySubVolume(const KubRawVolumeData* src,
                       int32_t src_ch,
                       KubRawVolumeData* dst,
                       int32_t dst_ch,
                       const KubIntBox3D* src_box,
                       const KubIntVector3D* dst_origin);

// ---- sampling (positions in voxel units; nx, ny, nz the matrix size) ----
// Nearest voxel by truncation; 0 outside the matrix. Returns the element's bits for its width.
uint8_t KUB_GetValueOf3DArray8(uint8_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
uint16_t KUB_GetValueOf3DArray16(uint16_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
uint32_t KUB_GetValueOf3DArray32(uint32_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
float KUB_GetValueOf3DArrayFLOAT32(float*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
double KUB_GetValueOf3DArrayFLOAT64(double*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
// Trilinear, clamped to the faces, single-precision weights, sum truncated toward zero (float: not truncated).
// Every axis needs at least 2 voxels.
int16_t KUB_GetValueOf3DArraySINT16i(int16_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
uint16_t KUB_GetValueOf3DArrayUINT16i(uint16_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
uint8_t KUB_GetValueOf3DArrayUINT8i(uint8_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
int8_t KUB_GetValueOf3DArraySINT8i(int8_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
float KUB_GetValueOf3DArrayFLOAT32i(float*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);

// ---- serialized forms (little-endian int32 fields) ----
// Volume: x y z c, units[c], types[c], then each channel's voxels.
size_t KUB_GetSerializedSizeOfRawVolumeData(const KubRawVolumeData* v); // 0 for nullptr
int32_t KUB_SerializeRawVolumeData(const KubRawVolumeData* v, void* buffer);
// Reads a serialized volume of `length` bytes. nullptr (one console line) for more than 256 channels or
// for sizes, units or counts that do not fit the bytes given.
KubRawVolumeData* KUB_GetRawVolumeDataFromSerializedData(const void* buffer, size_t length);
// Single channel: x y z unit type, then the voxels.
size_t KUB_GetSerializedSizeOfSingleChannel(const KubRawVolumeData* v, int32_t ch); // 0 for a bad channel
int32_t KUB_SerializeSingleChannel(const KubRawVolumeData* v, int32_t ch, void* buffer);
// Reads a serialized single channel into a new one-channel volume; nullptr (one console line) when malformed.
KubRawVolumeData* KUB_GetSingleChannelFromSerializedData(const void* buffer, size_t length);

// ---- 2D images ----
KubRawImageData* KUB_NewRawImageData(const KubIntSize2DC* size, const int32_t* units, const int32_t* types);
KubRawImageData* KUB_NewSingleChannelRawImageData(int32_t x, int32_t y, int32_t unit, int32_t type);
void KUB_DeleteRawImageData(KubRawImageData* img);
KubRawImageData* KUB_GetSingleChannelOfRawImageData(const KubRawImageData* img, int32_t ch);
KubRawImageData* KUB_DuplicateRawImageData(const KubRawImageData* img);
int64_t KUB_GetNumberOfPixels(const KubRawImageData* img); // x·y
// Splits packed RGBA channel src_ch (unit 4, type 2) into target's 4 unit-0 grey channels R, G, B, A;
// otherwise prints "Err:KUB_NonInterleavedCopyRgbaRawImageData\n" and changes nothing. Returns 0 / -1.
int32_t KUB_NonInterleavedCopyRgbaRawImageData(const KubRawImageData* src, int32_t src_ch, KubRawImageData* target);

// ---- small vectors and boxes ----
KubVector3D* KUB_NewVector3D(float x, float y, float z);
KubVector3D* KUB_CopyVector3D(const KubVector3D* v);
void KUB_DeleteVector3D(KubVector3D* v);
KubVector2D* KUB_NewVector2D(float x, float y);
void KUB_DeleteVector2D(KubVector2D* v);
KubIntVector3D* KUB_NewIntVector3D(int32_t x, int32_t y, int32_t z);
void KUB_DeleteIntVector3D(KubIntVector3D* v);
KubIntSize3D* KUB_NewIntSize3D(int32_t x, int32_t y, int32_t z);
void KUB_DeleteIntSize3D(KubIntSize3D* v);
float KUB_InnerProduct3D(const KubVector3D* a, const KubVector3D* b); // z, y, x order, in double
void KUB_OuterProduct3D(const KubVector3D* a, const KubVector3D* b, KubVector3D* out); // a × b
float KUB_VectorLength3D(const KubVector3D* v);
float KUB_NormalizeVector3D(KubVector3D* v); // returns the length before; a zero vector is left as is
KubBox3D* KUB_NewBox3D(const KubVector3D* origin, const KubVector3D* size);           // nullptr: (0,0,0) / (1,1,1)
KubIntBox3D* KUB_NewIntBox3D(const KubIntVector3D* origin, const KubIntSize3D* size); // nullptr: (0,0,0) / (1,1,1)
void KUB_DeleteBox3D(KubBox3D* box);
void KUB_DeleteBox3D(KubIntBox3D* box);
int32_t KUB_CheckIfBoxIsWithinBox(const KubIntBox3D* inner, const KubIntBox3D* outer); // 1 / 0

// ---- object lists ----
KubObjectList* KUB_NewObjectList();
void KUB_DeleteObjectList(KubObjectList* list); // releases the nodes, not their data
// Appends a node (data nullptr) at the tail; nullptr and "Not added\n" on failure.
KubObjectListNode* KUB_NewNodeAddedToList(KubObjectList* list);
int32_t KUB_IsNodeInList(const KubObjectListNode* node, const KubObjectList* list); // 1 / 0
int32_t KUB_RemoveNodeFromList(KubObjectListNode* node, KubObjectList* list); // 0, or -1 if not listed

// ---- RAII owners for C++ callers ----
#include <memory>
namespace kub {
using RawVolumePtr = Owner<KubRawVolumeData, &KUB_DeleteRawVolumeData>;
using RawImagePtr = Owner<KubRawImageData, &KUB_DeleteRawImageData>;
} // namespace kub
