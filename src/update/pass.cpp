#include "update/pass.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "network.hpp"
#include "platform.hpp"
#include "support/ascii.hpp"
#include "support/background.hpp"
#include "support/files.hpp"
#include "update/atomic.hpp"
#include "update/download.hpp"
#include "update/path_policy.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;
using Step = std::expected<void, std::string>;

// The client of a pass: one for the manifest and every object download.
const network::ClientOptions kClientOptions{
    .total_timeout = std::chrono::seconds(90),
    .connect_timeout = std::chrono::seconds(12),
    .keepalive = std::chrono::seconds(30),
    .max_idle = 8,
};

// Everything one pass has established so far, handed from step to step.
struct Pass {
  const fs::path& root;
  const ReleaseSettings& settings;
  SharedProgress& progress;
  cache::Proof& proof;
  const Seams& seams;

  std::optional<network::Client> client = {};
  std::string body = {};                 // the fetched envelope's bytes
  SignedText envelope = {};              // the new release as read, until it is checked
  EnvelopeText target = {};              // ... as written once: checked, compared and recorded
  Manifest manifest = {};                // ... and as authenticated
  // The installed release: the new one itself when the receipt holds exactly its text.
  std::optional<EnvelopeText> receipt_own = {};
  std::optional<Manifest> installed_own = {};
  const EnvelopeText* receipt = nullptr;
  const Manifest* installed = nullptr;
  std::vector<Entry> changed = {};       // to (re)write, in manifest order
  std::vector<Entry> obsolete = {};      // managed files of the installed release no longer listed
  std::vector<Change> changes = {};      // the journal's records

  // Written ahead while the scan runs (the receipt whole once the new envelope has
  // passed its check, both journal records up to their change lists once the receipt
  // is read), named at their own steps. The jobs come after what they use, so they end
  // before it goes; what the reading left is handed back before the receipt is written.
  std::optional<Prewrite> journal_ahead = {};
  std::optional<Prewrite> receipt_ahead = {};
  std::optional<Prewrite> commit_ahead = {};
  support::Background<void> dropped = {};
  support::Background<void> receipt_written = {};
  support::Background<void> ahead = {};
  // The scan begun on the installed release's entries while the new one is fetched.
  cache::Lookahead lookahead = {};
  // The asset index, written ahead beside the steps after the scan for a caller that saves it.
  bool draft_index = false;
  support::Background<cache::Proof::Draft> index_draft = {};
};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

using support::ascii::lower;

void sleep_for(const Pass& p, std::chrono::milliseconds d) {
  if (p.seams.sleep) p.seams.sleep(d);
  else std::this_thread::sleep_for(d);
}

void step_hook(const Pass& p, std::string_view name) {
  if (p.seams.step) p.seams.step(name);
}

std::string staged(std::size_t i) { return std::string(kStagingDir) + "/" + std::to_string(i) + ".part"; }
std::string part_of(const Entry& e) { return std::string(kDownloadsDir) + "/" + e.sha256 + ".part"; }

// A folder under the root, made with mode 0777 (before the umask) when missing.
Step make_folder(const Pass& p, std::string_view rel, const char* text) {
  auto path = safe(p.root, rel);
  if (!path) return fail(path.error());
  if (::mkdir(path->c_str(), 0777) == 0) return {};
  struct stat st {};
  if (errno == EEXIST && ::lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(text);
}

// Everything written ahead is on disk, as far as it could be written.
void written_ahead(const Pass& p) {
  p.ahead.wait();
  p.receipt_written.wait();
}

// One journal record, from its early write when there is one.
Step write_journal_file(Pass& p, std::optional<Prewrite>& early, bool committed) {
  auto path = safe(p.root, kJournalPath);
  if (!path) return fail(path.error());
  written_ahead(p);
  if (early) return early->finish(journal_tail(p.changes, committed));
  return save_journal(*path, p.receipt, p.target, p.changes, committed);
}

// What is known of the state files goes to disk while the scan runs. Only unnamed
// files are written here; nothing is named before its step.
void write_receipt_ahead(Pass& p) {
  auto receipt = safe(p.root, kReceiptPath);
  if (!receipt) return;  // the step that writes it names the problem
  p.receipt_ahead.emplace(*receipt, std::vector<std::string_view>{p.target.bytes});
  p.receipt_written = support::Background<void>([&p] {
    p.dropped.wait();
    p.receipt_ahead->write_head();
  });
}

void write_journals_ahead(Pass& p) {
  auto journal = safe(p.root, kJournalPath);
  if (!journal) return;
  p.journal_ahead.emplace(*journal, journal_head(p.receipt, p.target));
  p.commit_ahead.emplace(*journal, journal_head(p.receipt, p.target));
  // The two records go to disk side by side: the flushes, not the copying, take the time.
  p.ahead = support::Background<void>([&p] {
    support::Background<void> commit_record([&p] { p.commit_ahead->write_head(); });
    p.journal_ahead->write_head();
    commit_record.wait();
  });
}

// ------------------------------------------------------------------ the steps

// 1.
Step reset_progress(Pass& p) {
  p.progress.update([](Progress& v) {
    v = Progress{};
    v.phase = kCheckingPhase;
    v.message = kCheckingMessage;
  });
  return {};
}

// 2.
Step require_secure_url(Pass& p) {
  if (!secure_url(p.settings.manifest_url)) return fail(kInsecureReleaseUrl);
  return {};
}

// 3.
Step make_state_folder(Pass& p) { return make_folder(p, kStateDir, kStateFolderFailed); }

// 4.
Step recover_interrupted(Pass& p) { return recover(p.root, p.settings); }

// The scan's threads, at most four and one when the system does not say.
std::size_t scan_workers() {
  unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : std::min(cpus, kPassWorkers);
}

// Before 5: once recovery has put the files back, the installed release's files are
// examined while the new envelope is fetched and checked; step 12 takes that work over
// when the new release lists the same files, and drops it otherwise.
Step look_ahead(Pass& p) {
  if (auto receipt = safe(p.root, kReceiptPath))
    p.lookahead.start(p.root, std::move(*receipt), kReceiptLimit, scan_workers(), p.proof);
  return {};
}

// 5.
Step build_client(Pass& p) {
  auto client = network::client(kClientOptions);
  if (!client) return fail(kClientFailed);
  p.client.emplace(std::move(*client));
  return {};
}

// One try of step 6.
Step fetch_once(Pass& p) {
  network::Request request{.method = "GET",
                           .url = p.settings.manifest_url,
                           .headers = {{"Cache-Control", "no-cache"}},
                           .max_body = kManifestLimit};
  auto reply = network::blocking_send(*p.client, request);
  long status = reply ? reply->status : reply.error().status;
  if (status == 0) return fail(kNoUpdateServer);  // no head arrived
  if (status < 200 || status > 299) return fail(kManifestStatusHead + std::to_string(status));
  if (!reply) return fail(reply.error().kind == network::ErrorKind::TooLarge ? kManifestTooLarge : kManifestCut);
  p.body = std::move(reply->body);
  return {};
}

// 6.
Step fetch_manifest(Pass& p) {
  for (int attempt = 1;; ++attempt) {
    auto r = fetch_once(p);
    if (r || attempt == kManifestTries) return r;
    sleep_for(p, kManifestBackoff * attempt);
  }
}

// 7.
Step parse_envelope(Pass& p) {
  auto envelope = read_signed(std::move(p.body));
  if (!envelope) return fail(kBadSignedManifest);
  p.envelope = std::move(*envelope);
  // The bytes are read; their buffer goes, unless it is now the text. (Assigning an empty
  // string would keep it: a short string is copied into the room already there.)
  std::string().swap(p.body);
  return {};
}

// 8. The envelope is written out once; its parsed value is no longer needed after.
Step authenticate_manifest(Pass& p) {
  auto manifest = authenticated(p.envelope, p.settings);
  p.target = std::move(p.envelope.text);
  if (manifest) p.lookahead.keep_if_same(manifest->files);
  // What the reading built and no longer needs (a whole tree, for an envelope of an
  // unusual shape; a look-ahead at other files) goes back beside the steps that follow
  // rather than before them.
  p.dropped = support::Background<void>([] { ::malloc_trim(0); });
  if (!manifest) return fail(manifest.error());
  p.manifest = std::move(*manifest);
  write_receipt_ahead(p);
  return {};
}

// 9. A receipt that holds exactly the new envelope's text reads back as that envelope,
// which has just authenticated: it is not parsed and checked a second time.
Step read_installed_receipt(Pass& p) {
  auto path = safe(p.root, kReceiptPath);
  if (!path) return fail(path.error());
  if (auto same = support::files::holds(*path, p.target.bytes, support::files::Links::Refuse); same && *same) {
    p.receipt = &p.target;
    p.installed = &p.manifest;
    return {};
  }
  auto bytes = support::files::read(*path, kReceiptLimit, support::files::Links::Refuse);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return {};
    return fail(kReceiptUnavailable);
  }
  auto envelope = read_signed(std::move(*bytes));
  std::string().swap(*bytes);
  if (!envelope) return fail(kBadReceipt);
  auto manifest = authenticated(*envelope, p.settings);
  p.receipt_own = std::move(envelope->text);
  if (!manifest) return fail(manifest.error());
  p.installed_own = std::move(*manifest);
  p.receipt = &*p.receipt_own;
  p.installed = &*p.installed_own;
  return {};
}

// 10. Equal canonical bytes are equal values, whatever the key order.
Step refuse_rollback(Pass& p) {
  if (!p.installed) return {};
  const Manifest& now = *p.installed;
  if (p.manifest.sequence < now.sequence ||
      (p.manifest.sequence == now.sequence &&
       (p.manifest.version != now.version || p.target.canonical() != p.receipt->canonical())))
    return fail(kRollbackRefused);
  return {};
}

// 11.
Step report_release(Pass& p) {
  p.progress.update([&](Progress& v) {
    v.version = p.manifest.version;
    v.totalFiles = p.manifest.files.size();
  });
  return {};
}

// 12.
Step scan_installation(Pass& p) {
  write_journals_ahead(p);
  auto changed = p.lookahead.take_over(p.manifest.files, p.progress);
  if (!changed) changed = cache::scan(p.root, p.manifest.files, p.progress, scan_workers(), p.proof);
  if (!*changed) return fail(changed->error());
  p.changed = std::move(**changed);
  // Nothing to stage or place: no later step changes the proof, so the asset index can
  // be written now, while the steps that follow run; the caller names it when it saves
  // the proof.
  if (p.draft_index && p.changed.empty())
    p.index_draft =
        support::Background<cache::Proof::Draft>([&proof = p.proof, &root = p.root] { return proof.draft(root); });
  return {};
}

// 13. Compared without letter case: a path that only changed its case stays.
Step list_obsolete(Pass& p) {
  if (!p.installed || p.installed == &p.manifest) return {};
  std::unordered_set<std::string> current;
  for (const Entry& e : p.manifest.files) current.insert(lower(e.path));
  for (const Entry& e : p.installed->files)
    if (e.mode == kManaged && !current.contains(lower(e.path))) p.obsolete.push_back(e);
  return {};
}

// 14.
Step fresh_staging(Pass& p) {
  auto staging = safe(p.root, kStagingDir);
  if (!staging) return fail(staging.error());
  std::error_code ec;
  fs::remove_all(*staging, ec);  // does not follow links; the guard refused one anyway
  if (ec) return fail(kStagingCleanFailed);
  auto backup = safe(p.root, kBackupDir);
  if (!backup) return fail(backup.error());
  fs::create_directories(*backup, ec);
  if (ec) return fail(kStagingFailed);
  return {};
}

// 15.
Step report_changes(Pass& p) {
  std::uint64_t bytes = 0;
  for (const Entry& e : p.changed) bytes += e.size;
  p.progress.update([&](Progress& v) {
    v.changedFiles = p.changed.size();
    v.totalBytes = bytes;
  });
  return {};
}

// 16.
Step start_downloading(Pass& p) {
  phase(p.progress, kDownloadingPhase, kDownloadingMessage);
  return {};
}

// 17.
Step make_downloads_folder(Pass& p) { return make_folder(p, kDownloadsDir, kDownloadsFolderFailed); }

// 18.
Step download_changed(Pass& p) { return download::batch(p.root, *p.client, p.changed, p.progress, p.seams.sleep); }

// 19. Managed files are linked (they are renamed into place later); seeds are copied,
// so a seed the player then edits never shares its inode with the download cache.
Step stage_downloads(Pass& p) {
  for (std::size_t i = 0; i < p.changed.size(); ++i) {
    const Entry& e = p.changed[i];
    auto from = safe(p.root, part_of(e));
    if (!from) return fail(from.error());
    auto to = safe(p.root, staged(i));
    if (!to) return fail(to.error());
    if (e.mode == kManaged && ::link(from->c_str(), to->c_str()) == 0) continue;
    if (!support::files::copy(*from, *to)) return fail(kStageCopyFailed);
  }
  return {};
}

// 20.
Step start_verifying(Pass& p) {
  phase(p.progress, kVerifyingPhase, kVerifyingMessage);
  return {};
}

// 21.
Step verify_staged(Pass& p) {
  for (std::size_t i = 0; i < p.changed.size(); ++i) {
    const Entry& e = p.changed[i];
    auto path = safe(p.root, staged(i));
    if (!path) return fail(path.error());
    auto before = cache::stamp(*path);
    if (!before) return fail(before.error());
    auto same = matches(*path, e);
    if (!same) return fail(same.error());
    auto after = cache::stamp(*path);
    if (!after) return fail(after.error());
    if (!*same || *after != *before) return fail(kStagedMismatch);
    p.proof.remember(e, *before);
  }
  return {};
}

// 22. One record per managed file the change set may replace, create or delete.
Step back_up(Pass& p) {
  auto record = [&](const Entry& e) -> Step {
    auto target = safe(p.root, e.path);
    if (!target) return fail(target.error());
    struct stat st {};
    if (::lstat(target->c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(kTargetNotFile);
      p.changes.push_back({e.path, std::nullopt});
      return {};
    }
    if (!S_ISREG(st.st_mode)) return fail(kTargetNotFile);
    std::string backup = std::string(kBackupPrefix) + std::to_string(p.changes.size());
    auto copy = safe(p.root, backup);
    if (!copy) return fail(copy.error());
    if (!support::files::copy(*target, *copy)) return fail(kBackupFailed);
    p.changes.push_back({e.path, std::move(backup)});
    return {};
  };
  for (const Entry& e : p.changed)
    if (e.mode == kManaged)
      if (auto r = record(e); !r) return r;
  for (const Entry& e : p.obsolete)
    if (auto r = record(e); !r) return r;
  return {};
}

// 23.
Step write_journal_before_apply(Pass& p) {
  if (auto r = write_journal_file(p, p.journal_ahead, false); !r) return r;
  step_hook(p, "journal");
  return {};
}

// 24.
Step start_applying(Pass& p) {
  phase(p.progress, kApplyingPhase, kApplyingMessage);
  return {};
}

// 25. A failed apply is undone at once from the journal just written.
Step apply_changes(Pass& p) {
  written_ahead(p);
  auto applied = p.receipt_ahead ? apply(p.root, p.changed, p.obsolete, *p.receipt_ahead, p.proof, p.seams.step)
                                 : apply(p.root, p.changed, p.obsolete, p.target, p.proof, p.seams.step);
  if (applied) return {};
  if (!recover(p.root, p.settings)) return fail(kApplyAndRollbackFailed);
  return fail(applied.error());
}

// 26. Until this write lands the journal says "not committed", so recovery undoes all.
Step commit(Pass& p) {
  if (!write_journal_file(p, p.commit_ahead, true)) {
    if (auto r = recover(p.root, p.settings); !r) return r;
    return fail(kCommitFailed);
  }
  step_hook(p, "committed");
  return {};
}

// 27.
Step remove_journal(Pass& p) {
  auto path = safe(p.root, kJournalPath);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0) return fail(kCommitUnfinished);
  step_hook(p, "journal-removed");
  return {};
}

// 28.
Step remove_staging(Pass& p) {
  auto staging = safe(p.root, kStagingDir);
  if (!staging) return fail(staging.error());
  std::error_code ec;
  fs::remove_all(*staging, ec);
  if (ec) return fail(kStagingRemoveFailed);
  return {};
}

// 29. Parts that were not used stay for a later pass.
Step drop_used_downloads(Pass& p) {
  for (const Entry& e : p.changed)
    if (auto part = safe(p.root, part_of(e))) ::unlink(part->c_str());
  return {};
}

// 30. Also when nothing changed: the Java runtime's programs must be runnable.
Step allow_runtime_programs(Pass& p) {
  for (const Entry& e : p.manifest.files) {
    if (!e.path.starts_with(kRuntimePrograms) && e.path != kSpawnHelper) continue;
    auto target = safe(p.root, e.path);
    if (!target) return fail(target.error());
    if (auto r = platform::executable(*target); !r) return fail(r.error());
  }
  return {};
}

// 31.
Step ready(Pass& p) {
  phase(p.progress, kReadyPhase, kReadyMessage);
  return {};
}

using StepFn = Step (*)(Pass&);
constexpr StepFn kSteps[] = {
    reset_progress,          // 1
    require_secure_url,      // 2
    make_state_folder,       // 3
    recover_interrupted,     // 4
    look_ahead,
    build_client,            // 5
    fetch_manifest,          // 6
    parse_envelope,          // 7
    authenticate_manifest,   // 8
    read_installed_receipt,  // 9
    refuse_rollback,         // 10
    report_release,          // 11
    scan_installation,       // 12
    list_obsolete,           // 13
    fresh_staging,           // 14
    report_changes,          // 15
    start_downloading,       // 16
    make_downloads_folder,   // 17
    download_changed,        // 18
    stage_downloads,         // 19
    start_verifying,         // 20
    verify_staged,           // 21
    back_up,                 // 22
    write_journal_before_apply,  // 23
    start_applying,          // 24
    apply_changes,           // 25
    commit,                  // 26
    remove_journal,          // 27
    remove_staging,          // 28
    drop_used_downloads,     // 29
    allow_runtime_programs,  // 30
    ready,                   // 31
};

// The steps in order. What a pass leaves to free (its lists, the envelopes' texts, the
// early-written files, whose blocks the file system gives back at their last close)
// goes to `teardown` when there is one, so the caller can save the proof meanwhile.
std::expected<std::string, std::string> run_steps(const fs::path& root, const ReleaseSettings& settings,
                                                  SharedProgress& progress, cache::Proof& proof, const Seams& seams,
                                                  support::Background<void>* teardown,
                                                  support::Background<cache::Proof::Draft>* draft) {
  std::unique_ptr<Pass> p(new Pass{root, settings, progress, proof, seams});
  p->draft_index = draft != nullptr;
  std::expected<std::string, std::string> result;
  for (StepFn step : kSteps)
    if (auto r = step(*p); !r) {
      result = std::unexpected(r.error());
      break;
    }
  if (result) result = p->manifest.version;
  if (draft) *draft = std::move(p->index_draft);
  if (teardown) {
    auto held = std::make_shared<std::unique_ptr<Pass>>(std::move(p));
    *teardown = support::Background<void>([held] { held->reset(); });
  }
  return result;
}

}  // namespace

std::expected<std::string, std::string> reconcile_inner(const fs::path& root, const ReleaseSettings& settings,
                                                        SharedProgress& progress, cache::Proof& proof,
                                                        const Seams& seams) {
  return run_steps(root, settings, progress, proof, seams, nullptr, nullptr);
}

std::expected<cache::Proof, std::string> prepare(const fs::path& root, const ReleaseSettings& settings,
                                                 SharedProgress& progress, bool full, const Seams& seams) {
  cache::Proof proof(root, full, seams.clock ? seams.clock : cache::Clock(cache::now));
  support::Background<cache::Proof::Draft> draft;
  support::Background<void> teardown;  // both end before this returns
  auto version = run_steps(root, settings, progress, proof, seams, &teardown, &draft);
  if (!version) {
    phase(progress, kFailedPhase, version.error());
    return std::unexpected(version.error());
  }
  proof.version = std::move(*version);
  proof.save(root, draft.started() ? std::optional(draft.get()) : std::nullopt);
  return proof;
}

std::expected<std::string, std::string> reconcile(const fs::path& root, const ReleaseSettings& settings,
                                                  SharedProgress& progress, const Seams& seams) {
  auto proof = prepare(root, settings, progress, true, seams);
  if (!proof) return std::unexpected(proof.error());
  return proof->version;
}

}  // namespace update
