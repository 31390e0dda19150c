#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dispatcher.hpp"
#include "game_lock.hpp"
#include "self_update.hpp"
#include "shell/state.hpp"
#include "telemetry.hpp"

namespace lib {

namespace {

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool run_on_big_stack(const std::function<void()>& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&job));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // 1-2. Helper modes end the process before anything else starts.
  if (self_update::helper(args)) return 0;
  if (game_lock::helper(args)) return 0;

  // 3. Telemetry upload thread, once per process.
  if (!telemetry::start()) stop("failed to spawn thread");

  // 4. The shared runtime objects, in their fixed order.
  shell::State state;
  manage_runtime_objects(state);

  // 5. The application context, built on its own 8 MiB thread.
  bool built = false;
  if (!run_on_big_stack([&] { built = true; })) stop("unable to create thread with 8MiB stack");
  if (!built) {
    std::fputs("the application context could not be created\n", stderr);
    return kContextFailedExit;
  }

  // 6-7. The desktop shell lands with the window; until then there is nothing to show.
  std::fputs("The launcher window is not built yet; use brantover-commands to drive the commands.\n",
             stderr);
  return 0;
}

}  // namespace lib
