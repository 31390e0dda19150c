// What /proc tells of other processes: their environment and command line, and which
// live ones hold a given environment entry (the processes a test started, through their
// HOME).
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace testing_support {

// Entries separated (or ended) by NULs, as /proc and `env -0` write them.
std::vector<std::string> split_nul(const std::string& text);

// The process's environment as it was started, one "KEY=value" each; empty once gone.
std::vector<std::string> environment_of(pid_t pid);
std::vector<std::string> command_line_of(pid_t pid);

// The entries of `environment` that set options of the web engine's script engine
// (JSC_...): a process started with one runs every page by it.
std::vector<std::string> engine_settings(const std::vector<std::string>& environment);

// Live processes (not zombies) whose environment holds `entry`, e.g. "HOME=/tmp/x".
std::set<pid_t> processes_with(const std::string& entry);

}  // namespace testing_support
