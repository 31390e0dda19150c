// The new version's confirmation that it started: the job named on its command line
// is checked and its `ready` file written.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace self_update {

inline constexpr const char* kNoLauncher = "Не найден Launcher";
inline constexpr const char* kBadJobFolder = "Некорректное состояние обновления";
inline constexpr const char* kNoJobRecord = "Нет состояния обновления";
inline constexpr const char* kBadJobRecord = "Некорректное состояние";
inline constexpr const char* kVersionMismatch = "Версия после установки не совпадает";

inline constexpr std::string_view kReadySwitch = "--brantover-update-ready=";

// `args`: the process's arguments; without the switch there is nothing to confirm.
std::expected<void, std::string> launcher_update_ready(std::span<const std::string> args);

}  // namespace self_update
