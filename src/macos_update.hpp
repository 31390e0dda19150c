// The install part of the self-update that depends on the application folder: where
// the running launcher sits, the checks of a new application folder (its Info.plist,
// its seal of files, its executable's CPU) and the install helper with its swap and
// rollback.
//
// The application folder keeps one layout on every platform:
//   BRANTOVER Launcher.app/Contents/Info.plist
//   BRANTOVER Launcher.app/Contents/MacOS/<the executable's name, a build setting>
//   BRANTOVER Launcher.app/Contents/Resources/...
//   BRANTOVER Launcher.app/Contents/Seal.json   (path, mode, size, SHA-256 of every other file)
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace self_update::macos {

// Where the launcher runs from.
inline constexpr const char* kNotInApp = "Launcher должен запускаться из .app";
inline constexpr const char* kNotInstalledApp = "Launcher должен запускаться из установленного .app";
inline constexpr const char* kUnsafeLauncherPath = "Небезопасный путь Launcher";
inline constexpr const char* kMoveLauncher = "Переместите Launcher из DMG в доступную для записи папку приложений";

// The helper's own checks.
inline constexpr const char* kNoHelper = "Нет helper";
inline constexpr const char* kNoHelperFolder = "Нет папки helper";
inline constexpr const char* kUnsafeHelper = "Небезопасный helper";
inline constexpr const char* kNoJob = "Нет job";
inline constexpr const char* kBadJob = "Некорректный job";
inline constexpr const char* kHelperCheckFailed = "Проверка updater не прошла";
inline constexpr const char* kLauncherStillRuns = "Launcher не завершился";

// The archive and the work folder.
inline constexpr const char* kListFailed = "Не удалось проверить ZIP";
inline constexpr const char* kBadNames = "Неверные пути в ZIP";
inline constexpr const char* kUnsafeZip = "Небезопасная структура ZIP";
inline constexpr const char* kNoAppParent = "Нет каталога приложения";
inline constexpr const char* kWorkFolderFailed = "Не удалось подготовить папку обновления";
inline constexpr const char* kUnpackFailed = "Не удалось распаковать ZIP";
inline constexpr const char* kUnpackBroken = "Не удалось распаковать обновление";

// The new application folder.
inline constexpr const char* kWrongIdentity = "Неверная версия или идентификатор .app";
inline constexpr const char* kSealUnavailable = "Проверка подписи Apple недоступна";
inline constexpr const char* kSealBroken = "Подпись приложения повреждена";
inline constexpr const char* kCpuUnreadable = "Не удалось проверить архитектуру";
inline constexpr const char* kWrongCpu = "Обновление не поддерживает Apple Silicon";
inline constexpr const char* kPlistUnreadable = "Не удалось проверить .app";
inline constexpr const char* kPlistBroken = "Повреждён Info.plist";

// Swap, confirmation and rollback.
inline constexpr const char* kKeepPreviousFailed = "Не удалось сохранить предыдущую версию";
inline constexpr const char* kSwapFailed = "Не удалось установить обновление; предыдущая версия сохранена";
inline constexpr const char* kNewNotStarted = "Новая версия не запустилась";
inline constexpr const char* kStartError = "Ошибка запуска";
inline constexpr const char* kNotConfirmed = "Новая версия не подтвердила запуск";
inline constexpr const char* kRestored = ". Предыдущая версия восстановлена.";
inline constexpr const char* kSetAsideFailed = "Не удалось отложить неисправное приложение; backup сохранён";
inline constexpr const char* kRestoreFailed = "Не удалось восстановить приложение; backup сохранён";

// Layout of the application folder and of the work folder beside it.
inline constexpr std::string_view kAppName = "BRANTOVER Launcher.app";
inline constexpr std::string_view kAppExtension = ".app";
inline constexpr std::string_view kContents = "Contents";
inline constexpr std::string_view kExecutableFolder = "MacOS";
inline constexpr std::string_view kInfoPlist = "Contents/Info.plist";
inline constexpr std::string_view kResources = "Contents/Resources";
inline constexpr std::string_view kSealFile = "Contents/Seal.json";
inline constexpr std::string_view kWorkPrefix = ".brantover-update-";
inline constexpr std::string_view kPreviousApp = "previous.app";
inline constexpr std::string_view kFailedApp = "failed.app";
inline constexpr std::string_view kIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view kVersionKey = "CFBundleShortVersionString";

// Mounted disks and removable volumes, from which the launcher is not updated in place.
inline constexpr std::array<std::string_view, 4> kMountedVolumes = {"/Volumes", "/media", "/run/media", "/mnt"};

// The archive tool, run with fixed arguments and a fixed environment.
inline constexpr const char* kUnzip = "/usr/bin/unzip";

// Contents/MacOS/<executable name> inside an application folder.
std::filesystem::path executable_in(const std::filesystem::path& app);

// The application folder of a launcher executable `.../X.app/Contents/MacOS/<executable name>`.
std::expected<std::filesystem::path, std::string> bundle(const std::filesystem::path& executable);

// The launcher at `executable` may be replaced in place: a plain path without links, in
// an application folder outside the updater, the data root and mounted volumes.
std::expected<void, std::string> check_target(const std::filesystem::path& executable);

// One key of the folder's Contents/Info.plist, as text with surrounding white space removed.
std::expected<std::string, std::string> plist(const std::filesystem::path& app, std::string_view key);

// The seal of an application folder: the canonical list of its regular files (path
// relative to the folder, mode, size, SHA-256), without the seal file itself. Links,
// special files and set-id or sticky bits make it fail.
std::expected<std::string, std::string> seal(const std::filesystem::path& app);

// The folder's files are exactly those its seal file lists.
std::expected<void, std::string> verify_seal(const std::filesystem::path& app);

// The executable is a 64-bit little-endian ELF program for the CPU this build runs on.
std::expected<void, std::string> check_cpu(const std::filesystem::path& executable);

// Identifier and version from Info.plist, the seal, then the executable's CPU.
std::expected<void, std::string> validate_app(const std::filesystem::path& app, const std::string& version);

// An entry name of the archive that must not be unpacked.
bool unsafe_entry(std::string_view name);

// The archive's long listing (`unzip -Z -s`) of `entries` entries shows only regular
// files and folders, each in a form known to mean one.
bool files_and_folders_only(std::string_view listing, std::size_t entries);

// The moves of the swap and of the rollback, in their order, as the helper's step hook
// names them once each is done.
inline constexpr std::string_view kSwapped = "swapped";             // new in place, old at the candidate's name
inline constexpr std::string_view kKeptPrevious = "kept-previous";  // old at previous.app
inline constexpr std::string_view kRestoredPrevious = "restored";   // old in place, new at previous.app
inline constexpr std::string_view kSetAside = "set-aside";          // new at failed.app

// How long the helper waits, a word when the wait for the launcher begins, the archive's
// copy in memory between copying and sealing, and each move of the swap and rollback
// once it is done; only tests change them.
struct HelperTiming {
  std::chrono::milliseconds launcher_exit{60000};
  std::chrono::milliseconds launcher_poll{100};
  std::chrono::milliseconds ready{90000};
  std::chrono::milliseconds ready_poll{250};
  std::function<void()> waiting;
  std::function<void(int)> copied;
  std::function<void(std::string_view)> step;
};

// The install helper, run from `<updater root>/job-<uuid>/helper`.
std::expected<void, std::string> run_helper(const HelperTiming& timing = {});

}  // namespace self_update::macos
