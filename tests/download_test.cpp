// Ranged object downloads against the fake backend over loopback: the exact ranges,
// resume across failures and batches, the faults a server can commit, the parallel
// workers, and the progress they leave.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network.hpp"
#include "support/backend/fake_backend.hpp"
#include "support/backend/objects.hpp"
#include "support/temp_dir.hpp"
#include "update/download.hpp"
#include "update/path_policy.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ObjectFault;
namespace dl = update::download;

// Runs dl::batch against an in-process fake server and judges it from four sides: the returned
// text, the requests the server logged, the .part files on disk and the shared progress. A test
// stores bytes through entry(), which also builds the matching download entry, then scripts faults
// or holds on the object, and calls run(). Pauses are recorded instead of waited out, so retries
// take no real time. Progress, recorded pauses and the request log all add up over the batches of
// one test, so a test that runs several must reset whatever it compares exactly.
constexpr std::size_t MiB = 1024 * 1024;

// The tail follows an error that used up its retries. Errors that end an object at once, such as
// kDigestMismatch and kLinkInPath, are compared without it, so the choice between composed() and
// the bare text also tests whether the failure counted as retryable.
std::string composed(const std::string& text) { return text + dl::kGiveUpTail; }

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    objects.serve(fake);
    // The port is known only after listening, and entry() builds its URLs from this string, so it
    // has to be set before a test makes its first entry.
    origin = "http://127.0.0.1:" + std::to_string(fake.listen_http("objects"));
    std::filesystem::create_directories(root.path() / ".brantover/downloads");
    // The update pass's client settings.
    auto c = network::client({.total_timeout = 90s, .connect_timeout = 12s, .keepalive = 30s, .max_idle = 8});
    // A fatal failure in SetUp keeps the test body from running, which is why run() can
    // dereference the client without a check.
    ASSERT_TRUE(c.has_value());
    client.emplace(std::move(*c));
  }

  // The digest that add() returns names the object in the URL and, through part(), on disk. Two
  // entries with equal bytes therefore share one object and one part, whatever their paths are.
  update::Entry entry(const std::string& bytes, const std::string& path = "libraries/a.jar") {
    std::string sha = objects.add(bytes);
    return {path, bytes.size(), sha, origin + "/releases/objects/" + sha, "managed"};
  }

  std::filesystem::path part(const update::Entry& e) const {
    return root.path() / ".brantover/downloads" / (e.sha256 + ".part");
  }

  // Gives one element per request for this object, in log order, so the size of the result is also
  // the number of attempts. Requests from earlier batches stay in it until fake.clear_log().
  std::vector<std::string> ranges(const update::Entry& e) const {
    std::vector<std::string> out;
    for (const auto& r : fake.log())
      if (r.path == "/releases/objects/" + e.sha256) out.push_back(r.header("Range"));
    return out;
  }

  // "ok" or the batch's error text.
  std::string run(const std::vector<update::Entry>& entries, const dl::Stopped& stopped = {}) {
    auto result = dl::batch(root.path(), *client, entries, progress, sleeper(), stopped);
    return result ? "ok" : result.error();
  }

  // Records each pause with the progress message shown during it, and never waits.
  dl::Sleep sleeper() {
    // Workers may pause at the same time, hence the lock. The message is copied during the pause
    // because the retry text is temporary: a later success replaces it, and a look after the batch
    // would miss it.
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      messages.push_back(progress.snapshot().message);
    };
  }

  testing_support::FakeBackend fake;
  testing_support::ObjectStore objects;
  testing_support::TempDir root;
  std::string origin;
  std::optional<network::Client> client;
  update::SharedProgress progress;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> messages;
};

TEST_F(Downloads, RangesStartAtTheResumePositionAndGrow) {
  struct Case {
    std::size_t size;
    std::size_t present;
    std::vector<std::string> ranges;
  };
  // Range widths go 8, 16, then 32 MiB, where they stay, and the last range is cut at the end of
  // the object. With 5 MiB present the first range ends at 5242880 + 8388608 - 1 = 13631487, and
  // the next would be 16 MiB but stops at 20971519. The 90 MiB case asks for 8, 16, 32 and 32 MiB,
  // then the remaining 2 MiB.
  const std::vector<Case> cases = {
      {20 * MiB, 5 * MiB, {"bytes=5242880-13631487", "bytes=13631488-20971519"}},
      {20 * MiB, 0, {"bytes=0-8388607", "bytes=8388608-20971519"}},
      {90 * MiB, 0, {"bytes=0-8388607", "bytes=8388608-25165823", "bytes=25165824-58720255",
                     "bytes=58720256-92274687", "bytes=92274688-94371839"}},
      {1000, 999, {"bytes=999-999"}},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " with " + std::to_string(c.present) + " present");
    // A new seed gives each case its own digest. The first two cases have the same size, so with
    // one seed the second would find the finished part of the first and request nothing.
    const std::string bytes = testing_support::pattern_bytes(c.size, ++seed);
    auto e = entry(bytes);
    if (c.present > 0) testing_support::write_file(part(e), bytes.substr(0, c.present));
    // The batch adds to the progress it is given, so without this reset the byte and file counts
    // of the earlier cases would be included in the exact comparisons below.
    progress.update([](update::Progress& p) { p = {}; });

    ASSERT_EQ(run({e}), "ok");
    EXPECT_EQ(ranges(e), c.ranges);
    EXPECT_EQ(testing_support::read_file(part(e)), bytes);
    auto p = progress.snapshot();
    // The resumed bytes count once: as already present, never again as received.
    EXPECT_EQ(p.downloadedBytes, c.size);
    EXPECT_EQ(p.totalBytes, c.size);
    EXPECT_EQ(p.completedFiles, 1u);
    EXPECT_EQ(p.message, dl::kParallelMessage);
    EXPECT_TRUE(sleeps.empty());
  }
  // A compressed body would have a different length from the object's own bytes, and offsets and
  // lengths could no longer be compared with the range asked for.
  for (const auto& r : fake.log()) EXPECT_EQ(r.header("Accept-Encoding"), "identity");
}

TEST_F(Downloads, ServerThatIgnoresRangesRestartsFromZero) {
  const std::string bytes = testing_support::pattern_bytes(20 * MiB);
  auto e = entry(bytes);
  testing_support::write_file(part(e), bytes.substr(0, 5 * MiB));
  objects.ignore_ranges(true);

  ASSERT_EQ(run({e}), "ok");
  // One request is enough: the reply carries the whole object, so the client writes it from byte 0
  // over the 5 MiB it had and does not ask again for the part before its resume position.
  EXPECT_EQ(ranges(e), std::vector<std::string>{"bytes=5242880-13631487"});
  EXPECT_EQ(testing_support::read_file(part(e)), bytes);
  EXPECT_EQ(progress.snapshot().downloadedBytes, 20 * MiB);  // corrected down by the resumed 5 MiB
}

TEST_F(Downloads, FailuresShrinkTheRangeAndSuccessesGrowItAgain) {
  const std::string bytes = testing_support::pattern_bytes(20 * MiB);
  auto e = entry(bytes);
  objects.fail_next(e.sha256, {ObjectFault::drop(MiB)});

  ASSERT_EQ(run({e}), "ok");
  // The first reply is cut after 1 MiB, which is kept, so the second request starts at 1048576.
  // Its width is halved from 8 to 4 MiB, ending at 5242879. Each success then doubles the width: 8
  // MiB up to 13631487, then 16 MiB cut at the end of the object.
  EXPECT_EQ(ranges(e), (std::vector<std::string>{"bytes=0-8388607", "bytes=1048576-5242879",
                                                 "bytes=5242880-13631487", "bytes=13631488-20971519"}));
  EXPECT_EQ(testing_support::read_file(part(e)), bytes);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{500ms});
  EXPECT_EQ(messages, std::vector<std::string>{"Восстановление соединения (1/3), докачка"});
  EXPECT_EQ(progress.snapshot().phase, "DOWNLOADING");
  EXPECT_EQ(progress.snapshot().downloadedBytes, 20 * MiB);
}

TEST_F(Downloads, TheRetryBudgetIsPerStreakOfFailures) {
  const std::string bytes = testing_support::pattern_bytes(12 * MiB);
  auto e = entry(bytes);
  // Six failures in total, but never more than three in a row: the single good reply between them
  // renews the budget. A budget counted per object would run out at the first 500.
  objects.fail_next(e.sha256, {ObjectFault::http(503), ObjectFault::http(503), ObjectFault::http(503),
                               ObjectFault::none(), ObjectFault::http(500), ObjectFault::http(500),
                               ObjectFault::http(500)});

  ASSERT_EQ(run({e}), "ok");
  // Three 503 replies halve the width from 8 MiB to 4, 2 and 1, and the fourth try brings 1 MiB.
  // Success raises the width to 2 MiB, the next failure lowers it to 1, and further failures leave
  // it there because 1 MiB is the floor. The good replies at the end take 1, 2 and 4 MiB, then the
  // last 4 MiB of an allowed 8.
  EXPECT_EQ(ranges(e), (std::vector<std::string>{"bytes=0-8388607", "bytes=0-4194303", "bytes=0-2097151",
                                                 "bytes=0-1048575", "bytes=1048576-3145727",
                                                 "bytes=1048576-2097151", "bytes=1048576-2097151",
                                                 "bytes=1048576-2097151", "bytes=2097152-4194303",
                                                 "bytes=4194304-8388607", "bytes=8388608-12582911"}));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 500ms, 1000ms, 2000ms}));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Восстановление соединения (1/3), докачка", "Восстановление соединения (2/3), докачка",
                          "Восстановление соединения (3/3), докачка", "Восстановление соединения (1/3), докачка",
                          "Восстановление соединения (2/3), докачка", "Восстановление соединения (3/3), докачка"}));
  EXPECT_EQ(testing_support::read_file(part(e)), bytes);
}

TEST_F(Downloads, FourFailuresInARowGiveTheComposedTextAndKeepThePart) {
  struct Case {
    const char* name;
    ObjectFault fault;
    std::string text;
  };
  // For the first request, bytes 0-8388607 of 20971520, the asterisk case has the right positions
  // but no total, and the next case has the right total with both positions one too high. Either
  // one is refused as a bad range. A 404 is retried just like a 503.
  const std::vector<Case> cases = {
      {"status", ObjectFault::http(503), "Сервер загрузки: HTTP 503"},
      {"not found", ObjectFault::http(404), "Сервер загрузки: HTTP 404"},
      {"no Content-Range", ObjectFault::content_range(""), dl::kBadRange},
      {"total as an asterisk", ObjectFault::content_range("bytes 0-8388607/*"), dl::kBadRange},
      {"other numbers", ObjectFault::content_range("bytes 1-8388608/20971520"), dl::kBadRange},
      {"declared length", ObjectFault::length(1000), dl::kBadLength},
      {"extra bytes", ObjectFault::extra(1), dl::kTooLong},
      {"ends early", ObjectFault::short_by(1), dl::kTooShort},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pauses are compared as an exact list, so those of the case before must go first.
    sleeps.clear();
    messages.clear();
    const std::string bytes = testing_support::pattern_bytes(20 * MiB, ++seed);
    auto e = entry(bytes);
    objects.fail_next(e.sha256, {c.fault}, /*forever=*/true);
    EXPECT_EQ(run({e}), composed(c.text));
    // One try and three retries make four requests but three pauses: the batch gives up straight
    // after the fourth failure, without waiting again.
    EXPECT_EQ(ranges(e).size(), 4u);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms}));
  }
}

TEST_F(Downloads, FourDroppedConnectionsKeepThePartAndTheNextBatchResumes) {
  const std::string bytes = testing_support::pattern_bytes(20 * MiB);
  auto e = entry(bytes);
  objects.fail_next(e.sha256, {ObjectFault::drop(MiB / 2)}, /*forever=*/true);

  EXPECT_EQ(run({e}), composed(dl::kConnectionCut));
  // Each connection brings 512 KiB before it is cut, so the starts move on by 524288 while the
  // widths shrink through 8, 4, 2 and 1 MiB. Bytes received before a cut are kept but do not renew
  // the retry budget: the fourth cut still ends the batch, with 4 x 512 KiB stored.
  EXPECT_EQ(ranges(e), (std::vector<std::string>{"bytes=0-8388607", "bytes=524288-4718591",
                                                 "bytes=1048576-3145727", "bytes=1572864-2621439"}));
  // Every byte received stays, in the part and in the progress.
  EXPECT_EQ(std::filesystem::file_size(part(e)), 2 * MiB);
  EXPECT_EQ(testing_support::read_file(part(e)), bytes.substr(0, 2 * MiB));
  EXPECT_EQ(progress.snapshot().downloadedBytes, 2 * MiB);
  EXPECT_EQ(progress.snapshot().completedFiles, 0u);

  fake.clear_log();
  // An empty list takes away the lasting fault, so the second batch meets a working server.
  objects.fail_next(e.sha256, {});
  progress.update([](update::Progress& p) { p = {}; });
  ASSERT_EQ(run({e}), "ok");
  // The position survives in the part file, but the width does not: a new batch starts again at 8
  // MiB, here 2097152 to 10485759, and not at the 1 MiB the last one had shrunk to.
  EXPECT_EQ(ranges(e), (std::vector<std::string>{"bytes=2097152-10485759", "bytes=10485760-20971519"}));
  EXPECT_EQ(testing_support::read_file(part(e)), bytes);
  EXPECT_EQ(progress.snapshot().downloadedBytes, 20 * MiB);
}

TEST_F(Downloads, EntriesWithTheSameContentShareOneDownload) {
  const std::string shared = testing_support::pattern_bytes(3 * MiB, 1);
  const std::string other = testing_support::pattern_bytes(2 * MiB, 2);
  auto a = entry(shared, "libraries/a.jar");
  auto b = entry(other, "libraries/b.jar");
  auto c = entry(shared, "instances/alpha/mods/a-copy.jar");

  ASSERT_EQ(run({a, b, c}), "ok");
  EXPECT_EQ(ranges(a), std::vector<std::string>{"bytes=0-3145727"});
  EXPECT_EQ(ranges(b), std::vector<std::string>{"bytes=0-2097151"});
  auto p = progress.snapshot();
  // Files are counted per entry and bytes per distinct object: three entries are completed, yet
  // the 3 MiB that two of them share is counted once, giving 3 + 2 = 5 MiB.
  EXPECT_EQ(p.completedFiles, 3u);
  EXPECT_EQ(p.totalBytes, 5 * MiB);
  EXPECT_EQ(p.downloadedBytes, 5 * MiB);
}

TEST_F(Downloads, AtMostFourObjectsAtOnce) {
  std::vector<update::Entry> entries;
  for (unsigned i = 0; i < 10; ++i)
    entries.push_back(entry(testing_support::pattern_bytes(256 * 1024, 100 + i), "libraries/" + std::to_string(i)));
  // The first replies wait until four are in flight and no fifth has come.
  auto hold = std::make_shared<testing_support::Hold>();
  for (const auto& e : entries) objects.hold(e.sha256, hold);
  objects.delay("", 50ms);

  // The batch runs on another thread because its replies are held back, and this thread has to
  // release them.
  auto batch = std::async(std::launch::async, [&] { return run(entries); });
  ASSERT_TRUE(hold->wait_held(4));
  EXPECT_FALSE(hold->wait_held(5, 300ms));
  hold->release();

  ASSERT_EQ(batch.get(), "ok");
  EXPECT_EQ(objects.peak_in_flight(), 4u);
  std::set<int> connections;
  // The client's port identifies a connection. Ten objects over at most four ports means that
  // workers reuse their connection from one object to the next.
  for (const auto& r : fake.log()) connections.insert(r.peer_port);
  EXPECT_LE(connections.size(), 4u);
  EXPECT_EQ(progress.snapshot().completedFiles, 10u);
}

TEST_F(Downloads, FirstErrorStopsTheBatchAndWorkersStartNoNewObject) {
  std::vector<update::Entry> entries;
  for (unsigned i = 0; i < 6; ++i)
    entries.push_back(entry(testing_support::pattern_bytes(64 * 1024, 200 + i), "libraries/" + std::to_string(i)));
  objects.fail_next(entries[0].sha256, {ObjectFault::http(404)}, /*forever=*/true);
  // A different status from object 0 makes the two errors distinguishable, so the final text shows
  // which one the batch kept.
  objects.fail_next(entries[1].sha256, {ObjectFault::http(410)}, /*forever=*/true);
  // Objects 1 to 3 stay in flight until the first one has failed for good.
  auto hold = std::make_shared<testing_support::Hold>();
  for (int i : {1, 2, 3}) objects.hold(entries[i].sha256, hold);
  // The first failure waits too, until all four workers have taken their object: on a
  // busy machine a worker could otherwise see the stop before it asked for its own.
  auto first = std::make_shared<testing_support::Hold>();
  objects.hold(entries[0].sha256, first);

  std::promise<void> stopped;
  // A promise can be fulfilled once, and a second set_value() throws, so this also relies on the
  // batch calling the stop callback no more than once.
  auto batch = std::async(std::launch::async, [&] { return run(entries, [&] { stopped.set_value(); }); });
  // Released whatever happens, so a failed wait cannot leave the batch hanging.
  struct Release {
    testing_support::Hold& hold;
    testing_support::Hold& first;
    // This guard is declared after the batch future and so destroyed before it. The order matters:
    // the destructor of a future from std::async waits for its task, which could not finish while
    // its replies were still held.
    ~Release() {
      first.release();
      hold.release();
    }
  } release{*hold, *first};
  // Three held here and one below account for all four workers, so objects 4 and 5 cannot have
  // been taken before the stop.
  ASSERT_TRUE(hold->wait_held(3));
  ASSERT_TRUE(first->wait_held(1));
  first->release();
  ASSERT_EQ(stopped.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ranges(entries[0]).size(), 4u);
  hold->release();

  // Object 1 fails too, later: its error is dropped.
  EXPECT_EQ(batch.get(), composed("Сервер загрузки: HTTP 404"));
  // The stop keeps workers from taking new objects but does not cut short the ones they have:
  // object 1 still goes through all four tries, and objects 2 and 3 complete and are counted.
  EXPECT_EQ(ranges(entries[1]).size(), 4u);
  EXPECT_EQ(ranges(entries[4]).size(), 0u);
  EXPECT_EQ(ranges(entries[5]).size(), 0u);
  EXPECT_EQ(testing_support::read_file(part(entries[2])), testing_support::pattern_bytes(64 * 1024, 202));
  EXPECT_EQ(progress.snapshot().completedFiles, 2u);
}

TEST_F(Downloads, PartsAlreadyThere) {
  const std::string bytes = testing_support::pattern_bytes(3 * MiB);
  auto e = entry(bytes);

  // Complete and right: counted, never requested.
  testing_support::write_file(part(e), bytes);
  ASSERT_EQ(run({e}), "ok");
  EXPECT_TRUE(ranges(e).empty());
  EXPECT_EQ(progress.snapshot().downloadedBytes, 3 * MiB);

  // As long as the object (or longer) but wrong: thrown away and fetched from 0.
  for (std::size_t size : {3 * MiB, 3 * MiB + 7}) {
    fake.clear_log();
    progress.update([](update::Progress& p) { p = {}; });
    // The length alone would make these parts look finished, so it is the digest check that has to
    // reject them. Their bytes must not remain in the progress, which ends at exactly 3 MiB.
    testing_support::write_file(part(e), std::string(size, 'x'));
    ASSERT_EQ(run({e}), "ok");
    EXPECT_EQ(ranges(e), std::vector<std::string>{"bytes=0-3145727"});
    EXPECT_EQ(testing_support::read_file(part(e)), bytes);
    EXPECT_EQ(progress.snapshot().downloadedBytes, 3 * MiB);
  }
}

TEST_F(Downloads, EmptyObjectsNeedNoRequest) {
  auto e = entry("");
  ASSERT_EQ(run({e}), "ok");
  EXPECT_TRUE(std::filesystem::exists(part(e)));
  EXPECT_EQ(std::filesystem::file_size(part(e)), 0u);

  // A leftover with bytes in it is replaced by the empty object, not a failed flush.
  testing_support::write_file(part(e), "stale");
  ASSERT_EQ(run({e}), "ok");
  EXPECT_EQ(std::filesystem::file_size(part(e)), 0u);
  EXPECT_TRUE(ranges(e).empty());
  // The progress is not reset between the two batches, so each adds its one empty file.
  EXPECT_EQ(progress.snapshot().completedFiles, 2u);
}

TEST_F(Downloads, ObjectWithTheWrongDigestIsDeleted) {
  const std::string bytes = testing_support::pattern_bytes(MiB);
  auto e = entry(bytes);
  // The false content has the right length, so the range and length checks pass and only the
  // digest can tell. The error has no give-up tail, and the part is removed so that a later batch
  // cannot resume from wrong bytes.
  objects.add_as(e.sha256, testing_support::pattern_bytes(MiB, 99));

  EXPECT_EQ(run({e}), std::string(dl::kDigestMismatch));
  EXPECT_FALSE(std::filesystem::exists(part(e)));
}

// Small parts wait for their flush in groups: every object taken before the one that
// fails is still finished (flushed, checked, counted), and the failing one gives its text.
TEST_F(Downloads, ObjectsBeforeTheFailingOneAreAllFinished) {
  // The fault of the last object (none: its digest is wrong) and the batch's error.
  const std::vector<std::pair<ObjectFault, std::string>> cases = {
      {ObjectFault::http(404), composed("Сервер загрузки: HTTP 404")},
      {ObjectFault::none(), dl::kDigestMismatch},
  };
  unsigned seed = 300;
  for (const auto& [fault, text] : cases) {
    SCOPED_TRACE(text);
    progress.update([](update::Progress& p) { p = {}; });
    std::vector<update::Entry> entries;
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 40; ++i) {
      // Sizes run from 1000 to 1000 + 97 * 39 = 4783 bytes. The seed keeps counting across both
      // cases, so the second finds no parts left by the first.
      contents.push_back(testing_support::pattern_bytes(1000 + 97 * i, ++seed));
      entries.push_back(entry(contents.back(), "libraries/" + std::to_string(i)));
    }
    // The last object is taken last, after every other one has its worker.
    const auto& last = entries.back();
    // For the digest case the object keeps its size and changes its content; for the other, each
    // request for it fails. Either way the remaining 39 objects must be complete.
    if (fault.kind == ObjectFault::Kind::None) objects.add_as(last.sha256, testing_support::pattern_bytes(last.size, 1));
    else objects.fail_next(last.sha256, {fault}, /*forever=*/true);

    EXPECT_EQ(run(entries), text);
    EXPECT_EQ(progress.snapshot().completedFiles, 39u);
    for (std::size_t i = 0; i + 1 < entries.size(); ++i)
      EXPECT_EQ(testing_support::read_file(part(entries[i])), contents[i]) << i;
    EXPECT_FALSE(std::filesystem::exists(part(last)));
  }
}

TEST_F(Downloads, RefusedConnectionIsRetriedThenReported) {
  const std::string bytes = testing_support::pattern_bytes(1000);
  auto e = entry(bytes);
  // The digest stays the real one, but the address points to a port where nothing listens, so each
  // attempt fails while connecting.
  e.url = "http://127.0.0.1:" + std::to_string(testing_support::closed_port()) + "/releases/objects/" + e.sha256;

  EXPECT_EQ(run({e}), composed(dl::kNoConnection));
  EXPECT_EQ(sleeps.size(), 3u);
}

TEST_F(Downloads, RefusalsWhoseHeadsEndOddlyAreRefusals) {
  // The request path is an index into the table of replies: "/2" gets the bytes of element 2. One
  // listener can thus serve each odd reply, again on every retry.
  int raw = fake.listen_scripted("raw", [](const testing_support::RecordedRequest& r) {
    return testing_support::RawReply{.lead = testing_support::kOddRefusals[std::stoul(r.path.substr(1))].bytes};
  });
  for (std::size_t i = 0; i < std::size(testing_support::kOddRefusals); ++i) {
    auto e = entry(testing_support::pattern_bytes(1000, static_cast<unsigned>(i)));
    e.url = "http://127.0.0.1:" + std::to_string(raw) + "/" + std::to_string(i);
    EXPECT_EQ(run({e}), composed(std::string(dl::kHttpStatusHead) + "403")) << testing_support::kOddRefusals[i].name;
  }
}

TEST_F(Downloads, PartPathGoesThroughTheGuard) {
  const std::string bytes = testing_support::pattern_bytes(1000);
  auto e = entry(bytes);
  std::filesystem::remove_all(root.path() / ".brantover/downloads");
  // The link leads to the root itself, so parts would still land inside the installation. It is
  // refused all the same, because a link in the path is enough, and this happens before a request
  // is sent.
  std::filesystem::create_directory_symlink(root.path(), root.path() / ".brantover/downloads");

  EXPECT_EQ(run({e}), std::string(update::kLinkInPath));
  EXPECT_TRUE(ranges(e).empty());
}

}  // namespace
