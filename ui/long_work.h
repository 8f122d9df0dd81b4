#pragma once
// Long work without a frozen window: the work runs on a worker thread while the main loop keeps the
// window drawn; a small modal window names the work, shows its stage and elapsed time, and offers
// Cancel where the work can stop. The worker never touches a widget: what it asks of the user (the
// dialogs, the status bar, panel refreshes of base/ui_hooks.h) is carried out on the GUI thread
// while the worker waits. The main loop's longest gap while the work ran is measured and printed.
// GUI thread only, except where noted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kub::ui {

struct LongWork {
  std::atomic<bool> cancel{false}; // set by Cancel; the work looks at it where it can stop
  // The stage shown in the window; any thread.
  void set_stage(const std::string& text);
  std::string stage() const;

private:
  mutable std::atomic<int32_t> lock_{0};
  std::string stage_;
};

// Runs work(job) on a worker thread and returns when it has ended. cancellable: Cancel is offered.
// While work runs, long_work_running() is true and the poll tick leaves the renderer and the views
// alone. Returns the longest gap of the main loop in milliseconds.
double run_long_work(const char* title, bool cancellable, const std::function<void(LongWork& job)>& work);
bool long_work_running();
// The longest gap of the last run (milliseconds).
double last_long_work_gap_ms();

// Console text passing by (any thread): the last progress line in it ("\rFiber tracking 45% completed")
// is shown in the progress window of the running work. The program's console sink hands it here.
void note_console_progress(const char* text);
std::string console_progress(); // the line shown now ("" at the start of every work)

// Runs fn on the GUI thread: at once when called there, else carried there and waited for.
void run_on_gui_thread(const std::function<void()>& fn);
// Marks the calling thread as the GUI thread (start-up).
void set_gui_thread();

// GUI thread, inside long work or not: keeps the window running for ms milliseconds (or until
// cancel is set); false when cancelled.
bool pump_main_loop_for(unsigned ms, const std::atomic<bool>* cancel);

} // namespace kub::ui
