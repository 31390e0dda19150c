#include "update/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "support/canonical.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "update/atomic.hpp"
#include "update/path_policy.hpp"

namespace update::cache {
namespace {

namespace json = support::json;

constexpr json::Field kIndexFields[] = {{"records"}};
constexpr json::RecordSpec kIndexSpec{"Index", kIndexFields, 1, json::Unknown::Skip};
constexpr json::Field kRecordFields[] = {{"sha"}, {"stamp"}, {"verified"}};
constexpr json::RecordSpec kRecordSpec{"Record", kRecordFields, 3, json::Unknown::Skip};
constexpr json::Field kStampFields[] = {{"size"}, {"modified"}, {"created", false}};
constexpr json::RecordSpec kStampSpec{"Stamp", kStampFields, 2, json::Unknown::Skip};

constexpr std::uint64_t kNanosPerSecond = 1000000000;

std::string decimal(Nanos n) {
  if (n == 0) return "0";
  std::string out;
  while (n) {
    out += static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<Nanos> nanos(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<Nanos>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

std::optional<Stamp> read_stamp(const json::Value& v) {
  auto f = json::fields(v, kStampSpec);
  if (!f) return std::nullopt;
  auto size = json::as_uint<std::uint64_t>(*(*f)[0]);
  auto modified = json::as_uint<std::uint64_t>(*(*f)[1]);
  if (!size || !modified) return std::nullopt;
  Stamp s{*size, *modified, std::nullopt};
  if (const json::Value* c = (*f)[2]; c && !c->is_null()) {
    auto created = json::as_uint<std::uint64_t>(*c);
    if (!created) return std::nullopt;
    s.created = *created;
  }
  return s;
}

std::optional<Records> load_index(const std::filesystem::path& root) {
  auto path = safe(root, kIndexPath);
  if (!path) return std::nullopt;
  auto bytes = support::files::read(*path, kIndexLimit, support::files::Links::Refuse);
  if (!bytes) return std::nullopt;
  return read_index(*bytes);
}

enum class Kind { Unchanged, Changed, Failed };
struct Outcome {
  Kind kind;
  std::string error;
};

Outcome examine(const std::filesystem::path& root, const Entry& entry, SharedProgress& progress, Proof& proof) {
  auto path = safe(root, entry.path);
  if (!path) return {Kind::Failed, path.error()};

  struct stat followed {};
  bool readable = ::stat(path->c_str(), &followed) == 0;
  if (entry.mode == kSeed && readable) return {Kind::Unchanged, {}};  // a player's config stays
  if (!readable) return {Kind::Changed, {}};

  auto first = stamp(*path);
  if (!first) return {Kind::Failed, first.error()};

  if (!proof.full() && asset(entry.path)) {
    auto it = proof.index().find(entry.path);
    if (it != proof.index().end()) {
      const Record& r = it->second;
      std::uint64_t t = proof.clock();
      if (first->size == entry.size && r.sha == entry.sha256 && r.stamp == *first && r.verified <= t &&
          t - r.verified <= kFreshSeconds) {
        proof.remember_record(entry.path, r);
        progress.update([](Progress& p) { ++p.cachedFiles; });
        return {Kind::Unchanged, {}};
      }
    }
  }

  auto same = matches(*path, entry);
  if (!same) return {Kind::Failed, same.error()};
  if (first->size == entry.size) progress.update([&](Progress& p) { p.verifiedBytes += entry.size; });
  if (!*same) return {Kind::Changed, {}};

  auto second = stamp(*path);
  if (!second) return {Kind::Failed, second.error()};
  if (*second != *first) return {Kind::Failed, kChangedWhileChecking};
  proof.remember(entry, *first);
  return {Kind::Unchanged, {}};
}

}  // namespace

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool asset(std::string_view path) {
  constexpr std::string_view prefix = "assets/objects/";
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  if (rest.size() != 2 + 1 + 40 || rest[2] != '/') return false;
  std::string_view folder = rest.substr(0, 2), name = rest.substr(3);
  bool hex = std::all_of(name.begin(), name.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  return hex && name.substr(0, 2) == folder;
}

std::expected<Stamp, std::string> stamp(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::unexpected(kStatFailed);
  if (!(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode)) return std::unexpected(kUnsafeFile);
  if (!(sx.stx_mask & STATX_MTIME)) return std::unexpected(kNoFileTime);
  auto modified = nanos(sx.stx_mtime);
  if (!modified) return std::unexpected(kBadFileTime);
  Stamp s{sx.stx_size, *modified, std::nullopt};
  if (sx.stx_mask & STATX_BTIME) s.created = nanos(sx.stx_btime);
  return s;
}

std::string write_index(const Records& records) {
  std::map<std::string_view, const Record*> sorted;  // a stable file for the same records
  for (const auto& [path, r] : records) sorted.emplace(path, &r);
  std::string out = "{\"records\":{";
  bool first = true;
  for (const auto& [path, r] : sorted) {
    if (!first) out += ',';
    first = false;
    support::canonical::append_string(out, path);
    out += ":{\"sha\":";
    support::canonical::append_string(out, r->sha);
    out += ",\"stamp\":{\"size\":" + std::to_string(r->stamp.size) + ",\"modified\":" + decimal(r->stamp.modified) +
           ",\"created\":" + (r->stamp.created ? decimal(*r->stamp.created) : std::string("null")) +
           "},\"verified\":" + std::to_string(r->verified) + "}";
  }
  out += "}}";
  return out;
}

std::optional<Records> read_index(std::string_view bytes) {
  if (bytes.size() > kIndexLimit) return std::nullopt;
  auto value = json::parse(bytes, json::Duplicates::Refuse);
  if (!value) return std::nullopt;
  auto f = json::fields(*value, kIndexSpec);
  if (!f || !(*f)[0]->is_object()) return std::nullopt;
  Records out;
  for (const auto& [path, member] : (*f)[0]->items()) {
    auto r = json::fields(member, kRecordSpec);
    if (!r) return std::nullopt;
    auto sha = json::as_string(*(*r)[0]);
    auto s = read_stamp(*(*r)[1]);
    auto verified = json::as_uint<std::uint64_t>(*(*r)[2]);
    if (!sha || !s || !verified) return std::nullopt;
    out[path] = Record{std::move(*sha), *s, *verified};
  }
  return out;
}

Proof::Proof(const std::filesystem::path& root, bool full, Clock clock) : full_(full), clock_(std::move(clock)) {
  if (!full_)
    if (auto loaded = load_index(root)) index_ = std::move(*loaded);
}

Proof::Proof(Proof&& other) noexcept
    : version(std::move(other.version)),
      index_(std::move(other.index_)),
      full_(other.full_),
      clock_(std::move(other.clock_)) {
  std::lock_guard lock(other.mu_);
  records_ = std::move(other.records_);
}

void Proof::remember(const Entry& entry, const Stamp& stamp) {
  remember_record(entry.path, Record{entry.sha256, stamp, clock_()});
}

void Proof::remember_record(const std::string& path, const Record& record) {
  std::lock_guard lock(mu_);
  records_[path] = record;
}

std::optional<Record> Proof::record(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(std::string(path));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> Proof::relocated(std::string_view path, const std::filesystem::path& placed) {
  auto now_stamp = stamp(placed);
  if (!now_stamp) return std::unexpected(now_stamp.error());
  std::lock_guard lock(mu_);
  auto it = records_.find(std::string(path));
  if (it == records_.end()) return std::unexpected(kNotConfirmed);
  // The creation time may change with the move; size and modification may not.
  if (it->second.stamp.size != now_stamp->size || it->second.stamp.modified != now_stamp->modified)
    return std::unexpected(kChangedWhileInstalling);
  it->second.stamp = *now_stamp;
  return {};
}

void Proof::save(const std::filesystem::path& root) const {
  Records assets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, r] : records_)
      if (asset(path)) assets.emplace(path, r);
  }
  auto target = safe(root, kIndexPath);
  if (!target) return;
  (void)atomic_bytes(*target, write_index(assets));
}

std::expected<std::filesystem::path, std::string> Proof::file(const std::filesystem::path& root, std::string_view path,
                                                              std::optional<std::string_view> sha) const {
  auto full_path = safe(root, path);
  if (!full_path) return std::unexpected(full_path.error());
  auto current = stamp(*full_path);
  if (!current) return std::unexpected(current.error());
  auto r = record(path);
  if (!r) return std::unexpected(kNotInRelease);
  if (r->stamp != *current || (sha && r->sha != *sha))
    return std::unexpected(std::string(kChangedAfterCheck) + std::string(path));
  return *full_path;
}

std::size_t scan_threads(std::size_t workers, std::size_t entries) {
  if (workers == 0) return 1;
  return std::min({workers, std::max<std::size_t>(entries, 1), kMaxScanThreads});
}

std::expected<std::vector<Entry>, std::string> scan(const std::filesystem::path& root,
                                                    const std::vector<Entry>& entries, SharedProgress& progress,
                                                    std::size_t workers, Proof& proof) {
  std::atomic<std::size_t> next{0};
  std::mutex results_mu;
  std::vector<std::pair<std::size_t, Outcome>> results;
  results.reserve(entries.size());

  auto work = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= entries.size()) return;
      Outcome o;
      try {
        o = examine(root, entries[i], progress, proof);
      } catch (const std::exception&) {
        // Out of memory and the like: the file fails its check, the process goes on.
        o = {Kind::Failed, kStatFailed};
      }
      {
        std::lock_guard lock(results_mu);
        results.emplace_back(i, std::move(o));
      }
      progress.update([](Progress& p) { ++p.checkedFiles; });
    }
  };
  std::vector<std::thread> threads;
  std::size_t count = scan_threads(workers, entries.size());
  for (std::size_t t = 1; t < count; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads only make the scan slower
    }
  }
  work();  // the calling thread is one of them
  for (auto& t : threads) t.join();

  std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> changed;
  for (const auto& [i, o] : results) {
    if (o.kind == Kind::Failed) return std::unexpected(o.error);
    if (o.kind == Kind::Changed) changed.push_back(entries[i]);
  }
  return changed;
}

}  // namespace update::cache
