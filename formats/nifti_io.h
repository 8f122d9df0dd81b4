#pragma once
// NIfTI-1 / NIfTI-2 exchange for the batch tool and the workstation's NIfTI import: 4D diffusion data
// with FSL .bval / .bvec (or an MRtrix gradient table) into a signed 16-bit volume and its KubDtiData,
// and single-file NIfTI-1 writing (.nii, .nii.gz) of maps and volumes with a given affine.
//
// Headers are interpreted by nifti_clib (byte order, qform / sform); the bytes themselves are read here
// through zlib (plain or gzip), growing the buffer only as bytes arrive and never past what the header
// declares, so a short or hostile file costs no more memory than it holds. Readers change nothing they
// were given unless they succeed; messages are one console line each.
//
// Frames. Positions inside Ryx are voxel indices (x, y, z of the volume). The affine maps a voxel
// index (i, j, k, 1) to RAS millimetres of that voxel's centre: the sform when its code is set, else
// the qform, else the voxel size on the diagonal. FSL bvecs are in the voxel frame with the x axis
// negated when the affine's 3 × 3 part has a positive determinant; MRtrix gradient tables are in RAS.

#include "dti/dti_data.h"
#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kub::cli {

// Where a volume sits in the scanner.
struct NiftiGeometry {
  int32_t size[3] = {0, 0, 0};   // matrix x, y, z
  float voxel_mm[3] = {1, 1, 1}; // voxel edge lengths, mm
  double affine[4][4] = {};      // voxel index -> RAS mm (voxel centre)
  int32_t has_affine = 0;        // 1 when the file gave a qform or sform
  int32_t sform_code = 0;        // codes to write back (0: none)
  int32_t qform_code = 0;
};

// Geometry of a volume that came without one: voxel size on the diagonal, no codes.
NiftiGeometry geometry_from_voxel_size(const KubRawVolumeData* volume, float voxel_size);
// Determinant of the affine's 3 × 3 part.
double affine_determinant(const NiftiGeometry& geometry);
// RAS mm of a voxel-index position.
KubVector3D voxel_to_ras(const NiftiGeometry& geometry, const KubVector3D& voxel);

// A NIfTI image as read: its header facts and its voxels as float (scl_slope / scl_inter applied).
struct NiftiImage {
  int32_t version = 0;  // 1 or 2
  int32_t dims[8] = {}; // dim[0] = number of dimensions, dim[1..] sizes
  int32_t datatype = 0; // NIfTI DT_* code as stored
  int32_t integral = 0; // 1 when every stored value, after scaling, is an integer
  NiftiGeometry geometry;
  std::vector<float> voxels; // dims[1]·dims[2]·…, x fastest; RGB24 is not read
};

// Reads a .nii or .nii.gz (one file). false with error set and image untouched on any failure.
bool read_nifti_image(const std::string& path, NiftiImage& image, std::string& error);

// What a caller may say about the diffusion scheme and the grid.
struct NiftiDwiOptions {
  std::string bval_path; // empty: beside the image under the same name
  std::string bvec_path;
  std::string grad_path; // MRtrix table "x y z b" per volume, RAS; replaces bval / bvec
  bool resample = false; // anisotropic voxels: resample to the smallest edge instead of refusing
  bool native_grid = false; // anisotropic voxels: keep the acquired grid (voxel_size: the smallest edge)
  int32_t threads = 0;      // readers of a plain file side by side (0: the machine's cores, at most 8)
  // The header and the gradient tables only: size, geometry, scheme and notes, no volume (nor voxels
  // read, nor the 16-bit scale, which needs them). For describing a file.
  bool header_only = false;
};

// A diffusion data set read from NIfTI: the volume (So channels first, then the kept DWI channels),
// its DTI description (explicit scheme, voxel size) and the geometry of the volume's grid.
struct NiftiDwi {
  RawVolumePtr volume;
  DtiDataPtr dti; // dti->volume is volume.get()
  NiftiGeometry geometry;
  float grey_scale = 1.0f;             // stored grey = value × grey_scale
  std::vector<int32_t> source_volumes; // for each channel, the 0-based volume index in the file
  std::string notes;                   // what was done, one line each (frame, scale, shells, resampling)
  std::string not_ready_reason;        // when the setting is not ready: why (shells, b=0 only, directions)
  KubIntSize4D size{0, 0, 0, 0};       // the volume's matrix and channels (also with header_only)
};

// Reads NIfTI + bval / bvec (or --grad). false with error set on failure.
bool read_nifti_dwi(const std::string& path, const NiftiDwiOptions& options, NiftiDwi& out, std::string& error);

// "dwi.nii.gz" -> "dwi" (also .nii); other names unchanged.
std::string nifti_base_name(const std::string& path);
// true for names ending in .nii or .nii.gz.
bool is_nifti_name(const std::string& path);

// The workstation's "/File/Import/NIfTI + bval/bvec " loader (KubVolumeLoader): the reordered volume,
// voxel_size set, description "Data Source: NIfTI file\nFile name: %s\n". nullptr with a console line.
KubRawVolumeData* read_nifti_volume(const char* path, float* voxel_size, char* description, size_t capacity);
// Applies the scheme of the bval / bvec beside path to dti_data (after read_nifti_volume of the same
// path made its volume): 1 when it was accepted, else 0 and dti_data unchanged.
int32_t apply_nifti_gradient_scheme(const char* path, KubDtiData* dti_data);

// ---- writing (NIfTI-1, single file; gzip when the name ends in .gz; atomic) ----
enum class NiftiType : int32_t { uint8 = 2, int16 = 4, float32 = 16, rgb24 = 128 };

struct NiftiOutput {
  NiftiGeometry geometry; // size, voxel size and affine
  int32_t volumes = 1;    // 4th dimension; 1 writes a 3D image
  NiftiType type = NiftiType::float32;
  const void* data = nullptr; // volumes · x·y·z elements (rgb24: 3 bytes each, r g b), x fastest
  std::string description;    // descrip field, at most 79 characters kept
  int32_t intent_code = 0;    // NIfTI intent (e.g. 1005 symmetric matrix)
};

// 0, or -1 with error set (the previous file stays).
int32_t write_nifti_image(const std::string& path, const NiftiOutput& output, std::string& error);

// Whether a file is gzip-compressed: by its name (.gz), or as asked whatever the name.
enum class NiftiGzip : int32_t { by_name = 0, always, never };
struct NiftiOutputFile {
  std::string path;
  NiftiOutput output;
  NiftiGzip gzip = NiftiGzip::by_name;
};
// Writes several images at once on up to threads threads: each compressed file is cut into gzip members
// of 1 MiB of voxel data (libdeflate; the header is a member of its own), compressed side by side and concatenated (one gzip stream to every
// zlib-based reader). All files are complete under temporary names before any takes its final name.
// 0, or -1 with error set.
int32_t write_nifti_images(const std::vector<NiftiOutputFile>& files, int32_t threads, std::string& error);

// One gzip member of size bytes (libdeflate, the writer's level) into out; false when memory runs out.
// Thread-safe (one compressor per thread).
bool gzip_member(const void* data, size_t size, std::vector<uint8_t>& out);
// A gzip image assembled from members made by the caller: the header from output (its data is not
// read), then members, which must hold the voxel bytes in file order. Written like write_nifti_images.
struct NiftiGzipPieces {
  std::string path;
  NiftiOutput output;
  std::vector<std::vector<uint8_t>> members;
};
int32_t write_nifti_gzip_pieces(const std::vector<NiftiGzipPieces>& files, int32_t threads, std::string& error);

// FSL .bval / .bvec of the DTI channels of dti_data for an image written with geometry's affine:
// directions taken out of the voxel frame (x negated for a positive determinant). 0 / -1 with error set.
int32_t write_fsl_gradients(const std::string& base,
                            const KubDtiData* dti_data,
                            const NiftiGeometry& geometry,
                            std::string& error);

} // namespace kub::cli
