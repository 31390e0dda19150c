#include "game.hpp"

namespace game {

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::STARTING: return "STARTING";
    case Phase::RUNNING: return "RUNNING";
    case Phase::STOPPED: return "STOPPED";
    case Phase::FAILED: return "FAILED";
  }
  return "FAILED";
}

support::json::Value to_json(const GameStatus& s) {
  using support::json::Value;
  Value v = Value::object();
  v["state"] = phase_name(s.state);
  v["pid"] = s.pid ? Value(*s.pid) : Value(nullptr);
  v["message"] = s.message;
  v["logPath"] = s.logPath ? Value(*s.logPath) : Value(nullptr);
  return v;
}

GameStatus game_status(GameRuntime& runtime) {
  std::lock_guard lock(runtime.status->mu);
  return runtime.status->value;
}

update::Progress update_status(GameRuntime& runtime) { return runtime.progress->snapshot(); }

void game_logout(GameRuntime& runtime) {
  std::lock_guard lock(runtime.account_mu);
  runtime.account.reset();
}

}  // namespace game
