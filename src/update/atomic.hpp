// The updater's writer for its state files: a reader finds the old content or the new
// one, never part of either.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/fd.hpp"

namespace update {

inline constexpr const char* kUnsafeTemporary = "Небезопасный state temporary file";
inline constexpr const char* kStateWriteFailed = "Не удалось сохранить состояние обновления";
inline constexpr const char* kStateRenameFailed =
    "Не удалось атомарно сохранить состояние обновления";

// Writes `bytes` to the sibling with the extension "next", flushes it and renames it
// over `path`. The caller has passed `path` through update::safe.
std::expected<void, std::string> atomic_bytes(const std::filesystem::path& path,
                                              std::string_view bytes);
// The same for a record made of pieces, written one after the other, so a large one
// need not be joined in memory first.
std::expected<void, std::string> atomic_pieces(const std::filesystem::path& path,
                                               std::span<const std::string_view> pieces);

// A record that its maker hands over piece by piece, for one too large to hold whole:
// `make` passes each piece in order to `put` and answers false when it could not go on
// (as when `put` answered false).
using Put = std::function<bool(std::string_view)>;
using Make = std::function<bool(const Put& put)>;
std::expected<void, std::string> atomic_made(const std::filesystem::path& path, const Make& make);

// A state file whose bytes are mostly known well before the step that writes it. The
// known head goes early into an unnamed file in the target's folder and is flushed
// there, on whichever thread calls write_head; the step adds the tail, flushes again,
// gives the file the temporary name and renames it over the target. Until then nothing
// is on disk under any name, so a pass that ends before the step leaves nothing behind.
// When the early write could not be made, or a temporary file is already in the way,
// the step is an ordinary atomic_pieces: its outcome and texts are always the writer's.
class Prewrite {
 public:
  // Nothing is written yet. The head's texts must outlive the object.
  Prewrite(std::filesystem::path path, std::vector<std::string_view> head);
  // A head that its maker hands over; what it is made from must outlive the object and
  // stay as it is, as finish may make it again.
  Prewrite(std::filesystem::path path, Make head);
  // At most once, before finish, which must not run until this has returned. Without
  // it, finish writes the whole record itself.
  void write_head();
  std::expected<void, std::string> finish(std::string_view tail = {});

 private:
  std::filesystem::path path_;
  Make head_;
  support::Fd file_{-1};
  bool flushed_ = false;
};

}  // namespace update
