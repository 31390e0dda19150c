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
  std::mutex mu;
  std::vector<std::optional<Answer>> answers;
  std::size_t left = 0;
  Reply reply;

  void give(std::size_t at, Answer answer) {
    json::Value all = json::Value::array();
    {
      std::lock_guard lock(mu);
      if (answers[at]) return;
      answers[at] = std::move(answer);
      if (--left != 0) return;
      for (const auto& a : answers) all.push_back(to_json(*a));
    }
    reply(encode(Answer(std::move(all))));
  }
};

// A call's arguments, moved out of its parsed message: a message costs one parsed tree.
json::Value take_args(json::Value& call) {
  auto it = call.find("args");
  return it == call.end() ? json::Value::object() : std::move(*it);
}

// A batch is checked whole before any of its commands runs.
void run_batch(json::Value* calls, const Dispatch& dispatch, Reply reply) {
  if (!calls || !calls->is_array() || calls->empty() || calls->size() > kMaxBatchCalls) {
    reply(bad_message());
    return;
  }
  for (const auto& call : *calls)
    if (!call.is_object() || !json::string_member(call, "cmd")) {
      reply(bad_message());
      return;
    }
  auto gathered = std::make_shared<Gathered>();
  gathered->answers.resize(calls->size());
  gathered->left = calls->size();
  gathered->reply = std::move(reply);
  for (std::size_t at = 0; at < calls->size(); ++at) {
    auto& call = (*calls)[at];
    std::string name = *json::string_member(call, "cmd");
    Invocation invocation{name, take_args(call), [gathered, at](Answer answer) { gathered->give(at, std::move(answer)); }};
    if (!dispatch(std::move(invocation))) gathered->give(at, std::unexpected(unknown_command(name)));
  }
}

}  // namespace

const std::string_view kPageScript = R"js((() => {
  "use strict";
  if (window.__BRANTOVER_IPC__) return;
  // Rejections are strings, as the native side's errors are. A plain request, not fetch:
  // fetch runs its response and stream machinery in script for every call, which an idle
  // window polling every few seconds paid for in compiling and collecting.
  const unavailable = "bridge unavailable";
  const post = (message) =>
    new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open("POST", "/__ipc");
      request.onload = () => {
        let reply;
        try {
          reply = JSON.parse(request.responseText);
        } catch {
          reject(unavailable);
          return;
        }
        if (reply !== null && reply.ok === true) resolve(reply.value);
        else reject(reply !== null && typeof reply.error === "string" ? reply.error : unavailable);
      };
      request.onerror = request.onabort = request.ontimeout = () => reject(unavailable);
      request.send(JSON.stringify(message));
    });
  // A request to our own scheme leaves the page with its body as bytes. WebKit hands such
  // a body to the native side as it holds it, and asking for one made of a Blob, a File
  // or a FormData ended the launcher inside WebKit; bytes it hands over whole. A body the
  // page cannot read (WebKit reads no FormData that holds a Blob) goes as none, which the
  // bridge answers as no message.
  const ownScheme = (url) => {
    try {
      return new URL(url, document.baseURI).protocol === location.protocol;
    } catch {
      return false;
    }
  };
  const pageFetch = window.fetch;
  window.fetch = function fetch(input, init) {
    let request;
    try {
      request = new Request(input, init);
    } catch (error) {
      return Promise.reject(error);
    }
    if (request.method === "GET" || request.method === "HEAD" || !ownScheme(request.url))
      return pageFetch.call(window, request);
    return request.arrayBuffer().catch(() => null).then((body) =>
      pageFetch.call(window, request.url, {
        method: request.method,
        headers: request.headers,
        body,
        signal: request.signal,
        credentials: request.credentials,
        cache: request.cache,
        redirect: request.redirect,
      }),
    );
  };
  // XMLHttpRequest: a Blob or FormData body is read first and the request sent with its
  // bytes; a synchronous request cannot wait for that and goes without one.
  const opened = new WeakMap();
  const pageOpen = XMLHttpRequest.prototype.open;
  const pageSend = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function open(method, url) {
    const result = pageOpen.apply(this, arguments);
    opened.set(this, { own: ownScheme(url), sync: arguments.length > 2 && !arguments[2] });
    return result;
  };
  XMLHttpRequest.prototype.send = function send(body) {
    const target = opened.get(this);
    if (!target || !target.own || !(body instanceof Blob || body instanceof FormData))
      return pageSend.apply(this, arguments);
    if (target.sync) return pageSend.call(this, null);
    new Response(body).arrayBuffer().catch(() => null).then((bytes) => {
      // Opened again meanwhile, the request is no longer this one; aborted, it throws.
      if (opened.get(this) !== target) return;
      try {
        pageSend.call(this, bytes);
      } catch {}
    });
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

void Subscriptions::listen(const std::string& event) {
  std::lock_guard lock(mu_);
  ++counts_[event];
}

void Subscriptions::unlisten(const std::string& event) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(event);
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
  if (!kind) {
    reply(bad_message());
    return;
  }
  auto& m = *parsed;
  const std::string* op = json::string_member(m, "op");
  if (*kind == "op" && op) {
    const json::Value* args = json::member(m, "args");
    const json::Value none = json::Value::object();
    reply(encode(run_op(window, *op, args ? *args : none, ops, subscriptions)));
    return;
  }
  if (*kind == "batch") {
    auto calls = m.find("calls");
    run_batch(calls == m.end() ? nullptr : &*calls, dispatch, std::move(reply));
    return;
  }
  const std::string* cmd = json::string_member(m, "cmd");
  if (*kind != "invoke" || !cmd) {
    reply(bad_message());
    return;
  }

  std::string name = *cmd;
  Arguments arguments;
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
  if (!dispatch(std::move(invocation))) (*shared_reply)(encode(std::unexpected(unknown_command(name))));
}

}  // namespace shell::bridge
