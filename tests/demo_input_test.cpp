// The demo world end to end, driven as a person drives it: the demo launcher (its own
// process, on a private Xvfb display with openbox and a private keyring) against the
// demo backend over https, and nothing but synthetic X input from the XTest extension:
// pointer moves, clicks and key presses. The page is only looked at, through the
// launcher's read-only watch (tools/demo_window.cpp), to learn where things are and
// what they show. So a button the title bar's drag region swallows, an overlay that
// takes the click, or a field that never gets the keyboard focus fails here, where a
// script's click() or a set value would pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "credential_store.hpp"
#include "device.hpp"
#include "game_lock.hpp"
#include "support/fake_opener.hpp"
#include "support/json.hpp"
#include "support/poll.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"
#include "support/uuid.hpp"
#include "support/x_session.hpp"

// Last: X11's headers define macros (None, Bool, Status) that clash with the above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::processes_with;
using testing_support::TempDir;

// ---- the X side ----

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class Input {
 public:
  // A window that goes away while it is looked at is an X error; Xlib's default handler
  // would end the test for it, and the look then simply finds nothing.
  explicit Input(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  bool ok() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return dpy_ && XTestQueryExtension(dpy_.get(), &event, &error, &major, &minor);
  }

  // The mapped top-level window of process `pid`, found as the window manager lists it.
  std::optional<Window> window_of(pid_t pid) {
    Display* d = dpy_.get();
    Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False), wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    std::optional<Window> found;
    for (Window w : windows(DefaultRootWindow(d), list, XA_WINDOW)) {
      auto p = windows(w, wm_pid, XA_CARDINAL);
      XWindowAttributes a{};
      if (p.size() == 1 && static_cast<pid_t>(p[0]) == pid && XGetWindowAttributes(d, w, &a) &&
          a.map_state == IsViewable)
        found = w;
    }
    return found;
  }

  // For a failure: whether a window manager runs, and each top-level window's pid and
  // map state, starred when the manager lists it.
  std::string describe() {
    Display* d = dpy_.get();
    Window root = DefaultRootWindow(d);
    Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False), wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    auto listed = windows(root, list, XA_WINDOW);
    std::string out = windows(root, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW).empty()
                          ? "no window manager;"
                          : "a window manager;";
    Window parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> tops;
    if (XQueryTree(d, root, &root, &parent, &children, &count)) tops.assign(children, children + count);
    if (children) XFree(children);
    tops.insert(tops.end(), listed.begin(), listed.end());
    for (Window w : tops) {
      XWindowAttributes a{};
      auto p = windows(w, wm_pid, XA_CARDINAL);
      if (!XGetWindowAttributes(d, w, &a) || (p.empty() && a.map_state != IsViewable)) continue;
      out += " " + std::to_string(w) + (std::ranges::count(listed, w) ? "*" : "") + " pid " +
             (p.empty() ? "-" : std::to_string(p[0])) + " map " + std::to_string(a.map_state) + ";";
    }
    return out;
  }

  // Where the page's point (x, y) is on the screen: the web view fills the window.
  std::pair<int, int> on_screen(Window w, int x, int y) {
    int sx = 0, sy = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_.get(), w, DefaultRootWindow(dpy_.get()), x, y, &sx, &sy, &child);
    return {sx, sy};
  }

  void move(int x, int y) {
    XTestFakeMotionEvent(dpy_.get(), -1, x, y, CurrentTime);
    XSync(dpy_.get(), False);
  }
  void click(int x, int y) {
    move(x, y);
    XTestFakeButtonEvent(dpy_.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_.get(), 1, False, CurrentTime);
    XSync(dpy_.get(), False);
  }
  // Each character as the key a US keyboard types it with, Shift where the key needs it.
  void type(const std::string& text) {
    Display* d = dpy_.get();
    for (char c : text) {
      const std::string name = c == '_' ? "underscore" : c == '-' ? "minus" : std::string(1, c);
      KeySym sym = XStringToKeysym(name.c_str());
      KeyCode code = XKeysymToKeycode(d, sym);
      ASSERT_NE(code, 0) << "no key for " << c;
      const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
      KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
      if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
    }
    XSync(d, False);
  }

 private:
  std::vector<unsigned long> windows(Window w, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy_.get(), w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }

  std::unique_ptr<Display, DisplayCloser> dpy_;
};

// ---- the page, as the launcher's watch describes it ----

class Page {
 public:
  explicit Page(fs::path marks) : marks_(std::move(marks)) {}

  // The last description the watch wrote, or null before the page has rendered.
  json::Value now() const {
    std::ifstream in(marks_);
    std::string line, last;
    while (std::getline(in, line))
      if (line.starts_with(kPrefix)) last = line.substr(kPrefix.size());
    if (last.empty()) return nullptr;
    auto parsed = json::parse(last, json::Duplicates::LastWins);
    return parsed ? *parsed : json::Value(nullptr);
  }

  // The enabled button whose text or label is `name`, once the page stands still and
  // nothing covers it: the page can show the signed-in bar a moment before the sign-in
  // dialog over it closes, and a click then lands on the dialog's backdrop.
  static std::optional<json::Value> button(const json::Value& page, const std::string& name) {
    if (!page.is_object() || !page["still"].get<bool>()) return std::nullopt;
    for (const auto& b : page["buttons"])
      if ((b["text"] == name || b["label"] == name) && !b["disabled"].get<bool>() && b["hit"].get<bool>()) return b;
    return std::nullopt;
  }
  static std::optional<json::Value> input(const json::Value& page, const std::string& placeholder) {
    if (!page.is_object() || !page["still"].get<bool>()) return std::nullopt;
    for (const auto& i : page["inputs"])
      if (i["placeholder"] == placeholder && i["hit"].get<bool>()) return i;
    return std::nullopt;
  }

 private:
  static constexpr std::string_view kPrefix = "demo page ";
  fs::path marks_;
};

constexpr const char* kUserField = "Имя пользователя";
constexpr const char* kPasswordField = "••••••••";

class DemoByHand : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD")) GTEST_SKIP() << "needs support/with-keyring";
    // The game and its lock keeper outlive the launcher: they come to this process, which
    // reaps them and so can tell when they are gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    auto base = support::url::parse(config::api_base);
    ASSERT_TRUE(base && base->port);
    backend_ = testing_support::spawn_quiet((fs::path(BRANTOVER_BUILD_DIR) / "brantover-fake-backend").string(),
                                            {"--port", std::to_string(*base->port), "--tls", BRANTOVER_TEST_PKI_DIR});
    // Up once its device route answers over https with the build's authority.
    ASSERT_TRUE(eventually([] {
      return device::wire(*support::url::parse(config::api_base), "/api/launcher/server-status", device::Method::GET,
                          std::nullopt, std::nullopt)
          .has_value();
    })) << "the demo backend did not start";

    x_ = std::make_unique<testing_support::XSession>();
    input_ = std::make_unique<Input>(x_->display());
    ASSERT_TRUE(input_->ok()) << "no XTest on " << x_->display();
    launcher_ = testing_support::spawn_logged(
        (fs::path(BRANTOVER_BUILD_DIR) / "tests/demo-window").string(), {},
        {{"DISPLAY", x_->display()}, {"HOME", home_.path().string()}, {"NO_AT_BRIDGE", "1"},
         {"BRANTOVER_TEST_MARKS", (marks_dir_ / "marks").string()},
         {"PATH", opener_.path() + ":" + std::getenv("PATH")}},
        log().string());
    ASSERT_TRUE(eventually([&] { return (window_ = input_->window_of(launcher_)).has_value(); }))
        << "the launcher's window was not mapped; " << input_->describe() << " the launcher " << exit_state();
    ASSERT_TRUE(eventually([&] { return page_.now().is_object(); })) << "the page did not render";
  }

  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "clicks:\n%sthe launcher printed:\n%s\n", clicks_.c_str(),
                   testing_support::read_file(log()).c_str());
    for (pid_t pid : processes_with("HOME=" + home_.path().string())) ::kill(pid, SIGKILL);
    if (launcher_ > 0) testing_support::wait_exit(launcher_, 10s);
    if (backend_ > 0) {
      ::kill(backend_, SIGTERM);
      testing_support::wait_exit(backend_, 10s);
    }
    input_.reset();
    x_.reset();
  }

  // Waits for the thing the page shows, then clicks its centre.
  void click(const std::function<std::optional<json::Value>(const json::Value&)>& find, const std::string& what) {
    std::optional<json::Value> target;
    ASSERT_TRUE(eventually([&] { return (target = find(page_.now())).has_value(); }, 120s))
        << what << " not shown; the page: " << json::dump(page_.now());
    const auto& box = (*target)["box"];
    auto [x, y] = input_->on_screen(*window_, box[0].get<int>(), box[1].get<int>());
    clicks_ += what + " at " + json::dump(box) + ", on the screen " + std::to_string(x) + "," + std::to_string(y) + "\n";
    input_->click(x, y);
  }
  void click_button(const std::string& name) {
    click([&](const json::Value& p) { return Page::button(p, name); }, "button " + name);
  }
  void fill(const std::string& placeholder, const std::string& text) {
    click([&](const json::Value& p) { return Page::input(p, placeholder); }, "field " + placeholder);
    ASSERT_TRUE(eventually([&] { return page_.now()["focus"] == placeholder; }))
        << "the click did not focus " << placeholder;
    input_->type(text);
    ASSERT_TRUE(eventually([&] {
      auto field = Page::input(page_.now(), placeholder);
      return field && (*field)["length"] == text.size();
    })) << "the keys did not reach " << placeholder;
  }
  bool shows(const char* key, const std::string& value, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return page_.now()[key] == value; }, limit);
  }

  fs::path log() const { return marks_dir_.path() / "launcher.log"; }
  std::string exit_state() {
    auto code = testing_support::wait_exit(launcher_, 0ms);
    if (!code) return "runs";
    launcher_ = -1;
    return "ended with " + std::to_string(*code);
  }

  TempDir home_;
  TempDir marks_dir_;
  testing_support::FakeOpener opener_;
  Page page_{marks_dir_ / "marks"};
  std::unique_ptr<testing_support::XSession> x_;
  std::unique_ptr<Input> input_;
  std::optional<Window> window_;
  pid_t backend_ = -1;
  pid_t launcher_ = -1;
  std::string clicks_;
};

// Processes of this launcher's that run `program` with an argument starting `arg`.
std::vector<pid_t> running(const std::set<pid_t>& pids, const std::string& program_suffix, const std::string& arg) {
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    auto argv = testing_support::command_line_of(pid);
    if (argv.empty() || !argv[0].ends_with(program_suffix)) continue;
    for (std::size_t i = 1; i < argv.size(); ++i)
      if (argv[i].starts_with(arg)) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

TEST_F(DemoByHand, SignInPlayAndQuitWithRealInput) {
  // Sign in as the demo player, who confirms the device in Telegram at once.
  click_button("Войти");
  fill(kUserField, "demo_player");
  fill(kPasswordField, "demo-password-123");
  click_button("Войти в аккаунт");
  ASSERT_TRUE(shows("cover", "С возвращением, demo_player")) << json::dump(page_.now());

  // The device record is in the keyring, as another program of the session sees it.
  const std::string account = credential_store::target(config::api_base);
  const std::string secret = testing_support::capture(
      "secret-tool", {"lookup", "service", std::string(config::app_identifier) + ".device.v1", "account", account});
  auto record = json::parse(secret, json::Duplicates::Refuse);
  ASSERT_TRUE(record && record->is_object()) << "no device record for " << account;
  EXPECT_EQ((*record)["endpoint"], std::string(config::api_base));
  EXPECT_EQ((*record)["revokePending"], false);
  EXPECT_TRUE(support::uuid::parse((*record)["deviceId"].get<std::string>()));

  // Play: the stand-in game runs, held by its lock keeper, both the launcher's own.
  click_button("Играть");
  ASSERT_TRUE(shows("state", "RUNNING", 180s)) << json::dump(page_.now());
  const std::string home = "HOME=" + home_.path().string();
  std::vector<pid_t> game, keeper;
  ASSERT_TRUE(eventually([&] {
    auto pids = processes_with(home);
    game = running(pids, "runtime/java-21/bin/java", "@");
    keeper = running(pids, "", std::string(game_lock::kOwnerSwitch));
    return game.size() == 1 && keeper.size() == 1;
  })) << "the game and its lock keeper are not both running";

  // No process the launcher started carries a setting of the web engine's: the game, its
  // keeper and the page's own processes, and the opener with the browser it hands a
  // link to.
  for (pid_t pid : processes_with(home)) {
    const auto argv = testing_support::command_line_of(pid);
    EXPECT_EQ(testing_support::engine_settings(testing_support::environment_of(pid)), std::vector<std::string>{})
        << (argv.empty() ? std::to_string(pid) : argv[0]);
  }
  click_button("Открыть Telegram — Бот и помощь");
  ASSERT_TRUE(eventually([&] { return !opener_.recorded().empty(); })) << "the link was not opened";
  EXPECT_EQ(opener_.recorded(), "1\n" + std::string(config::telegram_link) + "\n");
  EXPECT_EQ(testing_support::engine_settings(opener_.environment()), std::vector<std::string>{});

  // Quit through the title bar's close button, inside its drag region. The game's input
  // ends with the launcher, so it ends, and its keeper lets the lock go.
  click_button("Закрыть");
  EXPECT_EQ(testing_support::wait_exit(launcher_, 60s), 0);
  launcher_ = -1;
  EXPECT_TRUE(testing_support::wait_exit(game[0], 60s).has_value()) << "the game outlived its input";
  EXPECT_TRUE(testing_support::wait_exit(keeper[0], 60s).has_value()) << "the lock keeper stayed";
  EXPECT_TRUE(eventually([&] { return processes_with(home).empty(); })) << "a process of the launcher is left";
}

}  // namespace
