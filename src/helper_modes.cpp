/*
 * Tries the self-update helper, then the game-lock one.
 */
#include "helper_modes.hpp"

#include "game_lock.hpp"
#include "self_update.hpp"

namespace lib {

bool helper_mode(std::span<const std::string> args) {
  if (self_update::helper(args)) return true;
  // False lets normal start-up continue.
  return game_lock::helper(args);
}

}  // namespace lib
