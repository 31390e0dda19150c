// One call of the page: the command name, its arguments and the responder that settles
// the page's pending promise.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "support/json.hpp"

namespace shell {

// A result value, or the error text that rejects the call.
using Answer = std::expected<support::json::Value, std::string>;
using Responder = std::function<void(Answer)>;

// Raw bytes stand for a call whose body was not a JSON object.
struct RawBytes {
  std::string bytes;
};
using Arguments = std::variant<support::json::Value, RawBytes>;

struct Invocation {
  std::string name;
  Arguments args;
  Responder respond;
};

}  // namespace shell
