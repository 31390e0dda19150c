#include "support/processes.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace testing_support {

namespace {

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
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
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = proc_file(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    for (const auto& kv : environment_of(pid))
      if (kv == entry) out.insert(pid);
  }
  return out;
}

}  // namespace testing_support
