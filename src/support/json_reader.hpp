// A pull reader of JSON text for the large documents that are read straight into
// records, with no tree built (the release envelope, the asset index). It accepts
// exactly the JSON that `parse` accepts and hands out one event at a time; an error
// carries no text: callers that need one fall back to `parse`.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace support::json {

// Length of the leading run of `text` that a JSON string holds as it is: no quotation
// mark, backslash or control character, and with `ascii` no byte above 0x7F either.
// Eight bytes at a time: most strings of a release are one such run.
inline std::size_t verbatim(std::string_view text, bool ascii) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    std::uint64_t stops = zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) |
                          ((w - ones * 0x20) & ~w & highs) | (ascii ? w & highs : 0);
    if (stops) break;
  }
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\' || (ascii && c >= 0x80)) break;
  }
  return i;
}

class Reader {
 public:
  enum class Event : std::uint8_t {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Key,       // text(): a member's name; its value comes next
    String,    // text()
    Unsigned,  // number(): a non-negative integer that fits 64 bits
    Signed,    // a negative integer that fits 64 bits
    Float,     // any other number (fraction, exponent, too wide); finite
    True,
    False,
    Null,
    End,    // the value is complete and only white space followed it
    Error,  // not JSON; every later call answers Error too
  };
  // A byte-order mark before the value: the asset index has always skipped one.
  enum class Bom { Refuse, Skip };

  explicit Reader(std::string_view text, Bom bom = Bom::Refuse);

  Event next();
  // Of the last Key or String, escapes decoded; valid until the next call.
  std::string_view text() const { return text_; }
  std::uint64_t number() const { return number_; }
  // Bytes not read yet.
  std::size_t left() const { return in_.size() - at_; }
  // Open containers around the next event.
  std::size_t depth() const { return open_.size(); }

 private:
  enum class Want : std::uint8_t { Value, FirstMember, Member, FirstItem, AfterValue, Done, Failed };

  Event value();
  Event key();
  Event close(bool object);
  Event number_token();
  bool string_token();
  bool escape();
  Event done(Event e);
  Event fail();
  void skip_space();

  std::string_view in_;
  std::size_t at_ = 0;
  Want want_ = Want::Value;
  std::vector<bool> open_;  // true for an object
  std::string_view text_;
  std::string buffer_;  // a decoded string with escapes
  std::uint64_t number_ = 0;
};

}  // namespace support::json
