/*
 * Loads, checks and saves the launcher's settings, and works out how much memory the game may be
 * given. Reading goes from file text through JSON and from_json to valid; saving runs valid and
 * check_memory first, so refused values never reach the disk. The memory figures are computed from
 * the machine's total when needed and not kept. The settings file and the game folder both live
 * under platform::data_root().
 */
#include "settings.hpp"

#include <sys/stat.h>

#include <array>
#include <fmt/format.h>
#include <system_error>

#include "platform.hpp"
#include "support/files.hpp"
#include "support/opener.hpp"
#include "support/uuid.hpp"

namespace settings {
namespace json = support::json;

namespace {

// from_json reads these by position, 0 to 3 as required and 4 and 5 as optional, so a new order
// here needs new indexes there.
constexpr std::array<json::Field, 6> kFields{{
    {"memoryGb", true},
    {"width", true},
    {"height", true},
    {"hideAfterLaunch", true},
    {"autoStart", false},
    {"diagnosticsEnabled", false},
}};
constexpr json::RecordSpec kSpec{"Settings", kFields, 4, json::Unknown::Refuse};

std::string memory_message(std::uint8_t max_gb) {
  return fmt::format("Недостаточно памяти: выберите 4–{} ГБ в настройках; оставьте память для системы",
                     max_gb);
}

}  // namespace

// Checks the shape and types only; whether the values make sense is left to valid.
std::expected<Settings, std::string> from_json(const json::Value& value) {
  auto f = json::fields(value, kSpec);
  if (!f) return std::unexpected(f.error());
  Settings s;
  auto memory = json::as_uint<std::uint8_t>(*(*f)[0]);
  if (!memory) return std::unexpected(memory.error());
  auto width = json::as_uint<std::uint16_t>(*(*f)[1]);
  if (!width) return std::unexpected(width.error());
  auto height = json::as_uint<std::uint16_t>(*(*f)[2]);
  if (!height) return std::unexpected(height.error());
  auto hide = json::as_bool(*(*f)[3]);
  if (!hide) return std::unexpected(hide.error());
  s.memoryGb = *memory;
  s.width = *width;
  s.height = *height;
  s.hideAfterLaunch = *hide;
  // A record without these two keys is still accepted and keeps the defaults from Settings.
  for (auto [index, target] : {std::pair{4, &s.autoStart}, std::pair{5, &s.diagnosticsEnabled}}) {
    if (const json::Value* v = (*f)[index]) {
      auto b = json::as_bool(*v);
      if (!b) return std::unexpected(b.error());
      *target = *b;
    }
  }
  return s;
}

json::Value to_json(const Settings& s) {
  json::Value v = json::Value::object();
  v["memoryGb"] = s.memoryGb;
  v["width"] = s.width;
  v["height"] = s.height;
  v["hideAfterLaunch"] = s.hideAfterLaunch;
  v["autoStart"] = s.autoStart;
  v["diagnosticsEnabled"] = s.diagnosticsEnabled;
  return v;
}

// Width and height count as a pair: 1280 by 900 fails although both numbers occur below. The
// machine's memory plays no part here; check_memory compares against that.
bool valid(const Settings& s) {
  if (s.memoryGb < 4 || s.memoryGb > 16) return false;
  return (s.width == 1280 && s.height == 720) || (s.width == 1600 && s.height == 900) ||
         (s.width == 1920 && s.height == 1080);
}

std::expected<Settings, std::string> load() {
  auto root = platform::data_root();
  if (!root) return std::unexpected(root.error());
  auto bytes = support::files::read(*root / kFileName, kMaxFileBytes);
  if (!bytes) {
    // Only a missing file means defaults. Other failures are reported, so a damaged file is not
    // quietly treated as a fresh one.
    if (bytes.error() == std::errc::no_such_file_or_directory) return Settings{};
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(kCannotRead);
    return std::unexpected(kCannotOpen);
  }
  auto value = json::parse(*bytes, json::Duplicates::Refuse);
  if (!value) return std::unexpected(kCannotRead);
  auto s = from_json(*value);
  if (!s) return std::unexpected(kCannotRead);
  if (!valid(*s)) return std::unexpected(kInvalid);
  return *s;
}

std::expected<void, std::string> save_launcher_settings(const Settings& s) {
  if (!valid(s)) return std::unexpected(kInvalid);
  auto memory = launcher_memory();
  if (!memory) return std::unexpected(memory.error());
  return save_launcher_settings(s, *memory);
}

std::expected<void, std::string> save_launcher_settings(const Settings& s, const MemoryInfo& memory) {
  if (!valid(s)) return std::unexpected(kInvalid);
  if (auto fits = check_memory(s.memoryGb, memory); !fits) return std::unexpected(fits.error());
  auto root = platform::data_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  std::filesystem::create_directories(*root, ec);
  if (ec || !std::filesystem::is_directory(*root, ec)) return std::unexpected(kCannotCreateFolder);
  // A fresh name for each save keeps two saves from sharing a temporary file. It lies in the same
  // folder as the file it will replace.
  auto temp = *root / ("launcher-settings-" + support::uuid::v4() + ".tmp");
  std::string bytes;
  try {
    bytes = json::dump(to_json(s));
  } catch (...) {
    return std::unexpected(kCannotSerialize);
  }
  auto done = support::files::replace(temp, *root / kFileName, bytes);
  if (!done)
    return std::unexpected(done.error().step == support::files::ReplaceStep::Write ? kCannotSave
                                                                                  : kCannotApply);
  return {};
}

std::expected<MemoryInfo, std::string> memory_info(std::uint64_t bytes) {
  if (bytes == 0) return std::unexpected(kNoMemory);
  constexpr std::uint64_t gib = 1ull << 30;
  MemoryInfo m;
  // Rounds up, so 15.5 GiB counts as 16: reserve 4, available 12, maximum 12, recommended 6. A
  // total of 8 gives reserve 2, available 6, maximum 6, recommended 4.
  m.totalGb = bytes / gib + (bytes % gib ? 1 : 0);
  std::uint64_t reserve = m.totalGb > 11 ? 4 : 2;
  // The subtraction is unsigned: with a total of 1 and a reserve of 2 it would wrap to a huge
  // number.
  std::uint64_t available = m.totalGb < reserve ? 0 : m.totalGb - reserve;
  m.maxGb = static_cast<std::uint8_t>(std::min<std::uint64_t>(available, 16));
  m.recommendedGb = static_cast<std::uint8_t>(available >= 8 ? 6 : std::min<std::uint64_t>(available, 4));
  return m;
}

std::expected<MemoryInfo, std::string> launcher_memory() {
  return memory_info(platform::total_memory());
}

json::Value to_json(const MemoryInfo& m) {
  json::Value v = json::Value::object();
  v["totalGb"] = m.totalGb;
  v["maxGb"] = m.maxGb;
  v["recommendedGb"] = m.recommendedGb;
  return v;
}

std::expected<void, std::string> validate_memory(std::uint8_t size) {
  auto memory = launcher_memory();
  if (!memory) return std::unexpected(memory.error());
  return check_memory(size, *memory);
}

std::expected<void, std::string> check_memory(std::uint8_t size, const MemoryInfo& memory) {
  // The maximum can lie below 4: a total of 5 gives 3, and then every size is refused. The
  // smallest total that allows 4 is 6.
  if (size < 4 || size > memory.maxGb) return std::unexpected(memory_message(memory.maxGb));
  return {};
}

std::expected<void, std::string> open_game_folder() {
  auto root = platform::data_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  auto folder = std::filesystem::absolute(*root / "instances/alpha", ec);
  if (ec) return std::unexpected(kCannotOpenFolder);
  // Creating the folder first lets it be opened before anything has been put in it.
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return std::unexpected(kCannotOpenFolder);
  if (!support::opener::open(folder.string()))
    return std::unexpected(kCannotOpenFolder);
  return {};
}

}  // namespace settings
