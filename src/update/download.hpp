// Content objects fetched into the download cache in ranged requests, resumable across
// retries and passes, up to four objects at once.
//
//   auto done = update::download::batch(root, pass_client, changed, progress);
//   // afterwards every entry has a verified `.brantover/downloads/<sha256>.part`
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "network.hpp"
#include "update/manifest.hpp"
#include "update/progress.hpp"

namespace update::download {

inline constexpr std::string_view kDownloadsFolder = ".brantover/downloads/";
inline constexpr std::string_view kPartSuffix = ".part";

inline constexpr std::uint64_t kFirstChunk = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMinChunk = 1024 * 1024;
inline constexpr std::uint64_t kMaxChunk = 32 * 1024 * 1024;
inline constexpr std::size_t kPiece = 262144;
inline constexpr unsigned kMaxWorkers = 4;
inline constexpr unsigned kMaxRetries = 3;
inline constexpr std::chrono::milliseconds kRetryBase{250};  // × 2^retry: 0.5 s, 1 s, 2 s

inline constexpr const char* kDownloadingPhase = "DOWNLOADING";
inline constexpr const char* kParallelMessage = "Параллельная загрузка · до 4 соединений";
inline constexpr const char* kRetryMessageHead = "Восстановление соединения (";
inline constexpr const char* kRetryMessageTail = "/3), докачка";

inline constexpr const char* kEmptyCreateFailed = "Не удалось создать пустой файл";
inline constexpr const char* kCacheUnavailable = "Кэш загрузки недоступен";
inline constexpr const char* kResetFailed = "Не удалось сбросить повреждённую загрузку";
inline constexpr const char* kNoConnection = "Нет связи с сервером загрузки";
inline constexpr const char* kBadRange = "Некорректный диапазон загрузки";
inline constexpr const char* kHttpStatusHead = "Сервер загрузки: HTTP ";
inline constexpr const char* kBadLength = "Неверный размер загрузки";
inline constexpr const char* kOpenFailed = "Не удалось записать кэш загрузки";
inline constexpr const char* kConnectionCut = "Соединение прервано; докачка будет продолжена";
inline constexpr const char* kTooLong = "Превышен размер загрузки";
inline constexpr const char* kWriteFailed = "Ошибка записи загрузки; проверьте место на диске";
inline constexpr const char* kTooShort = "Неполная загрузка; повторное соединение";
inline constexpr const char* kGiveUpTail = ". Нажмите «Повторить»: скачанное сохранено.";
inline constexpr const char* kFlushFailed = "Не удалось сохранить загрузку";
inline constexpr const char* kDigestMismatch =
    "SHA-256 загрузки не совпадает; повреждённый файл удалён. Повторите загрузку.";
inline constexpr const char* kMismatchDeleteFailed = "Не удалось удалить повреждённую загрузку";

// Waits before a retry. Empty means the real clock; tests pass one that only records.
using Sleep = std::function<void(std::chrono::milliseconds)>;
// Told once, from the failing worker, that the first error has stopped the batch.
using Stopped = std::function<void()>;

// Fetches the distinct objects of `entries` (the changed list, in manifest order) into
// the download cache under `root`, on up to four threads sharing `client`. Each part is
// flushed, then hashed, then counted; small parts are flushed a few at a time, with one
// flush of their file system. The error is the first object error in time; parts keep
// what was received.
std::expected<void, std::string> batch(const std::filesystem::path& root, const network::Client& client,
                                       const std::vector<Entry>& entries, SharedProgress& progress,
                                       const Sleep& sleep = {}, const Stopped& stopped = {});

// One object into `part` (already through update::safe): resumed from the part's
// length, in ranges of 1 to 32 MiB, flushed and hashed before it counts.
std::expected<void, std::string> fetch(const network::Client& client, const Entry& entry,
                                       const std::filesystem::path& part, SharedProgress& progress,
                                       const Sleep& sleep = {});

}  // namespace update::download
