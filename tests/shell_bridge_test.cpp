// The page's channel: message decoding, routing to the real dispatcher, the permission
// list in front of the built-in operations, and event subscriptions.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <set>

#include "dispatcher.hpp"
#include "self_update.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/permissions.hpp"
#include "support/json.hpp"
#include "support/recording_app.hpp"

namespace {
// The heap's bytes in use on this thread since a count began, and their peak.
struct HeapCount {
  // Both counters move only while this is set.
  bool on = false;
  // Signed, because a block allocated before the count began may be freed during it and take the
  // sum below zero.
  long live = 0;
  long peak = 0;
};
// One per thread, so allocations on other threads do not disturb a count. The initial values are
// constants, so operator new can use it without setup that would itself allocate.
thread_local HeapCount heap;
}  // namespace

// Not inlined, so the compiler never pairs a delete expression with the free in them.
__attribute__((noinline)) void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory; operator new
  // must return a usable pointer even for zero bytes.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the block's real size, which can exceed the size asked for. The delete below has no
  // size of its own to go by and asks the same function, so each block is subtracted with the
  // amount it was added with.
  if (heap.on) heap.peak = std::max(heap.peak, heap.live += static_cast<long>(malloc_usable_size(p)));
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  // Deleting null is allowed and counts nothing. The size has to be read before the block is
  // freed.
  if (p && heap.on) heap.live -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}
// Sized deletes go through the same counting; otherwise their blocks would stay in `live` and push
// up the peak.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {
namespace json = support::json;
using shell::bridge::Subscriptions;

// The most heap `work` holds at once, in bytes.
long peak_heap(const std::function<void()>& work) {
  // Starts from zero on the calling thread. `work` has already been wrapped in its std::function
  // by now, so that wrapper is not counted.
  heap = {true, 0, 0};
  work();
  heap.on = false;
  return heap.peak;
}

// Takes the window's place behind the bridge and notes each operation that gets this far. One
// stopped by the permission check does not show up in `ran`, which is how the tests tell a refusal
// by the list from a refusal by the window.
class RecordingOps final : public shell::bridge::WindowOps {
 public:
  shell::Answer run(std::string_view op, const json::Value&) override {
    ran.emplace_back(op);
    if (op == "window.is_maximized") return json::Value(true);
    return std::unexpected("operation " + std::string(op) + " is not supported on this platform");
  }
  std::vector<std::string> ran;
};

struct Channel {
  testing_support::RecordingApp app;
  RecordingOps ops;
  Subscriptions subscriptions;

  // Sends one message from `window` and waits for its reply.
  json::Value send(const std::string& message, std::string_view window = "main") {
    // The reply may come from another thread, so a promise carries it. The callback holds it by
    // reference, which works because send() does not return before the reply is there.
    std::promise<std::string> reply;
    auto done = reply.get_future();
    shell::bridge::handle(
        window, message, [this](shell::Invocation inv) { return lib::dispatch(app, std::move(inv)); }, ops,
        subscriptions, [&reply](std::string text) { reply.set_value(std::move(text)); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto parsed = json::parse(done.get());
    EXPECT_TRUE(parsed);
    // A reply that is not JSON becomes a null value, so the caller's comparison fails instead of
    // an empty result being dereferenced.
    return parsed ? *parsed : json::Value();
  }
};

// The shape of every refusal: the page gets ok false and a text, with no value member.
json::Value error(const std::string& text) { return json::Value{{"ok", false}, {"error", text}}; }

TEST(Dispatcher, AResponderThatThrowsIsAnsweredWithTheFailure) {
  // A main-thread command and a task: the second answer settles the call either way.
  for (const char* name : {"launcher_memory", "launcher_news"}) {
    testing_support::RecordingApp app;
    std::promise<shell::Answer> settled;
    int calls = 0;
    shell::Invocation inv{name, json::Value::object(), [&](shell::Answer a) {
                            // The first answer throws, so the dispatcher has to call the responder
                            // again, now with the failure. For launcher_memory the second call
                            // brings "command launcher_memory failed: reply lost", and that one
                            // settles the promise.
                            if (++calls == 1) throw std::runtime_error("reply lost");
                            settled.set_value(std::move(a));
                          }};
    // The command was found and started, so dispatch() still reports true although its first
    // answer was lost.
    ASSERT_TRUE(lib::dispatch(app, std::move(inv)));
    // Taking the future this late is fine: the promise keeps a value that was set before.
    auto answer = settled.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    EXPECT_EQ(answer.get().error(), std::string("command ") + name + " failed: reply lost");
  }
}

TEST(Bridge, CommandsReachTheDispatcher) {
  Channel c;
  EXPECT_EQ(c.send(R"({"kind":"invoke","cmd":"launcher_build_info","args":{}})"),
            (json::Value{{"ok", true}, {"value", self_update::to_json(self_update::info())}}));
  // No args member counts as an empty object.
  EXPECT_EQ(c.send(R"({"kind":"invoke","cmd":"telemetry_survey"})"),
            (json::Value{{"ok", true}, {"value", {{"available", false}}}}));
  // Command names are matched with their case.
  EXPECT_EQ(c.send(R"({"kind":"invoke","cmd":"Game_start","args":{}})"), error(shell::bridge::unknown_command("Game_start")));

  // The string "true" is not accepted for a boolean, and the error names the argument at fault.
  auto bad_arg = c.send(R"({"kind":"invoke","cmd":"save_discord_presence","args":{"enabled":"true"}})");
  EXPECT_EQ(bad_arg["ok"], false);
  EXPECT_NE(bad_arg["error"].get<std::string>().find("`enabled`"), std::string::npos);

  // Unlike the "***" in MalformedMessages, this payload decodes, so the message itself is accepted
  // and the refusal speaks of the raw bytes.
  auto raw = c.send(R"({"kind":"invoke","cmd":"open_community","raw":"AAEC"})");
  EXPECT_EQ(raw["ok"], false);
  EXPECT_NE(raw["error"].get<std::string>().find("raw bytes"), std::string::npos);
}

TEST(Bridge, TaskCommandsAnswerLater) {
  Channel c;
  // A task command is answered from the runtime's thread, after handle() returned.
  auto reply = c.send(R"({"kind":"invoke","cmd":"game_prepare","args":{}})");
  // Whether the command succeeds is left open; only the reply's shape is checked.
  EXPECT_TRUE(reply.contains("ok"));
  EXPECT_TRUE(reply["ok"].get<bool>() ? reply.contains("value") : reply["error"].is_string());
}

TEST(Bridge, ABatchAnswersEachCommandInOrderOnceTheLastHasAnswered) {
  Channel c;
  // A task command answers from the runtime's thread, after the main-thread ones.
  auto reply = c.send(R"({"kind":"batch","calls":[{"cmd":"game_prepare"},{"cmd":"telemetry_survey","args":{}},)"
                      R"({"cmd":"Game_start"},{"cmd":"launcher_build_info"}]})");
  // The batch as a whole succeeds although "Game_start" is refused: each call's own outcome is
  // inside `value`. The position follows the request, so game_prepare stays first even when it
  // answers last.
  ASSERT_EQ(reply["ok"], true);
  const auto& all = reply["value"];
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[0]["ok"].get<bool>() ? all[0].contains("value") : all[0]["error"].is_string());
  EXPECT_EQ(all[1], (json::Value{{"ok", true}, {"value", {{"available", false}}}}));
  EXPECT_EQ(all[2], error(shell::bridge::unknown_command("Game_start")));
  EXPECT_EQ(all[3], (json::Value{{"ok", true}, {"value", self_update::to_json(self_update::info())}}));
}

TEST(Bridge, ABatchWithABadCallRunsNoneOfIt) {
  Channel c;
  // Builds a batch of n equal calls, with a comma before each one but the first.
  auto batch_of = [](int n) {
    std::string m = R"({"kind":"batch","calls":[)";
    for (int i = 0; i < n; ++i) m += std::string(i ? "," : "") + R"({"cmd":"open_community"})";
    return m + "]}";
  };
  // One more than the eight calls allowed.
  const std::string nine = batch_of(9);
  // Where a bad call is mixed in, a valid one comes first. Running calls while still reading the
  // list would therefore leave a trace in the log.
  for (std::string m : {std::string(R"({"kind":"batch"})"), std::string(R"({"kind":"batch","calls":[]})"),
                        std::string(R"({"kind":"batch","calls":{"cmd":"open_community"}})"),
                        std::string(R"({"kind":"batch","calls":[{"cmd":"open_community"},{"args":{}}]})"),
                        std::string(R"({"kind":"batch","calls":[{"cmd":"open_community"},"game_status"]})"),
                        std::string(R"({"kind":"batch","calls":[{"cmd":"open_community"},{"cmd":3}]})"), nine})
    EXPECT_EQ(c.send(m), error("invalid bridge message")) << m;
  // Has to come before the batch of eight below, which really is dispatched.
  EXPECT_TRUE(c.app.log().empty());
  // The cap itself is allowed.
  EXPECT_EQ(c.send(batch_of(8))["value"].size(), 8u);
}

TEST(Bridge, AMessageCostsOneParsedTree) {
  // A call's arguments reach the command as they were parsed, not as a copy: handling a
  // message holds about what parsing it does. A copy of the arguments would double it.
  std::string args = R"({"a":[[])";
  // The string already holds one empty array, so 19999 more make 20000. Many tiny values make the
  // parsed tree far larger than its text, so a second tree would stand out.
  for (int i = 1; i < 20000; ++i) args += ",[]";
  args += "]}";
  std::string batch = R"({"kind":"batch","calls":[)";
  for (int i = 0; i < 8; ++i) batch += std::string(i ? "," : "") + R"({"cmd":"c","args":)" + args + "}";
  batch += "]}";
  // The second number is how many calls the message holds, and so how often the command must run.
  const std::pair<std::string, std::size_t> messages[] = {{R"({"kind":"invoke","cmd":"c","args":)" + args + "}", 1},
                                                          {batch, 8}};
  for (const auto& [message, calls] : messages) {
    // The yardstick: the peak of parsing the same text alone, with repeated keys refused as the
    // bridge refuses them.
    const long parsed = peak_heap([&] { (void)json::parse(message, json::Duplicates::Refuse); });
    std::vector<std::size_t> given;
    std::string reply;
    RecordingOps ops;
    Subscriptions subscriptions;
    const long handled = peak_heap([&] {
      // The command answers at once inside the callback, without the dispatcher or its runtime
      // thread, so the work stays on the thread being counted.
      shell::bridge::handle(
          "main", message,
          [&given](shell::Invocation inv) {
            // Reads the arguments in place; copying them here would add to the very peak being
            // measured.
            given.push_back(std::get<json::Value>(inv.args)["a"].size());
            inv.respond(json::Value(nullptr));
            return true;
          },
          ops, subscriptions, [&reply](std::string text) { reply = std::move(text); });
    });
    EXPECT_EQ(given, std::vector<std::size_t>(calls, 20000)) << reply;
    // The margin leaves room for small extras such as the reply. If parsing peaks at 4,000,000
    // bytes, handling must stay under 6,000,000, while a full second tree would need about
    // 8,000,000.
    EXPECT_LT(handled, parsed * 3 / 2) << "parsed " << parsed << " bytes at most, handled " << handled;
  }
}

TEST(Bridge, MalformedMessages) {
  Channel c;
  // Covers text that is not JSON, a value that is not an object, a missing or unknown kind, a
  // missing name or one of the wrong type, raw data that does not decode, and a repeated key. The
  // last is refused outright, so neither "kind" wins over the other.
  for (std::string m : {"", "nope", "[]", R"({"cmd":"game_status"})", R"({"kind":"invoke"})",
                        R"({"kind":"invoke","cmd":7})", R"({"kind":"op"})", R"({"kind":"other","cmd":"game_status"})",
                        R"({"kind":"invoke","cmd":"game_status","raw":"***"})",
                        R"({"kind":"invoke","kind":"op","cmd":"game_status"})"})
    EXPECT_EQ(c.send(m), error("invalid bridge message")) << m;
}

TEST(Bridge, OperationsAreCheckedAgainstThePermissionList) {
  Channel c;
  EXPECT_EQ(c.send(R"({"kind":"op","op":"window.is_maximized"})"), (json::Value{{"ok", true}, {"value", true}}));
  EXPECT_EQ(c.send(R"({"kind":"op","op":"window.set_size","args":{"width":10}})"),
            error("operation window.set_size is not allowed for window main"));
  // The list is tied to the window: "main" may minimize, as the Permissions test shows, but
  // "other" may not.
  EXPECT_EQ(c.send(R"({"kind":"op","op":"window.minimize"})", "other"),
            error("operation window.minimize is not allowed for window other"));
  EXPECT_EQ(c.send(R"({"kind":"op","op":"notification.notify"})"),
            error("operation notification.notify is not allowed for window main"));
  // Granted but not built into this shell: refused by the window, after the check.
  EXPECT_EQ(c.send(R"({"kind":"op","op":"path.resolve"})"),
            error("operation path.resolve is not supported on this platform"));
  // Of the five operations sent, only the two that passed the list reached the window.
  EXPECT_EQ(c.ops.ran, (std::vector<std::string>{"window.is_maximized", "path.resolve"}));
}

// Subscriptions are counted, not just switched on: two listens take the count to 2, the first
// unlisten leaves 1 and the event is still wanted, and the second brings it to 0.
TEST(Bridge, EventSubscriptions) {
  Channel c;
  EXPECT_FALSE(c.subscriptions.wanted("game-job"));
  EXPECT_EQ(c.send(R"({"kind":"op","op":"event.listen","args":{"event":"game-job"}})"),
            (json::Value{{"ok", true}, {"value", nullptr}}));
  c.send(R"({"kind":"op","op":"event.listen","args":{"event":"game-job"}})");
  EXPECT_TRUE(c.subscriptions.wanted("game-job"));
  c.send(R"({"kind":"op","op":"event.unlisten","args":{"event":"game-job"}})");
  EXPECT_TRUE(c.subscriptions.wanted("game-job"));
  c.send(R"({"kind":"op","op":"event.unlisten","args":{"event":"game-job"}})");
  EXPECT_FALSE(c.subscriptions.wanted("game-job"));
  // The message is well formed and the operation is granted, so the error is about the missing
  // name, not about the message.
  EXPECT_EQ(c.send(R"({"kind":"op","op":"event.listen","args":{}})"), error("expected an event name"));
  EXPECT_EQ(c.send(R"({"kind":"op","op":"event.listen","args":{"event":"game-job"}})", "other"),
            error("operation event.listen is not allowed for window other"));
  // The refused listen from "other" must not have counted.
  EXPECT_FALSE(c.subscriptions.wanted("game-job"));
  // Event operations are settled by the bridge itself and are not passed on to the window.
  EXPECT_TRUE(c.ops.ran.empty());
}

TEST(Permissions, TheGrantedList) {
  std::map<std::string, std::size_t> counts;
  std::size_t total = 0;
  std::set<std::string_view> seen;
  for (const auto& group : shell::permissions::granted()) {
    counts[std::string(group.name)] = group.operations.size();
    total += group.operations.size();
    for (auto op : group.operations) {
      // insert() reports false for a name already seen, so no operation may be listed twice, even
      // in different groups.
      EXPECT_TRUE(seen.insert(op).second) << op;
      EXPECT_TRUE(op.starts_with(std::string(group.name) + ".")) << op;
      EXPECT_TRUE(shell::permissions::allowed("main", op)) << op;
      // The window label is compared with its case.
      EXPECT_FALSE(shell::permissions::allowed("Main", op)) << op;
    }
  }
  // The group sizes below add up to this, so granting or removing an operation means changing
  // both.
  EXPECT_EQ(total, 97u);
  EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"window", 33}, {"menu", 22}, {"tray", 12}, {"app", 8},
                                                        {"path", 8}, {"image", 5}, {"event", 4}, {"webview", 4},
                                                        {"resources", 1}}));
  for (std::string op : {"window.close", "window.hide", "window.minimize", "window.start_dragging",
                         "window.toggle_maximize", "window.internal_toggle_maximize", "window.is_maximized"})
    EXPECT_TRUE(shell::permissions::allowed("main", op)) << op;
  // Names must match exactly: a trailing space or an empty name is refused, and window.maximize
  // stays refused although window.toggle_maximize is granted.
  for (std::string op : {"window.set_size", "window.maximize", "window.set_title", "notification.notify",
                         "opener.open_url", "window.close ", ""})
    EXPECT_FALSE(shell::permissions::allowed("main", op)) << op;
}

}  // namespace
