/*
 * Reads other processes' files under /proc and splits them into entries. Processes may end at any
 * moment during this, so a file that cannot be opened or read simply yields less text, or none.
 */
#include "support/processes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace testing_support {

namespace {

// Read with plain read(2): a process that ends while we read makes read fail with ESRCH,
// which a filebuf turns into an exception; here it only ends what we got.
std::string proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  // Reads until the end because /proc files do not tell their size beforehand.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  // `a\0b\0` gives "a" and "b": after the last NUL the position equals the size, so no empty entry
  // follows. Empty entries in between are kept.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> environment_of(pid_t pid) { return split_nul(proc_file(pid, "environ")); }
std::vector<std::string> command_line_of(pid_t pid) { return split_nul(proc_file(pid, "cmdline")); }

std::vector<std::string> engine_settings(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const auto& kv : environment)
    if (kv.starts_with("JSC_")) out.push_back(kv);
  return out;
}

std::set<pid_t> processes_with(const std::string& entry) {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the folders with purely numeric names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = proc_file(pid, "stat");
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain one. In `42 (a) b) Z 1` only the last `)` leads to the Z.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    for (const auto& kv : environment_of(pid))
      if (kv == entry) out.insert(pid);
  }
  return out;
}

}  // namespace testing_support
