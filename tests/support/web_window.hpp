// Driving the page inside a real web view: pumping the main loop until a condition
// holds, running script in the page and taking a picture of what it shows. Header only,
// for the suites that link the desktop shell.
#pragma once

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

template <typename Pred>
bool pump_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds time) {
  auto end = std::chrono::steady_clock::now() + time;
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, time + std::chrono::seconds(1));
}

// Runs `body` as an async function in the page (in the top frame's script world
// `world`, the page's own by default); its result comes back as JSON text.
inline std::string run_js(WebKitWebView* view, const std::string& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20), const char* world = nullptr) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  std::string script = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &error);
        if (value) {
          char* s = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_string(value);
          r->text = s ? s : "undefined";
          g_free(s);
          g_object_unref(value);
        } else {
          r->text = std::string("JS error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        r->done = true;
      },
      &result);
  EXPECT_TRUE(pump_until([&] { return result.done; }, timeout)) << body;
  return result.text;
}

// Writes what the web view shows to `dir`/NAME.png.
inline void snapshot(WebKitWebView* view, const std::filesystem::path& dir, const std::string& name) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(pump_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  std::filesystem::create_directories(dir);
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, (dir / (name + ".png")).c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot.surface);
}

}  // namespace testing_support
