#include "self_update/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform.hpp"
#include "support/crypto.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"

namespace self_update {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;

constexpr json::Field kJobFields[] = {{"envelope"}, {"target"}, {"parent"}, {"original_hash"}};
constexpr json::RecordSpec kJobSpec{"Job", kJobFields, 4};

// Reads `fd` to its end in pieces of kHashPiece bytes, handing each to `take`, which
// answers false when it cannot use it; the total, or the hash's text.
template <class Take>
std::expected<std::uint64_t, std::string> pieces(int fd, Take take) {
  auto piece = std::make_unique_for_overwrite<unsigned char[]>(kHashPiece);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, piece.get(), kHashPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(kHashFailed);
    if (n == 0) return total;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxSize) return std::unexpected(kInstallerTooLarge);
    if (!take(piece.get(), static_cast<std::size_t>(n))) return std::unexpected(kHashFailed);
  }
}

// Size and SHA-256 of what is left to read of `fd`.
std::expected<std::pair<std::uint64_t, std::string>, std::string> digest(int fd) {
  support::crypto::Sha256 sha;
  auto total = pieces(fd, [&](const unsigned char* bytes, std::size_t n) {
    sha.update(bytes, n);
    return true;
  });
  if (!total) return std::unexpected(total.error());
  auto finished = sha.finish();
  if (!finished) return std::unexpected(kHashFailed);
  return std::pair{*total, support::crypto::hex(*finished)};
}

// The file at `path`, opened for reading without following a link on the way.
std::expected<support::Fd, std::string> open_installer(const fs::path& path) {
  if (auto s = safe(path); !s) return std::unexpected(s.error());
  support::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(kOpenInstallerFailed);
  return fd;
}

// The temporary sibling `next`, opened (created when missing) and locked, once it is
// certain that the locked file is still the one under that name: a writer that held
// the lock before may have renamed it over the target meanwhile, and another may have
// created a new one since. A file with other names too is not ours to cut short.
std::optional<support::Fd> locked_sibling(const fs::path& next) {
  for (;;) {
    support::Fd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.fd < 0) return std::nullopt;
    int locked;
    while ((locked = ::flock(fd.fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held {}, named {};
    if (locked != 0 || ::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode)) return std::nullopt;
    if (::lstat(next.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      continue;
    if (held.st_nlink != 1) {
      // Taken off its name under the lock; the next round makes a file of our own.
      if (::unlink(next.c_str()) != 0) return std::nullopt;
      continue;
    }
    return fd;
  }
}

}  // namespace

std::expected<Job, std::string> read_job(std::string_view bytes) {
  auto parsed = json::parse_noting_duplicates(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value& value = parsed->value;
  if (parsed->repeated_in(value)) return std::unexpected("duplicate field in Job");
  auto f = json::fields(value, kJobSpec);
  if (!f) return std::unexpected(f.error());
  // Moved out: the envelope is not yet trusted and may be large.
  const json::Value& held = *(*f)[0];
  bool repeated = parsed->repeated_in(held);
  auto envelope = update::read_envelope_value(std::move(const_cast<json::Value&>(held)), repeated);
  if (!envelope) return std::unexpected(envelope.error());
  auto target = json::as_string(*(*f)[1]);
  if (!target) return std::unexpected(target.error());
  auto parent = json::as_uint<std::uint32_t>(*(*f)[2]);
  if (!parent) return std::unexpected(parent.error());
  auto hash = json::as_string(*(*f)[3]);
  if (!hash) return std::unexpected(hash.error());
  return Job{std::move(*envelope), std::move(*target), *parent, std::move(*hash)};
}

std::string write_job(const Job& job) {
  std::string out = "{\"envelope\":" + self_update::write_envelope(job.envelope) + ",\"target\":";
  out += json::dump(json::Value(job.target));
  out += ",\"parent\":" + std::to_string(job.parent) + ",\"original_hash\":";
  out += json::dump(json::Value(job.original_hash));
  out += '}';
  return out;
}

std::expected<fs::path, std::string> root() {
  auto data = platform::data_root();
  if (!data) return std::unexpected(data.error());
  fs::path path = *data / kRootName;
  if (auto s = safe(path); !s) return std::unexpected(s.error());
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path, ec)) return std::unexpected(kRootFailed);
  return path;
}

std::expected<void, std::string> safe(const fs::path& path) {
  for (fs::path p = path; !p.empty();) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(kUnsafePath);
    fs::path up = p.parent_path();
    if (up == p) break;
    p = std::move(up);
  }
  return {};
}

std::expected<void, std::string> bytes(const fs::path& path, std::string_view data) {
  // 1-2. The target and its sibling.
  if (auto s = safe(path); !s) return s;
  fs::path next = path;
  next.replace_extension("next");
  if (auto s = safe(next); !s) return s;

  // 3. The sibling, held under an exclusive lock until it has been renamed: writers of
  // the same file take turns, so each one renames only its own bytes. A sibling left by
  // a crash is taken over (no one holds its lock) instead of refusing every later write.
  auto fd = locked_sibling(next);
  if (!fd) return std::unexpected(kCreateFailed);

  // 4. Everything, flushed to the disk.
  bool ok = ::ftruncate(fd->fd, 0) == 0 && support::files::write_all(fd->fd, data).has_value() &&
            ::fsync(fd->fd) == 0;
  if (!ok) return std::unexpected(kSaveFailed);

  // 5. Over the target, still under the lock (closing releases it, and after the flush
  // above its outcome no longer tells anything about the bytes).
  if (std::rename(next.c_str(), path.c_str()) != 0) return std::unexpected(kRenameFailed);
  return {};
}

std::expected<std::pair<std::uint64_t, std::string>, std::string> hash(const fs::path& path) {
  auto fd = open_installer(path);
  if (!fd) return std::unexpected(fd.error());
  return digest(fd->fd);
}

std::expected<HashedCopy, std::string> hashed_copy(const fs::path& path, const std::function<void(int)>& copied) {
  auto from = open_installer(path);
  if (!from) return std::unexpected(from.error());
  support::Fd copy(::memfd_create("installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.fd < 0) return std::unexpected(kHashFailed);
  auto copying = pieces(from->fd, [&](const unsigned char* bytes, std::size_t n) {
    return support::files::write_all(copy.fd, {reinterpret_cast<const char*>(bytes), n}).has_value();
  });
  if (!copying) return std::unexpected(copying.error());
  if (copied) copied(copy.fd);
  // Until it is sealed, anyone of this user may write to the copy through /proc: only
  // the sealed bytes are hashed, so those that are used are those that were checked.
  if (::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(copy.fd, 0, SEEK_SET) != 0)
    return std::unexpected(kHashFailed);
  auto digested = digest(copy.fd);
  if (!digested) return std::unexpected(digested.error());
  if (::lseek(copy.fd, 0, SEEK_SET) != 0) return std::unexpected(kHashFailed);
  return HashedCopy{std::move(copy), digested->first, std::move(digested->second)};
}

bool directly_in(const fs::path& folder, const fs::path& updater_root) {
  auto parts = support::files::components(folder);
  if (parts.size() < 2) return false;
  parts.pop_back();
  return parts == support::files::components(updater_root);
}

std::expected<Receipt, std::string> receipt(const fs::path& updater_root) {
  fs::path path = updater_root / kReceiptFile;
  if (auto s = safe(path); !s) return std::unexpected(s.error());
  auto text = support::files::read(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return Receipt{};
    return std::unexpected(kReceiptUnreadable);
  }
  auto r = read_receipt(*text);
  if (!r) return std::unexpected(kBadHistory);
  return r;
}

}  // namespace self_update
