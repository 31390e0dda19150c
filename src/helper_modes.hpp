// The helper modes of the launcher's executable, tried first at every start: build
// information, the self-update install helper and the lock keeper, in that order. The
// launcher and the headless command driver both start with it, so either executable
// can serve as its own helper.
#pragma once

#include <span>
#include <string>

namespace lib {

// True when one helper mode ran; the process then ends with code 0.
bool helper_mode(std::span<const std::string> args);

}  // namespace lib
