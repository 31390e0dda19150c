#include "shell/application.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "shell/core/instance.hpp"
#include "shell/gtk_shell.hpp"

namespace shell {

namespace {

constexpr const char* kBuildFailed = "error while running BRANTOVER launcher";

// The shell that later starts are handed to; set only while its event loop may run.
struct Target {
  GtkShell* shell = nullptr;
};

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int run_application(Application app, const Context& context) {
  auto target = std::make_shared<Target>();
  auto second_start = app.second_start;
  instance::Callback on_request = [target, second_start](instance::Request request) {
    // From the listener thread to the main loop, where the window lives.
    auto* job = new std::function<void()>([target, second_start, request = std::move(request)] {
      if (target->shell && second_start) second_start(*target->shell, request.args, request.cwd);
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  };

  std::unique_ptr<instance::Guard> guard;
  if (auto path = instance::socket_path(context.config.identifier))
    guard = instance::Guard::acquire(*path, instance::Request{app.args, working_folder()}, on_request);
  if (guard && guard->role() == instance::Role::Secondary) return 0;

  g_set_prgname(context.config.package_name.c_str());
  g_set_application_name(context.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: cannot open the display\n", kBuildFailed);
    return 1;
  }

  // Never destroyed: a task may still wait on the network when the loop ends, and the
  // process ends right after.
  auto* shell = new GtkShell(app.state, context, Hooks{app.dispatch, app.setup, app.window_event});
  target->shell = shell;
  int code = 1;
  if (auto opened = shell->open(); !opened) std::fprintf(stderr, "%s\n", opened.error().c_str());
  else code = shell->run();
  target->shell = nullptr;
  guard.reset();
  return code;
}

}  // namespace shell
