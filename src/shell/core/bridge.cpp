/*
 * Carries calls from the page's script to native code and their answers back as JSON text. handle
 * parses one message and picks a path by its kind: an op is checked, run and answered before
 * handle returns, while an invoke or a batch becomes Invocations for dispatch, whose responders
 * may answer later and from other threads. Answers are encoded as an ok flag with a value or an
 * error, which the page script turns into a settled promise. Subscriptions counts listeners per
 * event behind a mutex, so that wanted can tell whether an event has one.
 */
#include "shell/core/bridge.hpp"

#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sodium.h>
#include <vector>

#include "shell/core/permissions.hpp"

namespace shell::bridge {
namespace json = support::json;

namespace {

constexpr const char* kBadMessage = "invalid bridge message";

std::string not_allowed(std::string_view op, std::string_view window) {
  return fmt::format("operation {} is not allowed for window {}", op, window);
}

// Decoding never yields more bytes than there are characters (8 characters give at most 6 bytes),
// so the buffer takes the text's size and is cut to len afterwards. With no end pointer passed,
// libsodium fails on text it cannot consume to the end, so the caller gets nothing rather than a
// partial result.
std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::expected<std::string, std::string> event_name(const json::Value& args) {
  const std::string* name = json::string_member(args, "event");
  if (name && !name->empty()) return *name;
  return std::unexpected(std::string("expected an event name"));
}

// The permission check comes first, so a refused operation neither changes the subscriptions nor
// reaches ops. The two event operations are settled here and answer null; the rest go to ops.run.
Answer run_op(std::string_view window, std::string_view op, const json::Value& args, WindowOps& ops,
              Subscriptions& subscriptions) {
  if (!permissions::allowed(window, op)) return std::unexpected(not_allowed(op, window));
  if (op == "event.listen" || op == "event.unlisten") {
    auto name = event_name(args);
    if (!name) return std::unexpected(name.error());
    if (op == "event.listen") subscriptions.listen(*name);
    else subscriptions.unlisten(*name);
    return json::Value(nullptr);
  }
  return ops.run(op, args);
}

// Success becomes {"ok":true,"value":...} and failure {"ok":false,"error":...}. The page script
// resolves only when ok is exactly true, and otherwise rejects with the error string, so these key
// names must match the ones it reads.
json::Value to_json(const Answer& answer) {
  json::Value reply = json::Value::object();
  reply["ok"] = answer.has_value();
  if (answer) reply["value"] = *answer;
  else reply["error"] = answer.error();
  return reply;
}

// The answers of one batch as its commands give them, from whichever threads they answer
// on; the last one in sends the reply.
struct Gathered {
  // Guards answers and left. reply needs no lock: it is set before the first command is dispatched
  // and used only by the call that brings left to 0.
  std::mutex mu;
  std::vector<std::optional<Answer>> answers;
  std::size_t left = 0;
  Reply reply;

  void give(std::size_t at, Answer answer) {
    json::Value all = json::Value::array();
    {
      std::lock_guard lock(mu);
      // A slot counts once. If a second answer for it were counted, left could reach 0 while
      // another slot was still empty, and the loop below would dereference an empty optional.
      if (answers[at]) return;
      answers[at] = std::move(answer);
      // With three calls left goes 3, 2, 1, 0, and the third answer to arrive builds the array. It
      // follows the slots, so the order of arrival does not show.
      if (--left != 0) return;
      for (const auto& a : answers) all.push_back(to_json(*a));
    }
    // Sent after the lock is released, so the reply function never runs with mu held. A command's
    // failure stays inside its own element; the batch itself still has ok true.
    reply(encode(Answer(std::move(all))));
  }
};

// A call's arguments, moved out of its parsed message: a message costs one parsed tree.
json::Value take_args(json::Value& call) {
  // A call without args gets an empty object, the same default the page script fills in.
  auto it = call.find("args");
  return it == call.end() ? json::Value::object() : std::move(*it);
}

// A batch is checked whole before any of its commands runs.
void run_batch(json::Value* calls, const Dispatch& dispatch, Reply reply) {
  if (!calls || !calls->is_array() || calls->empty() || calls->size() > kMaxBatchCalls) {
    reply(bad_message());
    return;
  }
  // This pass is also what lets the loop below dereference the cmd string without checking it
  // again.
  for (const auto& call : *calls)
    if (!call.is_object() || !json::string_member(call, "cmd")) {
      reply(bad_message());
      return;
    }
  auto gathered = std::make_shared<Gathered>();
  gathered->answers.resize(calls->size());
  // Holds the full count before the first dispatch, because a command may answer while dispatch is
  // still running. Counting up as the calls go out would let the first such answer send the reply
  // early.
  gathered->left = calls->size();
  gathered->reply = std::move(reply);
  for (std::size_t at = 0; at < calls->size(); ++at) {
    auto& call = (*calls)[at];
    // A copy, since the name is needed for the error after the invocation has been moved away.
    std::string name = *json::string_member(call, "cmd");
    Invocation invocation{name, take_args(call), [gathered, at](Answer answer) { gathered->give(at, std::move(answer)); }};
    // An unknown command fills its slot with an error; otherwise left would never reach 0 and the
    // whole batch would stay unanswered.
    if (!dispatch(std::move(invocation))) gathered->give(at, std::unexpected(unknown_command(name)));
  }
}

// invoke, invokeAll, window and listen all go through post, which files a promise under a numbered
// id; settle finds it again by that id. listen adds its handler before asking the native side, so
// an event that comes before the answer is not missed, and removes it if the request fails. The
// function it returns sends event.unlisten only on its first call, which keeps the native count
// balanced. __dispatch walks a copy of the handlers, so one may unsubscribe during the walk, and
// one that throws does not stop the rest.
constexpr std::string_view kPageScriptText = R"js((() => {
  "use strict";
  if (window.__BRANTOVER_IPC__) return;
  // Rejections are strings, as the native side's errors are. Each message crosses to the
  // relay in our own script world as text, over an event target that only the two
  // scripts hold; a call costs one entry in `pending`, gone once it is answered.
  const unavailable = "bridge unavailable";
  let wire = null;
  const pending = new Map();
  let nextCall = 1;
  const settle = (event) => {
    const call = pending.get(event.lastEventId);
    if (call === undefined) return;
    pending.delete(event.lastEventId);
    let reply = null;
    try {
      reply = typeof event.data === "string" ? JSON.parse(event.data) : null;
    } catch {}
    if (reply !== null && reply.ok === true) call.resolve(reply.value);
    else call.reject(reply !== null && typeof reply.error === "string" ? reply.error : unavailable);
  };
  // The relay offers its end at document start, whichever of the two scripts runs first;
  // the first offer is taken and the relay told, so none is left to ask for later.
  const take = (event) => {
    if (wire !== null || !(event.relatedTarget instanceof EventTarget)) return;
    wire = event.relatedTarget;
    window.removeEventListener("__brantover_bridge_offer", take);
    wire.addEventListener("reply", settle);
    wire.dispatchEvent(new Event("taken"));
  };
  window.addEventListener("__brantover_bridge_offer", take);
  window.dispatchEvent(new Event("__brantover_bridge_ask"));
  const post = (message) => {
    if (wire === null) return Promise.reject(unavailable);
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(error);
    }
    const id = String(nextCall++);
    const call = Promise.withResolvers();
    pending.set(id, call);
    wire.dispatchEvent(new MessageEvent("call", { data: text, lastEventId: id }));
    return call.promise;
  };
  const toBase64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text);
  };
  const handlers = new Map();
  let nextId = 1;
  const ipc = {
    invoke(cmd, args) {
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      if (ArrayBuffer.isView(args))
        return post({ kind: "invoke", cmd, raw: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
      return post({ kind: "invoke", cmd, args: args === undefined ? {} : args });
    },
    // Commands the page always asks together, in one request; resolves with each one's
    // reply ({ok, value} or {ok, error}) in order. Only for quick commands: the reply waits
    // for the slowest.
    invokeAll(calls) {
      return post({
        kind: "batch",
        calls: calls.map(({ cmd, args }) => ({ cmd, args: args === undefined ? {} : args })),
      });
    },
    window(op, args) {
      return post({ kind: "op", op, args: args === undefined ? {} : args });
    },
    async listen(event, handler) {
      const id = nextId++;
      handlers.set(id, { event, handler });
      try {
        await post({ kind: "op", op: "event.listen", args: { event } });
      } catch (error) {
        handlers.delete(id);
        throw error;
      }
      return async () => {
        if (handlers.delete(id)) await post({ kind: "op", op: "event.unlisten", args: { event } });
      };
    },
    __dispatch(event, payloadText) {
      const payload = JSON.parse(payloadText);
      for (const entry of Array.from(handlers.values())) {
        if (entry.event !== event) continue;
        try {
          entry.handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(window, "__BRANTOVER_IPC__", { value: Object.freeze(ipc) });
  Object.defineProperty(window, "__BRANTOVER_SHELL__", { value: true });
})();
)js";

// Runs in our own script world, where the page's script never runs: its built-ins are
// its own, and what comes from the page is looked at only as text.
constexpr std::string_view kRelayScriptText = R"js((() => {
  "use strict";
  const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brantover;
  if (!native) return;
  const wire = new EventTarget();
  const answer = (id, data) => wire.dispatchEvent(new MessageEvent("reply", { data, lastEventId: id }));
  const none = (id) => answer(id, null);
  wire.addEventListener("call", (event) => {
    const id = event.lastEventId;
    if (typeof event.data !== "string") return none(id);
    native.postMessage(event.data).then((reply) => answer(id, typeof reply === "string" ? reply : null), () => none(id));
  });
  const offer = () => window.dispatchEvent(new FocusEvent("__brantover_bridge_offer", { relatedTarget: wire }));
  wire.addEventListener("taken", () => window.removeEventListener("__brantover_bridge_ask", offer), { once: true });
  window.addEventListener("__brantover_bridge_ask", offer);
  offer();
})();
)js";

// The scripts spell out the names that the shell and the tests use.
static_assert(kPageScriptText.find(kAskEvent) != std::string_view::npos &&
              kPageScriptText.find(kOfferEvent) != std::string_view::npos &&
              kRelayScriptText.find(kAskEvent) != std::string_view::npos &&
              kRelayScriptText.find(kOfferEvent) != std::string_view::npos &&
              std::string_view(kHandler) == "brantover" &&
              kRelayScriptText.find("messageHandlers.brantover;") != std::string_view::npos);

}  // namespace

// Views of constant text, valid for the whole run of the program.
const std::string_view kPageScript = kPageScriptText;
const std::string_view kRelayScript = kRelayScriptText;

// Counts rather than flags: two listeners for one event make 2, and the event stays wanted until
// both are gone.
void Subscriptions::listen(const std::string& event) {
  std::lock_guard lock(mu_);
  ++counts_[event];
}

void Subscriptions::unlisten(const std::string& event) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(event);
  // The entry is erased at 0 because wanted tests only for its presence. An unlisten for an event
  // without an entry changes nothing.
  if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
}

bool Subscriptions::wanted(const std::string& event) const {
  std::lock_guard lock(mu_);
  return counts_.contains(event);
}

std::string bad_message() { return encode(std::unexpected(kBadMessage)); }

std::string unknown_command(std::string_view name) {
  return fmt::format("command {} not found", support::json::clip(name));
}

std::string encode(const Answer& answer) { return json::dump(to_json(answer)); }

void handle(std::string_view window, std::string_view message, const Dispatch& dispatch, WindowOps& ops,
            Subscriptions& subscriptions, Reply reply) {
  auto parsed = json::parse(message, json::Duplicates::Refuse);
  const std::string* kind = parsed ? json::string_member(*parsed, "kind") : nullptr;
  // Bad input is answered too, so that the page's promise is rejected instead of staying in its
  // pending map.
  if (!kind) {
    reply(bad_message());
    return;
  }
  auto& m = *parsed;
  const std::string* op = json::string_member(m, "op");
  // An op message without an op string falls through to the invoke check below and is refused
  // there as a bad message.
  if (*kind == "op" && op) {
    const json::Value* args = json::member(m, "args");
    // A named object, because run_op takes the arguments by reference and a missing args needs
    // something to refer to.
    const json::Value none = json::Value::object();
    reply(encode(run_op(window, *op, args ? *args : none, ops, subscriptions)));
    return;
  }
  if (*kind == "batch") {
    // The calls stay inside the parsed message, which lives until handle returns. run_batch
    // finishes its loop before that, and its responders hold only the shared Gathered and an
    // index.
    auto calls = m.find("calls");
    run_batch(calls == m.end() ? nullptr : &*calls, dispatch, std::move(reply));
    return;
  }
  const std::string* cmd = json::string_member(m, "cmd");
  if (*kind != "invoke" || !cmd) {
    reply(bad_message());
    return;
  }

  // Copied for the unknown-command error below, which is built after the invocation has been
  // moved.
  std::string name = *cmd;
  Arguments arguments;
  // raw takes precedence over args. The page script sends it for an ArrayBuffer or a view of one;
  // a value that is not a base64 string refuses the message before anything is dispatched.
  if (const json::Value* raw = json::member(m, "raw")) {
    auto bytes = raw->is_string() ? from_base64(raw->get_ref<const std::string&>()) : std::nullopt;
    if (!bytes) {
      reply(bad_message());
      return;
    }
    arguments = RawBytes{std::move(*bytes)};
  } else {
    arguments = take_args(m);
  }
  // The responder may outlive this call; it owns its copy of the reply function.
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  Invocation invocation{name, std::move(arguments),
                        [shared_reply](Answer answer) { (*shared_reply)(encode(answer)); }};
  // When dispatch returns false the error goes out from here. The responder has been moved away
  // with the invocation by then, which is why the reply function is shared and not owned by it
  // alone.
  if (!dispatch(std::move(invocation))) (*shared_reply)(encode(std::unexpected(unknown_command(name))));
}

}  // namespace shell::bridge
