// The seal of an application folder, which stands in for a code signature: the
// packaging step stores the canonical list of the folder's files inside it, and a
// folder whose files differ from that list in any way is refused. No key is needed:
// the archive that brings the folder is itself covered by the signed feed.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "macos_update.hpp"
#include "self_update/files.hpp"
#include "support/canonical.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace self_update::macos {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;

constexpr mode_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;

struct Entry {
  std::string path;
  unsigned mode;
  std::uint64_t size;
  std::string sha256;
};

enum class Walk { Ok, Unavailable, Broken };

Walk collect(const fs::path& app, std::vector<Entry>& out) {
  struct stat top {};
  if (::lstat(app.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return Walk::Unavailable;
  std::error_code ec;
  fs::recursive_directory_iterator it(app, ec), end;
  if (ec) return Walk::Unavailable;
  for (; it != end; it.increment(ec)) {
    if (ec) return Walk::Broken;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || (st.st_mode & kSpecialBits)) return Walk::Broken;
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) return Walk::Broken;  // links, pipes, sockets, devices
    std::string rel = it->path().lexically_relative(app).generic_string();
    if (rel == kSealFile) continue;
    auto digest = hash(it->path());
    if (!digest) return Walk::Broken;
    out.push_back({std::move(rel), static_cast<unsigned>(st.st_mode & 07777), digest->first, digest->second});
  }
  if (ec) return Walk::Broken;
  return Walk::Ok;
}

}  // namespace

std::expected<std::string, std::string> seal(const fs::path& app) {
  std::vector<Entry> entries;
  switch (collect(app, entries)) {
    case Walk::Unavailable: return std::unexpected(kSealUnavailable);
    case Walk::Broken: return std::unexpected(kSealBroken);
    case Walk::Ok: break;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  json::Value files = json::Value::array();
  for (const auto& e : entries)
    files.push_back(json::Value{{"path", e.path}, {"mode", e.mode}, {"size", e.size}, {"sha256", e.sha256}});
  return support::canonical::bytes(json::Value{{"files", std::move(files)}});
}

std::expected<void, std::string> verify_seal(const fs::path& app) {
  auto actual = seal(app);
  if (!actual) return std::unexpected(actual.error());
  auto stored = support::files::read(app / kSealFile, support::files::kDefaultCap, support::files::Links::Refuse);
  if (!stored || *stored != *actual) return std::unexpected(kSealBroken);
  return {};
}

}  // namespace self_update::macos
