#include "game.hpp"

#include <exception>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "game_lock.hpp"
#include "platform.hpp"
#include "settings.hpp"
#include "shell/app.hpp"
#include "shell/state.hpp"
#include "support/crypto.hpp"
#include "support/uuid.hpp"
#include "telemetry.hpp"
#include "update/path_policy.hpp"
#include "windows.hpp"

namespace game {

namespace fs = std::filesystem;

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::STARTING: return "STARTING";
    case Phase::RUNNING: return "RUNNING";
    case Phase::STOPPED: return "STOPPED";
    case Phase::FAILED: return "FAILED";
  }
  return "FAILED";
}

bool busy(Phase phase) { return phase == Phase::STARTING || phase == Phase::RUNNING; }

support::json::Value to_json(const GameStatus& s) {
  using support::json::Value;
  Value v = Value::object();
  v["state"] = phase_name(s.state);
  v["pid"] = s.pid ? Value(*s.pid) : Value(nullptr);
  v["message"] = s.message;
  v["logPath"] = s.logPath ? Value(*s.logPath) : Value(nullptr);
  return v;
}

std::string offline_uuid(std::string_view name) {
  auto b = support::crypto::md5("OfflinePlayer:" + std::string(name));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x30);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return support::uuid::format(b);
}

bool valid_join_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 16) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

namespace {

using Failure = std::string;

GameStatus copy_status(const GameRuntime& runtime) {
  std::lock_guard lock(runtime.status->mu);
  return runtime.status->value;
}

void store_status(GameRuntime& runtime, GameStatus status) {
  std::lock_guard lock(runtime.status->mu);
  runtime.status->value = std::move(status);
}

GameStatus failed(std::string text) { return GameStatus{Phase::FAILED, std::nullopt, std::move(text), std::nullopt}; }

std::optional<std::string> player(GameRuntime& runtime) {
  std::lock_guard lock(runtime.account_mu);
  return runtime.account;
}

// The one place where an idle game becomes STARTING: test and set under one lock.
bool claim(GameRuntime& runtime, const char* message) {
  std::lock_guard lock(runtime.status->mu);
  if (busy(runtime.status->value.state)) return false;
  runtime.status->value = GameStatus{Phase::STARTING, std::nullopt, message, std::nullopt};
  return true;
}

// Every accepted start replaces the attempt: a new one (its click already recorded) or
// none, while diagnostics are off or no trusted device exists.
void begin_attempt(GameRuntime& runtime, bool diagnostics) {
  auto attempt = telemetry::Attempt::begin(diagnostics);
  std::lock_guard lock(runtime.attempt_mu);
  runtime.attempt = attempt ? std::make_shared<telemetry::Attempt>(std::move(*attempt)) : nullptr;
}

// An event of the current attempt, written under the attempt lock; nothing without one.
void attempt_event(GameRuntime& runtime, std::string_view type, std::string_view code) {
  std::lock_guard lock(runtime.attempt_mu);
  if (runtime.attempt) runtime.attempt->event(type, code, 0);
}

struct Locked {
  fs::path root;
  support::Fd lock;
};

// The steps both tasks begin with: the data root, created with its parents, and the
// instance lock on it. The root is checked as the pass will check it before the lock is
// made in it, so a refused root gets nothing written through it.
std::expected<Locked, Failure> locked_root(const char* create_failure, const char* lock_failure) {
  auto root = platform::data_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return std::unexpected(create_failure);
  if (auto usable = update::check_root(*root); !usable) return std::unexpected(usable.error());
  auto lock = instance_lock(*root);
  if (!lock) return std::unexpected(lock_failure);
  return Locked{std::move(*root), std::move(*lock)};
}

// ---- the start task ----

enum class Mode { QuickPass, Launch };

struct Start {
  std::string player;
  Mode mode;
  bool hide_after_launch;
};

// Quick-pass mode: the installation checked, nothing started.
std::expected<void, Failure> quick_pass(GameRuntime& runtime, const Seams& seams) {
  auto held = locked_root(kGameFolderFailed, kAlreadyRunning);
  if (!held) return std::unexpected(held.error());
  auto release = update::production_settings();
  if (!release) return std::unexpected(release.error());
  if (seams.before_pass) seams.before_pass();
  auto proof = update::prepare(held->root, *release, *runtime.progress, false, seams.pass);
  held->lock = support::Fd(-1);
  if (!proof) return std::unexpected(proof.error());
  store_status(runtime, GameStatus{});
  return {};
}

std::expected<game_session::Context, Failure> authorize(const std::string& player, const Seams& seams) {
  if (seams.authorize) return seams.authorize(player);
  return game_session::Context::authorize(player);
}

std::expected<void, Failure> same_player(GameRuntime& runtime, const std::string& name) {
  auto now = player(runtime);
  if (!now || *now != name) return std::unexpected(kAccountChanged);
  return {};
}

// The launch itself: manifest, command line and the game process.
std::expected<void, Failure> launch(GameRuntime& runtime, std::string join_name, game_session::Context context) {
  auto running = runtime.spawn(std::move(join_name), std::move(context));
  if (!running) return std::unexpected(running.error());
  return {};
}

// Launch mode: the session capability, the checks on the player, then the launch.
std::expected<void, Failure> launch_mode(GameRuntime& runtime, const Start& start, const Seams& seams) {
  auto context = authorize(start.player, seams);
  if (!context) return std::unexpected(context.error());
  attempt_event(runtime, telemetry::kAuthReady, telemetry::kOk);
  if (auto same = same_player(runtime, start.player); !same) return same;
  std::string join_name = context->capability.profile.joinName;
  if (!valid_join_name(join_name)) return std::unexpected(kBadJoinName);
  return launch(runtime, std::move(join_name), std::move(*context));
}

void record_failure(GameRuntime& runtime, std::string text) {
  attempt_event(runtime, telemetry::kLaunchFailed, telemetry::kFailed);
  store_status(runtime, failed(std::move(text)));
}

// What every start task ends with, whatever its outcome.
void finish_start(shell::AppHandle& app, GameRuntime& runtime, const Start& start) {
  GameStatus status = copy_status(runtime);
  app.emit(kJobEvent, to_json(status));
  windows::job_notice(app, status);
  if (start.hide_after_launch && status.state == Phase::RUNNING) (void)app.hide_main();
}

void start_task(shell::AppHandle& app, GameRuntime& runtime, const Start& start, const Seams& seams) {
  try {
    auto done = start.mode == Mode::QuickPass ? quick_pass(runtime, seams) : launch_mode(runtime, start, seams);
    if (!done) record_failure(runtime, done.error());
  } catch (...) {
    // A task that ends without a result must not leave the game STARTING for ever.
    record_failure(runtime, kTaskFailed);
  }
  finish_start(app, runtime, start);
}

// ---- the prepare task ----

std::expected<update::Progress, Failure> prepare_task(GameRuntime& runtime, const Seams& seams) {
  auto pass = [&]() -> std::expected<void, Failure> {
    auto held = locked_root(kRootFailed, kUpdateLocked);
    if (!held) return std::unexpected(held.error());
    auto release = update::production_settings();
    if (!release) return std::unexpected(release.error());
    if (seams.before_pass) seams.before_pass();
    auto version = update::reconcile(held->root, *release, *runtime.progress, seams.pass);
    held->lock = support::Fd(-1);
    if (!version) return std::unexpected(version.error());
    return {};
  }();
  std::lock_guard lock(runtime.status->mu);
  if (!pass) {
    runtime.status->value = failed(pass.error());
    return std::unexpected(pass.error());
  }
  runtime.status->value = GameStatus{};
  return runtime.progress->snapshot();
}

}  // namespace

GameStatus game_status(GameRuntime& runtime) {
  GameStatus status = copy_status(runtime);
  if (busy(status.state)) return status;
  auto root = platform::data_root();
  std::error_code ec;
  if (!root || !fs::is_directory(*root, ec)) return status;
  auto lock = instance_lock(*root);
  if (!lock && lock.error().busy()) {
    status.state = Phase::RUNNING;
    status.message = kOtherLauncher;
  }
  return status;
}

update::Progress update_status(GameRuntime& runtime) { return runtime.progress->snapshot(); }

void game_logout(GameRuntime& runtime) {
  std::lock_guard lock(runtime.account_mu);
  runtime.account.reset();
}

std::expected<GameStatus, std::string> game_start(shell::AppHandle& app, const Seams& seams) {
  auto& runtime = app.state().get<GameRuntime>();
  // 1.
  auto name = player(runtime);
  if (!name) return std::unexpected(kNoPlayer);
  // 2.
  auto s = settings::load();
  if (!s) return std::unexpected(s.error());
  // 3.
  Mode mode = !s->autoStart && runtime.progress->snapshot().phase != update::kReadyPhase ? Mode::QuickPass
                                                                                          : Mode::Launch;
  // 4.
  if (!claim(runtime, kPreparing)) return std::unexpected(kBusy);
  // 5.
  begin_attempt(runtime, s->diagnosticsEnabled);
  // 6.
  GameStatus status = copy_status(runtime);
  Start start{std::move(*name), mode, s->hideAfterLaunch};
  if (!app.runtime().blocking.post([&app, &runtime, start, seams] { start_task(app, runtime, start, seams); })) {
    // A start no task runs for ends here, as one whose task failed: never STARTING for ever.
    record_failure(runtime, kTaskFailed);
    finish_start(app, runtime, start);
    return std::unexpected(kTaskFailed);
  }
  return status;
}

std::expected<update::Progress, std::string> game_prepare(shell::AppHandle& app, const Seams& seams) {
  auto& runtime = app.state().get<GameRuntime>();
  // 1.
  if (!player(runtime)) return std::unexpected(kNoPlayer);
  // 2.
  if (!claim(runtime, kChecking)) return std::unexpected(kBusy);
  // 3. The task pool grows, so this worker may wait for the blocking one.
  auto result = std::make_shared<std::promise<std::expected<update::Progress, Failure>>>();
  auto answer = result->get_future();
  // 4. A task that ended without a result, or never ran, leaves the game FAILED, not STARTING.
  auto task_failed = [&]() -> std::expected<update::Progress, std::string> {
    store_status(runtime, failed(kTaskFailed));
    app.emit(kJobEvent, to_json(copy_status(runtime)));
    return std::unexpected(kTaskFailed);
  };
  const bool posted = app.runtime().blocking.post([&runtime, seams, result] {
    try {
      result->set_value(prepare_task(runtime, seams));
    } catch (...) {
      result->set_exception(std::current_exception());
    }
  });
  if (!posted) return task_failed();
  try {
    return answer.get();
  } catch (...) {
    return task_failed();
  }
}

}  // namespace game
