/*
 * Polls the page from a timer on the GTK main loop: each tick looks up the web view and starts the
 * script, and the answer arrives later in a callback that appends it to the file if it changed.
 * Both share one Watch and run on the main loop's thread, so it needs no lock.
 */
#include "page_watch.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace page_watch {
namespace {

struct Watch {
  std::string file;
  std::string prefix;
  std::string tag;
  std::string script;
  bool pid_written = false;
  // True from the call until its answer, so a slow page has one script in flight at most.
  bool asking = false;
  std::string last;
};

void mark(const Watch& watch, const std::string& text) {
  std::string line = watch.prefix + " " + text + "\n";
  int fd = ::open(watch.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Depth first, and the first web view wins. The list is freed but not its widgets, so the caller
// gets a borrowed pointer.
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

void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  // Cleared before the result is looked at, so a script that failed is simply asked again on a
  // later tick.
  watch->asking = false;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // Compared with the last line written only: answers A, A, B, A give the lines A, B, A. An
    // empty answer leaves `last` alone, so A, empty, A gives one line.
    if (text && *text && watch->last != text) {
      watch->last = text;
      mark(*watch, watch->tag + " " + text);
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
  webkit_web_view_call_async_javascript_function(view, watch->script.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_answer, watch);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start(std::string file, std::string prefix, std::string tag, std::string script) {
  // Only the window's main loop ever runs this source; the helper modes end before one exists.
  auto* watch = new Watch;
  watch->file = std::move(file);
  watch->prefix = std::move(prefix);
  watch->tag = std::move(tag);
  watch->script = std::move(script);
  // The tick never ends its source, and an answer may still be pending, so the watch is never
  // freed.
  g_timeout_add(20, tick, watch);
}

}  // namespace page_watch
