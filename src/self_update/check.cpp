#include "self_update/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "build_settings.hpp"
#include "self_update/files.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"

namespace self_update {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;

// Runs `work` on the blocking pool and waits for it; nothing when it ended abnormally
// (it threw, or the pool dropped it).
template <typename Work>
auto on_blocking(support::Runtime& pools, Work work) -> std::optional<decltype(work())> {
  using Result = decltype(work());
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  pools.blocking.post([promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

std::string origin() {
  std::string_view base = config::api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

bool server_error(long status) { return status >= 400 && status <= 599; }

bool valid_utf8(const std::string& name) {
  try {
    (void)json::Value(name).dump();
    return true;
  } catch (...) {
    return false;
  }
}

// ---- the check ----

std::expected<std::string, std::string> fetch_feed(const network::Client& client) {
  auto url = support::url::parse(origin() + std::string(kFeedPath));
  if (!url) return std::unexpected(kFeedUnavailable);
  network::Request request{.url = *url, .max_body = kFeedLimit};
  auto reply = client.perform(request);
  if (!reply) {
    const auto& e = reply.error();
    // The time-out is the client's, wherever in the reply it ran out.
    if (server_error(e.status) || e.kind == network::ErrorKind::Timeout) return std::unexpected(kFeedUnavailable);
    if (e.kind == network::ErrorKind::TooLarge) return std::unexpected(kFeedTooLarge);
    if (e.status != 0) return std::unexpected(kFeedReadFailed);  // the status line came, the rest did not
    return std::unexpected(kFeedUnavailable);
  }
  if (server_error(reply->status)) return std::unexpected(kFeedUnavailable);
  return std::move(reply->body);
}

using Checked = std::pair<Envelope, Manifest>;

std::expected<Checked, std::string> check_blocking(const Seams& seams) {
  // 1. Where the receipt lives, and the client.
  auto dir = root();
  if (!dir) return std::unexpected(dir.error());
  auto c = client(seams);
  if (!c) return std::unexpected(c.error());
  // 2-3. The feed, capped.
  auto body = fetch_feed(*c);
  if (!body) return std::unexpected(body.error());
  // 4. Its envelope.
  auto envelope = read_envelope(*body);
  if (!envelope) return std::unexpected(kBadManifest);
  // 5. Signed, and no step back from what was accepted before.
  auto seen = receipt(*dir);
  if (!seen) return std::unexpected(seen.error());
  auto manifest = verify(*envelope, config::version, *seen);
  if (!manifest) return std::unexpected(manifest.error());
  // 6. The receipt only grows, and it grows before anything is downloaded.
  if (auto w = bytes(*dir / kReceiptFile, write_receipt({manifest->sequence, manifest->version})); !w)
    return std::unexpected(w.error());
  return Checked{std::move(*envelope), std::move(*manifest)};
}

// ---- the download ----

struct Order {
  Envelope envelope;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// Streams the installer into `file`, at most size + 1 bytes; the bytes written.
std::expected<std::uint64_t, std::string> fetch_installer(const network::Client& client, const Order& order,
                                                          int file) {
  auto url = support::url::parse(order.url);
  if (!url) return std::unexpected(kInstallerUnavailable);
  std::uint64_t written = 0;
  bool write_failed = false;
  network::Request request{.url = *url, .max_body = static_cast<std::size_t>(order.size + 1)};
  request.refuse_declared_over_max = false;  // copy up to the cap; the count decides
  // An error status stops before its body can reach the file.
  request.on_head = [](const network::Response& head) { return !server_error(head.status); };
  request.on_body = [&](std::string_view piece) {
    std::size_t done = 0;
    bool ok = support::files::write_all(file, piece, &done).has_value();
    written += done;
    write_failed = !ok;
    return ok;
  };
  auto reply = client.perform(request);
  if (write_failed) return std::unexpected(kDownloadCut);
  if (!reply) {
    const auto& e = reply.error();
    if (server_error(e.status) || e.status == 0) return std::unexpected(kInstallerUnavailable);
    if (e.kind == network::ErrorKind::TooLarge) return std::unexpected(kShaMismatch);
    return std::unexpected(kDownloadCut);
  }
  return written;
}

std::expected<fs::path, std::string> download_blocking(const Order& order, const Seams& seams) {
  // 1-2. The feed once more, against the receipt as it is now.
  auto dir = root();
  if (!dir) return std::unexpected(dir.error());
  auto seen = receipt(*dir);
  if (!seen) return std::unexpected(seen.error());
  auto key = update_key();
  if (!key) return std::unexpected(key.error());
  if (auto m = verify_policy(order.envelope, config::version, *seen, *key, false); !m)
    return std::unexpected(m.error());

  // 3. A fresh job folder.
  fs::path job = *dir / (std::string(kJobPrefix) + support::uuid::v4());
  if (::mkdir(job.c_str(), 0777) != 0) return std::unexpected(kJobFailed);

  // 4. The file it arrives in.
  fs::path partial = job / kPartialFile;
  support::Fd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.fd < 0) return std::unexpected(kPartialFailed);

  // 5-6. The body, capped at one byte more than signed.
  auto c = client(seams, Fetch::installer);
  if (!c) return std::unexpected(c.error());
  auto written = fetch_installer(*c, order, file.fd);
  if (!written) return std::unexpected(written.error());

  // 7. On the disk.
  if (::fsync(file.fd) != 0) return std::unexpected(kFlushFailed);
  if (::close(file.release()) != 0) return std::unexpected(kFlushFailed);

  // 8-9. Exactly the signed bytes.
  if (*written != order.size) return std::unexpected(kShaMismatch);
  auto digest = hash(partial);
  if (!digest) return std::unexpected(digest.error());
  if (digest->first != order.size || digest->second != order.sha256) return std::unexpected(kShaMismatch);

  // 10-11. Staged beside the envelope it was checked against.
  if (std::rename(partial.c_str(), (job / kInstallerFile).c_str()) != 0)
    return std::unexpected(kRenameInstallerFailed);
  if (auto w = bytes(job / kEnvelopeFile, self_update::write_envelope(order.envelope)); !w) return std::unexpected(w.error());
  return job;
}

}  // namespace

json::Value to_json(const Status& s) {
  json::Value v = json::Value::object();
  v["available"] = s.available;
  v["version"] = s.version;
  v["mandatory"] = s.mandatory;
  v["automatic"] = s.automatic;
  v["message"] = s.message;
  return v;
}

std::expected<network::Client, std::string> client(const Seams& seams, Fetch fetch) {
  network::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  if (fetch == Fetch::feed) options.total_timeout = seams.timeout;
  else options.rate_floor = seams.installer_floor;
  options.https_only = true;
  options.roots_pem = seams.roots_pem;
  auto c = network::client(std::move(options));
  if (!c) return std::unexpected(kClientFailed);
  return std::move(*c);
}

std::expected<bool, std::string> unfinished_attempt(const fs::path& updater_root, const Envelope& envelope) {
  std::error_code ec;
  fs::directory_iterator it(updater_root, ec);
  if (ec) return std::unexpected(kHistoryListFailed);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(kHistoryListFailed);
    const fs::path entry = it->path();
    std::string name = entry.filename().string();
    if (!valid_utf8(name) || !name.starts_with(kJobPrefix)) continue;
    const fs::path job = entry / kJobFile, ready = entry / kReadyFile;
    for (const fs::path* p : {&entry, &job, &ready})
      if (auto s = safe(*p); !s) return std::unexpected(s.error());
    struct stat st {};
    if (::lstat(ready.c_str(), &st) == 0) continue;
    if (::lstat(job.c_str(), &st) != 0) continue;
    if (static_cast<std::uint64_t>(st.st_size) > kJobLimit) return std::unexpected(kHistoryDamaged);
    auto text = support::files::read(job, kJobLimit);
    if (!text) return std::unexpected(text.error() == std::errc::file_too_large ? kHistoryDamaged : kHistoryUnavailable);
    auto record = read_job(*text);
    if (!record) return std::unexpected(kHistoryDamaged);
    if (same_envelope(record->envelope, envelope)) return true;
  }
  if (ec) return std::unexpected(kHistoryListFailed);
  return false;
}

std::expected<Status, std::string> launcher_update_check(support::Runtime& pools, Runtime& runtime,
                                                         const Seams& seams) {
  // 1. Not while a download runs.
  {
    Held held(runtime);
    if (held.poisoned()) return std::unexpected(kLockPoisoned);
    if (held->busy) return std::unexpected(kBusy);
  }
  // 2. The feed, fetched and verified on the blocking pool.
  auto done = on_blocking(pools, [&seams] { return check_blocking(seams); });
  if (!done) return std::unexpected(kCheckAborted);
  if (!*done) return std::unexpected(done->error());
  auto& [envelope, manifest] = **done;
  // 3-5. What the page is told.
  Status status;
  status.available = manifest.version != config::version;
  status.version = manifest.version;
  status.mandatory = manifest.mandatory;
  auto dir = root();
  if (!dir) return std::unexpected(dir.error());
  auto unfinished = unfinished_attempt(*dir, envelope);
  if (!unfinished) return std::unexpected(unfinished.error());
  status.automatic = !*unfinished;
  status.message = !status.available ? kCurrentMessage : *unfinished ? kUnfinishedMessage : kAvailableMessage;
  // 6. Remembered; an earlier download no longer counts.
  Held held(runtime);
  if (held.poisoned()) return std::unexpected(kLockPoisoned);
  held->checked = std::move(**done);
  held->staged.reset();
  return status;
}

std::expected<std::string, std::string> launcher_update_download(support::Runtime& pools, Runtime& runtime,
                                                                 const Seams& seams) {
  // 1-2. The checked release, and the busy mark for the whole download.
  Order order;
  {
    Held held(runtime);
    if (held.poisoned()) return std::unexpected(kLockPoisoned);
    if (held->busy) return std::unexpected(kBusy);
    if (!held->checked) return std::unexpected(kNotChecked);
    const auto& [envelope, manifest] = *held->checked;
    order = Order{envelope, manifest.installerUrl, manifest.sha256, manifest.size};
    held->busy = true;
  }
  // 3. The download on the blocking pool.
  auto done = on_blocking(pools, [&order, &seams] { return download_blocking(order, seams); });
  std::expected<fs::path, std::string> result =
      done ? std::move(*done) : std::expected<fs::path, std::string>(std::unexpected(kDownloadAborted));
  // 4. Not busy any more; staged only after a good download.
  Held held(runtime);
  if (held.poisoned()) return std::unexpected(kLockPoisoned);
  held->busy = false;
  if (result) held->staged = *result;
  else held->staged.reset();
  // 5.
  if (!result) return std::unexpected(result.error());
  return std::string(kDownloaded);
}

}  // namespace self_update
