// The data root, the executable check and the few facts of the computer that the
// launcher reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

inline constexpr const char* kNoHome = "Не найден домашний каталог macOS";
inline constexpr const char* kNoExecutable = "Не найден исполняемый файл";
inline constexpr const char* kCannotAllow = "Не удалось разрешить запуск файла";
inline constexpr const char* kUnsafeExecutable = "Небезопасный исполняемый файл";

// HOME joined with "Library/Application Support/Brantover"; not created here.
std::expected<std::filesystem::path, std::string> data_root();

// A regular file (not through a symbolic link) gets mode 0755; anything else is refused.
std::expected<void, std::string> executable(const std::filesystem::path& path);

// Total physical memory in bytes, 0 when it cannot be read.
std::uint64_t total_memory();

}  // namespace platform
