#include "support/json.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <fmt/format.h>

namespace support::json {
namespace {

// Builds a Value from SAX events, refusing duplicate keys when asked. A small object is
// searched directly; a large one gets an index of its keys, so it is not searched once
// per member.
class Builder {
 public:
  Builder(Duplicates duplicates, std::vector<std::string>* noted)
      : duplicates_(duplicates), noted_(noted) {}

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
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(std::string& k) {
    Open& top = stack_.back();
    auto& members = top.value->get_ref<Value::object_t&>();
    std::size_t at;
    if (members.size() <= kIndexFrom) {
      auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
      at = static_cast<std::size_t>(it - members.begin());
    } else {
      if (top.keys.empty()) {
        std::size_t i = 0;
        for (const auto& m : members) top.keys.emplace(m.first, i++);
      }
      at = top.keys.try_emplace(k, members.size()).first->second;
    }
    bool fresh = at == members.size();
    if (!fresh) {
      if (duplicates_ == Duplicates::Refuse) return fail(fmt::format("duplicate field `{}`", k));
      if (noted_) noted_->push_back(pointer());
    }
    slot_ = at;
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  struct Open {
    Value* value;
    std::string segment;  // this container's key or index in its parent
    std::unordered_map<std::string, std::size_t> keys;  // large objects: key -> position
  };

  // Places a value; returns where it now lives and the segment that names it.
  Value* place(Value v, std::string* segment) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back().value;
    if (parent.is_array()) {
      if (segment) *segment = std::to_string(parent.size());
      parent.push_back(std::move(v));
      return &parent.back();
    }
    if (segment) *segment = key_;
    auto& members = parent.get_ref<Value::object_t&>();
    if (slot_ < members.size()) {  // a repeated key: the last value wins, in place
      auto& member = (members.begin() + static_cast<std::ptrdiff_t>(slot_))->second;
      member = std::move(v);
      return &member;
    }
    members.emplace_back(key_, std::move(v));
    return &members.back().second;
  }
  bool put(Value v) {
    place(std::move(v), nullptr);
    return true;
  }
  bool open(Value v) {
    std::string segment;
    Value* at = place(std::move(v), &segment);
    stack_.push_back(Open{at, std::move(segment), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // JSON pointer of the innermost open object.
  std::string pointer() const {
    std::string out;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      out += '/';
      for (char c : stack_[i].segment) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
      }
    }
    return out;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  Duplicates duplicates_;
  std::vector<std::string>* noted_;
  Value root_;
  std::vector<Open> stack_;
  std::string key_;
  std::size_t slot_ = 0;
  std::string error_;
};

std::expected<Value, std::string> run(std::string_view text, Duplicates duplicates,
                                      std::vector<std::string>* noted) {
  Builder builder(duplicates, noted);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                          true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? "invalid JSON" : builder.error());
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

std::expected<Value, std::string> parse(std::string_view text, Duplicates duplicates) {
  return run(text, duplicates, nullptr);
}

std::expected<Noted, std::string> parse_noting_duplicates(std::string_view text) {
  Noted out;
  auto value = run(text, Duplicates::LastWins, &out.duplicates);
  if (!value) return std::unexpected(value.error());
  out.value = std::move(*value);
  return out;
}

std::vector<std::string> below(const std::vector<std::string>& noted, const std::string& at) {
  std::vector<std::string> out;
  for (const std::string& d : noted) {
    if (d == at) out.emplace_back();
    else if (d.starts_with(at + "/")) out.push_back(d.substr(at.size()));
  }
  return out;
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", dump(value));
    case Value::value_t::string: return fmt::format("string {}", dump(value));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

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
            fmt::format("unknown field `{}`, expected one of {}", key, expected_list(spec.fields)));
    }
  } else if (value.is_array() && spec.min_array > 0) {
    if (value.size() < spec.min_array || value.size() > spec.fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} to {} elements",
                                         value.size(), spec.record, spec.min_array,
                                         spec.fields.size()));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct {}", describe(value), spec.record));
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (!out[i] && spec.fields[i].required)
      return std::unexpected(fmt::format("missing field `{}`", spec.fields[i].name));
  return out;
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

}  // namespace support::json
