// Start-up: the helper modes, the telemetry thread, the shared runtime objects, the
// application context on its own thread, then the shell's event loop.
#pragma once

#include <functional>

namespace lib {

inline constexpr int kContextFailedExit = 101;
inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Runs `job` on a new thread with an 8 MiB stack and waits for it. False when the
// thread could not be created.
bool run_on_big_stack(const std::function<void()>& job);

int run(int argc, char** argv);

}  // namespace lib
