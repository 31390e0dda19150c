// Builds and runs the desktop application: the single-instance guard first, then GTK,
// the window "main" with the setup step, then the event loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/core/context.hpp"
#include "shell/desktop.hpp"
#include "shell/invocation.hpp"
#include "shell/state.hpp"

namespace shell {

struct Application {
  State& state;
  std::vector<std::string> args;  // this process's command line, handed to a running launcher
  std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)> second_start;
  std::function<std::expected<void, std::string>(AppHandle&, Desktop&)> setup;
  std::function<void(AppHandle&, std::string_view label, WindowEvent&)> window_event;
  std::function<bool(AppHandle&, Invocation)> dispatch;
};

// Returns the exit code: 0 after handing over to a running launcher or a normal end.
int run_application(Application app, const Context& context);

}  // namespace shell
