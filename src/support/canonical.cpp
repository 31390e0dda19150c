#include "support/canonical.hpp"

#include "support/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

namespace support::canonical {
namespace {

// One open container; members of an object are visited in sorted key order. An
// explicit stack keeps a deeply nested document from exhausting the thread's stack.
struct Frame {
  const json::Value* value;
  std::size_t next = 0;
};
using Members = std::vector<std::pair<std::string_view, const json::Value*>>;

// The shorter of the two notations, each with the fewest digits that read back to the
// same double (on a tie of digits, the nearer; on a tie of notations, fixed): fixed
// (56, 0.30000000000000004) or scientific with the exponent's sign and leading zeros
// dropped (1e-7, 1.7976931348623157e308). Zero of either sign is 0, as a reader gives
// -0 back as the integer 0, so a stored document writes back to the same bytes.
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {  // never from the parser; the library wrote these as null
    out += "null";
    return;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  // Fixed needs at most a sign, "0.", 323 zeros and 17 digits, or a sign and 309 digits.
  char fixed[400];
  char scientific[32];
  auto f = std::to_chars(std::begin(fixed), std::end(fixed), v, std::chars_format::fixed);
  auto s = std::to_chars(std::begin(scientific), std::end(scientific), v, std::chars_format::scientific);
  std::string_view sci(scientific, static_cast<std::size_t>(s.ptr - scientific));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e), exponent = sci.substr(e + 1);
  const bool negative = exponent.front() == '-';
  exponent.remove_prefix(1);  // to_chars always writes the exponent's sign
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  const std::size_t sci_size = mantissa.size() + 1 + negative + exponent.size();
  const auto fixed_size = static_cast<std::size_t>(f.ptr - fixed);
  if (f.ec == std::errc() && fixed_size <= sci_size) {
    out.append(fixed, fixed_size);
    return;
  }
  out += mantissa;
  out += 'e';
  if (negative) out += '-';
  out += exponent;
}

void append_scalar(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: out += "null"; break;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::Value::value_t::number_float: append_float(out, v.get<double>()); break;
    case json::Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    default: out += "null"; break;  // binary and discarded values never come from the parser
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  // Runs that need no escape go in whole: most strings are one such run.
  std::size_t run = 0;
  for (std::size_t i = json::verbatim(text, false); i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string bytes(const json::Value& value) {
  std::string out;
  append(out, value);
  return out;
}

void append(std::string& out, const json::Value& root) {
  std::vector<Frame> stack;
  // The sorted members of the object open at each depth; kept from one object to the
  // next at the same depth, so a long array of records sorts without allocating.
  std::vector<Members> members;
  auto open = [&](const json::Value& v) {
    if (v.is_object()) {
      out += '{';
      const std::size_t depth = stack.size();
      if (members.size() <= depth) members.resize(depth + 1);
      Members& m = members[depth];
      m.clear();
      for (auto it = v.begin(); it != v.end(); ++it) m.emplace_back(it.key(), &it.value());
      // std::string_view compares as unsigned bytes, which is UTF-8 code point order.
      auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
      if (!std::is_sorted(m.begin(), m.end(), by_key)) std::sort(m.begin(), m.end(), by_key);
      stack.push_back(Frame{&v, 0});
    } else if (v.is_array()) {
      out += '[';
      stack.push_back(Frame{&v, 0});
    } else {
      append_scalar(out, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.value->is_object()) {
      const Members& m = members[stack.size() - 1];
      if (f.next == m.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.next) out += ',';
      auto [key, member] = m[f.next++];
      append_string(out, key);
      out += ':';
      open(*member);  // may invalidate f and m
    } else {
      if (f.next == f.value->size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.next) out += ',';
      const json::Value& member = (*f.value)[f.next++];
      open(member);
    }
  }
}

}  // namespace support::canonical
