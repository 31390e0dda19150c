#include "update/path_policy.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "update/manifest.hpp"
#include "support/fd.hpp"

namespace update {
namespace {

constexpr std::array<std::string_view, 16> kReservedNames = {
    "logs",        ".git",        "saves",       "cache",         "world",          "caches",
    "tokens",      "secrets",     "accounts",    ".brantover",    "screenshots",    "options.txt",
    "servers.dat", "crash-reports", "usercache.json", "usernamecache.json"};
constexpr std::array<std::string_view, 2> kSeedPrefixes = {"instances/alpha/config/",
                                                           "instances/alpha/defaultconfigs/"};
constexpr std::array<std::string_view, 5> kManagedPrefixes = {
    "libraries/", "assets/", "versions/", "runtime/java-21/",
    "instances/alpha/resourcepacks/TindervalleyQuests/"};
constexpr std::string_view kLaunchFile = "launch.json";
constexpr std::string_view kModsPrefix = "instances/alpha/mods/";

using support::Fd;

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

using support::ascii::equal_ignoring_case;
using support::ascii::lower;

// Bytes refused anywhere in a path: non-ASCII, NUL and the other control characters,
// ':', '\\' and the characters no component may hold. One look-up per byte: a manifest
// has up to 30,000 paths and every one is checked on every pass.
constexpr std::array<bool, 256> kRefusedBytes = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  for (int b = 0x80; b < 0x100; ++b) t[b] = true;
  for (unsigned char c : std::string_view(":\\\"*<>?|")) t[c] = true;
  return t;
}();

// Lengths of the reserved names, so most components skip the comparisons.
constexpr std::uint32_t kReservedLengths = [] {
  std::uint32_t bits = 0;
  for (std::string_view name : kReservedNames) bits |= 1u << name.size();
  return bits;
}();

bool reserved(std::string_view c) {
  if (c.size() >= 32 || !(kReservedLengths >> c.size() & 1)) return false;
  for (std::string_view name : kReservedNames)
    if (equal_ignoring_case(c, name)) return true;
  return false;
}

bool names_fingerprint(std::string_view c) {
  constexpr std::string_view word = "fingerprint";
  if (c.size() < word.size()) return false;
  // Without a "p" there is no such word; digests and most names have none.
  bool p = false;
  for (char ch : c) p |= (ch | 0x20) == 'p';
  if (!p) return false;
  for (std::size_t i = 0; i + word.size() <= c.size(); ++i)
    if (lower(c[i]) == 'f' && equal_ignoring_case(c.substr(i, word.size()), word)) return true;
  return false;
}

bool device_stem(std::string_view stem) {
  if (stem.size() == 3)
    return equal_ignoring_case(stem, "con") || equal_ignoring_case(stem, "prn") ||
           equal_ignoring_case(stem, "aux") || equal_ignoring_case(stem, "nul");
  return stem.size() == 4 &&
         (equal_ignoring_case(stem.substr(0, 3), "com") || equal_ignoring_case(stem.substr(0, 3), "lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// One component; its bytes have passed kRefusedBytes already.
bool component_allowed(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (c.back() == ' ' || c.back() == '.') return false;
  if (reserved(c) || names_fingerprint(c)) return false;
  if (c.size() >= 4 && equal_ignoring_case(c.substr(c.size() - 4), ".bak")) return false;
  return !device_stem(c.substr(0, c.find('.')));
}

bool place_allowed(std::string_view path, std::string_view mode) {
  auto under = [&](auto const& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return path.starts_with(p); });
  };
  if (mode == kSeed) return under(kSeedPrefixes);
  if (mode != kManaged) return false;
  if (path == kLaunchFile || under(kManagedPrefixes)) return true;
  if (!path.starts_with(kModsPrefix)) return false;
  std::string_view rest = path.substr(kModsPrefix.size());
  return rest.ends_with(".jar") && rest.find('/') == std::string_view::npos;
}

}  // namespace

bool path_policy(std::string_view path, std::string_view mode) {
  if (path.size() > kMaxPathBytes) return false;
  bool refused = false;
  for (char ch : path) refused |= kRefusedBytes[static_cast<unsigned char>(ch)];
  if (refused) return false;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    if (!component_allowed(path.substr(start, slash == std::string_view::npos ? slash : slash - start)))
      return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return place_allowed(path, mode);
}

namespace {

// The components `safe` refuses before it looks at the disk.
bool plain(std::string_view rel, const std::vector<std::string_view>& parts) {
  for (std::string_view c : parts)
    if (c.empty() || c == "." || c == "..") return false;
  return rel.find_first_of(":\\") == std::string_view::npos && rel.find('\0') == std::string_view::npos;
}

long open_no_links(int dir, const std::string& rel, bool for_reading = false) {
  struct open_how how {};
  how.flags = for_reading ? O_RDONLY | O_NONBLOCK | O_CLOEXEC : O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  return ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
}

}  // namespace

Beneath beneath(int root, std::string_view rel, bool for_reading) {
  if (!plain(rel, split(rel))) return {};
  long fd = open_no_links(root, std::string(rel), for_reading);
  if (fd >= 0) return {Look::Opened, static_cast<int>(fd)};
  if (errno == ENOENT) return {Look::Missing, -1};
  return {};
}

namespace {

// The root itself, not what a link there points to.
std::expected<Fd, std::string> open_root(const std::filesystem::path& root) {
  Fd dir(::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(kRootUnavailable);
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) return std::unexpected(kRootUnavailable);
  if (S_ISLNK(st.st_mode)) return std::unexpected(kRootIsLink);
  return dir;
}

}  // namespace

std::expected<void, std::string> check_root(const std::filesystem::path& root) {
  if (auto dir = open_root(root); !dir) return std::unexpected(dir.error());
  return {};
}

std::expected<std::filesystem::path, std::string> safe(const std::filesystem::path& root,
                                                       std::string_view rel) {
  auto parts = split(rel);
  if (!plain(rel, parts)) return std::unexpected(kUnsafePath);

  // Walk down from the root by descriptor, never following a link, so every level
  // examined is the one the next level is looked up in.
  auto opened = open_root(root);
  if (!opened) return std::unexpected(opened.error());
  Fd dir = std::move(*opened);
  struct stat st {};

  std::filesystem::path joined = root;
  for (std::string_view c : parts) joined /= std::string(c);

  // Fast path: one resolution of the whole path that refuses a link at any level, the
  // last included. A missing level means no link came before it. Anything else is left
  // to the level-by-level walk, which names the problem.
  long whole = open_no_links(dir.fd, std::string(rel));
  if (whole >= 0) {
    ::close(static_cast<int>(whole));
    return joined;
  }
  if (errno == ENOENT) return joined;

  std::unique_ptr<Fd> level;
  int at = dir.fd;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string name(parts[i]);
    int fd = ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return joined;  // the rest may be created later
      return std::unexpected(kPathCheckFailed);
    }
    level = std::make_unique<Fd>(fd);
    if (::fstat(fd, &st) != 0) return std::unexpected(kPathCheckFailed);
    if (S_ISLNK(st.st_mode)) return std::unexpected(kLinkInPath);
    at = fd;
  }
  return joined;
}

std::expected<bool, std::string> matches(const std::filesystem::path& file, const Entry& entry) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(kNotRegularFile);
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;

  // O_NOFOLLOW and O_NONBLOCK: whatever replaced the file since the look above is
  // neither followed nor waited on.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(kReadFailed);

  return digest_matches(fd.fd, entry);
}

std::expected<bool, std::string> digest_matches(int fd, const Entry& entry, bool stop_at_size) {
  support::crypto::Sha256 hash;
  auto block = std::make_unique_for_overwrite<unsigned char[]>(kHashBlock);  // no zero fill
  std::uint64_t left = entry.size;
  for (;;) {
    if (stop_at_size && left == 0) break;
    std::size_t want = stop_at_size ? static_cast<std::size_t>(std::min<std::uint64_t>(left, kHashBlock)) : kHashBlock;
    ssize_t n = ::read(fd, block.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kHashFailed);
    }
    if (n == 0) break;
    hash.update(block.get(), static_cast<std::size_t>(n));
    left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
  }
  auto digest = hash.finish();
  if (!digest) return std::unexpected(kHashFailed);
  return support::crypto::hex(*digest) == entry.sha256;
}

}  // namespace update
