/*
 * Computes and paints the pictures under the study summaries. A change of the summary text queues
 * a redraw; on_draw then compares a key of the current study with the one cached for its type,
 * calls compute_result_plot when they differ, and hands the plot to draw_result_plot. Profiles and
 * histograms both read FA and MD from tensor maps that are fitted on first need and shared by all
 * plots of a volume. reset_result_plots drops the maps and the cached plots together.
 */
#include "ui/plots.h"

#include "base/console.h"
#include "cohort/profile.h"
#include "cohort/tensor_maps.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/study_object.h"
#include "ui/exchange_commands.h"
#include "ui/study_panels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kub::ui {

namespace {

constexpr int32_t k_bins = 20;
constexpr double k_md_high = 3.0e-3; // mm²/s: free water lies near it

// The maps are owned here, while the volume pointer is only compared, never followed. A later
// volume may get the same address, so reset_result_plots has to run when the source changes.
std::unique_ptr<kub::cohort::TensorMaps> g_maps;
const KubRawVolumeData* g_maps_volume = nullptr;
// Indexed by study type. GTK owns the widgets; a destroy handler clears the slot.
GtkWidget* g_areas[4] = {};

struct Cached {
  size_t key = 0;
  ResultPlot plot;
};
Cached g_cached[4];

// hardware_concurrency may return 0 when the count is unknown, which becomes 1 thread; 16 becomes
// 4.
int32_t threads() { return static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

// Returns nullptr until the tensor data is ready and a volume is loaded. A failed fit stores
// nothing, so the next call tries again, and older maps cannot be mistaken for current ones
// because their volume differs. The pointer holds until the maps are replaced or reset.
const kub::cohort::TensorMaps* tensor_maps() {
  if (!app || !app->dti_data || app->dti_data->ready != 1 || !app->volume)
    return nullptr;
  if (g_maps && g_maps_volume == app->volume)
    return g_maps.get();
  auto maps = std::make_unique<kub::cohort::TensorMaps>();
  std::string error;
  if (!kub::cohort::compute_tensor_maps(app->dti_data, -1, threads(), *maps, error)) {
    kub_console("Err: result plots: %s\n", error.c_str());
    return nullptr;
  }
  g_maps = std::move(maps);
  g_maps_volume = app->volume;
  return g_maps.get();
}

void fill_histogram(Histogram& h, double low, double high) {
  h.low = low;
  h.high = high;
  h.counts.assign(k_bins, 0);
  h.total = 0;
  h.mean = 0;
}

// With the MD range of 0 to 0.003 and 20 bins, 0.0008 gives 5.33 and lands in bin 5; 0.004 gives
// 26.7 and is clamped to bin 19. Until histogram_of divides it by total, mean holds the running
// sum.
void count(Histogram& h, double v) {
  const int32_t bin = static_cast<int32_t>(std::floor((v - h.low) / (h.high - h.low) * k_bins));
  ++h.counts[static_cast<size_t>(std::clamp(bin, 0, k_bins - 1))];
  h.mean += v;
  ++h.total;
}

// The kind is set only once everything has succeeded, so each early return yields a plot of
// Kind::none.
ResultPlot profile_of(const STUDY_OBJECT* s) {
  ResultPlot plot;
  const auto* maps = tensor_maps();
  if (!maps || !s->object_group)
    return plot;
  const std::vector<kub::cli::TrackLine> lines = collect_group_lines(s->object_group);
  if (lines.empty())
    return plot;
  const kub::cohort::ProfileFrame frame = kub::cohort::profile_frame(lines, kub_profile_nodes, threads());
  std::vector<kub::cohort::ScalarMap> on(2);
  for (auto& m : on)
    std::copy(maps->size, maps->size + 3, m.size);
  // These borrow the arrays of the shared maps without copying. The order matters below: p[0] is
  // the FA profile, p[1] the MD profile.
  on[0].values = maps->fa.data();
  on[1].values = maps->md.data();
  const std::vector<kub::cohort::Profile> p = kub::cohort::profile_on(frame, on, threads());
  if (p.size() != 2 || p[0].nodes.empty())
    return plot;
  plot.kind = ResultPlot::Kind::profile;
  plot.lines = p[0].lines;
  for (size_t i = 0; i < p[0].nodes.size() && i < p[1].nodes.size(); ++i)
    plot.profile.push_back({p[0].nodes[i].mean, p[0].nodes[i].sd, p[1].nodes[i].mean, p[1].nodes[i].sd});
  return plot;
}

// The voxels come from the panel's location volume, not from the study, so that volume must hold
// those of s when this runs. The status and result checks keep a study without an analysis from
// being plotted.
ResultPlot histogram_of(const STUDY_OBJECT* s) {
  ResultPlot plot;
  const KubRawVolumeData* loc =
      app->study_performer ? app->study_performer->panels[KUB_STUDY_VOXEL_STATISTICS].location_volume : nullptr;
  const auto* maps = tensor_maps();
  if (!maps || !loc || s->status == KUB_STUDY_NOT_ANALYZED || !s->vs.result)
    return plot;
  const KubIntSize4D& n = *loc->matrix_size;
  // Equal sizes let one flat index serve the volume, the mask and both maps, and the unit check
  // makes the cast to uint8_t valid.
  if (n.x != maps->size[0] || n.y != maps->size[1] || n.z != maps->size[2] || loc->voxel_unit[0] != KUB_VOXEL_UNIT_UINT8)
    return plot;
  fill_histogram(plot.fa, 0.0, 1.0);
  fill_histogram(plot.md, 0.0, k_md_high);
  const auto* voxels = static_cast<const uint8_t*>(loc->data[0]);
  for (size_t i = 0; i < maps->voxels(); ++i) {
    // Only the value 1 marks a voxel of the study; other nonzero values are skipped, as are voxels
    // outside the mask.
    if (voxels[i] != 1 || !maps->mask[i])
      continue;
    count(plot.fa, maps->fa[i]);
    count(plot.md, maps->md[i]);
  }
  // Both histograms count the same voxels, so this one test also keeps the MD division from
  // dividing by zero.
  if (plot.fa.total == 0)
    return plot;
  plot.fa.mean /= plot.fa.total;
  plot.md.mean /= plot.md.total;
  plot.kind = ResultPlot::Kind::histogram;
  return plot;
}

// Mixes the summary text, id, status and the addresses of the line group and the volume. A change
// that touches none of these keeps the cached plot. Since addresses take part, a key means nothing
// outside the running process.
size_t key_of(const STUDY_OBJECT* s) {
  size_t k = std::hash<std::string>{}(s->summary_string);
  const auto mix = [&k](size_t v) { k ^= v + 0x9e3779b97f4a7c15ull + (k << 6) + (k >> 2); };
  mix(static_cast<size_t>(s->id));
  mix(static_cast<size_t>(s->status));
  mix(reinterpret_cast<size_t>(s->object_group));
  mix(reinterpret_cast<size_t>(app ? app->volume : nullptr));
  return k;
}

// Here y is the baseline, not the top of the letters, and the colour is whatever the caller set
// last.
void text(cairo_t* cr, double x, double y, const char* t, double size = 9.0) {
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, t);
}

void draw_profile(const ResultPlot& plot, cairo_t* cr, double w, double h) {
  // The margins leave room for the FA labels on the left, the MD labels on the right, and a line
  // of text above and below.
  const double l = 34, r = w - 38, top = 18, bottom = h - 18;
  const size_t n = plot.profile.size();
  // The MD axis reaches at least 0.001 and otherwise the highest mean plus spread, rounded up to a
  // step of 0.0005: 0.00112 becomes 0.0015 and is labelled 1.5.
  double md_top = 1.0e-3;
  for (const ProfilePoint& p : plot.profile)
    md_top = std::max(md_top, p.md + p.md_sd);
  md_top = std::ceil(md_top * 2000.0) / 2000.0; // to 0.5 x1k
  // The first node sits on the left edge and the last on the right. The lower bound of 1 avoids a
  // division by zero for a single node, which is drawn at the left edge.
  const auto x_of = [&](size_t i) { return l + (r - l) * static_cast<double>(i) / static_cast<double>(std::max<size_t>(n - 1, 1)); };
  // Clamping keeps the band inside the frame: a mean of 0.95 with a spread of 0.1 is drawn at 1.
  const auto y_fa = [&](double v) { return bottom - (bottom - top) * std::clamp(v, 0.0, 1.0); };
  const auto y_md = [&](double v) { return bottom - (bottom - top) * std::clamp(v / md_top, 0.0, 1.0); };
  cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, l, top, r - l, bottom - top);
  cairo_stroke(cr);
  // FA: the band of one spread, then the mean.
  cairo_set_source_rgba(cr, 0.85, 0.2, 0.2, 0.25);
  for (size_t i = 0; i < n; ++i)
    (i ? cairo_line_to : cairo_move_to)(cr, x_of(i), y_fa(plot.profile[i].fa + plot.profile[i].fa_sd));
  // Goes back along the lower edge so that the outline closes into one band. The test before the
  // decrement lets the unsigned index reach 0 and stop: 40 nodes are visited from 39 down to 0.
  for (size_t i = n; i-- > 0;)
    cairo_line_to(cr, x_of(i), y_fa(plot.profile[i].fa - plot.profile[i].fa_sd));
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
  cairo_set_line_width(cr, 2.0);
  for (size_t i = 0; i < n; ++i)
    (i ? cairo_line_to : cairo_move_to)(cr, x_of(i), y_fa(plot.profile[i].fa));
  cairo_stroke(cr);
  // MD gets no band; its line keeps the width of 2 set for FA.
  cairo_set_source_rgb(cr, 0.1, 0.3, 0.85);
  for (size_t i = 0; i < n; ++i)
    (i ? cairo_line_to : cairo_move_to)(cr, x_of(i), y_md(plot.profile[i].md));
  cairo_stroke(cr);
  char t[96];
  cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
  text(cr, 2, top + 6, "FA 1");
  text(cr, 2, bottom, "0");
  cairo_set_source_rgb(cr, 0.1, 0.3, 0.85);
  std::snprintf(t, sizeof t, "%.1f", md_top * 1000.0);
  text(cr, r + 3, top + 6, t);
  text(cr, r + 3, top + 16, "MD");
  text(cr, r + 3, top + 26, "x1k");
  text(cr, r + 3, bottom, "0");
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  std::snprintf(t, sizeof t, "Along-tract profile: %d lines, %zu nodes", plot.lines, n);
  text(cr, l, top - 5, t);
  text(cr, l, h - 5, "first node");
  text(cr, r - 48, h - 5, "last node");
}

// Bars are scaled to the histogram's own peak, so heights of the FA and MD pictures cannot be
// compared. The scale changes only the printed numbers: an MD mean of 0.0008 with scale 1000 reads
// 0.8.
void draw_histogram(const Histogram& hg, const char* title, double scale, cairo_t* cr, double x0, double w, double h) {
  const double l = x0 + 6, r = x0 + w - 6, top = 18, bottom = h - 18;
  // Starting at 1 keeps the height division valid when all bins are empty.
  int32_t peak = 1;
  for (int32_t c : hg.counts)
    peak = std::max(peak, c);
  // A half of 120 pixels leaves 108 between the margins, so 20 bins take 5.4 pixels each, of which
  // 1 is the gap.
  const double bw = (r - l) / static_cast<double>(hg.counts.size());
  cairo_set_source_rgb(cr, 0.3, 0.55, 0.3);
  for (size_t i = 0; i < hg.counts.size(); ++i) {
    const double bh = (bottom - top) * hg.counts[i] / peak;
    cairo_rectangle(cr, l + bw * static_cast<double>(i) + 0.5, bottom - bh, bw - 1.0, bh);
  }
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
  cairo_set_line_width(cr, 1.0);
  cairo_move_to(cr, l, bottom + 0.5);
  cairo_line_to(cr, r, bottom + 0.5);
  cairo_stroke(cr);
  // The mean as a line.
  const double mx = l + (r - l) * std::clamp((hg.mean - hg.low) / (hg.high - hg.low), 0.0, 1.0);
  cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
  cairo_move_to(cr, mx, top);
  cairo_line_to(cr, mx, bottom);
  cairo_stroke(cr);
  char t[96];
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  std::snprintf(t, sizeof t, "%s: %d voxels, mean %.3g", title, hg.total, hg.mean * scale);
  text(cr, l, top - 5, t);
  std::snprintf(t, sizeof t, "%.3g", hg.low * scale);
  text(cr, l, h - 5, t);
  std::snprintf(t, sizeof t, "%.3g", hg.high * scale);
  text(cr, r - 20, h - 5, t);
}

// The area's study type travels in the user data pointer. When the current study has another type,
// the area shows the placeholder text and its cached plot stays for later.
gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer d) {
  const int32_t type = GPOINTER_TO_INT(d);
  const STUDY_OBJECT* s = app ? get_current_study_object() : nullptr;
  ResultPlot none;
  const ResultPlot* plot = &none;
  if (s && s->type == type && type >= 0 && type < 4) {
    Cached& c = g_cached[type];
    const size_t key = key_of(s);
    if (c.key != key) {
      // The work is done inside the draw handler, so the first draw for a new volume may wait for
      // the tensor fit. An empty result is cached too and stays until the key changes or the plots
      // are reset.
      c.plot = compute_result_plot(s);
      c.key = key;
    }
    plot = &c.plot;
  }
  draw_result_plot(*plot, cr, gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
  return TRUE;
}

// The summary page of a panel: its text above, the plot below.
void add_plot(int32_t type) {
  // An area already in place ends the call, so installing again does not add a second plot.
  StudyPanelWidgets* p = study_panel_widgets(type);
  if (!p || !p->summary_view || g_areas[type])
    return;
  GtkWidget* scroll = gtk_widget_get_parent(p->summary_view);
  GtkWidget* holder = scroll ? gtk_widget_get_parent(scroll) : nullptr;
  if (!holder)
    return;
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 240, 150);
  gtk_widget_set_tooltip_text(area,
                              type == KUB_STUDY_VOXEL_STATISTICS
                                  ? "FA and mean diffusivity of the study's voxels"
                                  : "FA (red, band: one spread) and mean diffusivity (blue) along the drawn lines");
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), GINT_TO_POINTER(type));
  if (GTK_IS_NOTEBOOK(holder)) {
    GtkNotebook* nb = GTK_NOTEBOOK(holder);
    const int index = gtk_notebook_page_num(nb, scroll);
    // Copied into a string because removing the page also drops the label that owns the text.
    const std::string label = gtk_notebook_get_tab_label_text(nb, scroll) ? gtk_notebook_get_tab_label_text(nb, scroll) : "Summary";
    // Page index and shown page are read before the removal, which can shift both.
    const int shown = gtk_notebook_get_current_page(nb);
    // The notebook may hold the last reference, and removing the page would then destroy the
    // summary. The extra reference keeps it until the box has taken it over.
    g_object_ref(scroll);
    gtk_container_remove(GTK_CONTAINER(nb), scroll);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), area, FALSE, FALSE, 0);
    g_object_unref(scroll);
    // Must come before the page is selected again, as a GtkNotebook does not switch to a page
    // whose child is hidden.
    gtk_widget_show_all(box);
    gtk_notebook_insert_page(nb, box, gtk_label_new(label.c_str()), index);
    gtk_notebook_set_current_page(nb, shown);
  } else if (GTK_IS_BOX(holder)) {
    gtk_box_pack_start(GTK_BOX(holder), area, FALSE, FALSE, 0);
    gtk_widget_show(area);
  } else {
    gtk_widget_destroy(area);
    return;
  }
  g_areas[type] = area;
  // Frees the slot when the panel goes, so a rebuilt panel can get a new plot. The comparison
  // spares an area that has since taken the slot.
  g_signal_connect(area, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer t) {
                     const int32_t i = GPOINTER_TO_INT(t);
                     if (g_areas[i] == gone)
                       g_areas[i] = nullptr;
                   }),
                   GINT_TO_POINTER(type));
  // A new summary is a new result: the picture follows it.
  g_signal_connect_swapped(gtk_text_view_get_buffer(GTK_TEXT_VIEW(p->summary_view)),
                           "changed",
                           G_CALLBACK(gtk_widget_queue_draw),
                           area);
}

} // namespace

// Types without a plot, a null study and a missing app all give Kind::none. Nothing is cached at
// this level, so each call computes the plot anew.
ResultPlot compute_result_plot(const STUDY_OBJECT* s) {
  if (!app || !s)
    return {};
  switch (s->type) {
  case KUB_STUDY_FIBER_TRACKING:
  case KUB_STUDY_FIBER_MODELING:
    return profile_of(s);
  case KUB_STUDY_VOXEL_STATISTICS:
    return histogram_of(s);
  default:
    return {};
  }
}

// Paints the whole area white first and picks the font face that the text calls rely on; they set
// only the size.
void draw_result_plot(const ResultPlot& plot, cairo_t* cr, int width, int height) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  const double w = width, h = height;
  switch (plot.kind) {
  case ResultPlot::Kind::profile:
    draw_profile(plot, cr, w, h);
    break;
  case ResultPlot::Kind::histogram:
    draw_histogram(plot.fa, "FA", 1.0, cr, 0, w / 2, h);
    draw_histogram(plot.md, "MD x1k", 1000.0, cr, w / 2, w / 2, h);
    break;
  default:
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    text(cr, 8, h / 2, "(no result to plot yet)", 10.0);
    break;
  }
}

// The study panels must exist already: a type without a panel or summary view is skipped, and a
// later call can add its plot.
void install_result_plots() {
  for (int32_t t = 0; t < 4; ++t)
    if (t != KUB_STUDY_DIFFUSION_PROFILE) // its glyphs are its picture
      add_plot(t);
}

GtkWidget* result_plot_area(int32_t type) { return type >= 0 && type < 4 ? g_areas[type] : nullptr; }

// The cached plots go with the maps because their keys contain the volume's address, which a new
// volume may reuse. The areas stay and compute again at their next draw.
void reset_result_plots() {
  g_maps.reset();
  g_maps_volume = nullptr;
  for (Cached& c : g_cached)
    c = Cached{};
}

} // namespace kub::ui
