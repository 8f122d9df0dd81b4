/*
 * Runs the workstation from the first contact with the renderer to tear-down. Start-up creates the
 * shared context `app`, requires a live renderer, takes over its volume, builds DTI data and
 * window on top of that, and last arms a one-shot poll timer. Each tick checks the renderer,
 * follows its views, reacts to a page change and arms the next tick. When the renderer goes away,
 * the link's wait bounds are saved and cut to 1; when one serves the board again, they are
 * restored and the volume and object groups are sent anew.
 */
#include "ui/application.h"

#include "dti/dti_data.h"
#include "dti/rbf.h"
#include "files/data_source.h"
#include "files/work_session.h"
#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/app_context.h"
#include "objects/renderer_objects.h"
#include "objects/result_graphics.h"
#include "objects/roi_object.h"
#include "objects/study_analysis.h"
#include "objects/study_object.h"
#include "ui/action_log.h"
#include "ui/dialogs.h"
#include "ui/long_work.h"
#include "ui/main_window.h"
#include "ui/panels.h"
#include "ui/renderer_watch.h"
#include "ui/usability.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kub::ui {

namespace {
bool g_ipc_ready = false;   // the IPC client was initialised at start-up
guint g_poll_timer = 0;     // the armed poll timeout
int g_last_page = 0;        // notebook page seen at the last tick
void (*g_analyze)() = nullptr;  // " Analyze and Display "
void (*g_realtime)() = nullptr; // realtime readout at the renderer's cursor

bool g_renderer_lost = false;
// Holds real bounds only while g_renderer_lost is true; renderer_back and finalize_application
// read it in that state alone.
int32_t g_saved_polls[3] = {}; // the link's wait bounds before the renderer was lost
int g_exit_status = 0; // of a failed start-up

void status_to_label(const char* text) { set_status_text(text); }

// The renderer is gone: said once in the window; every later wait on the link reads its board once,
// so the program stays usable (save the session, quit) instead of spinning in the waits.
void renderer_lost(RendererState state) {
  // A second pass would save the already shortened bounds of 1 over the real ones, and they could
  // not be restored.
  if (g_renderer_lost)
    return;
  g_renderer_lost = true;
  g_saved_polls[0] = KUBipc_GetPollCount();
  g_saved_polls[1] = KUBipc_GetProgramPollCount();
  g_saved_polls[2] = KUBipc_GetBusyRetryLimit();
  KUBipc_SetPollCount(1);
  KUBipc_SetProgramPollCount(1);
  KUBipc_SetBusyRetryLimit(1);
  const int32_t board = app ? app->board_number : 0;
  kub_console("Renderer lost: ZENTRAVIEW on board %d is %s.\n", board, describe_renderer_state(state));
  set_status_message(" Renderer lost: results are not shown.");
  kub_beep();
  show_message_box("Important Notice",
                   "The renderer (ZENTRAVIEW) is gone.\nNothing can be shown any more;\n"
                   "save the session and quit.",
                   280,
                   120);
}

void refresh_request(KubRefresh what) {
  switch (what) {
  case KubRefresh::page_study:
    set_page_mode(KUB_PAGE_STUDY_PERFORMER);
    break;
  case KubRefresh::page_roi:
    set_page_mode(KUB_PAGE_ROI_EDITOR);
    break;
  case KubRefresh::memo:
    if (app)
      load_memo_text(app->memo_text);
    break;
  default:
    // Other requests go on under the enum's own number, so these KubRefresh values must agree with
    // what refresh_panels expects. Before the panels exist the request is dropped, not queued.
    if (panels_built())
      refresh_panels(static_cast<int32_t>(what));
    break;
  }
}

gboolean poll_tick(gpointer) {
  // GLib drops this source itself when the callback returns G_SOURCE_REMOVE. Clearing the id first
  // keeps restart_poll_timer from removing the source that is still running. The 180 ms count from
  // the end of the poll, so a slow poll cannot pile up ticks.
  g_poll_timer = 0;
  poll_renderer();
  restart_poll_timer(180);
  return G_SOURCE_REMOVE;
}
} // namespace

int32_t board_number_from_args(int argc, char** argv) {
  // argc counts the program name too, so 2 means one argument.
  if (argc != 2 || !argv || !argv[1])
    return 0;
  char* end = nullptr;
  const long v = std::strtol(argv[1], &end, 10);
  // No digits leave end at the start of the text. "9999" passes, while "10000", "-1" and "x" give
  // board 0; a number too large for long comes back as its limit and fails the range as well.
  if (end == argv[1] || v < 0 || v > 9999)
    return 0;
  return static_cast<int32_t>(v);
}

void prepare_views_for_volume(int32_t enable) {
  note_new_data_source();
  if (panels_built())
    prepare_panel_views(enable);
  compute_seed_spacings();
  if (enable && app && app->dti_data && app->dti_data->ready == 1)
    notify_recognized_dti_data(app->dti_data);
}

void set_page_mode(int32_t mode) {
  if (mode != KUB_PAGE_STUDY_PERFORMER && mode != KUB_PAGE_ROI_EDITOR)
    return;
  if (app)
    app->page_mode = mode;
  // Page 0 is the study page and 1 the ROI editor, the same mapping poll_renderer uses the other
  // way round.
  select_page(mode == KUB_PAGE_STUDY_PERFORMER ? 0 : 1);
}

void restart_poll_timer(unsigned ms) {
  // At most one timer is armed, so polls never run on two timers side by side.
  if (g_poll_timer)
    g_source_remove(g_poll_timer);
  g_poll_timer = g_timeout_add(ms, poll_tick, nullptr);
}

// A renderer serves the board again after ours was lost: the workstation connects to it and gives it
// what it showed, the whole volume and every study's graphics under new object group ids.
void renderer_back() {
  const int32_t board = app->board_number;
  // The lost flag is still set here, so a failed connection is simply tried again at the next
  // tick.
  if (KUBipc_InitializeClient("Ryx:v2.0", board) != 0)
    return;
  // The normal bounds must be back before the transfers below; with a bound of 1 their waits would
  // end after one read.
  KUBipc_SetPollCount(g_saved_polls[0]);
  KUBipc_SetProgramPollCount(g_saved_polls[1]);
  KUBipc_SetBusyRetryLimit(g_saved_polls[2]);
  g_renderer_lost = false;
  check_renderer(board, true);
  kub_console("Renderer back: ZENTRAVIEW serves board %d again.\n", board);
  transfer_volume_to_renderer(app->volume);
  send_voxel_size_to_renderer(app->dti_data ? app->dti_data->voxel_size : 0.0f);
  // The ids held so far came from the renderer that was lost, so the ROI group and each study need
  // new ones.
  app->roi_object_group_id = request_object_group_id();
  for (int32_t row = 0;; ++row) {
    STUDY_OBJECT* s = get_study_object_at_row(row);
    if (!s)
      break;
    int32_t id = -1;
    // A study with graphics gets its id from the transfer. One without graphics, or whose transfer
    // failed, still gets a fresh id of its own.
    if (s->object_group && KUBipc_TransferObjectGroup(s->object_group, &id) == 0)
      s->object_group_id = id;
    else
      s->object_group_id = request_object_group_id();
  }
  if (app->show_roi_objects == 1)
    refresh_roi_objects();
  set_status_message(" Renderer back.");
}

bool renderer_is_lost() { return g_renderer_lost; }

bool ensure_renderer() {
  // Without a context the answer rests on the two flags alone: true only with a ready link and no
  // loss recorded. Once lost, this keeps returning false without another check; only poll_renderer
  // looks for a renderer's return.
  if (!app || !g_ipc_ready || g_renderer_lost)
    return !g_renderer_lost && g_ipc_ready;
  const RendererState state = check_renderer(app->board_number);
  // A replaced renderer counts as lost here too, since it holds none of our data. The next free
  // tick finds it in state replaced and renderer_back fills it again.
  if (state != RendererState::alive)
    renderer_lost(state);
  return !g_renderer_lost;
}

int startup_exit_status() { return g_exit_status; }

void poll_renderer() {
  // Long work owns the link and the volume until it ends: the tick waits for it.
  if (!app || !g_ipc_ready || long_work_running())
    return;
  // While lost, a tick does nothing but look for a renderer. Even after a reconnection the normal
  // work waits for the next tick, and a page change made meanwhile is still noticed because
  // g_last_page has not moved.
  if (g_renderer_lost) {
    const RendererState state = check_renderer(app->board_number);
    if (state == RendererState::alive || state == RendererState::replaced)
      renderer_back();
    return;
  }
  if (!ensure_renderer())
    return;
  // A failed read is only logged; the rest of the tick goes on.
  if (KUBipc_GetBroadcastInfo(app->broadcast_info) != 0)
    kub_console("broadcasted info acquisition error\n");
  if (panels_built())
    follow_renderer_views();
  if (app->realtime_analysis == 1 && g_realtime)
    g_realtime();
  // Set at the end of start-up; before that the page logic stays off.
  if (app->initialized == 1) {
    const int page = current_page();
    if (page != g_last_page) {
      g_last_page = page;
      if (page == 0) {
        app->page_mode = KUB_PAGE_STUDY_PERFORMER;
        refresh_request(KubRefresh::listed_roi_selectors);
        refresh_request(KubRefresh::study_panel);
      } else {
        app->page_mode = KUB_PAGE_ROI_EDITOR;
      }
      // Applies to a change in either direction, not just to leaving the ROI editor.
      if (app->auto_update_roi_objects == 1)
        refresh_roi_objects();
    }
  }
}

int32_t initialize_application(int argc, char** argv) {
  set_gui_thread();
  app = new_app_context();
  if (!app)
    return 0;
  app->board_number = board_number_from_args(argc, argv);
  app->initialized = 0;
  app->auto_update_roi_objects = 0;
  app->page_mode = KUB_PAGE_STUDY_PERFORMER;

  g_ipc_ready = KUBipc_InitializeClient("Ryx:v2.0", app->board_number) == 0;
  kub_console(g_ipc_ready ? "IPC available (IPC Client initialization succeeded)\n"
                          : "IPC NOT available (IPC Client initialization failure)\n");
  // Without a live renderer every request below would only wait out its poll count.
  const RendererState state = check_renderer(app->board_number, true);
  if (state != RendererState::alive) {
    kub_console("ryx: no renderer on board %d (ZENTRAVIEW %s); start zentraview --board %d first. Exit now.\n",
                app->board_number,
                describe_renderer_state(state),
                app->board_number);
    if (g_ipc_ready)
      KUBipc_CloseClient();
    g_ipc_ready = false;
    delete_app_context(app);
    // A null context makes a later finalize_application return at once.
    app = nullptr;
    g_exit_status = 1;
    return 0;
  }
  if (!app->broadcast_info) {
    delete_app_context(app);
    return 0;
  }

  // Slice views write packed 3-byte pixels: only a 24-bit visual is usable.
  GdkScreen* screen = gdk_screen_get_default();
  GdkVisual* visual = screen ? gdk_screen_get_system_visual(screen) : nullptr;
  if (!visual || gdk_visual_get_depth(visual) != 24) {
    delete_app_context(app);
    return 0;
  }
  app->drawing.visual = visual;
  app->drawing.font = pango_font_description_from_string("Helvetica 10");

  app->roi_object_group_id = request_object_group_id();
  // A missing id does not stop start-up; finalize_application skips the removal request when the
  // id is -1.
  if (app->roi_object_group_id == -1)
    kub_console("<!!!> failed to allocate object in server.\n");
  app->roi_object_group = nullptr;

  if (!create_object_lists()) {
    delete_app_context(app);
    return 0;
  }
  // Must come before create_dti_data, which works on app->volume, and before the memo is loaded,
  // whose text is written here.
  if (connect_and_download_volume() != 0) {
    if (g_ipc_ready)
      KUBipc_CloseClient();
    g_ipc_ready = false;
    delete_app_context(app);
    app = nullptr;
    return 0;
  }
  app->dti_data = nullptr;
  create_dti_data(app->volume, &app->dti_data);
  if (!g_analyze)
    g_analyze = +[] { analyze_current_study(0); };
  if (!g_realtime)
    g_realtime = show_realtime_tensor_readout;
  create_default_objects();

  install_gtk_callbacks(status_to_label, refresh_request);
  set_store_memo_text_hook(+[] {
    if (app)
      store_memo_text(app->memo_text, sizeof app->memo_text);
  });
  // The unary plus turns a lambda without captures into a plain function pointer, which is why the
  // analysis is reached through the global g_analyze. The result of ensure_renderer is not used:
  // the analysis runs even without a renderer, and the status line then says that its results are
  // not shown.
  MainWindow* w = build_main_window("Ryx", +[] {
    ensure_renderer();
    if (g_analyze)
      run_long_work("Analyze and Display", false, [](LongWork&) { g_analyze(); });
    if (g_renderer_lost)
      set_status_message(" Renderer lost: results are not shown.");
  });
  AppWidgets& aw = app->widgets;
  aw.main_window = w->window;
  aw.main_vbox = w->vbox;
  aw.menu_bar_box = w->menubar_box;
  aw.menu_bar = w->menubar;
  aw.notebook = w->notebook;
  aw.study_performer_frame = w->study_frame;
  aw.analyze_button = w->analyze_button;
  aw.roi_editor_frame = w->roi_frame;
  aw.utility_frame = w->utility_frame;
  aw.memo_frame = w->memo_frame;
  aw.memo_text_widget = w->memo_text;
  aw.status_bar_frame = w->status_frame;
  aw.status_bar_box = w->status_box;
  aw.status_bar_label = w->status_label;
  build_panels(w);
  name_widgets(w->window);
  install_usability(w);
  g_last_page = 0;
  // The first tick comes after 360 ms, the later ones after 180 ms each.
  restart_poll_timer(360);
  app->initialized = 1;

  load_memo_text(app->memo_text);
  refresh_request(KubRefresh::study_list);
  refresh_request(KubRefresh::listed_roi_selectors);
  if (app->page_mode == KUB_PAGE_STUDY_PERFORMER)
    refresh_request(KubRefresh::study_panel);
  // Needs the panels, since without them the views would be skipped.
  prepare_views_for_volume(1);
  if (app->dti_data && app->dti_data->ready == 1) {
    set_status_message(" initialized.");
  } else {
    notify_mpg_not_ready();
    set_status_message(" MPG not ready.");
  }
  return 1;
}

void finalize_application() {
  if (!app)
    return;
  // The timer goes first, so no tick can run on objects that are being torn down.
  if (g_poll_timer) {
    g_source_remove(g_poll_timer);
    g_poll_timer = 0;
  }
  finalize_usability();
  // The panels' views point into the volume and the panel states: they go first.
  destroy_panels();
  KUB_DeleteRawVolumeData(app->volume);
  app->volume = nullptr;
  KUBrbf_DeleteRbfSolution2D(app->rbf_check_solution);
  app->rbf_check_solution = nullptr;
  kub_console("Requesting removal of Object %d\n", app->roi_object_group_id);
  if (app->roi_object_group_id != -1)
    KUBipc_RemoveObjectGroup(app->roi_object_group_id);
  KUB_DeleteObjectGroup(app->roi_object_group);
  app->roi_object_group = nullptr;
  clean_up_objects();
  // Closed only after the removal request above, which still needs the link.
  if (g_ipc_ready)
    KUBipc_CloseClient();
  g_ipc_ready = false;
  // The bounds belong to the link, not to the context, so they are put back rather than left at 1.
  if (g_renderer_lost) {
    KUBipc_SetPollCount(g_saved_polls[0]);
    KUBipc_SetProgramPollCount(g_saved_polls[1]);
    KUBipc_SetBusyRetryLimit(g_saved_polls[2]);
    g_renderer_lost = false;
  }
  kub_set_ui_callbacks(nullptr);
  delete_app_context(app);
  app = nullptr;
}

} // namespace kub::ui

int32_t connect_and_download_volume() {
  if (!app)
    return -1;
  kub_console(">> Establishing connection ... ");
  KubRawVolumeData* v = KUBipc_ReceiveRawVolumeData();
  if (!v)
    return -1;
  // The old volume is freed only once the new one has arrived. A failed download therefore leaves
  // app->volume and the memo text as they were.
  KUB_DeleteRawVolumeData(app->volume);
  app->volume = v;
  kub_console("OK\n");
  const KubIntSize4D* s = v->matrix_size;
  std::snprintf(app->memo_text,
                sizeof app->memo_text,
                "Data Source: IPC with ZENTRAVIEW\nMatrix size: %dx%dx%d x %d(ch)\n",
                s->x,
                s->y,
                s->z,
                s->c);
  return 0;
}

void upload_current_channel() {
  SliceView* view = kub::ui::panels_built() ? kub::ui::shown_slice_view() : nullptr;
  if (!view || !app || !app->volume) {
    kub_beep();
    show_message_box("Important Notice", "No ROI palette frame is exposed.", 240, 100);
    return;
  }
  KUBipc_SendSingleChannelOfRawVolumeData(app->volume, kub::ui::slice_view_channel(view));
}
