// The signed-in player's game profile with the skin image as a data URL, so the page
// never reaches an outside host itself. Skins are kept per texture under the data root.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace game {
struct GameRuntime;
}
namespace device {
struct DeviceRuntime;
}

namespace profile {

inline constexpr const char* kNotSignedIn = "Сначала войдите в аккаунт";
inline constexpr const char* kDeviceNotTrusted = "Устройство не подтверждено";
inline constexpr const char* kProfileFailed = "Не удалось обновить игровой профиль";
inline constexpr const char* kAccountChanged = "Аккаунт изменился";

inline constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::string_view kTexturePrefix = "/texture/";
inline constexpr std::string_view kAvatarsFolder = ".brantover/avatars";
inline constexpr std::size_t kMinSkin = 24;
inline constexpr std::size_t kMaxSkin = 131072;
inline constexpr std::chrono::seconds kSkinTimeout{6};

struct SkinUrl {
  support::url::Url url;
  std::string key;  // the texture's hexadecimal name
};

// An https URL of the texture host, default port, no credentials, query or fragment,
// path "/texture/" and 32 to 64 of 0-9 and a-f.
std::optional<SkinUrl> skin_url(std::string_view text);

// 24 to 131072 bytes: the PNG signature, an IHDR header, width 64, height 32 or 64.
bool png(std::string_view bytes);

// Where skins are kept and how the texture host is reached. The command takes the
// data root and the system's roots; tests point both at their own.
struct SkinSource {
  std::optional<std::filesystem::path> data_root{};  // none: platform::data_root()
  std::vector<network::Pin> pins{};
  std::optional<std::string> roots_pem{};
};

// The skin's bytes from the cache, else downloaded (and cached, best effort); none on
// any problem.
std::optional<std::string> skin(const SkinUrl& skin, const SkinSource& source);

// {"profile": the backend's body, "skinData": data URL or null}.
std::expected<support::json::Value, std::string> launcher_profile(game::GameRuntime& game,
                                                                  device::DeviceRuntime& devices,
                                                                  std::string_view base_text,
                                                                  const SkinSource& source = {});
// The command: the compiled-in base address, the data root and the real texture host.
std::expected<support::json::Value, std::string> launcher_profile(game::GameRuntime& game,
                                                                  device::DeviceRuntime& devices);

}  // namespace profile
