// The command dispatcher: matches a page call to one of the 25 commands, takes its
// arguments and runs its body on the main thread or as a task.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/invocation.hpp"
#include "shell/state.hpp"

namespace lib {

// Creates the three shared runtime objects, in order, and registers them by type.
void manage_runtime_objects(shell::State& state);

// Answers the invocation (now, or later from its task) and returns true when the name
// is a command; returns false, leaving the responder untouched, otherwise.
bool dispatch(shell::AppHandle& app, shell::Invocation invocation);

}  // namespace lib
