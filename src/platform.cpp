#include "platform.hpp"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cstdlib>

namespace platform {

std::expected<std::filesystem::path, std::string> data_root() {
  const char* home = std::getenv("HOME");
  if (!home) return std::unexpected(kNoHome);
  return std::filesystem::path(home) / "Library/Application Support/Brantover";
}

std::expected<void, std::string> executable(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(kNoExecutable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kUnsafeExecutable);
  if (::chmod(path.c_str(), 0755) != 0) return std::unexpected(kCannotAllow);
  return {};
}

std::uint64_t total_memory() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace platform
