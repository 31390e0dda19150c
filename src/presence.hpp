// The player's state as rich presence in the chat client: the preference in
// discord-presence.json, its two commands and the presence thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"

namespace presence {

inline constexpr const char* kFileName = "discord-presence.json";
inline constexpr const char* kCannotRead = "Не удалось прочитать настройки Discord";
inline constexpr const char* kCannotSave = "Не удалось сохранить настройки Discord";
inline constexpr const char* kThreadName = "Discord presence";
inline constexpr std::string_view kState = "BRANTOVER · Альфа-тестирование";
inline constexpr std::string_view kButtonLabel = "Скачать Launcher";
inline constexpr std::string_view kInstallerPath = "launcher/latest/BRANTOVER-Launcher-x64-setup.exe";
inline constexpr std::string_view kDetails[] = {"В лаунчере", "Обновляет сборку", "Запускает Minecraft",
                                                "Игра запущена"};

// The preference; a missing file means enabled.
std::expected<bool, std::string> enabled();
// Writes the preference and wakes the presence thread at once.
std::expected<void, std::string> save_discord_presence(bool enabled);

// 0 in the launcher, 1 updating, 2 starting, 3 playing.
int state_index(game::Phase state, std::string_view update_phase);
// The activity published for a state index, since `start` (Unix seconds).
support::json::Value activity(int index, std::int64_t start);

// What the thread reads: the window watch and the status cells of the game runtime,
// shared so the thread never reaches back into an application that has gone.
struct Sources {
  shell::WindowWatch window;
  std::shared_ptr<game::SharedStatus> status;
  update::ProgressCell progress;
};
Sources sources(shell::AppHandle& app);

// Where to look for the chat client, how often, and the clock; tests pass their own.
struct Options {
  std::vector<std::filesystem::path> folders;  // empty: the usual folders
  std::chrono::milliseconds enabled_interval{5000};
  std::chrono::milliseconds disabled_interval{3000};
  std::chrono::milliseconds reply_timeout{2000};
  std::function<std::int64_t()> now;  // Unix seconds; empty: the wall clock
  std::function<void()> before_sleep;  // called before each sleep of the thread
};

// Starts the thread "Discord presence" for the life of the window; returns at once.
void start(shell::AppHandle& app);
// The same thread, handed to the caller (tests join it once the window is gone).
std::thread spawn(Sources sources, Options options);

}  // namespace presence
