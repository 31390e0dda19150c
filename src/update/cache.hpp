// The verification cache and the proof of one update pass: which installed files this
// pass confirmed, with the size and times they had then, and the asset index that lets
// a quick pass skip hashing unchanged asset objects for up to a week.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/large_pages.hpp"
#include "update/atomic.hpp"
#include "update/manifest.hpp"
#include "update/progress.hpp"

namespace update::cache {

__extension__ using Nanos = unsigned __int128;  // nanoseconds since the Unix epoch

inline constexpr const char* kStatFailed = "Не удалось проверить файл";
inline constexpr const char* kUnsafeFile = "Небезопасный управляемый файл";
inline constexpr const char* kNoFileTime = "Время файла недоступно";
inline constexpr const char* kBadFileTime = "Некорректное время файла";
inline constexpr const char* kChangedWhileChecking = "Файл изменился во время проверки";
inline constexpr const char* kNotConfirmed = "Нет подтверждения установки";
inline constexpr const char* kChangedWhileInstalling = "Файл изменился во время установки";
inline constexpr const char* kNotInRelease = "Файл запуска отсутствует в проверенном release";
inline constexpr const char* kChangedAfterCheck = "Файл изменился после проверки: ";

inline constexpr std::string_view kIndexPath = ".brantover/asset-index-v1.json";
inline constexpr std::size_t kIndexLimit = 4194304;      // 4 MiB
inline constexpr std::uint64_t kFreshSeconds = 604799;   // one second under seven days
inline constexpr std::size_t kMaxScanThreads = 2;

struct Stamp {
  std::uint64_t size = 0;
  Nanos modified = 0;
  std::optional<Nanos> created;  // absent when the file system does not report it
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Record {
  std::string sha;
  Stamp stamp;
  std::uint64_t verified = 0;  // Unix seconds
};

using Records = std::unordered_map<std::string, Record>;
using Clock = std::function<std::uint64_t()>;

// Unix time in whole seconds; 0 before the epoch.
std::uint64_t now();

// `assets/objects/<2 hex>/<40 lowercase hex>`, the folder being the name's first two.
bool asset(std::string_view path);

// The stamp of a regular file, not through a final symbolic link.
std::expected<Stamp, std::string> stamp(const std::filesystem::path& path);

// The asset index file's content: compact JSON of the records (asset paths only).
std::string write_index(const Records& records);
// Parsed index; any problem (size, JSON, shape) gives nothing.
std::optional<Records> read_index(std::string_view bytes);

class Proof {
 public:
  // Loads the asset index under `root` unless `full`; never fails. The clock is a seam
  // for tests; passes use the real one.
  Proof(const std::filesystem::path& root, bool full, Clock clock = now);
  Proof(Proof&& other) noexcept;
  Proof& operator=(Proof&&) = delete;

  std::string version;  // set by the update pass after success
  const Records& index() const { return index_; }
  bool full() const { return full_; }
  std::uint64_t clock() const { return clock_(); }

  // The entry's file was verified with this stamp, now.
  void remember(const Entry& entry, const Stamp& stamp);
  // After a verified staged file was moved into place at `placed`.
  std::expected<void, std::string> relocated(std::string_view path, const std::filesystem::path& placed);
  // The asset index of the records as they stand, written ahead into an unnamed file
  // on a caller's thread while its pass goes on; `save` names it when no record has
  // changed since, and writes its own otherwise.
  struct Draft {
    std::uint64_t changes = 0;
    std::optional<Prewrite> file;
  };
  Draft draft(const std::filesystem::path& root) const;
  // Persists the asset records as the new index; errors are dropped.
  void save(const std::filesystem::path& root, std::optional<Draft> draft = std::nullopt) const;
  // The full path of a file confirmed in this pass and unchanged since.
  std::expected<std::filesystem::path, std::string> file(const std::filesystem::path& root, std::string_view path,
                                                         std::optional<std::string_view> sha = std::nullopt) const;
  std::optional<Record> record(std::string_view path) const;
  // A cache hit: the index record as it stands, its old verification time included.
  void remember_record(std::string path, Record record);
  // Room for this many confirmed files, made before a scan fills the records.
  void reserve(std::size_t files);

 private:
  // The confirmed files' records, whose nodes never move once made (the list below
  // points at them) and are never taken out, so they come from one arena that large
  // pages back: some thirty thousand small fresh nodes would each touch a page first.
  using Confirmed = std::pmr::unordered_map<std::string, Record>;
  static Confirmed take_records(Proof& other);

  Records index_;
  bool full_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unique_ptr<support::LargeArena> arena_;
  Confirmed records_;
  // Under mu_: the asset objects' records in the order they came, so that the index is
  // made without walking every node of the map. Nothing is ever taken out of the map.
  std::vector<const Records::value_type*> assets_;
  std::uint64_t changes_ = 0;  // under mu_: counts every change to the records
  Make index_maker_locked() const;
};

// Threads of a scan: never more than two.
std::size_t scan_threads(std::size_t workers, std::size_t entries);

// Examines every entry and returns those whose files must be downloaded, in manifest
// order; the earliest entry's error wins.
std::expected<std::vector<Entry>, std::string> scan(const std::filesystem::path& root,
                                                    const std::vector<Entry>& entries, SharedProgress& progress,
                                                    std::size_t workers, Proof& proof);

// A scan begun before the new release is known: the entries of the installed receipt
// are examined, as they are read, while the pass fetches and checks the new envelope.
// A release nearly always lists the same files as the one installed, and the outcome of
// an entry rests only on the entry and its file. Until the pass takes the scan over,
// nothing of it reaches the progress record or the proof.
class Lookahead {
 public:
  Lookahead();
  ~Lookahead();  // stops the threads and waits for them
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;

  // Reads `receipt` (at most `limit` bytes, not through a final link) and examines its
  // entries on threads of its own, as many as `scan` would use. Starts nothing when no
  // thread can start; any problem with the file only leaves fewer entries examined. The
  // reading ends at the first entry that the path policy refuses, unopened.
  void start(const std::filesystem::path& root, std::filesystem::path receipt, std::size_t limit,
             std::size_t workers, Proof& proof);
  // `scan` of `entries`, when they list the same files as those examined here (path,
  // size, digest and mode, in the same order): the counts made so far go to `progress`
  // in one update and later ones as they come, and the result and the proof's records
  // are what `scan` would give. Otherwise nothing: the threads are stopped, their work
  // is dropped and the caller runs `scan`.
  std::optional<std::expected<std::vector<Entry>, std::string>> take_over(const std::vector<Entry>& entries,
                                                                          SharedProgress& progress);
  // Stops and drops the work at once unless `entries` are those examined here, so that
  // it holds nothing while the pass reads the installed release for a new one.
  void keep_if_same(const std::vector<Entry>& entries);

 private:
  struct State;
  std::unique_ptr<State> state_;
  void stop();
  bool same(const std::vector<Entry>& entries);
};

}  // namespace update::cache
