// Drives the real dialogs under a display: each case schedules an action that finds the open dialog
// and presses one of its buttons (or closes it) while the dialog's nested main loop runs.
#include "ui/dialogs.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class Dialogs : public ::testing::Test {
protected:
  static void SetUpTestSuite() { have_display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!have_display_)
      GTEST_SKIP() << "no display";
  }
  // Runs `act` on the dialog as soon as one is open.
  static void when_open(std::function<void(GtkWidget*)> act) {
    // The callback gets a single pointer, and the timer outlives this call, so the action is moved
    // to the heap. The callback deletes it after its one run.
    auto* f = new std::function<void(GtkWidget*)>(std::move(act));
    g_timeout_add(20, +[](gpointer data) -> gboolean {
      auto* fn = static_cast<std::function<void(GtkWidget*)>*>(data);
      GtkWidget* d = kub::ui::current_dialog();
      // Polls again every 20 ms until the dialog is both registered and mapped, so the action
      // never works on a window that is not yet on screen.
      if (!d || !gtk_widget_get_mapped(d))
        return G_SOURCE_CONTINUE;
      (*fn)(d);
      delete fn;
      return G_SOURCE_REMOVE;
    }, f);
  }
  static std::vector<GtkWidget*> buttons_of(GtkWidget* dialog) {
    std::vector<GtkWidget*> out;
    // A std::function is used because a plain lambda cannot call itself by name. Buttons without a
    // label are left out, as click compares each label with a string and a null one would be
    // invalid there.
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
      if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)))
        out.push_back(w);
      if (GTK_IS_CONTAINER(w)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* k = kids; k; k = k->next)
          walk(GTK_WIDGET(k->data));
        // Only the list is owned here; the widgets in it still belong to their container.
        g_list_free(kids);
      }
    };
    walk(dialog);
    return out;
  }
  // Labels must match exactly, including padding: "  OK  " and "OK" are different buttons.
  static void click(GtkWidget* dialog, const std::string& label) {
    for (GtkWidget* b : buttons_of(dialog))
      if (label == gtk_button_get_label(GTK_BUTTON(b))) {
        gtk_button_clicked(GTK_BUTTON(b));
        // Returns at once, since the click may have destroyed the dialog and with it the other
        // collected buttons.
        return;
      }
    ADD_FAILURE() << "no button " << label;
    // Destroying the dialog ends its nested loop, so a wrong label fails the test instead of
    // hanging it.
    gtk_widget_destroy(dialog);
  }
  // Depth-first search that returns the first entry found, or null if there is none. The loop
  // stops on a hit but still reaches the line that frees the child list.
  static GtkWidget* find_entry(GtkWidget* w) {
    if (GTK_IS_ENTRY(w))
      return w;
    if (!GTK_IS_CONTAINER(w))
      return nullptr;
    GtkWidget* found = nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k && !found; k = k->next)
      found = find_entry(GTK_WIDGET(k->data));
    g_list_free(kids);
    return found;
  }
  static inline bool have_display_ = false;
};

TEST_F(Dialogs, QuestionCodesForOkCancelAndClose) {
  struct Case {
    const char* name;
    std::function<void(GtkWidget*)> act;
    int32_t expected;
  };
  // Closing the window must give the same code as Cancel, so that dismissing a question never
  // counts as consent.
  const Case cases[] = {
      {"ok", [](GtkWidget* d) { click(d, "  OK  "); }, KUB_QUESTION_OK},
      {"cancel", [](GtkWidget* d) { click(d, " Cancel "); }, KUB_QUESTION_CANCEL},
      {"window closed", [](GtkWidget* d) { gtk_widget_destroy(d); }, KUB_QUESTION_CANCEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    when_open(c.act);
    EXPECT_EQ(kub::ui::gtk_question("Important Notice", "Do you REALLY quit the program?", 240, 100), c.expected);
  }
}

TEST_F(Dialogs, MessageBoxReturnsOnOk) {
  when_open([](GtkWidget* d) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Important Notice");
    click(d, "      OK      ");
  });
  kub::ui::gtk_message_box("Important Notice", "Not implemented yet.", 200, 100);
  // The current dialog must be cleared by the time the call returns; otherwise the next when_open
  // could act on a stale window.
  EXPECT_EQ(kub::ui::current_dialog(), nullptr);
}

TEST_F(Dialogs, ValueEntryCopiesTextOnlyWhenAccepted) {
  // The buffer is both input and output: its "7" is shown in the entry first. Accepting an emptied
  // entry must copy the empty text back, not keep the old value.
  char buffer[64] = "7";
  when_open([](GtkWidget* d) {
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(find_entry(d))), "7");
    gtk_entry_set_text(GTK_ENTRY(find_entry(d)), "");
    click(d, "OK");
  });
  EXPECT_EQ(kub::ui::gtk_value_entry("Total DTI Ch.", buffer, sizeof buffer), KUB_VALUE_OK);
  EXPECT_STREQ(buffer, "");

  std::snprintf(buffer, sizeof buffer, "31");
  when_open([](GtkWidget* d) {
    // Typing 99 before cancelling shows that edits stay in the entry, as the buffer must still
    // hold 31.
    gtk_entry_set_text(GTK_ENTRY(find_entry(d)), "99");
    click(d, "cancel");
  });
  EXPECT_EQ(kub::ui::gtk_value_entry("uniform b", buffer, sizeof buffer), KUB_VALUE_CANCEL);
  EXPECT_STREQ(buffer, "31");
}

TEST_F(Dialogs, CancelledFileSelectionKeepsRememberedPath) {
  char buffer[256] = "/tmp/remembered.dti";
  when_open([](GtkWidget* d) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "File Selection");
    click(d, "Cancel");
  });
  EXPECT_EQ(kub::ui::gtk_file_selection(buffer, sizeof buffer, nullptr), KUB_FILE_CANCEL);
  EXPECT_STREQ(buffer, "/tmp/remembered.dti");
}

TEST_F(Dialogs, ColorPatchPaintsItsColor) {
  float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  KubColorPatch* patch = new_color_patch(red);
  // An offscreen window draws the patch into memory, where its pixels can be read back.
  GtkWidget* win = gtk_offscreen_window_new();
  gtk_widget_set_size_request(patch->frame, 40, 30);
  gtk_container_add(GTK_CONTAINER(win), patch->frame);
  gtk_widget_show_all(win);
  // Handles pending events so that the patch gets drawn, with a cap of 50 so that a steady stream
  // of events cannot hold the test here.
  for (int i = 0; i < 50 && gtk_events_pending(); ++i)
    gtk_main_iteration();
  GdkPixbuf* pix = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(win));
  ASSERT_NE(pix, nullptr);
  const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
  // Takes the centre pixel, away from the frame's border. Rows may be padded, so the row offset
  // uses the rowstride and not width times channels.
  const guchar* px = gdk_pixbuf_get_pixels(pix) + (h / 2) * gdk_pixbuf_get_rowstride(pix) +
                     (w / 2) * gdk_pixbuf_get_n_channels(pix);
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 0);
  // The pixbuf is a reference owned by the caller, while destroying the window also destroys the
  // patch frame inside it.
  g_object_unref(pix);
  gtk_widget_destroy(win);
}

} // namespace

namespace {

uint32_t pixel_at(cairo_surface_t* s, int x, int y) {
  // Cairo stores each 32-bit pixel as a native-endian word, so on a little-endian machine the
  // bytes run blue, green, red, and byte 2 is red. The fourth byte is ignored.
  const unsigned char* p = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + 4 * x;
  return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0]; // 0xRRGGBB
}

TEST(RawImageSurface, GreyAndPackedColourPixels) {
  const int32_t grey_units[] = {KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_UNIT_UINT32, KUB_VOXEL_UNIT_SINT16};
  const int32_t types[] = {KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_RGBA, KUB_VOXEL_TYPE_GREY};
  KubIntSize2DC size{3, 2, 3};
  kub::RawImagePtr img{KUB_NewRawImageData(&size, grey_units, types)};
  ASSERT_TRUE(img);
  // Arrays are indexed row first, so [1][2] is the pixel at x 2, y 1. Its value 200 is 0xC8,
  // repeated in all three colour bytes of the surface.
  kub_array2d<uint8_t>(img.get(), 0)[1][2] = 200;
  kub_array2d<uint32_t>(img.get(), 1)[0][1] = 0x11223344u; // R 0x11, G 0x22, B 0x33, A 0x44

  cairo_surface_t* grey = make_raw_image_surface(img.get(), 0, 1.0f);
  ASSERT_NE(grey, nullptr);
  EXPECT_EQ(pixel_at(grey, 2, 1), 0xC8C8C8u);
  EXPECT_EQ(pixel_at(grey, 0, 0), 0u);
  cairo_surface_destroy(grey);

  cairo_surface_t* colour = make_raw_image_surface(img.get(), 1, 1.0f);
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(pixel_at(colour, 1, 0), 0x112233u);
  cairo_surface_destroy(colour);

  EXPECT_EQ(make_raw_image_surface(img.get(), 2, 1.0f), nullptr); // 16-bit grey is not drawable
  // The image has channels 0 to 2, so 3 is out of range and must give null.
  EXPECT_EQ(make_raw_image_surface(img.get(), 3, 1.0f), nullptr);
}

TEST(RawImageSurface, ScaleResizesToTruncatedSize) {
  KubIntSize2DC size{5, 3, 1};
  const int32_t unit = KUB_VOXEL_UNIT_UINT8, type = KUB_VOXEL_TYPE_GREY;
  kub::RawImagePtr img{KUB_NewRawImageData(&size, &unit, &type)};
  ASSERT_TRUE(img);
  cairo_surface_t* s = make_raw_image_surface(img.get(), 0, 1.5f);
  ASSERT_NE(s, nullptr);
  // 5 x 1.5 is 7.5 and 3 x 1.5 is 4.5; truncation gives 7 and 4, where rounding up would give 8
  // and 5.
  EXPECT_EQ(cairo_image_surface_get_width(s), 7);
  EXPECT_EQ(cairo_image_surface_get_height(s), 4);
  cairo_surface_destroy(s);
}

} // namespace
