// Small file helpers shared by the modules.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace support::files {

enum class Links { Follow, Refuse };

// The cap of a reader that names none: far above any record the launcher keeps.
inline constexpr std::size_t kDefaultCap = 16777216;  // 16 MiB

// A whole regular file of at most `cap` bytes; the error keeps the system's code so
// callers can tell "absent" apart. Opened non-blocking, so a FIFO or device in its place
// answers at once (EINVAL, as anything but a regular file); a longer file is EFBIG after
// reading no more than `cap` + 1 bytes. With Links::Refuse a link in the last place is ELOOP.
std::expected<std::string, std::error_code> read(const std::filesystem::path& path,
                                                 std::size_t cap = kDefaultCap, Links links = Links::Follow);

// The file opened as `read` opens it, handed to `each` in blocks of at most `block`
// bytes, in order, as each is read, through one buffer used again; a false answer stops
// the reading. A file of more than `cap` bytes is EFBIG, before any block or once it
// has grown past `cap` while read.
std::expected<void, std::error_code> read_blocks(const std::filesystem::path& path, std::size_t cap, Links links,
                                                 std::size_t block,
                                                 const std::function<bool(std::string_view)>& each);

// Whether the file is a regular file holding exactly `bytes`, found without keeping a
// copy of it. Opened as `read` opens it; an error is one that `read` would give too.
std::expected<bool, std::error_code> holds(const std::filesystem::path& path, std::string_view bytes,
                                           Links links = Links::Follow);

// Writes all of `bytes`, retrying short writes and EINTR; a write that makes no progress
// fails (EIO) instead of looping. `written` receives what reached the descriptor.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes,
                                               std::size_t* written = nullptr);

enum class ReplaceStep { Write, Rename };
struct ReplaceError {
  ReplaceStep step;
  std::error_code code;
};

// Writes `bytes` to `temp` (created or truncated) and renames it over `target` in one
// step. No flush: callers that need durability use the updater's writer. A failed
// write or rename removes the temporary file and leaves the target as it was.
std::expected<void, ReplaceError> replace(const std::filesystem::path& temp,
                                          const std::filesystem::path& target,
                                          std::string_view bytes);

// Copies the content and permission bits of the regular file `from` to `to` (created
// or truncated), without following a link at either end. Times are not copied: the
// copy is a new file to anything that compares stamps.
std::expected<void, std::error_code> copy(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// The components of a path ("/" first for an absolute one), without empty and "."
// components.
std::vector<std::string> components(const std::filesystem::path& path);

// Equal when both name the same components: repeated separators, a trailing separator
// and "." components do not count; ".." is a component like any other.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace support::files
