// Account requests against the fake backend over loopback, the page's request reader,
// and Telegram links through build/brantover-commands with a fake xdg-open on PATH.
#include <gtest/gtest.h>

#include "account.hpp"
#include "game.hpp"
#include "support/backend/account_world.hpp"
#include "support/driver.hpp"
#include "support/fake_opener.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace json = support::json;
using account::AccountRequest;
using account::Operation;
using namespace testing_support;

// 43 characters lie within the accepted 32 to 64, so a case using this token as it stands must
// fail for another reason.
const std::string kToken43(43, 't');
// A well-formed id in upper case: it passes the id check, which lets the token cases below reach
// the token check.
const std::string kUpperId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Calls account_request in process against a fake backend on a loopback port. Each test gets a
// fresh fixture, so request logs, registrations and the signed-in name do not carry over. The
// world is built from fake and must stay declared after it, because members are initialised in
// declaration order.
class AccountRelay : public ::testing::Test {
 protected:
  // The base ends in a slash because the API paths are appended to it without one.
  void SetUp() override { base = "http://127.0.0.1:" + std::to_string(fake.listen_http("backend")) + "/"; }

  // Gives a reply as the JSON made by device::to_json and passes an error text through. A backend
  // refusal such as 401 counts as a success here, since a response did arrive.
  std::expected<json::Value, std::string> run(const AccountRequest& request) {
    auto r = account::account_request(game, request, base);
    if (!r) return std::unexpected(r.error());
    return device::to_json(*r);
  }
  // Without alpha the optional stays empty, and the alphaKey member is then left out of the
  // request body instead of being sent as null.
  static AccountRequest with_body(Operation op, std::string user, std::string password,
                                  std::optional<std::string> alpha = std::nullopt) {
    AccountRequest r{.operation = op};
    r.body.emplace();
    r.body->username = std::move(user);
    r.body->password = std::move(password);
    r.body->alphaKey = std::move(alpha);
    return r;
  }
  // Id and token are optional so that a case can leave out either one; body is never set.
  static AccountRequest polling(Operation op, std::optional<std::string> id, std::optional<std::string> token) {
    return AccountRequest{.operation = op, .registrationId = std::move(id), .pollingToken = std::move(token)};
  }
  // The account name is read and written under account_mu, here and in sign_in_as.
  std::optional<std::string> name() {
    std::lock_guard lock(game.account_mu);
    return game.account;
  }
  void sign_in_as(std::string n) {
    std::lock_guard lock(game.account_mu);
    game.account = std::move(n);
  }

  FakeBackend fake;
  AccountWorld world{fake};
  game::GameRuntime game;
  std::string base;
};

// Follows one registration through creation, a status poll and a restart, checking the exact bytes
// and headers the backend receives.
TEST_F(AccountRelay, RegistrationIsRelayedByteForByteAndPolledUnderItsLowerCaseId) {
  auto made = run(with_body(Operation::register_, "alice", "p\"\\\x01й"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["status"], 201);
  auto sent = fake.log().at(0);
  EXPECT_EQ(sent.method + " " + sent.path, "POST /api/registrations");
  EXPECT_EQ(sent.body, "{\"username\":\"alice\",\"password\":\"p\\\"\\\\\\u0001й\"}");
  EXPECT_EQ(sent.header("Cache-Control"), "no-store");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // A registration has no polling token yet, so no Authorization value is sent; the poll further
  // down sends one as a Bearer token.
  EXPECT_EQ(sent.header("Authorization"), "");

  ASSERT_TRUE(run(with_body(Operation::register_, "bob", "pw", "ALPHA-1")));
  EXPECT_EQ(fake.log().at(1).body, R"({"username":"bob","password":"pw","alphaKey":"ALPHA-1"})");

  // The page may send the id in any spelling; the backend only knows the canonical one.
  const WorldRegistration reg = world.registrations().at(0);
  std::string upper = reg.id;
  // The cast to unsigned char matters: toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Empties the log so that the status poll becomes entry 0 and the restart entry 1.
  fake.clear_log();
  auto status = run(polling(Operation::status, upper, reg.polling_token));
  ASSERT_TRUE(status) << status.error();
  // The relay wraps the backend's answer as status and body without changing the body.
  EXPECT_EQ(json::dump(*status),
            R"({"status":200,"body":{"registrationId":")" + reg.id + R"(","status":"PENDING_TELEGRAM"}})");
  auto polled = fake.log().at(0);
  // The request was made with the upper-case id, yet the path carries the id as the backend issued
  // it.
  EXPECT_EQ(polled.method + " " + polled.path, "GET /api/registrations/" + reg.id);
  EXPECT_EQ(polled.header("Authorization"), "Bearer " + reg.polling_token);
  EXPECT_EQ(polled.header("Cache-Control"), "no-store");
  EXPECT_EQ(polled.body, "");

  // Braces around the id are accepted too, and neither they nor the upper case reach the path.
  auto restarted = run(polling(Operation::restart, "{" + upper + "}", reg.polling_token));
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ((*restarted)["status"], 200);
  EXPECT_EQ(fake.log().at(1).path, "/api/registrations/" + reg.id + "/restart");
  EXPECT_EQ(fake.log().at(1).body, "");
  EXPECT_FALSE(fake.log().at(1).has_header("Content-Type"));
  // One restart was counted, so the status poll before it did not count as one.
  EXPECT_EQ(world.registrations().at(0).restarts, 1);
  // A wrong token is the backend's business: its 401 reaches the page as a response.
  auto refused = run(polling(Operation::status, reg.id, std::string(64, 'x')));
  ASSERT_TRUE(refused) << refused.error();
  // The token of 64 characters is at the upper bound and passes the local check, which is why the
  // refusal comes from the backend and not as an "Invalid polling token" error.
  EXPECT_EQ(json::dump(*refused), R"({"status":401,"body":{"code":"UNAUTHORIZED"}})");
}

// Covers the checks made before a request is sent. The token rows sit one character outside the
// bounds, at 31 and 65, or contain a space. Where both id and token are bad, the id's error is the
// one reported, which fixes the order of the checks.
TEST_F(AccountRelay, RequestsMissingWhatTheyNeedSendNothing) {
  struct Case {
    const char* name;
    AccountRequest request;
    const char* error;
  };
  const Case cases[] = {
      {"31-character token", polling(Operation::restart, kUpperId, std::string(31, 'a')), "Invalid polling token"},
      {"65-character token", polling(Operation::status, kUpperId, std::string(65, 'a')), "Invalid polling token"},
      {"token with a space", polling(Operation::status, kUpperId, kToken43 + " "), "Invalid polling token"},
      {"no token", polling(Operation::status, kUpperId, std::nullopt), "Invalid polling token"},
      {"id not a UUID beats a bad token", polling(Operation::status, "3F2504E0", "x"), "Invalid registration ID"},
      {"no id", polling(Operation::restart, std::nullopt, kToken43), "Invalid registration ID"},
      {"register without body", AccountRequest{.operation = Operation::register_}, "Missing credentials"},
      {"login without body", AccountRequest{.operation = Operation::login}, "Missing credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.request);
    ASSERT_FALSE(r) << json::dump(*r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Checked after all the rows: a single request from any of them would leave an entry here.
  EXPECT_TRUE(fake.log().empty());

  // The bounds of the token rule itself.
  EXPECT_TRUE(account::is_token(std::string(32, 'A')));
  EXPECT_TRUE(account::is_token(std::string(64, '_')));
  // The prefix has 11 characters, and 21 hyphens bring it to the minimum of 32, so letters,
  // digits, hyphen and underscore are all tried at a valid length.
  EXPECT_TRUE(account::is_token("abcXYZ019-_" + std::string(21, '-')));
  // This is also 32 characters long, so the plus sign alone causes the refusal.
  EXPECT_FALSE(account::is_token(std::string(31, 'A') + "+"));
}

// Signs in again before each attempt, because the previous login has already cleared the name.
TEST_F(AccountRelay, LoginClearsTheSignedInNameWhateverTheBackendSays) {
  sign_in_as("alice");
  auto wrong = run(with_body(Operation::login, "alice", "wrong"));
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ(json::dump(*wrong), R"({"status":401,"body":{"code":"INVALID_LOGIN"}})");
  EXPECT_EQ(name(), std::nullopt);

  sign_in_as("alice");
  auto right = run(with_body(Operation::login, "alice", "correct horse"));
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ((*right)["status"], 200);
  // A successful login leaves the name empty as well: the reply does not sign the player in by
  // itself.
  EXPECT_EQ(name(), std::nullopt);

  sign_in_as("alice");
  // Even a login without credentials, which never reaches the backend, clears the name, so the
  // clearing cannot depend on a reply.
  EXPECT_EQ(run(AccountRequest{.operation = Operation::login}).error(), "Missing credentials");
  EXPECT_EQ(name(), std::nullopt);

  // Other operations leave the player signed in.
  sign_in_as("alice");
  ASSERT_TRUE(run(with_body(Operation::register_, "carol", "pw")));
  // Registering carol neither clears nor replaces the name already signed in.
  EXPECT_EQ(name(), "alice");
}

// Checks the size limit on replies, the treatment of bodies that are not JSON, and the separate
// errors for an unreachable and an unacceptable base.
TEST_F(AccountRelay, RepliesAreCappedAndFailuresNamed) {
  // The two quotes count towards the limit: 32766 + 2 is exactly 32768 bytes and is accepted,
  // while 32767 + 2 is one byte too many.
  const std::string exact = "\"" + std::string(32766, 'r') + "\"";
  const std::string over = "\"" + std::string(32767, 'r') + "\"";
  // The body is only two bytes, but the declared length of 40000 exceeds the limit and gives the
  // same error as a body that is really too long.
  Reply declared = Reply::json(200, "{}");
  declared.declared_length = 40000;
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // the answer's JSON, or the error text
  };
  // A body that is empty or not JSON becomes null and the status is kept, so the page can still
  // tell a 500 from a 204.
  const Case cases[] = {
      {"32768 bytes", Reply::json(200, exact), R"({"status":200,"body":)" + exact + "}"},
      {"32769 bytes", Reply::json(200, over), "Unexpected Backend response"},
      {"declared 40000", declared, "Unexpected Backend response"},
      {"500, not JSON", Reply::json(500, "<html>busy</html>"), R"({"status":500,"body":null})"},
      {"empty 204", Reply::status_only(204), R"({"status":204,"body":null})"},
      {"redirect not followed", Reply::redirect(302, base + "api/registrations"), R"({"status":302,"body":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets a canned reply for the login path, so the credentials sent below do not matter.
    fake.reply("POST", "/api/auth/login", c.reply);
    auto r = run(with_body(Operation::login, "alice", "pw"));
    EXPECT_EQ(r ? json::dump(*r) : r.error(), c.expected);
  }
  // One logged request per row also shows that the redirect was not followed and that the 500 was
  // not retried.
  EXPECT_EQ(fake.log().size(), std::size(cases));

  auto closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto down = account::account_request(game, with_body(Operation::login, "a", "b"), closed);
  EXPECT_EQ(down.error(), "Backend connection failed");
  // Plain HTTP works for the loopback base above but is refused for this host, with an error
  // different from a failed connection.
  auto bad_base = account::account_request(game, with_body(Operation::register_, "a", "b"), "http://example.com/");
  EXPECT_EQ(bad_base.error(), "Invalid Backend endpoint");
}

// Requests may be objects or positional arrays. Objects may carry unknown keys, and null means the
// same as a missing optional member. The outer array needs all 4 elements, while the credentials
// array may have 2 or 3 because alphaKey is optional.
TEST(AccountRequestReader, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    std::string read;  // "op|user|password|alpha|id|token" with "-" for none, or the error
  };
  // Flattens a request into six fields so that one string comparison covers it:
  // ["status",null,"ID","TOKEN"] becomes status|-|-|-|ID|TOKEN.
  auto show = [](const AccountRequest& r) {
    auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
    // Indexed by the numeric value of Operation, so the order here must follow the enum's.
    const char* ops[] = {"register", "status", "login", "restart"};
    std::string out = ops[static_cast<int>(r.operation)];
    // A missing body still fills three fields, which keeps the id and the token in their places.
    out += "|" + (r.body ? r.body->username + "|" + r.body->password + "|" + opt(r.body->alphaKey) : "-|-|-");
    return out + "|" + opt(r.registrationId) + "|" + opt(r.pollingToken);
  };
  const Case cases[] = {
      {R"({"operation":"login","body":{"username":"u","password":"p","x":1},"extra":true})", "login|u|p|-|-|-"},
      {R"({"operation":"register","body":["u","p","k"]})", "register|u|p|k|-|-"},
      {R"({"operation":"register","body":{"username":"u","password":"p","alphaKey":null}})", "register|u|p|-|-|-"},
      {R"(["status",null,"ID","TOKEN"])", "status|-|-|-|ID|TOKEN"},
      {R"({"operation":"restart","registrationId":null,"pollingToken":"T"})", "restart|-|-|-|-|T"},
      {R"(["status",null,"ID"])", "invalid length 3, expected struct AccountRequest with 4 to 4 elements"},
      {R"({"operation":"Login"})",
       "unknown variant `Login`, expected one of `register`, `status`, `login`, `restart`"},
      {R"({"body":null})", "missing field `operation`"},
      {R"({"operation":"login","body":["u"]})", "invalid length 1, expected struct Credentials with 2 to 3 elements"},
      {R"({"operation":"login","body":{"username":"u","password":7}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"operation":"status","pollingToken":5})", "invalid type: integer `5`, expected a string"},
      {R"("login")", "invalid type: string \"login\", expected struct AccountRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = account::read_request(json::parse(c.text).value());
    EXPECT_EQ(r ? show(*r) : r.error(), c.read);
  }
}

// Accepted links come back normalised: scheme and host in lower case and the default port dropped,
// with the bot name's case kept. The rows probe bot names at 4, 5, 32 and 33 characters and start
// tokens at 31, 32, 64 and 65.
TEST(TelegramLink, OnlyABotDeepLinkWithAStartTokenIsAccepted) {
  // t31 is one short on its own. Prefixed with %41, which decodes to one letter, it reaches 32 and
  // is accepted, and the escape stays in the result as written. With %20 the length also fits, but
  // the decoded space is refused.
  const std::string t32(32, 'a'), t64(64, 'Z'), t31(31, 'a');
  struct Case {
    std::string link;
    std::string result;  // the normalised link, or "" for refused
  };
  const Case cases[] = {
      {"https://t.me/brantover_bot?start=" + t32, "https://t.me/brantover_bot?start=" + t32},
      {"https://t.me/abcde?start=" + t64, "https://t.me/abcde?start=" + t64},
      {"https://t.me/" + std::string(32, 'b') + "?start=" + t32, "https://t.me/" + std::string(32, 'b') + "?start=" + t32},
      {"HTTPS://T.ME:443/Bot_01?start=d_" + t32, "https://t.me/Bot_01?start=d_" + t32},
      {"https://t.me/brantover_bot?start=%41" + t31, "https://t.me/brantover_bot?start=%41" + t31},
      {"https://t.me:8443/brantover_bot?start=" + t32, ""},
      {"https://t.me/brantover_bot/a?start=" + t32, ""},
      {"https://t.me/brantover_bot?start=" + t32 + "#x", ""},
      {"https://t.me/brantover_bot?start=" + t32 + "&x=1", ""},
      {"https://t.me/brantover_bot?start=" + t31, ""},
      {"https://t.me/brantover_bot?start=" + std::string(65, 'a'), ""},
      {"https://t.me/brantover_bot?begin=" + t32, ""},
      {"https://t.me/brantover_bot?start=" + std::string(31, 'a') + "+", ""},
      {"https://t.me/brantover_bot?start=" + std::string(31, 'a') + "%20", ""},
      {"https://t.me/brantover_bot", ""},
      {"http://t.me/brantover_bot?start=" + t32, ""},
      {"https://user@t.me/brantover_bot?start=" + t32, ""},
      {"https://u:p@t.me/brantover_bot?start=" + t32, ""},
      {"https://telegram.me/brantover_bot?start=" + t32, ""},
      {"https://t.me.evil.test/brantover_bot?start=" + t32, ""},
      {"https://t.me/abcd?start=" + t32, ""},
      {"https://t.me/" + std::string(33, 'b') + "?start=" + t32, ""},
      {"https://t.me/brant-bot?start=" + t32, ""},
      {"t.me/brantover_bot?start=" + t32, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = account::telegram_link(c.link);
    // An empty expected result stands for the one error text that all refusals share.
    EXPECT_EQ(r ? *r : r.error(), c.result.empty() ? "Invalid Telegram link" : c.result);
  }
}

// The commands themselves, through the driver: argument errors, refusals before any
// request, and the link handed to the system's opener.
class AccountCommands : public ::testing::Test {
 protected:
  // Starts the driver anew for one command and returns its answer as JSON. The home folder and the
  // opener belong to the fixture, so they persist between calls in the same test.
  std::string answer(const std::string& cmd, const json::Value& args) {
    DriverOptions o;
    o.home = home_.path();
    // PATH names just the fake's folder, so a link cannot reach the desktop's real opener.
    o.env["PATH"] = opener_.path();
    auto run = run_driver({json::Value{{"cmd", cmd}, {"args", args}}}, o);
    EXPECT_EQ(run.answers().size(), 1u) << run.stdout_text;
    // The expectation above does not stop the function, so an empty list must be handled before
    // indexing.
    return run.answers().empty() ? "" : json::dump(run.answers()[0]);
  }
  std::string recorded() const { return opener_.recorded(); }

  TempDir home_;
  FakeOpener opener_;
};

TEST_F(AccountCommands, TelegramLinksReachTheOpenerAsTheirOneArgument) {
  const std::string token(43, 'k');
  EXPECT_EQ(answer("open_telegram", {{"link", "https://T.me:443/brantover_bot?start=" + token}}), R"({"ok":null})");
  // The record holds the argument count and then the argument. It shows the normalised link, with
  // the host in lower case and without :443, not the text that was passed in.
  EXPECT_EQ(recorded(), "1\nhttps://t.me/brantover_bot?start=" + token + "\n");
  EXPECT_EQ(answer("open_telegram", {{"link", "https://t.me/brantover_bot?start=" + token + "#x"}}),
            R"({"err":"Invalid Telegram link"})");
  EXPECT_EQ(answer("open_telegram", {{"link", 5}}),
            R"({"err":"invalid args `link` for command `open_telegram`: invalid type: integer `5`, expected a string"})");
  // Still the first record: neither the refused link nor the wrongly typed one started the opener.
  EXPECT_EQ(recorded(), "1\nhttps://t.me/brantover_bot?start=" + token + "\n");

  // From here the opener exits with 3. The next link is valid, so the error comes from that exit
  // code.
  opener_.exit_with(3);
  EXPECT_EQ(answer("open_telegram", {{"link", "https://t.me/brantover_bot?start=" + token}}),
            R"({"err":"Could not open Telegram"})");
}

TEST_F(AccountCommands, AccountRequestAndProfileCheckBeforeAnyRequest) {
  // Three elements fail while the arguments are being read, so the error names the argument and
  // the command.
  EXPECT_EQ(answer("account_request", {{"request", {"status", nullptr, kUpperId}}}),
            R"({"err":"invalid args `request` for command `account_request`: invalid length 3, expected struct )"
            R"(AccountRequest with 4 to 4 elements"})");
  // With four elements the request can be read, and the 31-character token then fails the account
  // check, whose text arrives without that prefix.
  EXPECT_EQ(answer("account_request", {{"request", {"status", nullptr, kUpperId, std::string(31, 'a')}}}),
            R"({"err":"Invalid polling token"})");
  // The profile belongs to a player signed in through a trusted device; nobody is yet.
  EXPECT_EQ(answer("launcher_profile", json::Value::object()), R"({"err":"Сначала войдите в аккаунт"})");
}

}  // namespace
