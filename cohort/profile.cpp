// Along-tract profiles.

#include "cohort/profile.h"

#include "base/parallel_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace kub::cohort {
namespace {

// Turns a bundle of lines into the mean and spread of scalar maps along its length. Lines are
// resampled to a common node count and turned to run one way, then every line gets a Gaussian
// weight at each node from the scatter of the points there. Maps are sampled at those points and
// averaged with the weights. Oriented lines and weights form a frame that has to be made first and
// is read, not changed, by the map step. Sampling works in voxel indices, so lines in millimetres
// must go through the inverse affine beforehand, and the table writer maps positions back.
double dist2(const KubVector3D& a, const KubVector3D& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

// Mean line of already resampled lines.
cli::TrackLine mean_line(const std::vector<cli::TrackLine>& lines) {
  // The first line sets the node count, so the list must not be empty and no line may be shorter.
  // oriented_lines drops the empty lines before it calls this. Sums are held in double so that
  // adding many float coordinates loses little.
  const size_t n = lines.front().size();
  std::vector<double> s(3 * n, 0.0);
  for (const auto& l : lines)
    for (size_t k = 0; k < n; ++k) {
      s[3 * k] += l[k].x;
      s[3 * k + 1] += l[k].y;
      s[3 * k + 2] += l[k].z;
    }
  cli::TrackLine m(n);
  const double c = static_cast<double>(lines.size());
  for (size_t k = 0; k < n; ++k)
    m[k] = {
        static_cast<float>(s[3 * k] / c), static_cast<float>(s[3 * k + 1] / c), static_cast<float>(s[3 * k + 2] / c)};
  return m;
}

// Inverse of a 3 × 3 symmetric matrix (a b c / b d e / c e f); false when singular.
bool invert3(const double m[3][3], double inv[3][3]) {
  // All nine entries are expanded by cofactors without using symmetry. That matters because
  // lines_to_voxels passes the matrix part of an affine here, which need not be symmetric.
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // Written as a negated comparison so that a NaN determinant also counts as singular. inv is left
  // unset in that case, so callers must test the result before they read it.
  if (!(std::fabs(det) > 1e-30))
    return false;
  inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return true;
}

} // namespace

// Gives eight corners and weights that sum to 1, up to rounding, so a caller can apply one
// location to several volumes on the same grid. Every size must be at least 1, since std::clamp
// needs an upper bound no lower than 0.
GridPoint locate_on_grid(const int32_t size[3], const KubVector3D& p) {
  const float c[3] = {p.x, p.y, p.z};
  size_t i0[3], i1[3];
  float f[3];
  for (int a = 0; a < 3; ++a) {
    // NaN and infinite coordinates become 0 before the clamp, because converting a NaN to an
    // integer below would be undefined. Points outside the grid take the value at the nearest
    // face.
    const float v = std::clamp(std::isfinite(c[a]) ? c[a] : 0.0f, 0.0f, static_cast<float>(size[a] - 1));
    const int32_t lo = static_cast<int32_t>(v);
    i0[a] = static_cast<size_t>(lo);
    // On the last voxel both corners coincide. With size 10, v = 2.25 gives corners 2 and 3 with
    // fraction 0.25, while v = 9 gives corners 9 and 9 with fraction 0, so no index passes the
    // end.
    i1[a] = static_cast<size_t>(std::min(lo + 1, size[a] - 1));
    f[a] = v - static_cast<float>(lo);
  }
  const size_t nx = static_cast<size_t>(size[0]), nxy = nx * static_cast<size_t>(size[1]);
  GridPoint g;
  for (int k = 0; k < 8; ++k) {
    // The bits of k choose the upper corner: bit 0 for x, bit 1 for y, bit 2 for z. So k = 5 is
    // upper x, lower y, upper z. The weights below must use the same bits.
    g.index[k] = (k & 4 ? i1[2] : i0[2]) * nxy + (k & 2 ? i1[1] : i0[1]) * nx + (k & 1 ? i1[0] : i0[0]);
    g.weight[k] = (k & 1 ? f[0] : 1 - f[0]) * (k & 2 ? f[1] : 1 - f[1]) * (k & 4 ? f[2] : 1 - f[2]);
  }
  return g;
}

float ScalarMap::sample(const KubVector3D& p) const {
  const GridPoint g = locate_on_grid(size, p);
  float r = 0;
  for (int k = 0; k < 8; ++k)
    r += g.weight[k] * values[g.index[k]];
  return r;
}

cli::TrackLine resample_line(const cli::TrackLine& line, int32_t n) {
  if (line.size() < 2 || n < 2)
    return {};
  // arc[i] is the length from the first point to point i. It never decreases, which lets the
  // search below move forward only.
  std::vector<double> arc(line.size(), 0.0);
  for (size_t i = 1; i < line.size(); ++i)
    arc[i] = arc[i - 1] + std::sqrt(dist2(line[i], line[i - 1]));
  const double total = arc.back();
  // Rejects a line whose points all coincide, and also one with a NaN or infinite coordinate, as
  // its total is then not a finite positive number.
  if (!(total > 0) || !std::isfinite(total))
    return {};
  cli::TrackLine out(static_cast<size_t>(n));
  size_t seg = 1;
  for (int32_t k = 0; k < n; ++k) {
    const double s = total * k / (n - 1);
    // seg carries over from node to node because s only grows. With arc 0, 1, 4 and n = 3, node 1
    // has s = 2, so seg moves to 2 and t = (2 - 1) / 3. The bound on seg keeps the last node in
    // the last segment even if rounding puts s past the end.
    while (seg + 1 < line.size() && arc[seg] < s)
      ++seg;
    const double len = arc[seg] - arc[seg - 1];
    // Repeated points at the start give a segment of zero length; t = 0 then avoids a division by
    // zero.
    const double t = len > 0 ? std::clamp((s - arc[seg - 1]) / len, 0.0, 1.0) : 0.0;
    const KubVector3D& a = line[seg - 1];
    const KubVector3D& b = line[seg];
    out[static_cast<size_t>(k)] = {static_cast<float>(a.x + t * (b.x - a.x)),
                                   static_cast<float>(a.y + t * (b.y - a.y)),
                                   static_cast<float>(a.z + t * (b.z - a.z))};
  }
  return out;
}

namespace {

// Runs body(first, last) over [0, count) split into up to threads consecutive parts of at least grain.
template <class Body> void split_work(size_t count, int32_t threads, const Body& body, size_t grain = 64) {
  // The grain limits the number of parts, so small jobs stay on the calling thread: 1000 lines
  // with grain 256 and 8 threads make 3 parts. A count of 0 gives one call with an empty range.
  const size_t k = std::max<size_t>(
      1, std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), count / std::max<size_t>(grain, 1)));
  if (k == 1) {
    body(size_t{0}, count);
    return;
  }
  const size_t part = (count + k - 1) / k;
  RunOptions options;
  options.name = profile_run;
  options.warn_failed_start = false;
  options.caller_runs_last = true;
  run_parallel(
      static_cast<int32_t>(k),
      [&](int32_t w) {
        // Both ends are clamped because rounding part up can use up the items early. For 10 items
        // in 7 parts, part is 2, so workers 5 and 6 get the empty range 10 to 10.
        const size_t first = std::min(count, static_cast<size_t>(w) * part), last = std::min(count, first + part);
        body(first, last);
      },
      options);
}

// Reverses the lines that lie nearer to ref backwards than forwards.
void orient_to(std::vector<cli::TrackLine>& lines, const cli::TrackLine& ref, int32_t threads) {
  // The lines must have as many points as ref, because l[n - 1 - k] reads them from the far end
  // without a check.
  const size_t n = ref.size();
  split_work(
      lines.size(),
      threads,
      [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
          cli::TrackLine& l = lines[i];
          double forward = 0, backward = 0;
          for (size_t k = 0; k < n; ++k) {
            forward += dist2(l[k], ref[k]);
            backward += dist2(l[n - 1 - k], ref[k]);
          }
          // A tie keeps the present direction. Points 0, 1, 2 on one axis against a ref of 2, 1, 0
          // give forward = 8 and backward = 0, so the line is reversed.
          if (backward < forward)
            std::reverse(l.begin(), l.end());
        }
      },
      256);
}

} // namespace

std::vector<cli::TrackLine> oriented_lines(const std::vector<cli::TrackLine>& lines, int32_t n, int32_t threads) {
  // Sized up front so that each worker writes its own slots without a lock. Empty results are
  // taken out afterwards in one thread, which keeps the input order.
  std::vector<cli::TrackLine> resampled(lines.size());
  split_work(
      lines.size(),
      threads,
      [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
          resampled[i] = resample_line(lines[i], n);
      },
      256);
  std::vector<cli::TrackLine> out;
  out.reserve(lines.size());
  for (auto& r : resampled)
    if (!r.empty())
      out.push_back(std::move(r));
  if (out.empty())
    return out;
  const cli::TrackLine first = out.front();
  orient_to(out, first, threads);
  // The first line may be a stray, so its direction serves only as a start. The mean is then taken
  // twice, the second time from lines the first pass has already turned. It is computed before the
  // workers start and stays fixed during a pass.
  for (int pass = 0; pass < 2; ++pass)
    orient_to(out, mean_line(out), threads);
  // The mean line starts at its lower end along its longest extent.
  const cli::TrackLine m = mean_line(out);
  const KubVector3D d{m.back().x - m.front().x, m.back().y - m.front().y, m.back().z - m.front().z};
  const float ad[3] = {std::fabs(d.x), std::fabs(d.y), std::fabs(d.z)};
  // Picks the axis with the largest end-to-end shift of the mean line; ties go to the earlier
  // axis. A shift of (-3, 10, -40) picks z, and as -40 is negative all lines are reversed
  // together, which keeps them aligned with one another.
  const int axis = ad[0] >= ad[1] && ad[0] >= ad[2] ? 0 : (ad[1] >= ad[2] ? 1 : 2);
  const float along = axis == 0 ? d.x : axis == 1 ? d.y : d.z;
  if (along < 0)
    for (auto& l : out)
      std::reverse(l.begin(), l.end());
  return out;
}

ProfileFrame profile_frame(const std::vector<cli::TrackLine>& lines, int32_t n, int32_t threads) {
  ProfileFrame f;
  f.lines = oriented_lines(lines, n, threads);
  if (f.lines.empty())
    return f;
  f.nodes = n;
  const std::vector<cli::TrackLine>& ol = f.lines;
  const size_t count = ol.size();
  f.weights.assign(static_cast<size_t>(n) * count, 0.0);
  f.centre.assign(static_cast<size_t>(n), KubVector3D{0, 0, 0});
  // Each node fills its own row of weights and its own centre, and sums over the lines in a fixed
  // order, so the split among workers does not alter the result.
  split_work(
      static_cast<size_t>(n),
      threads,
      [&](size_t first, size_t last) {
        for (size_t k = first; k < last; ++k) {
          double mu[3] = {0, 0, 0};
          for (const auto& l : ol) {
            mu[0] += l[k].x;
            mu[1] += l[k].y;
            mu[2] += l[k].z;
          }
          for (double& c : mu)
            c /= static_cast<double>(count);
          double cov[3][3] = {};
          for (const auto& l : ol) {
            const double d[3] = {l[k].x - mu[0], l[k].y - mu[1], l[k].z - mu[2]};
            for (int i = 0; i < 3; ++i)
              for (int j = 0; j < 3; ++j)
                cov[i][j] += d[i] * d[j];
          }
          // The trace is taken before the diagonal is changed, so all three axes get the same
          // addition. Variances 4, 4 and 0 give 8, and 0.008001 is added to each.
          const double trace = (cov[0][0] + cov[1][1] + cov[2][2]) / static_cast<double>(count);
          for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
              cov[i][j] /= static_cast<double>(count);
            cov[i][i] += 1e-3 * trace + 1e-6; // keeps a flat or single-line node invertible
          }
          double inv[3][3];
          // A single line has no spread to measure. Its m2 stays 0 and its weight becomes 1, as do
          // the raw weights of all lines if the inversion fails.
          const bool weighted = count > 1 && invert3(cov, inv);
          double* w = f.weights.data() + k * count;
          double wsum = 0;
          for (size_t i = 0; i < count; ++i) {
            double m2 = 0;
            if (weighted) {
              const KubVector3D& q = ol[i][k];
              const double d[3] = {q.x - mu[0], q.y - mu[1], q.z - mu[2]};
              for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                  m2 += d[a] * inv[a][b] * d[b];
            }
            w[i] = std::exp(-0.5 * m2);
            wsum += w[i];
          }
          // Reached when every exponential underflows to 0 or the sum is NaN. Equal weights then
          // keep the division below defined and the row summing to 1.
          if (!(wsum > 0)) {
            std::fill(w, w + count, 1.0);
            wsum = static_cast<double>(count);
          }
          double px = 0, py = 0, pz = 0;
          for (size_t i = 0; i < count; ++i) {
            w[i] /= wsum;
            px += w[i] * ol[i][k].x;
            py += w[i] * ol[i][k].y;
            pz += w[i] * ol[i][k].z;
          }
          f.centre[k] = {static_cast<float>(px), static_cast<float>(py), static_cast<float>(pz)};
        }
      },
      1);
  return f;
}

// All maps must have the grid of maps[0], as its size alone is used to locate the points. An empty
// frame still returns one Profile per map, without nodes.
std::vector<Profile> profile_on(const ProfileFrame& f, const std::vector<ScalarMap>& maps, int32_t threads) {
  std::vector<Profile> out(maps.size());
  if (f.lines.empty() || maps.empty())
    return out;
  const size_t count = f.lines.size(), m = maps.size();
  for (Profile& p : out) {
    p.lines = static_cast<int32_t>(count);
    p.nodes.resize(static_cast<size_t>(f.nodes));
  }
  split_work(
      static_cast<size_t>(f.nodes),
      threads,
      [&](size_t first, size_t last) {
        // Holds each line's value for each map at the current node. It belongs to one worker and
        // is reused, since every entry is overwritten at the next node.
        std::vector<double> v(count * m);
        for (size_t k = first; k < last; ++k) {
          const double* w = f.weights.data() + k * count;
          std::vector<double> mean(m, 0.0);
          for (size_t i = 0; i < count; ++i) {
            const GridPoint g = locate_on_grid(maps[0].size, f.lines[i][k]);
            for (size_t j = 0; j < m; ++j) {
              float r = 0;
              for (int c = 0; c < 8; ++c)
                r += g.weight[c] * maps[j].values[g.index[c]];
              v[i * m + j] = r;
              mean[j] += w[i] * r;
            }
          }
          // The spread needs the finished mean, hence the second pass over the stored values. The
          // weights sum to 1, so there is no further division: values 0.2 and 0.4 at weight 0.5
          // each give mean 0.3, variance 0.01 and sd 0.1.
          for (size_t j = 0; j < m; ++j) {
            double var = 0;
            for (size_t i = 0; i < count; ++i)
              var += w[i] * (v[i * m + j] - mean[j]) * (v[i * m + j] - mean[j]);
            ProfileNode& node = out[j].nodes[k];
            node.mean = mean[j];
            node.sd = std::sqrt(var);
            node.position = f.centre[k];
          }
        }
      },
      1);
  return out;
}

Profile profile_on(const ProfileFrame& f, const ScalarMap& map, int32_t threads) {
  // front() is valid even for an empty frame, because the result has one entry per map whatever
  // the frame holds.
  return profile_on(f, std::vector<ScalarMap>{map}, threads).front();
}

Profile along_tract_profile(const std::vector<cli::TrackLine>& lines, const ScalarMap& map, int32_t n) {
  return profile_on(profile_frame(lines, n), map);
}

std::string profile_tsv(const Profile& profile, const cli::NiftiGeometry& geometry) {
  std::string text = std::string(kub_profile_tsv_header) + "\n";
  char buf[256];
  for (size_t k = 0; k < profile.nodes.size(); ++k) {
    const ProfileNode& n = profile.nodes[k];
    // Node positions are in voxel indices, so the lines behind the profile must have been in the
    // frame of this same geometry.
    const KubVector3D r = cli::voxel_to_ras(geometry, n.position);
    std::snprintf(buf,
                  sizeof buf,
                  "%zu\t%.7g\t%.7g\t%d\t%.4f\t%.4f\t%.4f\n",
                  k,
                  n.mean,
                  n.sd,
                  profile.lines,
                  static_cast<double>(r.x),
                  static_cast<double>(r.y),
                  static_cast<double>(r.z));
    text += buf;
  }
  return text;
}

// Undoes the affine by removing the offset and then applying the inverse matrix. With 2 mm voxels
// and an offset of -90, x = -80 becomes (-80 + 90) / 2 = 5. Line and point order are kept, and
// empty lines stay in the list.
std::vector<cli::TrackLine> lines_to_voxels(const std::vector<cli::TrackLine>& lines_mm, const cli::NiftiGeometry& g) {
  double m[3][3], inv[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      m[r][c] = g.affine[r][c];
  // When the matrix cannot be inverted, plain scaling by the voxel size replaces it, for example
  // 0.5 for 2 mm. The floor of 1e-6 prevents a division by zero.
  if (!invert3(m, inv))
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        inv[r][c] = r == c ? 1.0 / std::max(1e-6f, g.voxel_mm[r]) : 0.0;
  const bool has = g.has_affine || g.affine[0][0] != 0 || g.affine[1][1] != 0;
  std::vector<cli::TrackLine> out;
  out.reserve(lines_mm.size());
  for (const auto& l : lines_mm) {
    cli::TrackLine v;
    v.reserve(l.size());
    for (const auto& p : l) {
      const double d[3] = {
          p.x - (has ? g.affine[0][3] : 0), p.y - (has ? g.affine[1][3] : 0), p.z - (has ? g.affine[2][3] : 0)};
      v.push_back({static_cast<float>(inv[0][0] * d[0] + inv[0][1] * d[1] + inv[0][2] * d[2]),
                   static_cast<float>(inv[1][0] * d[0] + inv[1][1] * d[1] + inv[1][2] * d[2]),
                   static_cast<float>(inv[2][0] * d[0] + inv[2][1] * d[1] + inv[2][2] * d[2])});
    }
    out.push_back(std::move(v));
  }
  return out;
}

} // namespace kub::cohort
