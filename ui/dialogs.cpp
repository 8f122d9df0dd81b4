/*
 * Shows each dialog as a blocking call: fill a slot, build the window, then spin a nested GTK main
 * loop until the window is destroyed. Button and response handlers store their outcome in the slot
 * first and destroy the dialog last, because destruction is what ends the loop and lets the caller
 * read the result. While a script is replayed, the same windows open but a queued closure answers
 * them. A callback table offers the dialogs to other code and moves every call to the GUI thread.
 * The colour patch at the end is a small widget that edits a caller's colour through the colour
 * dialog.
 */
#include "ui/dialogs.h"

#include "base/console.h"
#include "ui/action_log.h"
#include "ui/usability.h"
#include "ui/long_work.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace {

// One slot per dialog kind: the dialogs are modal and never nest with themselves.
struct DialogSlot {
  // Null whenever the dialog is not open, which the scripted idle and destroy_slot_dialog test
  // before touching it.
  GtkWidget* dialog = nullptr;
  int32_t result = 0;
  // The caller's memory, written only when an answer is accepted, so a cancelled dialog leaves the
  // old text in place.
  char* buffer = nullptr;
  size_t capacity = 0;
  float* color = nullptr;
  GtkWidget* input = nullptr; // entry, file chooser or colour chooser
  std::function<void()> scripted; // a replayed script's answer, given once the dialog shows
};

// Static because the click handlers are captureless lambdas turned into C callbacks: they cannot
// carry state and reach the open dialog through these names.
DialogSlot g_message, g_question, g_file, g_value, g_color;
GtkWidget* g_current = nullptr;

// Cuts text that is too long and always ends it with a zero: with capacity 5, "abcdef" is stored
// as "abcd". A null text gives an empty string; a null buffer or zero capacity writes nothing.
void copy_text(char* buffer, size_t capacity, const char* text) {
  if (!buffer || capacity == 0)
    return;
  std::snprintf(buffer, capacity, "%s", text ? text : "");
}

// Runs the nested main loop until the dialog is destroyed; returns the stored code.
int32_t run_modal(DialogSlot& slot) {
  // Every way of closing ends in "destroy", be it a button, the window manager or a script, so
  // this one handler is enough to leave gtk_main below.
  g_signal_connect(slot.dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(slot.dialog);
  gtk_grab_add(slot.dialog);
  // Remembered so that when one dialog opens on top of another of a different kind, closing the
  // inner one makes the outer one current again.
  GtkWidget* outer = g_current;
  g_current = slot.dialog;
  // The answer is queued, not called here, because it destroys the dialog and so calls
  // gtk_main_quit, which needs the nested loop to be running already.
  if (slot.scripted)
    g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer data) -> gboolean {
      auto* s = static_cast<DialogSlot*>(data);
      // The dialog may have been closed before this idle gets its turn; the slot's pointer is null
      // by then.
      if (s->dialog && s->scripted)
        s->scripted();
      return G_SOURCE_REMOVE;
    }, &slot, nullptr);
  gtk_main();
  g_current = outer;
  // The widget is already destroyed here; clearing the pointer keeps late callbacks from using it.
  slot.dialog = nullptr;
  return slot.result;
}

GtkWidget* new_fixed_dialog(const char* title, int width, int height) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), title);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_widget_set_size_request(d, width, height);
  gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
  return d;
}

// Text label in a homogeneous box inside the work area (border 5, spacing 5, padding 10).
void add_text(GtkWidget* dialog, const char* text) {
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 5);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
  gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
  GtkWidget* label = gtk_label_new(text);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 10);
  gtk_box_pack_start(GTK_BOX(area), box, TRUE, TRUE, 0);
}

// The outcome comes from on_click, not from the dialog's response, which is why the response id is
// just GTK_RESPONSE_NONE. A default button is the one that Enter activates; GTK wants it inside
// its window and marked as able to be default before it grabs that role, hence the order.
GtkWidget* add_button(GtkWidget* dialog, const char* label, GCallback on_click, gpointer data, bool is_default) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), b, GTK_RESPONSE_NONE);
  g_signal_connect(b, "clicked", on_click, data);
  if (is_default) {
    gtk_widget_set_can_default(b, TRUE);
    gtk_widget_grab_default(b);
  }
  return b;
}

// Closes without touching slot->result, so the code set before the dialog opened stands. That is
// how the Cancel buttons work.
void destroy_slot_dialog(GtkWidget*, gpointer data) {
  auto* slot = static_cast<DialogSlot*>(data);
  if (slot->dialog)
    gtk_widget_destroy(slot->dialog);
}

} // namespace

namespace kub::ui {

GtkWidget* current_dialog() { return g_current; }

// Has no result to return. In a replay it closes itself without taking an answer from the script.
void gtk_message_box(const char* title, const char* text, int width, int height) {
  g_message = DialogSlot{};
  g_message.dialog = new_fixed_dialog(title, width, height);
  add_text(g_message.dialog, text);
  add_button(g_message.dialog, "      OK      ", G_CALLBACK(destroy_slot_dialog), &g_message, true);
  if (replaying())
    g_message.scripted = [] { gtk_widget_destroy(g_message.dialog); };
  run_modal(g_message);
}

int32_t gtk_question(const char* title, const char* text, int width, int height) {
  g_question = DialogSlot{};
  // Preset so that Cancel and closing the window need no code of their own; only OK changes it.
  g_question.result = KUB_QUESTION_CANCEL;
  g_question.dialog = new_fixed_dialog(title, width, height);
  add_text(g_question.dialog, text);
  add_button(
      g_question.dialog,
      "  OK  ",
      G_CALLBACK(+[](GtkWidget*, gpointer) {
        g_question.result = KUB_QUESTION_OK;
        gtk_widget_destroy(g_question.dialog);
      }),
      nullptr,
      false);
  // Cancel is the default button here, so pressing Enter by reflex does not confirm the question.
  add_button(g_question.dialog, " Cancel ", G_CALLBACK(destroy_slot_dialog), &g_question, true);
  std::string answer;
  if (replaying()) {
    // Taken before the dialog runs and copied into the closure. With no answer, or one other than
    // "ok", the question closes as cancelled.
    const bool given = take_scripted_answer("question", text, &answer);
    g_question.scripted = [given, answer] {
      if (given && answer == "ok")
        g_question.result = KUB_QUESTION_OK;
      gtk_widget_destroy(g_question.dialog);
    };
  }
  const int32_t result = run_modal(g_question);
  // The words logged are the ones the scripted branch above understands, "ok" being the accepted
  // answer.
  log_action(std::string("answer question ") + (result == KUB_QUESTION_OK ? "ok" : "cancel"));
  return result;
}

// Returns KUB_FILE_OK with the path in buffer, or KUB_FILE_CANCEL with buffer unchanged. The path
// is cut if it does not fit in capacity.
int32_t gtk_file_selection(char* buffer, size_t capacity, const char* initial_name) {
  g_file = DialogSlot{};
  g_file.result = KUB_FILE_CANCEL;
  g_file.buffer = buffer;
  g_file.capacity = capacity;
  GtkWidget* d = gtk_file_chooser_dialog_new("File Selection", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(d), 640, 480);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), FALSE);
  // A non-empty initial_name wins over what buffer already holds; with both empty the chooser
  // opens without a suggestion.
  const char* preset = (initial_name && *initial_name) ? initial_name : (buffer && *buffer ? buffer : nullptr);
  if (preset) {
    // A name with a slash is a path and selects folder and file; a bare name such as "tracks.tck"
    // only fills the name field and leaves the folder to the chooser.
    if (std::strchr(preset, '/'))
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), preset);
    else
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), preset);
  }
  g_file.dialog = d;
  g_file.input = d;
  add_button(
      d,
      "OK",
      G_CALLBACK(+[](GtkWidget*, gpointer) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(g_file.input);
        char* path = gtk_file_chooser_get_filename(chooser);
        if (!path) {
          // A typed name in a folder the chooser has not finished loading.
          char* folder = gtk_file_chooser_get_current_folder(chooser);
          char* name = gtk_file_chooser_get_current_name(chooser);
          if (folder && name && *name)
            path = g_build_filename(folder, name, nullptr);
          g_free(folder);
          g_free(name);
        }
        // With neither a path nor a typed name the dialog still closes, and the result stays
        // KUB_FILE_CANCEL.
        if (path) {
          copy_text(g_file.buffer, g_file.capacity, path);
          g_free(path);
          g_file.result = KUB_FILE_OK;
        }
        gtk_widget_destroy(g_file.dialog);
      }),
      nullptr,
      true);
  add_button(d, "Cancel", G_CALLBACK(destroy_slot_dialog), &g_file, false);
  std::string answer;
  // The replay test comes first, so a replay does not use up a preset answer.
  const bool preset_answer = !replaying() && take_preset_file_answer(&answer); // a recent or dropped file
  if (replaying() || preset_answer) {
    // A preset answer already fills the string, and the short circuit then leaves the script's
    // answers untouched.
    const bool given = preset_answer || take_scripted_answer("file", "File Selection", &answer);
    g_file.scripted = [given, answer] {
      if (given && answer != "cancel") {
        copy_text(g_file.buffer, g_file.capacity, answer.c_str());
        g_file.result = KUB_FILE_OK;
      }
      gtk_widget_destroy(g_file.dialog);
    };
  }
  const int32_t result = run_modal(g_file);
  // Testing buffer keeps a null pointer out of the string concatenation.
  log_action(std::string("answer file ") + (result == KUB_FILE_OK && buffer ? buffer : "cancel"));
  return result;
}

// Edits buffer in place: its present text is the starting value, and it is overwritten only on OK.
int32_t gtk_value_entry(const char* label, char* buffer, size_t capacity) {
  g_value = DialogSlot{};
  g_value.result = KUB_VALUE_CANCEL;
  g_value.buffer = buffer;
  g_value.capacity = capacity;
  g_value.dialog = new_fixed_dialog("get value", 240, 120);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(g_value.dialog));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(label), FALSE, FALSE, 5);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), buffer ? buffer : "");
  // Enter in the entry presses the default button, which is OK here, unlike in the question
  // dialog.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(box), entry, TRUE, TRUE, 5);
  gtk_box_pack_start(GTK_BOX(area), box, TRUE, TRUE, 5);
  g_value.input = entry;
  add_button(
      g_value.dialog,
      "OK",
      G_CALLBACK(+[](GtkWidget*, gpointer) {
        // The text must be copied before the dialog is destroyed, since the entry that owns it
        // goes with the dialog.
        copy_text(g_value.buffer, g_value.capacity, gtk_entry_get_text(GTK_ENTRY(g_value.input)));
        g_value.result = KUB_VALUE_OK;
        gtk_widget_destroy(g_value.dialog);
      }),
      nullptr,
      true);
  add_button(g_value.dialog, "cancel", G_CALLBACK(destroy_slot_dialog), &g_value, false);
  std::string answer;
  if (replaying()) {
    const bool given = take_scripted_answer("value", label, &answer);
    g_value.scripted = [given, answer] {
      if (given && answer != "cancel") {
        // The answer is typed into the entry and accepted, as a user would.
        gtk_entry_set_text(GTK_ENTRY(g_value.input), answer.c_str());
        // The OK handler does not run on this path, so the result is stored directly as well.
        copy_text(g_value.buffer, g_value.capacity, answer.c_str());
        g_value.result = KUB_VALUE_OK;
      }
      gtk_widget_destroy(g_value.dialog);
    };
  }
  const int32_t result = run_modal(g_value);
  log_action(std::string("answer value ") + (result == KUB_VALUE_OK && buffer ? buffer : "cancel"));
  return result;
}

// rgba must point to four floats: they are read as the starting colour and written only when the
// choice is accepted.
int32_t gtk_color_selection(float rgba[4]) {
  g_color = DialogSlot{};
  g_color.result = KUB_COLOR_CANCEL;
  g_color.color = rgba;
  GtkWidget* d = gtk_color_chooser_dialog_new("Color Selection", nullptr);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_color_chooser_set_use_alpha(GTK_COLOR_CHOOSER(d), TRUE);
  GdkRGBA c{rgba[0], rgba[1], rgba[2], rgba[3]};
  gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(d), &c);
  g_color.dialog = d;
  g_color.input = d;
  // Unlike the other dialogs this one uses the chooser's own buttons, so the outcome arrives as a
  // response. Any response closes the dialog, but only OK writes the colour.
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer) {
                     if (response == GTK_RESPONSE_OK) {
                       GdkRGBA out;
                       gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(g_color.input), &out);
                       g_color.color[0] = static_cast<float>(out.red);
                       g_color.color[1] = static_cast<float>(out.green);
                       g_color.color[2] = static_cast<float>(out.blue);
                       g_color.color[3] = static_cast<float>(out.alpha);
                       g_color.result = KUB_COLOR_OK;
                     }
                     gtk_widget_destroy(g_color.dialog);
                   }),
                   nullptr);
  std::string answer;
  if (replaying()) {
    const bool given = take_scripted_answer("color", "Color Selection", &answer);
    g_color.scripted = [given, answer] {
      // Parsed into a local array first, so an answer with too few numbers, such as "0.5 0.5",
      // counts as cancelled and does not half-change the caller's colour. The word "cancel" fails
      // the parse in the same way.
      float c[4] = {};
      if (given && std::sscanf(answer.c_str(), "%f %f %f %f", &c[0], &c[1], &c[2], &c[3]) == 4) {
        std::memcpy(g_color.color, c, sizeof c);
        g_color.result = KUB_COLOR_OK;
      }
      gtk_widget_destroy(g_color.dialog);
    };
  }
  const int32_t result = run_modal(g_color);
  if (result == KUB_COLOR_OK) {
    char line[128];
    std::snprintf(line, sizeof line, "answer color %.4f %.4f %.4f %.4f", static_cast<double>(rgba[0]),
                  static_cast<double>(rgba[1]), static_cast<double>(rgba[2]), static_cast<double>(rgba[3]));
    log_action(line);
  } else {
    log_action("answer color cancel");
  }
  return result;
}

namespace {
// Both may stay null; the callbacks below then ignore the request.
void (*g_status)(const char*) = nullptr;
void (*g_refresh)(KubRefresh) = nullptr;
} // namespace

// The lambdas given to run_on_gui_thread capture locals by reference, and their result is read
// straight after the call, so this relies on the call returning only once the body has run. Each
// result starts as the cancel code.
void install_gtk_callbacks(void (*status)(const char* text), void (*refresh)(KubRefresh what)) {
  g_status = status;
  g_refresh = refresh;
  // A worker of long work may call any of these: each runs on the GUI thread.
  KubUiCallbacks t{};
  t.message_box = [](void*, const char* title, const char* text, int w, int h) {
    run_on_gui_thread([&] { gtk_message_box(title, text, w, h); });
  };
  t.question = [](void*, const char* title, const char* text, int w, int h) {
    int32_t r = KUB_QUESTION_CANCEL;
    run_on_gui_thread([&] { r = gtk_question(title, text, w, h); });
    return r;
  };
  t.file_selection = [](void*, char* buffer, size_t capacity, const char* initial) {
    int32_t r = KUB_FILE_CANCEL;
    run_on_gui_thread([&] { r = gtk_file_selection(buffer, capacity, initial); });
    return r;
  };
  t.value_entry = [](void*, const char* label, char* buffer, size_t capacity) {
    int32_t r = KUB_VALUE_CANCEL;
    run_on_gui_thread([&] { r = gtk_value_entry(label, buffer, capacity); });
    return r;
  };
  t.color_selection = [](void*, float rgba[4]) {
    int32_t r = KUB_COLOR_CANCEL;
    run_on_gui_thread([&] { r = gtk_color_selection(rgba); });
    return r;
  };
  t.status_text = [](void*, const char* text) {
    run_on_gui_thread([&] {
      if (g_status)
        g_status(text);
    });
  };
  t.beep = [](void*) { run_on_gui_thread([] { gdk_display_beep(gdk_display_get_default()); }); };
  t.refresh = [](void*, KubRefresh what) {
    run_on_gui_thread([&] {
      if (g_refresh)
        g_refresh(what);
    });
  };
  kub_set_ui_callbacks(&t);
}

} // namespace kub::ui

// ---- colour patch ----

namespace {
// Reads the colour through the pointer at every draw, so the caller's floats must outlive the
// widget. Alpha is not shown. TRUE tells GTK that the drawing is complete.
gboolean patch_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* p = static_cast<KubColorPatch*>(data);
  set_gc_color(p->color[0], p->color[1], p->color[2], cr);
  cairo_paint(cr);
  return TRUE;
}

gboolean patch_release(GtkWidget*, GdkEventButton*, gpointer data) {
  click_color_patch(static_cast<KubColorPatch*>(data));
  return TRUE;
}
} // namespace

// The caller packs p->frame and must not delete the record: destroying the frame frees it, and the
// returned pointer is invalid from then on. The record is also attached to the frame, so code that
// holds only the widget can find it.
KubColorPatch* new_color_patch_with_callback(float* color, void (*callback)(void* user), void* user) {
  auto* p = new KubColorPatch{};
  p->color = color;
  p->callback = callback;
  p->user = user;
  p->frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(p->frame), GTK_SHADOW_ETCHED_IN);
  g_object_set_data(G_OBJECT(p->frame), "kub-color-patch", p);
  p->drawing_area = gtk_drawing_area_new();
  // A drawing area receives no button events unless they are asked for.
  gtk_widget_add_events(p->drawing_area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  gtk_container_add(GTK_CONTAINER(p->frame), p->drawing_area);
  g_signal_connect(p->drawing_area, "draw", G_CALLBACK(patch_draw), p);
  g_signal_connect(p->drawing_area, "button-release-event", G_CALLBACK(patch_release), p);
  // The patch record lives as long as its frame.
  g_signal_connect(p->frame, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     delete static_cast<KubColorPatch*>(data);
                   }),
                   p);
  return p;
}

// The dialog writes straight into p->color, so the new value is already in place when the repaint
// is queued and the callback runs. On cancel neither happens.
void click_color_patch(KubColorPatch* p) {
  if (!p)
    return;
  if (p->clicked)
    p->clicked(p);
  if (kub::ui::gtk_color_selection(p->color) == KUB_COLOR_OK) {
    redraw_color_patch(p);
    if (p->callback)
      p->callback(p->user);
  }
}

KubColorPatch* new_color_patch(float* color) { return new_color_patch_with_callback(color, nullptr, nullptr); }

// Only queues the repaint; patch_draw picks up the current colour later. Call it after changing
// the floats from outside.
void redraw_color_patch(KubColorPatch* patch) {
  if (patch && patch->drawing_area)
    gtk_widget_queue_draw(patch->drawing_area);
}

void set_gc_color(float r, float g, float b, cairo_t* cr) {
  // The colour as 16-bit components, as the palette holds it.
  auto q = [](float v) {
    // Rounded down to a whole step and then limited: 0.5 gives 32767.5, so 32767, while 1.5 gives
    // 98302, so 65535, which is full intensity.
    double c = std::floor(static_cast<double>(v) * 65535.0);
    if (c < 0)
      c = 0;
    if (c > 65535)
      c = 65535;
    return c / 65535.0;
  };
  cairo_set_source_rgb(cr, q(r), q(g), q(b));
}
