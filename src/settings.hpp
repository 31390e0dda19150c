// Launcher settings in launcher-settings.json, the computer's memory limits and the
// game-folder command.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "support/json.hpp"

namespace settings {

inline constexpr const char* kFileName = "launcher-settings.json";
inline constexpr std::size_t kMaxFileBytes = 65536;  // the record is under 200 bytes
inline constexpr const char* kCannotOpen = "Не удалось открыть настройки";
inline constexpr const char* kCannotRead = "Не удалось прочитать настройки";
inline constexpr const char* kInvalid = "Недопустимые параметры игры";
inline constexpr const char* kCannotCreateFolder = "Не удалось создать папку настроек";
inline constexpr const char* kCannotSerialize = "Некорректные настройки";
inline constexpr const char* kCannotSave = "Не удалось сохранить настройки";
inline constexpr const char* kCannotApply = "Не удалось применить настройки";
inline constexpr const char* kNoMemory = "Не удалось определить RAM компьютера";
inline constexpr const char* kCannotOpenFolder = "Не удалось открыть папку игры";

struct Settings {
  std::uint8_t memoryGb = 4;
  std::uint16_t width = 1280;
  std::uint16_t height = 720;
  bool hideAfterLaunch = false;
  bool autoStart = true;
  bool diagnosticsEnabled = true;

  bool operator==(const Settings&) const = default;
};

struct MemoryInfo {
  std::uint64_t totalGb = 0;
  std::uint8_t maxGb = 0;
  std::uint8_t recommendedGb = 0;
};

// The JSON reader's rules (object with the six keys or an array of 4 to 6 values);
// the error is the reader's own message.
std::expected<Settings, std::string> from_json(const support::json::Value& value);
support::json::Value to_json(const Settings& s);
bool valid(const Settings& s);

std::expected<Settings, std::string> load();
std::expected<void, std::string> save_launcher_settings(const Settings& s);
// The same against the limits of a given computer.
std::expected<void, std::string> save_launcher_settings(const Settings& s, const MemoryInfo& memory);

// Limits for a computer with `bytes` of memory; 0 bytes is an error.
std::expected<MemoryInfo, std::string> memory_info(std::uint64_t bytes);
std::expected<MemoryInfo, std::string> launcher_memory();
support::json::Value to_json(const MemoryInfo& m);
std::expected<void, std::string> validate_memory(std::uint8_t size);
// A size of 4 to maxGb GiB passes; otherwise the memory message with maxGb.
std::expected<void, std::string> check_memory(std::uint8_t size, const MemoryInfo& memory);

std::expected<void, std::string> open_game_folder();

}  // namespace settings
