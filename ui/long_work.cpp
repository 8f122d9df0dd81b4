/*
 * Runs a job on a worker thread while a nested gtk_main keeps the GUI thread drawing. A 5 ms
 * timeout, tick, measures the loop's gaps, refreshes the progress window and quits that loop once
 * the worker has set done; run_long_work then joins the thread and tears everything down. Traffic
 * from the worker goes two ways: text is left under a lock for tick to fetch, and
 * run_on_gui_thread queues a call on the main loop and blocks until it has run.
 */
#include "ui/long_work.h"

#include "base/console.h"
#include "ui/main_window.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <gtk/gtk.h>
#include <mutex>
#include <thread>

namespace kub::ui {

namespace {

using Clock = std::chrono::steady_clock;

// Holds the thread that ran the static initialization until set_gui_thread replaces it.
std::thread::id g_gui_thread = std::this_thread::get_id();
std::mutex g_progress_mutex;
std::string g_progress; // the last progress line of the console
bool g_running = false;
double g_last_gap = 0.0;

struct SpinLock {
  explicit SpinLock(std::atomic<int32_t>& l) : lock(l) {
    // A failed exchange writes the value it found into expected, so it goes back to 0 before each
    // retry; left at 1, the next try would swap 1 for 1 and enter a lock that is held.
    int32_t expected = 0;
    while (!lock.compare_exchange_weak(expected, 1, std::memory_order_acquire))
      expected = 0;
  }
  ~SpinLock() { lock.store(0, std::memory_order_release); }
  std::atomic<int32_t>& lock;
};

// Lives on the stack of run_long_work, while tick, the window's handlers and the worker hold its
// address. All three must be finished with it before that function returns.
struct Run {
  LongWork job;
  std::atomic<bool> done{false};
  Clock::time_point start = Clock::now(), last_tick = Clock::now();
  double longest_gap_ms = 0.0;
  GtkWidget* window = nullptr;
  GtkWidget* stage = nullptr;
  GtkWidget* bar = nullptr;
  std::string title;
};

// Every few milliseconds: the gap since the last tick, the window's stage and bar, the end.
gboolean tick(gpointer data) {
  auto* r = static_cast<Run*>(data);
  const Clock::time_point now = Clock::now();
  // last_tick starts when the Run is built, so the first gap also covers building the window. An
  // idle loop gives gaps of about 5 ms; a handler that blocks for 40 ms shows up as 40 or more.
  const double gap = std::chrono::duration<double, std::milli>(now - r->last_tick).count();
  if (gap > r->longest_gap_ms)
    r->longest_gap_ms = gap;
  r->last_tick = now;
  if (r->done.load()) {
    // Ends the gtk_main in run_long_work; returning G_SOURCE_REMOVE drops the timeout, so it is
    // not removed by hand on that path.
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (r->stage) {
    const double seconds = std::chrono::duration<double>(now - r->start).count();
    std::string progress;
    {
      // Only the copy is made under the lock, so a thread that prints never waits for the label to
      // be drawn.
      std::lock_guard<std::mutex> lock(g_progress_mutex);
      progress = g_progress;
    }
    char text[768];
    std::snprintf(text, sizeof text, "%s (%.1f s)%s%s", r->job.stage().c_str(), seconds, progress.empty() ? "" : "\n",
                  progress.c_str());
    gtk_label_set_text(GTK_LABEL(r->stage), text);
    // A percentage in the progress line fills the bar; without one it pulses.
    const size_t pct = progress.find('%');
    // Walks back from the percent sign over its digits: in "Fiber tracking 45% completed" pct is
    // 17, digits ends at 15, atoi reads 45 and the bar stands at 0.45. Values above 100 are held
    // at 1.0.
    size_t digits = pct;
    while (digits != std::string::npos && digits > 0 && std::isdigit(static_cast<unsigned char>(progress[digits - 1])))
      --digits;
    if (pct != std::string::npos && digits < pct)
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(r->bar),
                                    std::min(1.0, std::atoi(progress.c_str() + digits) / 100.0));
    else
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(r->bar));
  }
  return G_SOURCE_CONTINUE;
}

GtkWidget* progress_window(Run* r, bool cancellable) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), r->title.c_str());
  gtk_window_set_modal(GTK_WINDOW(w), TRUE);
  gtk_window_set_deletable(GTK_WINDOW(w), FALSE);
  gtk_widget_set_size_request(w, 300, 110);
  if (MainWindow* mw = main_window(); mw && mw->window)
    gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(mw->window));
  // Closing the window is Cancel, never the end of the work.
  g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     static_cast<Run*>(d)->job.cancel = true;
                     return TRUE;
                   }),
                   r);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  gtk_container_add(GTK_CONTAINER(w), box);
  r->stage = gtk_label_new(r->job.stage().c_str());
  gtk_box_pack_start(GTK_BOX(box), r->stage, FALSE, FALSE, 0);
  r->bar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(r->bar), 0.05);
  gtk_box_pack_start(GTK_BOX(box), r->bar, FALSE, FALSE, 0);
  GtkWidget* cancel = gtk_button_new_with_label(" Cancel ");
  gtk_widget_set_sensitive(cancel, cancellable);
  g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer d) {
                     // Cancelling only raises a flag, and the work ends when it looks at it; the
                     // greyed button shows that the request was taken.
                     static_cast<Run*>(d)->job.cancel = true;
                     gtk_widget_set_sensitive(GTK_WIDGET(b), FALSE);
                   }),
                   r);
  gtk_box_pack_start(GTK_BOX(box), cancel, FALSE, FALSE, 0);
  gtk_widget_show_all(w);
  // Sends input to this window alone, so the widgets of the main window do not react while the
  // nested loop runs.
  gtk_grab_add(w);
  return w;
}

} // namespace

void LongWork::set_stage(const std::string& text) {
  SpinLock l(lock_);
  stage_ = text;
}

std::string LongWork::stage() const {
  SpinLock l(lock_);
  return stage_;
}

void note_console_progress(const char* text) {
  if (!text)
    return;
  // The last "\r..." segment that reports a percentage.
  const char* cr = std::strrchr(text, '\r');
  if (!cr || !std::strchr(cr, '%'))
    return;
  // Trailing newlines, blanks and dots go: "\rTracking 45% ...\n" is kept as "Tracking 45%". Text
  // without a percentage after its last "\r" has returned above and leaves the earlier line
  // standing.
  std::string line = cr + 1;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '.'))
    line.pop_back();
  if (line.size() > 80)
    line.resize(80);
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  g_progress = line;
}

std::string console_progress() {
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  return g_progress;
}

void set_gui_thread() { g_gui_thread = std::this_thread::get_id(); }

void run_on_gui_thread(const std::function<void()>& fn) {
  // Queueing from the GUI thread itself would wait for a loop that this very wait keeps from
  // running.
  if (std::this_thread::get_id() == g_gui_thread) {
    fn();
    return;
  }
  struct Call {
    const std::function<void()>* fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } call{&fn, {}, {}, false};
  // Always queued: the GUI thread runs it from its loop, whoever owns the context this instant.
  g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer d) -> gboolean {
    auto* c = static_cast<Call*>(d);
    (*c->fn)();
    // done is set and notified with the mutex held, because call sits on the waiting thread's
    // stack: the waiter cannot leave and destroy it before the lock is released.
    std::lock_guard<std::mutex> lock(c->m);
    c->done = true;
    c->cv.notify_one();
    return G_SOURCE_REMOVE;
  }, &call, nullptr);
  std::unique_lock<std::mutex> lock(call.m);
  // The predicate covers a callback that finished before the wait began, as well as spurious
  // wake-ups.
  call.cv.wait(lock, [&] { return call.done; });
}

bool long_work_running() { return g_running; }
double last_long_work_gap_ms() { return g_last_gap; }

double run_long_work(const char* title, bool cancellable, const std::function<void(LongWork& job)>& work) {
  Run r;
  {
    std::lock_guard<std::mutex> lock(g_progress_mutex);
    g_progress.clear();
  }
  r.title = title ? title : "";
  r.job.set_stage(r.title + " ...");
  // A run started inside another puts back true at its end, so the outer one still counts as
  // running.
  const bool outer = g_running;
  g_running = true;
  r.window = progress_window(&r, cancellable);
  const guint source = g_timeout_add(5, tick, &r);
  std::thread worker;
  try {
    worker = std::thread([&] {
      work(r.job);
      r.done = true;
      g_main_context_wakeup(nullptr);
    });
  } catch (const std::system_error&) {
    work(r.job); // no thread to be had: the work runs here, as it did before
    r.done = true;
  }
  // If the work has already ended, no tick has seen done and the timeout still exists, so it is
  // removed here. If it ends just after this test, the next tick quits the loop.
  if (!r.done.load())
    gtk_main(); // until the tick sees the end
  else
    g_source_remove(source);
  // done is set before the thread function returns, so the thread may still be alive here. The
  // work itself is over by then, so the join cannot block on a call waiting for the GUI thread.
  if (worker.joinable())
    worker.join();
  gtk_widget_destroy(r.window);
  g_running = outer;
  g_last_gap = r.longest_gap_ms;
  kub_console("Main loop: longest gap %.0f ms during \"%s\" (%.2f s).\n",
              r.longest_gap_ms,
              r.title.c_str(),
              std::chrono::duration<double>(Clock::now() - r.start).count());
  return r.longest_gap_ms;
}

bool pump_main_loop_for(unsigned ms, const std::atomic<bool>* cancel) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cancel && cancel->load())
      return false;
    // Sleeps 2 ms only when nothing is pending. A slow handler can carry the loop past ms, and ms
    // = 0 handles no events.
    if (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
    else
      g_usleep(2000);
  }
  return !(cancel && cancel->load());
}

} // namespace kub::ui
