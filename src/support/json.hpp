// Strict JSON reading and compact writing shared by every module.
//
// Records on disk and from the page must refuse duplicate keys, fractions where an
// integer is due and so on; nlohmann's DOM parser silently merges duplicates, so
// parsing goes through our own SAX handler.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace support::json {

using Value = nlohmann::ordered_json;

enum class Duplicates { Refuse, LastWins };

// Deeper text is invalid: every record the system reads nests a few levels, and a value
// this shallow is safe to copy, compare, write and wipe recursively.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON value; whitespace around it is allowed, nothing else (no byte-order mark,
// no NUL byte).
std::expected<Value, std::string> parse(std::string_view text,
                                        Duplicates duplicates = Duplicates::Refuse);

// Parses with a repeated key keeping its last value (in the first one's place), and
// notes each object in which a key repeated, so a record can refuse duplicates at its
// own level only. An object is known by its members' storage, which stays put when the
// value holding it is moved (not when it is copied).
struct Noted {
  Value value;
  std::vector<const void*> repeated;
  bool repeated_in(const Value& object) const;
};
std::expected<Noted, std::string> parse_noting_duplicates(std::string_view text);

// Compact form; keys in insertion order; invalid UTF-8 replaced by U+FFFD.
std::string dump(const Value& value);

// At most a short prefix of the caller's text, for error texts that quote it.
std::string clip(std::string_view text);

// A short description of a value for error texts: `string "x"`, `integer 3`, ...
std::string describe(const Value& value);

enum class Unknown { Refuse, Skip };

struct Field {
  std::string_view name;
  bool required = true;
};

struct RecordSpec {
  std::string_view record;           // type name used in messages
  std::span<const Field> fields;     // in declaration order
  std::size_t min_array = 0;         // shortest accepted array form; 0 = no array form
  Unknown unknown = Unknown::Refuse;
};

// Matches an object (by key) or an array (by position) against the spec. The result
// holds one pointer per field, null when the field is absent.
std::expected<std::vector<const Value*>, std::string> fields(const Value& value,
                                                             const RecordSpec& spec);

// A member read with calls that cannot throw, for a peer's or a file's JSON of any shape:
// null when `value` is no object, lacks the member, or (the string form) holds another type.
const Value* member(const Value& value, std::string_view name);
const std::string* string_member(const Value& value, std::string_view name);

std::expected<bool, std::string> as_bool(const Value& value);
std::expected<std::string, std::string> as_string(const Value& value);
std::expected<std::uint64_t, std::string> as_uint(const Value& value, std::uint64_t max,
                                                  std::string_view type);
std::expected<std::int64_t, std::string> as_int(const Value& value);

template <typename T>
std::expected<T, std::string> as_uint(const Value& value) {
  static_assert(std::is_unsigned_v<T>);
  constexpr std::string_view name = sizeof(T) == 1   ? "u8"
                                    : sizeof(T) == 2 ? "u16"
                                    : sizeof(T) == 4 ? "u32"
                                                     : "u64";
  auto n = as_uint(value, std::numeric_limits<T>::max(), name);
  if (!n) return std::unexpected(n.error());
  return static_cast<T>(*n);
}

}  // namespace support::json
