/*
 * Reads, compares, writes and copies files through raw descriptors, returning system error codes
 * instead of throwing. The readers share open_regular, which opens the path and accepts just a
 * regular file; read gathers the content in one string, while read_blocks streams it and serves
 * holds. Writers go through write_all, with replace adding a rename and copy the permission bits.
 * The path helpers at the end work on text alone and do not touch the file system.
 */
#include "support/files.hpp"
#include "support/fd.hpp"
#include "support/large_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace support::files {

namespace {
// The generic category lets callers compare a code with std::errc values, as holds does for
// file_too_large.
std::error_code code(int e) { return {e, std::generic_category()}; }

// A regular file opened for the readers below, and its size.
std::expected<support::Fd, std::error_code> open_regular(const std::filesystem::path& path, Links links,
                                                        struct stat& st) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  support::Fd fd(::open(path.c_str(), flags));
  if (fd.fd < 0) return std::unexpected(code(errno));
  // The checks ask the open descriptor, not the path, so they describe the very file that will be
  // read even if the path is renamed meanwhile.
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(code(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(code(EINVAL));
  return fd;
}

}  // namespace

std::expected<std::string, std::error_code> read(const std::filesystem::path& path, std::size_t cap,
                                                 Links links) {
  struct stat st {};
  auto opened = open_regular(path, links, st);
  if (!opened) return std::unexpected(opened.error());
  support::Fd fd = std::move(*opened);
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(code(EFBIG));
  // Read straight into the string's room: no zero fill first.
  const std::size_t limit = cap + 1;  // one byte more tells a file that grew while read
  std::string out;
  // The extra byte leaves room for the read that finds the end. A 10-byte file reserves at least
  // 11: the first read takes 10, the next asks for the space left and gets 0, with no growth.
  out.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap) + 1);
  support::prefer_large_pages(out.data(), out.capacity());
  for (;;) {
    std::size_t room = std::min(out.capacity(), limit) - out.size();
    // The string is full up to its capacity or up to the limit. At the limit, cap + 1 bytes have
    // arrived and the file is too long; otherwise the room at least doubles, from 64 KiB upwards,
    // without asking for more than the limit.
    if (room == 0) {
      if (out.size() > cap) return std::unexpected(code(EFBIG));
      out.reserve(std::min(limit, std::max<std::size_t>(out.size() * 2, 65536)));
      continue;
    }
    ssize_t n = 0;
    int error = 0;
    // The callback sees the old content followed by `room` unset bytes, so p + size - room is the
    // old end. It returns the old length plus what was read, so a failed read leaves the earlier
    // bytes intact. errno is saved at once, before string work can change it.
    out.resize_and_overwrite(out.size() + room, [&](char* p, std::size_t size) {
      n = ::read(fd.fd, p + size - room, room);
      error = errno;
      return size - room + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0 && error == EINTR) continue;
    if (n < 0) return std::unexpected(code(error));
    if (n == 0) break;
  }
  if (out.size() > cap) return std::unexpected(code(EFBIG));
  return out;
}

std::expected<void, std::error_code> read_blocks(const std::filesystem::path& path, std::size_t cap, Links links,
                                                 std::size_t block,
                                                 const std::function<bool(std::string_view)>& each) {
  struct stat st {};
  auto opened = open_regular(path, links, st);
  if (!opened) return std::unexpected(opened.error());
  support::Fd fd = std::move(*opened);
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(code(EFBIG));
  // At least one byte: a read into an empty buffer returns 0 and would pass for the end of the
  // file.
  std::vector<char> buffer(std::max<std::size_t>(block, 1));
  for (std::size_t have = 0;;) {
    ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(code(errno));
    if (n == 0) return {};
    // Counted before the block is handed over, so the block that crosses the cap does not reach
    // `each`.
    have += static_cast<std::size_t>(n);
    if (have > cap) return std::unexpected(code(EFBIG));
    if (!each(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return {};
  }
}

std::expected<bool, std::error_code> holds(const std::filesystem::path& path, std::string_view bytes,
                                           Links links) {
  std::size_t have = 0;
  bool same = true;
  auto compared = read_blocks(path, bytes.size(), links, 262144, [&](std::string_view got) {
    // The subtraction cannot wrap: the cap is bytes.size(), so read_blocks stops before `have`
    // could pass it.
    same = got.size() <= bytes.size() - have && bytes.compare(have, got.size(), got) == 0;
    have += got.size();
    return same;
  });
  if (!compared) {
    // A file longer than `bytes` is a plain "no", not an error.
    if (compared.error() == std::errc::file_too_large) return false;
    return std::unexpected(compared.error());
  }
  // The length test catches a file that is a mere prefix: "ab" against "abc" matches in its block
  // but ends with have at 2, not 3.
  return same && have == bytes.size();
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes, std::size_t* written) {
  std::size_t done = 0;
  std::error_code failed;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = code(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Set on failure as well, so the caller can tell how much of the data went out.
  if (written) *written = done;
  if (failed) return std::unexpected(failed);
  return {};
}

std::expected<void, ReplaceError> replace(const std::filesystem::path& temp,
                                          const std::filesystem::path& target,
                                          std::string_view bytes) {
  // `temp` has to lie on the same file system as `target`, or the rename fails. The result has the
  // mode of the temporary file, not that of the target it replaces.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0)
    return std::unexpected(ReplaceError{ReplaceStep::Write, {errno, std::generic_category()}});
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceError{ReplaceStep::Write, w.error()});
  }
  // Closing comes before the rename because some file systems report a write error only at close;
  // the target is then still untouched.
  if (::close(fd) != 0) {
    // The code is taken before unlink, which may overwrite errno.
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

std::expected<void, std::error_code> copy(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  auto error = [](int code) { return std::unexpected(std::error_code(code, std::generic_category())); };
  // O_NONBLOCK: a FIFO in place of either file never blocks the caller.
  support::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return error(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return error(errno);
  if (!S_ISREG(st.st_mode)) return error(EINVAL);
  support::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (out.fd < 0) return error(errno);
  // The mode given to open is cut by the umask and ignored for an existing file, so the bits are
  // set explicitly.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return error(errno);
  std::vector<char> buf(262144);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error(errno);
    if (n == 0) break;
    if (auto w = write_all(out.fd, {buf.data(), static_cast<std::size_t>(n)}); !w)
      return std::unexpected(w.error());
  }
  // The descriptor leaves its owner before the close, so the destructor does not close the number
  // again and a close error can still be returned.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return error(errno);
  return {};
}

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  const std::string& text = p.native();
  if (text.starts_with('/')) out.emplace_back("/");
  // Cuts at each '/' and drops empty and "." parts: "/a//b/./c/" gives "/", "a", "b", "c". The
  // leading "/" keeps "/a" distinct from "a".
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

}  // namespace support::files
