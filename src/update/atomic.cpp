#include "update/atomic.hpp"

#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace update {

std::expected<void, std::string> atomic_bytes(const std::filesystem::path& path,
                                              std::string_view bytes) {
  return atomic_pieces(path, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, std::string> atomic_pieces(const std::filesystem::path& path,
                                               std::span<const std::string_view> pieces) {
  std::filesystem::path temp = path;
  temp.replace_extension("next");

  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(kUnsafeTemporary);

  // O_NOFOLLOW closes the gap between the check above and the open; O_NONBLOCK keeps a
  // FIFO planted in that gap from blocking the pass.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0666);
  if (fd < 0) return std::unexpected(kStateWriteFailed);
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  for (std::string_view bytes : pieces) ok = ok && support::files::write_all(fd, bytes).has_value();
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) return std::unexpected(kStateWriteFailed);

  if (std::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(kStateRenameFailed);
  return {};
}

}  // namespace update
