// Opening the news page in the real window: the launcher's shell, bridge and embedded
// page, with a native side that answers the page's start-up commands and serves a feed
// of 50 posts of 4,000 characters (ours) or one of 50 posts of 100 characters (the
// anchor), taken in turns in one run. The page times each opening itself: from the click
// on "Новости", made at the start of a frame, to the end of that frame, with the list of
// 50 posts in it; the bench prints the medians and their ratio. Goal: at most 1.2.
// The script engine runs with WebKit's own settings, as in the launcher.
// Usage: xvfb-run -a -s "-screen 0 1920x1080x24" news_open_bench [rounds, default 6] [openings a round, default 10]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/embedded.hpp"
#include "shell/gtk_shell.hpp"
#include "stats.hpp"
#include "support/json.hpp"

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

constexpr int kPosts = 50;
constexpr std::size_t kLong = 4000, kShort = 100;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "news_open_bench: %s\n", why.c_str());
  std::exit(1);
}

// Code points of ordinary Russian prose, cut to `length`.
std::string body_of(std::size_t length) {
  static const std::u32string kWords =
      U"Сервер обновлён: новые станции железной дороги, склады у порта и правила торговли между городами. ";
  std::u32string text;
  while (text.size() < length) text += kWords;
  text.resize(length);
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) out += static_cast<char>(c);
    else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

json::Value feed(std::size_t body_length) {
  json::Value items = json::Value::array();
  std::string body = body_of(body_length);
  for (int i = 0; i < kPosts; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "6f1c2a3b-4d5e-4f60-8a7b-%012d", i);
    items.push_back({{"id", id},
                     {"title", "Обновление сервера номер " + std::to_string(i + 1)},
                     {"body", body},
                     {"publishedAt", "2026-05-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "T12:00:00Z"},
                     {"hasPhoto", i % 5 == 0},
                     {"releaseVersion", i % 7 == 0 ? json::Value("1.21." + std::to_string(i)) : json::Value()}});
  }
  return items;
}

// What the page asks at start, answered as an idle launcher with nobody signed in does;
// anything else is refused, which the page shows as its own failure texts.
struct Native {
  json::Value news;

  bool dispatch(shell::Invocation invocation) {
    const std::string& name = invocation.name;
    if (name == "launcher_news") invocation.respond(news);
    else if (name == "game_status")
      invocation.respond(json::Value{{"state", "STOPPED"}, {"pid", nullptr}, {"message", "Готово к запуску"}, {"logPath", nullptr}});
    else if (name == "update_status")
      invocation.respond(json::Value{{"phase", ""}, {"version", nullptr}, {"checkedFiles", 0}, {"totalFiles", 0},
                                     {"completedFiles", 0}, {"changedFiles", 0}, {"downloadedBytes", 0},
                                     {"totalBytes", 0}, {"message", ""}, {"cachedFiles", 0}, {"verifiedBytes", 0}});
    else if (name == "device_request") invocation.respond(json::Value{{"status", 200}, {"body", nullptr}});
    else invocation.respond(std::unexpected(std::string("not served by this bench")));
    return true;
  }
};

// Runs `body` as an async function in the page and gives back its result as JSON text.
std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string text, error;
  } result;
  std::string script = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &error)) {
          char* s = jsc_value_to_string(value);
          r->text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else {
          r->error = error ? error->message : "script failed";
          g_clear_error(&error);
        }
        r->done = true;
      },
      &result);
  while (!result.done) g_main_context_iteration(nullptr, TRUE);
  if (!result.error.empty()) fail(result.error);
  return result.text;
}

// The page once its home block shows the feed.
constexpr const char* kLoaded = R"(
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  for (let i = 0; i < 2000; i++) {
    if (document.querySelectorAll('.news-cards .news-card').length === 3) return true;
    await frame();
  }
  return false;
)";

// `openings` timed openings of the news page, each from the home page, in milliseconds.
// Each click is made at the start of a frame, after the frame before has ended, so a
// figure is the work of that one frame: the page's render and commit, then style, layout
// and paint; setTimeout from a frame callback runs once that frame is done.
constexpr const char* kOpen = R"(
  const nav = (name) => [...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === name);
  const news = nav('Новости'), home = nav('Главная');
  if (!news || !home) throw new Error('no navigation');
  const settle = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const times = [];
  let shown = '';
  for (let i = 0; i < OPENINGS; i++) {
    await settle();
    times.push(await new Promise((resolve) => requestAnimationFrame(() => {
      const start = performance.now();
      news.click();
      setTimeout(() => resolve(performance.now() - start), 0);
    })));
    const entries = document.querySelectorAll('.news-list .news-entry');
    if (entries.length !== 50) throw new Error('the news list shows ' + entries.length + ' posts');
    shown = entries[0].querySelector('.news-excerpt').textContent;
    home.click();
    await settle();
  }
  return { times, excerpt: [...shown].length };
)";

struct Opened {
  std::vector<double> times;
  std::size_t excerpt = 0;
};

Opened open_news(WebKitWebView* view, int openings) {
  std::string script = kOpen;
  script.replace(script.find("OPENINGS"), 8, std::to_string(openings));
  auto parsed = json::parse(run_js(view, script), json::Duplicates::LastWins);
  if (!parsed || !parsed->is_object()) fail("the page gave no timings");
  Opened out;
  for (const auto& t : (*parsed)["times"]) out.times.push_back(t.get<double>());
  out.excerpt = (*parsed)["excerpt"].get<std::size_t>();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 6;
  int openings = argc > 2 ? std::atoi(argv[2]) : 10;
  if (rounds < 1 || openings < 1) fail("usage: news_open_bench [rounds] [openings a round]");

  // The web view keeps its storage under HOME: a folder of the bench's own.
  char home_template[] = "/tmp/news-open-bench-XXXXXX";
  if (!::mkdtemp(home_template)) fail("cannot make a home folder");
  fs::path home = home_template;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) fail("cannot open the display (run under xvfb-run)");

  auto context = shell::build_context(shell::embedded::table(), shell::embedded::icon());
  if (!context) fail(context.error());
  Native native;
  const json::Value long_feed = feed(kLong), short_feed = feed(kShort);
  native.news = long_feed;
  shell::State state;
  shell::Hooks hooks;
  hooks.dispatch = [&native](shell::AppHandle&, shell::Invocation invocation) { return native.dispatch(std::move(invocation)); };
  auto window = std::make_unique<shell::GtkShell>(state, *context, hooks);
  if (auto opened = window->open(); !opened) fail(opened.error());
  WebKitWebView* view = window->view();
  int finished_loads = 0;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                     if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(count);
                   }),
                   &finished_loads);

  std::vector<double> ours, anchor;
  std::size_t ours_excerpt = 0, anchor_excerpt = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each round takes the two feeds in the other order, so drift on the machine falls on both.
    for (int turn = 0; turn < 2; ++turn) {
      bool is_long = (round + turn) % 2 == 0;
      native.news = is_long ? long_feed : short_feed;
      int loads = finished_loads;
      webkit_web_view_reload(view);
      while (finished_loads == loads) g_main_context_iteration(nullptr, TRUE);
      if (run_js(view, kLoaded) != "true") fail("the home page never showed the feed");
      Opened opened = open_news(view, openings);
      auto& into = is_long ? ours : anchor;
      into.insert(into.end(), opened.times.begin(), opened.times.end());
      // The list showed this round's feed: an excerpt of 180 characters, or the whole short body.
      if (opened.excerpt != (is_long ? 180 : kShort)) fail("the list showed the other feed");
      (is_long ? ours_excerpt : anchor_excerpt) = opened.excerpt;
    }
  }
  window.reset();
  std::error_code ec;
  fs::remove_all(home, ec);

  double a = bench::median(ours), b = bench::median(anchor);
  std::printf("opening the news page, %d openings of each feed over %d rounds, median (lowest..highest):\n",
              rounds * openings, rounds);
  std::printf("  ours:   50 posts of %zu characters: %.2f ms (%.2f..%.2f), excerpt %zu characters\n", kLong, a,
              bench::lowest(ours), bench::highest(ours), ours_excerpt);
  std::printf("  anchor: 50 posts of %zu characters: %.2f ms (%.2f..%.2f), excerpt %zu characters\n", kShort, b,
              bench::lowest(anchor), bench::highest(anchor), anchor_excerpt);
  std::printf("  ratio: %.2f (goal: at most 1.2)\n", a / b);
  return 0;
}
