#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/files.hpp"
#include "support/url.hpp"
#include "update/path_policy.hpp"

namespace update::download {
namespace {

using Outcome = std::expected<void, std::string>;

constexpr mode_t kFileMode = 0666;  // before the umask

// Parts of at least kAloneBytes are flushed on their own; smaller ones wait for their
// flush in a group (see Waiting). The writeback of a part of at least kWritebackFrom
// starts while it arrives, every kWritebackStep and at the end of each range, so that
// its flush has little left to wait for; tiny parts are written out by the group's flush
// in one go.
constexpr std::uint64_t kAloneBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kWritebackFrom = 1024 * 1024;
constexpr std::uint64_t kWritebackStep = 4 * 1024 * 1024;

void wait(const Sleep& sleep, std::chrono::milliseconds delay) {
  if (sleep) sleep(delay);
  else std::this_thread::sleep_for(delay);
}

void add_downloaded(SharedProgress& progress, std::uint64_t bytes) {
  progress.update([&](Progress& p) { p.downloadedBytes += bytes; });
}

void take_downloaded(SharedProgress& progress, std::uint64_t bytes) {
  progress.update([&](Progress& p) { p.downloadedBytes -= std::min(p.downloadedBytes, bytes); });
}

bool create_empty(const std::filesystem::path& part) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

bool missing(const std::filesystem::path& part) {
  struct stat st {};
  return ::lstat(part.c_str(), &st) != 0 && errno == ENOENT;
}

// The part's length; nothing when its metadata cannot be read (missing included).
std::optional<std::uint64_t> length_of(const std::filesystem::path& part) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Plain decimal only; anything else counts as no declared length.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// One ranged request of the loop: checks the reply's head, streams the body into the
// part piece by piece, and keeps every byte that arrived before a failure.
class Attempt {
 public:
  Attempt(const Entry& entry, const std::filesystem::path& part, SharedProgress& progress,
          std::uint64_t& position, std::uint64_t end)
      : entry_(entry), part_(part), progress_(progress), position_(position), end_(end) {}
  ~Attempt() { close_part(); }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  Outcome run(const network::Client& client, const std::optional<support::url::Url>& url) {
    if (!url) return std::unexpected(kNoConnection);
    network::Request request;
    request.method = "GET";
    request.url = *url;
    request.headers = {{"Accept-Encoding", "identity"},
                       {"Range", "bytes=" + std::to_string(position_) + "-" + std::to_string(end_)}};
    // The expected length is checked here against the range; the client's cap stays out.
    request.max_body = std::numeric_limits<std::size_t>::max();
    request.refuse_declared_over_max = false;
    request.piece_size = kPiece;  // the client's receive buffer is the one copy of the body
    request.on_head = [this](const network::Response& head) { return on_head(head); };
    request.on_body = [this](std::string_view piece) { return on_body(piece); };

    auto result = network::blocking_send(client, request);
    if (!result && result.error().kind == network::ErrorKind::Stopped && failure_)
      return finish(std::move(*failure_));
    if (!head_accepted_) {
      // A reply cut inside its head still refuses by its status line.
      long status = result ? 0 : result.error().status;
      if (status != 0 && status != 200 && status != 206) return finish(kHttpStatusHead + std::to_string(status));
      return finish(kNoConnection);
    }
    if (!result) return finish(kConnectionCut);
    if (position_ != limit_) return finish(kTooShort);
    start_writeback();
    close_part();
    return {};
  }

 private:
  Outcome finish(std::string text) {
    close_part();
    return std::unexpected(std::move(text));
  }

  bool stop(std::string text) {
    failure_ = std::move(text);
    return false;
  }

  bool on_head(const network::Response& head) {
    std::uint64_t expected = 0;
    if (head.status == 206) {
      const std::string want = "bytes " + std::to_string(position_) + "-" + std::to_string(end_) + "/" +
                               std::to_string(entry_.size);
      auto range = network::header(head.headers, "Content-Range");
      if (!range || *range != want) return stop(kBadRange);
      expected = end_ - position_ + 1;
    } else if (head.status == 200) {
      // The whole object is coming: start it again from byte 0.
      if (position_ != 0) {
        take_downloaded(progress_, position_);
        position_ = 0;
      }
      expected = entry_.size;
    } else {
      return stop(kHttpStatusHead + std::to_string(head.status));
    }
    if (auto declared = network::header(head.headers, "Content-Length")) {
      auto length = decimal(*declared);
      if (length && *length != expected) return stop(kBadLength);
    }
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (position_ == 0 ? O_TRUNC : O_APPEND);
    fd_ = ::open(part_.c_str(), flags, kFileMode);
    if (fd_ < 0) return stop(kOpenFailed);
    limit_ = position_ + expected;
    written_back_ = position_;
    head_accepted_ = true;
    return true;
  }

  // A piece that would carry the part past the range is not written at all.
  bool on_body(std::string_view piece) {
    if (piece.size() > limit_ - position_) return stop(kTooLong);
    std::size_t done = 0;
    bool ok = support::files::write_all(fd_, piece, &done).has_value();
    // The position and the progress follow what reached the file.
    if (done > 0) {
      position_ += done;
      add_downloaded(progress_, done);
      if (position_ - written_back_ >= kWritebackStep) start_writeback();
    }
    return ok || stop(kWriteFailed);
  }

  // Hands what arrived since the last call to the disk, without waiting for it.
  void start_writeback() {
    if (entry_.size < kWritebackFrom || position_ == written_back_) return;
    ::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(position_ - written_back_),
                      SYNC_FILE_RANGE_WRITE);
    written_back_ = position_;
  }

  void close_part() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const Entry& entry_;
  const std::filesystem::path& part_;
  SharedProgress& progress_;
  std::uint64_t& position_;
  const std::uint64_t end_;
  std::uint64_t limit_ = 0;
  std::uint64_t written_back_ = 0;
  bool head_accepted_ = false;
  std::optional<std::string> failure_;
  int fd_ = -1;
};

// The part's check after its flush: success on a match; a mismatch deletes the part.
Outcome check(const Entry& entry, const std::filesystem::path& part) {
  auto same = matches(part, entry);
  if (!same) return std::unexpected(same.error());
  if (*same) return {};
  if (::unlink(part.c_str()) != 0) return std::unexpected(kMismatchDeleteFailed);
  return std::unexpected(kDigestMismatch);
}

// Flushes the finished part's data to stable storage, then checks it.
Outcome seal(const Entry& entry, const std::filesystem::path& part) {
  int fd = ::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kFlushFailed);
  bool flushed = ::fdatasync(fd) == 0;
  if (::close(fd) != 0) flushed = false;
  if (!flushed) return std::unexpected(kFlushFailed);
  return check(entry, part);
}

// Received parts of one worker waiting for their flush, in the order received. Each
// small part flushed by itself costs the file system a metadata write and a cache flush
// of its own; a group shares one.
class Waiting {
 public:
  static constexpr std::size_t kMaxParts = 32;
  static constexpr std::chrono::milliseconds kMaxWait{250};  // so completedFiles keeps moving

  // False when `next` should not join the group, which is then sealed first.
  bool takes(const Entry& next) const {
    return parts_.empty() ||
           (bytes_ + next.size < kAloneBytes && std::chrono::steady_clock::now() - since_ < kMaxWait);
  }
  bool full() const { return parts_.size() >= kMaxParts || bytes_ >= kAloneBytes; }
  bool empty() const { return parts_.empty(); }

  void add(const Entry& entry, std::filesystem::path part) {
    if (parts_.empty()) since_ = std::chrono::steady_clock::now();
    parts_.emplace_back(&entry, std::move(part));
    bytes_ += entry.size;
  }

  // Flushes every part (one alone by itself, a group with one flush of their file
  // system), then checks and counts each in order. The first failure is the result;
  // the parts after it are neither checked nor counted.
  Outcome seal(const std::function<void(const Entry&)>& count) {
    Parts parts = std::exchange(parts_, {});
    bytes_ = 0;
    if (parts.size() == 1) {
      auto sealed = download::seal(*parts[0].first, parts[0].second);
      if (sealed) count(*parts[0].first);
      return sealed;
    }
    // Every part is opened, the file system flushed once, every part closed again.
    std::vector<int> fds;
    fds.reserve(parts.size());
    for (const auto& [entry, part] : parts) {
      int fd = ::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    bool flushed = !fds.empty() && ::syncfs(fds.front()) == 0;
    std::size_t sealed = 0;
    for (int fd : fds) {
      if (::close(fd) != 0) flushed = false;
      if (flushed) ++sealed;
    }
    Outcome result;
    for (std::size_t i = 0; i < parts.size() && result; ++i) {
      if (i >= sealed) result = std::unexpected(kFlushFailed);
      else result = check(*parts[i].first, parts[i].second);
      if (result) count(*parts[i].first);
    }
    return result;
  }

 private:
  using Parts = std::vector<std::pair<const Entry*, std::filesystem::path>>;
  Parts parts_;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point since_{};
};

// Everything of one object before its flush: true when the part was
// received and waits for `seal`, false when it was complete and right already.
std::expected<bool, std::string> receive(const network::Client& client, const Entry& entry,
                                         const std::filesystem::path& part, SharedProgress& progress,
                                         const Sleep& sleep) {
  const std::uint64_t size = entry.size;

  if (size == 0 && missing(part) && !create_empty(part))
    return std::unexpected(kEmptyCreateFailed);

  auto complete = matches(part, entry);
  if (!complete) return std::unexpected(complete.error());
  if (*complete) {
    add_downloaded(progress, size);
    return false;
  }

  // A part that reached the full size without matching is worth nothing.
  std::uint64_t position = 0;
  if (length_of(part)) {
    auto length = length_of(part);
    if (!length) return std::unexpected(kCacheUnavailable);
    position = *length;
    if (position >= size) {
      if (::unlink(part.c_str()) != 0 && errno != ENOENT) return std::unexpected(kResetFailed);
      position = 0;
      // An empty object fetches no range, so its part must exist again for the flush.
      if (size == 0 && !create_empty(part)) return std::unexpected(kEmptyCreateFailed);
    }
  }
  add_downloaded(progress, position);

  const std::uint64_t last = size == 0 ? 0 : size - 1;
  std::uint64_t chunk = kFirstChunk;
  unsigned retries = 0;
  // A URL that does not parse fails each request like any request the client cannot send.
  std::optional<support::url::Url> url;
  if (auto parsed = support::url::parse(entry.url)) url = std::move(*parsed);
  while (position < size) {
    const std::uint64_t end = std::min(last, position + chunk - 1);
    auto got = Attempt(entry, part, progress, position, end).run(client, url);
    if (got) {
      retries = 0;
      chunk = std::min(2 * chunk, kMaxChunk);
      continue;
    }
    chunk = chunk / 2 > kMinChunk ? chunk / 2 : kMinChunk;
    if (++retries > kMaxRetries) return std::unexpected(got.error() + kGiveUpTail);
    phase(progress, kDownloadingPhase, kRetryMessageHead + std::to_string(retries) + kRetryMessageTail);
    wait(sleep, kRetryBase * (1u << retries));
  }
  return true;
}

}  // namespace

Outcome fetch(const network::Client& client, const Entry& entry, const std::filesystem::path& part,
              SharedProgress& progress, const Sleep& sleep) {
  auto received = receive(client, entry, part, progress, sleep);
  if (!received) return std::unexpected(received.error());
  if (!*received) return {};
  return seal(entry, part);
}

Outcome batch(const std::filesystem::path& root, const network::Client& client, const std::vector<Entry>& entries,
              SharedProgress& progress, const Sleep& sleep, const Stopped& stopped) {
  // The first entry of each object wins; the others share its download.
  std::vector<const Entry*> kept;
  std::unordered_map<std::string_view, std::uint64_t> sharing;
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (sharing[e.sha256]++ == 0) {
      kept.push_back(&e);
      total += e.size;
    }
  }
  progress.update([&](Progress& p) {
    p.totalBytes = total;
    p.message = kParallelMessage;
  });

  std::atomic<std::size_t> next{0};
  std::atomic<bool> abort{false};
  std::mutex error_mu;
  std::optional<std::string> first_error;
  auto fail = [&](std::string text) {
    abort.store(true, std::memory_order_release);
    std::lock_guard lock(error_mu);
    if (first_error) return;
    first_error = std::move(text);
    if (stopped) stopped();
  };

  auto count = [&](const Entry& entry) {
    const std::uint64_t n = sharing.at(entry.sha256);
    progress.update([&](Progress& p) { p.completedFiles += n; });
  };

  // Each object as `fetch` would do it, but a received part may wait for its flush
  // until a few more have joined it; it is counted after its own flush and check.
  auto worker = [&] {
    Waiting waiting;
    Outcome done;
    try {
      while (done && !abort.load(std::memory_order_acquire)) {
        std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= kept.size()) break;
        const Entry& entry = *kept[i];
        if (!waiting.takes(entry)) {
          done = waiting.seal(count);
          if (!done) break;
        }
        auto part = safe(root, std::string(kDownloadsFolder) + entry.sha256 + std::string(kPartSuffix));
        if (!part) {
          done = std::unexpected(part.error());
          break;
        }
        auto received = receive(client, entry, *part, progress, sleep);
        if (!received) {
          done = std::unexpected(received.error());
          break;
        }
        if (!*received) {
          count(entry);
          continue;
        }
        waiting.add(entry, std::move(*part));
        if (waiting.full()) done = waiting.seal(count);
      }
      // Parts received before the stop are finished first; a failure of theirs came first.
      if (!waiting.empty())
        if (auto sealed = waiting.seal(count); !sealed) done = std::move(sealed);
    } catch (const std::exception&) {
      // Out of memory and the like: the object fails, the thread does not take the process down.
      done = std::unexpected(kOpenFailed);
    }
    if (!done) fail(std::move(done.error()));
  };

  const std::size_t workers = std::min<std::size_t>(kept.size(), kMaxWorkers);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer threads share the same list
    }
  }
  if (workers > 0 && threads.empty()) worker();
  for (auto& t : threads) t.join();

  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace update::download
