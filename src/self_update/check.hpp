// The update check and the download of the checked release into a fresh job folder,
// with the feed client and the test for an unfinished earlier install.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "network.hpp"
#include "self_update.hpp"
#include "support/pool.hpp"

namespace self_update {

inline constexpr const char* kLockPoisoned = "Ошибка обновления";
inline constexpr const char* kBusy = "Обновление уже выполняется";
inline constexpr const char* kCheckAborted = "Ошибка проверки обновления";
inline constexpr const char* kClientFailed = "Не удалось подключиться к обновлениям";
inline constexpr const char* kFeedUnavailable = "Проверка обновления недоступна; повторите позже";
inline constexpr const char* kFeedReadFailed = "Не удалось прочитать manifest";
inline constexpr const char* kFeedTooLarge = "Manifest слишком большой";
inline constexpr const char* kHistoryListFailed = "Не удалось проверить историю установки";
inline constexpr const char* kHistoryUnavailable = "История установки недоступна";
inline constexpr const char* kHistoryDamaged = "Повреждена история установки";
inline constexpr const char* kUnfinishedMessage =
    "Прошлая установка не завершилась. Рабочая версия сохранена; доступен ручной повтор.";
inline constexpr const char* kAvailableMessage = "Доступна новая версия Launcher";
inline constexpr const char* kCurrentMessage = "Launcher обновлён";

inline constexpr const char* kNotChecked = "Сначала проверьте обновление";
inline constexpr const char* kDownloadAborted = "Ошибка загрузки";
inline constexpr const char* kJobFailed = "Не удалось подготовить обновление";
inline constexpr const char* kPartialFailed = "Не удалось скачать installer";
inline constexpr const char* kInstallerUnavailable = "Не удалось скачать обновление";
inline constexpr const char* kDownloadCut = "Загрузка прервана; рабочий Launcher сохранён";
inline constexpr const char* kFlushFailed = "Ошибка сохранения installer";
inline constexpr const char* kShaMismatch = "SHA-256 обновления не совпадает; установка отменена";
inline constexpr const char* kRenameInstallerFailed = "Ошибка подготовки installer";
inline constexpr const char* kDownloaded = "Обновление проверено. Закройте Minecraft и установите Launcher.";

inline constexpr std::size_t kFeedLimit = 65536;
inline constexpr std::size_t kJobLimit = 65536;
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kTimeout{300};
// The installer may be large and the network slow, so no whole-transfer time-out holds
// it: only fewer than 2 MiB in 300 s (about 7 KiB/s), which no working network gives.
inline constexpr network::RateFloor kInstallerFloor{.bytes = 2 * 1024 * 1024, .window = kTimeout};

// What tests replace; the launcher passes the defaults.
struct Seams {
  // A test authority in place of the system's roots (or of the build's own, when set).
  std::optional<std::string> roots_pem;
  std::chrono::milliseconds timeout = kTimeout;
  network::RateFloor installer_floor = kInstallerFloor;
};

enum class Fetch { feed, installer };

struct Status {
  bool available = false;
  std::string version;
  bool mandatory = false;
  bool automatic = true;
  std::string message;
};
support::json::Value to_json(const Status& status);

// https only, no redirects followed, 15 s to connect; then 300 s for the whole feed
// exchange, or the installer's rate floor. It trusts the system's roots, or only the
// build's own authority where one is compiled in.
std::expected<network::Client, std::string> client(const Seams& seams = {}, Fetch fetch = Fetch::feed);

// True when a job folder holds job.json for this very envelope and no `ready`.
std::expected<bool, std::string> unfinished_attempt(const std::filesystem::path& updater_root,
                                                    const Envelope& envelope);

// The task bodies; their network and disk work runs on `pools.blocking`.
std::expected<Status, std::string> launcher_update_check(support::Runtime& pools, Runtime& runtime,
                                                         const Seams& seams = {});
std::expected<std::string, std::string> launcher_update_download(support::Runtime& pools, Runtime& runtime,
                                                                 const Seams& seams = {});

}  // namespace self_update
