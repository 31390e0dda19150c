// The install command: hands a downloaded and verified release to the install helper
// and quits. Also the game check that the helper repeats.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "self_update.hpp"
#include "shell/app.hpp"
#include "support/fd.hpp"

namespace self_update {

inline constexpr const char* kCloseGame = "Сначала закройте Minecraft";
inline constexpr const char* kNotDownloaded = "Сначала скачайте обновление";
inline constexpr const char* kNoManifest = "Нет manifest";
inline constexpr const char* kBadStagedManifest = "Некорректный manifest";
inline constexpr const char* kNotVerified = "Обновление не прошло проверку";
inline constexpr const char* kFolderReadOnly =
    "Папка приложения недоступна для записи. Переместите Launcher в ~/Applications";
inline constexpr const char* kFolderCheckFailed = "Не удалось проверить папку приложения";
inline constexpr const char* kHelperCopyFailed = "Не удалось создать helper";
inline constexpr const char* kHelperStartFailed = "Не удалось запустить updater";

inline constexpr std::string_view kWriteCheckPrefix = ".brantover-write-check-";

// The held game instance lock, or none when there is no data root yet.
std::expected<std::optional<support::Fd>, std::string> idle_game();

// On success the helper runs and the application has been asked to quit with code 0.
std::expected<void, std::string> launcher_update_install(shell::AppHandle& app, Runtime& runtime);

}  // namespace self_update
