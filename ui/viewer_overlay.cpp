/*
 * Takes over the drawing area of each slice view under a window, so that the image can be scaled,
 * tinted with colour FA and labelled. walk finds the views; take_over blocks their old handlers
 * and connects new ones. Drawing and mouse input share one Placement: paint_at scales by it and
 * to_view inverts it, so the view's own press, motion and release code still works in view pixels.
 * The pointer position waits in a Hover on the widget until the next draw turns it into the
 * readout. The overlay switch, its opacity and the window's start size are shared by all views.
 */
#include "ui/viewer_overlay.h"

#include "base/ui_hooks.h"
#include "dti/dti_data.h"
#include "objects/app_context.h"
#include "ui/action_log.h"
#include "ui/slice_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kub::ui {

namespace {

bool g_fa_on = false;
double g_fa_opacity = 0.5;

// Per view: where the mouse is (view pixels), -1 when outside.
struct Hover {
  float x = -1.0f, y = -1.0f;
};

struct Placement {
  double f = 1.0;   // widget pixels per view pixel
  double ox = 0.0;  // left edge of the image in the widget
  double oy = 0.0;
};

// The shorter side sets the scale, so the square image fits. With 256 view pixels, a 300 x 400
// area gives 300 / 256 * 8 = 9.375, rounded down to 9, so f is 1.125 and the image covers 288
// pixels. f is at least 1.
Placement placement_for(int w, int h) {
  // Never below the view's own size (an area not yet allocated maps one to one).
  const int side = std::max(std::min(w, h), kub_view_pixels);
  Placement p;
  // In eighth steps: a little spare room leaves the image at its own pixels.
  p.f = std::floor(side / static_cast<double>(kub_view_pixels) * 8.0) / 8.0;
  p.ox = 0.0; // at the area's origin, like the view's own drawing
  return p;
}

// The image grows with the window, not with the room the panel happened to give it: at the window's
// start size a view shows its own pixels.
int g_start_w = 0, g_start_h = 0; // the main window's first allocation

// The scale for a live widget, bounded by the window's growth and by the area's room. If the
// window went from 1000 x 800 to 1500 x 1000, growth is min(1.5, 1.25) = 1.25; an area with room
// for 1.125 holds it to 1.125. Drawing and all mouse handlers must use this same function, or
// clicks would miss the pixels shown.
Placement placement_of(GtkWidget* area) {
  const int w = gtk_widget_get_allocated_width(area), h = gtk_widget_get_allocated_height(area);
  Placement p = placement_for(w, h);
  GtkWidget* top = gtk_widget_get_toplevel(area);
  // Without a start size there is no growth to measure, so the view stays one to one.
  if (!top || !GTK_IS_WINDOW(top) || g_start_w <= 0) {
    p.f = 1.0;
    return p;
  }
  const double grow = std::min(static_cast<double>(gtk_widget_get_allocated_width(top)) / g_start_w,
                               static_cast<double>(gtk_widget_get_allocated_height(top)) / g_start_h);
  // std::clamp needs its lower bound not above its upper one, which the max with 1.0 ensures.
  p.f = std::clamp(std::floor(grow * 8.0) / 8.0, 1.0, std::max(p.f, 1.0));
  return p;
}

// Keeps the first real allocation. GTK reports a 1 x 1 size before layout, which is passed over,
// and later resizes find g_start_w already set.
void note_start_size(GtkWidget* window, GdkRectangle* a, gpointer) {
  if (g_start_w <= 0 && a->width > 1 && a->height > 1) {
    g_start_w = a->width;
    g_start_h = a->height;
  }
  (void)window;
}

// Rounds down, not towards zero: a position half a pixel left of the image gives -1 and counts as
// outside, where a plain cast would give 0.
int32_t to_view(double v, double o, double f) { return static_cast<int32_t>(std::floor((v - o) / f)); }

SliceView* view_of(gpointer d) { return static_cast<SliceView*>(d); }
// Null until take_over has run, and while paint_at has the drawing area taken away.
Hover* hover_of(SliceView* v) {
  return v->drawing_area ? static_cast<Hover*>(g_object_get_data(G_OBJECT(v->drawing_area), "kub-hover")) : nullptr;
}

bool grey_channel(const KubRawVolumeData* v, int32_t ch) {
  return v && ch >= 0 && ch < v->matrix_size->c && v->voxel_type[ch] != KUB_VOXEL_TYPE_RGBA;
}

// The colour FA at each view pixel of the geometry's plane, premultiplied ARGB with the opacity.
cairo_surface_t* fa_surface(const SliceViewState* g, const KubRawVolumeData* vol, int32_t ch, double opacity) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kub_view_pixels, kub_view_pixels);
  // The failed surface is returned instead of null, so the caller can destroy it in the same way.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS)
    return s;
  // Cairo asks for a flush before its pixels are written directly and for mark_dirty afterwards.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const KubIntSize4D& n = *vol->matrix_size;
  // Read as 32-bit words, so ch must be a channel found by colour_fa_channel, which checks both
  // the RGBA type and the unit.
  uint32_t*** c = kub_array3d<uint32_t>(vol, ch);
  const double a = std::clamp(opacity, 0.0, 1.0);
  for (int j = 0; j < kub_view_pixels; ++j) {
    // The stride is in bytes, so the row offset is applied before the cast to 32-bit pixels.
    auto* row = reinterpret_cast<uint32_t*>(data + j * stride);
    for (int i = 0; i < kub_view_pixels; ++i) {
      row[i] = 0;
      const KubVector3D p = view_pixel_to_volume(g, static_cast<float>(i), static_cast<float>(j));
      // Written as a negated test so that a NaN coordinate is rejected too. Such pixels stay
      // transparent, and the casts to array indices below are within range.
      if (!(p.x >= 0.0f && p.y >= 0.0f && p.z >= 0.0f && p.x < static_cast<float>(n.x) &&
            p.y < static_cast<float>(n.y) && p.z < static_cast<float>(n.z)))
        continue;
      const uint32_t rgba = c[static_cast<int>(p.z)][static_cast<int>(p.y)][static_cast<int>(p.x)];
      const double r = (rgba >> 24) & 0xff, gg = (rgba >> 16) & 0xff, b = (rgba >> 8) & 0xff;
      if (r + gg + b == 0)
        continue; // no colour (background): the grey shows through
      // Cairo's ARGB32 wants colours already multiplied by alpha. At opacity 0.5 a red of 200 is
      // stored as 100, with alpha lround(127.5) = 128.
      const auto pm = [a](double v) { return static_cast<uint32_t>(std::lround(v * a)); };
      row[i] = (static_cast<uint32_t>(std::lround(255 * a)) << 24) | (pm(r) << 16) | (pm(gg) << 8) | pm(b);
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// With bottom set, y is the lower edge of the box, otherwise the upper one; the box is the text's
// height plus 6.
void text_box(cairo_t* cr, double x, double y, const std::string& text, bool bottom) {
  if (text.empty())
    return;
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10.0);
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  const double top = bottom ? y - e.height - 6 : y;
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_rectangle(cr, x, top, e.x_advance + 6, e.height + 6);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1.0, 1.0, 0.6);
  // cairo_show_text places the baseline, and y_bearing is the usually negative offset from there
  // to the text's top. With a bearing of -8 the baseline lies 11 below the top of the box, leaving
  // 3 pixels of margin.
  cairo_move_to(cr, x + 3, top + 3 - e.y_bearing);
  cairo_show_text(cr, text.c_str());
}

// Draws the view at its own size into a buffer, then scales that onto the widget, adds the colour
// FA and last the labels. A view without volume or geometry draws nothing; a disabled one gets its
// image but no overlay or text.
void paint_at(SliceView* v, cairo_t* cr, const Placement& p) {
  if (!v->volume || !v->geometry)
    return;
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kub_view_pixels, kub_view_pixels);
  cairo_t* ic = cairo_create(img);
  // Painted at the view's own 256 x 256 pixels: the view measures its ticks on the area when it has one.
  GtkWidget* area = v->drawing_area;
  v->drawing_area = nullptr;
  paint_slice_view(v, ic);
  // Put back before anything else runs, because hover_of below and the mouse handlers look the
  // area up through the view.
  v->drawing_area = area;
  cairo_destroy(ic);
  cairo_save(cr);
  cairo_translate(cr, p.ox, p.oy);
  cairo_scale(cr, p.f, p.f);
  cairo_set_source_surface(cr, img, 0, 0);
  // From twice the size on, view pixels are shown as sharp squares; at smaller, often fractional
  // scales they are smoothed, as uneven squares would distort the image.
  cairo_pattern_set_filter(cairo_get_source(cr), p.f >= 2.0 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  cairo_paint(cr);
  const int32_t fa = colour_fa_channel(v->volume);
  // The tint goes over grey channels alone; a channel that is itself in colour is shown as it is.
  if (g_fa_on && v->enabled && fa >= 0 && grey_channel(v->volume, v->geometry->channel)) {
    cairo_surface_t* over = fa_surface(v->geometry, v->volume, fa, g_fa_opacity);
    cairo_set_source_surface(cr, over, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), p.f >= 2.0 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
    cairo_surface_destroy(over);
  }
  // Scaling ends here, so the labels keep their 10-unit font at every image size. Their positions
  // therefore include the scale themselves.
  cairo_restore(cr);
  cairo_surface_destroy(img);
  if (!v->enabled)
    return;
  const KubDtiData* dti = app ? app->dti_data : nullptr;
  text_box(cr, p.ox + 2, p.oy + 2, channel_title(v->volume, dti, v->geometry->channel), false);
  if (const Hover* h = area ? hover_of(v) : nullptr; h && h->x >= 0.0f)
    text_box(cr,
             p.ox + 2,
             p.oy + kub_view_pixels * p.f - 2,
             position_readout(v->geometry, v->volume, dti, h->x, h->y),
             true);
}

gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer d) {
  paint_at(view_of(d), cr, placement_of(area));
  return TRUE;
}

gboolean on_press(GtkWidget* area, GdkEventButton* e, gpointer d) {
  // GDK sends extra double and triple press events besides the normal presses; passing them on
  // would start the same press again.
  if (e->type != GDK_BUTTON_PRESS)
    return TRUE;
  const Placement p = placement_of(area);
  slice_view_press(view_of(d), static_cast<int32_t>(e->button), to_view(e->x, p.ox, p.f), to_view(e->y, p.oy, p.f));
  return TRUE;
}

gboolean on_motion(GtkWidget* area, GdkEventMotion* e, gpointer d) {
  SliceView* v = view_of(d);
  int x = static_cast<int>(e->x), y = static_cast<int>(e->y);
  GdkModifierType state = static_cast<GdkModifierType>(e->state);
  // A hint event asks the program to fetch the position itself, and further motions arrive after
  // gdk_event_request_motions. The modifier state is read anew along with it.
  if (e->is_hint && e->device) {
    gdk_window_get_device_position(gtk_widget_get_window(area), e->device, &x, &y, &state);
    gdk_event_request_motions(e);
  }
  const Placement p = placement_of(area);
  const int32_t vx = to_view(x, p.ox, p.f), vy = to_view(y, p.oy, p.f);
  // Outside the image both coordinates become -1, which removes the readout at the next draw.
  if (Hover* h = hover_of(v)) {
    const bool inside = vx >= 0 && vy >= 0 && vx < kub_view_pixels && vy < kub_view_pixels;
    h->x = inside ? static_cast<float>(vx) : -1.0f;
    h->y = inside ? static_cast<float>(vy) : -1.0f;
  }
  // A drag goes on with positions outside the image as well; without a drag, the redraw is there
  // to update the readout.
  if (v->dragging && v->geometry)
    slice_view_motion(v, vx, vy, (state & GDK_CONTROL_MASK) != 0, (state & GDK_SHIFT_MASK) != 0);
  else
    gtk_widget_queue_draw(area);
  return TRUE;
}

gboolean on_release(GtkWidget* area, GdkEventButton* e, gpointer d) {
  const Placement p = placement_of(area);
  slice_view_release(view_of(d), static_cast<int32_t>(e->button), to_view(e->x, p.ox, p.f), to_view(e->y, p.oy, p.f));
  return TRUE;
}

gboolean on_leave(GtkWidget* area, GdkEventCrossing*, gpointer d) {
  if (Hover* h = hover_of(view_of(d)))
    h->x = h->y = -1.0f;
  gtk_widget_queue_draw(area);
  return FALSE;
}

// Up is +1 and down is -1. For smooth scrolling the sign of delta_y decides and its size is not
// used, so an event without vertical movement does nothing.
gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer d) {
  int32_t dir = 0;
  if (e->direction == GDK_SCROLL_UP)
    dir = 1;
  else if (e->direction == GDK_SCROLL_DOWN)
    dir = -1;
  else if (e->direction == GDK_SCROLL_SMOOTH)
    dir = e->delta_y < 0 ? 1 : (e->delta_y > 0 ? -1 : 0);
  if (dir != 0)
    view_wheel(view_of(d), dir, (e->state & GDK_CONTROL_MASK) != 0);
  return TRUE;
}

// Runs once per area: the "kub-hover" data is both the pointer record and the mark that the view
// has been taken over. The widget owns the Hover and deletes it when it goes.
void take_over(SliceView* v) {
  GtkWidget* a = v->drawing_area;
  if (!a || g_object_get_data(G_OBJECT(a), "kub-hover"))
    return;
  g_object_set_data_full(G_OBJECT(a), "kub-hover", new Hover{}, [](gpointer p) { delete static_cast<Hover*>(p); });
  // The view's own handlers (all connected with the view as data) give way to these.
  g_signal_handlers_block_matched(a, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, v);
  gtk_widget_add_events(a, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK);
  // Connected after the block above, since these handlers carry the view as data too and would
  // have been blocked along with the old ones.
  g_signal_connect(a, "draw", G_CALLBACK(on_draw), v);
  g_signal_connect(a, "button-press-event", G_CALLBACK(on_press), v);
  g_signal_connect(a, "motion-notify-event", G_CALLBACK(on_motion), v);
  g_signal_connect(a, "button-release-event", G_CALLBACK(on_release), v);
  g_signal_connect(a, "leave-notify-event", G_CALLBACK(on_leave), v);
  g_signal_connect(a, "scroll-event", G_CALLBACK(on_scroll), v);
  // The image grows with the room the panel gives it.
  gtk_widget_set_hexpand(a, TRUE);
  gtk_widget_set_vexpand(a, TRUE);
  gtk_widget_set_halign(a, GTK_ALIGN_FILL);
  gtk_widget_set_valign(a, GTK_ALIGN_FILL);
  GtkWidget* top = gtk_widget_get_parent(a);
  GtkWidget* column = top ? gtk_widget_get_parent(top) : nullptr;
  if (column && GTK_IS_BOX(column))
    gtk_box_set_child_packing(GTK_BOX(column), top, TRUE, TRUE, 0, GTK_PACK_START);
  gtk_widget_set_vexpand(v->frame, TRUE);
  GtkWidget* holder = gtk_widget_get_parent(v->frame);
  // The packing is read first so that padding and pack side stay as they were and just expand and
  // fill change.
  if (holder && GTK_IS_BOX(holder)) {
    gboolean expand = FALSE, fill = FALSE;
    guint padding = 0;
    GtkPackType pack = GTK_PACK_START;
    gtk_box_query_child_packing(GTK_BOX(holder), v->frame, &expand, &fill, &padding, &pack);
    gtk_box_set_child_packing(GTK_BOX(holder), v->frame, TRUE, TRUE, padding, pack);
  }
}

// Stops at a slice view without going into its children, since take_over handles the inside.
// Calling it again on the same tree is harmless: views already taken over are passed by.
void walk(GtkWidget* w) {
  if (!w)
    return;
  if (auto* v = static_cast<SliceView*>(g_object_get_data(G_OBJECT(w), "kub-slice-view"))) {
    take_over(v);
    return;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next)
      walk(GTK_WIDGET(k->data));
    g_list_free(kids);
  }
}

void redraw_all(GtkWidget* w) {
  if (!w)
    return;
  if (auto* v = static_cast<SliceView*>(g_object_get_data(G_OBJECT(w), "kub-slice-view"))) {
    if (v->drawing_area)
      gtk_widget_queue_draw(v->drawing_area);
    return;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next)
      redraw_all(GTK_WIDGET(k->data));
    g_list_free(kids);
  }
}

void redraw_views() {
  if (app && app->widgets.main_window)
    redraw_all(static_cast<GtkWidget*>(app->widgets.main_window));
}

} // namespace

// Views are taken over on every call, but the start size is set up once per window. A window
// already laid out gives its size now, otherwise the first real size-allocate does.
void install_viewer_overlay(GtkWidget* root) {
  walk(root);
  if (root && GTK_IS_WINDOW(root) && !g_object_get_data(G_OBJECT(root), "kub-start-size")) {
    g_object_set_data(G_OBJECT(root), "kub-start-size", GINT_TO_POINTER(1));
    if (gtk_widget_get_allocated_width(root) > 1)
      g_start_w = gtk_widget_get_allocated_width(root), g_start_h = gtk_widget_get_allocated_height(root);
    else
      g_signal_connect(root, "size-allocate", G_CALLBACK(note_start_size), nullptr);
  }
}

// Paints into any cairo context of the given size, without the limit by window growth that
// placement_of adds.
void paint_viewer(SliceView* view, cairo_t* cr, int width, int height) {
  if (view && cr)
    paint_at(view, cr, placement_for(width, height));
}

double viewer_scale(int width, int height) { return placement_for(width, height).f; }
// The scale a view is drawn with on screen; 1.0 for a view without a drawing area.
double view_scale_of(SliceView* view) { return view && view->drawing_area ? placement_of(view->drawing_area).f : 1.0; }

// The order of the tests matters: the So channels are counted within the DTI channels, so they are
// tested first. With 7 DTI channels and 1 So, channel 0 is So and channel 3 is "DWI 3". Channels
// past the end of the b-value array show b=0.
std::string channel_title(const KubRawVolumeData* volume, const KubDtiData* dti, int32_t ch) {
  if (!volume || ch < 0 || ch >= volume->matrix_size->c)
    return "";
  char text[96];
  const int32_t n_dti = dti ? dti->num_DTI_channels : 0;
  const int32_t n_so = dti ? dti->num_So_channels : 0;
  if (dti && ch < n_so) {
    std::snprintf(text, sizeof text, "ch %d: So (b=0)", ch);
  } else if (dti && ch < n_dti) {
    std::snprintf(text,
                  sizeof text,
                  "ch %d: DWI %d b=%g",
                  ch,
                  ch - n_so + 1,
                  static_cast<double>(ch < KUB_DTI_MAX_CHANNELS ? dti->b_values[ch] : 0.0f));
  } else if (volume->voxel_type[ch] == KUB_VOXEL_TYPE_RGBA) {
    std::snprintf(text, sizeof text, "ch %d: colour FA", ch);
  } else if (dti && n_dti > 0) {
    // The computed maps follow the acquisition: colour, FA x1000, MD x10^6, isotropic DWI (repeated
    // when computed again); voxelized lines come as further grey channels.
    static const char* const maps[4] = {"colour FA", "FA x1000", "MD x1e6", "isotropic DWI"};
    const int32_t k = ch - n_dti;
    // Maps are taken to lie in groups of four, each led by a colour channel. With 7 DTI channels,
    // channel 9 has k = 2, so channel 7 is checked; if it is RGBA, the title is "MD x1e6". If the
    // group's first channel is not in colour, the title is "grey".
    const bool colour_before = k >= 1 && volume->voxel_type[ch - (k % 4)] == KUB_VOXEL_TYPE_RGBA;
    if (colour_before)
      std::snprintf(text, sizeof text, "ch %d: %s", ch, maps[k % 4]);
    else
      std::snprintf(text, sizeof text, "ch %d: grey", ch);
  } else {
    std::snprintf(text, sizeof text, "ch %d", ch);
  }
  return text;
}

// Empty when the pointer is off the view or the plane there lies outside the volume. The voxel
// numbers are rounded down but the mm are not: at p.x = 10.5 with a voxel size of 2 it shows vox
// 10 and mm 21.0.
std::string position_readout(
    const SliceViewState* g, const KubRawVolumeData* volume, const KubDtiData* dti, float px, float py) {
  if (!g || !volume || px < 0.0f || py < 0.0f)
    return "";
  const KubVector3D p = view_pixel_to_volume(g, px, py);
  const KubIntSize4D& n = *volume->matrix_size;
  if (!(p.x >= 0.0f && p.y >= 0.0f && p.z >= 0.0f && p.x < static_cast<float>(n.x) && p.y < static_cast<float>(n.y) &&
        p.z < static_cast<float>(n.z)))
    return "";
  const int x = static_cast<int>(p.x), y = static_cast<int>(p.y), z = static_cast<int>(p.z);
  // Without DTI data or with no voxel size set, 1 is used, so the mm figures are then plain voxel
  // coordinates.
  const float mm = dti && dti->voxel_size > 0.0f ? dti->voxel_size : 1.0f;
  char value[48] = "";
  const int32_t ch = g->channel;
  if (ch >= 0 && ch < n.c) {
    // The array must be read with the type its unit names. Other units, such as the packed colour
    // words, leave the value out and show the position alone.
    switch (volume->voxel_unit[ch]) {
    case KUB_VOXEL_UNIT_SINT16:
      std::snprintf(value, sizeof value, "  = %d", kub_array3d<int16_t>(volume, ch)[z][y][x]);
      break;
    case KUB_VOXEL_UNIT_UINT8:
      std::snprintf(value, sizeof value, "  = %d", kub_array3d<uint8_t>(volume, ch)[z][y][x]);
      break;
    case KUB_VOXEL_UNIT_FLOAT32:
      std::snprintf(value, sizeof value, "  = %g", static_cast<double>(kub_array3d<float>(volume, ch)[z][y][x]));
      break;
    default:
      break;
    }
  }
  char text[160];
  std::snprintf(text,
                sizeof text,
                "vox %d,%d,%d  mm %.1f,%.1f,%.1f%s",
                x,
                y,
                z,
                static_cast<double>(p.x * mm),
                static_cast<double>(p.y * mm),
                static_cast<double>(p.z * mm),
                value);
  return text;
}

void set_fa_overlay(bool on) {
  g_fa_on = on;
  redraw_views();
}
bool fa_overlay_on() { return g_fa_on; }
void set_fa_overlay_opacity(double opacity) {
  g_fa_opacity = std::clamp(opacity, 0.0, 1.0);
  redraw_views();
}
double fa_overlay_opacity() { return g_fa_opacity; }

// The first match wins when the maps were computed more than once. -1 means there is none.
int32_t colour_fa_channel(const KubRawVolumeData* volume) {
  if (!volume)
    return -1;
  for (int32_t c = 0; c < volume->matrix_size->c; ++c)
    if (volume->voxel_type[c] == KUB_VOXEL_TYPE_RGBA && volume->voxel_unit[c] == KUB_VOXEL_UNIT_UINT32)
      return c;
  return -1;
}

void view_wheel(SliceView* v, int32_t dir, bool ctrl) {
  if (!v || !v->volume || !v->geometry || !v->enabled)
    return;
  if (ctrl) {
    // Zooming goes through the view's own button, logged as a click on it, so wheel and button
    // share one code path.
    GtkWidget* b = v->buttons[dir > 0 ? 0 : 1];
    log_action("click " + widget_name(b));
    gtk_button_clicked(GTK_BUTTON(b));
    return;
  }
  SliceViewState* g = v->geometry;
  KubVector3D n;
  if (g->view_type == KUB_VIEW_SPHERICAL) {
    // In the spherical view the wheel sizes the sphere instead, by 0.02 a step between 0.1 and 1:
    // from 0.99 a step up gives 1.0, not 1.01.
    g->sphere_radius_ratio = std::clamp(g->sphere_radius_ratio + 0.02f * static_cast<float>(dir), 0.1f, 1.0f);
  } else {
    const KubVector3D& u = g->axis_u;
    const KubVector3D& w = g->axis_v;
    // The cross product of the plane's axes is its normal. With u = (1,0,0) and v = (0,1,0) it is
    // (0,0,1), so a step up adds 1 to the centre's z. The sagittal view turns the direction round.
    n = {u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
    if (g->view_type == KUB_VIEW_SAGITTAL)
      n = {-n.x, -n.y, -n.z};
    const float d = static_cast<float>(dir);
    g->center = {g->center.x + d * n.x, g->center.y + d * n.y, g->center.z + d * n.z};
  }
  // For a real wheel event on_event has already marked the undo boundary, before the geometry
  // moved. Sync is switched off next, so the view does not go on following the renderer's cursor.
  log_action("wheel " + widget_name(v->drawing_area) + (dir > 0 ? " +1" : " -1"));
  set_view_sync(v, 0);
  update_slice_view_state(g);
  render_view(v);
  redraw_view(v);
  if (v->changed_callback)
    v->changed_callback();
}

void command_fa_overlay_off() { set_fa_overlay(false); }
void command_fa_overlay_on() {
  // Just a hint: the overlay is switched on all the same and appears once such a channel exists,
  // because paint_at looks for it at each draw.
  if (app && colour_fa_channel(app->volume) < 0)
    set_status_message(" No colour FA channel yet: Special / Add computational channels.");
  set_fa_overlay(true);
}
void command_fa_overlay_opacity() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", g_fa_opacity);
  if (enter_value("FA overlay opacity (0-1)", buf, sizeof buf) != KUB_VALUE_OK)
    return;
  char* end = nullptr;
  const double v = std::strtod(buf, &end);
  // Text that does not start with a number, or gives infinity or NaN, leaves the opacity as it
  // was. A number out of range is clamped, so 2 becomes 1.
  if (end != buf && std::isfinite(v))
    set_fa_overlay_opacity(v);
}

} // namespace kub::ui
