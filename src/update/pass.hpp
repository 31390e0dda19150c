// One update pass: recover an interrupted change set, fetch and authenticate the
// release, refuse a rollback, verify the installation, download, stage and re-verify
// what changed, and apply it under the journal. Reports every step in the shared
// progress record and ends READY, or FAILED with the one error text it returns.
//
//   auto version = update::reconcile(root, settings, progress);   // full pass
//   auto proof = update::prepare(root, settings, progress, false); // quick, before a launch
//
// The caller holds the instance lock for the whole pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "update/cache.hpp"
#include "update/journal.hpp"
#include "update/manifest.hpp"
#include "update/progress.hpp"

namespace update {

inline constexpr const char* kInsecureReleaseUrl = "Release URL должен использовать HTTPS";
inline constexpr const char* kStateFolderFailed = "Не удалось подготовить updater state";
inline constexpr const char* kClientFailed = "Updater HTTP недоступен";
inline constexpr const char* kNoUpdateServer = "Нет связи с сервером обновлений";
inline constexpr const char* kManifestStatusHead = "Manifest: HTTP ";
inline constexpr const char* kManifestTooLarge = "Manifest слишком большой";
inline constexpr const char* kManifestCut = "Загрузка manifest прервана";
inline constexpr const char* kBadSignedManifest = "Некорректный signed manifest";
inline constexpr const char* kReceiptUnavailable = "Installed receipt недоступен";
inline constexpr const char* kBadReceipt = "Некорректный installed receipt";
inline constexpr const char* kRollbackRefused = "Отклонён rollback/изменение immutable release";
inline constexpr const char* kStagingCleanFailed = "Не удалось очистить updater staging";
inline constexpr const char* kStagingFailed = "Не удалось подготовить staging";
inline constexpr const char* kDownloadsFolderFailed = "Не удалось создать кэш докачки";
inline constexpr const char* kStageCopyFailed = "Не удалось подготовить скачанный файл";
inline constexpr const char* kStagedMismatch = "Staged hash mismatch";
inline constexpr const char* kTargetNotFile = "Управляемый путь не файл";
inline constexpr const char* kBackupFailed = "Не удалось сохранить rollback copy";
inline constexpr const char* kApplyAndRollbackFailed = "Ошибка применения и rollback; запуск заблокирован до recovery";
inline constexpr const char* kCommitFailed = "Не удалось зафиксировать update commit";
inline constexpr const char* kCommitUnfinished = "Не удалось завершить update commit";
inline constexpr const char* kStagingRemoveFailed = "Не удалось убрать updater staging";

inline constexpr const char* kCheckingPhase = "CHECKING";
inline constexpr const char* kCheckingMessage = "Проверка обновлений";
inline constexpr const char* kDownloadingPhase = "DOWNLOADING";
inline constexpr const char* kDownloadingMessage = "Загрузка файлов";
inline constexpr const char* kVerifyingPhase = "VERIFYING";
inline constexpr const char* kVerifyingMessage = "Проверка SHA-256";
inline constexpr const char* kApplyingPhase = "APPLYING";
inline constexpr const char* kApplyingMessage = "Применение обновления";
inline constexpr const char* kReadyPhase = "READY";
inline constexpr const char* kReadyMessage = "Сборка готова";
inline constexpr const char* kFailedPhase = "FAILED";

inline constexpr std::string_view kDownloadsDir = ".brantover/downloads";
inline constexpr std::string_view kRuntimePrograms = "runtime/java-21/bin/";
inline constexpr std::string_view kSpawnHelper = "runtime/java-21/lib/jspawnhelper";

inline constexpr int kManifestTries = 4;
inline constexpr std::chrono::milliseconds kManifestBackoff{500};  // × the failed try's number
inline constexpr std::size_t kManifestLimit = 16777216;            // 16 MiB
inline constexpr unsigned kPassWorkers = 4;  // at most, for the verification scan

// What tests replace; production passes use the defaults.
struct Seams {
  cache::Clock clock;                                   // Unix seconds; empty = the real clock
  std::function<void(std::chrono::milliseconds)> sleep; // manifest tries and download retries
  // Called between the steps of a change set: "journal", "placed-{i}", "obsolete",
  // "receipt", "committed", "journal-removed". Tests stop the process there.
  StepHook step;
};

std::expected<cache::Proof, std::string> prepare(const std::filesystem::path& root, const ReleaseSettings& settings,
                                                 SharedProgress& progress, bool full, const Seams& seams = {});

// A full pass; the release version.
std::expected<std::string, std::string> reconcile(const std::filesystem::path& root,
                                                  const ReleaseSettings& settings, SharedProgress& progress,
                                                  const Seams& seams = {});

// The steps of a pass; the new release version.
std::expected<std::string, std::string> reconcile_inner(const std::filesystem::path& root,
                                                        const ReleaseSettings& settings, SharedProgress& progress,
                                                        cache::Proof& proof, const Seams& seams = {});

}  // namespace update
