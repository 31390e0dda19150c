/*
 * Turns JSON text into a Value and gives record readers uniform checks with ready error texts.
 * Both parse functions go through run, which feeds the library's SAX events to a Builder; that
 * keeps a stack of open containers and folds each closed one into its parent until the root is
 * left. Readers then call fields to line up a record's members with its specification, and the as_
 * functions to convert single values. Text quoted from the input goes through clip, which keeps
 * error messages short.
 */
#include "support/json.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <fmt/format.h>

namespace support::json {
namespace {

constexpr std::size_t kQuoted = 64;  // bytes of the caller's text an error quotes

// The library's message ends with the whole token it read; a bad string may be megabytes.
std::string shorten_last_read(std::string_view message) {
  // Everything up to the opening quote is kept, the token is clipped without its closing quote,
  // and the quote is put back. A message without this marker is clipped as a whole.
  constexpr std::string_view kLastRead = "last read: '";
  auto at = message.rfind(kLastRead);
  if (at == std::string_view::npos) return clip(message);
  auto from = at + kLastRead.size();
  auto token = message.substr(from);
  if (token.ends_with('\'')) token.remove_suffix(1);
  return std::string(message.substr(0, from)) + clip(token) + "'";
}

// Builds a Value from SAX events, refusing duplicate keys when asked. Each open container
// collects its members in a frame and becomes a Value when it closes, so a finished member
// is moved, never copied (an object's `const` keys would make its vector copy on growth).
// A small object is searched directly; a large one gets an index of its keys.
class Builder {
 public:
  Builder(Duplicates duplicates, std::vector<const void*>* noted)
      : duplicates_(duplicates), noted_(noted) {}

  // Each callback answers true to go on; false makes the library stop parsing, and run then
  // reports the stored error.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(std::int64_t v) { return put(Value(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Value(v)); }
  bool number_float(double v, const std::string&) {
    if (!std::isfinite(v)) return fail("number out of range");
    return put(Value(v));
  }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(true); }
  // Finds the position where the coming value belongs: that of an earlier member with the same
  // key, or members.size() for a new one. put relies on the slot and key left here.
  bool key(std::string& k) {
    Frame& top = stack_.back();
    auto& members = top.members;
    std::size_t at;
    if (members.size() <= kIndexFrom) {
      auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
      at = static_cast<std::size_t>(it - members.begin());
    } else {
      // Built once, when a key arrives and 17 members are already present. From then on each new
      // key enters the index as it arrives, at the position its value is about to take, so index
      // and members stay in step.
      if (top.keys.empty()) {
        std::size_t i = 0;
        for (const auto& m : members) top.keys.emplace(m.first, i++);
      }
      // For a known key try_emplace changes nothing and yields the old position; for a new one it
      // stores and yields members.size().
      at = top.keys.try_emplace(k, members.size()).first->second;
    }
    if (at < members.size()) {
      if (duplicates_ == Duplicates::Refuse)
        return fail(fmt::format("duplicate field `{}`", clip(k)));
      top.repeated = true;
    }
    top.slot = at;
    top.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // An error already recorded is kept, since it names the first cause.
    if (error_.empty()) error_ = shorten_last_read(e.what());
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  struct Frame {
    bool object = false;
    bool repeated = false;  // a key repeated in this object
    Value::array_t items;
    std::vector<std::pair<std::string, Value>> members;
    std::unordered_map<std::string, std::size_t> keys;  // large objects: key -> position
    std::string key;        // the key whose value comes next
    std::size_t slot = 0;   // where that value goes; members.size() for a new key
  };

  bool put(Value v) {
    // With no container open the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (!top.object) {
      top.items.push_back(std::move(v));
    } else if (top.slot < top.members.size()) {  // a repeated key: the last value wins, in place
      // The member keeps the place of its first appearance: {"a":1,"b":2,"a":3} becomes a = 3,
      // then b = 2.
      top.members[top.slot].second = std::move(v);
    } else {
      top.members.emplace_back(std::move(top.key), std::move(v));
    }
    return true;
  }
  bool open(bool object) {
    // Tested before the push, so exactly kMaxDepth containers may be open at once and the next one
    // is refused.
    if (stack_.size() >= kMaxDepth)
      return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }
  bool close() {
    // The frame is taken off before put runs, so that put sees the parent on top, with the slot
    // and key it had set aside for this container.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Value v;
    if (frame.object) {
      v = Value::object();
      auto& members = v.get_ref<Value::object_t&>();
      members.reserve(frame.members.size());
      // Appends to the underlying container directly. key() has already settled duplicates, and
      // the object's own insertion would search the earlier members again for each key.
      for (auto& [k, member] : frame.members) members.Value::object_t::Container::emplace_back(std::move(k), std::move(member));
      // The members' storage stays where it is when the value is moved, so it names the object.
      if (frame.repeated && noted_) noted_->push_back(&members);
    } else {
      v = Value::array();
      v.get_ref<Value::array_t&>() = std::move(frame.items);
    }
    return put(std::move(v));
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  Duplicates duplicates_;
  std::vector<const void*>* noted_;
  Value root_;
  std::vector<Frame> stack_;
  std::string error_;
};

// Shared by both parse functions. `noted` may be null; otherwise it receives the address of each
// object that had a repeated key, which can happen just with LastWins, as Refuse fails at the
// repetition.
std::expected<Value, std::string> run(std::string_view text, Duplicates duplicates,
                                      std::vector<const void*>* noted) {
  // The library would skip a byte-order mark; a record allows only white space around it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark before the value");
  Builder builder(duplicates, noted);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                          true);
  } catch (const std::exception& e) {
    return std::unexpected(shorten_last_read(e.what()));
  }
  // A failed parse is reported before the NUL check, so the parser's more precise message wins.
  if (!ok) return std::unexpected(builder.error().empty() ? "invalid JSON" : builder.error());
  // The library takes a NUL byte for the end of the text; one inside the value fails above,
  // so one here stands after a whole value, and anything after the value is refused.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte after the value");
  return builder.take();
}

std::string expected_list(std::span<const Field> fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", fields[i].name);
  }
  return out;
}

}  // namespace

std::string clip(std::string_view text) {
  if (text.size() <= kQuoted) return std::string(text);
  // Steps back while the first byte to be cut is a UTF-8 continuation byte, so no character is
  // split. If a two-byte character fills bytes 63 and 64, n drops to 63 and the whole character
  // goes.
  std::size_t n = kQuoted;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "...";
}

std::expected<Value, std::string> parse(std::string_view text, Duplicates duplicates) {
  return run(text, duplicates, nullptr);
}

std::expected<Noted, std::string> parse_noting_duplicates(std::string_view text) {
  Noted out;
  auto value = run(text, Duplicates::LastWins, &out.repeated);
  if (!value) return std::unexpected(value.error());
  // The move matters: the addresses in `repeated` point into this tree, and a copy would have
  // storage of its own that they do not name.
  out.value = std::move(*value);
  return out;
}

// Compares by address, not content, so `object` has to be a reference into this Noted's own value;
// an equal copy is not recognised.
bool Noted::repeated_in(const Value& object) const {
  if (!object.is_object()) return false;
  const void* members = &object.get_ref<const Value::object_t&>();
  return std::find(repeated.begin(), repeated.end(), members) != repeated.end();
}

std::string dump(const Value& value) {
  // Compact, with non-ASCII left as it is. Invalid UTF-8 is replaced by U+FFFD, where the
  // library's default would throw.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", dump(value));
    // Dumping first adds the quotes and escapes, so control characters do not reach the message
    // raw. Clipping afterwards may cut off the closing quote.
    case Value::value_t::string: return fmt::format("string {}", clip(dump(value)));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// The result runs parallel to spec.fields: entry i is the value of field i, or null when an
// optional field is absent. The pointers lead into `value`, which has to outlive them and stay
// unchanged.
std::expected<std::vector<const Value*>, std::string> fields(const Value& value,
                                                             const RecordSpec& spec) {
  std::vector<const Value*> out(spec.fields.size(), nullptr);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      bool known = false;
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].name == key) {
          out[i] = &member;
          known = true;
          break;
        }
      }
      if (!known && spec.unknown == Unknown::Refuse)
        return std::unexpected(
            fmt::format("unknown field `{}`, expected one of {}", clip(key), expected_list(spec.fields)));
    }
  } else if (value.is_array() && spec.min_array > 0) {
    // The array form is positional and open to records with a non-zero min_array. With three
    // fields and a minimum of two, arrays of two or three elements pass, and a missing third stays
    // null for the required check below.
    if (value.size() < spec.min_array || value.size() > spec.fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} to {} elements",
                                         value.size(), spec.record, spec.min_array,
                                         spec.fields.size()));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct {}", describe(value), spec.record));
  }
  // Presence is all that counts here: a member holding JSON null has a pointer and passes, and its
  // type is left to the caller.
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (!out[i] && spec.fields[i].required)
      return std::unexpected(fmt::format("missing field `{}`", spec.fields[i].name));
  return out;
}

const Value* member(const Value& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  // Absence and a value that is no object give the same null, so callers can chain look-ups
  // without a type check first.
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& value, std::string_view name) {
  const Value* m = member(value, name);
  // A member of another type is treated like a missing one; use as_string where the difference has
  // to be reported.
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::expected<bool, std::string> as_bool(const Value& value) {
  if (!value.is_boolean())
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe(value)));
  return value.get<bool>();
}

std::expected<std::string, std::string> as_string(const Value& value) {
  if (!value.is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(value)));
  return value.get<std::string>();
}

// `max` is the inclusive limit and `type` just the wording of the error. With 255 and "u8", 255
// passes and 256 gives "invalid value: integer `256`, expected u8". A float such as 1.0 is refused
// as a wrong type, even though it is whole.
std::expected<std::uint64_t, std::string> as_uint(const Value& value, std::uint64_t max,
                                                  std::string_view type) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, type));
    return n;
  }
  if (value.is_number_integer())  // negative (non-negative ones parse as unsigned)
    return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(value), type));
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), type));
}

std::expected<std::int64_t, std::string> as_int(const Value& value) {
  // The parser stores non-negative integers as unsigned, so the upper bound has to be tested
  // before the cast: 9223372036854775807 passes, and one more is refused instead of turning
  // negative.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
    return static_cast<std::int64_t>(n);
  }
  // What remains is already held as a signed 64-bit number, so it needs no range check.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(fmt::format("invalid type: {}, expected i64", describe(value)));
}

}  // namespace support::json
