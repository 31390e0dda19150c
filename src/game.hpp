// The game runtime: the shared game status and progress, the signed-in player and the
// current launch attempt, with the game commands and the start and prepare tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "game_session.hpp"
#include "support/json.hpp"
#include "update/pass.hpp"
#include "update/progress.hpp"

namespace shell {
class AppHandle;
}
namespace telemetry {
struct Attempt;
}

namespace game {

inline constexpr const char* kReady = "Готово к запуску";
inline constexpr const char* kPreparing = "Подготовка Minecraft";
inline constexpr const char* kChecking = "Проверка обновлений";
inline constexpr const char* kNoPlayer = "Сначала войдите в аккаунт Launcher";
inline constexpr const char* kBusy = "Игра или обновление уже запущены";
inline constexpr const char* kGameFolderFailed = "Не удалось создать папку игры";
inline constexpr const char* kAlreadyRunning = "Minecraft уже работает";
inline constexpr const char* kRootFailed = "Не удалось создать Brantover";
inline constexpr const char* kUpdateLocked = "Minecraft запущен; обновление запрещено";
inline constexpr const char* kTaskFailed = "Updater task failed";
inline constexpr const char* kOtherLauncher = "Minecraft уже запущен из другого окна Launcher";
inline constexpr const char* kAccountChanged = "Аккаунт изменился; запуск отменён";
inline constexpr const char* kBadJoinName = "Некорректное имя игрового профиля";
inline constexpr const char* kJobEvent = "game-job";

enum class Phase { STARTING, RUNNING, STOPPED, FAILED };

struct GameStatus {
  Phase state = Phase::STOPPED;
  std::optional<std::uint32_t> pid;
  std::string message = kReady;
  std::optional<std::string> logPath;
};

struct SharedStatus {
  mutable std::mutex mu;
  GameStatus value;
  // Counts the games started; a game's output reader writes only while `value` is the
  // RUNNING status of its own game.
  std::uint64_t launch = 0;
};

struct GameRuntime {
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  update::ProgressCell progress = std::make_shared<update::SharedProgress>();

  std::mutex account_mu;
  std::optional<std::string> account;  // the signed-in player name

  std::mutex attempt_mu;
  std::shared_ptr<telemetry::Attempt> attempt;  // null: no attempt

  // Starts the game for `join_name` with the session context, stores the RUNNING
  // status and returns it.
  std::expected<GameStatus, std::string> spawn(std::string join_name, game_session::Context context);
};

// What tests replace in the start and prepare tasks; the commands pass none.
struct Seams {
  update::Seams pass;
  // Called under the instance lock right before the update pass runs.
  std::function<void()> before_pass;
  // In place of game_session::Context::authorize.
  std::function<std::expected<game_session::Context, std::string>(const std::string& player)> authorize;
};

const char* phase_name(Phase phase);
bool busy(Phase phase);
support::json::Value to_json(const GameStatus& status);

// The lower-case hyphenated name-based UUID of an offline player name.
std::string offline_uuid(std::string_view name);
// 3 to 16 of A-Z, a-z, 0-9 and "_".
bool valid_join_name(std::string_view name);

// The status, with a game of another launcher process reported as running.
GameStatus game_status(GameRuntime& runtime);
update::Progress update_status(GameRuntime& runtime);
void game_logout(GameRuntime& runtime);

// Sets STARTING and hands the start to the blocking pool; the answer is that status.
std::expected<GameStatus, std::string> game_start(shell::AppHandle& app, const Seams& seams = {});
// A full update pass under the instance lock; the final progress record.
std::expected<update::Progress, std::string> game_prepare(shell::AppHandle& app, const Seams& seams = {});

}  // namespace game
