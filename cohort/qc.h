#pragma once
// Quality figures of one DWI run, its picture and the HTML reports, all without a display.
//
// Gradient table check: a sign error on one axis of the table mirrors every principal direction on that
// axis (FA and the tensors' shapes stay the same), so lines that follow the directions stop early where
// fibres bend. For each candidate flip F (none, x, y, z) lines follow F·e1 both ways from anisotropic
// voxels (nearest voxel, half-voxel steps, stopping at low FA or a bend over 45 degrees); the mean line
// length in mm is the coherence of F. A flip whose coherence beats the table as given by more than the
// margin is flagged. (Flipping x is the same as flipping y and z together, so the four candidates cover
// every single-axis sign error.)
//
// b=0 SNR: mean b=0 signal in the mask over the noise sigma, the sigma from the spread across b=0
// volumes when there are several, else from the background (Rayleigh mean: sigma = mean · sqrt(2/pi)).

#include "cohort/png_image.h"
#include "cohort/profile.h"
#include "cohort/tensor_maps.h"
#include "dti/dti_data.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kub::cohort {

inline constexpr const char* kub_flip_names[4] = {"none", "x", "y", "z"};
inline constexpr double kub_coherence_margin = 0.1;  // relative gain that flags a flip
inline constexpr float kub_coherence_fa_min = 0.3f;  // voxels the check starts from
inline constexpr float kub_coherence_fa_stop = 0.2f; // lines of the check end below this FA

struct QcFigures {
  int64_t mask_voxels = 0;
  double fa_mean = 0, md_mean = 0, ad_mean = 0, rd_mean = 0; // over the mask; mm²/s
  double snr_b0 = NAN;                                       // NaN: no noise to measure
  double negative_share = 0;                                 // of mask voxels, 0..1
  std::array<double, 4> coherence{};                         // mean line length (mm): none, x, y, z
  int32_t best_flip = 0;                                     // index into kub_flip_names
  bool flip_flagged = false;
  int32_t lines = -1;        // tracked lines, -1 when not tracked
  double mean_length_mm = 0; // of the tracked lines
};

// Coherence of the principal directions under each flip (see above); voxel_mm scales to mm. The same
// figures for any thread count; its workers run as coherence_run.
inline constexpr const char* coherence_run = "qc coherence";
std::array<double, 4> gradient_coherence(const TensorMaps& maps, const float voxel_mm[3], int32_t threads = 1);
// Every figure but the tracking ones.
QcFigures compute_qc(const KubDtiData* dti, const TensorMaps& maps, const float voxel_mm[3], int32_t threads = 1);

// Mosaic: a row of FA slices and a row of colour FA slices (|e1| x y z as red green blue, times FA);
// three axial, three coronal and three sagittal slices at 35 %, 50 % and 65 % of each axis. voxel_mm
// scales each tile to its true aspect. Axial and coronal tiles show x to the right; y and z run upward.
RgbImage qc_mosaic(const TensorMaps& maps, const float voxel_mm[3]);

// A figure as report text: "n/a" for NaN.
std::string qc_number(double v, int precision = 4);

// The TSV columns of a run's figures, and one row (the identifying columns first).
std::string qc_tsv_header();
std::string
qc_tsv_row(const std::string& participant, const std::string& session, const std::string& run, const QcFigures& f);

// One run's section of a subject's report page.
struct QcRunReport {
  std::string run;                                          // e.g. sub-01_ses-A
  std::string mosaic_href;                                  // relative to the page
  std::vector<std::pair<std::string, std::string>> outputs; // label, relative href
  QcFigures figures;
  std::vector<std::pair<std::string, Profile>> profiles; // map name, its profile along the run's lines
};

// An along-tract profile as an inline SVG plot: the mean over the nodes with a band of one spread either
// side; values multiplied by scale for the axis (1000 for diffusivities in x1k mm²/s).
std::string profile_svg(const Profile& profile, const std::string& title, double scale);
// The whole page; every picture carries a load check that marks it and shows a line when it fails.
std::string qc_subject_page(const std::string& participant, const std::vector<QcRunReport>& runs);

struct QcGroupRow {
  std::string participant, session, run;
  std::string page_href;   // subject page, relative to the group page
  std::string mosaic_href; // thumbnail
  QcFigures figures;
};
std::string qc_group_page(const std::vector<QcGroupRow>& rows, const std::vector<std::string>& failures);

// Text for HTML: & < > " escaped.
std::string html_escape(const std::string& s);

} // namespace kub::cohort
