#include "support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace support::files {

std::expected<std::string, std::error_code> read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, ReplaceError> replace(const std::filesystem::path& temp,
                                          const std::filesystem::path& target,
                                          std::string_view bytes) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0)
    return std::unexpected(ReplaceError{ReplaceStep::Write, {errno, std::generic_category()}});
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ReplaceError err{ReplaceStep::Write, {errno, std::generic_category()}};
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    ReplaceError err{ReplaceStep::Write, {errno, std::generic_category()}};
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    ReplaceError err{ReplaceStep::Rename, {errno, std::generic_category()}};
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace support::files
