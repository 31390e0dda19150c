// launcher_news through build/brantover-commands against the fake backend on the test
// configuration's port.
#include <gtest/gtest.h>

#include <thread>

#include "support/backend/fake_backend.hpp"
#include "support/driver.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace json = support::json;
using namespace std::chrono_literals;
using testing_support::FakeBackend;
using testing_support::Reply;

// start() is a separate step, so a test can run with no backend listening. Each test gets its own
// fixture, but the runs inside one test share the same home and the same request log.
class News : public ::testing::Test {
 protected:
  void start() { fake_.listen_http("backend", "127.0.0.1", BRANTOVER_TEST_API_PORT); }
  // The driver's answer line, printed as it came.
  std::string news() {
    // Runs the driver with a single command whose id is 1, the id that ok_line() and err_line()
    // write into the expected text. The raw output is returned and not a parsed value, so the
    // comparisons also see key order, spacing and the final newline.
    testing_support::DriverOptions o;
    o.home = home_.path();
    auto run = testing_support::run_driver({json::Value{{"cmd", "launcher_news"}, {"id", 1}}}, o);
    EXPECT_EQ(run.answers().size(), 1u) << run.stdout_text;
    return run.stdout_text;
  }

  testing_support::TempDir home_;
  FakeBackend fake_;
};

// The value goes in as raw JSON, without quoting: ok_line("[1,2]") gives {"id":1,"ok":[1,2]} and a
// newline. err_line() adds the quotes itself but escapes nothing, so its text must hold no quote
// or backslash.
std::string ok_line(const std::string& value) { return R"({"id":1,"ok":)" + value + "}\n"; }
std::string err_line(const std::string& text) { return R"({"id":1,"err":")" + text + "\"}\n"; }

TEST_F(News, FeedIsReturnedUnchangedAndLimitedToOneMebibyte) {
  start();
  const std::size_t limit = 1048576;
  // Two quotes and limit - 2 letters make a JSON string of exactly 1,048,576 bytes. The next one
  // has a single letter more and is still valid JSON, so its size is the one reason to refuse it.
  const std::string exact = "\"" + std::string(limit - 2, 'n') + "\"";
  const std::string over = "\"" + std::string(limit - 1, 'n') + "\"";
  ASSERT_EQ(exact.size(), 1048576u);
  ASSERT_EQ(over.size(), 1048577u);
  // The 102 bytes are valid JSON by themselves, so a client that ignored the declared length would
  // answer [] here.
  Reply big_declared = Reply::json(200, std::string(100, ' ') + "[]");
  big_declared.declared_length = 2 * limit;  // claims 2 MiB, sends 102 bytes, hangs up

  struct Case {
    const char* name;
    Reply reply;
    std::string line;
  };
  // Two texts are expected: one for a 2xx answer whose body cannot be used, the other for a
  // different status or a broken transfer. The 404 with an oversized body gets the second, so the
  // status decides before the size.
  const Case cases[] = {
      {"exactly 1,048,576 bytes", Reply::json(200, exact), ok_line(exact)},
      {"1,048,577 bytes", Reply::json(200, over), err_line("Некорректная лента новостей")},
      {"empty body", Reply::json(200, ""), err_line("Некорректная лента новостей")},
      {"not JSON", Reply::json(200, "<html>news</html>"), err_line("Некорректная лента новостей")},
      {"two values", Reply::json(200, "[] []"), err_line("Некорректная лента новостей")},
      {"nested a mebibyte deep", Reply::json(200, std::string(limit / 2, '[') + std::string(limit / 2, ']')),
       err_line("Некорректная лента новостей")},
      {"a byte-order mark", Reply::json(200, "\xEF\xBB\xBF[]"), err_line("Некорректная лента новостей")},
      {"[]", Reply::json(200, "[]"), ok_line("[]")},
      {"null", Reply::json(200, "null"), ok_line("null")},
      {"whitespace around", Reply::json(200, " \n[1,2]\t"), ok_line("[1,2]")},
      {"object order kept", Reply::json(200, R"([{"z":1,"a":{"y":true,"b":null}}])"),
       ok_line(R"([{"z":1,"a":{"y":true,"b":null}}])")},
      {"204 is 2xx", Reply::json(204, ""), err_line("Некорректная лента новостей")},
      {"302 not followed", Reply::redirect(302, "/api/launcher/news2"), err_line("Новости временно недоступны")},
      {"301 not followed", Reply::redirect(301, "/api/launcher/news2"), err_line("Новости временно недоступны")},
      {"500", Reply::json(500, "[]"), err_line("Новости временно недоступны")},
      {"404 with a huge body", Reply::json(404, over), err_line("Новости временно недоступны")},
      {"body cut short", big_declared, err_line("Новости временно недоступны")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_log();
    fake_.reply("GET", "/api/launcher/news", c.reply);
    // The redirect target has a good answer, so a client that followed the redirect would print []
    // and leave a second path in the log.
    fake_.reply("GET", "/api/launcher/news2", Reply::json(200, "[]"));
    EXPECT_EQ(news(), c.line);
    // The port is fixed, so a run of these suites from another build tree on the same
    // machine may add requests of its own; each one seen must still be the plain GET.
    auto log = fake_.log();
    ASSERT_GE(log.size(), 1u);
    for (const auto& r : log) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.path, "/api/launcher/news");
      EXPECT_EQ(r.header("Authorization"), "");
      EXPECT_EQ(r.body, "");
    }
  }
}

// start() is not called, so the failed connection must give the same text as a bad status.
TEST_F(News, NoBackendMeansUnavailable) { EXPECT_EQ(news(), err_line("Новости временно недоступны")); }

TEST_F(News, AStallOfTenSecondsGivesUp) {
  start();
  Reply stall;
  // The reply would come after 30 s, well past the 20 s bound below, so an answer within the bound
  // means that the client gave up by itself.
  stall.delay = 30s;
  fake_.reply("GET", "/api/launcher/news", stall);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(news(), err_line("Новости временно недоступны"));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 20s);
  EXPECT_GE(fake_.log().size(), 1u);
}

TEST_F(News, CallsOverlapEachWithItsOwnRequest) {
  start();
  Reply held = Reply::json(200, R"(["held"])");
  held.hold = std::make_shared<testing_support::Hold>();
  fake_.reply("GET", "/api/launcher/news", held);
  testing_support::DriverOptions o;
  o.home = home_.path();
  testing_support::DriverRun run;
  std::thread driver([&] {
    run = testing_support::run_driver({json::Value{{"cmd", "launcher_news"}, {"id", 1}},
                                       json::Value{{"cmd", "launcher_news"}, {"id", 2}},
                                       json::Value{{"cmd", "launcher_news"}, {"id", 3}}},
                                      o);
  });
  // All three are at the backend at once before any is answered.
  bool all_held = held.hold->wait_held(3, 8s);
  // Release and join come before the assertions: the driver waits for its replies, and a failed
  // ASSERT would leave the test while the thread still runs, which ends the process.
  held.hold->release();
  driver.join();
  ASSERT_TRUE(all_held);
  ASSERT_EQ(run.answers().size(), 3u);
  for (const auto& a : run.answers()) EXPECT_EQ(json::dump(a["ok"]), R"(["held"])");
}

}  // namespace
