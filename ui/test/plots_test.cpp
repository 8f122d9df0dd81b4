// A study's results as pictures: the along-tract profile of lines tracked on a phantom bundle shows
// that bundle's FA and mean diffusivity, the histogram of a statistics study agrees with its summary.
#include "dti/statistics.h"
#include "objects/app_context.h"
#include "objects/study_object.h"
#include "panel_test_support.h"
#include "phantom/phantom.h"
#include "ui/action_log.h"
#include "ui/plots.h"
#include "ui/study_panels.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <algorithm>
#include <numeric>
#include <vector>

namespace {

class Plots : public kub::test::Workstation {
protected:
  kub::RawVolumePtr make_volume() override {
    PhantomOptions o;
    o.x = 48;
    o.y = 48;
    o.z = 16;
    kub::RawVolumePtr v{kub_make_phantom(o, &truth_)};
    return v;
  }
  static StudyPanelWidgets* show_study(int32_t row) {
    select_study_object(get_study_object_at_row(row));
    kub::ui::select_page(0);
    kub::ui::rebuild_study_list();
    kub::ui::reload_study_panel();
    kub::test::pump();
    return kub::ui::study_panel_widgets(get_current_study_object()->type);
  }
  static void analyze() {
    gtk_button_clicked(GTK_BUTTON(kub::ui::main_window()->analyze_button));
    kub::test::pump();
  }
  static void show_summary(StudyPanelWidgets* p) {
    gtk_notebook_set_current_page(GTK_NOTEBOOK(p->notebook), gtk_notebook_get_n_pages(GTK_NOTEBOOK(p->notebook)) - 1);
    kub::test::pump();
  }
  PhantomTruth truth_;
};

TEST_F(Plots, TheProfileOfABundleShowsItsAnisotropyAndDiffusivity) {
  ASSERT_FALSE(truth_.bundles.empty());
  const std::vector<KubVector3D>& line = truth_.bundles[0].centreline;
  StudyPanelWidgets* p = show_study(0);
  ASSERT_EQ(p->type, KUB_STUDY_FIBER_TRACKING);
  EXPECT_EQ(kub::ui::compute_result_plot(get_current_study_object()).kind, kub::ui::ResultPlot::Kind::none);
  renderer_->server().set_cursor(line[line.size() / 2]);
  kub::ui::poll_renderer();
  SliceView* seed = p->regions[0].view;
  const int up = static_cast<int>((3.0f - seed->geometry->radius) * seed->geometry->scale);
  kub::test::drag(seed, {{128, 128}, {128, 128 - up}});
  analyze();
  const STUDY_OBJECT* s = get_current_study_object();
  ASSERT_EQ(s->status, KUB_STUDY_DONE);

  const kub::ui::ResultPlot plot = kub::ui::compute_result_plot(s);
  ASSERT_EQ(plot.kind, kub::ui::ResultPlot::Kind::profile);
  EXPECT_GT(plot.lines, 0);
  ASSERT_EQ(plot.profile.size(), static_cast<size_t>(kub::ui::kub_profile_nodes));
  // Along the bundle the lines run through fibre tensors (eigenvalues 1.7, 0.3, 0.3 x 1e-3 mm²/s, FA
  // 0.80) sampled trilinearly in a bundle a few voxels thin, past a crossing: well above the FA of
  // the isotropic tissue around it (0), and the mean diffusivity of fibre and tissue alike (0.77,
  // 0.80 x 1e-3 mm²/s).
  const double md = (kub_phantom_fiber_axial + 2 * kub_phantom_fiber_radial) / 3;
  std::vector<double> fa;
  for (size_t i = 0; i < plot.profile.size(); ++i) {
    SCOPED_TRACE(i);
    fa.push_back(plot.profile[i].fa);
    EXPECT_NEAR(plot.profile[i].md, md, 0.15e-3);
    EXPECT_GE(plot.profile[i].fa_sd, 0.0);
    EXPECT_LE(plot.profile[i].fa, 0.85);
  }
  std::sort(fa.begin(), fa.end());
  EXPECT_GT(fa[fa.size() / 2], 0.5) << "median FA along the bundle";

  // What the user sees on the Summary page.
  show_summary(p);
  GtkWidget* area = kub::ui::result_plot_area(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(gtk_widget_get_mapped(area));
  if (const char* keep = std::getenv("KUB_KEEP_SCREENSHOT")) {
    std::string why;
    kub::ui::perform_action(std::string("screenshot ") + keep + ".profile.png", &why);
  }
}

TEST_F(Plots, TheHistogramOfAStatisticsStudyAgreesWithItsSummary) {
  StudyPanelWidgets* p = show_study(2);
  ASSERT_EQ(p->type, KUB_STUDY_VOXEL_STATISTICS);
  analyze();
  const STUDY_OBJECT* s = get_current_study_object();
  ASSERT_EQ(s->status, KUB_STUDY_DONE);
  ASSERT_NE(s->vs.result, nullptr);
  const kub::ui::ResultPlot plot = kub::ui::compute_result_plot(s);
  ASSERT_EQ(plot.kind, kub::ui::ResultPlot::Kind::histogram);
  EXPECT_EQ(std::accumulate(plot.fa.counts.begin(), plot.fa.counts.end(), 0), plot.fa.total);
  EXPECT_EQ(plot.fa.total, plot.md.total);
  EXPECT_GT(plot.fa.total, 0);
  EXPECT_LE(plot.fa.total, s->vs.result->num_tensors);
  // The same voxels: the means agree (the statistics skip tensors it finds invalid, the maps those
  // below the b=0 threshold).
  EXPECT_NEAR(plot.fa.mean, s->vs.result->FA_mean, 0.03);
  EXPECT_NEAR(plot.md.mean, s->vs.result->ADC_mean, 0.05e-3);
  show_summary(p);
  if (const char* keep = std::getenv("KUB_KEEP_SCREENSHOT")) {
    std::string why;
    kub::ui::perform_action(std::string("screenshot ") + keep + ".histogram.png", &why);
  }
}

} // namespace
