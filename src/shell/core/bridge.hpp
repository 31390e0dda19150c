// The page's channel to the native side: one JSON message per call, answered by one
// JSON reply. Commands go to the dispatcher; built-in operations are checked against
// the window's permission list first.
//
// Messages:  {"kind":"invoke","cmd":NAME,"args":{...}}   (or "raw":BASE64 for bytes)
//            {"kind":"op","op":NAME,"args":{...}}
//            {"kind":"batch","calls":[{"cmd":NAME,"args":{...}},...]}
// Replies:   {"ok":true,"value":JSON}  or  {"ok":false,"error":TEXT}; a batch's value is
//            the list of its commands' replies, in order, sent once the last one answers.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/invocation.hpp"
#include "support/json.hpp"

namespace shell::bridge {

// The page script POSTs each message (an XMLHttpRequest) to this path of the page's own
// origin and reads the reply as the response body. A request channel, not WebKit's script
// messages: those hand every message and reply over as a JavaScript value, which keeps a
// JavaScript heap of the native process allocating, collecting and returning memory, and
// for a window that polls every few seconds that was most of what it cost when idle.
// `kPageScript` names the same path; the real-window tests go through both. Whatever
// body a request of the page gives our scheme, the script sends it as bytes.
inline constexpr std::string_view kEndpoint = "/__ipc";

// A message larger than this is refused: read no further and never parsed. WebKit holds
// the request's whole body before the handler runs and hands it over whole, so the cap
// bounds our copy and the parse, not what the page can send.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// The most commands one batch may carry. A batch is for calls the page always makes
// together, such as the two status polls: one round trip instead of one each, which an
// idle window that polls every few seconds pays for in wake-ups of both processes.
inline constexpr std::size_t kMaxBatchCalls = 8;

// The reply to a message that is not one: not JSON, no known kind, bad bytes, too large.
std::string bad_message();

// Injected into the page before its own scripts: defines `window.__BRANTOVER_IPC__`
// (invoke, invokeAll, window, listen) and the marker `window.__BRANTOVER_SHELL__`.
extern const std::string_view kPageScript;

// The page script's entry for native events, called with (name, payload JSON text).
inline constexpr std::string_view kDispatchEvent =
    "return window.__BRANTOVER_IPC__ && window.__BRANTOVER_IPC__.__dispatch(name, payload);";

// The built-in window operations of one window.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // Runs `op`, which the permission list allows; an error for one the shell lacks.
  virtual Answer run(std::string_view op, const support::json::Value& args) = 0;
};

// Events the page listens to (listen/unlisten counts per event name).
class Subscriptions {
 public:
  void listen(const std::string& event);
  void unlisten(const std::string& event);
  bool wanted(const std::string& event) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

// The answer to a call whose name is no command.
std::string unknown_command(std::string_view name);

using Dispatch = std::function<bool(Invocation)>;
using Reply = std::function<void(std::string)>;

std::string encode(const Answer& answer);

// Handles one message from the window `window`. `reply` is called exactly once with the
// encoded reply, at once or later (task commands answer from another thread).
void handle(std::string_view window, std::string_view message, const Dispatch& dispatch, WindowOps& ops,
            Subscriptions& subscriptions, Reply reply);

}  // namespace shell::bridge
