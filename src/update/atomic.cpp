#include "update/atomic.hpp"

#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace update {

namespace {

std::filesystem::path temporary_of(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("next");
  return temp;
}

// Gives an unnamed file a name. The descriptor form needs a privilege on older
// kernels; the /proc form needs none.
bool name_unnamed(int fd, const std::filesystem::path& name) {
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The maker of a record held in pieces.
Make pieces_maker(std::vector<std::string_view> pieces) {
  return [pieces = std::move(pieces)](const Put& put) { return std::all_of(pieces.begin(), pieces.end(), put); };
}

// Hands each piece to the file, retrying short writes.
Put writer_to(int fd) {
  return [fd](std::string_view bytes) { return support::files::write_all(fd, bytes).has_value(); };
}

}  // namespace

std::expected<void, std::string> atomic_bytes(const std::filesystem::path& path,
                                              std::string_view bytes) {
  return atomic_pieces(path, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, std::string> atomic_pieces(const std::filesystem::path& path,
                                               std::span<const std::string_view> pieces) {
  return atomic_made(path, pieces_maker({pieces.begin(), pieces.end()}));
}

std::expected<void, std::string> atomic_made(const std::filesystem::path& path, const Make& make) {
  const std::filesystem::path temp = temporary_of(path);
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(kUnsafeTemporary);

  // O_NOFOLLOW closes the gap between the check above and the open; O_NONBLOCK keeps a
  // FIFO planted in that gap from blocking the pass.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0666);
  if (fd < 0) return std::unexpected(kStateWriteFailed);
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && make(writer_to(fd));
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) return std::unexpected(kStateWriteFailed);

  if (std::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(kStateRenameFailed);
  return {};
}

Prewrite::Prewrite(std::filesystem::path path, std::vector<std::string_view> head)
    : path_(std::move(path)), head_(pieces_maker(std::move(head))) {}

Prewrite::Prewrite(std::filesystem::path path, Make head) : path_(std::move(path)), head_(std::move(head)) {}

void Prewrite::write_head() {
  // Mode 0666 before the umask, as the writer creates its temporary.
  file_ = support::Fd(::open(path_.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file_.fd < 0) return;
  flushed_ = head_(writer_to(file_.fd)) && ::fsync(file_.fd) == 0;
}

std::expected<void, std::string> Prewrite::finish(std::string_view tail) {
  auto whole = [&] { return atomic_made(path_, [&](const Put& put) { return head_(put) && put(tail); }); };
  if (!flushed_) return whole();
  const std::filesystem::path temp = temporary_of(path_);
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 || errno != ENOENT) return whole();  // the writer's own checks decide
  if (!tail.empty() && (!support::files::write_all(file_.fd, tail) || ::fsync(file_.fd) != 0)) return whole();
  if (!name_unnamed(file_.fd, temp)) return whole();
  if (std::rename(temp.c_str(), path_.c_str()) != 0) return std::unexpected(kStateRenameFailed);
  return {};
}

}  // namespace update
