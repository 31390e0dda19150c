// The update check and download against the fake backend over https on loopback,
// with the feed signed by the test update key.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "self_update/check.hpp"
#include "self_update/files.hpp"
#include "support/backend/fake_backend.hpp"
#include "support/launcher_release.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using namespace testing_support;

// Bytes that are the same on every run, each the low eight bits of i * 131 / 8: index 8 gives 131,
// index 16 gives 262 and so 6. They are no zip archive, which is enough here because the download
// compares the bytes with the signed manifest and does not unpack them.
std::string installer_bytes() {
  std::string out(200000, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131) >> 3);
  return out;
}

// Keeps one updater runtime for the whole test, so a download sees what the check before it left
// behind, as in the running launcher. The home folder, the certificates and the fake server belong
// to the test alone, but the port is fixed when the tests are built.
class UpdateCheck : public ::testing::Test {
 protected:
  // The client trusts the authority of this test's own certificates. A test that resets the seams
  // loses this.
  void SetUp() override { seams.roots_pem = pki.ca_pem(); }

  void start(const Identity& identity) { fake.listen_https("update", identity, "127.0.0.1", BRANTOVER_UPDATE_PORT); }
  // Registers the replies for the release as it is now. A test that wants another release has to
  // replace it before this call, or set the reply again afterwards.
  void serve() {
    start(pki.server());
    serve_launcher_release(fake, release);
  }

  std::expected<self_update::Status, std::string> check() {
    return self_update::launcher_update_check(pools, runtime, seams);
  }
  std::expected<std::string, std::string> download() {
    return self_update::launcher_update_download(pools, runtime, seams);
  }

  fs::path updater() const { return home / "Library/Application Support/Brantover/launcher-updater"; }
  // The job folders, sorted because a directory is listed in no fixed order. Before the first
  // check the updater folder may not exist, and iterating over it would throw, so that case gives
  // an empty list.
  std::vector<fs::path> jobs() const {
    std::vector<fs::path> out;
    if (fs::exists(updater()))
      for (const auto& e : fs::directory_iterator(updater()))
        if (e.path().filename().string().starts_with("job-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Unlike jobs(), this expects the folder to exist and throws if it does not.
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> paths_requested() const {
    std::vector<std::string> out;
    for (const auto& r : fake.log()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // The feed and the installer as bytes on the wire, from the update port.
  void serve_raw() {
    // The handler looks up the bytes at each request, so script() can change the replies while the
    // server keeps running. The lock is needed because requests are handled on the server's side
    // while the test thread writes new replies. A path other than the installer's gets the feed.
    fake.listen_scripted(
        "update",
        [this](const RecordedRequest& r) {
          std::lock_guard lock(raw_mu);
          return r.path == release.installer_path() ? raw_installer : raw_feed;
        },
        &pki.server(), "127.0.0.1", BRANTOVER_UPDATE_PORT);
  }
  // Replaces both replies at once. Leaving out the installer clears the earlier one, so a test
  // that goes on to download must pass both.
  void script(RawReply feed, RawReply installer = {}) {
    std::lock_guard lock(raw_mu);
    raw_feed = std::move(feed);
    raw_installer = std::move(installer);
  }

  // Runs `work` for at most `limit`; past it the fake stops, which ends what it still sends.
  template <class Work>
  auto bounded(Work work, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The work runs on another thread so that this one can watch the clock. When the time is up,
    // stopping the fake breaks the connection and lets the work end. Without that, get() would go
    // on waiting for a reply that may take minutes.
    auto running = std::async(std::launch::async, work);
    bool in_time = running.wait_for(limit) == std::future_status::ready;
    if (!in_time) fake.stop();
    EXPECT_TRUE(in_time) << "still running after " << limit.count() << " s";
    return running.get();
  }

  // The order of these members matters, as they are initialised from top to bottom: the scope
  // needs the path of the home folder, and the release needs the origin.
  TempDir home;
  HomeScope scope{home.path()};
  TestPki pki;
  FakeBackend fake;
  support::Runtime pools;
  self_update::Runtime runtime;
  self_update::Seams seams;
  const std::string origin = "https://127.0.0.1:" + std::to_string(BRANTOVER_UPDATE_PORT);
  // Version 0.1.18 is one above the running 0.1.17, and sequence 7 leaves room below it for an
  // older feed.
  LauncherRelease release = make_launcher_release(origin, "0.1.18", 7, installer_bytes());
  std::mutex raw_mu;
  RawReply raw_feed, raw_installer;
};

// The head of a raw reply at once and its body one byte a second, or all of it so.
RawReply body_dripped(const std::string& whole) {
  // The four bytes of the blank line stay with the head, so the client has the complete head
  // before the first slow byte. The reply must contain that blank line.
  std::size_t head = whole.find("\r\n\r\n") + 4;
  return RawReply{.lead = whole.substr(0, head), .drip = whole.substr(head)};
}
RawReply all_dripped(const std::string& whole) { return RawReply{.drip = whole}; }

// The check itself writes the receipt, with no download needed. From then on a feed with a lower
// sequence is refused, even with a good signature.
TEST_F(UpdateCheck, AcceptedFeedRaisesTheReceiptAndAnOlderSequenceIsRefused) {
  serve();
  auto status = check();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(json::dump(self_update::to_json(*status)),
            "{\"available\":true,\"version\":\"0.1.18\",\"mandatory\":false,\"automatic\":true,"
            "\"message\":\"Доступна новая версия Launcher\"}");
  EXPECT_EQ(read_file(updater() / "receipt.json"), "{\"sequence\":7,\"version\":\"0.1.18\"}");
  auto log = fake.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method + " " + log[0].path, "GET /launcher/macos-aarch64/latest/update.json");
  // The feed is requested without credentials.
  EXPECT_EQ(log[0].header("Authorization"), "");

  // Signed again after the change, so the refusal comes from the sequence and not from the
  // signature.
  release.manifest["sequence"] = 6;
  fake.reply("GET", feed_route(), release.sign().feed_reply());
  fake.clear_log();
  auto older = check();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), self_update::kUnsafeUpdate);
  // A refused feed leaves the receipt as it was. Had 6 been written, the older feed would pass the
  // next time.
  EXPECT_EQ(read_file(updater() / "receipt.json"), "{\"sequence\":7,\"version\":\"0.1.18\"}");
  // The log was cleared above, so this also shows that a refusal is not followed by a second
  // attempt.
  EXPECT_EQ(paths_requested(), std::vector<std::string>{"GET /launcher/macos-aarch64/latest/update.json"});
}

// One server and one runtime serve all cases, and just the feed's reply changes.
TEST_F(UpdateCheck, FeedFaultsGiveTheirTexts) {
  serve();
  LauncherRelease changed = release;
  changed.manifest["mandatory"] = true;  // not signed again
  std::string feed = release.feed();
  // Spaces after the JSON keep the feed valid, so the size alone decides. The size asked for must
  // not be less than the feed's own, or the subtraction would wrap around.
  auto padded = [&](std::size_t size) { return feed + std::string(size - feed.size(), ' '); };
  Reply big = Reply::json(200, padded(65537));
  big.chunked = true;  // no declared length: the cap applies while it streams
  // The connection ends after 40 bytes of a longer body, which is a read failure and not a bad
  // manifest.
  Reply cut = Reply::json(200, feed);
  cut.cut_after = 40;
  struct Case {
    std::string name;
    Reply reply;
    std::string expected;
  };
  // The limit is 65536 bytes: exactly that many pass and one more fails, whether or not the length
  // was declared. The passing case has to stay last, because it writes a receipt and the failing
  // cases expect none. The 500 reply carries a perfectly good feed, so it is the status that
  // refuses it.
  std::vector<Case> cases = {
      {"changed byte", changed.feed_reply(), self_update::kSignatureFailed},
      {"500", Reply::json(500, feed), self_update::kFeedUnavailable},
      {"404", Reply::status_only(404), self_update::kFeedUnavailable},
      {"302", Reply::redirect(302, origin + "/elsewhere"), self_update::kBadManifest},
      {"65537 bytes declared", Reply::json(200, padded(65537)), self_update::kFeedTooLarge},
      {"65537 bytes streamed", big, self_update::kFeedTooLarge},
      {"cut body", cut, self_update::kFeedReadFailed},
      {"65536 bytes", Reply::json(200, padded(65536)), ""},
  };
  for (const auto& c : cases) {
    fake.reply("GET", feed_route(), c.reply);
    auto got = check();
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.expected) << c.name;
      EXPECT_FALSE(fs::exists(updater() / "receipt.json")) << c.name;
    }
  }
  // The redirect was answered with an error and its target was never requested.
  for (const auto& p : paths_requested()) EXPECT_NE(p, "GET /elsewhere");
}

// The server is in order apart from its certificate, which comes from an authority the client was
// not given. The handshake fails, so the server's log shows no request.
TEST_F(UpdateCheck, UntrustedCertificateIsUnavailable) {
  start(pki.stranger());
  serve_launcher_release(fake, release);
  auto got = check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), self_update::kFeedUnavailable);
  EXPECT_TRUE(paths_requested().empty());
}

// Handed no authority, the client of this test build trusts the one compiled into it,
// and only that one.
TEST_F(UpdateCheck, CompiledInAuthorityStandsInForTheSystemRoots) {
  // Drops the authority that SetUp() handed over, which leaves the compiled-in one.
  seams = {};
  const fs::path built = BRANTOVER_TEST_PKI_DIR;
  struct Case {
    const char* name;
    Identity identity;
    bool trusted;
  } cases[] = {
      {"the build's authority", load_identity(built / "server.pem", built / "server.key"), true},
      {"another authority", pki.server(), false},
  };
  // The server lives for one round, so the fixed port is free again before the next one listens.
  // The second identity is the one other tests connect to successfully. It fails here because
  // nobody passed its authority in.
  for (const auto& c : cases) {
    FakeBackend server;
    server.listen_https("update", c.identity, "127.0.0.1", BRANTOVER_UPDATE_PORT);
    serve_launcher_release(server, release);
    auto got = check();
    EXPECT_EQ(got.has_value(), c.trusted) << c.name << ": " << (got ? "" : got.error());
    if (!c.trusted && !got) {
      EXPECT_EQ(got.error(), self_update::kFeedUnavailable) << c.name;
    }
  }
}

// No server is started. The Build kind tells a request refused while it was being made from one
// that failed to connect.
TEST_F(UpdateCheck, ClientSpeaksHttpsOnly) {
  auto c = self_update::client(seams);
  ASSERT_TRUE(c);
  network::Request plain{.url = *support::url::parse("http://127.0.0.1:" + std::to_string(BRANTOVER_UPDATE_PORT) + "/x")};
  auto got = c->perform(plain);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, network::ErrorKind::Build);
}

// An equal version passes the policy but is not offered. Its sequence is still recorded, so a
// later feed with a lower one is refused.
TEST_F(UpdateCheck, RunningVersionIsCurrentAndStillRaisesTheReceipt) {
  release = make_launcher_release(origin, "0.1.17", 3, installer_bytes());
  serve();
  fs::create_directories(updater());
  // Half a record under the name used before the receipt is in place. It must neither stop the
  // check nor end up in receipt.json.
  write_file(updater() / "receipt.next", "{\"seq");  // left by a crash
  auto status = check();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->available);
  EXPECT_TRUE(status->automatic);
  EXPECT_EQ(status->message, self_update::kCurrentMessage);
  EXPECT_EQ(read_file(updater() / "receipt.json"), "{\"sequence\":3,\"version\":\"0.1.17\"}");
}

// The check has to come first, since the download takes the envelope from it.
TEST_F(UpdateCheck, DownloadStagesTheSignedArchiveBesideItsEnvelope) {
  serve();
  ASSERT_TRUE(check());
  auto done = download();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, self_update::kDownloaded);
  auto folders = jobs();
  ASSERT_EQ(folders.size(), 1u);
  // The exact list also shows that no partial file stays behind after a success.
  EXPECT_EQ(names_in(folders[0]), (std::vector<std::string>{"envelope.json", "installer.zip"}));
  EXPECT_EQ(read_file(folders[0] / "installer.zip"), release.installer);
  auto stored = self_update::read_envelope(read_file(folders[0] / "envelope.json"));
  ASSERT_TRUE(stored);
  // The stored envelope is read back and compared as a record, so its spelling on disk may differ
  // from the feed's.
  EXPECT_TRUE(self_update::same_envelope(*stored, *self_update::read_envelope(release.feed())));
  // The runtime remembers the job folder as the staged one, and the busy mark is gone once the
  // call returns.
  EXPECT_EQ(runtime.inner.staged, folders[0]);
  EXPECT_FALSE(runtime.inner.busy);

  // A later check asks for a new download.
  ASSERT_TRUE(check());
  EXPECT_FALSE(runtime.inner.staged);
}

// A failed download does not use up the check: all the cases run after a single one.
TEST_F(UpdateCheck, DownloadFaultsLeaveOnlyThePartialFile) {
  serve();
  ASSERT_TRUE(check());
  std::string other = release.installer;
  // Flips one bit and keeps the length, so just the digest can tell the difference.
  other[100] ^= 1;
  Reply cut = release.installer_reply();
  cut.cut_after = 1000;
  Reply longer = release.installer_reply();
  longer.body += "x";
  Reply shorter = release.installer_reply();
  shorter.body.pop_back();
  Reply wrong = release.installer_reply();
  wrong.body = other;
  Reply missing = Reply::json(404, "{\"error\":\"no such installer\"}");
  struct Case {
    std::string name;
    Reply reply;
    std::string expected;
    std::size_t partial_size;
  };
  const std::size_t size = release.installer.size();
  // A wrong length is reported with the same text as a wrong digest. The partial file holds what
  // arrived, including the one byte too many. After the 404 it is empty, so the body of an error
  // reply is not written to it.
  std::vector<Case> cases = {
      {"one byte more", longer, self_update::kShaMismatch, size + 1},
      {"one byte less", shorter, self_update::kShaMismatch, size - 1},
      {"other digest", wrong, self_update::kShaMismatch, size},
      {"404", missing, self_update::kInstallerUnavailable, 0},
      {"cut", cut, self_update::kDownloadCut, 1000},
  };
  for (const auto& c : cases) {
    fake.reply("GET", release.installer_path(), c.reply);
    // Failed jobs are not removed, so the folder of this attempt is found by comparing the lists
    // from before and after.
    auto before = jobs();
    auto got = download();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
    auto after = jobs();
    ASSERT_EQ(after.size(), before.size() + 1) << c.name;
    fs::path job;
    for (const auto& j : after)
      if (std::find(before.begin(), before.end(), j) == before.end()) job = j;
    EXPECT_EQ(names_in(job), std::vector<std::string>{"installer.partial"}) << c.name;
    EXPECT_EQ(fs::file_size(job / "installer.partial"), c.partial_size) << c.name;
    EXPECT_FALSE(runtime.inner.staged) << c.name;
    EXPECT_FALSE(runtime.inner.busy) << c.name;
  }
}

// Both replies would be valid if they ever finished, so the total time is what ends them.
TEST_F(UpdateCheck, DrippingFeedEndsWithTheTimeOutAndTheNextCheckRuns) {
  seams.timeout = std::chrono::seconds(2);
  serve_raw();
  const std::string feed = raw_ok(release.feed());
  // The signature alone has 128 digits, so at one byte a second the whole feed would take more
  // than two minutes.
  for (const auto& [name, reply] : {std::pair{"head and body", all_dripped(feed)}, {"body", body_dripped(feed)}}) {
    script(reply);
    const auto start = std::chrono::steady_clock::now();
    auto got = bounded([&] { return check(); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got ? "ok" : got.error(), self_update::kFeedUnavailable) << name;
    // The lower bound shows that the check waited for the time-out of 2 s and did not fail early
    // for another reason. It is a little below 2 s to allow for clock differences. The upper bound
    // is far from the time the full drip would need.
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << name;
    EXPECT_LT(took, std::chrono::seconds(10)) << name;
  }
  // The same runtime is used again, so a busy mark left by a timed-out check would show here.
  script({.lead = feed});
  auto next = bounded([&] { return check(); });
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->available);
}

// The installer has no whole-transfer time-out (here 1 s, shorter than its steady
// download), only a floor of 64 KiB a second over any second.
TEST_F(UpdateCheck, InstallerDownloadEndsOnlyBelowTheRateFloor) {
  seams.timeout = std::chrono::seconds(1);
  seams.installer_floor = {.bytes = 64 * 1024, .window = std::chrono::seconds(1)};
  // At 200 KiB a second these 600 KiB take three times the time-out set above, yet stay well over
  // the floor.
  std::string large(600 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  release = make_launcher_release(origin, "0.1.18", 7, large);
  const std::string installer = raw_ok(release.installer);
  RawReply steady = body_dripped(installer);
  steady.piece = 20 * 1024;
  steady.every = std::chrono::milliseconds(100);  // 200 KiB/s: three seconds in all
  struct Case {
    const char* name;
    RawReply reply;
    std::string expected;
  } cases[] = {
      {"head and body dripped", all_dripped(installer), self_update::kInstallerUnavailable},
      {"body dripped", body_dripped(installer), self_update::kDownloadCut},
      {"steady", steady, self_update::kDownloaded},
  };
  serve_raw();
  script({.lead = raw_ok(release.feed())});
  ASSERT_TRUE(check());
  for (const auto& c : cases) {
    // The feed is given again because script() would otherwise clear it.
    script({.lead = raw_ok(release.feed())}, c.reply);
    auto got = bounded([&] { return download(); });
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.name;
    EXPECT_EQ(runtime.inner.staged.has_value(), got.has_value()) << c.name;
    EXPECT_FALSE(runtime.inner.busy) << c.name;
  }
  // Each attempt has its own job folder, including the one that never got a reply head.
  ASSERT_EQ(jobs().size(), 3u);
  ASSERT_TRUE(runtime.inner.staged);
  // Compared outside of EXPECT_EQ, so a mismatch does not print two texts of 600 KiB.
  EXPECT_TRUE(read_file(*runtime.inner.staged / "installer.zip") == release.installer);
}

// The same bytes are served once as the feed and once as the installer. A good check stands
// between the two, because the download needs one to have succeeded.
TEST_F(UpdateCheck, RefusalsWhoseHeadsEndOddlyAreRefusals) {
  serve_raw();
  for (const auto& refusal : kOddRefusals) {
    script({.lead = refusal.bytes});
    auto checked = check();
    EXPECT_EQ(checked ? "ok" : checked.error(), self_update::kFeedUnavailable) << refusal.name;
    script({.lead = raw_ok(release.feed())}, {.lead = refusal.bytes});
    ASSERT_TRUE(check());
    auto downloaded = download();
    EXPECT_EQ(downloaded ? *downloaded : downloaded.error(), self_update::kInstallerUnavailable) << refusal.name;
  }
}

// First the order of calls, then two calls at once. A call that comes while another runs is turned
// away and does not wait.
TEST_F(UpdateCheck, DownloadNeedsACheckAndHoldsOffOthers) {
  serve();
  auto early = download();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), self_update::kNotChecked);
  EXPECT_TRUE(jobs().empty());

  ASSERT_TRUE(check());
  // Lets the server keep the installer's reply back until the test releases it, which fixes the
  // download in its middle without any sleeping.
  auto hold = std::make_shared<Hold>();
  Reply held = release.installer_reply();
  held.hold = hold;
  fake.reply("GET", release.installer_path(), held);
  std::expected<std::string, std::string> first = std::unexpected(std::string("not run"));
  std::thread running([&] { first = download(); });
  // Past this point the request has reached the server, so the first download is certainly still
  // running when the next two calls are made.
  ASSERT_TRUE(hold->wait_held());
  auto during_check = check();
  auto during_download = download();
  ASSERT_FALSE(during_check);
  EXPECT_EQ(during_check.error(), self_update::kBusy);
  ASSERT_FALSE(during_download);
  EXPECT_EQ(during_download.error(), self_update::kBusy);
  // Must come before the join, as the thread cannot finish while its reply is held.
  hold->release();
  running.join();
  EXPECT_TRUE(first) << first.error();
  // The download that was turned away did not leave a folder of its own.
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(UpdateCheck, UnfinishedInstallOfThisFeedTurnsAutomaticOff) {
  serve();
  ASSERT_TRUE(check());
  ASSERT_TRUE(download());
  fs::path job = jobs().at(0);
  // A job record with the envelope that the server is offering now. Together with the missing
  // ready file it stands for an install that was begun and not confirmed.
  self_update::Job record{*self_update::read_envelope(release.feed()), "/Apps/launcher", 1, std::string(64, 'c')};
  ASSERT_TRUE(self_update::bytes(job / "job.json", self_update::write_job(record)));

  // The update is still offered, so the check succeeds. What changes is the automatic flag and the
  // message.
  auto status = check();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->automatic);
  EXPECT_EQ(status->message, self_update::kUnfinishedMessage);

  // Confirmed by the new version: finished.
  ASSERT_TRUE(self_update::bytes(job / "ready", "0.1.18"));
  status = check();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->automatic);
  EXPECT_EQ(status->message, self_update::kAvailableMessage);

  // A damaged job record, and a link named like a job folder, stop the check.
  fs::create_directory(updater() / "job-damaged");
  // One byte over 64 KiB, and nothing but spaces, so it is no record by its content either.
  write_file(updater() / "job-damaged/job.json", std::string(65537, ' '));
  EXPECT_EQ(check().error(), self_update::kHistoryDamaged);
  // Removed before the next step, or its error could hide the one expected for the link.
  fs::remove_all(updater() / "job-damaged");
  // The link leads to a job folder that was accepted a moment ago, so the link itself is what is
  // refused.
  fs::create_directory_symlink(job, updater() / "job-link");
  EXPECT_EQ(check().error(), self_update::kUnsafePath);
}

}  // namespace
