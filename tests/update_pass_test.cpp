// Whole update passes against the fake backend over loopback: a fresh install, a pass
// with nothing to do, the refusals, the manifest's tries, a failing apply, and a crash
// at each step of a change set (in the update-probe program) followed by passes with
// the backend down and up again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/backend/fake_backend.hpp"
#include "support/backend/objects.hpp"
#include "support/command.hpp"
#include "support/crypto.hpp"
#include "support/open_watch.hpp"
#include "support/release_factory.hpp"
#include "support/temp_dir.hpp"
#include "support/tree.hpp"
#include "update/atomic.hpp"
#include "update/pass.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::make_release;
using testing_support::read_file;
using testing_support::Release;
using testing_support::ReleaseFile;
using testing_support::write_file;

const std::string kManifestRoute = "/" + std::string(testing_support::kReleaseChannelPath);
const std::string kAsset = "assets/objects/3f/3f0123456789abcdef0123456789abcdef012345";

// Release 1 as a player has it: libraries, an asset object, a seed, a mod, the Java
// runtime's programs and the launch file.
std::vector<ReleaseFile> files_1() {
  return {{"launch.json", "{\"main\":1}"},
          {"libraries/lib1.jar", "lib1 of release 1"},
          {"libraries/lib2.jar", "lib2 of release 1"},
          {kAsset, "an asset object"},
          {"instances/alpha/config/a.toml", "a = 1\n", "seed"},
          {"instances/alpha/mods/m.jar", "mod"},
          {"runtime/java-21/bin/java", "#!/bin/sh\necho java\n"},
          {"runtime/java-21/lib/jspawnhelper", "helper"}};
}

// Release 2 changes lib1, drops lib2, adds lib3 in a new folder and a second seed.
std::vector<ReleaseFile> files_2() {
  return {{"launch.json", "{\"main\":1}"},
          {"libraries/lib1.jar", "lib1 of release 2, longer"},
          {"libraries/sub/lib3.jar", "lib3 of release 2"},
          {kAsset, "an asset object"},
          {"instances/alpha/config/a.toml", "a = 2\n", "seed"},
          {"instances/alpha/config/b.toml", "b = 2\n", "seed"},
          {"instances/alpha/mods/m.jar", "mod"},
          {"runtime/java-21/bin/java", "#!/bin/sh\necho java\n"},
          {"runtime/java-21/lib/jspawnhelper", "helper"}};
}

// The managed files and the receipt of `r` are exactly in place.
void expect_installed(const fs::path& root, const Release& r) {
  const update::Manifest manifest = update::authenticated(r.envelope(), r.settings()).value();
  for (const auto& e : manifest.files) {
    if (e.mode == "seed") {
      EXPECT_TRUE(fs::exists(root / e.path)) << e.path;
      continue;
    }
    EXPECT_EQ(support::crypto::sha256_hex(read_file(root / e.path)), e.sha256) << e.path;
  }
  EXPECT_EQ(read_file(root / update::kReceiptPath), r.envelope_bytes());
  EXPECT_FALSE(fs::exists(root / update::kJournalPath));
}

// What a finished pass leaves that a later one may change without changing the release.
testing_support::Tree installation(const fs::path& root) {
  auto t = testing_support::snapshot(root);
  for (const char* rel : {".brantover/staging", ".brantover/downloads", ".brantover/asset-index-v1.json"})
    t = testing_support::without(std::move(t), rel);
  return t;
}

class UpdatePass : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "Brantover";
    fs::create_directories(root_);
    up();
  }

  // The backend, on the same port each time it comes back.
  void up() {
    fake_ = std::make_unique<testing_support::FakeBackend>();
    objects_ = std::make_unique<testing_support::ObjectStore>();
    objects_->serve(*fake_);
    fake_->route("GET", kManifestRoute, [this](const testing_support::RecordedRequest&, const std::smatch&) {
      std::lock_guard lock(mu_);
      if (!manifest_faults_.empty()) {
        auto reply = manifest_faults_.front();
        manifest_faults_.erase(manifest_faults_.begin());
        return reply;
      }
      return testing_support::Reply::json(200, manifest_);
    });
    port_ = fake_->listen_http("backend", "127.0.0.1", port_);
    ASSERT_GT(port_, 0);
    std::lock_guard lock(mu_);
    for (const auto& bytes : published_objects_) objects_->add(bytes);
  }
  void down() {
    fake_.reset();
    objects_.reset();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Release release(const std::vector<ReleaseFile>& files, const std::string& version,
                  std::uint64_t sequence) const {
    return make_release(origin(), files, version, sequence);
  }

  void publish(const Release& r) { publish_bytes(r.envelope_bytes(), r); }
  void publish_bytes(std::string envelope, const Release& r) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(envelope);
    for (const auto& [sha, bytes] : r.objects) {
      published_objects_.push_back(bytes);
      objects_->add(bytes);
    }
  }
  void fail_manifest(std::vector<testing_support::Reply> replies) {
    std::lock_guard lock(mu_);
    manifest_faults_ = std::move(replies);
  }

  update::Seams seams() {
    update::Seams s;
    s.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    };
    return s;
  }

  // "ok" or the pass's error text.
  std::string pass(const update::Seams& s) {
    auto version = update::reconcile(root_, settings(), progress_, s);
    return version ? "ok" : version.error();
  }
  std::string pass() { return pass(seams()); }
  update::ReleaseSettings settings() const { return release(files_1(), "alpha-1", 1).settings(); }

  std::vector<testing_support::RecordedRequest> object_requests() const {
    std::vector<testing_support::RecordedRequest> out;
    for (const auto& r : fake_->log())
      if (r.path.starts_with("/releases/objects/")) out.push_back(r);
    return out;
  }

  // One pass in the probe program, which may stop itself at `crash_at`.
  int probe(const std::string& crash_at) {
    std::vector<std::string> argv = {std::string(BRANTOVER_BUILD_DIR) + "/update-probe", "--root", root_.string(),
                                     "--manifest-url", origin() + kManifestRoute};
    if (!crash_at.empty()) argv.insert(argv.end(), {"--crash-at", crash_at});
    return testing_support::run_command(argv).exit_code;
  }

  testing_support::TempDir dir_;
  fs::path root_;
  int port_ = 0;
  update::SharedProgress progress_;
  std::mutex mu_;
  std::string manifest_;
  std::vector<testing_support::Reply> manifest_faults_;
  std::vector<std::string> published_objects_;
  std::vector<std::chrono::milliseconds> sleeps_;
  // Last, so they go first: a request still in flight at the end is answered from
  // the members above, not after them.
  std::unique_ptr<testing_support::ObjectStore> objects_;
  std::unique_ptr<testing_support::FakeBackend> fake_;
};

TEST_F(UpdatePass, FreshInstallEndsReadyWithEverythingInPlace) {
  Release r1 = release(files_1(), "alpha-1", 1);
  publish(r1);
  ASSERT_EQ(pass(), "ok");

  auto p = progress_.snapshot();
  EXPECT_EQ(p.phase, "READY");
  EXPECT_EQ(p.message, "Сборка готова");
  EXPECT_EQ(p.version, "alpha-1");
  std::uint64_t bytes = 0;
  for (const auto& f : files_1()) bytes += f.bytes.size();
  EXPECT_EQ(p.totalFiles, 8u);
  EXPECT_EQ(p.changedFiles, 8u);
  EXPECT_EQ(p.completedFiles, 8u);
  EXPECT_EQ(p.totalBytes, bytes);
  EXPECT_EQ(p.cachedFiles, 0u);

  for (const auto& f : files_1()) EXPECT_EQ(read_file(root_ / f.path), f.bytes) << f.path;
  for (const char* program : {"runtime/java-21/bin/java", "runtime/java-21/lib/jspawnhelper"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ / program).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << program;
  }
  // The receipt is the compact envelope with the canonical manifest.
  EXPECT_EQ(read_file(root_ / update::kReceiptPath), r1.envelope_bytes());
  EXPECT_FALSE(fs::exists(root_ / update::kJournalPath));
  EXPECT_FALSE(fs::exists(root_ / update::kStagingDir));
  EXPECT_TRUE(fs::is_empty(root_ / update::kDownloadsDir));
  auto index = support::json::parse(read_file(root_ / ".brantover/asset-index-v1.json")).value();
  std::set<std::string> indexed;
  for (const auto& [path, record] : index["records"].items()) indexed.insert(path);
  EXPECT_EQ(indexed, std::set<std::string>{kAsset});

  auto log = fake_->log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().path, kManifestRoute);
  EXPECT_EQ(log.front().header("Cache-Control"), "no-cache");
  EXPECT_EQ(object_requests().size(), 8u);
  for (const auto& r : object_requests()) {
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    EXPECT_TRUE(r.header("Range").starts_with("bytes=0-")) << r.header("Range");
  }
}

TEST_F(UpdatePass, SecondPassDownloadsNothingAndKeepsThePlayersFiles) {
  publish(release(files_1(), "alpha-1", 1));
  ASSERT_EQ(pass(), "ok");
  write_file(root_ / "instances/alpha/config/a.toml", "a = 'edited'\n");
  write_file(root_ / "instances/alpha/saves/w/level.dat", "a world");
  write_file(root_ / "instances/alpha/options.txt", "fov:90\n");
  auto before = installation(root_);
  fake_->clear_log();
  ::chmod((root_ / "runtime/java-21/bin/java").c_str(), 0600);  // set right again when nothing changed

  ASSERT_EQ(pass(), "ok");
  auto p = progress_.snapshot();
  EXPECT_EQ(p.phase, "READY");
  EXPECT_EQ(p.changedFiles, 0u);
  EXPECT_EQ(p.totalBytes, 0u);
  EXPECT_TRUE(object_requests().empty());
  EXPECT_EQ(installation(root_), before);
  EXPECT_EQ(read_file(root_ / "instances/alpha/config/a.toml"), "a = 'edited'\n");

  // A quick pass takes the asset from the index and proves what the launch runs.
  auto proof = update::prepare(root_, settings(), progress_, false, seams());
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(progress_.snapshot().cachedFiles, 1u);
  EXPECT_EQ(proof->version, "alpha-1");
  EXPECT_TRUE(proof->file(root_, "runtime/java-21/bin/java"));
  EXPECT_TRUE(proof->file(root_, "launch.json"));
}

TEST_F(UpdatePass, NewReleaseReplacesChangedFilesRemovesObsoleteOnesAndCreatesMissingSeeds) {
  Release r1 = release(files_1(), "alpha-1", 1);
  publish(r1);
  ASSERT_EQ(pass(), "ok");
  write_file(root_ / "instances/alpha/config/a.toml", "a = 'edited'\n");
  Release r2 = release(files_2(), "alpha-2", 2);
  publish(r2);
  fake_->clear_log();

  ASSERT_EQ(pass(), "ok");
  expect_installed(root_, r2);
  EXPECT_FALSE(fs::exists(root_ / "libraries/lib2.jar"));
  EXPECT_EQ(read_file(root_ / "instances/alpha/config/a.toml"), "a = 'edited'\n");
  EXPECT_EQ(read_file(root_ / "instances/alpha/config/b.toml"), "b = 2\n");
  EXPECT_EQ(object_requests().size(), 3u);  // lib1, lib3, b.toml
  EXPECT_EQ(progress_.snapshot().changedFiles, 3u);
}

TEST_F(UpdatePass, RefusalsLeaveTheTreeAndRequestNoObject) {
  Release installed = release(files_1(), "alpha-5", 5);
  publish(installed);
  ASSERT_EQ(pass(), "ok");

  Release tampered = installed;
  tampered.manifest["files"][1]["size"] = 1;  // signed before the change
  Release upper = release(files_2(), "alpha-6", 6);
  for (char& c : upper.signature) c = static_cast<char>(std::toupper(c));
  Release older = release(files_2(), "alpha-9", 4);
  auto changed = files_1();
  changed[1].bytes = "other content";
  Release same_sequence = release(changed, "alpha-5", 5);
  Release newer = release(files_2(), "alpha-6", 6);

  struct Case {
    std::string name;
    Release served;
    std::string text;
    bool link = false;  // a managed folder replaced by a link
  };
  const std::vector<Case> cases = {
      {"bad signature", tampered, "Подпись manifest недействительна"},
      {"upper-case signature", upper, "Некорректная подпись/hash"},
      {"older sequence", older, "Отклонён rollback/изменение immutable release"},
      {"same sequence, other content", same_sequence, "Отклонён rollback/изменение immutable release"},
      {"link in a managed path", newer, "Ссылка/junction в управляемом пути", true},
  };
  testing_support::TempDir outside;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      fs::rename(root_ / "libraries", outside.path() / "libraries");
      fs::create_directory_symlink(outside.path() / "libraries", root_ / "libraries");
    }
    auto before = testing_support::snapshot(root_);
    auto outside_before = testing_support::snapshot(outside.path());
    publish(c.served);
    fake_->clear_log();
    EXPECT_EQ(pass(), c.text);
    EXPECT_EQ(progress_.snapshot().phase, "FAILED");
    EXPECT_EQ(progress_.snapshot().message, c.text);
    EXPECT_EQ(testing_support::snapshot(root_), before);
    EXPECT_EQ(testing_support::snapshot(outside.path()), outside_before);
    EXPECT_TRUE(object_requests().empty());
  }
  // The same manifest again simply re-verifies.
  fs::remove(root_ / "libraries");
  fs::rename(outside.path() / "libraries", root_ / "libraries");
  publish(installed);
  EXPECT_EQ(pass(), "ok");
}

TEST_F(UpdatePass, ManifestTries) {
  Release r1 = release(files_1(), "alpha-1", 1);
  publish(r1);
  using testing_support::Reply;
  struct Case {
    std::vector<Reply> faults;
    std::string result;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {{Reply::status_only(503), Reply::status_only(503), Reply::status_only(503)}, "ok", {500ms, 1000ms, 1500ms}},
      {{Reply::status_only(503), Reply::status_only(502), Reply::status_only(503), Reply::status_only(404)},
       "Manifest: HTTP 404",
       {500ms, 1000ms, 1500ms}},
      {{Reply::json(200, std::string(update::kManifestLimit + 1, ' ')), Reply::status_only(503),
        Reply::status_only(503), Reply::json(200, std::string(update::kManifestLimit + 1, ' '))},
       "Manifest слишком большой",
       {500ms, 1000ms, 1500ms}},
      // Exactly at the limit is read and parsed; a bad document is never retried.
      {{Reply::json(200, std::string(update::kManifestLimit, ' '))}, "Некорректный signed manifest", {}},
      {{Reply::json(200, r1.envelope_bytes() + "x")}, "Некорректный signed manifest", {}},
      // A deep envelope, a sibling after each level: refused before its signature is looked at.
      {{Reply::json(200, [] {
          std::string deep;
          for (int i = 0; i < 100000; ++i) deep += "{\"manifest\":";
          deep += "1";
          for (int i = 0; i < 100000; ++i) deep += ",\"signature\":\"\"}";
          return deep;
        }())},
       "Некорректный signed manifest",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    fail_manifest(c.faults);
    sleeps_.clear();
    EXPECT_EQ(pass(), c.result);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
  // The real sleeper: 0.5 s, 1 s and 1.5 s between the tries.
  fail_manifest({Reply::status_only(503), Reply::status_only(503), Reply::status_only(503)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pass(update::Seams{}), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);

  down();
  EXPECT_EQ(pass(), "Нет связи с сервером обновлений");
  EXPECT_EQ(progress_.snapshot().version, std::nullopt);
}

TEST_F(UpdatePass, UnusableReceiptsGiveTheirTexts) {
  Release r1 = release(files_1(), "alpha-1", 1);
  publish(r1);
  ASSERT_EQ(pass(), "ok");
  const fs::path receipt = root_ / update::kReceiptPath;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(receipt.c_str(), 0600), 0); }, update::kReceiptUnavailable},
      {"nested", [&] { testing_support::write_file(receipt, std::string(1 << 20, '[')); }, update::kBadReceipt},
      {"one byte over the limit, sparse",
       [&] {
         testing_support::write_file(receipt, r1.envelope_bytes());
         fs::resize_file(receipt, update::kReceiptLimit + 1);
       },
       update::kReceiptUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(receipt);
    c.make();
    EXPECT_EQ(pass(), c.text);
  }
}

// The scan begun ahead reads the receipt before its signature is checked: a receipt
// edited to name a world save, or a path outside the policy, gets that file no open.
TEST_F(UpdatePass, EditedReceiptOpensNothingItNamesOutsideThePolicy) {
  Release r1 = release(files_1(), "alpha-1", 1);
  publish(r1);
  ASSERT_EQ(pass(), "ok");
  const std::vector<ReleaseFile> refused = {{"instances/alpha/saves/world/level.dat", "the player's world"},
                                            {"instances/alpha/notes.txt", "the player's notes"}};
  for (const auto& f : refused) {
    SCOPED_TRACE(f.path);
    write_file(root_ / f.path, f.bytes);
    // Listed first, with the size it has: the first file a scan would open and hash.
    auto files = files_1();
    files.insert(files.begin(), f);
    Release edited = release(files, "alpha-1", 1);
    edited.signature = r1.signature;
    write_file(root_ / update::kReceiptPath, edited.envelope_bytes());
    testing_support::OpenWatch watch(root_ / f.path);
    EXPECT_EQ(pass(), "Подпись manifest недействительна");
    EXPECT_FALSE(watch.opened());
  }
}

TEST_F(UpdatePass, InsecureManifestUrlFailsBeforeAnyWork) {
  auto s = settings();
  s.manifest_url = support::url::parse("http://example.com/releases/channels/x/manifest.json").value();
  progress_.update([](update::Progress& p) {
    p.version = "old";
    p.checkedFiles = 9;
  });
  auto r = update::reconcile(root_, s, progress_);
  EXPECT_EQ(r.error(), "Release URL должен использовать HTTPS");
  auto p = progress_.snapshot();
  EXPECT_EQ(p.phase, "FAILED");
  EXPECT_EQ(p.version, std::nullopt);
  EXPECT_EQ(p.checkedFiles, 0u);
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(UpdatePass, ApplyFailingMidwayRollsBack) {
  Release r1 = release(files_1(), "alpha-1", 1);
  publish(r1);
  ASSERT_EQ(pass(), "ok");
  const auto installed = installation(root_);
  Release r2 = release(files_2(), "alpha-2", 2);
  publish(r2);

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> fault;  // at "placed-1": lib1 and lib3 are in place
    std::string text;
  };
  const std::vector<Case> cases = {
      {"staged seed gone", [](const fs::path& root) { fs::remove(root / ".brantover/staging/2.part"); },
       update::kSeedFailed},
      {"seed folder replaced by a file",
       [](const fs::path& root) {
         fs::remove_all(root / "instances/alpha/config");
         write_file(root / "instances/alpha/config", "a file");
       },
       "Не удалось проверить путь обновления"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = seams();
    s.step = [&](std::string_view step) {
      if (step == "placed-1") c.fault(root_);
    };
    EXPECT_EQ(pass(s), c.text);
    // Folders the change set created stay, empty.
    auto after = testing_support::without(installation(root_), "libraries/sub");
    EXPECT_TRUE(fs::is_empty(root_ / "libraries/sub"));
    if (c.name == "seed folder replaced by a file") {
      auto expected = testing_support::without(installed, "instances/alpha/config");
      expected["instances/alpha/config"] = after["instances/alpha/config"];
      EXPECT_EQ(after, expected);
      fs::remove(root_ / "instances/alpha/config");
      write_file(root_ / "instances/alpha/config/a.toml", "a = 1\n");
    } else {
      EXPECT_EQ(after, installed);
    }
    EXPECT_EQ(read_file(root_ / update::kReceiptPath), r1.envelope_bytes());
    EXPECT_FALSE(fs::exists(root_ / update::kJournalPath));
  }
  ASSERT_EQ(pass(), "ok");
  expect_installed(root_, r2);
}

TEST_F(UpdatePass, CommitThatCannotBeWrittenUndoesTheWholeChangeSet) {
  Release r1 = release(files_1(), "alpha-1", 1);
  publish(r1);
  ASSERT_EQ(pass(), "ok");
  const auto installed = installation(root_);
  publish(release(files_2(), "alpha-2", 2));
  auto s = seams();
  s.step = [&](std::string_view step) {
    if (step == "receipt") fs::create_directory(root_ / ".brantover/journal.next");
  };
  EXPECT_EQ(pass(s), "Не удалось зафиксировать update commit");
  auto after = testing_support::without(installation(root_), ".brantover/journal.next");
  after = testing_support::without(std::move(after), "instances/alpha/config/b.toml");
  EXPECT_EQ(testing_support::without(after, "libraries/sub"), installed);
  EXPECT_EQ(read_file(root_ / update::kReceiptPath), r1.envelope_bytes());
  EXPECT_FALSE(fs::exists(root_ / update::kJournalPath));
}

TEST_F(UpdatePass, FailedRollbackBlocksUntilRecoveryCanRun) {
  publish(release(files_1(), "alpha-1", 1));
  ASSERT_EQ(pass(), "ok");
  Release r2 = release(files_2(), "alpha-2", 2);
  publish(r2);
  auto s = seams();
  s.step = [&](std::string_view step) {
    if (step != "placed-1") return;
    // lib3's new folder becomes a file, and the seed after it cannot be placed.
    fs::remove_all(root_ / "libraries/sub");
    write_file(root_ / "libraries/sub", "in the way");
    fs::remove(root_ / ".brantover/staging/2.part");
  };
  EXPECT_EQ(pass(s), "Ошибка применения и rollback; запуск заблокирован до recovery");
  EXPECT_TRUE(fs::exists(root_ / update::kJournalPath));
  EXPECT_EQ(pass(), "Не удалось проверить путь обновления");  // recovery fails again, first thing
  fs::remove(root_ / "libraries/sub");
  ASSERT_EQ(pass(), "ok");
  expect_installed(root_, r2);
}

TEST_F(UpdatePass, UnsafeJournalTemporaryFailsThePassBeforeApply) {
  Release r1 = release(files_1(), "alpha-1", 1);
  publish(r1);
  ASSERT_EQ(pass(), "ok");
  const auto installed = installation(root_);
  fs::create_directory_symlink(root_ / "libraries", root_ / ".brantover/journal.next");
  publish(release(files_2(), "alpha-2", 2));
  EXPECT_EQ(pass(), "Небезопасный state temporary file");
  auto expected = installed;
  expected[".brantover/journal.next"] = "link " + (root_ / "libraries").string();
  EXPECT_EQ(installation(root_), expected);
}

// The receipt and both journal records are written ahead while the scan runs; until
// their steps nothing of them may be seen, and a failed write fails as the step would.
TEST_F(UpdatePass, StateWrittenAheadStaysUnseenUntilItsStep) {
  Release r1 = release(files_1(), "alpha-1", 1);
  publish(r1);
  ASSERT_EQ(pass(), "ok");

  // Failing after the scan, before the journal: nothing of the early writes is left.
  fs::remove(root_ / "libraries/lib2.jar");
  fs::create_directories(root_ / "libraries/lib2.jar");
  const auto installed = installation(root_);
  publish(release(files_2(), "alpha-2", 2));
  EXPECT_EQ(pass(), "Управляемый путь не файл");
  EXPECT_EQ(installation(root_), installed);
  fs::remove(root_ / "libraries/lib2.jar");
  write_file(root_ / "libraries/lib2.jar", "lib2 of release 1");

  // Nothing to change, but no journal fits under the file-size limit: the journal's own
  // text, and only the writer's temporary is left, as without an early write.
  publish(r1);
  const auto before = installation(root_);
  const std::size_t blocks = r1.envelope_bytes().size() * 3 / 2 / 512;  // the receipt fits
  auto run = testing_support::run_command(
      {"sh", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\"",
       std::string(BRANTOVER_BUILD_DIR) + "/update-probe", "--root", root_.string(), "--manifest-url",
       origin() + kManifestRoute});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("\"phase\":\"FAILED\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(update::kStateWriteFailed), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_regular_file(root_ / ".brantover/journal.next"));
  EXPECT_EQ(testing_support::without(installation(root_), ".brantover/journal.next"), before);
  ASSERT_EQ(pass(), "ok");
  expect_installed(root_, r1);
}

TEST_F(UpdatePass, CrashAtEachStepThenBackendDownThenUp) {
  // Until the commit the previous release comes back; after it the new one stays.
  const std::vector<std::pair<std::string, bool>> points = {
      {"journal", false}, {"placed-0", false}, {"placed-1", false}, {"placed-2", false},
      {"obsolete", false}, {"receipt", false}, {"committed", true}, {"journal-removed", true}};
  for (const auto& [point, committed] : points) {
    SCOPED_TRACE(point);
    fs::remove_all(root_);
    fs::create_directories(root_);
    Release r1 = release(files_1(), "alpha-1", 1);
    publish(r1);
    ASSERT_EQ(pass(), "ok");
    auto before = installation(root_);
    Release r2 = release(files_2(), "alpha-2", 2);
    publish(r2);

    ASSERT_EQ(probe(point), 86);
    EXPECT_EQ(fs::exists(root_ / update::kJournalPath), point != "journal-removed");

    down();
    EXPECT_EQ(pass(), "Нет связи с сервером обновлений");
    EXPECT_FALSE(fs::exists(root_ / update::kJournalPath));
    if (committed) {
      expect_installed(root_, r2);
    } else {
      // Seeds a change set created stay: they are the player's from then on.
      // Seeds and folders it created stay.
      auto after = testing_support::without(installation(root_), "instances/alpha/config/b.toml");
      EXPECT_EQ(testing_support::without(after, "libraries/sub"), before);
      EXPECT_EQ(read_file(root_ / update::kReceiptPath), r1.envelope_bytes());
    }

    up();
    ASSERT_EQ(pass(), "ok");
    expect_installed(root_, r2);
    EXPECT_FALSE(fs::exists(root_ / "libraries/lib2.jar"));
  }
  // The probe itself completes a pass when it is not stopped.
  EXPECT_EQ(probe(""), 0);
}

}  // namespace
