/*
 * Wraps a SliceViewState in a GTK widget with a drawing area, buttons and one menu bar per view
 * type. Buttons and menu items change the geometry, call render_view to refill the display planes
 * and then redraw_view, which queues a draw that ends in paint_slice_view. A drag runs through
 * press, motion and release, with the dragging flag and drag_start carrying its state. The flag
 * behind sync decides whether follow_renderer may move the view, and it can be shared with the
 * code that created the view. The view lives as long as its frame, whose destroy signal frees it.
 */
#include "ui/slice_view.h"

#include "ui/dialogs.h"
#include "ui/freehand_region.h"
#include "ui/slice_render.h"
#include "volume/voxel_unit_dispatch.h"

#include <algorithm>
#include <cmath>

// The position in this table, not the type's value, indexes the titles, labels, menu bars and menu
// items, so these lists must keep the same order.
const int32_t kub_view_types[kub_view_type_count] = {
    KUB_VIEW_AXIAL, KUB_VIEW_SAGITTAL, KUB_VIEW_CORONAL, KUB_VIEW_OBLIQUE, KUB_VIEW_SPHERICAL};

namespace {

constexpr const char* k_bar_titles[kub_view_type_count] = {
    " Axial  ", "Sagittal ", "Coronal ", "Oblique  ", "Spherical"};
constexpr const char* k_item_labels[kub_view_type_count] = {"Axial", "Sagittal", "Coronal", "Oblique", "Spherical"};

int type_index(int32_t type) {
  for (int i = 0; i < kub_view_type_count; ++i)
    if (kub_view_types[i] == type)
      return i;
  // An unknown type falls back to index 0, axial, so the result can be used as an index without a
  // check.
  return 0;
}

void rgb16(cairo_t* cr, uint16_t r, uint16_t g, uint16_t b) {
  // Scales 16-bit components to cairo's range of 0 to 1: 0xbfff is 49151, about 0.75.
  cairo_set_source_rgb(cr, r / 65535.0, g / 65535.0, b / 65535.0);
}

// An 18 x 18 magnifier with a plus or a minus sign.
GtkWidget* magnifier_icon(bool plus) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 18, 18);
  cairo_t* cr = cairo_create(s);
  cairo_set_line_width(cr, 1.5);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_arc(cr, 7.0, 7.0, 5.0, 0, 2 * M_PI);
  // Stroking clears the path, so the rim, the handle and the sign can each have their own line
  // width.
  cairo_stroke(cr);
  cairo_set_line_width(cr, 2.5);
  // The handle starts on the rim: a radius of 5 at 45 degrees from the centre (7, 7) reaches about
  // 10.5 on both axes.
  cairo_move_to(cr, 10.5, 10.5);
  cairo_line_to(cr, 16.5, 16.5);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 1.2);
  cairo_move_to(cr, 4.5, 7.0);
  cairo_line_to(cr, 9.5, 7.0);
  if (plus) {
    cairo_move_to(cr, 7.0, 4.5);
    cairo_line_to(cr, 7.0, 9.5);
  }
  cairo_stroke(cr);
  cairo_destroy(cr);
  // The pixbuf holds a copy of the pixels, so the surface can be destroyed before the image is
  // built.
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(s, 0, 0, 18, 18);
  cairo_surface_destroy(s);
  GtkWidget* img = gtk_image_new_from_pixbuf(pb);
  // The image widget keeps its own reference, so this one is dropped.
  g_object_unref(pb);
  return img;
}

// Widgets shown or hidden from code only: shown once with their children, then left to us.
void keep_visibility(GtkWidget* w, bool visible) {
  // The order matters: once no_show_all is set, gtk_widget_show_all passes the widget by, so its
  // children have to be shown first. Later calls on a parent then do not bring hidden menu bars
  // back.
  gtk_widget_show_all(w);
  gtk_widget_set_no_show_all(w, TRUE);
  gtk_widget_set_visible(w, visible);
}

void show_type_menu(SliceView* v, int32_t type) {
  const int k = type_index(type);
  // One menu bar is visible at a time, and its title serves as the label of the current type.
  for (int i = 0; i < kub_view_type_count; ++i)
    gtk_widget_set_visible(v->type_menus[i], i == k);
}

bool repaintable(const SliceView* v) {
  return v->drawing_area && gtk_widget_get_realized(v->drawing_area) && gtk_widget_get_mapped(v->drawing_area) &&
         gtk_widget_get_visible(v->drawing_area);
}

// ---- buttons ----
void on_zoom_in(GtkButton*, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  zoom_view_in(v->geometry);
  // redraw_view just queues a draw, so the planes must be refilled here for the later paint to
  // find the new image. The other buttons follow the same order.
  render_view(v);
  redraw_view(v);
}
void on_zoom_out(GtkButton*, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  zoom_view_out(v->geometry);
  render_view(v);
  redraw_view(v);
}
void on_channel_down(GtkButton*, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  step_view_channel(v->geometry, v->volume, -1);
  render_view(v);
  redraw_view(v);
}
void on_channel_up(GtkButton*, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  step_view_channel(v->geometry, v->volume, +1);
  render_view(v);
  redraw_view(v);
}
void on_grey(GtkButton*, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  if (!v->volume)
    return;
  set_grey_window(v->geometry, v->volume);
  render_view(v);
  redraw_view(v);
}
void on_threshold(GtkButton*, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  // With sync off, follow_renderer returns early and leaves this view where it is until sync is
  // set again.
  set_view_sync(v, 0);
  set_threshold_window(v->geometry);
  render_view(v);
  redraw_view(v);
}
void on_sync_clicked(GtkButton*, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  // gtk_toggle_button_set_active also emits "clicked". Without this test, set_view_sync would
  // write 0 and the handler would flip it straight back to 1.
  if (v->setting_toggle)
    return;
  *v->sync = 1 - *v->sync;
  discard_outline(v->geometry);
  // The changed callback is put off until follow_renderer next runs with sync on, when the view
  // has taken over the new position.
  v->callback_pending = 1;
  redraw_view(v);
}

void on_type_item(GtkMenuItem* item, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  // The type travels as data on the menu item, so one handler serves the items of all the menus.
  select_view_type(v, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kub-view-type")));
}

// ---- mouse ----
gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer d) {
  // GTK reports a double click as extra press events of another type; ignoring them keeps a drag
  // from starting twice for one physical press.
  if (e->type == GDK_BUTTON_PRESS)
    slice_view_press(static_cast<SliceView*>(d), static_cast<int32_t>(e->button), static_cast<int32_t>(e->x),
                     static_cast<int32_t>(e->y));
  return TRUE;
}

gboolean on_motion(GtkWidget* w, GdkEventMotion* e, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  // The event mask delivers motion with no button held too, so movement outside a drag is dropped
  // here.
  if (!v->dragging || !v->geometry)
    return TRUE;
  int x = static_cast<int>(e->x), y = static_cast<int>(e->y);
  GdkModifierType state = static_cast<GdkModifierType>(e->state);
  // In hint mode GDK sends one event and then waits. The current position and modifiers are read
  // from the device, and further motion must be requested or the drag would stall.
  if (e->is_hint && e->device) {
    gdk_window_get_device_position(gtk_widget_get_window(w), e->device, &x, &y, &state);
    gdk_event_request_motions(e);
  }
  slice_view_motion(v, x, y, (state & GDK_CONTROL_MASK) != 0, (state & GDK_SHIFT_MASK) != 0);
  return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer d) {
  slice_view_release(static_cast<SliceView*>(d), static_cast<int32_t>(e->button), static_cast<int32_t>(e->x),
                     static_cast<int32_t>(e->y));
  return TRUE;
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer d) {
  paint_slice_view(static_cast<SliceView*>(d), cr);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer d) {
  auto* v = static_cast<SliceView*>(d);
  // A state passed in by the caller stays the caller's. The view itself ends here, so pointers to
  // it must not be used once the frame is destroyed.
  if (v->owns_geometry)
    delete_slice_view_state(v->geometry);
  delete v;
}

GtkWidget* text_button(const char* label, GCallback cb, SliceView* v) {
  GtkWidget* b = gtk_button_new_with_label(label);
  g_signal_connect(b, "clicked", cb, v);
  return b;
}

} // namespace

// A null geometry makes the view create and own a state, and a null sync makes it use its own
// flag. Pointers that are passed in are kept, not copied, so they must outlive the view.
// changed_callback may be null.
SliceView* new_slice_view(GtkWidget* owner, void (*changed_callback)(), SliceViewState* geometry, int32_t* sync) {
  auto* v = new SliceView{};
  v->owner = owner;
  v->changed_callback = changed_callback;
  v->region_color[0] = 0;
  v->region_color[1] = 0xbfff;
  v->region_color[2] = 0xbfff;
  v->geometry = geometry;
  if (!v->geometry) {
    v->geometry = new_slice_view_state();
    v->owns_geometry = true;
  }
  v->own_sync = 1;
  // The pointer may refer to a field of this same object, so a SliceView must not be copied or
  // moved in memory.
  v->sync = sync ? sync : &v->own_sync;
  v->enabled = 1;
  v->display_range[0] = 0.0f;
  v->display_range[1] = 255.0f;

  v->frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(v->frame), GTK_SHADOW_NONE);
  gtk_container_set_border_width(GTK_CONTAINER(v->frame), 4);
  g_signal_connect(v->frame, "destroy", G_CALLBACK(on_destroy), v);
  g_object_set_data(G_OBJECT(v->frame), "kub-slice-view", v);
  GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(v->frame), vbox);

  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(top), TRUE);
  v->drawing_area = gtk_drawing_area_new();
  gtk_widget_set_size_request(v->drawing_area, kub_view_pixels, kub_view_pixels);
  // Centre and start alignment keep the area at its requested size instead of stretching it, so
  // mouse coordinates can be used as image pixels.
  gtk_widget_set_halign(v->drawing_area, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(v->drawing_area, GTK_ALIGN_START);
  // A drawing area does not receive button and motion events unless they are asked for.
  gtk_widget_add_events(v->drawing_area,
                        GDK_EXPOSURE_MASK | GDK_POINTER_MOTION_MASK | GDK_POINTER_MOTION_HINT_MASK |
                            GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(v->drawing_area, "draw", G_CALLBACK(on_draw), v);
  g_signal_connect(v->drawing_area, "button-press-event", G_CALLBACK(on_press), v);
  g_signal_connect(v->drawing_area, "motion-notify-event", G_CALLBACK(on_motion), v);
  g_signal_connect(v->drawing_area, "button-release-event", G_CALLBACK(on_release), v);
  gtk_box_pack_start(GTK_BOX(top), v->drawing_area, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), top, FALSE, FALSE, 0);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_pack_start(GTK_BOX(vbox), row, FALSE, FALSE, 6);
  v->buttons[0] = gtk_button_new();
  gtk_container_add(GTK_CONTAINER(v->buttons[0]), magnifier_icon(true));
  g_signal_connect(v->buttons[0], "clicked", G_CALLBACK(on_zoom_in), v);
  v->buttons[1] = gtk_button_new();
  gtk_container_add(GTK_CONTAINER(v->buttons[1]), magnifier_icon(false));
  g_signal_connect(v->buttons[1], "clicked", G_CALLBACK(on_zoom_out), v);
  v->buttons[2] = text_button(" < ", G_CALLBACK(on_channel_down), v);
  v->buttons[3] = text_button(" > ", G_CALLBACK(on_channel_up), v);
  v->buttons[4] = text_button(" G ", G_CALLBACK(on_grey), v);
  v->buttons[5] = text_button(" T ", G_CALLBACK(on_threshold), v);
  for (GtkWidget* b : v->buttons)
    gtk_box_pack_start(GTK_BOX(row), b, FALSE, FALSE, 0);
  v->sync_toggle = gtk_check_button_new_with_label("sync.");
  v->setting_toggle = 1;
  // The initial state is set before the handler is connected, so showing an active sync does not
  // flip the flag.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(v->sync_toggle), *v->sync == 1);
  v->setting_toggle = 0;
  g_signal_connect(v->sync_toggle, "clicked", G_CALLBACK(on_sync_clicked), v);
  gtk_box_pack_start(GTK_BOX(row), v->sync_toggle, FALSE, FALSE, 4);

  // Every bar holds the complete list of types under its own title; switching type swaps the
  // visible bar instead of relabelling one.
  for (int bar = 0; bar < kub_view_type_count; ++bar) {
    GtkWidget* mb = gtk_menu_bar_new();
    GtkWidget* title = gtk_menu_item_new_with_label(k_bar_titles[bar]);
    GtkWidget* menu = gtk_menu_new();
    for (int t = 0; t < kub_view_type_count; ++t) {
      if (t == 3 || t == 4)
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      GtkWidget* item = gtk_menu_item_new_with_label(k_item_labels[t]);
      g_object_set_data(G_OBJECT(item), "kub-view-type", GINT_TO_POINTER(kub_view_types[t]));
      g_signal_connect(item, "activate", G_CALLBACK(on_type_item), v);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      v->type_items[bar][t] = item;
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(mb), title);
    gtk_box_pack_start(GTK_BOX(row), mb, FALSE, FALSE, 0);
    v->type_menus[bar] = mb;
  }
  gtk_widget_show_all(v->frame);
  // Comes after gtk_widget_show_all on the frame, which would otherwise reveal all the bars again.
  for (int bar = 0; bar < kub_view_type_count; ++bar)
    keep_visibility(v->type_menus[bar], bar == type_index(v->geometry ? v->geometry->view_type : KUB_VIEW_AXIAL));
  return v;
}

void slice_view_press(SliceView* v, int32_t button, int32_t x, int32_t y) {
  if (!v || !v->geometry)
    return;
  v->dragging = 1;
  v->drag_button = button;
  v->gesture.clear();
  // The press is stored with mods 0 whatever keys are held; modifiers enter the gesture with the
  // motions.
  v->gesture.push_back({x, y, 0});
  set_view_sync(v, 0);
  // Later motions are applied against the start recorded here, not against the previous motion, so
  // a skipped event does not shift the result.
  begin_view_drag(v->geometry, x, y, &v->drag_start);
  redraw_view(v);
}

void slice_view_motion(SliceView* v, int32_t x, int32_t y, bool ctrl, bool shift) {
  if (!v || !v->dragging || !v->geometry)
    return;
  // Ctrl is 1 and shift is 2, so both together give 3.
  const int32_t mods = (ctrl ? 1 : 0) | (shift ? 2 : 0);
  // The press has put one point in the list, so back() is valid. The reference must not be used
  // after push_back, which may move the elements.
  const SliceViewGesturePoint& last = v->gesture.back();
  if (last.x != x || last.y != y || last.mods != mods)
    v->gesture.push_back({x, y, mods});
  // Ctrl takes precedence over shift. It resamples the image when apply_ctrl_drag reports a
  // change, while a plain drag is followed by a redraw alone.
  if (ctrl) {
    if (apply_ctrl_drag(v->geometry, v->drag_start, v->drag_button, x, y))
      render_view(v);
  } else if (!shift) {
    apply_plain_drag(v->geometry, v->drag_start, x, y);
  }
  redraw_view(v);
}

void slice_view_release(SliceView* v, int32_t button, int32_t x, int32_t y) {
  if (!v || !v->dragging || !v->geometry)
    return;
  // Cleared before anything else so that a second release is ignored and the next paint closes and
  // fills the outline.
  v->dragging = 0;
  v->gesture_release = {x, y, v->gesture.empty() ? 0 : v->gesture.back().mods};
  // The handler runs after the gesture and its release point are stored, but before the outline is
  // finished.
  if (v->gesture_done)
    v->gesture_done(v, button);
  SliceViewState* g = v->geometry;
  // A press and release on the same pixel with a single point is a click rather than an outline,
  // so it picks a region.
  if (g->draw_mode == KUB_DRAW_FREEHAND && x == g->press_x && y == g->press_y && g->num_points == 1)
    pick_binary_region(v, x, y);
  finish_freehand_outline(v);
  redraw_view(v);
  // Releasing button 3 does not report a change.
  if (button != 3 && v->changed_callback)
    v->changed_callback();
}

void set_view_drawing_resources(SliceView* v, void* visual, void* colormap, void* gc, void* font) {
  if (!v)
    return;
  v->visual = visual;
  v->colormap = colormap;
  v->gc = gc;
  v->font = font;
}

// The view keeps the pointer without owning it, so the volume must stay alive while attached.
// Nothing is rendered here; with a null volume, rendering and painting do nothing.
void attach_volume_to_view(SliceView* v, KubRawVolumeData* volume) {
  if (!v)
    return;
  v->volume = volume;
  attach_slice_view_state_to_volume(v->geometry, volume);
}

// Meant to run after a render, as it judges the samples in plane 0. It returns true when it has
// changed the window, which tells render_view to map the image again.
bool fit_saturated_window(SliceViewState* g, const KubRawVolumeData* volume) {
  if (!g || !volume || g->channel < 0 || g->channel >= volume->matrix_size->c ||
      volume->voxel_type[g->channel] != KUB_VOXEL_TYPE_GREY || !g->display_planes[0] ||
      g->window_high - g->window_low == 1.0f) // a binary display is meant to be white
    return false;
  const KubRawImageData* p0 = g->display_planes[0];
  const int64_t n = static_cast<int64_t>(p0->matrix_size->x) * p0->matrix_size->y;
  double lo = 0.0, hi = 0.0;
  const bool known = kub::with_unit(p0->voxel_unit[0], [&](auto t) {
    using T = decltype(t);
    const T* px = static_cast<const T*>(p0->data[0]);
    lo = hi = n > 0 ? static_cast<double>(px[0]) : 0.0;
    for (int64_t i = 1; i < n; ++i) {
      lo = std::min(lo, static_cast<double>(px[i]));
      hi = std::max(hi, static_cast<double>(px[i]));
    }
  });
  // If even the smallest sample reaches the top of the window, the whole image is white: a window
  // of 0 to 100 over samples from 200 to 300 passes on to the adjustment.
  if (!known || n == 0 || lo < g->window_high)
    return false; // some shown value lies below the top of the window
  // Only the automatic window gives way; a window the user set stays as it is.
  const float low = g->window_low, high = g->window_high;
  // set_grey_window overwrites the window, which serves to learn what the automatic one would be.
  // The saved values are put back before the decision, so a false return leaves the window
  // unchanged.
  set_grey_window(g, volume);
  const bool automatic = g->window_low == low && g->window_high == high;
  g->window_low = low;
  g->window_high = high;
  if (!automatic)
    return false;
  // In the example, the window becomes 200 to 300, and the shown samples spread over the full grey
  // range.
  if (lo < hi) {
    g->window_low = static_cast<float>(lo);
    g->window_high = static_cast<float>(hi);
  } else { // one value everywhere: light grey, and the threshold " T " (the window's middle) below it
    g->window_low = 0.0f;
    // A constant 300 gives a window from 0 to 400, so it is shown as 300 * 255 / 400, cut to 191,
    // and the middle, 200, lies below it.
    g->window_high = hi > 0.0 ? static_cast<float>(hi * 4.0 / 3.0) : static_cast<float>(hi + 1.0);
  }
  return true;
}

void set_view_geometry(SliceView* v, SliceViewState* geometry) {
  // Passing the current state must do nothing, since an owned state would be freed and then kept.
  if (!v || !geometry || geometry == v->geometry)
    return;
  if (v->owns_geometry)
    delete_slice_view_state(v->geometry);
  v->geometry = geometry;
  v->owns_geometry = false;
}

void set_view_channel(SliceView* v, int32_t channel) {
  // A channel outside the volume is ignored. The image is not refreshed; that is left to a later
  // render_view.
  if (v && v->volume && channel >= 0 && channel < v->volume->matrix_size->c)
    v->geometry->channel = channel;
}

void enable_view(SliceView* v) {
  if (!v)
    return;
  gtk_widget_set_sensitive(v->frame, TRUE);
  v->enabled = 1;
}

void disable_view(SliceView* v) {
  if (!v)
    return;
  // Besides blocking input, this clears the flag that paint_slice_view checks before drawing the
  // image.
  gtk_widget_set_sensitive(v->frame, FALSE);
  v->enabled = 0;
}

// Any non-zero value is stored as 1, because on_sync_clicked flips the flag with 1 - value and
// follow_renderer compares with 1.
void set_view_sync(SliceView* v, int32_t on) {
  if (!v)
    return;
  *v->sync = on ? 1 : 0;
  // Marks the toggle's change as coming from code, so on_sync_clicked leaves the flag just written
  // alone.
  v->setting_toggle = 1;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(v->sync_toggle), on ? TRUE : FALSE);
  v->setting_toggle = 0;
}

int32_t get_view_sync(const SliceView* v) { return v ? *v->sync : 0; }

void set_view_region_color(SliceView* v, const uint16_t rgb[3]) {
  if (!v)
    return;
  for (int c = 0; c < 3; ++c)
    v->region_color[c] = rgb[c];
}

void select_view_type(SliceView* v, int32_t type) {
  if (!v || !v->geometry)
    return;
  SliceViewState* g = v->geometry;
  // A spherical view cannot be synced: the flag is cleared and the toggle greyed out until a
  // planar type is chosen.
  if (type == KUB_VIEW_SPHERICAL) {
    g->view_type = KUB_VIEW_SPHERICAL;
    set_view_sync(v, 0);
    gtk_widget_set_sensitive(v->sync_toggle, FALSE);
  } else if (type == KUB_VIEW_AXIAL || type == KUB_VIEW_SAGITTAL || type == KUB_VIEW_CORONAL ||
             type == KUB_VIEW_OBLIQUE) {
    set_slice_view_type(g, type); // oblique keeps its axes until the renderer's plane arrives
    gtk_widget_set_sensitive(v->sync_toggle, TRUE);
    // Choosing a planar type from the menu turns sync on; apply_view_type leaves it as it was.
    if (!v->applying_type)
      set_view_sync(v, 1);
  } else {
    return;
  }
  // Outline points are pixel positions in the old view, so a new choice of type drops them.
  if (!v->applying_type)
    g->num_points = 0;
  update_slice_view_state(g);
  render_view(v);
  redraw_view(v);
  show_type_menu(v, type);
}

void apply_view_type(SliceView* v) {
  if (!v || !v->geometry)
    return;
  // The flag makes select_view_type refresh the menus and the image for the type already in the
  // state while keeping the outline. For planar types sync is kept as well.
  v->applying_type = 1;
  select_view_type(v, v->geometry->view_type);
  v->applying_type = 0;
}

void follow_renderer(SliceView* v, const KubVector3D& cursor, const KubVector3D& plane_u, const KubVector3D& plane_v) {
  if (!v || !v->geometry || *v->sync != 1)
    return;
  SliceViewState* g = v->geometry;
  g->center = cursor;
  // An oblique view takes both axes from the renderer; the other types set their own axes again
  // around the new centre.
  if (g->view_type == KUB_VIEW_OBLIQUE) {
    g->axis_u = plane_u;
    g->axis_v = plane_v;
  } else {
    set_slice_view_type(g, g->view_type);
  }
  update_slice_view_state(g);
  if (v->callback_pending == 1) {
    // Cleared before the call, so a callback that leads back here does not fire a second time.
    v->callback_pending = 0;
    if (v->changed_callback)
      v->changed_callback();
  }
  render_view(v);
  // The plane may have moved under the outline, so its pixel positions no longer apply. This
  // happens after the callback has run.
  g->num_points = 0;
  redraw_view(v);
}

void render_view(SliceView* v) {
  if (!v || !v->volume || !v->geometry)
    return;
  render_slice_view_state(v->geometry, v->volume);
  // The first pass fills plane 0, which the fit needs; the second maps it with the adjusted
  // window. The fit is not repeated, so there are at most two passes.
  if (fit_saturated_window(v->geometry, v->volume))
    render_slice_view_state(v->geometry, v->volume);
}

void redraw_view(SliceView* v) {
  if (v && v->drawing_area && repaintable(v))
    gtk_widget_queue_draw(v->drawing_area);
}

void finish_freehand_outline(SliceView* v) {
  // This resolves to the overload taking a SliceViewState, so it is not a recursive call.
  // pick_binary_region below works the same way.
  if (v && v->geometry)
    finish_freehand_outline(v->geometry);
}

void pick_binary_region(SliceView* v, int32_t x, int32_t y) {
  if (v && v->geometry)
    pick_binary_region(v->geometry, x, y);
}

void paint_slice_view(SliceView* v, cairo_t* cr) {
  if (!v || !v->volume || !v->geometry)
    return;
  const SliceViewState* g = v->geometry;
  // A disabled view is a plain dark square, with no image, cross or outline.
  if (!v->enabled) {
    rgb16(cr, 0x4fff, 0x4fff, 0x4fff);
    cairo_rectangle(cr, 0, 0, kub_view_pixels, kub_view_pixels);
    cairo_fill(cr);
    return;
  }
  const bool colour = is_color_channel(v->volume, g->channel);
  // Colour is drawn from plane 0 directly, since plane 1 receives grey images only.
  draw_raw_image(g->display_planes[colour ? 0 : 1], 0, 1.0f, cr);

  // The cross shows the state: red while synced, light grey over a binary display, otherwise the
  // region colour.
  if (*v->sync == 1)
    rgb16(cr, 0xffff, 0, 0);
  else if (is_binary_display(g) && g->draw_mode != KUB_DRAW_SPHERE)
    rgb16(cr, 0xc000, 0xc000, 0xc000);
  else
    rgb16(cr, v->region_color[0], v->region_color[1], v->region_color[2]);
  const int w = v->drawing_area ? gtk_widget_get_allocated_width(v->drawing_area) : kub_view_pixels;
  const int h = v->drawing_area ? gtk_widget_get_allocated_height(v->drawing_area) : kub_view_pixels;
  cairo_set_line_width(cr, 1.0);
  // The integer half plus 0.5 puts a line of width 1 on the middle of a pixel: 256 gives 128.5,
  // which fills column 128 without blurring into its neighbours.
  const double hw = w / 2 + 0.5, hh = h / 2 + 0.5;
  // Four marks reach 32 pixels inward from the edges, which leaves the middle of the image
  // uncovered.
  cairo_move_to(cr, 0, hh);
  cairo_line_to(cr, 32, hh);
  cairo_move_to(cr, w - 32, hh);
  cairo_line_to(cr, w, hh);
  cairo_move_to(cr, hw, 0);
  cairo_line_to(cr, hw, 32);
  cairo_move_to(cr, hw, h - 32);
  cairo_line_to(cr, hw, h);
  cairo_stroke(cr);

  rgb16(cr, v->region_color[0], v->region_color[1], v->region_color[2]);
  if (g->draw_mode == KUB_DRAW_SPHERE) {
    // The radius is in volume units, and the scale turns it into pixels: 10 at scale 2.5 gives 25.
    // Fractions are cut off.
    const int r = static_cast<int>(g->radius * g->scale);
    cairo_arc(cr, 128.5, 128.5, r, 0, 2 * M_PI);
    cairo_stroke(cr);
  } else if (g->num_points > 0) {
    // The count is limited to the size of the point array, so a larger num_points does not read
    // past it.
    const int32_t n = g->num_points > kub_max_outline_points ? kub_max_outline_points : g->num_points;
    cairo_move_to(cr, g->points[0].x + 0.5, g->points[0].y + 0.5);
    for (int32_t i = 1; i < n; ++i)
      cairo_line_to(cr, g->points[i].x + 0.5, g->points[i].y + 0.5);
    // During a drag the outline stays an open line. Afterwards it is closed and filled, and the
    // path is preserved so the same border can be stroked too.
    if (v->dragging) {
      cairo_stroke(cr);
    } else {
      cairo_close_path(cr);
      cairo_fill_preserve(cr);
      cairo_stroke(cr);
    }
  }
}
