#pragma once
// A study's results as pictures on its "Summary" page, under the text: for a fiber tracking or
// modeling study the along-tract profile of its drawn lines (FA and mean diffusivity at each of the
// resampled nodes, mean and spread over the lines, the batch tool's profile code), for a voxel
// statistics study the histograms of FA and mean diffusivity over its voxels. The maps come from one
// tensor fit of the data source, made on first use and kept until the next source. GUI thread only.

#include <cstdint>
#include <gtk/gtk.h>
#include <vector>

struct STUDY_OBJECT;

namespace kub::ui {

struct ProfilePoint {
  double fa = 0, fa_sd = 0; // weighted mean and spread over the lines at this node
  double md = 0, md_sd = 0; // mm²/s
};

struct Histogram {
  double low = 0, high = 1;     // range of the bins
  std::vector<int32_t> counts;  // equal bins over [low, high); values beyond go to the end bins
  double mean = 0;              // of the values counted
  int32_t total = 0;
};

struct ResultPlot {
  enum class Kind { none, profile, histogram } kind = Kind::none;
  int32_t lines = 0;                 // profile: lines that took part
  std::vector<ProfilePoint> profile; // node 0 .. n-1
  Histogram fa, md;                  // histograms (md in mm²/s)
};

inline constexpr int32_t kub_profile_nodes = 40;

// The picture's data for a study as it stands (its drawn lines or its voxel set); Kind::none when it
// has no result to show.
ResultPlot compute_result_plot(const STUDY_OBJECT* study);
// Draws plot into a width x height area.
void draw_result_plot(const ResultPlot& plot, cairo_t* cr, int width, int height);

// Puts a plot under the summary of each study panel (once); the plots follow the current study.
void install_result_plots();
// The plot area of a study type's panel, nullptr before install.
GtkWidget* result_plot_area(int32_t study_type);
// The tensor maps are dropped (a new data source).
void reset_result_plots();

} // namespace kub::ui
