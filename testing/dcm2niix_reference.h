#pragma once
// Test support: dcm2niix, the reference DICOM converter, run as a child process that is killed and
// reaped on every exit path, its NIfTI and FSL gradient files read back, and the geometry helpers
// that compare two images in the world (RAS) frame.

#include "formats/nifti_io.h"
#include "testing/dicom_writer.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kub_test::dicom {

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

inline bool have_dcm2niix() { return ::system("command -v dcm2niix > /dev/null 2>&1") == 0; }

inline std::vector<std::vector<double>> read_rows(const std::string& path) {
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

// Runs dcm2niix on directory, its output in scratch/ref; false with a message when it fails.
inline bool convert_with_dcm2niix(const std::string& scratch, const std::string& directory, Reference& ref, std::string& why) {
  namespace fs = std::filesystem;
  const std::string out = scratch + "/ref", log_path = scratch + "/dcm2niix.log";
  fs::create_directories(out);
  Child child({"dcm2niix", "-z", "n", "-b", "n", "-f", "ref", "-o", out, directory}, log_path);
  const int status = child.wait(std::chrono::seconds(60));
  std::ifstream log(log_path);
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

inline double det3(const double a[4][4]) {
  return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
         a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// RAS position of a voxel index.
inline Vec3 world(const kub::cli::NiftiGeometry& g, double i, double j, double k) {
  Vec3 r;
  for (int a = 0; a < 3; ++a)
    r[a] = g.affine[a][0] * i + g.affine[a][1] * j + g.affine[a][2] * k + g.affine[a][3];
  return r;
}

// Voxel index of a RAS position (inverse of the 3 x 3 part by cofactors).
inline Vec3 index_of(const kub::cli::NiftiGeometry& g, const Vec3& p) {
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
inline Vec3 voxel_to_world_direction(const kub::cli::NiftiGeometry& g, const Vec3& v) {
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

inline double angle_sign_free(const Vec3& a, const Vec3& b) {
  const double c = std::fabs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
  return std::acos(std::min(1.0, c)) * 180.0 / M_PI;
}

inline Vec3 unit(Vec3 v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}

} // namespace kub_test::dicom
