// Study performer panels: entry conversions, the codes every radio button writes, the region pages
// with " Use" and "Box VOI", the listed-ROI selectors, loading a study and the study list.
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "panel_test_support.h"
#include "ui/panel_entries.h"
#include "ui/panel_widgets.h"
#include "ui/study_panels.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Every case starts with n at 77, so the two rejected texts also show that a failed read leaves
// the output alone. A numeric prefix is enough: "12abc" gives 12, "160.9" drops its fraction to
// give 160, and "1e9" is read as an exponent and then capped to 256.
TEST(PanelEntries, LengthIsTruncatedAndCappedAt256) {
  struct Case {
    const char* text;
    bool parsed;
    int32_t nodes;
  };
  const Case cases[] = {{"300", true, 256},
                        {"256", true, 256},
                        {"160.9", true, 160},
                        {"12abc", true, 12},
                        {"1e9", true, 256},
                        {"abc", false, 77},
                        {"", false, 77}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t n = 77;
    EXPECT_EQ(read_length_entry(c.text, &n), c.parsed);
    EXPECT_EQ(n, c.nodes);
  }
}

TEST(PanelEntries, StopIfRowsReadIntoTheLimits) {
  KubDiffusionTensorLimits l{};
  // A non-zero start value is needed here: the row for this limit gets "x" below, and only a value
  // other than the zero initialisation can show that the read skipped it.
  l.So_max = 900.0f;
  int32_t nodes = 160;
  // The texts are positional: length, FA_min, ADC_max, So_min, So_max, Angle_max. The ADC entry is
  // in thousandths, so "1.5" is stored as 1.5 / 1000 = 0.0015, while the other limits are stored
  // as typed. One bad text doesn't stop the later ones, since the angle after "x" still becomes
  // 45.
  read_stop_if_entries({"300", "0.25", "1.5", "33", "x", "45"}, &l, &nodes);
  EXPECT_EQ(nodes, 256);
  EXPECT_FLOAT_EQ(l.FA_min, 0.25f);
  EXPECT_FLOAT_EQ(l.ADC_max, 0.0015f);
  EXPECT_FLOAT_EQ(l.So_min, 33.0f);
  EXPECT_FLOAT_EQ(l.So_max, 900.0f); // not a number: unchanged
  EXPECT_FLOAT_EQ(l.Angle_max, 45.0f);
  // The way back to the entry multiplies by 1000 first and prints two decimals, so the stored
  // 0.003 appears as "3.00".
  EXPECT_EQ(format_entry_float(0.003f * 1000.0f), "3.00");
}

using StudyPanels = kub::test::Workstation;

// Makes the study at the row current, brings up page 0 and lets the interface catch up before
// looking for widgets. The widgets are found by study type, not by row, so two studies of one type
// would share a panel. The result is null when no study is current, which is why callers assert on
// it before use.
StudyPanelWidgets* show_study(int32_t row) {
  select_study_object(get_study_object_at_row(row));
  kub::ui::select_page(0);
  kub::test::pump();
  const STUDY_OBJECT* s = get_current_study_object();
  return s ? kub::ui::study_panel_widgets(s->type) : nullptr;
}

// Setting the text emits the entry's "changed" signal, so the panel's handler has run by the time
// this returns. The tests can therefore check the study on the next line without an Enter key or a
// pass of the main loop.
void type_into(GtkWidget* entry, const char* text) { gtk_entry_set_text(GTK_ENTRY(entry), text); }
// GTK emits "toggled" only when the state really changes. Activating a button that is already on
// writes nothing, so a test must first move to another radio of the group to see a code written.
void activate(GtkWidget* toggle, bool on = true) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), on); }

TEST_F(StudyPanels, StopIfEntriesWriteTheTrackingStudy) {
  StudyPanelWidgets* p = show_study(0);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->type, KUB_STUDY_FIBER_TRACKING);
  STUDY_OBJECT* s = get_current_study_object();
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(p->stop_entries[2])), "3.00"); // 0.003 x 1000
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(p->stop_entries[0])), "160");
  // Typing goes through the same cap as the plain conversion: 300 is stored as 256.
  type_into(p->stop_entries[0], "300");
  EXPECT_EQ(s->ft.ft_context.maxNodesPerLine, 256);
  type_into(p->stop_entries[2], "1.5");
  EXPECT_FLOAT_EQ(s->ft.ft_context.limits.ADC_max, 0.0015f);
  type_into(p->stop_entries[1], "not a number");
  // 0.18 is the value the study had before the unreadable text was typed; the handler keeps it
  // instead of storing zero.
  EXPECT_FLOAT_EQ(s->ft.ft_context.limits.FA_min, 0.18f);
  // A rule's check button switches it and the sensitivity of its row.
  activate(p->stop_checks[5], true);
  EXPECT_EQ(s->ft.ft_context.limits.use_Angle_max, 1);
  EXPECT_TRUE(gtk_widget_get_sensitive(p->stop_entries[5]));
  activate(p->stop_checks[1], false);
  EXPECT_EQ(s->ft.ft_context.limits.use_FA_min, 0);
  EXPECT_FALSE(gtk_widget_get_sensitive(p->stop_entries[1]));
  EXPECT_FALSE(gtk_widget_get_sensitive(p->stop_labels[1]));
}

// Each case names a radio button and the study field it should write, both through captureless
// lambdas that convert to plain function pointers. The expected codes are literal numbers, so they
// don't follow the enum constants if those are renumbered.
TEST_F(StudyPanels, RadioButtonsWriteTheirCodes) {
  // Studies: row 0 tracking, 1 profile, 2 statistics; a modeling study is added as row 3.
  ASSERT_NE(add_new_study_object(KUB_STUDY_FIBER_MODELING), nullptr);
  struct Case {
    const char* name;
    int32_t row;
    GtkWidget* (*button)(StudyPanelWidgets*);
    int32_t (*field)(const STUDY_OBJECT*);
    int32_t code;
  };
  // The order matters. "high density" comes before "normal density" and "advanced" before "basic",
  // so that the second click of each pair is a real change. The last tracking case and the last
  // statistics case both choose the uniform colour, and the patch checks after the loop rely on
  // that. Button positions differ by panel: uniform is coloring[4] for tracking but coloring[3]
  // for statistics, with the same code 13.
  const Case cases[] = {
      {"high density",
       0,
       [](StudyPanelWidgets* p) { return p->density[1]; },
       [](const STUDY_OBJECT* s) { return s->ft.seed_density; },
       723},
      {"normal density",
       0,
       [](StudyPanelWidgets* p) { return p->density[0]; },
       [](const STUDY_OBJECT* s) { return s->ft.seed_density; },
       542},
      {"advanced",
       0,
       [](StudyPanelWidgets* p) { return p->scheme[1]; },
       [](const STUDY_OBJECT* s) { return s->ft.ft_context.tracking_scheme; },
       345},
      {"basic",
       0,
       [](StudyPanelWidgets* p) { return p->scheme[0]; },
       [](const STUDY_OBJECT* s) { return s->ft.ft_context.tracking_scheme; },
       123},
      {"tubular",
       0,
       [](StudyPanelWidgets* p) { return p->primitive[1]; },
       [](const STUDY_OBJECT* s) { return s->ft.display.primitive_type; },
       915},
      {"distance coding",
       0,
       [](StudyPanelWidgets* p) { return p->coloring[1]; },
       [](const STUDY_OBJECT* s) { return s->ft.display.coloring; },
       65757},
      {"directional coding",
       0,
       [](StudyPanelWidgets* p) { return p->coloring[2]; },
       [](const STUDY_OBJECT* s) { return s->ft.display.coloring; },
       3564},
      {"unique color",
       0,
       [](StudyPanelWidgets* p) { return p->coloring[3]; },
       [](const STUDY_OBJECT* s) { return s->ft.display.coloring; },
       431},
      {"uniform color",
       0,
       [](StudyPanelWidgets* p) { return p->coloring[4]; },
       [](const STUDY_OBJECT* s) { return s->ft.display.coloring; },
       13},
      {"envelope surface",
       1,
       [](StudyPanelWidgets* p) { return p->symbol[1]; },
       [](const STUDY_OBJECT* s) { return s->dp.symbol; },
       354},
      {"star",
       1,
       [](StudyPanelWidgets* p) { return p->symbol[2]; },
       [](const STUDY_OBJECT* s) { return s->dp.symbol; },
       1234},
      {"profile high",
       1,
       [](StudyPanelWidgets* p) { return p->density[1]; },
       [](const STUDY_OBJECT* s) { return s->dp.symbol_density; },
       836},
      {"profile directional",
       1,
       [](StudyPanelWidgets* p) { return p->coloring[1]; },
       [](const STUDY_OBJECT* s) { return s->dp.coloring; },
       824},
      {"emphasis on",
       1,
       [](StudyPanelWidgets* p) { return p->emphasis[1]; },
       [](const STUDY_OBJECT* s) { return s->dp.anisotropy_emphasis; },
       1},
      {"stats anisotropy",
       2,
       [](StudyPanelWidgets* p) { return p->coloring[1]; },
       [](const STUDY_OBJECT* s) { return s->vs.coloring; },
       253},
      {"stats distance",
       2,
       [](StudyPanelWidgets* p) { return p->coloring[2]; },
       [](const STUDY_OBJECT* s) { return s->vs.coloring; },
       65757},
      {"modeling high",
       3,
       [](StudyPanelWidgets* p) { return p->density[1]; },
       [](const STUDY_OBJECT* s) { return s->fm.seed_density; },
       723},
      {"modeling tubular",
       3,
       [](StudyPanelWidgets* p) { return p->primitive[1]; },
       [](const STUDY_OBJECT* s) { return s->fm.display.primitive_type; },
       915},
      {"modeling unique",
       3,
       [](StudyPanelWidgets* p) { return p->coloring[3]; },
       [](const STUDY_OBJECT* s) { return s->fm.display.coloring; },
       431},
      {"stats uniform",
       2,
       [](StudyPanelWidgets* p) { return p->coloring[3]; },
       [](const STUDY_OBJECT* s) { return s->vs.coloring; },
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The panel is looked up again for each case because the rows belong to different study types,
    // and the field is read from whichever study is then current.
    StudyPanelWidgets* p = show_study(c.row);
    ASSERT_NE(p, nullptr);
    activate(c.button(p));
    EXPECT_EQ(c.field(get_current_study_object()), c.code);
  }
  // The uniform colour patch shows only with "uniform color"; the statistics patch is sensitive only for "uniform".
  StudyPanelWidgets* ft = show_study(0);
  // Still visible because the last tracking case in the table left "uniform color" active.
  // Choosing coloring[0] then hides the patch, whereas the statistics panel keeps its patch in
  // place and only greys it out.
  EXPECT_TRUE(gtk_widget_get_visible(ft->patch->frame));
  activate(ft->coloring[0]);
  EXPECT_FALSE(gtk_widget_get_visible(ft->patch->frame));
  StudyPanelWidgets* vs = show_study(2);
  EXPECT_TRUE(gtk_widget_get_sensitive(vs->patch->frame));
  activate(vs->coloring[0]);
  EXPECT_FALSE(gtk_widget_get_sensitive(vs->patch->frame));
}

TEST_F(StudyPanels, RegionRadiosUseAndBoxVoiWriteSelectionModes) {
  StudyPanelWidgets* p = show_study(0);
  ASSERT_NE(p, nullptr);
  STUDY_OBJECT* s = get_current_study_object();
  // Region pages are indexed by role: 0 is the seed, 1 the target and 2 the avoidance region.
  // Within a page, radio 0 is the sphere, 1 freehand and 2 the listed ROIs.
  RegionPage& seed = p->regions[0];
  activate(seed.radios[1]);
  EXPECT_EQ(s->ft.seed.selection_mode, KUB_SELECTION_FREEHAND);
  // One click has to update two places: the mode stored in the study and the draw mode of the
  // slice view. If they differed, the user would draw one kind of region while the study recorded
  // another.
  EXPECT_EQ(seed.view->geometry->draw_mode, KUB_DRAW_FREEHAND);
  activate(seed.radios[2]);
  EXPECT_EQ(s->ft.seed.selection_mode, KUB_SELECTION_LISTED);
  // Listed ROIs need no drawing, so the page swaps the slice view for the selector.
  EXPECT_FALSE(gtk_widget_get_visible(seed.view->frame));
  EXPECT_TRUE(gtk_widget_get_visible(seed.selector->frame));
  // On the spherical view, "Freehand" is the spherical freehand mode.
  activate(seed.radios[0]);
  EXPECT_EQ(s->ft.seed.selection_mode, KUB_SELECTION_SPHERE);
  EXPECT_EQ(seed.view->geometry->draw_mode, KUB_DRAW_SPHERE);
  // The view type is changed while "Sphere" is active, so the freehand click that follows is a
  // real toggle. The same radio button now gives a different mode from the one it gave at the
  // start of the test.
  select_view_type(seed.view, KUB_VIEW_SPHERICAL);
  activate(seed.radios[1]);
  EXPECT_EQ(s->ft.seed.selection_mode, KUB_SELECTION_FREEHAND_SPHERICAL);

  // Target " Use": off at first (-12), on applies the active radio, off again -12.
  RegionPage& target = p->regions[1];
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(target.use_check)));
  EXPECT_FALSE(gtk_widget_get_sensitive(target.radios[0]));
  activate(target.use_check, true);
  // The target's sphere radio was already active while the page was unused, so switching the check
  // on is enough to store its mode; no radio has to be clicked.
  EXPECT_EQ(s->ft.target.selection_mode, KUB_SELECTION_SPHERE);
  EXPECT_TRUE(gtk_widget_get_sensitive(target.view->frame));
  activate(target.use_check, false);
  EXPECT_EQ(s->ft.target.selection_mode, KUB_SELECTION_NOT_USED);

  // A new diffusion profile study: "Box VOI" on; off applies "Sphere".
  StudyPanelWidgets* dp = show_study(1);
  STUDY_OBJECT* prof = get_current_study_object();
  ASSERT_EQ(prof->dp.region.selection_mode, KUB_SELECTION_BOX_VOI);
  // The same use_check member works the other way round here. On a tracking target, on means the
  // radios apply; on the profile page, on means the box VOI replaces them.
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(dp->regions[0].use_check)));
  activate(dp->regions[0].use_check, false);
  EXPECT_EQ(prof->dp.region.selection_mode, KUB_SELECTION_SPHERE);
  activate(dp->regions[0].use_check, true);
  EXPECT_EQ(prof->dp.region.selection_mode, KUB_SELECTION_BOX_VOI);
  // With the box VOI on again, the listed radio can't be chosen.
  EXPECT_FALSE(gtk_widget_get_sensitive(dp->regions[0].radios[2]));
}

TEST_F(StudyPanels, SelectorListsSelectedRoisInIdOrder) {
  for (int i = 0; i < 5; ++i)
    run_roi_menu_command("/ROI/New/Spherical"); // ids 3..7 after the three default ROIs
  StudyPanelWidgets* p = show_study(0);
  ASSERT_NE(p, nullptr);
  activate(p->regions[0].radios[2]);
  ListedRoiSelector* sel = kub::ui::listed_roi_selector(KUB_STUDY_FIBER_TRACKING, 0);
  ASSERT_NE(sel, nullptr);
  // Three default ROIs plus the five new ones, so ids 0 to 7 make eight rows.
  ASSERT_EQ(gtk_tree_model_iter_n_children(GTK_TREE_MODEL(sel->store), nullptr), 8);
  GtkTreeSelection* ts = gtk_tree_view_get_selection(GTK_TREE_VIEW(sel->tree));
  // The ids are picked out of order so that sorting can be seen: 7, 2, 5 must be stored as 2, 5,
  // 7. Each id is first turned into its row, since tree paths address rows. The three picks only
  // add up because the tree allows multiple selection.
  for (int id : {7, 2, 5}) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(get_roi_object_row(static_cast<int16_t>(id)), -1);
    gtk_tree_selection_select_path(ts, path);
    gtk_tree_path_free(path);
  }
  const STUDY_OBJECT* s = get_current_study_object();
  ASSERT_EQ(s->ft.seed.num_ids, 3);
  EXPECT_EQ(s->ft.seed.ids[0], 2);
  EXPECT_EQ(s->ft.seed.ids[1], 5);
  EXPECT_EQ(s->ft.seed.ids[2], 7);
  // A refill of the selectors (the ROI list changed) reselects the listed rows from the study.
  kub::ui::refill_listed_roi_selectors();
  // The selection object belongs to the tree view and not to its store, so ts can still be used
  // after the refill. Id 4 was never picked and must stay unselected.
  EXPECT_EQ(gtk_tree_selection_count_selected_rows(ts), 3);
  EXPECT_TRUE(sel->selected[5]);
  EXPECT_FALSE(sel->selected[4]);
}

TEST_F(StudyPanels, LoadingAStudySetsEveryWidget) {
  // The fields are written straight into the study before its panel is shown, so the widget states
  // checked below can only come from loading.
  STUDY_OBJECT* s = get_study_object_at_row(0);
  s->ft.seed_density = KUB_SEED_DENSITY_HIGH;
  s->ft.display.coloring = KUB_COLORING_UNIFORM;
  s->ft.display.uniform_color[1] = 0.5f;
  s->ft.ft_context.limits.So_max = 1234.5f;
  s->ft.ft_context.limits.use_So_max = 1;
  s->ft.target.selection_mode = KUB_SELECTION_LISTED;
  s->ft.avoidance.selection_mode = KUB_SELECTION_FREEHAND;
  std::snprintf(s->summary_string, sizeof s->summary_string, "three lines");
  StudyPanelWidgets* p = show_study(0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->density[1])));
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->coloring[4])));
  EXPECT_TRUE(gtk_widget_get_visible(p->patch->frame));
  EXPECT_FLOAT_EQ(p->patch_color[1], 0.5f);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(p->stop_entries[4])), "1234.50");
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->stop_checks[4])));
  // The study has no separate flag set here for "Use": the check is derived from the selection
  // mode, and the listed mode counts as in use.
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->regions[1].use_check)));
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->regions[1].radios[2])));
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->regions[2].radios[1])));
  EXPECT_EQ(p->regions[2].view->geometry->draw_mode, KUB_DRAW_FREEHAND);
  GtkTextBuffer* tb = gtk_text_view_get_buffer(GTK_TEXT_VIEW(p->summary_view));
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(tb, &a, &b);
  // The returned text is a new allocation that the caller frees.
  gchar* text = gtk_text_buffer_get_text(tb, &a, &b, FALSE);
  EXPECT_STREQ(text, "three lines");
  g_free(text);
  // Loading wrote nothing back: the study keeps its values.
  EXPECT_EQ(s->ft.avoidance.selection_mode, KUB_SELECTION_FREEHAND);
  // Setting a widget from code emits the same signals as a user's click. Without protection during
  // loading, switching a region's check on could apply whichever radio was active at that moment
  // and overwrite the mode being loaded.
  EXPECT_FLOAT_EQ(s->ft.ft_context.limits.So_max, 1234.5f);
  // Only the panel of the current study's type is shown.
  EXPECT_TRUE(gtk_widget_get_visible(p->frame));
  EXPECT_FALSE(gtk_widget_get_visible(kub::ui::study_panel_widgets(KUB_STUDY_VOXEL_STATISTICS)->frame));
}

TEST_F(StudyPanels, ShowIfRowsSwitchPairsAndReadAllSix) {
  StudyPanelWidgets* p = show_study(1);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->type, KUB_STUDY_DIFFUSION_PROFILE);
  KubDiffusionTensorLimits& l = get_current_study_object()->dp.dp_context.limits;
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(p->show_entries[3])), "3.00");
  // One check governs a minimum and maximum pair: check 1 covers entries 2 and 3, the ADC limits.
  // FA_min keeps its flag because it belongs to another pair.
  activate(p->show_checks[1], false);
  EXPECT_EQ(l.use_ADC_min, 0);
  EXPECT_EQ(l.use_ADC_max, 0);
  EXPECT_EQ(l.use_FA_min, 1);
  // The value is stored even though its pair is switched off, again in thousandths: 0.5 becomes
  // 0.0005.
  type_into(p->show_entries[2], "0.5");
  EXPECT_FLOAT_EQ(l.ADC_min, 0.0005f);
  type_into(p->show_entries[5], "850");
  EXPECT_FLOAT_EQ(l.So_max, 850.0f);
  // An edit of one entry reads all six, so ADC_max has made the trip from "3.00" back to 0.003.
  EXPECT_FLOAT_EQ(l.ADC_max, 0.003f); // re-read from its own entry, unchanged
}

TEST_F(StudyPanels, SummaryTextIsRecordedAndAMissingListedRowIsReported) {
  StudyPanelWidgets* p = show_study(0);
  ASSERT_NE(p, nullptr);
  GtkTextBuffer* tb = gtk_text_view_get_buffer(GTK_TEXT_VIEW(p->summary_view));
  gtk_text_buffer_set_text(tb, "my notes", -1);
  ASSERT_EQ(run_study_menu_command("/Study/Summary string/Record current"), 0);
  EXPECT_STREQ(get_current_study_object()->summary_string, "my notes");

  // The capture must exist before the reload, or the message would be missed.
  kub::test::ConsoleCapture console;
  STUDY_OBJECT* s = get_current_study_object();
  s->ft.seed.num_ids = 2;
  s->ft.seed.ids[0] = 1;
  s->ft.seed.ids[1] = 99; // no such ROI
  // Writing to the struct tells no widget, so the panel has to be reloaded by hand. The unknown id
  // 99 is reported on the console, and id 1 is still selected.
  kub::ui::reload_study_panel();
  EXPECT_NE(console.text().find("row NOT found ?\n"), std::string::npos);
  EXPECT_TRUE(kub::ui::listed_roi_selector(KUB_STUDY_FIBER_TRACKING, 0)->selected[1]);
}

TEST_F(StudyPanels, StudyListRowsSelectionLabelAndMenu) {
  StudyListPanel* l = kub::ui::study_list_panel();
  ASSERT_NE(l, nullptr);
  GtkTreeModel* model = GTK_TREE_MODEL(l->store);
  ASSERT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 3);
  GtkTreeIter it;
  ASSERT_TRUE(gtk_tree_model_iter_nth_child(model, &it, nullptr, 1));
  gchar *num = nullptr, *type = nullptr, *vis = nullptr, *status = nullptr, *label = nullptr;
  // Each string column comes back as a copy, so all five are freed after the checks. The number
  // shown is the row plus one, padded to three characters: row 1 gives "  2".
  gtk_tree_model_get(model, &it, 0, &num, 1, &type, 2, &vis, 3, &status, 4, &label, -1);
  EXPECT_STREQ(num, "  2");
  EXPECT_STREQ(type, "Dp");
  EXPECT_STREQ(vis, "+");
  EXPECT_STREQ(status, "----");
  EXPECT_STREQ(label, "Diffusion profile 1");
  for (gchar* c : {num, type, vis, status, label})
    g_free(c);

  // Selecting row 0 makes the tracking study current and shows its label; typing relabels it.
  GtkTreePath* path = gtk_tree_path_new_from_indices(0, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(l->tree)), path);
  gtk_tree_path_free(path);
  EXPECT_EQ(get_current_study_object(), get_study_object_at_row(0));
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(l->label_entry)), "Fiber tracking 1");
  // The label entry acts on the current study, which the row selection has just changed to row 0.
  gtk_entry_set_text(GTK_ENTRY(l->label_entry), "left tract");
  EXPECT_STREQ(get_study_object_at_row(0)->label, "left tract");

  // The Study menu's items run their commands: a new study becomes the selected last row.
  GtkWidget* item = kub::ui::find_panel_menu_item("/Study/New/Voxel statistics");
  ASSERT_NE(item, nullptr);
  // Activating the item takes the same route as a user's menu choice. The store held rows 0 to 2,
  // so the new study must be row 3, and it must be current as well as selected.
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  EXPECT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 4);
  EXPECT_EQ(l->selected_row, 3);
  EXPECT_EQ(get_current_study_object(), get_study_object_at_row(3));
  EXPECT_TRUE(gtk_widget_get_visible(kub::ui::study_panel_widgets(KUB_STUDY_VOXEL_STATISTICS)->frame));
  // " visible " off hides the current study.
  gtk_button_clicked(GTK_BUTTON(l->visible_check));
  EXPECT_EQ(get_current_study_object()->visible, 0);
}

} // namespace

namespace {

// The whole job on a phantom with bundles wide enough to seed in.
class TrackingScenario : public kub::test::Workstation {
protected:
  // These dimensions must match the PhantomOptions in the test below, because the test takes its
  // target point from a separately made phantom and uses it in this volume.
  kub::RawVolumePtr make_volume() override { return kub::test::panel_phantom(48, 48, 16); }
};

TEST_F(TrackingScenario, SeedSphereDrawnInTheViewGivesLinesInTheRenderer) {
  PhantomOptions o;
  o.x = 48;
  o.y = 48;
  o.z = 16;
  PhantomTruth truth;
  // This second phantom is made for its ground truth: the bundle centrelines say where a seed is
  // certain to lie inside a bundle.
  kub::RawVolumePtr made(kub_make_phantom(o, &truth));
  ASSERT_TRUE(made);
  ASSERT_FALSE(truth.bundles.empty());
  const std::vector<KubVector3D>& line = truth.bundles[0].centreline;
  const KubVector3D mid = line[line.size() / 2];

  StudyPanelWidgets* p = show_study(0);
  ASSERT_NE(p, nullptr);
  SliceView* seed = p->regions[0].view;
  // Only a synced view follows the renderer's cursor, so the steps below depend on this.
  ASSERT_EQ(get_view_sync(seed), 1);
  // The user puts the renderer's cursor on the bundle; the synced seed view follows at the next tick.
  renderer_->server().set_cursor(mid);
  // Polling by hand stands in for the timer tick, so the test need not wait for one.
  kub::ui::poll_renderer();
  EXPECT_FLOAT_EQ(seed->geometry->center.x, mid.x);
  EXPECT_FLOAT_EQ(seed->geometry->center.z, mid.z);
  // First click: drag the seed sphere open to three voxels.
  const float scale = seed->geometry->scale;
  const float r0 = seed->geometry->radius;
  // The scale is in pixels per unit of radius. With a radius of 1 and a scale of 8, for example,
  // up would be (3 - 1) * 8 = 16 pixels, and the drag would go from y = 128 through 120 to 112.
  // The cast drops any fraction of a pixel, so the check below expects r0 + up / scale and not
  // exactly 3.
  const int up = static_cast<int>((3.0f - r0) * scale);
  kub::test::drag(seed, {{128, 128}, {128, 128 - up / 2}, {128, 128 - up}});
  EXPECT_NEAR(seed->geometry->radius, r0 + static_cast<float>(up) / scale, 1e-4);
  STUDY_OBJECT* s = get_current_study_object();
  EXPECT_FLOAT_EQ(s->ft.seed.geometry->radius, seed->geometry->radius); // stored by the panel
  EXPECT_EQ(s->ft.seed.selection_mode, KUB_SELECTION_SPHERE);

  gtk_button_clicked(GTK_BUTTON(kub::ui::main_window()->analyze_button));
  kub::test::pump();
  s = get_current_study_object();
  EXPECT_EQ(s->status, KUB_STUDY_DONE);
  // Finding the prefix at position 0 is a starts-with test; the rest of the message varies from
  // run to run and is left out.
  EXPECT_EQ(std::string(kub::ui::status_text()).rfind("Analysis completed in ", 0), 0u) << kub::ui::status_text();
  int32_t objects = 0;
  // The group is only read inside the callback, which copies out the count. A false result means
  // the study's id names no group in the renderer.
  ASSERT_TRUE(renderer_->server().with_object_group(s->object_group_id,
                                                    [&](const KubObjectGroup& g) { objects = g.num_objects; }));
  EXPECT_GT(objects, 0);
  // The list shows it done and the summary page its summary.
  GtkTreeIter it;
  GtkTreeModel* model = GTK_TREE_MODEL(kub::ui::study_list_panel()->store);
  ASSERT_TRUE(gtk_tree_model_iter_nth_child(model, &it, nullptr, 0));
  gchar* status = nullptr;
  gtk_tree_model_get(model, &it, 3, &status, -1);
  EXPECT_STREQ(status, "done");
  g_free(status);

  GtkWidget* win = kub::ui::main_window()->window;
  const int w = gtk_widget_get_allocated_width(win), h = gtk_widget_get_allocated_height(win);
  cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(shot);
  // Draws the widget tree straight into an image in memory, so no screen grab is needed. The
  // context is released before the surface is written out as a PNG in the working directory.
  gtk_widget_draw(win, cr);
  cairo_destroy(cr);
  const std::string png = "ryx_tracking_scenario.png";
  EXPECT_EQ(cairo_surface_write_to_png(shot, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot);
  EXPECT_EQ(access(png.c_str(), R_OK), 0);
}

} // namespace
