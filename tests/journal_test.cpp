// The update journal's format, the apply step and crash recovery, on small trees in a
// temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/release_factory.hpp"
#include "support/temp_dir.hpp"
#include "support/tree.hpp"
#include "update/journal.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::make_release;
using testing_support::read_file;
using testing_support::Release;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kOrigin = "http://127.0.0.1:9";

// Release 1: two libraries and a seed. Release 2 changes a.jar, adds n.jar, drops b.jar.
Release release1() {
  return make_release(kOrigin, {{"libraries/a.jar", "A1"},
                                {"libraries/b.jar", "B1"},
                                {"instances/alpha/config/c.toml", "seed1", "seed"}},
                      "alpha-1", 1);
}
// The seed's content changes too, so a test can tell whether a seed already in place was
// overwritten.
Release release2() {
  return make_release(kOrigin, {{"libraries/a.jar", "A2"},
                                {"libraries/n.jar", "N2"},
                                {"instances/alpha/config/c.toml", "seed2", "seed"}},
                      "alpha-2", 2);
}

// Goes through the signature check with the release's own settings, so the list is what a real
// pass would see. value() throws if the envelope is refused.
std::vector<update::Entry> entries(const Release& r) {
  return update::authenticated(r.envelope(), r.settings()).value().files;
}

// Returns a reference into `list`. With a temporary list it lives only to the end of the full
// expression, so callers copy the entry there. A missing path throws, since there is no entry to
// return.
const update::Entry& entry(const std::vector<update::Entry>& list, const std::string& path) {
  for (const auto& e : list)
    if (e.path == path) return e;
  throw std::runtime_error("no entry " + path);
}

// The installation of `r` with its receipt, as a finished pass leaves it.
void install(const fs::path& root, const Release& r) {
  // The factory keeps contents by hash, so each file's bytes are found through its entry's sha256.
  for (const auto& e : entries(r)) write_file(root / e.path, r.objects.at(e.sha256));
  write_file(root / update::kReceiptPath, r.envelope_bytes());
}

// The journal a pass from release 1 to release 2 writes, with its rollback copies.
update::Journal journal_1_to_2(const fs::path& root) {
  // Copies are numbered by the position of their change: a.jar is change 0 and b.jar is change 2.
  // n.jar is change 1 and new in release 2, so it has no copy and the number 1 stays unused.
  write_file(root / ".brantover/staging/backup/0", "A1");
  write_file(root / ".brantover/staging/backup/2", "B1");
  return {release1().envelope(),
          release2().envelope(),
          {{"libraries/a.jar", ".brantover/staging/backup/0"},
           {"libraries/n.jar", std::nullopt},
           {"libraries/b.jar", ".brantover/staging/backup/2"}},
          false};
}

void write_journal(const fs::path& root, const update::Journal& j) {
  write_file(root / update::kJournalPath, update::write_journal(j));
}

// Release 2 fully in place over release 1 (apply ran to its end).
void apply_1_to_2_by_hand(const fs::path& root) {
  // The seed is left as release 1 installed it, because apply keeps an existing seed. The tests
  // that compare whole trees rely on that.
  write_file(root / "libraries/a.jar", "A2");
  write_file(root / "libraries/n.jar", "N2");
  fs::remove(root / "libraries/b.jar");
  write_file(root / update::kReceiptPath, release2().envelope_bytes());
}

// Stages the changed entries as the pass does: copies at ".brantover/staging/{i}.part",
// each remembered by the proof with its stamp.
void stage(const fs::path& root, const Release& r, const std::vector<update::Entry>& changed,
           update::cache::Proof& proof) {
  for (std::size_t i = 0; i < changed.size(); ++i) {
    // The number is the index in `changed`, which is how apply finds the copy again; both must get
    // the same list in the same order.
    fs::path part = root / (".brantover/staging/" + std::to_string(i) + ".part");
    write_file(part, r.objects.at(changed[i].sha256));
    // The stamp is taken after the write. A later write to the part makes it differ from what the
    // proof remembers, and apply then refuses it.
    proof.remember(changed[i], update::cache::stamp(part).value());
  }
}

// ---------------------------------------------------------------- format

TEST(JournalFormat, WrittenCompactInKeyOrderAndReadBack) {
  Release r = release1();
  update::Journal j{std::nullopt, r.envelope(), {{"libraries/a.jar", ".brantover/staging/backup/0"},
                                                {"libraries/n.jar", std::nullopt}}, true};
  std::string text = update::write_journal(j);
  // Compares the exact text: no spaces, fixed key order, explicit nulls, and the envelope embedded
  // byte for byte as `envelope_bytes()` gives it.
  EXPECT_EQ(text, "{\"previous\":null,\"target\":" + r.envelope_bytes() +
                      ",\"changes\":[{\"path\":\"libraries/a.jar\",\"backup\":\".brantover/staging/backup/0\"},"
                      "{\"path\":\"libraries/n.jar\",\"backup\":null}],\"committed\":true}");
  auto back = update::read_journal(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->previous);
  EXPECT_EQ(back->target.signature, r.signature);
  EXPECT_TRUE(update::same_manifest(back->target.manifest, r.manifest));
  ASSERT_EQ(back->changes.size(), 2u);
  EXPECT_EQ(back->changes[0].backup, ".brantover/staging/backup/0");
  EXPECT_FALSE(back->changes[1].backup);
  EXPECT_TRUE(back->committed);

  // The first round had a null `previous`; this one covers a journal that carries both envelopes.
  j.previous = release2().envelope();
  back = update::read_journal(update::write_journal(j));
  ASSERT_TRUE(back && back->previous);
  EXPECT_EQ(back->previous->signature, release2().signature);
}

TEST(JournalFormat, ReadingRules) {
  const std::string env = release1().envelope_bytes();
  // The valid signature comes second, so a reader that keeps the last of two equal keys would
  // accept this envelope. It has to fail on the repetition itself.
  const std::string env_dup_key =
      "{\"manifest\":" + release1().manifest.dump() + ",\"signature\":\"x\",\"signature\":\"" +
      release1().signature + "\"}";
  // Cuts the closing brace off and adds a member, which leaves well-formed JSON with one key too
  // many.
  const std::string env_extra = env.substr(0, env.size() - 1) + ",\"extra\":1}";
  struct Case {
    std::string text;
    bool ok;
  };
  // `previous` and `backup` are the optional members, and leaving them out equals null. That holds
  // for the keyed form alone: in the positional form a value may be null but not missing, so three
  // values for a journal or one for a change fail. A repeated key inside a skipped value, like the
  // two "y" in "x", does no harm. The last case shows that text after the closing brace is
  // refused.
  const std::vector<Case> cases = {
      // Optional members may be missing; unknown keys are skipped at both levels.
      {"{\"target\":" + env + ",\"changes\":[{\"path\":\"libraries/a.jar\"}],\"committed\":false}", true},
      {"{\"x\":{\"y\":1,\"y\":2},\"target\":" + env +
           ",\"changes\":[{\"path\":\"p\",\"note\":[1]}],\"committed\":false,\"z\":null}",
       true},
      // Positional forms: four values for a journal, two for a change.
      {"[null," + env + ",[[\"libraries/a.jar\",null],[\"p\",\".brantover/staging/backup/1\"]],true]", true},
      {"[" + env + "," + env + ",[],false]", true},
      {"[null," + env + ",[]]", false},
      {"[null," + env + ",[[\"p\"]],false]", false},
      // A key given twice is an error in the journal and in a change.
      {"{\"target\":" + env + ",\"changes\":[],\"committed\":false,\"committed\":true}", false},
      {"{\"target\":" + env + ",\"changes\":[{\"path\":\"a\",\"path\":\"b\"}],\"committed\":false}", false},
      {"[null," + env + ",[{\"path\":\"a\",\"backup\":null,\"backup\":null}],false]", false},
      // The envelopes inside stay strict.
      {"{\"target\":" + env_dup_key + ",\"changes\":[],\"committed\":false}", false},
      {"{\"target\":" + env_extra + ",\"changes\":[],\"committed\":false}", false},
      {"{\"previous\":" + env_extra + ",\"target\":" + env + ",\"changes\":[],\"committed\":false}", false},
      // Required members and types.
      {"{\"target\":" + env + ",\"changes\":[]}", false},
      {"{\"target\":" + env + ",\"committed\":false}", false},
      {"{\"changes\":[],\"committed\":false}", false},
      {"{\"target\":" + env + ",\"changes\":[],\"committed\":0}", false},
      {"{\"target\":" + env + ",\"changes\":[{\"backup\":null}],\"committed\":false}", false},
      {"{\"target\":" + env + ",\"changes\":[{\"path\":\"a\",\"backup\":7}],\"committed\":false}", false},
      {"{\"target\":" + env + ",\"changes\":{},\"committed\":false}", false},
      {"{\"target\":" + env + ",\"changes\":[],\"committed\":false} x", false},
  };
  // Checks acceptance only; the error texts are covered by the recovery tests.
  for (const auto& c : cases) EXPECT_EQ(update::read_journal(c.text).has_value(), c.ok) << c.text;
}

// ---------------------------------------------------------------- apply

TEST(Apply, PlacesChangedEntriesRemovesObsoleteAndWritesTheReceipt) {
  TempDir dir;
  const fs::path& root = dir.path();
  install(root, release1());
  // A seed is placed only where no file exists, so this edit has to survive although release 2
  // ships another "seed2" content.
  write_file(root / "instances/alpha/config/c.toml", "edited by the player");
  Release r2 = make_release(kOrigin, {{"libraries/a.jar", "A2"},
                                      {"libraries/deep/n.jar", "N2"},
                                      {"instances/alpha/config/c.toml", "seed2", "seed"},
                                      {"instances/alpha/config/new.toml", "fresh", "seed"}},
                            "alpha-2", 2);
  // The whole list is passed as changed, so its order gives the staging numbers: 0 is a.jar, 1 is
  // deep/n.jar, 2 is the existing seed and 3 is new.toml.
  auto changed = entries(r2);
  update::cache::Proof proof(root, true);
  stage(root, r2, changed, proof);
  struct stat staged_seed {};
  // The inode of the staged seed is read before apply, to compare it with the placed file
  // afterwards.
  ASSERT_EQ(::stat((root / ".brantover/staging/3.part").c_str(), &staged_seed), 0);
  // The same path is given twice to show that an obsolete file which is already gone counts as
  // removed and not as a failure.
  auto obsolete = std::vector{entry(entries(release1()), "libraries/b.jar"),
                              entry(entries(release1()), "libraries/b.jar")};  // the second is missing by then

  auto applied = update::apply(root, changed, obsolete, r2.envelope(), proof);
  ASSERT_TRUE(applied) << applied.error();

  EXPECT_EQ(read_file(root / "libraries/a.jar"), "A2");
  EXPECT_EQ(read_file(root / "libraries/deep/n.jar"), "N2");
  EXPECT_EQ(read_file(root / "instances/alpha/config/c.toml"), "edited by the player");
  EXPECT_EQ(read_file(root / "instances/alpha/config/new.toml"), "fresh");
  struct stat placed_seed {};
  ASSERT_EQ(::stat((root / "instances/alpha/config/new.toml").c_str(), &placed_seed), 0);
  EXPECT_EQ(placed_seed.st_ino, staged_seed.st_ino);  // linked from staging
  EXPECT_FALSE(fs::exists(root / "libraries/b.jar"));
  // The receipt holds the envelope's exact bytes, the same form in which `install` writes it.
  EXPECT_EQ(read_file(root / update::kReceiptPath), r2.envelope_bytes());
  // The proof confirms the managed files where they now are.
  EXPECT_TRUE(proof.file(root, "libraries/a.jar", changed[0].sha256));
  // Called without a hash here, so the proof answers from its own record of the path. That record
  // has to follow the file from staging to its final place, including the folder `deep`, which
  // apply created.
  EXPECT_TRUE(proof.file(root, "libraries/deep/n.jar"));
}

// Apply works through `changed` in order and stops at the first error, with no undo of its own;
// that is left to recovery. In release 2 the indexes are 0 for a.jar, 1 for n.jar and 2 for the
// seed. Blocks use fresh folders, so no failure leaks into the next.
TEST(Apply, FirstFailureEndsIt) {
  Release r2 = release2();
  auto changed = entries(r2);
  {  // A file where the seed's folder should be: the guard cannot look below it.
    TempDir dir;
    update::cache::Proof proof(dir.path(), true);
    stage(dir.path(), r2, changed, proof);
    // With a plain file at "instances/alpha", "instances/alpha/config/c.toml" cannot even be
    // examined. That is index 2, so both libraries are already in place when the error comes.
    write_file(dir / "instances/alpha", "not a folder");
    auto r = update::apply(dir.path(), changed, {}, r2.envelope(), proof);
    EXPECT_EQ(r.error(), "Не удалось проверить путь обновления");
    EXPECT_EQ(read_file(dir / "libraries/a.jar"), "A2");  // earlier entries were placed
    // The receipt is written last, so its absence marks the change set as unfinished.
    EXPECT_FALSE(fs::exists(dir.path() / update::kReceiptPath));
  }
  {  // A staged copy gone missing: a seed and a managed file.
    // Index 2 is the seed and index 0 a managed file. They are placed in different ways and report
    // different errors.
    for (std::size_t gone : {std::size_t{2}, std::size_t{0}}) {
      TempDir dir;
      update::cache::Proof proof(dir.path(), true);
    stage(dir.path(), r2, changed, proof);
      fs::remove(dir / (".brantover/staging/" + std::to_string(gone) + ".part"));
      EXPECT_EQ(update::apply(dir.path(), changed, {}, r2.envelope(), proof).error(),
                gone == 2 ? update::kSeedFailed : update::kReplaceFailed);
    }
  }
  {  // A folder in place of a managed file.
    TempDir dir;
    update::cache::Proof proof(dir.path(), true);
    stage(dir.path(), r2, changed, proof);
    // A file cannot replace a folder, and the entry inside makes sure the folder is not empty.
    fs::create_directories(dir / "libraries/a.jar/inside");
    EXPECT_EQ(update::apply(dir.path(), changed, {}, r2.envelope(), proof).error(),
              update::kReplaceFailed);
  }
  {  // The proof has no record of the file, or it changed after its check.
    TempDir dir;
    update::cache::Proof proof(dir.path(), true);
    stage(dir.path(), r2, changed, proof);
    // The staged files on disk are correct here; only the record is missing. Apply must go by the
    // proof and not accept a file because it exists.
    update::cache::Proof empty(dir.path(), true);
    EXPECT_EQ(update::apply(dir.path(), changed, {}, r2.envelope(), empty).error(), update::cache::kNotConfirmed);
    EXPECT_FALSE(fs::exists(dir.path() / update::kReceiptPath));
  }
  {
    TempDir dir;
    update::cache::Proof proof(dir.path(), true);
    stage(dir.path(), r2, changed, proof);
    // Rewritten after `stage` recorded its stamp, so the copy is no longer the one that was
    // checked.
    write_file(dir / ".brantover/staging/0.part", "longer than before");
    EXPECT_EQ(update::apply(dir.path(), changed, {}, r2.envelope(), proof).error(),
              update::cache::kChangedWhileInstalling);
  }
  {  // An obsolete path that is a folder.
    TempDir dir;
    fs::create_directories(dir / "libraries/b.jar/x");
    update::cache::Proof proof(dir.path(), true);
    // The changed list is empty, so the error can only come from the obsolete step. A non-empty
    // folder at an obsolete path is not deleted recursively.
    EXPECT_EQ(update::apply(dir.path(), {}, {entry(entries(release1()), "libraries/b.jar")}, r2.envelope(),
                            proof)
                  .error(),
              update::kObsoleteFailed);
  }
  {  // A link on the way to a target is never followed.
    TempDir dir, outside;
    update::cache::Proof proof(dir.path(), true);
    stage(dir.path(), r2, changed, proof);
    // Made after staging and before apply. If the link were followed, a.jar would land in
    // `outside`, which the last check of this block rules out.
    fs::create_directory_symlink(outside.path(), dir / "libraries");
    EXPECT_EQ(update::apply(dir.path(), changed, {}, r2.envelope(), proof).error(),
              "Ссылка/junction в управляемом пути");
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

TEST(Apply, StepHookSeesEveryStepInOrder) {
  TempDir dir;
  Release r2 = release2();
  auto changed = entries(r2);
  update::cache::Proof proof(dir.path(), true);
  stage(dir.path(), r2, changed, proof);
  std::vector<std::string> steps;
  ASSERT_TRUE(update::apply(dir.path(), changed, {}, r2.envelope(), proof,
                            [&](std::string_view s) { steps.emplace_back(s); }));
  // The numbers are indexes in `changed`, and the seed at index 2 is reported like the others.
  // "obsolete" is reported once even though that list is empty, and "receipt" comes last.
  EXPECT_EQ(steps, (std::vector<std::string>{"placed-0", "placed-1", "placed-2", "obsolete", "receipt"}));
}

// ---------------------------------------------------------------- recovery

class Recovery : public ::testing::Test {
 protected:
  const fs::path& root() const { return dir_.path(); }
  // The settings of release 1 also have to accept the envelope of release 2, since the journals
  // name release 2 as their target.
  std::expected<void, std::string> recover() { return update::recover(root(), release1().settings()); }
  // The tree without the staging folder, which recovery leaves alone.
  testing_support::Tree tree() const {
    return testing_support::without(testing_support::snapshot(root()), ".brantover/staging");
  }

  TempDir dir_;
};

TEST_F(Recovery, NoJournalIsNothingToDo) {
  install(root(), release1());
  auto before = tree();
  ASSERT_TRUE(recover());
  EXPECT_EQ(tree(), before);
  TempDir empty;  // not even a state folder
  EXPECT_TRUE(update::recover(empty.path(), release1().settings()));
}

// Undo has to give the same result from whatever point the pass stopped at, so it may not assume
// that a change was made. With nothing placed, a.jar is restored from A1 to A1, and the removal of
// n.jar finds no file, which is fine.
TEST_F(Recovery, UncommittedChangeSetIsUndoneAtEveryStage) {
  // Each stage apply may have reached: nothing placed, some placed, all placed with the
  // receipt, and all of it with a recovery that already undid everything once.
  std::vector<std::function<void(const fs::path&)>> stages = {
      [](const fs::path&) {},
      [](const fs::path& root) { write_file(root / "libraries/a.jar", "A2"); },
      apply_1_to_2_by_hand,
      [](const fs::path& root) {
        apply_1_to_2_by_hand(root);
        // The first recovery removes the journal, so the next line writes it again, together with
        // fresh backups, to get the state just before that removal.
        ASSERT_TRUE(update::recover(root, release1().settings()));  // first recovery
        write_journal(root, journal_1_to_2(root));                   // ... crashed before the removal
      },
  };
  for (std::size_t s = 0; s < stages.size(); ++s) {
    TempDir dir;
    install(dir.path(), release1());
    // Taken before the journal and its backups exist, so it describes release 1 alone. The backups
    // are then left out of the comparison through the staging filter.
    auto installed = testing_support::snapshot(dir.path());
    write_journal(dir.path(), journal_1_to_2(dir.path()));
    stages[s](dir.path());
    auto r = update::recover(dir.path(), release1().settings());
    ASSERT_TRUE(r) << s << ": " << r.error();
    EXPECT_EQ(testing_support::without(testing_support::snapshot(dir.path()), ".brantover/staging"),
              testing_support::without(installed, ".brantover/staging"))
        << "stage " << s;
    EXPECT_FALSE(fs::exists(dir.path() / update::kJournalPath));
    EXPECT_TRUE(fs::exists(dir / ".brantover/staging/backup/0"));  // rollback copies stay
  }
}

TEST_F(Recovery, JournalWithoutPreviousRemovesNewFilesAndTheReceipt) {
  Release r2 = release2();
  // Written by hand without `previous` and without backups. Both read as null: a change without a
  // backup means the file was new, and no previous release means there is no receipt to return to,
  // so the files and the receipt are deleted.
  write_file(root() / update::kJournalPath,
             "{\"target\":" + r2.envelope_bytes() +
                 ",\"changes\":[{\"path\":\"libraries/a.jar\"},{\"path\":\"libraries/n.jar\"}],\"committed\":false}");
  write_file(root() / "libraries/a.jar", "A2");
  write_file(root() / update::kReceiptPath, r2.envelope_bytes());
  write_file(root() / "instances/alpha/config/c.toml", "seed2");  // seeds are not in the journal
  ASSERT_TRUE(update::recover(root(), r2.settings()));
  EXPECT_FALSE(fs::exists(root() / "libraries/a.jar"));
  EXPECT_FALSE(fs::exists(root() / update::kReceiptPath));
  EXPECT_FALSE(fs::exists(root() / update::kJournalPath));
  // Since no record names the seed, undo leaves it in place, and a later pass finds it already
  // there.
  EXPECT_EQ(read_file(root() / "instances/alpha/config/c.toml"), "seed2");
}

TEST_F(Recovery, CommittedJournal) {
  {  // The receipt is the target: only the journal goes.
    TempDir dir;
    install(dir.path(), release1());
    auto j = journal_1_to_2(dir.path());
    j.committed = true;
    write_journal(dir.path(), j);
    apply_1_to_2_by_hand(dir.path());
    auto applied = testing_support::snapshot(dir.path());
    ASSERT_TRUE(update::recover(dir.path(), release1().settings()));
    // Staging is not filtered here: apart from the journal the whole tree must be unchanged,
    // backups included.
    applied.erase(".brantover/journal.json");
    EXPECT_EQ(testing_support::snapshot(dir.path()), applied);
  }
  // The receipt still the previous release, or missing: the change set is undone.
  for (bool receipt_missing : {false, true}) {
    TempDir dir;
    install(dir.path(), release1());
    auto installed = testing_support::without(testing_support::snapshot(dir.path()), ".brantover/staging");
    auto j = journal_1_to_2(dir.path());
    j.committed = true;
    write_journal(dir.path(), j);
    // b.jar is not removed here, so its undo writes B1 over B1.
    write_file(dir / "libraries/a.jar", "A2");
    write_file(dir / "libraries/n.jar", "N2");
    if (receipt_missing) fs::remove(dir.path() / update::kReceiptPath);
    ASSERT_TRUE(update::recover(dir.path(), release1().settings()));
    // `installed` includes the receipt of release 1, so in the second round recovery has to create
    // it again from the journal's `previous`.
    EXPECT_EQ(testing_support::without(testing_support::snapshot(dir.path()), ".brantover/staging"), installed);
  }
}

// A journal names paths to delete or overwrite, so records are checked before they are carried
// out, and one bad record ends the undo with an error. Since the undo runs backwards, the place of
// the bad record decides which files have been restored by then.
TEST_F(Recovery, RefusedRecordStopsTheUndo) {
  struct Case {
    update::Change bad;
    const char* text;
  };
  // The first three paths are not managed files of either release: a saved game, a library that no
  // manifest lists, and a seed, which is listed but belongs to the player. The next two are
  // managed but name a backup outside the backup folder. The last starts inside that folder and
  // leaves it through "..", so a check of the prefix alone would let it pass.
  const std::vector<Case> cases = {
      {{"instances/alpha/saves/w.dat", std::nullopt}, update::kRecoveryAllowlist},
      {{"libraries/unlisted.jar", std::nullopt}, update::kRecoveryAllowlist},
      {{"instances/alpha/config/c.toml", std::nullopt}, update::kRecoveryAllowlist},  // a seed
      {{"libraries/a.jar", "libraries/b.jar"}, update::kRecoveryBackup},
      {{"libraries/a.jar", ".brantover/staging/restore.part"}, update::kRecoveryBackup},
      {{"libraries/a.jar", ".brantover/staging/backup/../../receipt.json"}, "Небезопасный путь обновления"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    install(dir.path(), release1());
    // This file stands for player data: the first case asks to delete it, and no case may touch
    // it.
    write_file(dir / "instances/alpha/saves/w.dat", "world");
    auto j = journal_1_to_2(dir.path());
    // Undone last first: the record after the bad one is undone, the one before is not.
    j.changes.insert(j.changes.begin() + 1, c.bad);
    write_journal(dir.path(), j);
    apply_1_to_2_by_hand(dir.path());
    auto r = update::recover(dir.path(), release1().settings());
    ASSERT_FALSE(r) << c.bad.path;
    EXPECT_EQ(r.error(), c.text) << c.bad.path;
    EXPECT_EQ(read_file(dir / "libraries/b.jar"), "B1");             // undone before the bad record
    EXPECT_FALSE(fs::exists(dir / "libraries/n.jar"));               // likewise
    EXPECT_EQ(read_file(dir / "libraries/a.jar"), "A2");             // never reached
    EXPECT_EQ(read_file(dir / "instances/alpha/saves/w.dat"), "world");
    // The receipt is put back after the file records, so a stopped undo leaves that of release 2.
    EXPECT_EQ(read_file(dir.path() / update::kReceiptPath), release2().envelope_bytes());
    EXPECT_TRUE(fs::exists(dir.path() / update::kJournalPath));            // the next pass tries again
  }
}

TEST_F(Recovery, MissingBackupIsSkipped) {
  install(root(), release1());
  auto j = journal_1_to_2(root());
  write_journal(root(), j);
  apply_1_to_2_by_hand(root());
  // This is the copy for a.jar. Undo still counts as successful without it: the other records and
  // the receipt go back to release 1, while a.jar keeps the content of release 2.
  fs::remove(root() / ".brantover/staging/backup/0");
  ASSERT_TRUE(recover());
  EXPECT_EQ(read_file(root() / "libraries/a.jar"), "A2");  // keeps its current content
  EXPECT_EQ(read_file(root() / "libraries/b.jar"), "B1");
  EXPECT_EQ(read_file(root() / update::kReceiptPath), release1().envelope_bytes());
}

TEST_F(Recovery, RestoredFileKeepsTheBackupsModeButGetsANewStamp) {
  install(root(), release1());
  auto j = journal_1_to_2(root());
  ::chmod((root() / ".brantover/staging/backup/0").c_str(), 0750);
  write_journal(root(), j);
  apply_1_to_2_by_hand(root());
  ASSERT_TRUE(recover());
  struct stat restored {};
  ASSERT_EQ(::stat((root() / "libraries/a.jar").c_str(), &restored), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the comparison covers the
  // full mode and not just the access bits.
  EXPECT_EQ(restored.st_mode & 07777, 0750u);
  struct stat backup {};
  ASSERT_EQ(::stat((root() / ".brantover/staging/backup/0").c_str(), &backup), 0);
  // Different inodes prove that the file was copied and not linked or moved. The backup stays
  // usable for another recovery, and later writes to a.jar cannot change it.
  EXPECT_NE(restored.st_ino, backup.st_ino);
}

// A journal that cannot be read or verified says nothing reliable about what to undo, so recovery
// must fail without a change to the tree and must not drop the journal.
TEST_F(Recovery, UnusableJournalFailsEveryTimeAndTouchesNothing) {
  struct Case {
    std::function<void(const fs::path&)> make;
    std::string text;
  };
  // The error depends on how far reading gets: a folder, a FIFO or an oversized file is
  // unreadable, broken JSON is invalid, and a well-formed journal can still fail on its envelopes.
  // The FIFO matters because a plain blocking open for reading would hang until a writer appears.
  const std::vector<Case> cases = {
      {[](const fs::path& root) { write_file(root / update::kJournalPath, "{\"target\":"); },
       update::kJournalInvalid},
      {[](const fs::path& root) { fs::create_directories(root / update::kJournalPath); },
       update::kJournalUnreadable},
      {[](const fs::path& root) { ASSERT_EQ(::mkfifo((root / update::kJournalPath).c_str(), 0600), 0); },
       update::kJournalUnreadable},
      {[](const fs::path& root) {
         // 1 << 20 is 1,048,576 open brackets. The parser has to end with an error here; one that
         // recursed once per bracket could run out of stack.
         write_file(root / update::kJournalPath, "{\"target\":" + std::string(1 << 20, '['));
       },
       update::kJournalInvalid},
      {[](const fs::path& root) {  // one byte over the limit, sparse
         write_file(root / update::kJournalPath, "");
         // Growing an empty file this way needs no data on disk. The size is exactly one past the
         // limit, so a limit check that is off by one would show.
         fs::resize_file(root / update::kJournalPath, update::kJournalLimit + 1);
       },
       update::kJournalUnreadable},
      {[](const fs::path& root) {  // signed by someone else
         auto j = journal_1_to_2(root);
         // Swaps one character for another of the same kind, so the signature keeps its form and
         // fails only when it is verified.
         j.target.signature[0] = j.target.signature[0] == 'a' ? 'b' : 'a';
         write_journal(root, j);
       },
       "Подпись manifest недействительна"},
      {[](const fs::path& root) {
         auto j = journal_1_to_2(root);
         // Uppercase letters break the form of a signature, which is reported with a different
         // text than a well-formed one that does not verify. It also shows that `previous` is
         // checked and not only `target`.
         j.previous->signature = std::string(128, 'A');
         write_journal(root, j);
       },
       "Некорректная подпись/hash"},
      {[](const fs::path& root) {  // a link in place of the journal
         // The link points to an existing file inside the installation, so it is refused for being
         // a link and not because its target is missing or outside.
         fs::create_symlink(root / "libraries/a.jar", root / update::kJournalPath);
       },
       "Ссылка/junction в управляемом пути"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    install(dir.path(), release1());
    apply_1_to_2_by_hand(dir.path());
    c.make(dir.path());
    // Taken after the case has put its journal in place, so the final comparison covers the
    // journal as well.
    auto before = testing_support::snapshot(dir.path());
    // The second attempt proves that the first neither removed nor altered the journal: the same
    // error has to come back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = update::recover(dir.path(), release1().settings());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.text);
    }
    EXPECT_EQ(testing_support::snapshot(dir.path()), before);
  }
}

// With a committed journal and release 2 in place, a good receipt would mean that just the journal
// goes. Here the receipt cannot be read, so recovery treats it as missing and undoes the change
// set instead of failing.
TEST_F(Recovery, UnreadableReceiptCountsAsAbsent) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const fs::path receipt = dir.path() / update::kReceiptPath;
    install(dir.path(), release1());
    auto j = journal_1_to_2(dir.path());
    j.committed = true;
    write_journal(dir.path(), j);
    apply_1_to_2_by_hand(dir.path());
    // The old receipt has to go first, since mkfifo fails on a path that exists.
    fs::remove(receipt);
    if (kind == 0) write_file(receipt, "not an envelope");
    // The deep nesting again, this time for the receipt's reader: it must return an error so that
    // recovery can go on.
    if (kind == 1) write_file(receipt, std::string(1 << 20, '['));
    if (kind == 2) {
      ASSERT_EQ(::mkfifo(receipt.c_str(), 0600), 0);
    }
    ASSERT_TRUE(update::recover(dir.path(), release1().settings()));
    EXPECT_EQ(read_file(dir.path() / "libraries/a.jar"), "A1");
    // Also proves that the FIFO was replaced by a regular file, because reading from a FIFO
    // without a writer would not give these bytes.
    EXPECT_EQ(read_file(receipt), release1().envelope_bytes());
  }
}

}  // namespace
