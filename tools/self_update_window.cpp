// self-update-window: the launcher itself (start-up, helper switches, window, bridge,
// dispatcher, embedded page), built once per version for the self-update end to end in
// the real window. Beside it runs a watcher on the main loop that appends to the file
// named by BRANTOVER_TEST_MARKS what the page's self-update widget shows, one line per
// change, so the test sees the page of a process it did not start:
//   VERSION pid PID
//   VERSION widget LABEL | SUMMARY | MESSAGE | error=BOOL
// (A test tool: the launcher itself reads no environment.)
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "build_settings.hpp"
#include "lib.hpp"

namespace {

constexpr const char* kWidgetScript =
    "const w = document.querySelector('section.self-update');"
    "if (!w) return '';"
    "const t = s => { const e = w.querySelector(s); return e ? e.textContent : ''; };"
    "return [t('.self-update-version'), t('.self-update-summary-text'), t('.self-update-message'),"
    " 'error=' + w.dataset.error].join(' | ');";

struct Watch {
  std::string file;
  bool pid_written = false;
  bool asking = false;
  std::string last;
};

void mark(const Watch& watch, const std::string& text) {
  std::string line = std::string(config::version) + " " + text + "\n";
  int fd = ::open(watch.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

WebKitWebView* main_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) found = find_view(GTK_WIDGET(w->data));
  g_list_free(windows);
  return found;
}

void on_widget(GObject* view, GAsyncResult* result, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  watch->asking = false;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text && *text && watch->last != text) {
      watch->last = text;
      mark(*watch, std::string("widget ") + text);
    }
    g_free(text);
  }
  g_object_unref(value);
}

gboolean tick(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (!watch->pid_written) {
    watch->pid_written = true;
    mark(*watch, "pid " + std::to_string(::getpid()));
  }
  if (watch->asking) return G_SOURCE_CONTINUE;
  WebKitWebView* view = main_view();
  if (!view) return G_SOURCE_CONTINUE;
  watch->asking = true;
  webkit_web_view_call_async_javascript_function(view, kWidgetScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_widget, watch);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the window's main loop ever runs this source; the helper modes end before one exists.
  if (const char* file = std::getenv("BRANTOVER_TEST_MARKS")) {
    auto* watch = new Watch;  // lives as long as the process
    watch->file = file;
    g_timeout_add(20, tick, watch);
  }
  return lib::run(argc, argv);
}
