// The upload thread: every five seconds, while the outbox holds anything, one pass that
// sends the oldest events of the trusted device and deletes what the backend has taken.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "device.hpp"
#include "settings.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "telemetry.hpp"
#include "telemetry/record.hpp"

namespace telemetry {
namespace fs = std::filesystem;
namespace json = support::json;

std::atomic<bool> STARTED{false};

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// 1-4. Diagnostics on and a trusted device of the built-in backend.
std::optional<Trusted> allowed() {
  auto s = settings::load();
  if (!s || !s->diagnosticsEnabled) return std::nullopt;
  return trusted_device();
}

// 5-6. The final ".json" files, oldest first (the 20-digit time prefix sorts).
std::expected<std::vector<fs::path>, std::error_code> listed(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  std::vector<fs::path> out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json") out.push_back(it->path());
  if (ec) return std::unexpected(ec);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<fs::path>> candidates() {
  auto folder = directory();
  if (!folder) return std::nullopt;
  auto files = listed(*folder);
  if (!files) return std::nullopt;
  return std::move(*files);
}

struct Batch {
  std::vector<fs::path> files;
  json::Value events = json::Value::array();
};

enum class Verdict { collect, skip, discard, stop };

// 7.1-7.8 for one file. Only regular files are read, without following a link and
// without waiting: a FIFO named like an event must not hold the thread for ever.
Verdict examine(const fs::path& file, const std::string& device_id, std::uint64_t at, Event& out) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Verdict::stop;
  if (S_ISLNK(st.st_mode)) return Verdict::skip;
  if (::stat(file.c_str(), &st) != 0) return Verdict::stop;
  if (!S_ISREG(st.st_mode)) return Verdict::skip;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return Verdict::discard;
  auto bytes = support::files::read(file, kMaxFileBytes, support::files::Links::Refuse);
  if (!bytes) return bytes.error() == std::errc::file_too_large ? Verdict::discard : Verdict::skip;
  auto envelope = parse_envelope(*bytes);
  if (!envelope) return Verdict::discard;
  std::uint64_t occurred = envelope->event.occurredAtMs;
  if (at > occurred && at - occurred > kWeekMs) return Verdict::discard;
  if (envelope->deviceId != device_id) return Verdict::skip;
  out = std::move(envelope->event);
  return Verdict::collect;
}

// 7. At most 256 files looked at, at most 32 events taken; none when the pass must end.
std::optional<Batch> collect(const std::vector<fs::path>& files, const std::string& device_id, const Clock& clock) {
  Batch batch;
  std::size_t looked = 0;
  for (const auto& file : files) {
    if (looked++ == kFilesPerPass || batch.files.size() == kEventsPerPass) break;
    Event event;
    switch (examine(file, device_id, clock.wall_now(), event)) {
      case Verdict::stop: return std::nullopt;
      case Verdict::skip: break;
      case Verdict::discard: remove_quietly(file); break;
      case Verdict::collect:
        batch.files.push_back(file);
        batch.events.push_back(to_json(event));
        break;
    }
  }
  return batch;
}

// 9-10. One request; none when it got no whole reply.
std::optional<int> send(const Trusted& trusted, Batch& batch) {
  json::Value body = json::Value::object();
  body["events"] = std::move(batch.events);
  auto reply = device::wire(trusted.base, "/api/auth/devices/" + trusted.record.deviceId + "/telemetry",
                            device::Method::POST, trusted.record.secret, body);
  if (!reply) return std::nullopt;
  return reply->status;
}

bool deleting(int status) {
  return std::find(std::begin(kDeletingStatuses), std::end(kDeletingStatuses), status) !=
         std::end(kDeletingStatuses);
}

}  // namespace

bool flush(const Clock& clock) {
  // The outbox is looked at before the settings and the keyring: where it cannot be
  // watched, an idle launcher passes every five seconds, and a pass with nothing to send
  // must not ask the keyring. Each of these steps can only end the pass, so their order
  // changes nothing it does.
  auto files = candidates();
  if (!files || files->empty()) return false;
  auto trusted = allowed();
  if (!trusted) return false;
  auto batch = collect(*files, trusted->record.deviceId, clock);
  if (!batch || batch->files.empty()) return false;
  auto status = send(*trusted, *batch);
  if (!status) return false;
  // 11.
  if (deleting(*status))
    for (const auto& file : batch->files) remove_quietly(file);
  return true;
}

namespace {

// The watched folder is no longer the one at its path (moved, deleted or unmounted), or
// its watch was dropped: arrivals at the path would go unseen.
constexpr std::uint32_t kLostSight = IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;

bool lost_sight(const char* events, std::size_t length) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
    if (e->mask & kLostSight) return true;
    at += sizeof(inotify_event) + e->len;
  }
  return false;
}

}  // namespace

void await_outbox(std::chrono::milliseconds backstop) {
  // The watches see only the data root and the outbox: a folder above them moved, or a
  // data root link pointed elsewhere, is never told, so the wait gives way after the
  // backstop and the next pass looks at the path again.
  const auto deadline = std::chrono::steady_clock::now() + backstop;
  auto folder = directory();
  if (!folder) return;
  support::Fd watch(::inotify_init1(IN_CLOEXEC));
  if (watch.fd < 0) return;
  constexpr std::uint32_t kWatched = IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  for (;;) {
    // The data root too: the first event creates the outbox, and one removed and made
    // again needs a new watch. A root that has gone leaves the plain pause.
    if (::inotify_add_watch(watch.fd, folder->parent_path().c_str(), kWatched) < 0) return;
    // Watched before it is looked at, so a file that lands in between still wakes the read.
    // Only a missing outbox is left to the root's watch; any other failure (the user's
    // watches used up) leaves the plain pause.
    if (::inotify_add_watch(watch.fd, folder->c_str(), kWatched) < 0 && errno != ENOENT) return;
    auto files = listed(*folder);
    if (files ? !files->empty() : files.error() != std::errc::no_such_file_or_directory) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{.fd = watch.fd, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (polled == 0) return;
    if (polled < 0 && errno != EINTR) return;
    if (polled < 0) continue;
    // Any other change under the watches, a lost event included, means looking again.
    const ssize_t n = ::read(watch.fd, events, sizeof events);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && lost_sight(events, static_cast<std::size_t>(n))) return;
  }
}

std::thread spawn(Loop loop) {
  if (!loop.wait) loop.wait = [] { await_outbox(); };
  if (!loop.sleep)
    loop.sleep = [](std::chrono::seconds pause) {
      std::this_thread::sleep_for(pause);
      return true;
    };
  return std::thread([loop = std::move(loop)] {
    do {
      try {
        flush(loop.clock);
      } catch (const std::exception&) {
        // A pass that throws (out of memory) is a pass that did not run; the next one will.
      }
      try {
        loop.wait();
      } catch (const std::exception&) {
        // A wait that could not be set up leaves the plain pause.
      }
    } while (loop.sleep(kPause));
  });
}

bool start() {
  if (STARTED.exchange(true)) return true;
  try {
    spawn().detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace telemetry
