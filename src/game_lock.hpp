// The instance lock on game.lock and the lock-keeper helper mode.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace game_lock {

inline constexpr std::string_view kOwnerSwitch = "--brantover-game-lock-owner=";

// True whenever an argument starts with the lock-keeper switch.
bool helper(std::span<const std::string> args);

}  // namespace game_lock
