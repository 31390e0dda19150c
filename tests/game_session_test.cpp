// The game-session capability of the trusted device, the start's context and its
// answers to the game's sign-in requests, against the fake backend on the test port and
// the run's real keyring (support/with-keyring).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "credential_store.hpp"
#include "game.hpp"
#include "game_session.hpp"
#include "support/backend/device_world.hpp"
#include "support/keyring.hpp"
#include "support/uuid.hpp"

namespace {

namespace json = support::json;
namespace gs = game_session;
using namespace testing_support;

// Checks the capability call, the start's context and the handling of sign-in lines against a fake
// backend, with the device record planted in the keyring. The Capability fixture plants a usable
// record before each test; a test then replaces the record or scripts a backend reply and compares
// the returned error with a constant. SignIn extends it: it authorizes one context and feeds it
// lines through a pipe, so both the result and the bytes written for the game can be compared.
// Time is an argument, so the ageing tests add seconds to the context's creation time and never
// wait. The transport tests at the end call the post function directly and need no keyring.
const std::string kEndpoint = "http://127.0.0.1:" + std::to_string(BRANTOVER_TEST_API_PORT) + "/";
// Forty-three characters is the length a ticket secret must have: the same token less one
// character is refused as a bad ticket in SessionRepliesThatGiveNoAnswer.
const std::string kToken(43, 'A');

// The third group of each value starts with the version digit 3. "Notch" and "notch" give
// unrelated UUIDs, so a name must reach this function in its exact spelling.
TEST(OfflineUuid, NameBasedVersion3) {
  EXPECT_EQ(game::offline_uuid("Notch"), "b50ad385-829d-3141-a216-7e7d7539ba7f");
  EXPECT_EQ(game::offline_uuid("notch"), "42653081-a90e-3475-b3d6-3550cdb43f8e");
  EXPECT_EQ(game::offline_uuid("cs0123456789abcd"), "f84b7968-c565-3a98-993c-6939c8ba52c6");
}

class Capability : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function only. A derived SetUp carries on after it, so it has
    // to ask IsSkipped() itself.
    if (!std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD")) GTEST_SKIP() << "needs support/with-keyring";
    fake.listen_http("backend", "127.0.0.1", BRANTOVER_TEST_API_PORT);
    device = world.add_trusted();
    store(device.id, device.credential, kEndpoint, false);
  }

  // The keyring target is that of kEndpoint whatever endpoint the record names. That lets a test
  // plant a record which is found under the right target but belongs to another endpoint. The
  // result of serialize is dereferenced unchecked, so it must accept even the malformed values the
  // tests pass.
  void store(const std::string& id, const std::string& secret, const std::string& endpoint, bool revoke_pending) {
    credential_store::StoredDevice d{id, secret, endpoint, revoke_pending};
    keyring_plant(credential_store::service(), credential_store::target(kEndpoint), *credential_store::serialize(d));
  }
  // Starts from a fresh Script, so everything but the capability reply is at its default.
  void reply(Reply r) {
    DeviceWorld::Script s;
    s.capability_reply = std::move(r);
    world.script(s);
  }
  static support::url::Url base() { return *support::url::parse(kEndpoint); }
  // Folds success and failure into one string, so a table row can expect either "ok" or an error
  // constant.
  std::string result() {
    auto c = gs::capability(base());
    return c ? "ok" : c.error();
  }
  // Matches on the end of the path because the device id stands in the middle of it.
  std::vector<RecordedRequest> capability_calls() {
    std::vector<RecordedRequest> out;
    for (const auto& r : fake.log())
      if (r.path.ends_with("/game-session-capability")) out.push_back(r);
    return out;
  }

  // The world is constructed from the fake, so the fake must stay declared first: members are
  // initialised in this order and destroyed in reverse.
  FakeBackend fake;
  DeviceWorld world{fake, "alice"};
  WorldDevice device;
};

TEST_F(Capability, AuthorizeBuildsTheContextForThePlayerInAnyAsciiCase) {
  auto context = gs::Context::authorize("ALIce");
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->base.text(), kEndpoint);
  // The context carries the account's name in lower case, not the "ALIce" that was passed in.
  EXPECT_EQ(context->capability.username, "alice");
  EXPECT_EQ(context->capability.bearer, world.capabilities().at(0));
  EXPECT_EQ(context->capability.profile.joinName, world.join_name());
  EXPECT_EQ(context->tls_host, "api.brantover.test");
  EXPECT_EQ(context->server_id, "brantover-alpha");
  EXPECT_EQ(context->port, 25565);

  auto calls = capability_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/auth/devices/" + device.id + "/game-session-capability");
  // This call is authorized by the device's long-lived credential. The bearer it brings back is
  // what the session calls use later.
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + device.credential);
  EXPECT_EQ(calls[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_FALSE(calls[0].has_header("Content-Type"));

  // Each name is one step away from "alice": another letter, a trailing space, a missing letter, a
  // letter outside ASCII. Matching folds ASCII case but neither trims nor folds other letters, so
  // "Ālice" is a different account.
  for (const char* other : {"alicf", "alice ", "alic", "Ālice"})
    EXPECT_EQ(gs::Context::authorize(other).error(), gs::kOtherAccount) << other;
}

TEST_F(Capability, DeviceRecordsThatDoNotCount) {
  // Each row spoils one field of an otherwise usable record: a pending revocation, another
  // endpoint, an id that is no UUID, a secret that is too short. All four must give the same
  // error.
  struct Case {
    std::string id, secret, endpoint;
    bool revoke_pending;
  } cases[] = {{device.id, device.credential, kEndpoint, true},
               {device.id, device.credential, "http://127.0.0.1:1/", false},
               {"not-a-uuid", device.credential, kEndpoint, false},
               {device.id, "short", kEndpoint, false}};
  for (const auto& c : cases) {
    store(c.id, c.secret, c.endpoint, c.revoke_pending);
    EXPECT_EQ(result(), gs::kDeviceNotTrusted) << c.id << " " << c.endpoint;
  }
  // Counted once after the loop, so it covers all four rows. SetUp makes no capability call of its
  // own, which is why the list can be expected empty.
  EXPECT_TRUE(capability_calls().empty()) << "no backend call without a trusted device";
}

TEST_F(Capability, NoRecordAsksToConfirmTheDevice) {
  // The longer path gives another keyring target, under which nothing was planted. A record that
  // is absent and one that is unusable are told apart by their errors.
  auto elsewhere = support::url::parse(kEndpoint + "elsewhere/");
  EXPECT_EQ(gs::capability(*elsewhere).error(), gs::kNoDevice);
}

TEST_F(Capability, RepliesTable) {
  // A bearer is a UUID, a dot and a token. The rows further down break this with a third part and
  // with a first part that is no UUID.
  const std::string bearer = support::uuid::v4() + "." + kToken;
  // "cs" and 14 more characters make 16, the only length accepted: the rows with 15 and 17 fail,
  // as does one with an upper-case letter.
  const std::string join = "cs0123456789abcd";
  auto body = [&](std::string b, std::string j, std::string name) { return capability_body(b, "alice", j, name); };
  // Each of these letters takes two bytes in UTF-8, so the accepted name is 32 bytes long. The
  // limit of 16 therefore counts characters, not bytes.
  std::string cyrillic16, cyrillic17;
  for (int i = 0; i < 16; ++i) cyrillic16 += "ж";
  cyrillic17 = cyrillic16 + "ж";
  std::string good = body(bearer, join, "Alice");
  // Drops the closing brace and opens a filler string. The 2 subtracted below is for the closing
  // quote and brace: a good reply of 300 bytes gives 307 here, then 32459 filler bytes and 2 more
  // make 32768.
  std::string padded = good.substr(0, good.size() - 1) + ",\"pad\":\"";
  std::string exact = padded + std::string(32768 - padded.size() - 2, 'x') + "\"}";
  std::string over = padded + std::string(32769 - padded.size() - 2, 'x') + "\"}";

  // A body that is too large or of the wrong JSON shape gives kBadReply; one that parses but holds
  // unacceptable values gives kBadProfile. The profile's UUID must be the offline UUID of its join
  // name, so a well-formed UUID made from "Notch" is refused. A 204 counts as success and then
  // fails for want of a body.
  struct Case {
    std::string what;
    Reply reply;
    std::string expected;
  } cases[] = {
      {"good", Reply::json(200, good), "ok"},
      {"201", Reply::json(201, good), "ok"},
      {"16 Cyrillic letters", Reply::json(200, body(bearer, join, cyrillic16)), "ok"},
      {"unknown key skipped", Reply::json(200, R"({"x":{"a":1},)" + good.substr(1)), "ok"},
      {"array form",
       Reply::json(200, json::dump(json::Value{bearer, "alice", {game::offline_uuid(join), join, "Alice"}})), "ok"},
      {"exactly 32768 bytes", Reply::json(200, exact), "ok"},
      {"32769 bytes", Reply::json(200, over), gs::kBadReply},
      {"17 Cyrillic letters", Reply::json(200, body(bearer, join, cyrillic17)), gs::kBadProfile},
      {"empty name", Reply::json(200, body(bearer, join, "")), gs::kBadProfile},
      {"upper-case join name", Reply::json(200, body(bearer, "cs0123456789abcD", "A")), gs::kBadProfile},
      {"join name not cs", Reply::json(200, body(bearer, "xs0123456789abcd", "A")), gs::kBadProfile},
      {"join name of 15", Reply::json(200, body(bearer, "cs0123456789abc", "A")), gs::kBadProfile},
      {"join name of 17", Reply::json(200, body(bearer, "cs0123456789abcde", "A")), gs::kBadProfile},
      {"bearer in three parts", Reply::json(200, body(bearer + ".x", join, "A")), gs::kBadProfile},
      {"bearer without uuid", Reply::json(200, body("abc." + kToken, join, "A")), gs::kBadProfile},
      {"other profile uuid",
       Reply::json(200, R"({"bearer":")" + bearer + R"(","username":"alice","profile":{"minecraftUuid":")" +
                            game::offline_uuid("Notch") + R"(","joinName":")" + join + R"(","currentName":"A"}})"),
       gs::kBadProfile},
      {"duplicate key", Reply::json(200, R"({"username":"alice",)" + good.substr(1)), gs::kBadReply},
      {"missing profile", Reply::json(200, R"({"bearer":")" + bearer + R"(","username":"alice"})"), gs::kBadReply},
      {"number for a name", Reply::json(200, R"({"bearer":")" + bearer + R"(","username":7,"profile":{}})"),
       gs::kBadReply},
      {"trailing text", Reply::json(200, good + "x"), gs::kBadReply},
      {"204 empty", Reply::status_only(204), gs::kBadReply},
      {"403", Reply::json(403, good), gs::kNotAllowed},
      {"403 declaring 40000 bytes", Reply::json(403, std::string(40000, 'x')), gs::kNotAllowed},
      {"500 declaring 40000 bytes", Reply::json(500, std::string(40000, 'x')), gs::kNotAllowed},
      {"302 not followed", Reply::redirect(302, kEndpoint), gs::kNotAllowed},
  };
  // For the refusing statuses the status decides before the body does: a 403 with a perfectly good
  // body is still kNotAllowed, and 40000 bytes, over the size cap, do not turn it into kBadReply.
  // A redirect counts as a refusal too.
  for (const auto& c : cases) {
    reply(c.reply);
    EXPECT_EQ(result(), c.expected) << c.what;
  }
}

TEST_F(Capability, RefreshOnlyFromTheAgeOnAndOnlyForTheSameProfile) {
  auto context = gs::Context::authorize("alice");
  ASSERT_TRUE(context) << context.error();
  // Copied because a successful refresh moves the context's creation time.
  const auto t0 = context->created;
  const std::string first = context->capability.bearer;

  // 569 seconds is the last age at which nothing is fetched; 570 is the first at which a refresh
  // is due. The unchanged count shows that success here means no call was made.
  EXPECT_TRUE(context->refresh_if_due(t0 + std::chrono::seconds(569)));
  EXPECT_EQ(world.capabilities().size(), 1u);

  // A new bearer and display name for the same player and profile replace the old.
  const auto later = t0 + std::chrono::seconds(570);
  EXPECT_TRUE(context->refresh_if_due(later));
  ASSERT_EQ(world.capabilities().size(), 2u);
  EXPECT_EQ(context->capability.bearer, world.capabilities()[1]);
  EXPECT_NE(context->capability.bearer, first);
  // The age restarts from the time passed in, not from the real clock, so the next refresh is due
  // at later plus 570 seconds.
  EXPECT_EQ(context->created, later);

  // Another profile is refused and so is a failed call: the context keeps what it had.
  const std::string held = context->capability.bearer;
  // The reply is valid and for the same username; only the join name differs from the one the
  // context holds. That alone must stop the refresh.
  reply(Reply::json(200, capability_body(support::uuid::v4() + "." + kToken, "alice", "cs0123456789abcd", "alice")));
  EXPECT_EQ(context->refresh_if_due(later + std::chrono::seconds(570)).error(), gs::kProfileChanged);
  reply(Reply::status_only(500));
  // The same moment as the call before. It is still due, because the refused refresh left the
  // creation time alone.
  EXPECT_EQ(context->refresh_if_due(later + std::chrono::seconds(570)).error(), gs::kNotAllowed);
  EXPECT_EQ(context->capability.bearer, held);
  EXPECT_EQ(context->created, later);
}

// A sign-in request as the game writes it.
struct Request {
  std::string serverId = "brantover-alpha";
  std::string bootId = support::uuid::v4();
  std::string connectionId = support::uuid::v4();
  // 42 letters and an underscore make the required 43 characters. The underscore matters: it shows
  // that the URL-safe alphabet is accepted, while "+" and "/" are refused elsewhere.
  std::string nonce = std::string(42, 'n') + "_";
  // The key order here is also the order of the fields in the array form.
  std::string text() const {
    return json::dump(json::Value{{"serverId", serverId}, {"bootId", bootId}, {"connectionId", connectionId},
                                  {"nonce", nonce}});
  }
};

// What one request got: the result and every byte written to the game's input.
struct Outcome {
  std::string result;
  std::string written;
};

class SignIn : public Capability {
 protected:
  void SetUp() override {
    Capability::SetUp();
    // Without this check a skipped run would go on to authorize with no backend listening and no
    // record planted.
    if (IsSkipped()) return;
    auto c = gs::Context::authorize("alice");
    ASSERT_TRUE(c) << c.error();
    // The context is optional because it can be built only after the base SetUp has planted the
    // record, long after the fixture's members are constructed.
    context.emplace(std::move(*c));
    t0 = context->created;
  }

  // Runs the call to its end before anything is read, so an answer has to fit in the pipe's
  // buffer. That holds for the single short line expected here.
  Outcome respond(const std::string& line, gs::Clock::time_point now) {
    int fds[2];
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto r = context->respond(line, fds[1], now);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads to end of file, which comes only because the write end has been closed; with it open,
    // read would block for ever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return {r ? "ok" : r.error(), out};
  }
  // At the creation time the capability has no age, so no refresh gets in the way.
  Outcome respond(const std::string& line) { return respond(line, t0); }

  std::vector<RecordedRequest> session_calls() {
    std::vector<RecordedRequest> out;
    for (const auto& r : fake.log())
      if (r.path == "/api/game-sessions") out.push_back(r);
    return out;
  }
  // The line the game must read for `connection_id` and the latest session issued.
  std::string answer_for(const std::string& connection_id) {
    // Needs at least one issued session, so the result must be checked for "ok" before this is
    // called.
    auto s = world.sessions().back();
    return R"({"connectionId":")" + connection_id + R"(","gameSessionId":")" + s.game_session_id +
           R"(","secret":")" + s.secret + "\"}\n";
  }

  std::optional<gs::Context> context;
  gs::Clock::time_point t0;
};

TEST_F(SignIn, AnswersOneLineWithTheSessionTheBackendIssuedForTheChallenge) {
  Request braced;
  // Braces, the urn:uuid: prefix and a UUID without hyphens are all accepted. The answer has to
  // repeat the connection id in the game's own spelling, so it must not be normalised.
  braced.bootId = "{" + support::uuid::v4() + "}";
  braced.connectionId = "urn:uuid:" + support::uuid::v4();
  Request plain;
  plain.connectionId = support::uuid::v4();
  plain.connectionId.erase(std::remove(plain.connectionId.begin(), plain.connectionId.end(), '-'),
                           plain.connectionId.end());
  Request spaced;
  std::string spaced_text = spaced.text();
  spaced_text.replace(spaced_text.find(','), 1, " ,\t");
  // Exactly the cap after trimming: padding inside the object counts, outside it does not.
  Request full;
  std::string full_text = full.text();
  // The spaces go in after the opening brace, where trimming can't reach them. With a cap of 1024,
  // a text of 186 bytes gets 838 spaces.
  full_text.insert(1, gs::kMaxRequest - full_text.size(), ' ');
  const std::string array_text = json::dump(json::Value{plain.serverId, plain.bootId, plain.connectionId, plain.nonce});

  struct Case {
    std::string what;
    const Request& request;
    // Text before the tag is ignored, and white space around the object is trimmed, including the
    // ideographic space U+3000 as well as tabs and line ends.
    std::string line;
  } cases[] = {
      {"log prefix", braced, "[12:00:00] [main/INFO]: BRANTOVER_AUTH_V1 " + braced.text() + "\n"},
      {"array form", plain, "BRANTOVER_AUTH_V1 " + array_text},
      {"white space in and around", spaced, "BRANTOVER_AUTH_V1 \t " + spaced_text + " \u3000\r\n"},
      {"1024 bytes", full, "BRANTOVER_AUTH_V1 " + full_text + "\t\n"},
  };
  for (const auto& c : cases) {
    // Makes the count of session calls below belong to this row alone.
    fake.clear_log();
    auto got = respond(c.line);
    ASSERT_EQ(got.result, "ok") << c.what;
    EXPECT_EQ(got.written, answer_for(c.request.connectionId)) << c.what;
    auto calls = session_calls();
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + world.capabilities().at(0));
    EXPECT_EQ(calls[0].header("Cache-Control"), "no-store");
    EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
    // The backend gets the object form without extra white space, whatever form the game used: the
    // array and the padded texts arrive as the same compact object.
    EXPECT_EQ(calls[0].body, c.request.text()) << c.what;
  }
  EXPECT_EQ(world.capabilities().size(), 1u) << "a young capability is used as it is";
}

TEST_F(SignIn, RequestsThatAreRefusedBeforeTheBackend) {
  Request good;
  const std::string text = good.text();
  // Applies one change to a copy of the good request, so each row that uses it has a single fault.
  auto with = [&](auto change) {
    Request r = good;
    change(r);
    return r.text();
  };
  std::string over = text;
  // One space more than the largest accepted request, again inside the object so that trimming
  // doesn't remove it.
  over.insert(1, gs::kMaxRequest + 1 - over.size(), ' ');
  // The text without its opening brace, so that a row can put another member in front.
  const std::string tail = text.substr(1);

  // A line without the tag and its following space is no request at all. A wrong JSON shape gives
  // kBadRequest, while a well-shaped request with any unacceptable value gives kWrongServer, even
  // if the fault is in an id or the nonce. With the tag twice, the text after the first one
  // counts, and that is not JSON.
  struct Case {
    std::string what;
    std::string line;
    std::string expected;
  } cases[] = {
      {"no tag", "[main/INFO]: " + text, gs::kNoRequest},
      {"tag without its space", "BRANTOVER_AUTH_V1" + text, gs::kNoRequest},
      {"1025 bytes", "BRANTOVER_AUTH_V1 " + over, gs::kRequestTooLarge},
      {"tag twice", "BRANTOVER_AUTH_V1 BRANTOVER_AUTH_V1 " + text, gs::kBadRequest},
      {"extra key", "BRANTOVER_AUTH_V1 {\"x\":\"1\"," + tail, gs::kBadRequest},
      {"duplicate key", "BRANTOVER_AUTH_V1 {\"nonce\":\"" + good.nonce + "\"," + tail, gs::kBadRequest},
      {"missing key", "BRANTOVER_AUTH_V1 " + json::dump(json::Value{{"serverId", good.serverId}}), gs::kBadRequest},
      {"number value", "BRANTOVER_AUTH_V1 " + json::dump(json::Value{{"serverId", good.serverId}, {"bootId", 1},
                                                                      {"connectionId", good.connectionId},
                                                                      {"nonce", good.nonce}}),
       gs::kBadRequest},
      {"array of three", "BRANTOVER_AUTH_V1 " + json::dump(json::Value{good.serverId, good.bootId, good.nonce}),
       gs::kBadRequest},
      {"trailing text", "BRANTOVER_AUTH_V1 " + text + " x", gs::kBadRequest},
      {"other server", "BRANTOVER_AUTH_V1 " + with([](Request& r) { r.serverId = "brantover-beta"; }),
       gs::kWrongServer},
      {"boot id no uuid", "BRANTOVER_AUTH_V1 " + with([](Request& r) { r.bootId = "boot"; }), gs::kWrongServer},
      {"connection id no uuid", "BRANTOVER_AUTH_V1 " + with([](Request& r) { r.connectionId.pop_back(); }),
       gs::kWrongServer},
      {"nonce of 42", "BRANTOVER_AUTH_V1 " + with([](Request& r) { r.nonce.pop_back(); }), gs::kWrongServer},
      {"nonce of 44", "BRANTOVER_AUTH_V1 " + with([](Request& r) { r.nonce += "x"; }), gs::kWrongServer},
      {"nonce with +", "BRANTOVER_AUTH_V1 " + with([](Request& r) { r.nonce.back() = '+'; }), gs::kWrongServer},
      {"nonce with /", "BRANTOVER_AUTH_V1 " + with([](Request& r) { r.nonce.back() = '/'; }), gs::kWrongServer},
  };
  for (const auto& c : cases) {
    auto got = respond(c.line);
    EXPECT_EQ(got.result, c.expected) << c.what;
    EXPECT_EQ(got.written, "") << c.what;
  }
  EXPECT_TRUE(session_calls().empty());
  // The one call was made by authorize in SetUp.
  EXPECT_EQ(capability_calls().size(), 1u) << "only the start's";
}

TEST_F(SignIn, SessionRepliesThatGiveNoAnswer) {
  const std::string id = support::uuid::v4();
  auto ticket = [](const std::string& session, const std::string& secret) {
    return json::dump(json::Value{{"gameSessionId", session}, {"secret", secret}});
  };
  // The over-the-cap row is a valid ticket followed by spaces, which JSON permits, so only its
  // size can be the reason for the refusal. A 307 would keep the method and body, so following it
  // would repeat the POST.
  struct Case {
    std::string what;
    Reply reply;
    std::string expected;
  } cases[] = {
      {"refused", Reply::json(403, ticket(id, kToken)), gs::kNotAllowed},
      {"refused declaring 40000 bytes", Reply::json(403, std::string(40000, 'x')), gs::kNotAllowed},
      {"failed declaring 40000 bytes", Reply::json(500, std::string(40000, 'x')), gs::kNotAllowed},
      {"redirect not followed", Reply::redirect(307, kEndpoint + "api/game-sessions"), gs::kNotAllowed},
      {"not JSON", Reply::json(200, "ok"), gs::kBadReply},
      {"no secret", Reply::json(200, json::dump(json::Value{{"gameSessionId", id}})), gs::kBadReply},
      {"duplicate key", Reply::json(200, R"({"secret":"x",)" + ticket(id, kToken).substr(1)), gs::kBadReply},
      {"over the cap", Reply::json(200, ticket(id, kToken) + std::string(gs::kMaxReply, ' ')), gs::kBadReply},
      {"session id no uuid", Reply::json(200, ticket("session", kToken)), gs::kBadTicket},
      {"secret of 42", Reply::json(200, ticket(id, kToken.substr(1))), gs::kBadTicket},
  };
  for (const auto& c : cases) {
    DeviceWorld::Script s;
    s.session_reply = c.reply;
    world.script(s);
    auto got = respond("BRANTOVER_AUTH_V1 " + Request().text());
    EXPECT_EQ(got.result, c.expected) << c.what;
    EXPECT_EQ(got.written, "") << c.what;
  }

  // Unknown keys are skipped.
  DeviceWorld::Script s;
  s.session_reply = Reply::json(200, R"({"expiresAt":1,)" + ticket(id, kToken).substr(1));
  world.script(s);
  Request r;
  // The answer is spelled out because the ticket was scripted here; answer_for reads the sessions
  // the world itself issued.
  EXPECT_EQ(respond("BRANTOVER_AUTH_V1 " + r.text()).written,
            R"({"connectionId":")" + r.connectionId + R"(","gameSessionId":")" + id + R"(","secret":")" + kToken +
                "\"}\n");
}

TEST_F(SignIn, TheDeviceMustStillBeTrustedForEveryRequest) {
  // Changes the record after the context was built. The context still holds a fresh capability, so
  // the refusal shows that the record is read again for each request.
  store(device.id, device.credential, kEndpoint, true);
  auto got = respond("BRANTOVER_AUTH_V1 " + Request().text());
  EXPECT_EQ(got.result, gs::kDeviceNotTrusted);
  EXPECT_EQ(got.written, "");
  EXPECT_TRUE(session_calls().empty());
}

TEST_F(SignIn, AnAgedCapabilityIsFetchedAgainBeforeTheSession) {
  // One line serves for all three calls: a repeated nonce and connection id are not refused on
  // this side.
  const std::string line = "BRANTOVER_AUTH_V1 " + Request().text();
  EXPECT_EQ(respond(line, t0 + std::chrono::seconds(569)).result, "ok");
  ASSERT_EQ(world.capabilities().size(), 1u);

  // A refresh that fails keeps the old capability and asks for no session.
  DeviceWorld::Script failing;
  failing.capability_reply = Reply::status_only(503);
  world.script(failing);
  auto got = respond(line, t0 + std::chrono::seconds(570));
  EXPECT_EQ(got.result, gs::kNotAllowed);
  EXPECT_EQ(got.written, "");
  // This is the session from the first call; the failed refresh added none.
  EXPECT_EQ(session_calls().size(), 1u);

  // An empty script puts the backend's normal replies back, so the call at the same age now
  // succeeds.
  world.script({});
  fake.clear_log();
  EXPECT_EQ(respond(line, t0 + std::chrono::seconds(570)).result, "ok");
  ASSERT_EQ(world.capabilities().size(), 2u);
  auto log = fake.log();
  // Exactly two requests in this order: the session call must carry the bearer that the refresh
  // has just brought, not the aged one.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].path.ends_with("/game-session-capability"));
  EXPECT_EQ(log[1].path, "/api/game-sessions");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer " + world.capabilities()[1]);
}

TEST_F(SignIn, AClosedInputIsReportedAndTheLauncherLivesOn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // The read end is already closed, so writing the answer hits a broken pipe. By default that
  // raises SIGPIPE and ends the process; reaching the check below shows that it comes back as an
  // error.
  auto got = context->respond("BRANTOVER_AUTH_V1 " + Request().text(), fds[1], t0);
  ::close(fds[1]);
  EXPECT_EQ(got.error(), gs::kChannelClosed);
}

TEST(CapabilityTransport, RefusalsWhoseHeadsEndOddlyAreRefusals) {
  FakeBackend fake;
  // The request path is the index into kOddRefusals: "/3" makes the server send the raw bytes of
  // entry 3. A path that is no number would make stoul throw.
  int port = fake.listen_scripted("raw", [](const RecordedRequest& r) {
    return RawReply{.lead = kOddRefusals[std::stoul(r.path.substr(1))].bytes};
  });
  auto base = support::url::parse("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(base);
  for (std::size_t i = 0; i < std::size(kOddRefusals); ++i) {
    auto got = gs::post(*base, std::to_string(i), kToken, std::nullopt);
    // An unexpected success is printed with its JSON, so a failure shows what was taken for a
    // reply.
    EXPECT_EQ(got ? "ok " + json::dump(*got) : got.error(), gs::kNotAllowed) << kOddRefusals[i].name;
  }
}

// Nothing listens on the port, so no status ever arrives. That is kept apart from kNotAllowed,
// which means the backend did answer.
TEST(CapabilityTransport, ARefusedConnectionIsUnavailable) {
  auto base = support::url::parse("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  EXPECT_EQ(gs::post(*base, "api/x", kToken, std::nullopt).error(), gs::kUnavailable);
}

}  // namespace
