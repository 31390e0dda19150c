/*
 * Keeps the on-disk journal of a release change, carries that change out, and settles one that was
 * left unfinished. A journal holds the previous and target envelopes, the changed paths with their
 * backups, and a committed flag; it is turned into text and parsed back here. `apply` moves files
 * into place and finishes the receipt last, but neither writes the journal nor undoes anything
 * when it fails. `recover` works only from a journal found on disk: it keeps the target release if
 * the journal is committed and the receipt agrees, and otherwise rolls the changes back. It
 * deletes the journal last, so an interrupted recovery can start over.
 */
#include "update/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "support/canonical.hpp"
#include "support/files.hpp"
#include "update/atomic.hpp"
#include "update/path_policy.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;

// The order matters: `read_journal` picks its fields by position, so 0 is previous and 3 is
// committed. A field marked false may be absent and its pointer must be tested before use; the
// others are dereferenced without a test.
constexpr json::Field kJournalFields[] = {{"previous", false}, {"target"}, {"changes"}, {"committed"}};
constexpr json::RecordSpec kJournalSpec{"Journal", kJournalFields, 4, json::Unknown::Skip};
constexpr json::Field kChangeFields[] = {{"path"}, {"backup", false}};
constexpr json::RecordSpec kChangeSpec{"Change", kChangeFields, 2, json::Unknown::Skip};

// A repeated key in the journal object itself or in one of its change objects.
bool repeated_in_records(const json::Noted& parsed, const json::Value& changes) {
  if (parsed.repeated_in(parsed.value)) return true;
  // Not a repeat, but not accepted either: `read_journal` reports the wrong type itself when it
  // reaches the changes.
  if (!changes.is_array()) return false;
  return std::any_of(changes.begin(), changes.end(), [&](const json::Value& c) { return parsed.repeated_in(c); });
}

// An envelope inside the parsed journal, moved out: it is not yet trusted and may be large.
std::expected<Envelope, std::string> take_envelope(const json::Noted& parsed, const json::Value& value) {
  // Asked before the value is handed over, while its contents are still intact.
  bool repeated = parsed.repeated_in(value);
  // The cast is sound only because the caller's parsed object is not const. The value must not be
  // read again after this.
  return read_envelope_value(std::move(const_cast<json::Value&>(value)), repeated);
}

std::expected<Change, std::string> read_change(const json::Value& value) {
  auto f = json::fields(value, kChangeSpec);
  if (!f) return std::unexpected(f.error());
  auto path = json::as_string(*(*f)[0]);
  if (!path) return std::unexpected(path.error());
  Change change{std::move(*path), std::nullopt};
  // An absent backup and an explicit null mean the same: there was no earlier file, so `undo`
  // deletes the path instead of restoring it.
  if (const json::Value* backup = (*f)[1]; backup && !backup->is_null()) {
    auto text = json::as_string(*backup);
    if (!text) return std::unexpected(text.error());
    change.backup = std::move(*text);
  }
  return change;
}

// Looks at the name itself and does not follow links, so a dangling symlink counts as present.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a file; a missing one is fine.
bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// The number is the entry's position in the changed list, so entry 3 is staged as 3.part. The
// staging folder must be filled in the same order as the list given to `apply`.
std::string staged(std::size_t i) { return std::string(kStagingDir) + "/" + std::to_string(i) + ".part"; }

// The exact paths of the managed entries of the journal's releases.
std::set<std::string> allowlist(const Manifest& target, const std::optional<Manifest>& previous) {
  // Both releases are needed: a path only in the target may have to be deleted, one only in the
  // previous release brought back. Seeds stay out, so a journal change that names one is refused.
  std::set<std::string> out;
  for (const Manifest* m : {&target, previous ? &*previous : nullptr})
    if (m)
      for (const Entry& e : m->files)
        if (e.mode == kManaged) out.insert(e.path);
  return out;
}

// The receipt as an envelope; unreadable or malformed counts as none.
std::optional<Envelope> read_receipt(const fs::path& path) {
  // Having no usable receipt is not an error for `recover`; it means the target release cannot be
  // shown to be complete, which leads to a rollback.
  auto bytes = support::files::read(path, kReceiptLimit, support::files::Links::Refuse);
  if (!bytes) return std::nullopt;
  auto envelope = read_envelope(*bytes);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// Puts one path back as it was before the change. Running it again after a partial recovery is
// fine, because a target already removed is accepted and the backup is left in place.
std::expected<void, std::string> undo(const fs::path& root, const Change& change,
                                      const std::set<std::string>& allowed) {
  if (!allowed.contains(change.path) || !path_policy(change.path, kManaged))
    return std::unexpected(kRecoveryAllowlist);
  auto target = safe(root, change.path);
  if (!target) return std::unexpected(target.error());
  if (!change.backup) {
    // The target may be missing because `apply` stopped before reaching it.
    if (present(*target) && ::unlink(target->c_str()) != 0) return std::unexpected(kRecoveryRemoval);
    return {};
  }
  if (!change.backup->starts_with(kBackupPrefix)) return std::unexpected(kRecoveryBackup);
  auto backup = safe(root, *change.backup);
  if (!backup) return std::unexpected(backup.error());
  if (!present(*backup)) return {};  // nothing to restore from; the target stays as it is
  auto restore = safe(root, kRestorePart);
  if (!restore) return std::unexpected(restore.error());
  // The backup is copied, not moved, so it survives if recovery is cut short. The copy goes to a
  // side file first, and the rename then replaces the target in one step, never leaving it half
  // written.
  if (!support::files::copy(*backup, *restore)) return std::unexpected(kRecoveryCopy);
  if (std::rename(restore->c_str(), target->c_str()) != 0) return std::unexpected(kRecoveryRename);
  return {};
}

}  // namespace

std::expected<Journal, std::string> read_journal(std::string_view bytes) {
  auto parsed = json::parse_noting_duplicates(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value& value = parsed->value;
  auto f = json::fields(value, kJournalSpec);
  if (!f) return std::unexpected(f.error());
  if (repeated_in_records(*parsed, *(*f)[2])) return std::unexpected("duplicate field in Journal");

  Journal journal;
  if (const json::Value* previous = (*f)[0]; previous && !previous->is_null()) {
    auto envelope = take_envelope(*parsed, *previous);
    if (!envelope) return std::unexpected(envelope.error());
    journal.previous = std::move(*envelope);
  }
  auto target = take_envelope(*parsed, *(*f)[1]);
  if (!target) return std::unexpected(target.error());
  journal.target = std::move(*target);

  // Still intact here, since only the previous and target values were handed over above.
  const json::Value& changes = *(*f)[2];
  if (!changes.is_array())
    return std::unexpected("invalid type: " + json::describe(changes) + ", expected a sequence");
  for (const json::Value& c : changes) {
    auto change = read_change(c);
    if (!change) return std::unexpected(change.error());
    journal.changes.push_back(std::move(*change));
  }
  auto committed = json::as_bool(*(*f)[3]);
  if (!committed) return std::unexpected(committed.error());
  journal.committed = *committed;
  return journal;
}

std::string write_journal(const Journal& journal) {
  return write_journal(journal.previous ? &*journal.previous : nullptr, journal.target, journal.changes,
                       journal.committed);
}

std::string write_journal(const Envelope* previous, const Envelope& target, const std::vector<Change>& changes,
                          bool committed) {
  std::optional<EnvelopeText> before;
  if (previous) before = envelope_text(*previous);
  return write_journal(before ? &*before : nullptr, envelope_text(target), changes, committed);
}

// The pieces are views into the two envelope texts, which must outlive the returned list.
std::vector<std::string_view> journal_head(const EnvelopeText* previous, const EnvelopeText& target) {
  return {"{\"previous\":", previous ? std::string_view(previous->bytes) : std::string_view("null"),
          ",\"target\":", target.bytes};
}

// With one change to path a, no backup and not committed, the tail is
// ,"changes":[{"path":"a","backup":null}],"committed":false} and it closes the object that
// `journal_head` opened.
std::string journal_tail(const std::vector<Change>& changes, bool committed) {
  std::string tail = ",\"changes\":[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    if (i) tail += ',';
    tail += "{\"path\":";
    support::canonical::append_string(tail, c.path);
    tail += ",\"backup\":";
    if (c.backup) support::canonical::append_string(tail, *c.backup);
    else tail += "null";
    tail += '}';
  }
  tail += "],\"committed\":";
  tail += committed ? "true" : "false";
  tail += '}';
  return tail;
}

std::string write_journal(const EnvelopeText* previous, const EnvelopeText& target,
                          const std::vector<Change>& changes, bool committed) {
  std::vector<std::string_view> pieces = journal_head(previous, target);
  // Kept in a named local because the list holds only a view of it.
  std::string tail = journal_tail(changes, committed);
  pieces.push_back(tail);
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

// Produces the same bytes as `write_journal`, but passes the pieces on without first joining them
// into one string.
std::expected<void, std::string> save_journal(const fs::path& path, const EnvelopeText* previous,
                                              const EnvelopeText& target, const std::vector<Change>& changes,
                                              bool committed) {
  std::vector<std::string_view> pieces = journal_head(previous, target);
  std::string tail = journal_tail(changes, committed);
  pieces.push_back(tail);
  return atomic_pieces(path, pieces);
}

std::expected<void, std::string> apply(const fs::path& root, const std::vector<Entry>& changed,
                                       const std::vector<Entry>& obsolete, const Envelope& target,
                                       cache::Proof& proof, const StepHook& hook) {
  return apply(root, changed, obsolete, envelope_text(target), proof, hook);
}

std::expected<void, std::string> apply(const fs::path& root, const std::vector<Entry>& changed,
                                       const std::vector<Entry>& obsolete, const EnvelopeText& target,
                                       cache::Proof& proof, const StepHook& hook) {
  Prewrite receipt(root / kReceiptPath, {target.bytes});  // nothing ahead: written whole at its step
  return apply(root, changed, obsolete, receipt, proof, hook);
}

// Runs in a fixed order and returns at the first failure, leaving the steps already done in place.
// The hook hears of each step only after it succeeded: placed-0, placed-1 and so on, then
// obsolete, then receipt.
std::expected<void, std::string> apply(const fs::path& root, const std::vector<Entry>& changed,
                                       const std::vector<Entry>& obsolete, Prewrite& receipt,
                                       cache::Proof& proof, const StepHook& hook) {
  auto step = [&](std::string_view name) {
    if (hook) hook(name);
  };

  // 1. The changed entries, each from its staged copy.
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const Entry& e = changed[i];
    auto dest = safe(root, e.path);
    if (!dest) return std::unexpected(dest.error());
    auto part = safe(root, staged(i));
    if (!part) return std::unexpected(part.error());
    std::error_code ec;
    fs::create_directories(dest->parent_path(), ec);
    if (ec) return std::unexpected(kReleaseDirFailed);
    // A link fails on an existing name, where a rename would replace it. It also leaves the staged
    // copy behind, while a rename consumes it.
    if (e.mode == kSeed) {
      // A seed the player already has stays as it is: the link fails on it.
      if (::link(part->c_str(), dest->c_str()) != 0 && errno != EEXIST) return std::unexpected(kSeedFailed);
    } else {
      if (std::rename(part->c_str(), dest->c_str()) != 0) return std::unexpected(kReplaceFailed);
      // Reported only after the rename, when the file is really at its destination.
      if (auto r = proof.relocated(e.path, *dest); !r) return std::unexpected(r.error());
    }
    step("placed-" + std::to_string(i));
  }

  // 2. Files the new release no longer lists.
  for (const Entry& e : obsolete) {
    auto dest = safe(root, e.path);
    if (!dest) return std::unexpected(dest.error());
    // A file that is already gone counts as removed.
    if (present(*dest) && ::unlink(dest->c_str()) != 0) return std::unexpected(kObsoleteFailed);
  }
  step("obsolete");

  // 3. The receipt names the release now in place.
  if (auto path = safe(root, kReceiptPath); !path) return std::unexpected(path.error());
  // Must come after all file changes: `recover` takes a matching receipt as evidence that the
  // release is fully in place.
  if (auto r = receipt.finish(); !r) return std::unexpected(r.error());
  step("receipt");
  return {};
}

std::expected<void, std::string> recover(const fs::path& root, const ReleaseSettings& settings) {
  auto journal_path = safe(root, kJournalPath);
  if (!journal_path) return std::unexpected(journal_path.error());
  if (!present(*journal_path)) return {};

  auto bytes = support::files::read(*journal_path, kJournalLimit, support::files::Links::Refuse);
  if (!bytes) return std::unexpected(kJournalUnreadable);  // one too large to read among them
  auto journal = read_journal(*bytes);
  if (!journal) return std::unexpected(kJournalInvalid);

  // Only releases signed by the current key, under the current policy, are honoured.
  auto target = authenticated(journal->target, settings);
  if (!target) return std::unexpected(target.error());
  std::optional<Manifest> previous;
  if (journal->previous) {
    auto m = authenticated(*journal->previous, settings);
    if (!m) return std::unexpected(m.error());
    previous = std::move(*m);
  }
  const std::set<std::string> allowed = allowlist(*target, previous);

  auto receipt_path = safe(root, kReceiptPath);
  if (!receipt_path) return std::unexpected(receipt_path.error());
  std::optional<Envelope> receipt = read_receipt(*receipt_path);

  // All three must hold. For example, a committed journal beside a receipt that still names the
  // previous release is rolled back.
  bool complete = journal->committed && receipt && receipt->signature == journal->target.signature &&
                  same_manifest(receipt->manifest, journal->target.manifest);
  if (!complete) {
    // Newest change first, so if a path is listed twice, its earliest backup is restored last and
    // wins.
    for (auto it = journal->changes.rbegin(); it != journal->changes.rend(); ++it)
      if (auto r = undo(root, *it, allowed); !r) return r;
    // The receipt follows the files back: rewritten from the previous envelope, or removed when
    // there was no previous release.
    if (journal->previous) {
      if (auto r = atomic_bytes(*receipt_path, write_envelope(*journal->previous)); !r)
        return std::unexpected(r.error());
    } else if (!remove_file(*receipt_path)) {
      return std::unexpected(kRecoveryReceipt);
    }
  }

  // Last in both outcomes. A failed return above leaves the journal in place, so the next call
  // tries the whole recovery again.
  if (!remove_file(*journal_path)) return std::unexpected(kRecoveryUnfinished);
  return {};
}

}  // namespace update
