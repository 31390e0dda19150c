// The window, tray and notice rules, on a recording application handle.
#include <gtest/gtest.h>

#include <cstdlib>

#include "game.hpp"
#include "shell/desktop.hpp"
#include "support/presence_peer.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "windows.hpp"

namespace {
using testing_support::RecordingApp;
using Log = std::vector<std::string>;

// Writes the phase straight into the shared status, so no game has to run. The mutex is held only
// until this returns, before the test calls a handler.
void set_state(RecordingApp& app, game::Phase phase) {
  auto& runtime = app.state().get<game::GameRuntime>();
  std::lock_guard lock(runtime.status->mu);
  runtime.status->value.state = phase;
}

// Sixteen bytes: a 2 by 2 icon at four bytes a pixel. They sit at namespace scope so the pointer
// handed out in the icon stays valid for the whole run.
const std::uint8_t kPixels[4 * 4] = {};

// Records the order of the desktop calls and keeps the tray spec, so a test can inspect it and
// fire its callbacks. The two flags choose which step of setup fails.
class FakeDesktop final : public shell::Desktop {
 public:
  std::expected<void, std::string> register_notices() override {
    // Logged before the failure check, so a refused registration still shows in the calls.
    calls.push_back("notices");
    if (notices_fail) return std::unexpected(std::string("no notices"));
    return {};
  }
  // Leaves no entry in the calls, so the expected logs say nothing about when the icon is fetched.
  std::optional<shell::Icon> default_window_icon() const override {
    if (!has_icon) return std::nullopt;
    return shell::Icon{2, 2, kPixels};
  }
  std::expected<void, std::string> add_tray(shell::TraySpec spec) override {
    calls.push_back("tray");
    tray = std::move(spec);
    return {};
  }

  bool notices_fail = false;
  bool has_icon = true;
  Log calls;
  shell::TraySpec tray;
};

TEST(WindowEvents, CloseOnlyHidesWhileStarting) {
  struct Case {
    game::Phase phase;
    bool prevented;
    Log log;
  };
  const Case cases[] = {
      {game::Phase::STARTING, true, {"hide"}},
      {game::Phase::STOPPED, false, {}},
      {game::Phase::RUNNING, false, {}},
      {game::Phase::FAILED, false, {}},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    set_state(app, c.phase);
    // The handler answers by writing into the event, so each case needs a fresh one.
    shell::WindowEvent event{shell::WindowEventKind::CloseRequested};
    windows::on_window_event(app, "main", event);
    EXPECT_EQ(event.prevent_close, c.prevented) << game::phase_name(c.phase);
    EXPECT_EQ(app.log(), c.log) << game::phase_name(c.phase);
  }
}

TEST(WindowEvents, DestroyingMainExitsAndOtherWindowsAreIgnored) {
  RecordingApp app;
  // STARTING is the phase in which closing "main" is held back and hides the window. Silence for
  // "other" therefore shows that the label decides, not the phase.
  set_state(app, game::Phase::STARTING);
  shell::WindowEvent close{shell::WindowEventKind::CloseRequested};
  windows::on_window_event(app, "other", close);
  shell::WindowEvent destroyed{shell::WindowEventKind::Destroyed};
  windows::on_window_event(app, "other", destroyed);
  EXPECT_FALSE(close.prevent_close);
  EXPECT_TRUE(app.log().empty());

  // Still in STARTING: destruction quits at once, where a close request would only hide the
  // window.
  windows::on_window_event(app, "main", destroyed);
  EXPECT_EQ(app.log(), Log{"quit 0"});
}

TEST(TrayMenu, ItemsAndIconClicks) {
  struct Case {
    game::Phase phase;
    std::string item;
    Log log;
  };
  // Leaving during STARTING shows the window instead of quitting. Ids match exactly: a capital
  // letter or a trailing space makes the item unknown, and nothing happens.
  const Case cases[] = {
      {game::Phase::STOPPED, "open-launcher", {"show"}},
      {game::Phase::STOPPED, "exit-launcher", {"quit 0"}},
      {game::Phase::RUNNING, "exit-launcher", {"quit 0"}},
      {game::Phase::FAILED, "exit-launcher", {"quit 0"}},
      {game::Phase::STARTING, "exit-launcher", {"show"}},
      {game::Phase::STOPPED, "Exit-launcher", {}},
      {game::Phase::STOPPED, "open-launcher ", {}},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    set_state(app, c.phase);
    windows::menu_action(app, c.item);
    EXPECT_EQ(app.log(), c.log) << c.item << " in " << game::phase_name(c.phase);
  }

  RecordingApp app;
  using K = shell::TrayEventKind;
  using B = shell::MouseButton;
  // Each of these four events differs from the accepted one below in a single field, so every
  // field is shown to matter.
  windows::on_tray_icon(app, {K::Click, B::Left, false});
  windows::on_tray_icon(app, {K::Click, B::Right, true});
  windows::on_tray_icon(app, {K::DoubleClick, B::Left, true});
  windows::on_tray_icon(app, {K::Enter, B::Left, true});
  EXPECT_TRUE(app.log().empty());
  windows::on_tray_icon(app, {K::Click, B::Left, true});
  EXPECT_EQ(app.log(), Log{"show"});
}

TEST(TrayMenu, WindowThatCannotBeShownIsReported) {
  RecordingApp app;
  app.window_exists = false;
  // Capture has to begin before the first action, or its message would be missing from the text
  // compared at the end.
  testing::internal::CaptureStderr();
  windows::menu_action(app, "open-launcher");
  windows::on_second_start(app, {"brantover-launcher"}, "/");
  // Without this phase the exit item would quit rather than try to show the window. Three attempts
  // thus fail, but only the first two print a line.
  set_state(app, game::Phase::STARTING);
  windows::menu_action(app, "exit-launcher");  // failure ignored here
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Launcher window could not be shown\nLauncher window could not be shown\n");
}

TEST(Setup, BuildsTheTrayAfterTheNotices) {
  RecordingApp app;
  FakeDesktop desktop;
  ASSERT_TRUE(windows::setup(app, desktop));
  EXPECT_EQ(desktop.calls, (Log{"notices", "tray"}));
  EXPECT_EQ(desktop.tray.id, "launcher-tray");
  EXPECT_EQ(desktop.tray.tooltip, "BRANTOVER Launcher");
  EXPECT_FALSE(desktop.tray.menu_on_left_click);
  EXPECT_EQ(desktop.tray.icon.width, 2);
  ASSERT_EQ(desktop.tray.menu.size(), 2u);
  EXPECT_EQ(desktop.tray.menu[0].id, "open-launcher");
  EXPECT_EQ(desktop.tray.menu[0].label, "Открыть Launcher");
  EXPECT_EQ(desktop.tray.menu[1].id, "exit-launcher");
  EXPECT_EQ(desktop.tray.menu[1].label, "Выход");
  EXPECT_TRUE(desktop.tray.menu[0].enabled && desktop.tray.menu[1].enabled);

  // The stored callbacks run after setup has returned and must still reach the application. The
  // "quit 0" also relies on a fresh application not being in STARTING.
  desktop.tray.on_menu("exit-launcher");
  desktop.tray.on_icon({shell::TrayEventKind::Click, shell::MouseButton::Left, true});
  EXPECT_EQ(app.log(), (Log{"quit 0", "show"}));
}

TEST(Setup, StartsThePresenceThread) {
  // The thread looks for the chat client in the runtime folder first. It outlives this
  // test, so the environment it reads stays as set here.
  static testing_support::TempDir home, runtime;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Created before setup, so the peer is already in the runtime folder when the thread starts
  // looking.
  testing_support::PresencePeer peer(runtime.path());
  RecordingApp app;
  FakeDesktop desktop;
  ASSERT_TRUE(windows::setup(app, desktop));
  // The empty check comes first because back() on an empty list is undefined.
  EXPECT_TRUE(peer.wait_for([](const testing_support::PresencePeer::Frames& f) {
    return !f.empty() && testing_support::is_activity(f.back());
  }));
  *app.window_open = false;
}

TEST(Setup, FailsWithoutIconOrNotices) {
  RecordingApp app;
  FakeDesktop no_icon;
  no_icon.has_icon = false;
  auto r = windows::setup(app, no_icon);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Missing Launcher tray icon");
  // Notices are registered before the missing icon stops setup, and no tray is added.
  EXPECT_EQ(no_icon.calls, Log{"notices"});

  FakeDesktop no_notices;
  no_notices.notices_fail = true;
  // The desktop's own error text comes back unchanged, and setup stops before the tray.
  r = windows::setup(app, no_notices);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no notices");
  EXPECT_EQ(no_notices.calls, Log{"notices"});
}

TEST(JobNotice, PostedOnlyForRunningOrFailedWithoutFocus) {
  struct Case {
    game::Phase phase;
    bool focused;
    Log log;
  };
  // A notice needs both an unfocused window and an outcome: RUNNING without focus posts one,
  // RUNNING with focus does not. The log entry joins title and body with a bar.
  const Case cases[] = {
      {game::Phase::RUNNING, false, {"notice BRANTOVER Launcher|Minecraft запущен"}},
      {game::Phase::FAILED, false,
       {"notice BRANTOVER Launcher|Не удалось запустить Minecraft. Откройте Launcher для подробностей."}},
      {game::Phase::RUNNING, true, {}},
      {game::Phase::FAILED, true, {}},
      {game::Phase::STOPPED, false, {}},
      {game::Phase::STARTING, false, {}},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    app.focused = c.focused;
    game::GameStatus status;
    status.state = c.phase;
    windows::job_notice(app, status);
    EXPECT_EQ(app.log(), c.log) << game::phase_name(c.phase) << " focused=" << c.focused;
  }
}

}  // namespace
