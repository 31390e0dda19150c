// The verification scan, the asset index and the proof, on real files with a fixed clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/open_watch.hpp"
#include "support/release_factory.hpp"
#include "support/temp_dir.hpp"
#include "update/cache.hpp"
#include "update/path_policy.hpp"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using update::Entry;
namespace cache = update::cache;
namespace fs = std::filesystem;

// The folder under objects repeats the first two digits of the file name. The name is not derived
// from the bytes the tests put there: what a file must hold is set by the digest in its entry.
constexpr const char* kAsset = "assets/objects/ab/ab00000000000000000000000000000000000001";

// Size and digest come from `content`, so a file matches the entry only when the same text is
// placed at its path. Tests make a wrong file by placing other text. Nothing here fetches from the
// URL.
Entry entry(std::string path, const std::string& content, std::string mode = "managed") {
  std::string sha = support::crypto::sha256_hex(content);
  return {std::move(path), content.size(), sha, testing_support::object_url("http://127.0.0.1:1", sha),
          std::move(mode)};
}

// Sets access and modification time together, and on a link itself rather than on its target. The
// assertion ends only this helper, so a caller goes on after a failure.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Asset, Rule) {
  EXPECT_TRUE(cache::asset(kAsset));
  EXPECT_TRUE(cache::asset("assets/objects/00/0000000000000000000000000000000000000000"));
  // Each path breaks the rule in one way: upper-case digits, a folder that differs from the first
  // two digits, one digit too few or too many, a trailing slash, a further component, a one-letter
  // folder, or another parent folder.
  for (const char* p : {"assets/objects/AB/AB00000000000000000000000000000000000001",
                        "assets/objects/ab/aB00000000000000000000000000000000000001",
                        "assets/objects/ac/ab00000000000000000000000000000000000001",
                        "assets/objects/ab/ab0000000000000000000000000000000000001",
                        "assets/objects/ab/ab000000000000000000000000000000000000001",
                        "assets/objects/ab/ab00000000000000000000000000000000000001/",
                        "assets/objects/ab/ab00000000000000000000000000000000000001/x",
                        "assets/objects/a/ab00000000000000000000000000000000000001",
                        "assets/indexes/ab/ab00000000000000000000000000000000000001",
                        "libraries/objects/ab/ab00000000000000000000000000000000000001"})
    EXPECT_FALSE(cache::asset(p)) << p;
}

TEST(Stamp, FromTheFile) {
  TempDir dir;
  write_file(dir / "f", "12345");
  set_mtime(dir / "f", 1700000000, 123456789);
  auto s = cache::stamp(dir / "f");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->size, 5u);
  // Seconds and nanoseconds are joined into one count: 1700000000 s and 123456789 ns give
  // 1700000000123456789.
  EXPECT_TRUE(s->modified == static_cast<cache::Nanos>(1700000000) * 1000000000 + 123456789);

  EXPECT_EQ(cache::stamp(dir / "missing").error(), cache::kStatFailed);
  fs::create_directory(dir / "d");
  EXPECT_EQ(cache::stamp(dir / "d").error(), cache::kUnsafeFile);
  // The target is the plain file that was stamped above, so the refusal is for the link itself.
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(cache::stamp(dir / "link").error(), cache::kUnsafeFile);

  // A time before the epoch, where the file system can hold one.
  set_mtime(dir / "f", -100);
  // Read back what was really stored: a file system without negative times may have changed -100
  // to something else, and then there is nothing to check.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  if (st.st_mtim.tv_sec < 0) {
    EXPECT_EQ(cache::stamp(dir / "f").error(), cache::kBadFileTime);
  }
}

TEST(Stamp, Equality) {
  // `c` differs from `a` only in its third field. An absent creation time is a value of its own
  // and does not match any time that is present.
  cache::Stamp a{1, 2, std::nullopt}, b{1, 2, std::nullopt}, c{1, 2, 3};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE((cache::Stamp{1, 3, std::nullopt}), a);
}

TEST(Index, FormatAndTolerantReading) {
  cache::Records records;
  // 2^70 is 1180591620717411303424, more than 64 bits hold, so it must come out with all its
  // digits. The cast has to come before the shift, because an int cannot be shifted by 70.
  records[kAsset] = {"ab", {5, static_cast<cache::Nanos>(1) << 70, std::nullopt}, 9};
  records["assets/objects/cd/cd00000000000000000000000000000000000002"] = {"cd", {6, 7, 8}, 10};
  EXPECT_EQ(cache::write_index(records),
            "{\"records\":{\"assets/objects/ab/ab00000000000000000000000000000000000001\":{\"sha\":\"ab\",\"stamp\":"
            "{\"size\":5,\"modified\":1180591620717411303424,\"created\":null},\"verified\":9},"
            "\"assets/objects/cd/cd00000000000000000000000000000000000002\":{\"sha\":\"cd\",\"stamp\":"
            "{\"size\":6,\"modified\":7,\"created\":8},\"verified\":10}}}");

  // Unknown keys are ignored, arrays stand for records, `created` may be missing.
  auto read = cache::read_index(
      R"({"x":1,"records":{"p":{"sha":"s","stamp":{"size":1,"modified":2,"y":0},"verified":3,"z":[]},)"
      R"("q":["t",[4,5,6],7]}})");
  // The array form goes by position: sha, stamp, verified for a record, and size, modified,
  // created for a stamp. So `["t",[4,5,6],7]` has created 6 and verified 7.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("p").stamp, (cache::Stamp{1, 2, std::nullopt}));
  EXPECT_EQ(read->at("q").stamp, (cache::Stamp{4, 5, 6}));
  EXPECT_EQ(read->at("q").verified, 7u);

  // The index itself as the array of its one field; unknown members of any shape.
  auto positional = cache::read_index(
      R"([{"p":{"sha":"s","stamp":[1,2,null],"verified":3,"z":{"deep":[{"a":[1.5,true,null,"x"]}]}}}])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->at("p").stamp, (cache::Stamp{1, 2, std::nullopt}));
  EXPECT_EQ(positional->at("p").sha, "s");

  // One fault anywhere refuses the whole index, so no partial set of records comes back. The stamp
  // `[1,2]` is valid by itself, as `created` may be left out, so where it appears here the refusal
  // has another cause.
  for (const char* bad : {"", "{", "[]", R"({"records":[]})", R"({"records":{"p":{"sha":"s","verified":3}}})",
                          R"({"records":{"p":{"sha":"s","sha":"s","stamp":[1,2],"verified":3}}})",
                          R"({"records":{"p":{"sha":"s","stamp":[1,2],"verified":-3}}})",
                          // a repeated key anywhere, also in a member outside the format
                          R"({"x":{"a":1,"a":2},"records":{}})",
                          R"({"records":{"p":["s",[1,2],3],"p":["s",[1,2],3]}})",
                          R"({"records":{},"records":{}})",
                          // array forms too long or too short, wrong shapes and types
                          R"({"records":{"p":["s",[1,2],3,4]}})", R"({"records":{"p":["s",[1,2,3,4],3]}})",
                          R"({"records":{"p":["s",[1],3]}})", R"([{}, 1])", R"({"records":1})",
                          R"({"records":{"p":1}})", R"({"records":{"p":["s",5,3]}})",
                          R"({"records":{"p":[7,[1,2],3]}})", R"({"records":{"p":["s",[1,2.5],3]}})",
                          R"({"records":{"p":["s",[1,2,"c"],3]}})", R"({"records":{}} x)", R"({"x":[})"})
    EXPECT_FALSE(cache::read_index(bad)) << bad;
}

// The same records give the same file: paths in byte order, however alike they are.
TEST(Index, WrittenInPathOrder) {
  // Long shared beginnings, names that are the beginning of other names, and differences in the
  // last digit only: an order taken from part of the path or from its length would come out wrong.
  const std::vector<std::string> alike = {
      "assets/objects/ab/ab00000000000000000000000000000000000002", "assets/objects/ab/ab00000000000000000000000000000000000001",
      "assets/objects/ab/ab0000", "assets/objects/ab/ab00000", "assets/objects/ab/ab000000000", "assets/objects/a",
      "assets/objects/", "assets/objects/ab/ab00000000000000000000000000000000000000", "assets/objects/aa/ff"};
  for (bool with_other : {false, true}) {
    std::vector<std::string> paths = alike;
    // This one path lies outside `assets/objects/` and sorts before the rest, so the order must
    // also hold when the paths do not all share that folder.
    if (with_other) paths.push_back("assets/o");
    cache::Records records;
    for (const auto& p : paths) records[p] = {"s", {1, 2, 3}, 4};
    std::string text = cache::write_index(records);
    std::vector<std::string> written;
    // `at` stands on the quote that opens a path. The path starts one further on and runs to the
    // next quote, which gives a length of closing quote - at - 1. Searching again from at + 1
    // moves on to the next path.
    for (auto at = text.find("\"assets/"); at != std::string::npos; at = text.find("\"assets/", at + 1))
      written.push_back(text.substr(at + 1, text.find('"', at + 1) - at - 1));
    // Strings compare byte by byte, with a shorter one before a longer one that begins with it.
    // That makes the sorted list the reference for the order in the file.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(written, paths);
    EXPECT_EQ(cache::read_index(text)->size(), paths.size());
  }
}

// Edges of the JSON itself, as the index has always been read.
TEST(Index, JsonEdgesReadAsBefore) {
  const std::string record = R"({"sha":"s","stamp":[1,2],"verified":3})";
  auto index = [&](std::string_view head, std::string_view extra = "") {
    return std::string(head) + R"({"records":{"a\/b\u00e9":)" + record + "}" + std::string(extra) + "}";
  };
  // A byte order mark is accepted as the very first bytes. Below, the same mark after a space is
  // refused.
  auto bom = cache::read_index(index("\xEF\xBB\xBF"));
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->count("a/b\xC3\xA9"), 1u) << "escapes decoded in the path";
  // A number too small for a double and a full surrogate pair are both accepted, even in a member
  // that is otherwise ignored.
  EXPECT_TRUE(cache::read_index(index("", R"(,"x":[1e-400,-2,true,{"y":"\ud83d\ude00"}])")));
  for (const std::string& bad : {index("", R"(,"x":1e400)"), index("", R"(,"x":"\ud800")"), index(" \xEF\xBB\xBF"),
                                 index("", ",\"x\":\"\xC0\xAF\"")})
    EXPECT_FALSE(cache::read_index(bad)) << bad;
}

// Gives each test an empty root in its own temporary folder, a clock the test moves by hand, and
// one progress object that `run` clears before a scan.
class Scan : public ::testing::Test {
 protected:
  // Must stay above `root`, which is built from it: members are initialised in the order they are
  // declared.
  TempDir tmp;
  fs::path root = tmp / "root";
  // Seconds, read through the callback given to each proof. Atomic, so that a scan thread can read
  // it too.
  std::atomic<std::uint64_t> clock{1800000000};
  update::SharedProgress progress;

  void SetUp() override { fs::create_directories(root / ".brantover"); }
  // The callback reads `clock` when it is called, so a test can move the time after the proof is
  // made. It holds `this`, so the proof must not outlive the fixture. With `full` false the saved
  // index may be used.
  cache::Proof proof(bool full) {
    return cache::Proof(root, full, [this] { return clock.load(); });
  }
  void place(const Entry& e, const std::string& content) { write_file(root / e.path, content); }
  std::expected<std::vector<Entry>, std::string> run(cache::Proof& p, const std::vector<Entry>& entries,
                                                     std::size_t workers = 4) {
    // Cleared first, so the counts read after a run belong to that run alone.
    progress.value = {};
    return cache::scan(root, entries, progress, workers, p);
  }
  // Keeps the order of the list, so comparing the result checks the order as well as the contents.
  static std::vector<std::string> paths(const std::vector<Entry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.path);
    return out;
  }
};

TEST_F(Scan, SortsEntriesIntoChangedAndUnchanged) {
  Entry lib = entry("libraries/a.jar", "library");
  Entry ast = entry(kAsset, "asset bytes");
  Entry edited_seed = entry("instances/alpha/config/a.toml", "seed", "seed");
  Entry missing_seed = entry("instances/alpha/config/b.toml", "seed b", "seed");
  Entry missing = entry("libraries/missing.jar", "missing");
  // "right!" and "wrong!" are both six bytes long, so only hashing can tell them apart. "short"
  // and "much longer" differ in size already.
  Entry wrong = entry("libraries/wrong.jar", "right!");
  Entry longer = entry("libraries/longer.jar", "short");
  place(lib, "library");
  place(ast, "asset bytes");
  place(edited_seed, "the player's own edit");
  place(wrong, "wrong!");
  place(longer, "much longer");
  std::vector<Entry> entries = {lib, ast, edited_seed, missing_seed, missing, wrong, longer};

  auto p = proof(true);
  auto changed = run(p, entries);
  ASSERT_TRUE(changed) << changed.error();
  // The result keeps the order of `entries`, not that of the paths: wrong.jar comes before
  // longer.jar. The edited seed is left out because a seed only has to exist.
  EXPECT_EQ(paths(*changed), (std::vector<std::string>{"instances/alpha/config/b.toml", "libraries/missing.jar",
                                                        "libraries/wrong.jar", "libraries/longer.jar"}));
  auto pr = progress.snapshot();
  EXPECT_EQ(pr.checkedFiles, entries.size());
  EXPECT_EQ(pr.cachedFiles, 0u);
  // 7 bytes of "library", 11 of "asset bytes" and 6 of "wrong!" make 24. A file that is hashed and
  // found wrong still counts.
  EXPECT_EQ(pr.verifiedBytes, lib.size + ast.size + wrong.size);  // the longer file is never read
  EXPECT_TRUE(p.record(lib.path));
  EXPECT_TRUE(p.record(ast.path));
  EXPECT_FALSE(p.record(edited_seed.path));  // an existing seed is never hashed
  EXPECT_FALSE(p.record(wrong.path));
  EXPECT_EQ(p.record(lib.path)->verified, clock.load());
  EXPECT_EQ(read_file(root / edited_seed.path), "the player's own edit");
}

TEST_F(Scan, QuickPassUsesTheIndexForAWeek) {
  Entry ast = entry(kAsset, "asset bytes");
  Entry lib = entry("libraries/a.jar", "library");
  place(ast, "asset bytes");
  place(lib, "library");
  const std::uint64_t verified = clock.load();
  {
    // The block ends the first proof once it is saved, so the passes below know its result only
    // from the index on disk.
    auto full = proof(true);
    ASSERT_TRUE(run(full, {ast, lib}));
    full.save(root);
  }
  // Only the asset is persisted.
  auto index = cache::read_index(read_file(root / ".brantover/asset-index-v1.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 1u);
  EXPECT_EQ(index->count(kAsset), 1u);

  // A week is 7 * 24 * 3600 = 604800 seconds. The last second inside it still hits and the full
  // week does not. At -1 the clock stands before the verification time, and such a record is not
  // used either.
  struct Case {
    std::int64_t elapsed;
    bool hit;
  } cases[] = {{0, true}, {604799, true}, {604800, false}, {-1, false}};
  for (const auto& c : cases) {
    // For -1 the sum wraps around in unsigned arithmetic and gives verified - 1, as wanted.
    clock = verified + c.elapsed;
    // None of these quick proofs is saved, so each case starts from the index the full pass wrote
    // and from its verification time.
    auto quick = proof(false);
    ASSERT_TRUE(run(quick, {ast, lib}));
    auto pr = progress.snapshot();
    EXPECT_EQ(pr.cachedFiles, c.hit ? 1u : 0u) << c.elapsed;
    // The library is not in the index and is hashed in both cases: 7 bytes on a hit, 7 + 11 = 18
    // without one.
    EXPECT_EQ(pr.verifiedBytes, c.hit ? lib.size : lib.size + ast.size) << c.elapsed;
    // A hit keeps its old verification time, so the week is never extended.
    EXPECT_EQ(quick.record(kAsset)->verified, c.hit ? verified : clock.load()) << c.elapsed;
  }

  // A full pass never counts a hit.
  clock = verified + 10;
  // Ten seconds after the verification a quick pass would have had a hit, so the zero below comes
  // from `full` alone.
  auto full = proof(true);
  ASSERT_TRUE(run(full, {ast, lib}));
  EXPECT_EQ(progress.snapshot().cachedFiles, 0u);

  // A touched modification time makes the asset hashed again and recorded anew.
  set_mtime(root / kAsset, 1600000000);
  auto quick = proof(false);
  ASSERT_TRUE(run(quick, {ast}));
  EXPECT_EQ(progress.snapshot().cachedFiles, 0u);
  EXPECT_EQ(quick.record(kAsset)->stamp, cache::stamp(root / kAsset).value());
}

TEST_F(Scan, BadIndexFilesCountAsNone) {
  Entry ast = entry(kAsset, "asset bytes");
  place(ast, "asset bytes");
  auto s = cache::stamp(root / kAsset).value();
  // This index is right for the file on disk, so each refusal below comes from the way the index
  // is stored and not from its record.
  cache::Records good;
  good[kAsset] = {ast.sha256, s, clock.load()};
  std::string text = cache::write_index(good);
  fs::path file = root / ".brantover/asset-index-v1.json";

  write_file(file, text);
  // A proof that is not full reads the index when it is made. `index()` shows what it took,
  // without a scan.
  EXPECT_EQ(proof(false).index().size(), 1u);
  // Padded with white space to one byte over 4 MiB.
  write_file(file, text + std::string(cache::kIndexLimit + 1 - text.size(), ' '));
  EXPECT_TRUE(proof(false).index().empty());
  // White space after the value is valid JSON, so only the size matters here: exactly the limit is
  // read, one byte more is not.
  write_file(file, text + std::string(cache::kIndexLimit - text.size(), ' '));
  EXPECT_EQ(proof(false).index().size(), 1u);
  write_file(file, text.substr(0, text.size() - 1));
  EXPECT_TRUE(proof(false).index().empty());
  // About a million nested arrays, still below the size limit. The reader has to give up on the
  // depth instead of running out of stack.
  write_file(file, "{\"records\":" + std::string(1 << 20, '[') + "}");
  EXPECT_TRUE(proof(false).index().empty());
  fs::remove(file);
  // A pipe without a writer: a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(proof(false).index().empty());
  fs::remove(file);
  // The link is made first and its target then gets the valid text. The content is therefore good,
  // and the link is the reason it is not read.
  fs::create_symlink(tmp / "elsewhere.json", file);
  write_file(tmp / "elsewhere.json", text);
  EXPECT_TRUE(proof(false).index().empty());
}

TEST_F(Scan, EarliestErrorWins) {
  std::vector<Entry> entries;
  for (int i = 0; i < 40; ++i) {
    Entry e = entry("libraries/f" + std::to_string(i) + ".jar", "content " + std::to_string(i));
    place(e, "content " + std::to_string(i));
    entries.push_back(e);
  }
  // A folder at a managed path (entry 30) and a link on the way to another (entry 7).
  fs::remove(root / entries[30].path);
  fs::create_directory(root / entries[30].path);
  // The link leads back to `libraries`, so this path reaches the right f7.jar with the right
  // content. It is refused for the link on the way.
  entries[7].path = "libraries/link/f7.jar";
  fs::create_directory_symlink(root / "libraries", root / "libraries" / "link");
  // Two threads may meet the two errors in either order, so the scan is repeated. Entry 7 has to
  // win over entry 30 in each round.
  for (int round = 0; round < 20; ++round) {
    auto p = proof(true);
    auto result = run(p, entries, 2);
    EXPECT_EQ(result ? std::string("ok") : result.error(), update::kLinkInPath);
    // No early stop: every entry was examined.
    EXPECT_EQ(progress.snapshot().checkedFiles, entries.size());
  }
  // Without the link only the folder is left, now at position 29, and its error comes through.
  entries.erase(entries.begin() + 7);
  auto p = proof(true);
  EXPECT_EQ(run(p, entries, 2).error(), cache::kUnsafeFile);
}

// Asset objects are looked up from their folders; what the scan finds must not change.
TEST_F(Scan, AssetObjectsFoundAsEveryOtherFile) {
  const std::string name = "cd00000000000000000000000000000000000002";
  const std::string path = "assets/objects/cd/" + name;
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const char* outcome;  // "unchanged", "changed" or an error text
  } rows[] = {
      {"a plain file", [&] { write_file(root / path, "asset"); }, "unchanged"},
      {"another file in its folder", [&] { write_file(root / "assets/objects/cd/other", "x"); }, "changed"},
      {"no folder", [] {}, "changed"},
      {"a file where the folder is", [&] { write_file(root / "assets/objects/cd", "x"); }, update::kPathCheckFailed},
      {"a folder at the path", [&] { fs::create_directories(root / path); }, cache::kUnsafeFile},
      {"a pipe at the path",  // opened to be hashed: the open must not wait for a writer
       [&] {
         fs::create_directories(root / "assets/objects/cd");
         ASSERT_EQ(::mkfifo((root / path).c_str(), 0600), 0);
       },
       cache::kUnsafeFile},
      {"a link at the path",
       [&] {
         // The target holds the right bytes. If the scan followed the link, the result would be
         // "unchanged" and hide the mistake. The two folder links below work the same way.
         write_file(tmp / "real", "asset");
         fs::create_directories(root / "assets/objects/cd");
         fs::create_symlink(tmp / "real", root / path);
       },
       update::kLinkInPath},
      {"a dangling link at the path",
       [&] {
         fs::create_directories(root / "assets/objects/cd");
         fs::create_symlink(tmp / "nowhere", root / path);
       },
       update::kLinkInPath},
      {"a link for the folder",
       [&] {
         write_file(tmp / ("real/" + name), "asset");
         fs::create_directories(root / "assets/objects");
         fs::create_directory_symlink(tmp / "real", root / "assets/objects/cd");
       },
       update::kLinkInPath},
      {"a link for the objects folder",
       [&] {
         write_file(tmp / ("real/cd/" + name), "asset");
         fs::create_directories(root / "assets");
         fs::create_directory_symlink(tmp / "real", root / "assets/objects");
       },
       update::kLinkInPath},
  };
  for (const auto& row : rows) {
    // No index is saved in this test, so a quick pass has nothing to go on and must give the same
    // outcome as a full one.
    for (bool full : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (full ? ", full" : ", quick"));
      // Removing a tree deletes the links in it but not what they point to, so `real` has to be
      // cleared separately before the next row.
      fs::remove_all(root / "assets");
      fs::remove_all(tmp / "real");
      row.arrange();
      auto p = proof(full);
      auto changed = run(p, {entry(path, "asset")}, 2);
      // Success and failure are folded into one text, so a row can name either of them as its
      // outcome.
      std::string got = !changed ? changed.error() : changed->empty() ? "unchanged" : "changed";
      EXPECT_EQ(got, row.outcome);
    }
  }
}

TEST_F(Scan, NeverMoreThanTwoThreads) {
  // The result is at least one and at most two, and neither argument raises it above its own
  // value, except that zero still gives one thread.
  EXPECT_EQ(cache::scan_threads(0, 100), 1u);
  EXPECT_EQ(cache::scan_threads(1, 100), 1u);
  EXPECT_EQ(cache::scan_threads(4, 100), 2u);
  EXPECT_EQ(cache::scan_threads(4, 1), 1u);
  EXPECT_EQ(cache::scan_threads(4, 0), 1u);
  auto p = proof(true);
  EXPECT_TRUE(run(p, {}));
}

TEST_F(Scan, ProofAnswersTheLaunch) {
  Entry lib = entry("libraries/a.jar", "library");
  Entry seed = entry("instances/alpha/config/a.toml", "seed", "seed");
  place(lib, "library");
  place(seed, "player's");
  auto p = proof(true);
  ASSERT_TRUE(run(p, {lib, seed}));

  EXPECT_EQ(p.file(root, lib.path).value(), root / lib.path);
  // With a digest given, the recorded one must match as well. The next call passes another digest
  // and is refused although the file itself has not changed.
  EXPECT_EQ(p.file(root, lib.path, lib.sha256).value(), root / lib.path);
  EXPECT_EQ(p.file(root, lib.path, std::string(64, '0')).error(),
            std::string(cache::kChangedAfterCheck) + lib.path);
  // The seed exists, but the scan made no record for it, and only recorded files are answered for.
  EXPECT_EQ(p.file(root, seed.path).error(), cache::kNotInRelease);
  // This path has no record either, yet the answer is the failed stat: a missing file is reported
  // as such before the records matter.
  EXPECT_EQ(p.file(root, "libraries/none.jar").error(), cache::kStatFailed);
  EXPECT_EQ(p.file(root, "libraries/../x").error(), update::kUnsafePath);

  // Rewritten after the pass, even with the same content.
  auto before = cache::stamp(root / lib.path).value();
  write_file(root / lib.path, "library");
  // The size is the same and the rewrite may fall within the same tick of the file clock. Moving
  // the time five seconds on makes the stamp differ for certain.
  set_mtime(root / lib.path, static_cast<std::int64_t>(before.modified / 1000000000) + 5);
  EXPECT_EQ(p.file(root, lib.path).error(), std::string(cache::kChangedAfterCheck) + lib.path);
}

TEST_F(Scan, RelocatedFollowsTheMovedFile) {
  Entry lib = entry("libraries/a.jar", "library");
  write_file(root / ".brantover/staging/0.part", "library");
  auto p = proof(true);
  fs::path staged = root / ".brantover/staging/0.part";
  // Nothing has been remembered for this path yet, so there is no record to move.
  EXPECT_EQ(p.relocated(lib.path, staged).error(), cache::kNotConfirmed);
  // The record is made from the staged file and kept under the entry's final path. The order is
  // remember, rename, relocated: the last step compares the file at its new place with what was
  // remembered.
  p.remember(lib, cache::stamp(staged).value());
  fs::create_directories(root / "libraries");
  fs::rename(staged, root / lib.path);
  EXPECT_TRUE(p.relocated(lib.path, root / lib.path));
  EXPECT_EQ(p.file(root, lib.path).value(), root / lib.path);

  // A file that changed on the way is refused.
  write_file(root / lib.path, "library, longer");
  EXPECT_EQ(p.relocated(lib.path, root / lib.path).error(), cache::kChangedWhileInstalling);
  // The record still exists here. It is the missing file that makes the call fail.
  EXPECT_EQ(p.relocated(lib.path, root / "libraries/none").error(), cache::kStatFailed);
}

// The scan begun on the installed receipt, taken over for the same entries, must give
// what the scan gives: the result, the counts and the proof's records.
class Lookahead : public Scan {
 protected:
  // The look-ahead takes its entries from this file, before the release to compare them with is
  // known.
  fs::path receipt = root / ".brantover/receipt.json";

  // Writes only the receipt, not the files it lists. The returned entries are read from the same
  // manifest, so a look-ahead on this receipt can be taken over with them.
  std::vector<Entry> install(const std::vector<testing_support::ReleaseFile>& files) {
    auto release = testing_support::make_release("http://127.0.0.1:1", files);
    write_file(receipt, release.envelope_bytes());
    return update::read_manifest(release.manifest).value().files;
  }
  // The outer optional is empty when the look-ahead could not be used. Otherwise the inner value
  // is the scan's result, which may itself be an error.
  std::optional<std::expected<std::vector<Entry>, std::string>> ahead(cache::Proof& p,
                                                                      const std::vector<Entry>& entries) {
    progress.value = {};
    // The qualifier is needed: inside this fixture the plain name `Lookahead` means the fixture.
    cache::Lookahead lookahead;
    lookahead.start(root, receipt, 16777216, 4, p);
    return lookahead.take_over(entries, progress);
  }
};

TEST_F(Lookahead, TakenOverGivesTheScansOwnResult) {
  std::vector<testing_support::ReleaseFile> files = {
      {"libraries/a.jar", "library"},        {kAsset, "asset bytes"},
      {"libraries/wrong.jar", "right!"},     {"libraries/longer.jar", "short"},
      {"libraries/missing.jar", "missing"},  {"instances/alpha/config/a.toml", "seed", "seed"},
      {"instances/alpha/config/b.toml", "seed b", "seed"}};
  for (int i = 0; i < 300; ++i) files.push_back({"libraries/many/" + std::to_string(i) + ".jar", std::to_string(i)});
  auto entries = install(files);
  // First all files are written as the release has them, then single ones are spoiled or removed,
  // so the list covers the outcomes of a scan: confirmed, wrong, missing, and seeds present or
  // absent.
  for (const auto& f : files) write_file(root / f.path, f.bytes);
  write_file(root / "libraries/wrong.jar", "wrong!");
  write_file(root / "libraries/longer.jar", "much longer");
  fs::remove(root / "libraries/missing.jar");
  fs::remove(root / "instances/alpha/config/b.toml");
  write_file(root / "instances/alpha/config/a.toml", "the player's own");
  {
    auto full = proof(true);
    ASSERT_TRUE(run(full, entries));
    full.save(root);  // for the quick rounds
  }

  // The last round puts a folder in place of a file and does not undo it, so rounds that expect a
  // good result have to come before it.
  struct Round {
    const char* name;
    bool full;
    std::function<void()> arrange;
  } rounds[] = {
      {"full", true, [] {}},
      {"quick, the asset from the index", false, [] {}},
      {"a folder at a managed path", true, [&] {
         fs::remove(root / "libraries/many/250.jar");
         fs::create_directory(root / "libraries/many/250.jar");
       }},
  };
  for (const auto& round : rounds) {
    round.arrange();
    // The reference: a plain scan of the same files at the same clock, so even the verification
    // times must agree.
    auto plain = proof(round.full);
    auto expected = run(plain, entries);
    // Taken now, because `ahead` clears the shared progress.
    auto expected_counts = progress.snapshot();

    auto p = proof(round.full);
    auto taken = ahead(p, entries);
    ASSERT_TRUE(taken) << round.name;
    ASSERT_EQ(taken->has_value(), expected.has_value()) << round.name;
    if (expected) EXPECT_EQ(paths(**taken), paths(*expected)) << round.name;
    else EXPECT_EQ(taken->error(), expected.error()) << round.name;
    auto counts = progress.snapshot();
    EXPECT_EQ(counts.checkedFiles, entries.size()) << round.name;
    EXPECT_EQ(counts.cachedFiles, expected_counts.cachedFiles) << round.name;
    EXPECT_EQ(counts.verifiedBytes, expected_counts.verifiedBytes) << round.name;
    for (const Entry& e : entries) {
      // The two proofs must also agree on what has no record, such as the changed, missing and
      // seed entries, and they must do so in the round that ends in an error.
      auto want = plain.record(e.path), got = p.record(e.path);
      ASSERT_EQ(got.has_value(), want.has_value()) << round.name << " " << e.path;
      if (want) {
        EXPECT_EQ(got->sha, want->sha) << e.path;
        EXPECT_EQ(got->stamp, want->stamp) << e.path;
        EXPECT_EQ(got->verified, want->verified) << e.path;
      }
    }
  }
}

// Outcomes are settled a chunk at a time while the threads go on: over several chunks,
// the scan and the look-ahead still give the earliest error, or every changed entry in
// manifest order, and a record for every file confirmed.
TEST_F(Lookahead, ManyEntriesSettleInManifestOrder) {
  // Enough entries for several chunks, each with its own number as content.
  std::vector<testing_support::ReleaseFile> files;
  for (int i = 0; i < 2600; ++i) files.push_back({"libraries/" + std::to_string(i) + ".jar", std::to_string(i)});
  for (const auto& f : files) write_file(root / f.path, f.bytes);
  // Changed files near the start, in the middle and at the very end, so the result has to be put
  // together from different chunks in the right order.
  for (int i : {5, 1500, 2599}) write_file(root / files[i].path, "changed");
  // A link on the way to an entry in the last chunk.
  fs::create_directory_symlink(root / "libraries", root / "libraries/link");
  auto linked = files;
  // Through the link the path reaches the right file, so the link is the only thing wrong with it.
  linked[2100].path = "libraries/link/2100.jar";

  struct Case {
    const char* name;
    const std::vector<testing_support::ReleaseFile>& release;
    bool folder;  // a folder at the managed path of entry 1100, in the second chunk
    std::string error;
  } cases[] = {
      {"two errors", linked, true, cache::kUnsafeFile},
      {"an error in the last chunk", linked, false, update::kLinkInPath},
      {"no error", files, false, ""},
  };
  for (const auto& c : cases) {
    // Works for a file and for the folder an earlier case left, so each case sets this path up
    // anew.
    fs::remove_all(root / files[1100].path);
    if (c.folder) fs::create_directory(root / files[1100].path);
    else write_file(root / files[1100].path, files[1100].bytes);
    auto entries = install(c.release);
    for (bool look_ahead : {false, true}) {
      std::string name = std::string(c.name) + (look_ahead ? ", look-ahead" : ", scan");
      auto p = proof(true);
      // Stays in place when the look-ahead gives nothing, so that failure shows up in the checks
      // below instead of passing unnoticed.
      std::expected<std::vector<Entry>, std::string> result = std::unexpected("not taken over");
      if (!look_ahead) result = run(p, entries);
      else if (auto taken = ahead(p, entries)) result = *taken;
      EXPECT_EQ(progress.snapshot().checkedFiles, entries.size()) << name;
      if (!c.error.empty()) {
        EXPECT_EQ(result ? std::string("ok") : result.error(), c.error) << name;
        continue;
      }
      ASSERT_TRUE(result) << name << ": " << result.error();
      EXPECT_EQ(paths(*result), (std::vector<std::string>{files[5].path, files[1500].path, files[2599].path}))
          << name;
      // Of the 2600 entries, 2597 must have a record. Only the three changed ones have none.
      for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(p.record(entries[i].path).has_value(), i != 5 && i != 1500 && i != 2599) << name << " " << i;
    }
  }
}

TEST_F(Lookahead, OtherEntriesOrNoReceiptLeaveNoTrace) {
  std::vector<testing_support::ReleaseFile> files;
  for (int i = 0; i < 200; ++i) files.push_back({"libraries/" + std::to_string(i) + ".jar", std::to_string(i)});
  for (const auto& f : files) write_file(root / f.path, f.bytes);
  auto entries = install(files);
  const std::string installed = read_file(receipt);

  // Each of the four lists differs from the receipt in one respect only, so each shows that this
  // one difference is enough to refuse the scan.
  auto changed = entries;
  changed[150].sha256 = support::crypto::sha256_hex("another");
  auto renamed = entries;
  renamed[0].path = "libraries/renamed.jar";
  auto seeded = entries;
  seeded[10].mode = "seed";
  auto fewer = entries;
  fewer.pop_back();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<Entry> release;
  } cases[] = {
      {"a digest changed", [] {}, changed},
      {"a path changed", [] {}, renamed},
      {"a mode changed", [] {}, seeded},
      {"one entry fewer", [] {}, fewer},
      {"no receipt", [&] { fs::remove(receipt); }, entries},
      {"a receipt that is not JSON", [&] { write_file(receipt, "{\"manifest\":{\"files\":[{"); }, entries},
      {"a receipt in the array form",
       [&] { write_file(receipt, "[" + installed.substr(installed.find(':') + 1, installed.rfind(",\"signature\"") - installed.find(':') - 1) + ",\"00\"]"); },
       entries},
      {"a link in its place", [&] {
         // The link leads to an exact copy of the receipt, so it is refused for being a link and
         // not for its content.
         write_file(tmp / "elsewhere.json", installed);
         fs::remove(receipt);
         fs::create_symlink(tmp / "elsewhere.json", receipt);
       }, entries},
  };
  for (const auto& c : cases) {
    write_file(receipt, installed);
    c.arrange();
    auto p = proof(true);
    EXPECT_FALSE(ahead(p, c.release)) << c.name;
    auto counts = progress.snapshot();
    EXPECT_EQ(counts.checkedFiles, 0u) << c.name;
    EXPECT_EQ(counts.verifiedBytes, 0u) << c.name;
    // Nothing of the dropped scan may reach the proof, or a file could count as confirmed for a
    // release it was not checked against.
    for (const Entry& e : entries) EXPECT_FALSE(p.record(e.path)) << c.name;
    // The pass then scans as it always does.
    EXPECT_TRUE(run(p, c.release)) << c.name;
  }

  // Dropped as soon as the checked release is known to differ; kept when it is the same.
  fs::remove(receipt);
  write_file(receipt, installed);
  for (bool same : {false, true}) {
    progress.value = {};
    auto p = proof(true);
    cache::Lookahead lookahead;
    lookahead.start(root, receipt, 16777216, 4, p);
    lookahead.keep_if_same(same ? entries : changed);
    // Asks with the receipt's own entries both times, so it is only the earlier `keep_if_same`
    // that decides whether there is something to take over.
    auto taken = lookahead.take_over(entries, progress);
    EXPECT_EQ(taken.has_value(), same);
    EXPECT_EQ(progress.snapshot().checkedFiles, same ? entries.size() : 0u);
  }

  // Dropped while its threads still run: they stop, and nothing reaches the proof.
  for (int round = 0; round < 20; ++round) {
    // Declared outside the inner block, so the proof outlives the look-ahead that was started on
    // it. The rounds repeat because the threads may have got further or less far when it is
    // dropped.
    auto p = proof(true);
    {
      cache::Lookahead lookahead;
      lookahead.start(root, receipt, 16777216, 4, p);
    }
    for (const Entry& e : entries) EXPECT_FALSE(p.record(e.path));
  }
}

// The receipt is read before anything has checked it: an entry the path policy refuses
// is never opened, even when the release that comes lists the receipt's entries exactly
// (so that taking the scan over waits for all of it), and the look-ahead is dropped.
TEST_F(Lookahead, PathThePolicyRefusesIsNeverOpened) {
  struct Case {
    const char* name;
    testing_support::ReleaseFile refused;
  } cases[] = {
      {"a world save", {"instances/alpha/saves/world/level.dat", "the player's world"}},
      {"outside every managed folder", {"instances/alpha/notes.txt", "the player's notes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure the policy really refuses the path. Otherwise the file would be opened rightly
    // and the test would show nothing.
    ASSERT_FALSE(update::path_policy(c.refused.path, c.refused.mode));
    // The refused entry stands between two good ones, so a single one is enough to drop the whole
    // look-ahead.
    std::vector<testing_support::ReleaseFile> files = {{"libraries/a.jar", "library a"}, c.refused,
                                                       {"libraries/b.jar", "library b"}};
    for (const auto& f : files) write_file(root / f.path, f.bytes);
    auto entries = install(files);
    // Set up only after the file has been written, so the test's own access to it is not noticed.
    testing_support::OpenWatch watch(root / c.refused.path);
    auto p = proof(true);
    EXPECT_FALSE(ahead(p, entries));
    EXPECT_FALSE(watch.opened());
    EXPECT_EQ(progress.snapshot().checkedFiles, 0u);
  }
}

TEST_F(Scan, SaveKeepsOnlyConfirmedAssets) {
  Entry a1 = entry(kAsset, "one");
  Entry a2 = entry("assets/objects/cd/cd00000000000000000000000000000000000002", "two");
  place(a1, "one");
  place(a2, "two");
  {
    auto p = proof(true);
    ASSERT_TRUE(run(p, {a1, a2}));
    p.save(root);
  }
  // The next release drops a2: the index forgets it. The proof is handed on first, as a
  // pass hands it to its caller, and keeps its records.
  auto scanned = proof(false);
  // This quick proof has read an index with both assets, but only a1 is confirmed in its pass. The
  // save goes by what was confirmed, not by what was read.
  ASSERT_TRUE(run(scanned, {a1}));
  cache::Proof p(std::move(scanned));
  EXPECT_TRUE(p.record(kAsset));
  p.save(root);
  auto index = cache::read_index(read_file(root / ".brantover/asset-index-v1.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 1u);
  EXPECT_EQ(index->count(kAsset), 1u);
  // A failed save leaves the previous index.
  fs::create_directory(root / ".brantover/asset-index-v1.next");
  p.save(root);
  EXPECT_EQ(cache::read_index(read_file(root / ".brantover/asset-index-v1.json"))->size(), 1u);
}

TEST_F(Scan, SaveTakesADraftOnlyWhileNothingChanged) {
  Entry a1 = entry(kAsset, "one");
  Entry a2 = entry("assets/objects/cd/cd00000000000000000000000000000000000002", "two");
  place(a1, "one");
  place(a2, "two");
  fs::path file = root / ".brantover/asset-index-v1.json";
  auto p = proof(true);
  ASSERT_TRUE(run(p, {a1}));
  p.save(root);
  // The index from a save without a draft is the reference: saving with a draft must give the same
  // bytes.
  const std::string plain = read_file(file);
  // Removed, so that a name found in the folder after the draft could only come from the draft.
  fs::remove(file);
  // Written ahead, it stays unseen until the save names it.
  auto draft = p.draft(root);
  EXPECT_TRUE(testing_support::entries_named(root / ".brantover", "asset-index").empty());
  p.save(root, std::move(draft));
  EXPECT_EQ(read_file(file), plain);
  EXPECT_FALSE(fs::exists(root / ".brantover/asset-index-v1.next"));

  // A record added or moved after the draft: the draft is stale and the save writes its own.
  auto stale = p.draft(root);
  // Adds a2 after the draft was made. If the save took the draft, the index would hold one record
  // instead of two.
  ASSERT_TRUE(run(p, {a1, a2}));
  p.save(root, std::move(stale));
  EXPECT_EQ(cache::read_index(read_file(file))->size(), 2u);
  stale = p.draft(root);
  write_file(root / ".brantover/staging/0.part", "one");
  // Gives the new file a time of its own, so its stamp differs from the one in the draft although
  // the content is the same.
  set_mtime(root / ".brantover/staging/0.part", 1700000000);
  // Replaces the record of a1 without adding one. The number of records stays at two, so a stale
  // draft cannot be recognised by the count.
  p.remember(a1, cache::stamp(root / ".brantover/staging/0.part").value());
  fs::rename(root / ".brantover/staging/0.part", root / kAsset);
  ASSERT_TRUE(p.relocated(a1.path, root / kAsset));
  p.save(root, std::move(stale));
  EXPECT_EQ(cache::read_index(read_file(file))->at(kAsset).stamp, cache::stamp(root / kAsset).value());
}

}  // namespace
