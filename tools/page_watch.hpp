// A watcher on the launcher's main loop, for the end-to-end tests that run the launcher
// as a process of its own and so cannot reach its page: every 20 ms it runs a read-only
// script in the window's page and appends to `file` what the script returns, one line
// per change, after a first line with the process id:
//   PREFIX pid PID
//   PREFIX TAG TEXT
// (A test tool: the launcher itself reads no environment and runs no such script.)
#pragma once

#include <string>

namespace page_watch {

// `script` is the body of an async function that returns a string; an empty one is
// not written. Call before the main loop runs; the watch lives as long as the process.
void start(std::string file, std::string prefix, std::string tag, std::string script);

}  // namespace page_watch
