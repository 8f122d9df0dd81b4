#pragma once
// Test support for driving the real workstation in-process: a renderer server on its own thread,
// a console capture, and a dialog answerer that presses a scripted button in every dialog that opens.

#include "renderer/server.h"
#include "testing/console_capture.h"
#include "ui/dialogs.h"
#include "base/console.h"

#include <deque>
#include <gtk/gtk.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kub::test {

using kub_testing::ConsoleCapture;

// A renderer on a board number of its own, serving on a thread until destroyed.
class RendererThread {
public:
  explicit RendererThread(RawVolumePtr volume, int32_t board = 7000 + static_cast<int32_t>(getpid() % 2000)) {
    kub::renderer::ServerOptions o;
    o.board_number = board;
    o.log = [](const char*, void*) {};
    std::string why;
    server_ = kub::renderer::Server::create(o, std::move(volume), &why);
    if (server_)
      loop_ = std::jthread([this] { server_->run(); });
  }
  ~RendererThread() {
    if (server_)
      server_->request_stop();
    if (loop_.joinable())
      loop_.join();
  }
  bool ok() const { return server_ != nullptr; }
  kub::renderer::Server& server() { return *server_; }
  int32_t board() const { return server_->board_number(); }

private:
  std::unique_ptr<kub::renderer::Server> server_;
  std::jthread loop_;
};

// Every dialog that opens is answered with the next scripted button label (or closed when the script
// is empty); the title and text of each dialog are recorded.
class DialogAnswerer {
public:
  DialogAnswerer() { source_ = g_timeout_add(15, &DialogAnswerer::tick, this); }
  ~DialogAnswerer() { g_source_remove(source_); }
  void script(std::vector<std::string> labels) { answers_.assign(labels.begin(), labels.end()); }
  const std::vector<std::string>& titles() const { return titles_; }
  const std::vector<std::string>& texts() const { return texts_; }

private:
  static void walk(GtkWidget* w, std::vector<GtkWidget*>& buttons, std::string& text) {
    if (GTK_IS_BUTTON(w)) {
      if (gtk_button_get_label(GTK_BUTTON(w)))
        buttons.push_back(w);
      return;
    }
    if (GTK_IS_LABEL(w))
      text += gtk_label_get_text(GTK_LABEL(w));
    if (GTK_IS_CONTAINER(w)) {
      GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* k = kids; k; k = k->next)
        walk(GTK_WIDGET(k->data), buttons, text);
      g_list_free(kids);
    }
  }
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
  static gboolean tick(gpointer data) {
    auto* self = static_cast<DialogAnswerer*>(data);
    GtkWidget* d = kub::ui::current_dialog();
    if (!d || !gtk_widget_get_mapped(d))
      return G_SOURCE_CONTINUE;
    if (!self->pending_folder_.empty()) { // a file chooser still loading the folder it was given
      gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
      const bool loaded = now && self->pending_folder_ == now;
      g_free(now);
      if (!loaded && ++self->wait_ticks_ < 400)
        return G_SOURCE_CONTINUE;
      self->pending_folder_.clear();
      self->wait_ticks_ = 0;
    }
    std::vector<GtkWidget*> buttons;
    std::string text;
    walk(d, buttons, text);
    self->titles_.push_back(gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "");
    self->texts_.push_back(text);
    std::string answer;
    if (!self->answers_.empty()) {
      answer = self->answers_.front();
      self->answers_.pop_front();
    }
    // "entry:TEXT" types TEXT into the value entry, "file:PATH" picks PATH; both then press OK.
    if (answer.rfind("entry:", 0) == 0 || answer.rfind("file:", 0) == 0) {
      const bool file = answer[0] == 'f';
      const std::string value = answer.substr(file ? 5 : 6);
      if (file) {
        gchar* dir = g_path_get_dirname(value.c_str());
        gchar* base = g_path_get_basename(value.c_str());
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dir);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), base);
        self->pending_folder_ = dir;
        g_free(dir);
        g_free(base);
        self->answers_.push_front("OK");
        return G_SOURCE_CONTINUE;
      } else if (GtkWidget* e = find_entry(d)) {
        gtk_entry_set_text(GTK_ENTRY(e), value.c_str());
      }
      answer = "OK";
      if (getenv("KUB_DEBUG_DIALOGS"))
        fprintf(stderr, "answer %s in %s\n", value.c_str(), gtk_window_get_title(GTK_WINDOW(d)));
    }
    for (GtkWidget* b : buttons)
      if (!answer.empty() && answer == gtk_button_get_label(GTK_BUTTON(b))) {
        gtk_button_clicked(GTK_BUTTON(b));
        return G_SOURCE_CONTINUE;
      }
    if (answer == "first" && !buttons.empty()) {
      gtk_button_clicked(GTK_BUTTON(buttons.front()));
      return G_SOURCE_CONTINUE;
    }
    gtk_widget_destroy(d); // the window's close button
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  int wait_ticks_ = 0;
  std::string pending_folder_;
  std::deque<std::string> answers_;
  std::vector<std::string> titles_, texts_;
};

} // namespace kub::test
