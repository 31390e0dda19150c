#include "update/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <array>
#include <limits>
#include <span>
#include <unordered_set>
#include <system_error>
#include <thread>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "support/canonical.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/json_reader.hpp"
#include "support/large_pages.hpp"
#include "update/atomic.hpp"
#include "update/path_policy.hpp"

namespace update::cache {

// The stamp from metadata already read (not through a final link).
std::expected<Stamp, std::string> stamp_of(const struct statx& sx);
std::expected<Stamp, std::string> stamp_at(int dir, const char* path);

namespace {

namespace json = support::json;

// The index's records by field position, in the order of the file format; a record,
// its stamp and the index itself may each be the array of its fields in this order.
constexpr std::string_view kIndexKeys[] = {"records"};
constexpr std::string_view kRecordKeys[] = {"sha", "stamp", "verified"};
constexpr std::string_view kStampKeys[] = {"size", "modified", "created"};
constexpr std::size_t kIndexDepth = 64;  // the format needs 4 levels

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

// Reads the index straight into records, without building a tree of it. Any repeated
// key anywhere refuses the file, as does a value of the wrong type in a known field, a
// missing required field or an array form with too few or too many fields; keys
// outside the format are skipped with whatever they hold.
class IndexReader {
 public:
  // Room for the records a file of this size holds when written as `write_index` writes.
  explicit IndexReader(std::size_t bytes) { records_.reserve(bytes / kRecordBytes); }

  bool null() { return scalar(Value::Null); }
  bool other() { return scalar(Value::Other); }
  bool number_unsigned(std::uint64_t n) {
    number_ = n;
    return scalar(Value::Unsigned);
  }
  bool string(std::string_view v) {
    text_ = v;
    return scalar(Value::String);
  }
  bool start_object() { return container(false); }
  bool start_array() { return container(true); }
  bool key(std::string_view k) {
    Frame& top = stack_.back();
    if (top.role == Role::Records) {
      // The record goes in now, filled as its fields come; a repeated path refuses.
      auto [it, fresh] = records_.try_emplace(std::string(k));
      record_ = &it->second;
      return fresh;
    }
    top.field = field_of(top.role, k);
    if (top.field >= 0) {  // a field of the format: its bit is the repeat check
      auto bit = static_cast<std::size_t>(top.field);
      if (top.keyed[bit]) return false;
      top.keyed[bit] = true;
      return true;
    }
    return fresh_key(top, k);
  }
  bool end() { return close(); }

  Records take() { return std::move(records_); }

 private:
  enum class Role { Index, Records, Record, Stamp, Skip };
  enum class Value { Null, Unsigned, String, Other };
  static constexpr std::size_t kFewKeys = 16;
  static constexpr std::size_t kRecordBytes = 200;  // about the least an asset's record takes

  struct Frame {
    Role role;
    bool array;
    std::size_t position = 0;  // arrays: the next element's
    int field = -1;            // objects: the field of the current key; -1 = not in the format
    std::array<bool, 3> seen{};
    std::array<bool, 3> keyed{};               // the format's keys met so far
    std::vector<std::string> keys = {};        // the first few other keys, for the repeat check
    std::unordered_set<std::string> more = {};  // the rest of a large object's
  };

  static int field_of(Role role, std::string_view key) {
    std::span<const std::string_view> names;
    if (role == Role::Index) names = kIndexKeys;
    else if (role == Role::Record) names = kRecordKeys;
    else if (role == Role::Stamp) names = kStampKeys;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == key) return static_cast<int>(i);
    return -1;
  }

  static std::size_t width(Role role) {
    return role == Role::Index ? std::size(kIndexKeys) : role == Role::Record ? std::size(kRecordKeys)
                                                                               : std::size(kStampKeys);
  }

  static bool fresh_key(Frame& f, std::string_view k) {
    if (std::find(f.keys.begin(), f.keys.end(), k) != f.keys.end()) return false;
    if (f.keys.size() < kFewKeys) {
      f.keys.emplace_back(k);
      return true;
    }
    return f.more.emplace(k).second;
  }

  // The field the next value fills in the innermost open container: -1 for a value
  // outside the format, -2 for one that may not be there at all.
  int slot() {
    Frame& top = stack_.back();
    if (top.role == Role::Skip || top.role == Role::Records) return -1;
    if (!top.array) return top.field;
    std::size_t at = top.position++;
    return at < width(top.role) ? static_cast<int>(at) : -2;
  }

  bool scalar(Value v) {
    if (stack_.empty()) return false;  // the index is an object or an array
    if (stack_.back().role == Role::Records) return false;
    int field = slot();
    if (field == -2) return false;
    if (field < 0) return true;
    Frame& top = stack_.back();
    bool ok = false;
    if (top.role == Role::Record) {
      if (field == 0 && v == Value::String) {
        record_->sha.assign(text_);
        ok = true;
      } else if (field == 2 && v == Value::Unsigned) {
        record_->verified = number_;
        ok = true;
      }
    } else if (top.role == Role::Stamp) {
      if (v == Value::Unsigned) {
        if (field == 0) record_->stamp.size = number_;
        else if (field == 1) record_->stamp.modified = number_;
        else record_->stamp.created = number_;
        ok = true;
      } else if (field == 2 && v == Value::Null) {
        record_->stamp.created.reset();
        ok = true;
      }
    }
    if (ok) top.seen[static_cast<std::size_t>(field)] = true;
    return ok;
  }

  bool container(bool array) {
    if (stack_.size() >= kIndexDepth) return false;
    Role role = Role::Skip;
    if (stack_.empty()) {
      role = Role::Index;
    } else if (stack_.back().role == Role::Records) {
      role = Role::Record;
    } else {
      int field = slot();
      if (field == -2) return false;
      Role parent = stack_.back().role;
      if (field >= 0) {
        if (parent == Role::Index && !array) role = Role::Records;       // records: an object only
        else if (parent == Role::Record && field == 1) role = Role::Stamp;
        else return false;  // a container where the format has a scalar
        stack_.back().seen[static_cast<std::size_t>(field)] = true;
      }
    }
    stack_.push_back(Frame{role, array});
    return true;
  }

  bool close() {
    const Frame& top = stack_.back();
    bool complete = top.role == Role::Index    ? top.seen[0]
                    : top.role == Role::Record ? top.seen[0] && top.seen[1] && top.seen[2]
                    : top.role == Role::Stamp  ? top.seen[0] && top.seen[1]
                                               : true;
    stack_.pop_back();
    return complete;
  }

  std::vector<Frame> stack_;
  Records records_;
  Record* record_ = nullptr;  // the one being read, already in place
  std::uint64_t number_ = 0;
  std::string_view text_;
};

std::optional<Records> load_index(const std::filesystem::path& root) {
  auto path = safe(root, kIndexPath);
  if (!path) return std::nullopt;
  auto bytes = support::files::read(*path, kIndexLimit, support::files::Links::Refuse);
  if (!bytes) return std::nullopt;
  return read_index(*bytes);
}

enum class Kind { Unchanged, Changed, Failed };
struct Outcome {
  Kind kind = Kind::Unchanged;
  std::string error;
  // What the proof is to record for the entry, kept here until the threads have
  // ended: a cache hit's index record as it stands, or the stamp of a file just hashed.
  const Record* hit = nullptr;
  std::optional<Record> hashed = std::nullopt;
};

// What one entry's file is, as `safe`, a look-up following links and `stamp` would find:
// a stamp, missing (no file, or one a followed look-up cannot read), or an error text.
struct Found {
  std::optional<Stamp> stamp;
  std::string error;
  bool missing = false;
  support::Fd file{-1};  // the file itself, open for reading, when the look-up opened it so
};

// The slow, exact way: every failure named as `safe` and `stamp` name it.
Found find_by_path(const std::filesystem::path& root, const Entry& entry, bool seed) {
  auto path = safe(root, entry.path);
  if (!path) return {std::nullopt, path.error()};
  struct stat followed {};
  if (::stat(path->c_str(), &followed) != 0) return {std::nullopt, {}, true};
  if (seed) return {Stamp{}, {}};  // exists: never hashed, never stamped
  auto s = stamp(*path);
  if (!s) return {std::nullopt, s.error()};
  return {*s, {}};
}

// The asset object folders ("assets/objects/" and two hexadecimal digits) of one scan,
// each reached once without a link and held open from then on: an asset then costs one
// statx of its name from its folder, and no descriptor of its own.
class AssetFolders {
 public:
  static constexpr int kMissing = -1;    // the folder does not exist
  static constexpr int kUndecided = -2;  // anything else: the asset goes the general way

  explicit AssetFolders(int root_fd) : root_(root_fd) {
    for (auto& slot : slots_) slot.store(kUnopened, std::memory_order_relaxed);
  }
  ~AssetFolders() {
    for (auto& slot : slots_)
      if (int fd = slot.load(); fd >= 0) ::close(fd);
  }
  AssetFolders(const AssetFolders&) = delete;
  AssetFolders& operator=(const AssetFolders&) = delete;

  // For a path that passes the asset rule: its folder's descriptor, or one of the above.
  int folder(std::string_view path) {
    auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    auto& slot = slots_[static_cast<std::size_t>(hex(path[kFolderAt]) * 16 + hex(path[kFolderAt + 1]))];
    int fd = slot.load(std::memory_order_acquire);
    if (fd != kUnopened || root_ < 0) return root_ < 0 ? kUndecided : fd;
    Beneath b = beneath(root_, path.substr(0, kFolderAt + 2));
    int found = b.look == Look::Opened ? b.fd : b.look == Look::Missing ? kMissing : kUndecided;
    if (slot.compare_exchange_strong(fd, found, std::memory_order_acq_rel)) return found;
    if (found >= 0) ::close(found);  // another thread opened it first
    return fd;
  }

  static constexpr std::size_t kFolderAt = std::string_view("assets/objects/").size();
  static constexpr std::size_t kNameAt = kFolderAt + 3;

 private:
  static constexpr int kUnopened = -3;
  int root_;
  std::array<std::atomic<int>, 256> slots_;
};

// An asset object through its folder; nullopt where the general way must decide. One
// that is to be hashed is opened from its folder for reading, as `find` opens any file,
// never through a link and never waiting on what it finds.
std::optional<Found> find_asset(AssetFolders& folders, const Entry& entry, bool for_reading) {
  int dir = folders.folder(entry.path);
  if (dir == AssetFolders::kMissing) return Found{std::nullopt, {}, true};
  if (dir < 0) return std::nullopt;
  // No file there is missing; a link, or anything else, goes the general way, which names it.
  auto not_looked = [] { return errno == ENOENT ? std::optional<Found>(Found{std::nullopt, {}, true}) : std::nullopt; };
  const char* name = entry.path.c_str() + AssetFolders::kNameAt;
  support::Fd file(for_reading ? ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
  if (for_reading && file.fd < 0) return not_looked();
  struct statx sx {};
  int looked = file.fd >= 0 ? ::statx(file.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                            : ::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx);
  if (looked != 0) return not_looked();
  if ((sx.stx_mask & STATX_TYPE) && S_ISLNK(sx.stx_mode)) return std::nullopt;  // `safe` names it
  auto s = stamp_of(sx);
  if (!s) return Found{std::nullopt, s.error()};
  return Found{*s, {}, false, std::move(file)};
}

// One look-up from the root held open and one statx on what it found; with no link at
// any level, following links or not finds the same file. Anything unusual goes the slow way.
// A file that may be hashed is opened for reading by the look-up itself, so the hash
// reads what was looked at, without a second look-up of its own; an asset object only
// `for_reading`, as a quick pass's cache hit needs no descriptor.
Found find(int root_fd, AssetFolders& folders, const std::filesystem::path& root, const Entry& entry, bool seed,
           bool is_asset, bool for_reading) {
  if (!seed && is_asset)
    if (auto found = find_asset(folders, entry, for_reading)) return std::move(*found);
  if (root_fd < 0) return find_by_path(root, entry, seed);
  Beneath b = beneath(root_fd, entry.path, !seed);
  if (b.look == Look::Missing) return {std::nullopt, {}, true};
  if (b.look != Look::Opened) return find_by_path(root, entry, seed);
  support::Fd fd(b.fd);
  struct statx sx {};
  if (::statx(fd.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return find_by_path(root, entry, seed);
  if (seed) return {Stamp{}, {}};
  auto s = stamp_of(sx);
  if (!s) return {std::nullopt, s.error()};
  return {*s, {}, false, std::move(fd)};
}

// The counters one examined entry adds, in one update of the progress record.
struct Counted {
  bool cached = false;
  std::uint64_t verified_bytes = 0;
};

// With `digest_later`, a file just hashed gets a record without its digest: whoever
// settles the outcome fills it in from a copy of the entry it can give up.
Outcome judge(int root_fd, AssetFolders& folders, const std::filesystem::path& root, const Entry& entry,
             Proof& proof, Counted& counted, bool digest_later) {
  const bool seed = entry.mode == kSeed;
  const bool is_asset = asset(entry.path);
  // In a quick pass an asset object whose record may spare its hashing is only stamped;
  // any other file that may be hashed is opened as it is looked up.
  const Record* known = nullptr;
  if (!proof.full() && is_asset && !seed)
    if (auto it = proof.index().find(entry.path); it != proof.index().end() && it->second.sha == entry.sha256)
      known = &it->second;
  Found found = find(root_fd, folders, root, entry, seed, is_asset, known == nullptr);
  if (!found.error.empty()) return {Kind::Failed, std::move(found.error)};
  if (found.missing) return {Kind::Changed, {}};
  if (seed) return {Kind::Unchanged, {}};  // a player's config stays
  const Stamp& first = *found.stamp;

  if (known) {
    std::uint64_t t = proof.clock();
    if (first.size == entry.size && known->stamp == first && known->verified <= t &&
        t - known->verified <= kFreshSeconds) {
      counted.cached = true;
      return {Kind::Unchanged, {}, known};
    }
  }

  std::expected<bool, std::string> same = false;
  std::filesystem::path path;  // empty when the file is read through its descriptor
  if (found.file.fd >= 0) {
    if (first.size == entry.size) same = digest_matches(found.file.fd, entry, true);  // stamped again below
  } else {
    path = root / entry.path;  // the guard has passed it
    same = matches(path, entry);
  }
  if (!same) return {Kind::Failed, same.error()};
  if (first.size == entry.size) counted.verified_bytes = entry.size;
  if (!*same) return {Kind::Changed, {}};

  // Looked up again by name: a file put in its place while it was hashed is caught too.
  const int dir = is_asset ? folders.folder(entry.path) : -1;
  auto second = !path.empty() ? stamp(path)
                : dir >= 0    ? stamp_at(dir, entry.path.c_str() + AssetFolders::kNameAt)
                              : stamp_at(root_fd, entry.path.c_str());
  if (!second) return {Kind::Failed, second.error()};
  if (*second != first) return {Kind::Failed, kChangedWhileChecking};
  return {Kind::Unchanged, {}, nullptr, Record{digest_later ? std::string() : entry.sha256, first, proof.clock()}};
}

// Where the counts of each examined entry go: straight into the progress record, or,
// for a scan begun ahead, into a tally of their own until the pass takes the scan over.
// Held back, the tally's lock is taken before the record's, never the other way round.
class Tally {
 public:
  explicit Tally(SharedProgress* live) : live_(live), held_back_(live == nullptr) {}

  void add(const Counted& c) {
    if (!held_back_) return count(*live_, c.cached ? 1 : 0, c.verified_bytes, 1);
    std::lock_guard lock(mu_);
    if (live_) return count(*live_, c.cached ? 1 : 0, c.verified_bytes, 1);
    cached_ += c.cached ? 1 : 0;
    verified_ += c.verified_bytes;
    ++checked_;
  }

  void hand_over(SharedProgress& progress) {
    std::lock_guard lock(mu_);
    count(progress, cached_, verified_, checked_);
    live_ = &progress;
  }

 private:
  static void count(SharedProgress& progress, std::uint64_t cached, std::uint64_t verified, std::uint64_t checked) {
    progress.update([&](Progress& p) {
      p.cachedFiles += cached;
      p.verifiedBytes += verified;
      p.checkedFiles += checked;
    });
  }

  SharedProgress* live_;
  const bool held_back_;
  std::mutex mu_;
  std::uint64_t cached_ = 0, verified_ = 0, checked_ = 0;
};

// What the threads of one scan share.
struct Scanning {
  Scanning(const std::filesystem::path& root, Proof& proof, SharedProgress* progress, bool digest_later = false);

  const std::filesystem::path root;
  support::Fd root_fd;
  AssetFolders folders;
  Proof& proof;
  Tally tally;
  const bool digest_later;

  Outcome examine(const Entry& entry) {
    Counted counted;
    Outcome o;
    try {
      o = judge(root_fd.fd, folders, root, entry, proof, counted, digest_later);
    } catch (const std::exception&) {
      // Out of memory and the like: the file fails its check, the process goes on.
      o = {Kind::Failed, kStatFailed};
    }
    tally.add(counted);
    return o;
  }
};

// The root held open for the scan's look-ups, when it is a folder reached without a
// link; otherwise none, and each entry goes through `safe`, which names the problem.
int open_root(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

Scanning::Scanning(const std::filesystem::path& root, Proof& proof, SharedProgress* progress, bool digest_later)
    : root(root), root_fd(open_root(root)), folders(root_fd.fd), proof(proof), tally(progress),
      digest_later(digest_later) {}

// The end of every scan, entry by entry in manifest order as the outcomes land: the
// proof's records go in from one thread (not two taking turns at its lock), and the
// earliest error, or else every changed entry, is the result.
class Settled {
 public:
  Settled(Proof& proof, std::size_t entries) : proof_(proof) { proof_.reserve(entries); }

  // `spare`, when given, is a copy of the entry that is no longer needed: the record
  // takes its texts instead of copies.
  void add(const Entry& entry, Outcome& o, Entry* spare = nullptr) {
    if (o.hit || o.hashed) {
      std::string path = spare ? std::move(spare->path) : entry.path;
      Record r = o.hashed ? std::move(*o.hashed) : Record{{}, o.hit->stamp, o.hit->verified};
      // A hit's digest is the entry's own: the look-up compared them.
      if (r.sha.empty()) r.sha = spare ? std::move(spare->sha256) : entry.sha256;
      proof_.remember_record(std::move(path), std::move(r));
    }
    if (error_) return;
    if (o.kind == Kind::Failed) error_ = std::move(o.error);
    else if (o.kind == Kind::Changed) changed_.push_back(entry);
  }

  std::expected<std::vector<Entry>, std::string> result() {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(changed_);
  }

 private:
  Proof& proof_;
  std::optional<std::string> error_;
  std::vector<Entry> changed_;
};

// Up to `count` threads running `work`; fewer when the system refuses one.
std::vector<std::thread> start_threads(std::size_t count, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < count; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads only make the scan slower
    }
  }
  return threads;
}

// Which outcomes of a scan are in place, counted per chunk of entries, so that the
// end of the scan can settle each whole chunk while its threads go on with the next.
class Landed {
 public:
  static constexpr std::size_t kChunk = 1024;

  explicit Landed(std::size_t most)
      : chunks_((most + kChunk - 1) / kChunk), counts_(new std::atomic<std::size_t>[chunks_]) {
    for (std::size_t c = 0; c < chunks_; ++c) counts_[c].store(0, std::memory_order_relaxed);
  }

  // The outcome of entry `i` is in place.
  void done(std::size_t i) {
    if (counts_[i / kChunk].fetch_add(1, std::memory_order_acq_rel) + 1 < kChunk) return;
    { std::lock_guard lock(mu_); }  // one about to wait for the chunk sees the count
    cv_.notify_all();
  }

  // Hands `settle` the entries [from, to) of `count`, a chunk at a time in their order:
  // each whole chunk once its outcomes are in, the last once `threads` have ended.
  template <typename Settle>
  void settle(std::size_t count, std::vector<std::thread>& threads, Settle&& settle) {
    struct Joined {  // also when settling throws: no thread is left running
      std::vector<std::thread>& threads;
      ~Joined() { join(threads); }
    } joined{threads};
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    for (std::size_t c = 0; c < chunks; ++c) {
      if (c + 1 < chunks) wait_for(c);
      else join(threads);
      settle(c * kChunk, std::min(count, (c + 1) * kChunk));
    }
  }

 private:
  void wait_for(std::size_t c) {
    auto whole = [&] { return counts_[c].load(std::memory_order_acquire) == kChunk; };
    if (whole()) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, whole);
  }
  static void join(std::vector<std::thread>& threads) {
    for (auto& t : threads) t.join();
    threads.clear();
  }

  std::size_t chunks_;
  std::unique_ptr<std::atomic<std::size_t>[]> counts_;
  std::mutex mu_;
  std::condition_variable cv_;
};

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
  // A table and no early exit: the digits of a name are random, so a test per
  // character that may stop would be mispredicted half the time.
  static constexpr auto kLowerHex = [] {
    std::array<unsigned char, 256> t{};
    for (char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = 1;
    return t;
  }();
  unsigned char hex = 1;
  for (char c : name) hex &= kLowerHex[static_cast<unsigned char>(c)];
  return hex && name.substr(0, 2) == folder;
}

std::expected<Stamp, std::string> stamp(const std::filesystem::path& path) { return stamp_at(AT_FDCWD, path.c_str()); }

std::expected<Stamp, std::string> stamp_at(int dir, const char* path) {
  struct statx sx {};
  if (::statx(dir, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::unexpected(kStatFailed);
  return stamp_of(sx);
}

std::expected<Stamp, std::string> stamp_of(const struct statx& sx) {
  if (!(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode)) return std::unexpected(kUnsafeFile);
  if (!(sx.stx_mask & STATX_MTIME)) return std::unexpected(kNoFileTime);
  auto modified = nanos(sx.stx_mtime);
  if (!modified) return std::unexpected(kBadFileTime);
  Stamp s{sx.stx_size, *modified, std::nullopt};
  if (sx.stx_mask & STATX_BTIME) s.created = nanos(sx.stx_btime);
  return s;
}

namespace {

// A record's node and its path's sort key (see `sorted_records`).
struct Keyed {
  std::uint64_t key;
  const Records::value_type* node;
};
using Sorted = std::vector<Keyed>;

// Decimal digits of a time stamp; most fit 64 bits.
void append_decimal(std::string& out, Nanos n) {
  if (n > std::numeric_limits<std::uint64_t>::max()) {
    out += decimal(n);
    return;
  }
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(n)).ptr;
  out.append(digits, end);
}

// The records of a large proof lie all over the heap, and walking them one after the
// other waits on one cache miss at a time: what the walk reaches through element `i`
// is asked for a few elements before its turn.
constexpr std::size_t kFetchAhead = 8;
template <typename Items, typename Reach>
void ahead(const Items& items, std::size_t i, Reach reach, std::size_t by = kFetchAhead) {
  if (i + by < items.size()) __builtin_prefetch(reach(items[i + by]));
}

// One record as the index file holds it, after a separator when it is not the first.
void append_record(std::string& out, std::string_view path, const Record& r, bool first) {
  if (!first) out += ',';
  support::canonical::append_string(out, path);
  out += ":{\"sha\":";
  support::canonical::append_string(out, r.sha);
  out += ",\"stamp\":{\"size\":";
  append_decimal(out, r.stamp.size);
  out += ",\"modified\":";
  append_decimal(out, r.stamp.modified);
  out += ",\"created\":";
  if (r.stamp.created) append_decimal(out, *r.stamp.created);
  else out += "null";
  out += "},\"verified\":";
  append_decimal(out, r.verified);
  out += '}';
}

// The index file from records sorted by path (the same records give the same file),
// handed to `put` in pieces of about 256 KiB formatted in one buffer.
bool make_index(const Sorted& records, const Put& put) {
  constexpr std::size_t kPiece = 262144;
  std::string out = "{\"records\":{";
  out.reserve(kPiece + 1024);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ahead(records, i, [](const auto& r) { return r.node; }, 2 * kFetchAhead);
    ahead(records, i, [](const auto& r) { return r.node->first.data(); });
    ahead(records, i, [](const auto& r) { return r.node->second.sha.data(); });
    append_record(out, records[i].node->first, records[i].node->second, i == 0);
    if (out.size() >= kPiece) {
      if (!put(out)) return false;
      out.clear();
    }
  }
  out += "}}";
  return put(out);
}

// The records the nodes hold, sorted by path. Each path carries its first eight bytes
// past the part all of them share (the asset folder's "assets/objects/") as a number,
// so most comparisons never reach the paths' own memory. One array of 16 bytes an entry:
// in a fresh process every page of it is a fault.
Sorted sorted_records(const std::vector<const Records::value_type*>& nodes) {
  constexpr std::string_view kAssets = "assets/objects/";
  auto key = [](std::string_view path, std::size_t skip) {
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < 8; ++i)
      k = k << 8 | (skip + i < path.size() ? static_cast<unsigned char>(path[skip + i]) : 0);
    return k;
  };
  Sorted sorted;
  sorted.reserve(nodes.size());
  bool shared = true;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ahead(nodes, i, [](const auto* r) { return r; }, 2 * kFetchAhead);
    ahead(nodes, i, [](const auto* r) { return r->first.data(); });
    const std::string& path = nodes[i]->first;
    shared = shared && path.starts_with(kAssets);
    sorted.push_back({key(path, kAssets.size()), nodes[i]});
  }
  if (!shared)
    for (auto& r : sorted) r.key = key(r.node->first, 0);
  // Equal keys fall back to the paths: a shorter path's zero padding sorts it first.
  std::sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.node->first < b.node->first;
  });
  return sorted;
}

}  // namespace

std::string write_index(const Records& records) {
  std::vector<const Records::value_type*> nodes;
  nodes.reserve(records.size());
  for (const auto& r : records) nodes.push_back(&r);
  std::string text;
  make_index(sorted_records(nodes), [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

std::optional<Records> read_index(std::string_view bytes) {
  if (bytes.size() > kIndexLimit) return std::nullopt;
  IndexReader index(bytes.size());
  json::Reader in(bytes, json::Reader::Bom::Skip);
  using Event = json::Reader::Event;
  for (;;) {
    bool ok = false;
    switch (in.next()) {
      case Event::BeginObject: ok = index.start_object(); break;
      case Event::BeginArray: ok = index.start_array(); break;
      case Event::EndObject:
      case Event::EndArray: ok = index.end(); break;
      case Event::Key: ok = index.key(in.text()); break;
      case Event::String: ok = index.string(in.text()); break;
      case Event::Unsigned: ok = index.number_unsigned(in.number()); break;
      case Event::Null: ok = index.null(); break;
      case Event::Signed:
      case Event::Float:
      case Event::True:
      case Event::False: ok = index.other(); break;
      case Event::End: return index.take();
      case Event::Error: break;
    }
    if (!ok) return std::nullopt;
  }
}

// Room in the arena for the records of a release as large as one may be, and the table's
// buckets; more, if ever needed, comes from the heap.
constexpr std::size_t kArenaBytes =
    (kMaxFiles + 1) * (sizeof(Records::value_type) + 2 * sizeof(void*)) + 4 * (kMaxFiles + 1) * sizeof(void*);

Proof::Proof(const std::filesystem::path& root, bool full, Clock clock)
    : full_(full),
      clock_(std::move(clock)),
      arena_(std::make_unique<support::LargeArena>(kArenaBytes)),
      records_(arena_->resource()) {
  if (!full_)
    if (auto loaded = load_index(root)) index_ = std::move(*loaded);
}

Proof::Confirmed Proof::take_records(Proof& other) {
  std::lock_guard lock(other.mu_);
  return std::move(other.records_);
}

// The table is moved whole, with the arena its nodes are in: `assets_` still points at them.
Proof::Proof(Proof&& other) noexcept
    : version(std::move(other.version)),
      index_(std::move(other.index_)),
      full_(other.full_),
      clock_(std::move(other.clock_)),
      arena_(std::move(other.arena_)),
      records_(take_records(other)) {
  std::lock_guard lock(other.mu_);
  assets_ = std::move(other.assets_);
  changes_ = other.changes_;
}

void Proof::remember(const Entry& entry, const Stamp& stamp) {
  remember_record(entry.path, Record{entry.sha256, stamp, clock_()});
}

void Proof::remember_record(std::string path, Record record) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = records_.insert_or_assign(std::move(path), std::move(record));
  if (fresh && asset(it->first)) assets_.push_back(&*it);
  ++changes_;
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
  ++changes_;
  return {};
}

Make Proof::index_maker_locked() const {
  auto assets = std::make_shared<const Sorted>(sorted_records(assets_));
  return [assets](const Put& put) { return make_index(*assets, put); };
}

Proof::Draft Proof::draft(const std::filesystem::path& root) const {
  Draft d;
  auto target = safe(root, kIndexPath);
  if (!target) return d;
  std::lock_guard lock(mu_);  // the records stay as they are while the file is made from them
  d.changes = changes_;
  d.file.emplace(*target, index_maker_locked());
  d.file->write_head();
  return d;
}

void Proof::save(const std::filesystem::path& root, std::optional<Draft> draft) const {
  auto target = safe(root, kIndexPath);
  if (!target) return;
  // Written under the lock: the index is made from the records as they stand, and a
  // draft's maker may run again while its file is named. Nothing else asks the proof
  // anything while a pass saves it.
  std::lock_guard lock(mu_);
  if (draft && draft->file && draft->changes == changes_) (void)draft->file->finish();
  else (void)atomic_made(*target, index_maker_locked());
}

void Proof::reserve(std::size_t files) {
  std::lock_guard lock(mu_);
  records_.reserve(files);
  assets_.reserve(files);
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
  // One slot per entry, each written by the one thread that took its index.
  std::vector<Outcome> outcomes(entries.size());
  Scanning scanning(root, proof, &progress);
  Landed landed(entries.size());
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < entries.size();) {
      outcomes[i] = scanning.examine(entries[i]);
      landed.done(i);
    }
  };
  // With more than one thread the calling one settles what they have examined while
  // they go on; with one, or when none can start, it examines every entry itself.
  std::size_t count = scan_threads(workers, entries.size());
  auto threads = count > 1 ? start_threads(count, work) : std::vector<std::thread>{};
  if (threads.empty()) work();
  Settled settled(proof, entries.size());
  landed.settle(entries.size(), threads, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) settled.add(entries[i], outcomes[i]);
  });
  return settled.result();
}

// The entries as the reader hands them over, and the scan threads' outcomes beside
// them, in chunks that never move; `published` says how many are there.
struct Lookahead::State {
  static constexpr std::size_t kChunk = Landed::kChunk;
  static constexpr std::size_t kMost = kMaxFiles + 1;  // one more than a release may list
  static constexpr std::size_t kChunks = (kMost + kChunk - 1) / kChunk;
  static constexpr std::size_t kPublishEvery = 64;
  struct Chunk {
    std::array<Entry, kChunk> entries;
    std::array<Outcome, kChunk> outcomes;
  };

  State(const std::filesystem::path& root, Proof& proof) : scanning(root, proof, nullptr, true) {
    if (!room.data()) throw std::bad_alloc();
  }
  ~State() {
    for (std::size_t c = 0; c < kChunks; ++c) drop_chunk(c);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The chunks are made in one room of large pages as the reader needs them: some ten
  // megabytes of small fresh pages would each cost a fault at its first touch.
  void make_chunk(std::size_t c) { chunks[c] = new (room.data() + c * sizeof(Chunk)) Chunk; }
  void drop_chunk(std::size_t c) {
    if (chunks[c]) chunks[c]->~Chunk();
    chunks[c] = nullptr;
  }

  Scanning scanning;
  support::LargeRoom room{kChunks * sizeof(Chunk)};
  std::array<Chunk*, kChunks> chunks{};
  Landed landed{kMost};
  std::atomic<std::size_t> published{0};  // changed under `mu`, read without it
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // under `mu`: the reader has handed over all it will
  std::thread reader;
  std::vector<std::thread> workers;

  Entry& entry(std::size_t i) { return chunks[i / kChunk]->entries[i % kChunk]; }
  Outcome& outcome(std::size_t i) { return chunks[i / kChunk]->outcomes[i % kChunk]; }

  void publish(std::size_t count, bool last) {
    {
      std::lock_guard lock(mu);
      published.store(count, std::memory_order_release);
      closed = closed || last;
    }
    cv.notify_all();
  }

  // The next entry for a scan thread, once the reader has handed it over; false when
  // there is none left or the scan is stopped.
  bool take(std::size_t& i) {
    i = next.fetch_add(1, std::memory_order_relaxed);
    if (i < published.load(std::memory_order_acquire)) return !stop.load(std::memory_order_relaxed);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop.load() || closed || i < published.load(std::memory_order_relaxed); });
    return !stop.load() && i < published.load(std::memory_order_relaxed);
  }

  // The scan threads need not wait for the whole receipt: its entries go to them as the
  // blocks come in, and only the block being read is held.
  static constexpr std::size_t kBlockBytes = 256 * 1024;

  void read(const std::filesystem::path& receipt, std::size_t limit) {
    std::size_t count = 0;
    auto hand_over = [&](Entry&& e) {
      if (stop.load(std::memory_order_relaxed) || count == kMost) return false;
      // Nothing in the receipt is checked yet: a path the policy refuses (a world save,
      // say) is never opened, and a receipt that lists one can match no release that
      // passes its check, so the reading ends there.
      if (!path_policy(e.path, e.mode)) return false;
      if (count % kChunk == 0) make_chunk(count / kChunk);
      // The outcome does not rest on the URL, nor does the comparison: its room goes back
      // for the next entry's (an empty string assigned would keep it).
      std::string().swap(e.url);
      entry(count) = std::move(e);
      if (++count % kPublishEvery == 0) publish(count, false);
      return true;
    };
    try {
      LeadingEntries entries(hand_over);
      bool more = true;
      auto whole = support::files::read_blocks(receipt, limit, support::files::Links::Refuse, kBlockBytes,
                                               [&](std::string_view block) { return more = entries.feed(block, false); });
      if (whole && more) entries.feed({}, true);
    } catch (const std::exception&) {
      // Out of memory: the entries read so far are all there is.
    }
    publish(count, true);
  }
};

Lookahead::Lookahead() = default;

Lookahead::~Lookahead() { stop(); }

void Lookahead::stop() {
  if (!state_) return;
  state_->stop.store(true);
  {
    std::lock_guard lock(state_->mu);  // a thread about to wait sees the flag
  }
  state_->cv.notify_all();
  if (state_->reader.joinable()) state_->reader.join();
  for (auto& t : state_->workers) t.join();
  state_.reset();
}

void Lookahead::start(const std::filesystem::path& root, std::filesystem::path receipt, std::size_t limit,
                      std::size_t workers, Proof& proof) {
  stop();
  try {
    state_ = std::make_unique<State>(root, proof);
    State& s = *state_;
    s.reader = std::thread([&s, receipt = std::move(receipt), limit] { s.read(receipt, limit); });
    s.workers = start_threads(scan_threads(workers, State::kMost), [&s] {
      for (std::size_t i; s.take(i);) {
        s.outcome(i) = s.scanning.examine(s.entry(i));
        s.landed.done(i);
      }
    });
    if (s.workers.empty()) stop();
  } catch (const std::exception&) {
    stop();  // no thread, no look-ahead: the pass scans as it always does
  }
}

// Once the reader has handed over all it will: whether it read exactly these entries.
bool Lookahead::same(const std::vector<Entry>& entries) {
  if (!state_) return false;
  State& s = *state_;
  if (s.reader.joinable()) s.reader.join();
  if (s.published.load() != entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& a = s.entry(i);
    const Entry& b = entries[i];
    if (a.path != b.path || a.size != b.size || a.sha256 != b.sha256 || a.mode != b.mode) return false;
  }
  return true;
}

void Lookahead::keep_if_same(const std::vector<Entry>& entries) {
  if (!same(entries)) stop();
}

std::optional<std::expected<std::vector<Entry>, std::string>> Lookahead::take_over(const std::vector<Entry>& entries,
                                                                                  SharedProgress& progress) {
  if (!same(entries)) {
    stop();
    return std::nullopt;
  }
  State& s = *state_;
  std::size_t count = entries.size();
  s.scanning.tally.hand_over(progress);
  // Each chunk goes as soon as it is settled: the records it held move into the proof.
  Settled settled(s.scanning.proof, entries.size());
  s.landed.settle(count, s.workers, [&](std::size_t from, std::size_t to) {
    // The look-ahead's copy of each entry is about to go: the proof keeps its texts.
    for (std::size_t i = from; i < to; ++i) settled.add(entries[i], s.outcome(i), &s.entry(i));
    s.drop_chunk(from / State::kChunk);
    s.room.release_below(to / State::kChunk * sizeof(State::Chunk));
  });
  state_.reset();
  return settled.result();
}

}  // namespace update::cache
