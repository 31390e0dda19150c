#include "profile.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "account.hpp"
#include "build_settings.hpp"
#include "credential_store.hpp"
#include "device.hpp"
#include "game.hpp"
#include "platform.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "update/path_policy.hpp"

namespace profile {
namespace json = support::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

bool lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> signed_in(game::GameRuntime& game) {
  std::lock_guard lock(game.account_mu);
  return game.account;
}

// The device record of this base address, when it is one the launcher may use: not
// given up, and holding a UUID and a well-formed secret (the secret becomes a header).
std::expected<credential_store::StoredDevice, std::string> trusted_record(device::DeviceRuntime& devices,
                                                                         const support::url::Url& base) {
  const std::string endpoint = base.text();
  auto stored = credential_store::keychain::read(*devices.store, credential_store::target(endpoint));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || (*stored)->revokePending || !device::valid_stored(**stored, endpoint))
    return std::unexpected(kDeviceNotTrusted);
  return std::move(**stored);
}

std::optional<SkinUrl> skin_of(const json::Value& profile) {
  const std::string* url = json::string_member(profile, "skinUrl");
  if (!url) return std::nullopt;
  return skin_url(*url);
}

std::string data_url(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return std::string(kDataUrlPrefix) + text;
}

// ---- the cache ----

std::optional<std::string> cached(const fs::path& file) {
  // Not a link, not waiting on a FIFO, and never more than a skin may be.
  auto bytes = support::files::read(file, kMaxSkin, support::files::Links::Refuse);
  if (bytes && png(*bytes)) return *std::move(bytes);
  return std::nullopt;
}

std::optional<std::string> download(const SkinUrl& skin, const SkinSource& source) {
  auto client = network::client({.total_timeout = kSkinTimeout, .pins = source.pins, .roots_pem = source.roots_pem});
  if (!client) return std::nullopt;
  network::Request request{.url = skin.url, .max_body = kMaxSkin, .refuse_declared_over_max = true};
  auto reply = client->perform(request);
  if (!reply || reply->status < 200 || reply->status > 299 || !png(reply->body)) return std::nullopt;
  return std::move(reply->body);
}

// Best effort: a temporary file of our own (an existing one means another store is
// under way, or one broke off), renamed onto the cache file.
void store(const fs::path& root, std::string_view key, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(root / kAvatarsFolder, ec);
  if (ec) return;
  auto temp = update::safe(root, std::string(kAvatarsFolder) + "/" + std::string(key) + ".tmp");
  auto target = update::safe(root, std::string(kAvatarsFolder) + "/" + std::string(key) + ".png");
  if (!temp || !target) return;
  int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::close(fd);
  (void)support::files::replace(*temp, *target, bytes);  // removes the temporary file on failure
}

}  // namespace

std::optional<SkinUrl> skin_url(std::string_view text) {
  auto url = support::url::parse(text);
  if (!url || url->scheme != "https" || url->host != config::texture_host) return std::nullopt;
  if (url->port || !url->username.empty() || url->password || url->query || url->fragment) return std::nullopt;
  if (!url->path.starts_with(kTexturePrefix)) return std::nullopt;
  std::string key = url->path.substr(kTexturePrefix.size());
  if (key.size() < 32 || key.size() > 64 || !lower_hex(key)) return std::nullopt;
  return SkinUrl{std::move(*url), std::move(key)};
}

bool png(std::string_view bytes) {
  if (bytes.size() < kMinSkin || bytes.size() > kMaxSkin) return false;
  if (bytes.substr(0, 8) != std::string_view(reinterpret_cast<const char*>(kPngSignature), 8)) return false;
  if (bytes.substr(12, 4) != "IHDR") return false;
  std::uint32_t height = big_endian(bytes, 20);
  return big_endian(bytes, 16) == 64 && (height == 32 || height == 64);
}

std::optional<std::string> skin(const SkinUrl& skin, const SkinSource& source) {
  // 1. The data root, created when missing.
  auto root = source.data_root ? std::expected<fs::path, std::string>(*source.data_root) : platform::data_root();
  if (!root) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return std::nullopt;

  // 2-3. A cached skin costs no request.
  auto file = update::safe(*root, std::string(kAvatarsFolder) + "/" + skin.key + ".png");
  if (!file) return std::nullopt;
  if (auto bytes = cached(*file)) return bytes;

  // 4-5. Downloaded once, never retried, then kept for next time.
  auto bytes = download(skin, source);
  if (bytes) store(*root, skin.key, *bytes);
  return bytes;
}

std::expected<json::Value, std::string> launcher_profile(game::GameRuntime& game, device::DeviceRuntime& devices,
                                                         std::string_view base_text, const SkinSource& source) {
  // 1-3. A player signed in through a trusted device of this backend.
  auto name = signed_in(game);
  if (!name) return std::unexpected(kNotSignedIn);
  auto base = account::base_url(base_text);
  if (!base) return std::unexpected(base.error());
  auto record = trusted_record(devices, *base);
  if (!record) return std::unexpected(record.error());

  // 4.
  auto reply = device::wire(*base, "/api/auth/devices/" + record->deviceId + "/profile", device::Method::GET,
                            record->secret, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(kProfileFailed);

  // 5. Skin problems only leave the picture out.
  std::optional<std::string> bytes;
  if (auto url = skin_of(reply->body)) bytes = skin(*url, source);

  // 6. Whoever signed in meanwhile must not see this player's profile.
  if (signed_in(game) != name) return std::unexpected(kAccountChanged);

  // 7.
  json::Value out = json::Value::object();
  out["profile"] = std::move(reply->body);
  out["skinData"] = bytes ? json::Value(data_url(*bytes)) : json::Value(nullptr);
  return out;
}

std::expected<json::Value, std::string> launcher_profile(game::GameRuntime& game, device::DeviceRuntime& devices) {
  return launcher_profile(game, devices, config::api_base);
}

}  // namespace profile
