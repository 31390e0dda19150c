// The instance lock on game.lock, which keeps one game or update at a time across every
// launcher process, and the lock-keeper helper mode that holds it for a running game
// after the launcher that started it has quit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/fd.hpp"

namespace game {

inline constexpr std::string_view kLockFile = "game.lock";

struct LockError {
  enum class Kind { Busy, Failed };
  Kind kind = Kind::Failed;
  int error = 0;  // errno of the failed call
  bool busy() const { return kind == Kind::Busy; }
};

// root/game.lock, created 0666 when missing, opened close-on-exec and locked
// exclusively without waiting; Failed when the root is a link or no folder. Busy: another open file of it holds the lock (a second
// open in this process as well). Closing the descriptor releases it once no duplicate
// remains.
std::expected<support::Fd, LockError> instance_lock(const std::filesystem::path& root);

}  // namespace game

namespace game_lock {

inline constexpr const char* kNoLauncher = "Не найден Launcher";
inline constexpr const char* kCannotDuplicate = "Не удалось сохранить instance lock";
inline constexpr const char* kCannotStartKeeper = "Не удалось сохранить блокировку игры";

inline constexpr std::string_view kOwnerSwitch = "--brantover-game-lock-owner=";
inline constexpr pid_t kMaxOwner = 2147483647;

// The game's process id from the text after the switch: decimal digits with an optional
// leading "+", 1 to 2147483647; 0 when it is none of that.
pid_t owner(std::string_view text);

// Blocks until process `pid` has ended; returns at once when it is already gone.
void wait_for_exit(pid_t pid);

// Starts the running executable as the keeper of the locked `lock` for the game `pid`,
// with a duplicate of the descriptor as its standard input. Nothing waits for the keeper
// here; it is reaped in the background when it ends.
std::expected<void, std::string> retain(int lock, std::uint32_t pid);

// The keeper: when an argument starts with the switch, waits for the process it names
// (the inherited lock stays open on standard input meanwhile) and returns true so that
// start-up ends the process; false otherwise.
bool helper(std::span<const std::string> args);

}  // namespace game_lock
