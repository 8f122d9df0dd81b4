// The DICOM series reader beside dcm2niix (the reference converter, run as a child process) on
// generated series: same world positions, voxel values, b values and directions.

#include "formats/dicom_series.h"
#include "formats/nifti_io.h"
#include "testing/dicom_writer.h"
#include "testing/files_test_util.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kub_test::TempDir;
using namespace kub_test::dicom;

// A child process that is killed and reaped on every exit path.
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Exit status, or -1 when it did not end within the time.
  int wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

bool have_dcm2niix() { return ::system("command -v dcm2niix > /dev/null 2>&1") == 0; }

std::vector<std::vector<double>> read_rows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::vector<double> r;
    double v;
    while (s >> v)
      r.push_back(v);
    if (!r.empty())
      rows.push_back(r);
  }
  return rows;
}

struct Reference {
  kub::cli::NiftiImage image;
  std::vector<double> bval;
  std::vector<Vec3> bvec;
};

// Runs dcm2niix on directory; false with a message when it fails.
bool convert_with_dcm2niix(const TempDir& tmp, const std::string& directory, Reference& ref, std::string& why) {
  const std::string out = tmp.file("ref");
  fs::create_directories(out);
  Child child({"dcm2niix", "-z", "n", "-b", "n", "-f", "ref", "-o", out, directory}, tmp.file("dcm2niix.log"));
  const int status = child.wait(std::chrono::seconds(60));
  std::ifstream log(tmp.file("dcm2niix.log"));
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  if (status != 0) {
    why = "dcm2niix exit " + std::to_string(status) + ":\n" + text;
    return false;
  }
  std::string nii;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".nii")
      nii = e.path().string();
  std::string error;
  if (nii.empty() || !kub::cli::read_nifti_image(nii, ref.image, error)) {
    why = "no NIfTI from dcm2niix (" + error + "):\n" + text;
    return false;
  }
  const std::string base = nii.substr(0, nii.size() - 4);
  const auto bval = read_rows(base + ".bval");
  const auto bvec = read_rows(base + ".bvec");
  if (bval.size() == 1 && bvec.size() == 3) {
    ref.bval = bval[0];
    for (size_t i = 0; i < bval[0].size(); ++i)
      ref.bvec.push_back({bvec[0][i], bvec[1][i], bvec[2][i]});
  }
  return true;
}

double det3(const double a[4][4]) {
  return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
         a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// RAS position of a voxel index.
Vec3 world(const kub::cli::NiftiGeometry& g, double i, double j, double k) {
  Vec3 r;
  for (int a = 0; a < 3; ++a)
    r[a] = g.affine[a][0] * i + g.affine[a][1] * j + g.affine[a][2] * k + g.affine[a][3];
  return r;
}

// Voxel index of a RAS position (inverse of the 3 x 3 part by cofactors).
Vec3 index_of(const kub::cli::NiftiGeometry& g, const Vec3& p) {
  const double(&a)[4][4] = g.affine;
  const double d = det3(a);
  double inv[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / d;
    }
  const Vec3 q{p[0] - a[0][3], p[1] - a[1][3], p[2] - a[2][3]};
  Vec3 out;
  for (int r = 0; r < 3; ++r)
    out[r] = inv[r][0] * q[0] + inv[r][1] * q[1] + inv[r][2] * q[2];
  return out;
}

// A voxel-frame direction of an image with geometry g, in RAS (unit).
Vec3 voxel_to_world_direction(const kub::cli::NiftiGeometry& g, const Vec3& v) {
  Vec3 w{0, 0, 0};
  for (int a = 0; a < 3; ++a) {
    const double len = std::sqrt(g.affine[0][a] * g.affine[0][a] + g.affine[1][a] * g.affine[1][a] +
                                 g.affine[2][a] * g.affine[2][a]);
    for (int r = 0; r < 3; ++r)
      w[r] += g.affine[r][a] / len * v[a];
  }
  const double n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  return {w[0] / n, w[1] / n, w[2] / n};
}

double angle_sign_free(const Vec3& a, const Vec3& b) {
  const double c = std::fabs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
  return std::acos(std::min(1.0, c)) * 180.0 / M_PI;
}

Vec3 unit(Vec3 v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}

struct Case {
  const char* name;
  Vendor vendor;
  Vec3 row, col;
  bool numbered_down, volume_fastest, explicit_vr;
  bool enhanced = false; // one multi-frame file
};

// Oblique orientations: rotations about two axes, one with a left-handed slice normal in LPS.
const double k_c = std::cos(0.35), k_s = std::sin(0.35), k_c2 = std::cos(0.2), k_s2 = std::sin(0.2);
const Case k_cases[] = {
    {"standard tags, oblique, slice-fastest", Vendor::standard, {k_c, k_s, 0}, {-k_s * k_c2, k_c * k_c2, k_s2}, false, false, true},
    {"GE, oblique, numbered down", Vendor::ge, {k_c, 0, -k_s}, {0, 1, 0}, true, false, true},
    {"Philips, volume-fastest, implicit VR", Vendor::philips, {k_c2, k_s2, 0}, {0, 0, -1}, false, true, false},
    {"Siemens, sagittal oblique", Vendor::siemens, {0, 1, 0}, {k_s, 0, -k_c}, false, false, true},
    {"Siemens CSA header, coronal, numbered down", Vendor::siemens_csa, {1, 0, 0}, {0, 0, -1}, true, false, true},
    {"enhanced multi-frame, oblique", Vendor::standard, {k_c, k_s, 0}, {-k_s * k_c2, k_c * k_c2, k_s2}, false, true, true, true},
};

TEST(DicomBesideDcm2niix, SameWorldPositionsValuesAndGradients) {
  if (!have_dcm2niix())
    GTEST_SKIP() << "dcm2niix is not installed (scripts/bootstrap installs it)";
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Series s;
    s.vendor = c.vendor;
    s.row = c.row;
    s.col = c.col;
    s.numbered_down = c.numbered_down;
    s.volume_fastest = c.volume_fastest;
    s.explicit_vr = c.explicit_vr;
    s.nested_sequences = c.vendor == Vendor::ge || c.vendor == Vendor::philips; // both length kinds
    s.pixel_spacing[0] = 1.5;
    s.pixel_spacing[1] = 2.0;
    s.slice_gap = 2.6;
    // Two b = 0 volumes, one of them between the weighted ones.
    s.b = {0, 1000, 1000, 1000, 0, 1000, 1000, 1000};
    const double r = 1 / std::sqrt(2.0);
    s.direction = {{0, 0, 0}, {r, 0, r}, {-r, 0, r}, {0, r, r}, {0, 0, 0}, {0, r, -r}, {r, r, 0}, {0.6, -0.8, 0}};
    const std::string dcm = tmp.file("dcm");
    fs::create_directories(dcm);
    if (c.enhanced)
      write_file(dcm + "/enhanced.dcm", s.enhanced());
    else
      s.write(dcm);

    Reference ref;
    std::string why;
    ASSERT_TRUE(convert_with_dcm2niix(tmp, dcm, ref, why)) << why;
    kub::dicom::DicomDwi dwi;
    std::string error;
    ASSERT_TRUE(kub::dicom::read_dicom_dwi(dcm, false, dwi, error)) << error;
    ASSERT_TRUE(dwi.dti && dwi.dti->ready == 1) << dwi.notes;
    const KubIntSize4D m = *dwi.volume->matrix_size;
    ASSERT_EQ(m.c, s.volumes());
    ASSERT_EQ(ref.image.dims[4], s.volumes());
    EXPECT_EQ(dwi.dti->num_So_channels, 2);

    // The scanner's position of voxel (0, 0, 0) of slice 0, in RAS.
    const Vec3 o = world(dwi.geometry, 0, 0, 0);
    EXPECT_NEAR(o[0], -s.origin[0], 1e-3);
    EXPECT_NEAR(o[1], -s.origin[1], 1e-3);
    EXPECT_NEAR(o[2], s.origin[2], 1e-3);
    EXPECT_NEAR(dwi.geometry.voxel_mm[2], 2.6, 1e-4);

    // Every voxel: the same place in dcm2niix's grid (to a twentieth of a voxel) holds the same value.
    const int32_t* rd = ref.image.dims;
    int off_grid = 0, different = 0;
    for (int32_t ch = 0; ch < m.c; ++ch) {
      const int32_t v = dwi.source_volumes[static_cast<size_t>(ch)];
      const int16_t*** a = const_cast<const int16_t***>(kub_array3d<int16_t>(dwi.volume.get(), ch));
      for (int32_t k = 0; k < m.z; ++k)
        for (int32_t j = 0; j < m.y; ++j)
          for (int32_t i = 0; i < m.x; ++i) {
            const Vec3 q = index_of(ref.image.geometry, world(dwi.geometry, i, j, k));
            const long qi = std::lround(q[0]), qj = std::lround(q[1]), qk = std::lround(q[2]);
            if (std::fabs(q[0] - qi) > 0.05 || std::fabs(q[1] - qj) > 0.05 || std::fabs(q[2] - qk) > 0.05 ||
                qi < 0 || qj < 0 || qk < 0 || qi >= rd[1] || qj >= rd[2] || qk >= rd[3]) {
              ++off_grid;
              continue;
            }
            const size_t at = ((static_cast<size_t>(v) * rd[3] + static_cast<size_t>(qk)) * rd[2] + static_cast<size_t>(qj)) *
                                  rd[1] +
                              static_cast<size_t>(qi);
            different += ref.image.voxels[at] != a[k][j][i];
            if (a[k][j][i] != s.value(v, k, j, i))
              ++different;
          }
    }
    EXPECT_EQ(off_grid, 0) << [&] {
      std::ostringstream o;
      for (int r = 0; r < 3; ++r) {
        for (int a = 0; a < 4; ++a)
          o << dwi.geometry.affine[r][a] << " ";
        o << "| ";
        for (int a = 0; a < 4; ++a)
          o << ref.image.geometry.affine[r][a] << " ";
        o << "\n";
      }
      o << rd[1] << " " << rd[2] << " " << rd[3] << "\n";
      return o.str();
    }();
    EXPECT_EQ(different, 0);

    // b values and directions, in the world, sign free.
    ASSERT_EQ(ref.bval.size(), static_cast<size_t>(s.volumes()));
    const bool ref_flip = det3(ref.image.geometry.affine) > 0;
    for (int32_t ch = 0; ch < m.c; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      const int32_t v = dwi.source_volumes[static_cast<size_t>(ch)];
      EXPECT_NEAR(dwi.dti->b_values[ch], ref.bval[static_cast<size_t>(v)], 1e-3);
      EXPECT_NEAR(dwi.dti->b_values[ch], s.b[static_cast<size_t>(v)], 1e-3);
      if (s.b[static_cast<size_t>(v)] == 0)
        continue;
      const KubVector3D g = dwi.dti->MPG_vectors[ch];
      const Vec3 ours = voxel_to_world_direction(dwi.geometry, {g.x, g.y, g.z});
      Vec3 rv = ref.bvec[static_cast<size_t>(v)];
      if (ref_flip)
        rv[0] = -rv[0];
      const Vec3 theirs = voxel_to_world_direction(ref.image.geometry, rv);
      const Vec3 lps = s.direction[static_cast<size_t>(v)];
      const Vec3 truth = unit({-lps[0], -lps[1], lps[2]});
      EXPECT_LT(angle_sign_free(ours, theirs), 2.0) << ours[0] << " " << ours[1] << " " << ours[2] << " vs "
                                                    << theirs[0] << " " << theirs[1] << " " << theirs[2];
      EXPECT_LT(angle_sign_free(ours, truth), 0.1);
    }
  }
}

} // namespace
