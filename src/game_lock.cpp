#include "game_lock.hpp"

namespace game_lock {

bool helper(std::span<const std::string> args) {
  for (const auto& a : args)
    if (a.starts_with(kOwnerSwitch)) return true;
  return false;
}

}  // namespace game_lock
