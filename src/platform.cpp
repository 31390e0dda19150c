#include "platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cstdlib>
#include <string>

#include "support/fd.hpp"

namespace platform {

std::expected<std::filesystem::path, std::string> data_root() {
  const char* home = std::getenv("HOME");
  if (!home) return std::unexpected(kNoHome);
  return std::filesystem::path(home) / "Library/Application Support/Brantover";
}

std::expected<void, std::string> executable(const std::filesystem::path& path) {
  // Checked and changed through one descriptor, so the path cannot be swapped between.
  // O_PATH opens a link itself (and needs no read right); the mode is then set through
  // the descriptor's entry in /proc, which names that very file.
  support::Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(kNoExecutable);
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(kNoExecutable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kUnsafeExecutable);
  const std::string self = "/proc/self/fd/" + std::to_string(fd.fd);
  if (::chmod(self.c_str(), 0755) != 0) return std::unexpected(kCannotAllow);
  return {};
}

std::uint64_t total_memory() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace platform
