// The update journal: the record that makes one change set of the installation
// recoverable, the apply step that carries the change set out, and the recovery that
// undoes an unfinished one from the journal and the rollback copies.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/atomic.hpp"
#include "update/cache.hpp"
#include "update/manifest.hpp"

namespace update {

// The updater's state under the data root.
inline constexpr std::string_view kStateDir = ".brantover";
inline constexpr std::string_view kJournalPath = ".brantover/journal.json";
inline constexpr std::string_view kReceiptPath = ".brantover/receipt.json";
inline constexpr std::string_view kStagingDir = ".brantover/staging";
inline constexpr std::string_view kBackupDir = ".brantover/staging/backup";
inline constexpr std::string_view kBackupPrefix = ".brantover/staging/backup/";
inline constexpr std::string_view kRestorePart = ".brantover/staging/restore.part";
// Longest state files read: the receipt is one envelope as downloaded, the journal two
// of them and the list of changes.
inline constexpr std::size_t kReceiptLimit = 16777216;  // 16 MiB
inline constexpr std::size_t kJournalLimit = 67108864;  // 64 MiB

inline constexpr const char* kReleaseDirFailed = "Не удалось подготовить release directory";
inline constexpr const char* kSeedFailed = "Не удалось создать config seed";
inline constexpr const char* kReplaceFailed = "Не удалось атомарно заменить release-файл";
inline constexpr const char* kObsoleteFailed = "Не удалось удалить owned obsolete файл";

inline constexpr const char* kJournalUnreadable = "Не удалось прочитать recovery journal";
inline constexpr const char* kJournalInvalid = "Некорректный recovery journal";
inline constexpr const char* kRecoveryUnfinished = "Не удалось завершить recovery";
inline constexpr const char* kRecoveryAllowlist = "Недопустимый recovery allowlist";
inline constexpr const char* kRecoveryBackup = "Недопустимый recovery backup";
inline constexpr const char* kRecoveryRemoval = "Recovery removal failed";
inline constexpr const char* kRecoveryCopy = "Recovery copy failed";
inline constexpr const char* kRecoveryRename = "Recovery rename failed";
inline constexpr const char* kRecoveryReceipt = "Recovery receipt failed";

// One managed file the change set may replace, create or delete.
struct Change {
  std::string path;                   // as written in the manifest
  std::optional<std::string> backup;  // ".brantover/staging/backup/{n}" when it existed
};

struct Journal {
  std::optional<Envelope> previous;  // the receipt before the change set; none = nothing installed
  Envelope target;
  std::vector<Change> changes;
  bool committed = false;
};

// Strict about duplicate keys, lenient about unknown ones; the envelopes inside stay
// as strict as everywhere. Also accepts the positional array forms. The error is a
// description.
std::expected<Journal, std::string> read_journal(std::string_view bytes);
// Compact JSON, keys in the order `previous`, `target`, `changes`, `committed`.
std::string write_journal(const Journal& journal);
// The same from its parts, so a pass need not copy its envelopes into a Journal.
std::string write_journal(const Envelope* previous, const Envelope& target, const std::vector<Change>& changes,
                          bool committed);
// The same from the envelopes' texts, written once by the caller.
std::string write_journal(const EnvelopeText* previous, const EnvelopeText& target,
                          const std::vector<Change>& changes, bool committed);
// Writes that record to `path` with the atomic writer, the envelopes' texts going out
// as they are instead of being copied into one string first.
std::expected<void, std::string> save_journal(const std::filesystem::path& path, const EnvelopeText* previous,
                                              const EnvelopeText& target, const std::vector<Change>& changes,
                                              bool committed);

// The journal's bytes in two parts: the head, up to its change list, holds only the
// two envelopes' texts (which it points into) and is known before the changes are.
std::vector<std::string_view> journal_head(const EnvelopeText* previous, const EnvelopeText& target);
std::string journal_tail(const std::vector<Change>& changes, bool committed);

// Lets a test stop the process between the steps of a change set ("placed-0", ...,
// "obsolete", "receipt"). Production code passes none.
using StepHook = std::function<void(std::string_view step)>;

// Places every changed entry from ".brantover/staging/{i}.part" (seeds only when
// missing), removes the obsolete files that exist and writes `target` as the receipt.
// The journal naming all of it is already on disk; the proof takes over the stamp of
// each managed file moved into place. The first failure's text.
std::expected<void, std::string> apply(const std::filesystem::path& root, const std::vector<Entry>& changed,
                                       const std::vector<Entry>& obsolete, const Envelope& target,
                                       cache::Proof& proof, const StepHook& hook = {});
// The same with the receipt's text already written (`envelope_text`).
std::expected<void, std::string> apply(const std::filesystem::path& root, const std::vector<Entry>& changed,
                                       const std::vector<Entry>& obsolete, const EnvelopeText& target,
                                       cache::Proof& proof, const StepHook& hook = {});
// The same with the receipt written ahead (its head is the whole record).
std::expected<void, std::string> apply(const std::filesystem::path& root, const std::vector<Entry>& changed,
                                       const std::vector<Entry>& obsolete, Prewrite& receipt,
                                       cache::Proof& proof, const StepHook& hook = {});

// Undoes an unfinished change set named by the journal, or only removes a committed
// one; nothing to do without a journal. Acts only when both envelopes still
// authenticate with `settings`.
std::expected<void, std::string> recover(const std::filesystem::path& root, const ReleaseSettings& settings);

}  // namespace update
