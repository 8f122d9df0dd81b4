// NIfTI + bval / bvec reader of the batch tool and the workstation's import. One input carries all
// three files: bytes 0-1 and 2-3 (little-endian) are the lengths of the .bval and .bvec texts that
// follow; the rest is the image. Any input gives a complete data set or an error with nothing set.

#include "formats/nifti_io.h"
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <string>

namespace {

// Fixed per-process files: the reader finds the gradient files by name beside the image.
struct Files {
  std::string base = "/tmp/kub_fuzz_nifti_" + std::to_string(::getpid());
  std::string image = base + ".nii", bval = base + ".bval", bvec = base + ".bvec";
  ~Files() {
    std::remove(image.c_str());
    std::remove(bval.c_str());
    std::remove(bvec.c_str());
  }
};

Files& files() {
  static Files f;
  return f;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    kub_fuzz::invariant_failed("scratch file");
  if (size && std::fwrite(data, 1, size, f) != size)
    kub_fuzz::invariant_failed("scratch write");
  std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4)
    return 0;
  const size_t nb = data[0] | data[1] << 8, nv = data[2] | data[3] << 8;
  if (4 + nb + nv > size)
    return 0;
  Files& f = files();
  put(f.bval, data + 4, nb);
  put(f.bvec, data + 4 + nb, nv);
  put(f.image, data + 4 + nb + nv, size - 4 - nb - nv);

  kub::cli::NiftiImage image;
  std::string error;
  if (kub::cli::read_nifti_image(f.image, image, error)) {
    size_t n = 1;
    for (int i = 1; i <= image.dims[0] && i < 8; ++i)
      n *= static_cast<size_t>(image.dims[i]);
    KUB_FUZZ_CHECK(image.voxels.size() == n || image.datatype == 128);
  } else {
    KUB_FUZZ_CHECK(!error.empty());
  }

  kub::cli::NiftiDwi dwi;
  error.clear();
  const bool read = kub::cli::read_nifti_dwi(f.image, kub::cli::NiftiDwiOptions{}, dwi, error);
  kub_fuzz::trace("nifti dwi", read);
  if (read) {
    KUB_FUZZ_CHECK(dwi.volume && dwi.dti && dwi.dti->volume == dwi.volume.get());
    KUB_FUZZ_CHECK(dwi.dti->num_DTI_channels <= dwi.volume->matrix_size->c);
  } else {
    KUB_FUZZ_CHECK(!error.empty() && !dwi.volume);
  }
  return 0;
}
