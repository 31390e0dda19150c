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

// The page's messages go on WebKit's script-message channel with replies, to a handler
// that exists only in a script world of our own (`kWorld`), in the top frame: the page's
// own script, and every child frame it makes, cannot reach it. `kRelayScript` runs there
// and hands `kPageScript`, in the page's world, a private event target at document start;
// each message crosses it as text, and the reply comes back the same way. No message
// travels as a request body: WebKit's read of one that it cannot read (a Blob, a File, a
// FormData, from any frame, whatever the page did to its built-ins) ended the launcher.
inline constexpr const char* kHandler = "brantover";
inline constexpr const char* kWorld = "brantover-bridge";

// The names of the two events of the hand-over, on the top window.
inline constexpr std::string_view kAskEvent = "__brantover_bridge_ask";
inline constexpr std::string_view kOfferEvent = "__brantover_bridge_offer";

// The path where messages were once posted. A POST there is answered as no message,
// its body never asked for; any other request is refused as a missing file.
inline constexpr std::string_view kEndpoint = "/__ipc";

// A message larger than this (as UTF-8) is refused and never parsed. WebKit hands the
// whole message over before the handler runs, so the cap bounds the parse, not what the
// page can send.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// The most commands one batch may carry. A batch is for calls the page always makes
// together, such as the two status polls: one round trip instead of one each, which an
// idle window that polls every few seconds pays for in wake-ups of both processes.
inline constexpr std::size_t kMaxBatchCalls = 8;

// The reply to a message that is not one: not JSON, no known kind, bad bytes, too large.
std::string bad_message();

// Injected into the page's world of the top frame before its own scripts: defines
// `window.__BRANTOVER_IPC__` (invoke, invokeAll, window, listen) and the marker
// `window.__BRANTOVER_SHELL__`.
extern const std::string_view kPageScript;

// Injected into `kWorld` of the top frame at document start: carries messages between
// `kPageScript` and the handler.
extern const std::string_view kRelayScript;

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
