// The server card: the HTTPS status endpoint on the fake backend (loopback), the
// server-list ping against a local TLS fake with the test authority, the framing, and
// the command through build/brantover-commands.
#include <gtest/gtest.h>

#include "server_status.hpp"
#include "support/backend/fake_backend.hpp"
#include "support/driver.hpp"
#include "support/pool.hpp"
#include "support/status_ping_server.hpp"

namespace {
namespace json = support::json;
namespace ss = server_status;
using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;
using Fault = StatusPingServer::Fault;

// Built once and shared: the ping server's certificate and the roots given to the probe have to
// come from the same authority, or the TLS handshake would fail.
const TestPki& pki() {
  static const TestPki instance;
  return instance;
}

// Comparing the dumped text also pins the key order and the explicit nulls, which a field by field
// comparison would miss.
std::string record(const ss::ServerStatus& s) { return json::dump(ss::to_json(s)); }

const std::string kUnknown =
    R"({"state":"unknown","label":"Нет связи с сервером","playersOnline":null,"playersMax":null,"ping":null,)"
    R"("message":"Альфа тестирование"})";
const std::string kOffline =
    R"({"state":"offline","label":"Сервер выключен","playersOnline":null,"playersMax":null,"ping":null,)"
    R"("message":"Альфа тестирование"})";
// The ping is null because a card from the HTTPS answer carries no measured time. A card made by
// the game server's ping has one, so it cannot be compared with this text.
std::string online(int players, int max) {
  return R"({"state":"online","label":"Сервер работает","playersOnline":)" + std::to_string(players) +
         R"(,"playersMax":)" + std::to_string(max) + R"(,"ping":null,"message":"Альфа тестирование"})";
}

TEST(StatusFraming, VarIntsHandshakeAndStatusResponses) {
  // Seven bits a byte, lowest first, with the top bit set while more follow. 25565 is 93 + 71*128
  // + 1*16384: 93 becomes 0xdd and 71 becomes 0xc7 with the top bit added, and the last byte is
  // 0x01.
  const std::pair<std::uint32_t, Bytes> vectors[] = {
      {0, {0x00}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {767, {0xff, 0x05}}, {25565, {0xdd, 0xc7, 0x01}},
      {0x7fffffff, {0xff, 0xff, 0xff, 0xff, 0x07}}, {0xffffffff, {0xff, 0xff, 0xff, 0xff, 0x0f}},
  };
  for (const auto& [value, bytes] : vectors) {
    EXPECT_EQ(ss::varint(value), bytes) << value;
    std::span<const std::uint8_t> in(bytes);
    EXPECT_EQ(ss::read_varint(in).value(), value);
    // read_varint moves the span past what it read, so a following field can be read from the same
    // span.
    EXPECT_TRUE(in.empty());
  }
  // A fifth byte has room for just four bits of a 32-bit value, so 0x0f is the largest and 0x10
  // overflows. In 0x80 0x80 the last byte promises another that never comes, which is reported
  // like empty input.
  const std::pair<Bytes, const char*> bad[] = {
      {{0xff, 0xff, 0xff, 0xff, 0x10}, "Invalid VarInt"}, {{0x80, 0x80}, "Invalid status packet"}, {{}, "Invalid status packet"}};
  for (const auto& [bytes, reason] : bad) {
    std::span<const std::uint8_t> in(bytes);
    EXPECT_EQ(ss::read_varint(in).error(), reason);
  }

  Bytes hello = ss::handshake("mc.example", 25565);
  // Packet id 0, protocol 767 as a VarInt, the host's length 10 and its text, the port 25565 as
  // big-endian 0x63dd, then 1 to ask for the status. That is 1 + 2 + 1 + 10 + 2 + 1 = 17 bytes,
  // the 0x11 expected below; the handshake comes without its own length prefix.
  Bytes expected{0x00, 0xff, 0x05, 0x0a, 'm', 'c', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x63, 0xdd, 0x01};
  EXPECT_EQ(hello, expected);
  EXPECT_EQ(ss::varint(static_cast<std::uint32_t>(hello.size())), Bytes{0x11});

  // Builds a status packet body: the id, the text's length, the text. length_delta falsifies the
  // declared length by that many bytes and leaves the text intact, so both a short and a long
  // claim can be tried.
  auto response = [](std::uint8_t id, const std::string& text, int length_delta = 0) {
    Bytes out{id};
    auto len = ss::varint(static_cast<std::uint32_t>(static_cast<int>(text.size()) + length_delta));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  // The count may be 0 and the limit may not; 1000000 is the highest count taken. 1.0 is refused
  // although its value is whole, because the number has to be written as an integer.
  const std::tuple<Bytes, std::string> cases[] = {
      {response(0, R"({"players":{"online":0,"max":1},"x":[]})"), "0/1"},
      {response(0, R"({"players":{"online":1000000,"max":1000000}})"), "1000000/1000000"},
      {response(1, R"({"players":{"online":0,"max":1}})"), "Invalid status response"},
      {response(0, R"({"players":{"online":0,"max":1}})", -1), "Invalid status JSON length"},
      {response(0, R"({"players":{"online":0,"max":1}})", 1), "Invalid status JSON length"},
      {response(0, "{players}"), "Invalid status JSON"},
      {response(0, R"({"online":3})"), "Invalid player count"},
      {response(0, R"({"players":{"online":-1,"max":1}})"), "Invalid player count"},
      {response(0, R"({"players":{"online":1000001,"max":1}})"), "Invalid player count"},
      {response(0, R"({"players":{"online":1.0,"max":1}})"), "Invalid player count"},
      {response(0, R"({"players":{"online":0,"max":0}})"), "Invalid player limit"},
      {response(0, R"({"players":{"online":0}})"), "Invalid player limit"},
  };
  for (const auto& [payload, expected_text] : cases) {
    auto p = ss::parse(payload);
    // Folds both outcomes into one text, so a payload accepted by mistake shows its numbers in the
    // failure message.
    EXPECT_EQ(p ? std::to_string(p->online) + "/" + std::to_string(p->max) : p.error(), expected_text);
  }
}

class ServerCard : public ::testing::Test {
 protected:
  // The fake backend and the ping server are members, so they exist by now and their ports can be
  // put into reach. Each test starts with new ones and with no connections counted.
  void SetUp() override {
    reach.base_text = "http://127.0.0.1:" + std::to_string(fake.listen_http("backend")) + "/";
    reach.game_host = "localhost";
    reach.game_port = static_cast<std::uint16_t>(ping.port());
    reach.roots_pem = pki().ca_pem();
  }
  void status_reply(Reply reply) { fake.reply("GET", "/api/launcher/server-status", std::move(reply)); }

  FakeBackend fake;
  StatusPingServer ping{pki().server()};
  ss::Reach reach;
};

TEST_F(ServerCard, HttpsAnswersFirstAndOnlyItsFailuresReachTheGameServer) {
  struct Case {
    const char* name;
    Reply reply;
    std::string result;  // the record, or the reason of the failed HTTPS attempt
  };
  // The JSON text is 19 bytes long, so the spaces bring the body to exactly 4096, the largest size
  // accepted. Trailing spaces are valid JSON, so one more byte fails for its size alone.
  const std::string padded = R"({"state":"OFFLINE"})" + std::string(4096 - 19, ' ');
  // Counts are looked at just for ONLINE: the "x" beside OFFLINE does no harm, and the 5 and 9
  // beside UNKNOWN are dropped. More players than places is passed on as it came, 7 of 5.
  const Case cases[] = {
      {"offline", Reply::json(200, R"({"state":"OFFLINE","playersOnline":"x"})"), kOffline},
      {"unknown", Reply::json(200, R"({"state":"UNKNOWN","playersOnline":5,"playersMax":9})"), kUnknown},
      {"online 0 of 1", Reply::json(200, R"({"state":"ONLINE","playersOnline":0,"playersMax":1,"extra":{}})"),
       online(0, 1)},
      {"more players than places", Reply::json(200, R"({"state":"ONLINE","playersOnline":7,"playersMax":5})"),
       online(7, 5)},
      {"4096 bytes", Reply::json(200, padded), kOffline},
      {"4097 bytes", Reply::json(200, padded + " "), "Status too large"},
      {"max 0", Reply::json(200, R"({"state":"ONLINE","playersOnline":0,"playersMax":0})"), "Invalid maximum"},
      {"max 1000001", Reply::json(200, R"({"state":"ONLINE","playersOnline":0,"playersMax":1000001})"),
       "Invalid maximum"},
      {"count 1.0", Reply::json(200, R"({"state":"ONLINE","playersOnline":1.0,"playersMax":5})"), "Invalid count"},
      {"count -1", Reply::json(200, R"({"state":"ONLINE","playersOnline":-1,"playersMax":5})"), "Invalid count"},
      {"lower case", Reply::json(200, R"({"state":"online","playersOnline":1,"playersMax":5})"), "Invalid state"},
      {"numeric state", Reply::json(200, R"({"state":1})"), "Invalid state"},
      {"no object", Reply::json(200, R"(["ONLINE"])"), "Invalid state"},
      {"not JSON", Reply::json(200, "ONLINE"), "Invalid status"},
      {"503", Reply::json(503, R"({"state":"ONLINE","playersOnline":1,"playersMax":5})"), "HTTPS status unavailable"},
      {"redirect", Reply::redirect(302, "/api/launcher/server-status2"), "HTTPS status unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_reply(c.reply);
    // Asks https_status directly because status_task would turn to the game server on a failure
    // and hide the reason.
    auto r = ss::https_status(reach);
    EXPECT_EQ(r ? record(*r) : r.error(), c.result);
  }
  // The redirect is the last case, so the last request still being for the first path shows that
  // the redirect was not followed.
  EXPECT_EQ(fake.log().back().path, "/api/launcher/server-status");

  // A record from HTTPS is the card, and the game server is never contacted.
  status_reply(Reply::json(200, R"({"state":"OFFLINE"})"));
  EXPECT_EQ(record(ss::status_task(reach)), kOffline);
  EXPECT_EQ(ping.connections(), 0u);
}

TEST_F(ServerCard, APingInsideTlsStandsInForAFailedStatusCall) {
  status_reply(Reply::json(503, "{}"));
  ss::ServerStatus card = ss::status_task(reach);
  EXPECT_EQ(card.state, ss::State::online);
  // The HTTPS answer held no counts, so these can only have come from the ping server.
  EXPECT_EQ(card.playersOnline, 3u);
  EXPECT_EQ(card.playersMax, 20u);
  ASSERT_TRUE(card.ping.has_value());
  EXPECT_LT(*card.ping, 6000u);
  ASSERT_EQ(ping.handshakes().size(), 1u);
  // The handshake names the host as it was configured and not the address it resolved to.
  EXPECT_EQ(ping.handshakes()[0], ss::handshake("localhost", reach.game_port));

  // Each broken answer of the game server: the probe's reason, and the unknown card.
  const std::pair<Fault, const char*> faults[] = {
      {Fault::wrong_pong, "Invalid pong"},
      {Fault::pong_id_zero, "Invalid pong"},
      {Fault::short_json_length, "Invalid status JSON length"},
      {Fault::empty_packet, "Status packet too large"},
  };
  for (const auto& [fault, reason] : faults) {
    SCOPED_TRACE(reason);
    ping.script(fault);
    // The script stays in force over both calls: the probe gives the exact reason, then
    // status_task meets the same fault and reduces it to the unknown card.
    EXPECT_EQ(ss::probe("localhost", reach.game_port, reach.roots_pem).error(), reason);
    EXPECT_EQ(record(ss::status_task(reach)), kUnknown);
  }

  // A server whose certificate comes from no trusted authority gets no status request.
  ping.script(Fault::none);
  // Without the test authority's roots the same working server is refused, and the failure shows
  // at the first send.
  EXPECT_EQ(ss::probe("localhost", reach.game_port, std::nullopt).error(), "Status send failed");
  EXPECT_EQ(ss::probe("", 1).error(), "Endpoint not configured");
  EXPECT_EQ(ss::probe("localhost", 0).error(), "Endpoint not configured");
  // The .invalid domain is reserved and never resolves, so this does not depend on the network.
  EXPECT_EQ(ss::probe("no-such-host.invalid", 25565).error(), "DNS failed");
  EXPECT_EQ(ss::probe("127.0.0.1", static_cast<std::uint16_t>(closed_port()), reach.roots_pem).error(),
            "Connect failed");
}

TEST_F(ServerCard, AGameServerThatDripsItsAnswerCannotStretchTheProbePastItsBudget) {
  // Every byte comes well within any one read's wait; only the probe's one deadline ends it.
  status_reply(Reply::json(503, "{}"));
  ping.script(Fault::drip);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(record(ss::status_task(reach)), kUnknown);
  // The limit is looser than the probe's own deadline to allow for a slow machine. The single
  // connection checked below shows that a timed out probe is not tried again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(ping.connections(), 1u);
}

TEST_F(ServerCard, TheCommandAlwaysAnswersOneOfTheFixedRecords) {
  support::Runtime runtime;
  status_reply(Reply::json(503, "{}"));
  // With 503 from HTTPS and a closed game port both sources fail. The port stays closed for the
  // second half, where the HTTPS answer alone has to be enough.
  reach.game_port = static_cast<std::uint16_t>(closed_port());
  EXPECT_EQ(record(ss::server_status(runtime, reach)), kUnknown);
  status_reply(Reply::json(200, R"({"state":"ONLINE","playersOnline":2,"playersMax":10})"));
  EXPECT_EQ(record(ss::server_status(runtime, reach)), online(2, 10));

  // The driver's build points at a backend and a game host that are not there.
  auto answer = call("server_status", json::Value::object(), DriverOptions{});
  // Even with both sources out of reach the command reports ok with the unknown card, not an
  // error.
  EXPECT_EQ(json::dump(answer), R"({"ok":)" + kUnknown + "}");
}

}  // namespace
