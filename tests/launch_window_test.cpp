// The launch bar end to end: the real window with the embedded page, the real bridge,
// dispatcher and game runtime, the demo backend on loopback with its signed release, and
// a real keyring for the device record. The player signs in, checks the build and plays
// the release's fake game. This program also serves as its own lock keeper, as the
// launcher does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher.hpp"
#include "game_lock.hpp"
#include "helper_modes.hpp"
#include "platform.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/web_window.hpp"
#include "support/x_session.hpp"
#include "windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::pump_until;

bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool open = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return open;
}

class LaunchEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD")) GTEST_SKIP() << "needs support/with-keyring";
    backend_ = testing_support::spawn_quiet((fs::path(BRANTOVER_BUILD_DIR) / "brantover-fake-backend").string(),
                                            {"--port", std::to_string(BRANTOVER_TEST_API_PORT)});
    ASSERT_TRUE(pump_until([] { return port_open(BRANTOVER_TEST_API_PORT); })) << "the demo backend did not start";

    x_ = std::make_unique<testing_support::XSession>();
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << x_->display();

    lib::manage_runtime_objects(state_);
    auto built = shell::build_context(shell::embedded::table(), shell::embedded::icon());
    ASSERT_TRUE(built) << built.error();
    context_ = std::make_unique<shell::Context>(std::move(*built));
    shell::Hooks hooks;
    hooks.dispatch = [](shell::AppHandle& app, shell::Invocation inv) { return lib::dispatch(app, std::move(inv)); };
    hooks.setup = windows::setup;
    hooks.window_event = windows::on_window_event;
    shell_ = std::make_unique<shell::GtkShell>(state_, *context_, hooks);
    auto opened = shell_->open();
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(pump_until([&] { return js("return !!document.querySelector('footer.launchbar');") == "true"; }))
        << "page did not render";
  }

  void TearDown() override {
    shell_.reset();
    if (backend_ > 0) {
      ::kill(backend_, SIGTERM);
      testing_support::wait_exit(backend_, 10s);
    }
  }

  std::string js(const std::string& body) { return testing_support::run_js(shell_->view(), body); }
  // Waits until the script's result is `expected`.
  bool until(const std::string& body, const std::string& expected, std::chrono::milliseconds timeout = 60s) {
    return pump_until([&] { return js(body) == expected; }, timeout);
  }
  std::string click(const std::string& selector, const std::string& text) {
    return js("const b = [...document.querySelectorAll('" + selector + "')].find(e => e.textContent.trim() === '" +
              text + "'); if (!b || b.disabled) return 'missing'; b.click(); return 'clicked';");
  }
  std::string line() { return js("return document.querySelector('.launch-line').textContent;"); }
  std::string state() { return js("return document.querySelector('.launch-status').dataset.state;"); }

  shell::State state_;
  std::unique_ptr<testing_support::XSession> x_;
  std::unique_ptr<shell::Context> context_;
  std::unique_ptr<shell::GtkShell> shell_;
  pid_t backend_ = -1;
};

TEST_F(LaunchEndToEnd, SignInCheckAndPlay) {
  // Sign in: the demo player confirms the device in Telegram at its first poll.
  ASSERT_EQ(click("button.launch-primary", "Войти"), "\"clicked\"");
  ASSERT_TRUE(until("return !!document.querySelector('[role=dialog][aria-label=\"Вход в BRANTOVER\"] input');", "true"));
  js("const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
     "const fill = (sel, v) => { const i = document.querySelector(sel); set.call(i, v);"
     " i.dispatchEvent(new Event('input', { bubbles: true })); };"
     "fill('input[placeholder=\"Имя пользователя\"]', 'demo_player');"
     "fill('input[placeholder=\"••••••••\"]', 'demo-password-123');"
     "return 1;");
  ASSERT_EQ(click("[role=dialog] button", "Войти в аккаунт"), "\"clicked\"");
  ASSERT_TRUE(until("return document.querySelector('.cover-text').textContent;", "\"С возвращением, demo_player\""));
  EXPECT_EQ(line(), "\"Сборка ещё не проверена\"");

  // Check: offered while the self-update widget reports a required launcher update.
  js("window.dispatchEvent(new CustomEvent('launcher-update-required', { detail: true })); return 1;");
  // The button shows once the page has taken the event in.
  ASSERT_TRUE(pump_until([&] { return click("button.launch-check", "Проверить сборку") == "\"clicked\""; }));
  ASSERT_TRUE(until("return (await window.__BRANTOVER_IPC__.invoke('update_status')).phase === 'READY' &&"
                    " document.querySelector('.launch-status').dataset.state;",
                    "\"STOPPED\""));
  EXPECT_EQ(line(), "\"Требуется обновление лаунчера\"");
  js("window.dispatchEvent(new CustomEvent('launcher-update-required', { detail: false })); return 1;");
  ASSERT_TRUE(until("return document.querySelector('.launch-line').textContent;", "\"Сборка готова\""));
  // The hint names the installed release.
  auto version = js("return (await window.__BRANTOVER_IPC__.invoke('update_status')).version;");
  EXPECT_NE(version, "null");
  EXPECT_EQ(js("return document.querySelector('.launch-hint').textContent;"), version);

  ASSERT_TRUE(until("return document.getAnimations().length === 0;", "true"));
  testing_support::snapshot(shell_->view(), fs::path(BRANTOVER_BUILD_DIR) / "screenshots", "launch-ready");

  // Play: the demo game runs until its launcher is gone or it is killed.
  ASSERT_EQ(click("button.launch-primary", "Играть"), "\"clicked\"");
  ASSERT_TRUE(pump_until([&] { return state() == "\"RUNNING\""; }, 60s)) << line();
  EXPECT_EQ(line(), "\"Minecraft запущен\"");
  EXPECT_EQ(js("return document.querySelector('button.launch-primary').textContent;"), "\"Игра запущена\"");
  ASSERT_TRUE(until("return document.getAnimations().length === 0;", "true"));
  testing_support::snapshot(shell_->view(), fs::path(BRANTOVER_BUILD_DIR) / "screenshots", "launch-running");

  // Ended here, the game leaves no process behind: once the exit watcher and the lock
  // keeper have let go, the lock is free.
  const pid_t game = std::atoi(js("return (await window.__BRANTOVER_IPC__.invoke('game_status')).pid;").c_str());
  ASSERT_GT(game, 0);
  ASSERT_EQ(::kill(game, SIGTERM), 0);
  ASSERT_TRUE(pump_until([&] { return state() == "\"FAILED\""; })) << line();
  EXPECT_EQ(js("return document.querySelector('.launch-hint').textContent;"),
            "\"Minecraft завершился с ошибкой (signal: 15 (SIGTERM)). См. game log.\"");
  auto root = platform::data_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_TRUE(pump_until([&] { return game::instance_lock(*root).has_value(); }));
}

}  // namespace

int main(int argc, char** argv) {
  if (lib::helper_mode(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) return 0;  // the lock keeper of a game this program started
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
