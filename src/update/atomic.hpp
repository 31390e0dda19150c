// The updater's writer for its state files: a reader finds the old content or the new
// one, never part of either.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>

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

}  // namespace update
