#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dispatcher.hpp"
#include "helper_modes.hpp"
#include "shell/application.hpp"
#include "shell/core/context.hpp"
#include "shell/embedded.hpp"
#include "shell/state.hpp"
#include "telemetry.hpp"
#include "windows.hpp"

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
  if (helper_mode(args)) return 0;

  // 3. Telemetry upload thread, once per process.
  if (!telemetry::start()) stop("failed to spawn thread");

  // 4. What the shell is given: the single-instance callback, the setup step, the
  // window-event handler, the shared runtime objects and the dispatcher. The URL
  // opener is the shell's own (AppHandle::open_url).
  shell::State state;
  manage_runtime_objects(state);
  shell::Application app{state,
                         std::vector<std::string>(argv, argv + argc),
                         windows::on_second_start,
                         windows::setup,
                         windows::on_window_event,
                         [](shell::AppHandle& handle, shell::Invocation invocation) {
                           return dispatch(handle, std::move(invocation));
                         }};

  // 5. The application context, built on its own 8 MiB thread.
  std::expected<shell::Context, std::string> context = std::unexpected(std::string("not built"));
  if (!run_on_big_stack([&] { context = shell::build_context(shell::embedded::table(), shell::embedded::icon()); }))
    stop("unable to create thread with 8MiB stack");
  if (!context) {
    std::fprintf(stderr, "the application context could not be created: %s\n", context.error().c_str());
    return kContextFailedExit;
  }

  // 6-8. The guard, the window and the event loop. The process ends here at once:
  // tasks still waiting on the network must not hold it up.
  int code = shell::run_application(std::move(app), *context);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace lib
