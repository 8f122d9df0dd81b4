// QC figures, the mosaic and the report pages.

#include "cohort/qc.h"

#include "base/parallel_run.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace kub::cohort {
namespace {

// Computes quality figures from fitted tensor maps and lays them out as a slice mosaic, table rows
// and HTML pages. One pass over the mask gives the means; the noise level and a short
// fibre-following test then add the signal-to-noise ratio and the gradient check. The test follows
// e1 as given and with each axis mirrored, and a clearly longer mean length under a mirror sets
// the flag that the rows and pages show. The text functions read finished figures and do no
// fitting or file access, so the figures must be computed first. Figures that cannot be determined
// travel as NaN and are printed as n/a.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // vsnprintf cuts the result at 4095 characters. Text that can grow, such as the point lists of a
  // plot or the body of a page, is therefore built by appending short pieces and not passed
  // through here as one argument.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// With two or more b=0 volumes the noise comes from their scatter in each mask voxel; with one it
// comes from the background. Both ways index the volume and the mask with the same i, so they must
// share size and voxel order. NaN means that no estimate was possible.
double noise_sigma(const KubDtiData* dti, const TensorMaps& m) {
  const size_t n = m.voxels();
  const int32_t b0 = dti->num_So_channels;
  if (b0 >= 2) {
    double var_sum = 0;
    int64_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!m.mask[i])
        continue;
      double s = 0, s2 = 0;
      for (int32_t c = 0; c < b0; ++c) {
        const double v = kub_channel<int16_t>(dti->volume, c)[i];
        s += v;
        s2 += v * v;
      }
      // Sample variance from the running sums, with b0 - 1 in the divisor. Values 100 and 104 give
      // s = 204 and s2 = 20816, so the variance is 20816 - 20808 = 8. Variances are averaged over
      // the voxels and the root is taken once at the end.
      var_sum += (s2 - s * s / b0) / (b0 - 1);
      ++count;
    }
    return count > 0 && var_sum > 0 ? std::sqrt(var_sum / static_cast<double>(count)) : NAN;
  }
  // One b=0 volume: the corners of the box, outside the mask, hold only noise.
  const int16_t* so = kub_channel<int16_t>(dti->volume, 0);
  // True within an eighth of the size from either end, and for at least one voxel. For size 64
  // that is 0 to 7 and 56 to 63. Since x, y and z must all pass, the voxels read form eight blocks
  // at the corners.
  auto corner = [](int32_t v, int32_t size) { return v < std::max(1, size / 8) || v >= size - std::max(1, size / 8); };
  double sum = 0;
  int64_t count = 0;
  for (int32_t z = 0; z < m.size[2]; ++z) {
    if (!corner(z, m.size[2]))
      continue;
    for (int32_t y = 0; y < m.size[1]; ++y) {
      if (!corner(y, m.size[1]))
        continue;
      for (int32_t x = 0; x < m.size[0]; ++x) {
        const size_t i = m.index(x, y, z);
        if (!corner(x, m.size[0]) || m.mask[i])
          continue;
        sum += std::max<int16_t>(so[i], 0);
        ++count;
      }
    }
  }
  // Too few background voxels, or a background that was set to zero, gives no usable estimate.
  if (count < 20 || sum <= 0)
    return NAN;
  // Magnitude noise without signal follows a Rayleigh distribution, whose mean is sigma times
  // sqrt(pi / 2); the factor here inverts that. A background mean of 10 gives sigma of about 7.98.
  return sum / static_cast<double>(count) * std::sqrt(2.0 / M_PI);
}

} // namespace

namespace {

// Length in voxels of the line that follows F·e1 from p in direction d0 (both signs of the seed taken by
// the caller): half-voxel steps, nearest voxel, until FA drops below the stop, the line bends more than
// 45 degrees in a step, or it leaves the volume.
double follow(const TensorMaps& m, const float sign[3], const float p0[3], const float d0[3]) {
  constexpr float step = 0.5f;
  // Bounds a line that runs in a closed loop: 400 steps of 0.5 voxel end it at 200 voxels.
  constexpr int32_t max_steps = 400;
  const size_t n = m.voxels();
  float p[3] = {p0[0], p0[1], p0[2]}, d[3] = {d0[0], d0[1], d0[2]};
  int32_t steps = 0;
  for (; steps < max_steps; ++steps) {
    for (int a = 0; a < 3; ++a)
      p[a] += step * d[a];
    int32_t v[3];
    for (int a = 0; a < 3; ++a) {
      v[a] = static_cast<int32_t>(std::lround(p[a]));
      // The position is checked before it is used as an index. The return value counts completed
      // steps only, so a line that fails on its first step has length 0.
      if (v[a] < 0 || v[a] >= m.size[a])
        return steps * step;
    }
    const size_t i = m.index(v[0], v[1], v[2]);
    // The negated comparison also stops the line at a voxel whose FA is NaN.
    if (!m.mask[i] || !(m.fa[i] >= kub_coherence_fa_stop))
      return steps * step;
    // The three components of e1 are stored as consecutive volumes, hence the offsets n and 2n.
    // Mirroring a component here stands in for a new fit with that gradient axis flipped, since
    // such a flip mirrors the tensor and leaves FA unchanged.
    float e[3] = {sign[0] * m.e1[i], sign[1] * m.e1[n + i], sign[2] * m.e1[2 * n + i]};
    float dot = e[0] * d[0] + e[1] * d[1] + e[2] * d[2];
    // An eigenvector has no sign of its own, so it is turned to agree with the direction of
    // travel. Without this the line could double back or be taken for a sharp bend.
    if (dot < 0) {
      for (float& c : e)
        c = -c;
      dot = -dot;
    }
    // 0.7071 is the cosine of 45 degrees. The product equals the cosine because both directions
    // are taken as unit vectors.
    if (dot < 0.7071f)
      return steps * step;
    std::copy(e, e + 3, d);
  }
  return steps * step;
}

} // namespace

// Returns the mean line length in mm for e1 as given, then with x, y and z mirrored. A wrong sign
// makes neighbouring directions disagree, so lines break off sooner; the right one gives the
// longest. All four cases use the same seeds, which makes them comparable. Without seeds all four
// scores stay 0.
std::array<double, 4> gradient_coherence(const TensorMaps& m, const float voxel_mm[3], int32_t threads) {
  std::array<double, 4> score{};
  const size_t n = m.voxels();
  std::vector<size_t> seeds;
  for (size_t i = 0; i < n; ++i)
    if (m.mask[i] && m.fa[i] >= kub_coherence_fa_min)
      seeds.push_back(i);
  // At most 5000 seeds, spread evenly over the volume's order.
  const size_t stride = std::max<size_t>(1, seeds.size() / 5000 + (seeds.size() % 5000 ? 1 : 0));
  double mm = 0;
  // Lengths are counted in voxels, so one mean voxel size converts them: 2 x 2 x 3 mm gives 2.33
  // mm per voxel. A missing or non-positive size counts as 1 mm.
  for (int a = 0; a < 3; ++a)
    mm += (voxel_mm && voxel_mm[a] > 0 ? voxel_mm[a] : 1.0f) / 3.0;
  // Seeds taken in turn by up to threads workers, each seed's lengths kept and summed in seed order.
  const size_t taken = (seeds.size() + stride - 1) / stride;
  // One worker for every 128 seeds, limited by threads and never fewer than one: 4000 seeds allow
  // up to 31.
  const int32_t workers =
      static_cast<int32_t>(std::clamp<size_t>(taken / 128, 1, static_cast<size_t>(std::max(threads, 1))));
  std::vector<std::array<double, 4>> per_seed(taken, std::array<double, 4>{});
  auto work = [&](int32_t w) {
    // Worker w takes seeds w, w + workers and so on, which spreads slow and fast regions among the
    // workers. No two of them write the same entry of per_seed, so no lock is needed.
    for (size_t t = static_cast<size_t>(w); t < taken; t += static_cast<size_t>(workers)) {
      const size_t i = seeds[t * stride];
      // Recovers x, y and z from the linear index, x fastest. In a 10 x 10 x 10 volume, i = 345
      // gives x = 5, y = 4, z = 3.
      const float p[3] = {static_cast<float>(i % static_cast<size_t>(m.size[0])),
                          static_cast<float>((i / static_cast<size_t>(m.size[0])) % static_cast<size_t>(m.size[1])),
                          static_cast<float>(i / (static_cast<size_t>(m.size[0]) * static_cast<size_t>(m.size[1])))};
      for (int f = 0; f < 4; ++f) {
        float sign[3] = {1, 1, 1};
        if (f > 0)
          sign[f - 1] = -1;
        const float d[3] = {sign[0] * m.e1[i], sign[1] * m.e1[n + i], sign[2] * m.e1[2 * n + i]};
        const float back[3] = {-d[0], -d[1], -d[2]};
        // The seed direction is mirrored in the same way as the directions inside follow;
        // otherwise the first step would already disagree with the field. The two halves together
        // make one line through the seed.
        per_seed[t][static_cast<size_t>(f)] = follow(m, sign, p, d) + follow(m, sign, p, back);
      }
    }
  };
  RunOptions options;
  options.name = coherence_run;
  options.warn_failed_start = false;
  options.caller_runs_last = true;
  run_parallel(workers, work, options);
  for (const auto& lengths : per_seed)
    for (size_t f = 0; f < 4; ++f)
      score[f] += lengths[f];
  const int64_t count = static_cast<int64_t>(taken);
  if (count > 0)
    for (double& s : score)
      s *= mm / static_cast<double>(count);
  return score;
}

// An empty mask leaves the means and the SNR at their defaults, which avoids a division by zero;
// the gradient test still runs and finds no seeds. The line count and mean length are not set
// here.
QcFigures compute_qc(const KubDtiData* dti, const TensorMaps& m, const float voxel_mm[3], int32_t threads) {
  QcFigures f;
  const size_t n = m.voxels();
  double fa = 0, md = 0, ad = 0, rd = 0, s0 = 0;
  int64_t negative = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!m.mask[i])
      continue;
    ++f.mask_voxels;
    fa += m.fa[i];
    md += m.md[i];
    ad += m.ad[i];
    rd += m.rd[i];
    s0 += m.s0[i];
    negative += m.negative[i];
  }
  if (f.mask_voxels > 0) {
    const double k = static_cast<double>(f.mask_voxels);
    f.fa_mean = fa / k;
    f.md_mean = md / k;
    f.ad_mean = ad / k;
    f.rd_mean = rd / k;
    f.negative_share = static_cast<double>(negative) / k;
    const double sigma = noise_sigma(dti, m);
    // Mean fitted b=0 signal over the mask divided by the noise level. An unknown or zero sigma
    // gives NaN, which qc_number later prints as n/a.
    f.snr_b0 = std::isfinite(sigma) && sigma > 0 ? s0 / k / sigma : NAN;
  }
  f.coherence = gradient_coherence(m, voxel_mm, threads);
  // The strict comparison lets the unflipped table win a tie, and the earlier axis win among equal
  // flips.
  f.best_flip = 0;
  for (int i = 1; i < 4; ++i)
    if (f.coherence[static_cast<size_t>(i)] > f.coherence[static_cast<size_t>(f.best_flip)])
      f.best_flip = i;
  f.flip_flagged =
      f.best_flip != 0 && f.coherence[static_cast<size_t>(f.best_flip)] > f.coherence[0] * (1.0 + kub_coherence_margin);
  // best_flip other than 0 therefore goes together with the flag. The text functions rely on this
  // when they use it to look up the axis name.
  if (!f.flip_flagged)
    f.best_flip = 0;
  return f;
}

// ---- mosaic ----

namespace {

enum class Axis { axial, coronal, sagittal };

// One slice as a tile: u to the right, v upward; colour: false grey FA, true colour FA.
RgbImage slice_tile(const TensorMaps& m, Axis axis, int32_t slice, bool colour, const float mm[3], double ppm) {
  int32_t ua = 0, va = 1; // voxel axes along the tile's u and v
  if (axis == Axis::coronal)
    ua = 0, va = 2;
  else if (axis == Axis::sagittal)
    ua = 1, va = 2;
  // Scaling by the voxel size in mm gives tiles true proportions even for uneven voxels. The lower
  // bound keeps a very thin axis at least one pixel wide.
  const int32_t w = std::max(1, static_cast<int32_t>(std::lround(m.size[ua] * mm[ua] * ppm)));
  const int32_t h = std::max(1, static_cast<int32_t>(std::lround(m.size[va] * mm[va] * ppm)));
  RgbImage tile(w, h);
  const size_t n = m.voxels();
  for (int32_t py = 0; py < h; ++py)
    for (int32_t px = 0; px < w; ++px) {
      int32_t v[3] = {0, 0, 0};
      // Takes the voxel under the pixel's centre. For 64 voxels over 128 pixels, pixel 0 falls at
      // 0.25 and pixel 127 at 63.75, so voxels 0 and 63 are read. The upper limit guards against
      // rounding.
      v[ua] = std::min(m.size[ua] - 1, static_cast<int32_t>((px + 0.5) / w * m.size[ua]));
      // Pixel rows run downwards while v runs upwards, so py is inverted and the top row shows the
      // highest voxel.
      v[va] = std::min(m.size[va] - 1, static_cast<int32_t>((h - 1 - py + 0.5) / h * m.size[va]));
      // The axes 0, 1 and 2 add up to 3, so this is the one not shown: a coronal tile uses 0 and
      // 2, which leaves 1. The slice number is an index along that axis.
      const int32_t sa = 3 - ua - va;
      v[sa] = slice;
      const size_t i = m.index(v[0], v[1], v[2]);
      const float fa = std::clamp(m.fa[i], 0.0f, 1.0f);
      uint8_t* p = tile.at(px, py);
      for (int c = 0; c < 3; ++c) {
        // Red, green and blue show the x, y and z parts of e1, dimmed by FA. The absolute value is
        // needed because the sign of e1 carries no meaning.
        const float value = colour ? std::fabs(m.e1[static_cast<size_t>(c) * n + i]) * fa : fa;
        p[c] = static_cast<uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
      }
    }
  return tile;
}

} // namespace

// Builds two rows of nine tiles, grey FA above colour FA, with three slices for each of three
// orientations. voxel_mm must point to three values here, unlike in gradient_coherence, which
// accepts null.
RgbImage qc_mosaic(const TensorMaps& m, const float voxel_mm[3]) {
  constexpr int32_t gap = 4;
  constexpr double longest_px = 160.0;
  float mm[3];
  double extent = 0;
  for (int a = 0; a < 3; ++a) {
    mm[a] = voxel_mm[a] > 0 ? voxel_mm[a] : 1.0f;
    extent = std::max(extent, static_cast<double>(m.size[a]) * mm[a]);
  }
  // One scale serves all tiles, so sizes can be compared between orientations. A longest side of
  // 128 mm gives 1.25 pixels per mm and thus 160 pixels.
  const double ppm = extent > 0 ? longest_px / extent : 1.0;
  const Axis axes[3] = {Axis::axial, Axis::coronal, Axis::sagittal};
  const int32_t slice_axis[3] = {2, 1, 0};
  const double at[3] = {0.35, 0.5, 0.65};
  std::vector<RgbImage> rows[2];
  for (int r = 0; r < 2; ++r)
    for (int a = 0; a < 3; ++a)
      for (double f : at) {
        const int32_t size = m.size[slice_axis[a]];
        // For 64 slices the fractions pick 22, 32 and 41. The clamp keeps the index inside the
        // axis.
        const int32_t slice = std::clamp(static_cast<int32_t>(f * size), 0, std::max(0, size - 1));
        rows[r].push_back(slice_tile(m, axes[a], slice, r == 1, mm, ppm));
      }
  // The tiles are measured before the image is allocated, because their sizes depend on the voxel
  // dimensions. The same gap and order must be used in the pasting loop below, or tiles would be
  // clipped at the edge.
  int32_t width = gap, height = gap;
  int32_t row_height[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    int32_t w = gap;
    for (const RgbImage& t : rows[r]) {
      w += t.width + gap;
      row_height[r] = std::max(row_height[r], t.height);
    }
    width = std::max(width, w);
    height += row_height[r] + gap;
  }
  RgbImage image(width, height, 0);
  int32_t y = gap;
  for (int r = 0; r < 2; ++r) {
    int32_t x = gap;
    for (const RgbImage& t : rows[r]) {
      // Tiles lower than the tallest one in the row are centred vertically.
      image.paste(t, x, y + (row_height[r] - t.height) / 2);
      x += t.width + gap;
    }
    y += row_height[r] + gap;
  }
  return image;
}

// ---- text ----

std::string qc_number(double v, int precision) {
  // NaN and infinity become n/a, so tables do not hold the differing spellings printf has for
  // them. The precision counts significant digits, not decimals.
  if (!std::isfinite(v))
    return "n/a";
  return format("%.*g", precision, v);
}

// The column order must match qc_tsv_row, which writes the same 17 fields. A new figure has to be
// added to both at the same place.
std::string qc_tsv_header() {
  return "participant_id\tsession_id\trun\tmask_voxels\tfa_mean\tmd_mean\tad_mean\trd_mean\tsnr_b0\t"
         "negative_eigenvalue_share\tcoherence_none_mm\tcoherence_x_mm\tcoherence_y_mm\tcoherence_z_mm\tgradient_"
         "check\t"
         "lines\tmean_length_mm";
}

std::string
qc_tsv_row(const std::string& participant, const std::string& session, const std::string& run, const QcFigures& f) {
  std::string row = participant + "\t" + (session.empty() ? "n/a" : session) + "\t" + run;
  row += format("\t%lld", static_cast<long long>(f.mask_voxels));
  for (double v : {f.fa_mean, f.md_mean, f.ad_mean, f.rd_mean, f.snr_b0, f.negative_share})
    row += "\t" + qc_number(v, 6);
  for (double v : f.coherence)
    row += "\t" + qc_number(v, 6);
  // Gives ok or flip- followed by the axis name. best_flip is read only when the flag is set.
  row += std::string("\t") + (f.flip_flagged ? std::string("flip-") + kub_flip_names[f.best_flip] : "ok");
  // A negative line count means no tracking result, and both columns are then n/a. A count of 0 is
  // a real result and is printed.
  row += f.lines >= 0 ? format("\t%d\t%s", f.lines, qc_number(f.mean_length_mm, 6).c_str()) : "\tn/a\tn/a";
  return row;
}

std::string html_escape(const std::string& s) {
  std::string o;
  // Works one character at a time on the input, so the ampersands it writes are not escaped again.
  // Single quotes pass through unchanged, hence attribute values built with this must be in double
  // quotes.
  for (char c : s) {
    switch (c) {
    case '&':
      o += "&amp;";
      break;
    case '<':
      o += "&lt;";
      break;
    case '>':
      o += "&gt;";
      break;
    case '"':
      o += "&quot;";
      break;
    default:
      o += c;
    }
  }
  return o;
}

namespace {

// This is a printf format with one %s for the title, so a literal percent sign in the styles must
// be doubled, as in 100%%. The title must arrive escaped, and the filled-in head has to fit the
// buffer in format.
const char* const page_head =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>%s</title>\n"
    "<style>\n"
    "body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fff; }\n"
    "table { border-collapse: collapse; margin: 0.5em 0 1em 0; }\n"
    "td, th { border: 1px solid #bbb; padding: 0.2em 0.6em; text-align: left; }\n"
    "th { background: #eee; }\n"
    ".flag { color: #fff; background: #b00020; padding: 0.3em 0.6em; font-weight: bold; }\n"
    ".ok { color: #0a5a0a; }\n"
    ".missing { color: #b00020; font-weight: bold; }\n"
    "img.mosaic { display: block; max-width: 100%%; background: #000; }\n"
    "img.thumb { height: 64px; background: #000; }\n"
    "</style>\n"
    "<script>\n"
    "function ryxImageLoaded(img) {\n"
    "  img.dataset.state = img.naturalWidth > 0 ? 'loaded' : 'missing';\n"
    "  img.dataset.size = img.naturalWidth + 'x' + img.naturalHeight;\n"
    "}\n"
    "function ryxImageMissing(img) {\n"
    "  img.dataset.state = 'missing';\n"
    "  var p = document.createElement('p');\n"
    "  p.className = 'missing';\n"
    "  p.textContent = 'Picture missing: ' + img.getAttribute('src');\n"
    "  img.parentNode.insertBefore(p, img);\n"
    "}\n"
    "</script>\n"
    "</head>\n<body>\n";

std::string image_tag(const std::string& href, const std::string& alt, const char* cls) {
  // The two handlers call functions defined in page_head, so the tag works only on pages that
  // start with it. cls is written as given and should be a fixed class name.
  return "<img class=\"" + std::string(cls) + "\" src=\"" + html_escape(href) + "\" alt=\"" + html_escape(alt) +
         "\" onload=\"ryxImageLoaded(this)\" onerror=\"ryxImageMissing(this)\">";
}

std::string gradient_text(const QcFigures& f) {
  // Returns plain text; qc_subject_page escapes it before it goes into the page.
  if (f.flip_flagged)
    return format("Gradient table: with the %s axis flipped the fibres run longer (mean line %.1f mm against %.1f mm "
                  "as given); check the sign of that axis of the bvecs.",
                  kub_flip_names[f.best_flip],
                  f.coherence[static_cast<size_t>(f.best_flip)],
                  f.coherence[0]);
  return format("Gradient table: coherent as given (mean line %.1f mm; flipped x %.1f, y %.1f, z %.1f mm).",
                f.coherence[0],
                f.coherence[1],
                f.coherence[2],
                f.coherence[3]);
}

} // namespace

// Draws the mean as a line over a band of one standard deviation to either side. scale changes
// only the displayed units, for example 1000 for diffusivities. With fewer than two nodes just the
// title is drawn, since the horizontal spacing divides by n - 1.
std::string profile_svg(const Profile& profile, const std::string& title, double scale) {
  constexpr double w = 480, h = 170, left = 56, right = 12, top = 24, bottom = 30;
  const size_t n = profile.nodes.size();
  std::string svg = format("<svg class=\"profile\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                           "xmlns=\"http://www.w3.org/2000/svg\" role=\"img\">\n",
                           w,
                           h,
                           w,
                           h);
  svg += format("<text x=\"%.0f\" y=\"16\" font-size=\"13\">%s (%d lines)</text>\n",
                left,
                html_escape(title).c_str(),
                profile.lines);
  if (n < 2)
    return svg + "</svg>\n";
  double lo = 1e300, hi = -1e300;
  for (const ProfileNode& p : profile.nodes) {
    lo = std::min(lo, (p.mean - p.sd) * scale);
    hi = std::max(hi, (p.mean + p.sd) * scale);
  }
  // The axis includes 0 so that small changes are not blown up. If all values are 0 the range
  // would be empty, and hi = 1 keeps the division in y defined.
  lo = std::min(lo, 0.0);
  if (!(hi > lo))
    hi = lo + 1;
  auto x = [&](size_t k) { return left + (w - left - right) * static_cast<double>(k) / static_cast<double>(n - 1); };
  // Takes a value in the map's own units and applies scale itself. SVG counts downwards, so hi
  // lands on the top edge and lo on the bottom edge.
  auto y = [&](double v) { return top + (h - top - bottom) * (1.0 - (v * scale - lo) / (hi - lo)); };
  std::string band, line;
  for (size_t k = 0; k < n; ++k)
    band += format("%.1f,%.1f ", x(k), y(profile.nodes[k].mean + profile.nodes[k].sd));
  // The band is one closed shape: the upper edge from left to right, then the lower edge back. The
  // test before the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t k = n; k-- > 0;)
    band += format("%.1f,%.1f ", x(k), y(profile.nodes[k].mean - profile.nodes[k].sd));
  for (size_t k = 0; k < n; ++k)
    line += format("%.1f,%.1f ", x(k), y(profile.nodes[k].mean));
  svg += format("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"#fafafa\" stroke=\"#999\"/>\n",
                left,
                top,
                w - left - right,
                h - top - bottom);
  svg += "<polygon points=\"" + band + "\" fill=\"#9ecae1\" fill-opacity=\"0.7\"/>\n";
  svg += "<polyline points=\"" + line + "\" fill=\"none\" stroke=\"#08519c\" stroke-width=\"2\"/>\n";
  // lo and hi are already scaled, so they are divided by scale before y multiplies again. The 4
  // pixels bring the text level with its value.
  for (double v : {lo, 0.5 * (lo + hi), hi})
    svg += format("<text x=\"%.0f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">%.3g</text>\n",
                  left - 4,
                  y(v / scale) + 4,
                  v);
  svg += format("<text x=\"%.0f\" y=\"%.0f\" font-size=\"11\">node 0</text>\n", left, h - 10);
  svg += format(
      "<text x=\"%.0f\" y=\"%.0f\" font-size=\"11\" text-anchor=\"end\">node %zu</text>\n", w - right, h - 10, n - 1);
  return svg + "</svg>\n";
}

// One section per run, in the order given. Names, labels and links are escaped where they enter
// the markup, so callers must pass them raw or they would be escaped twice.
std::string qc_subject_page(const std::string& participant, const std::vector<QcRunReport>& runs) {
  std::string page = format(page_head, html_escape("Ryx QC: " + participant).c_str());
  page += "<h1>" + html_escape(participant) + "</h1>\n";
  page += "<p><a href=\"group.html\">All subjects</a></p>\n";
  for (const QcRunReport& r : runs) {
    const QcFigures& f = r.figures;
    page += "<section>\n<h2>" + html_escape(r.run) + "</h2>\n";
    page += std::string("<p class=\"") + (f.flip_flagged ? "flag" : "ok") + "\">" + html_escape(gradient_text(f)) +
            "</p>\n";
    page += "<p>FA (top row) and colour FA (bottom row): axial, coronal and sagittal slices at 35, 50 and 65 %.</p>\n";
    page += image_tag(r.mosaic_href, "FA and colour FA of " + r.run, "mosaic") + "\n";
    page += "<table>\n";
    // Escapes both cells, so values must be plain text here; markup would show up literally.
    auto row = [&page](const std::string& k, const std::string& v) {
      page += "<tr><th>" + html_escape(k) + "</th><td>" + html_escape(v) + "</td></tr>\n";
    };
    row("Voxels fitted", format("%lld", static_cast<long long>(f.mask_voxels)));
    row("Mean FA", qc_number(f.fa_mean));
    row("Mean MD (x1k mm²/s)", qc_number(f.md_mean * 1000.0));
    row("Mean AD (x1k mm²/s)", qc_number(f.ad_mean * 1000.0));
    row("Mean RD (x1k mm²/s)", qc_number(f.rd_mean * 1000.0));
    row("b=0 SNR", qc_number(f.snr_b0));
    row("Negative eigenvalues", qc_number(f.negative_share * 100.0) + " % of fitted voxels");
    row("Mean line (mm) as given / x / y / z flipped",
        qc_number(f.coherence[0]) + " / " + qc_number(f.coherence[1]) + " / " + qc_number(f.coherence[2]) + " / " +
            qc_number(f.coherence[3]));
    if (f.lines >= 0)
      row("Tracked lines", format("%d, mean length %s mm", f.lines, qc_number(f.mean_length_mm).c_str()));
    page += "</table>\n";
    for (const auto& [name, profile] : r.profiles) {
      // Any name other than fa is labelled MD and multiplied by 1000, so a further kind of map
      // needs a case of its own here.
      const bool diffusivity = name != "fa";
      page += "<figure>\n" +
              profile_svg(profile,
                          "Along-tract " + std::string(diffusivity ? "MD (x1k mm²/s)" : "FA"),
                          diffusivity ? 1000.0 : 1.0) +
              "</figure>\n";
    }
    if (!r.outputs.empty()) {
      page += "<ul>\n";
      for (const auto& [label, href] : r.outputs)
        page += "<li><a href=\"" + html_escape(href) + "\">" + html_escape(label) + "</a></li>\n";
      page += "</ul>\n";
    }
    page += "</section>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

// Lists all runs in one table, with the failures above it so that runs without a row are still
// seen. The order of the cells below must follow the header row.
std::string qc_group_page(const std::vector<QcGroupRow>& rows, const std::vector<std::string>& failures) {
  std::string page = format(page_head, "Ryx QC: all subjects");
  int flagged = 0;
  for (const QcGroupRow& r : rows)
    flagged += r.figures.flip_flagged ? 1 : 0;
  page += "<h1>All subjects</h1>\n";
  page += format("<p>%zu runs, %d with a suspicious gradient table.</p>\n", rows.size(), flagged);
  if (!failures.empty()) {
    page += "<ul class=\"missing\">\n";
    for (const std::string& f : failures)
      page += "<li>" + html_escape(f) + "</li>\n";
    page += "</ul>\n";
  }
  page += "<table>\n<tr><th>Run</th><th>Picture</th><th>Mean FA</th><th>Mean MD (x1k)</th><th>b=0 SNR</th>"
          "<th>Negative eigenvalues (%)</th><th>Gradient table</th><th>Lines</th></tr>\n";
  for (const QcGroupRow& r : rows) {
    const QcFigures& f = r.figures;
    page += "<tr><td><a href=\"" + html_escape(r.page_href) + "\">" + html_escape(r.run) + "</a></td>";
    page += "<td>" + image_tag(r.mosaic_href, "FA and colour FA of " + r.run, "thumb") + "</td>";
    page += "<td>" + qc_number(f.fa_mean) + "</td><td>" + qc_number(f.md_mean * 1000.0) + "</td><td>" +
            qc_number(f.snr_b0) + "</td><td>" + qc_number(f.negative_share * 100.0) + "</td>";
    // The question mark presents the flip as a suspicion, since it rests on line lengths alone.
    page += f.flip_flagged ? std::string("<td class=\"flag\">flip ") + kub_flip_names[f.best_flip] + "?</td>"
                           : std::string("<td class=\"ok\">ok</td>");
    page += "<td>" + (f.lines >= 0 ? format("%d", f.lines) : std::string("n/a")) + "</td></tr>\n";
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

} // namespace kub::cohort
