// The updater folder under the data root, the record of an install attempt and the
// small file helpers every self-update step shares. Nothing here deletes anything.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "self_update/feed.hpp"
#include "support/fd.hpp"

namespace self_update {

inline constexpr const char* kUnsafePath = "Небезопасный путь обновления";
inline constexpr const char* kRootFailed = "Не удалось создать каталог обновления";
inline constexpr const char* kCreateFailed = "Не удалось записать обновление";
inline constexpr const char* kSaveFailed = "Не удалось сохранить обновление";
inline constexpr const char* kRenameFailed = "Не удалось завершить запись обновления";
inline constexpr const char* kOpenInstallerFailed = "Не удалось открыть installer";
inline constexpr const char* kHashFailed = "Ошибка проверки installer";
inline constexpr const char* kInstallerTooLarge = "Installer слишком большой";
inline constexpr const char* kReceiptUnreadable = "Не удалось прочитать историю обновлений";

inline constexpr std::string_view kRootName = "launcher-updater";
inline constexpr std::string_view kReceiptFile = "receipt.json";
inline constexpr std::string_view kJobPrefix = "job-";
inline constexpr std::string_view kPartialFile = "installer.partial";
inline constexpr std::string_view kInstallerFile = "installer.zip";
inline constexpr std::string_view kEnvelopeFile = "envelope.json";
inline constexpr std::string_view kJobFile = "job.json";
inline constexpr std::string_view kHelperFile = "helper";
inline constexpr std::string_view kReadyFile = "ready";
inline constexpr std::string_view kFailureFile = "failure.txt";
inline constexpr std::size_t kHashPiece = 65536;

// One install attempt, kept as job.json in its job folder.
struct Job {
  Envelope envelope;
  std::string target;         // absolute path of the launcher executable being replaced
  std::uint32_t parent = 0;   // process id of the launcher that started the helper
  std::string original_hash;  // SHA-256 of that executable, lowercase hex
};

std::expected<Job, std::string> read_job(std::string_view bytes);
std::string write_job(const Job& job);

// <data root>/launcher-updater, created with its ancestors when missing.
std::expected<std::filesystem::path, std::string> root();

// Refuses a path of which the path itself or any ancestor is a symbolic link;
// entries that cannot be looked at (missing ones) are passed over.
std::expected<void, std::string> safe(const std::filesystem::path& path);

// Stores `data` at `path` through the flushed sibling with the extension "next".
std::expected<void, std::string> bytes(const std::filesystem::path& path, std::string_view data);

// Size and lowercase SHA-256 of a file of at most 512 MiB.
std::expected<std::pair<std::uint64_t, std::string>, std::string> hash(const std::filesystem::path& path);

// A file of at most 512 MiB copied into an unnamed file in memory, sealed against every
// change, then hashed: a step that goes on to use the file uses exactly the bytes it
// checked, whatever happens to the path or to the copy before its seal. The texts are
// hash's. `copied` is called with the copy between copying and sealing (tests only).
struct HashedCopy {
  support::Fd fd;
  std::uint64_t size = 0;
  std::string sha256;
};
std::expected<HashedCopy, std::string> hashed_copy(const std::filesystem::path& path,
                                                   const std::function<void(int)>& copied = {});

// A job folder sits directly in the updater root (compared component by component).
bool directly_in(const std::filesystem::path& folder, const std::filesystem::path& updater_root);

// The receipt kept in the updater root; sequence 0 and no version when there is none.
std::expected<Receipt, std::string> receipt(const std::filesystem::path& updater_root);

}  // namespace self_update
