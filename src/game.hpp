// The game runtime: the shared game status and progress, the signed-in player and the
// current launch attempt, with the game commands.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/json.hpp"
#include "update/progress.hpp"

namespace telemetry {
struct Attempt;
}

namespace game {

inline constexpr const char* kReady = "Готово к запуску";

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
};

struct GameRuntime {
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  update::ProgressCell progress = std::make_shared<update::SharedProgress>();

  std::mutex account_mu;
  std::optional<std::string> account;  // the signed-in player name

  std::mutex attempt_mu;
  std::shared_ptr<telemetry::Attempt> attempt;  // null: no attempt
};

const char* phase_name(Phase phase);
support::json::Value to_json(const GameStatus& status);

GameStatus game_status(GameRuntime& runtime);
update::Progress update_status(GameRuntime& runtime);
void game_logout(GameRuntime& runtime);

}  // namespace game
