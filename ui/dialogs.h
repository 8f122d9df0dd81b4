#pragma once
// The five modal dialogs (message box, question, file selection, value entry, colour selection), the
// colour patch and the drawing of a 2D image. Each dialog runs a nested main loop and returns its result
// code when closed, so a command reads like straight-line code; the poll tick keeps running meanwhile.
// GUI thread only.

#include "volume/raw_volume.h"
#include "base/ui_hooks.h"

#include <cstddef>
#include <cstdint>
#include <gtk/gtk.h>

namespace kub::ui {

void gtk_message_box(const char* title, const char* text, int width, int height);
int32_t gtk_question(const char* title, const char* text, int width, int height); // 661 / 398
int32_t gtk_file_selection(char* buffer, size_t capacity, const char* initial_name); // 789 / 321
int32_t gtk_value_entry(const char* label, char* buffer, size_t capacity);          // 789 / 423
int32_t gtk_color_selection(float rgba[4]);                                         // 654 / 456

// Fills the callback table of volume/ui_hooks.h with these dialogs, the status bar and the beep.
// status: receives status texts (may be nullptr); refresh: panel refresh requests (may be nullptr).
void install_gtk_callbacks(void (*status)(const char* text), void (*refresh)(KubRefresh what));

// The dialog currently open (nullptr if none); tests drive it.
GtkWidget* current_dialog();

} // namespace kub::ui

// Colour patch: a framed drawing area painted in one colour; a click opens the colour selection.
struct KubColorPatch {
  GtkWidget* frame;            // etched-in frame, the widget to pack
  GtkWidget* drawing_area;     // painted with the colour
  float* color;                // r, g, b, a in 0..1; not owned
  void (*callback)(void* user); // called after every change; may be nullptr
  void* user;
  void (*clicked)(KubColorPatch* patch); // told of every click before the selection opens; may be nullptr
};

KubColorPatch* new_color_patch(float* color);
KubColorPatch* new_color_patch_with_callback(float* color, void (*callback)(void* user), void* user);
void redraw_color_patch(KubColorPatch* patch);
// What a click on the patch does: the colour selection, then repaint and callback when accepted.
void click_color_patch(KubColorPatch* patch);
// Makes (r, g, b) in 0..1, as a 16-bit colour, the source colour of cr.
void set_gc_color(float r, float g, float b, cairo_t* cr);
// Draws one channel of image at the origin of cr: grey channels as grey, packed RGBA (unit 4, type 2) in
// colour; scale != 1 resizes first to trunc(w·scale) × trunc(h·scale). Other channel types are not drawn.
void draw_raw_image(const KubRawImageData* image, int32_t channel, float scale, cairo_t* cr);
// The pixels draw_raw_image would draw, as an RGB24 cairo surface (nullptr when not drawable).
cairo_surface_t* make_raw_image_surface(const KubRawImageData* image, int32_t channel, float scale);
