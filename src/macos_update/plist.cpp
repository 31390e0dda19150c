// A reader of the XML property list that our packaging writes: one <plist> holding one
// <dict> of <key> and value pairs. Only the predefined entities and character
// references are known; a document type with declarations of its own is refused, so
// nothing outside the file is ever loaded.
#include <cerrno>
#include <optional>

#include "macos_update.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace self_update::macos {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPlistLimit = 1 << 20;

// ASCII only: no locale decides what a name or a digit is.
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr int hex_digit(char c) {
  return digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}
constexpr bool name_char(char c) {
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.' || c == ':';
}

struct Element {
  std::string name;
  std::string text;  // character data directly inside, entities resolved
  std::vector<Element> children;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<Element> document() {
    if (!skip_prolog()) return std::nullopt;
    auto root = element();
    if (!root) return std::nullopt;
    skip_misc();
    if (pos_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  bool starts(std::string_view p) const { return pos_ <= s_.size() && s_.substr(pos_).starts_with(p); }
  void skip_space() {
    while (pos_ < s_.size() && std::string_view(" \t\r\n").find(s_[pos_]) != std::string_view::npos) ++pos_;
  }
  bool skip_past(std::string_view end) {
    auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }
  // Comments and processing instructions between elements.
  bool skip_misc() {
    for (;;) {
      skip_space();
      if (starts("<!--")) {
        if (!skip_past("-->")) return false;
      } else if (starts("<?")) {
        if (!skip_past("?>")) return false;
      } else {
        return true;
      }
    }
  }
  // The XML declaration and a document type without an internal subset.
  bool skip_prolog() {
    if (!skip_misc()) return false;
    if (!starts("<!DOCTYPE")) return true;
    auto end = s_.find('>', pos_);
    auto subset = s_.find('[', pos_);
    if (end == std::string_view::npos || (subset != std::string_view::npos && subset < end)) return false;
    pos_ = end + 1;
    return skip_misc();
  }

  std::optional<std::string> name() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  // "&...;" at pos_, appended to out.
  bool reference(std::string& out) {
    auto end = s_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) return false;
    std::string_view ref = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "apos") out += '\'';
    else if (ref == "quot") out += '"';
    else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d = hex ? hex_digit(c) : digit(c) ? c - '0' : -1;
        if (d < 0) return false;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) return false;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      support::utf8::append(out, cp);
    } else {
      return false;  // no other entity is known
    }
    return true;
  }

  // Attributes are skipped: the values we read carry none.
  bool attributes() {
    for (;;) {
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] == '>' || s_[pos_] == '/') return pos_ < s_.size();
      if (!name()) return false;
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '=') return false;
      ++pos_;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
      char quote = s_[pos_++];
      auto end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return false;
      pos_ = end + 1;
    }
  }

  std::optional<Element> element(int depth = 0) {
    if (depth > 32 || !starts("<")) return std::nullopt;
    ++pos_;
    Element e;
    auto n = name();
    if (!n || !attributes()) return std::nullopt;
    e.name = *n;
    if (starts("/>")) {
      pos_ += 2;
      return e;
    }
    ++pos_;  // '>'
    for (;;) {
      if (pos_ >= s_.size()) return std::nullopt;
      if (starts("</")) {
        pos_ += 2;
        auto closing = name();
        skip_space();
        if (!closing || *closing != e.name || !starts(">")) return std::nullopt;
        ++pos_;
        return e;
      }
      if (starts("<!--")) {
        if (!skip_past("-->")) return std::nullopt;
      } else if (starts("<![CDATA[")) {
        std::size_t start = pos_ + 9;
        auto end = s_.find("]]>", start);
        if (end == std::string_view::npos) return std::nullopt;
        e.text.append(s_.substr(start, end - start));
        pos_ = end + 3;
      } else if (starts("<?") || starts("<!")) {
        return std::nullopt;
      } else if (starts("<")) {
        auto child = element(depth + 1);
        if (!child) return std::nullopt;
        e.children.push_back(std::move(*child));
      } else if (s_[pos_] == '&') {
        if (!reference(e.text)) return std::nullopt;
      } else {
        e.text += s_[pos_++];
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// A value as the property-list tool prints it; containers give no text of their own.
std::string printed(const Element& value) {
  if (value.name == "true" || value.name == "false") return value.name;
  if (value.name == "dict" || value.name == "array") return {};
  return value.text;
}

std::string trimmed(std::string text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<std::string, std::string> plist(const fs::path& app, std::string_view key) {
  // 1. The file; one that cannot be read at all is told apart from a broken one.
  auto text = support::files::read(app / kInfoPlist, kPlistLimit, support::files::Links::Refuse);
  if (!text) {
    auto e = text.error();
    bool broken = e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory ||
                  e == std::errc::file_too_large;  // no property list of ours is that big
    return std::unexpected(broken ? kPlistBroken : kPlistUnreadable);
  }
  // 2. <plist><dict>key, value, ...</dict></plist>, and the key in it.
  auto doc = Parser(*text).document();
  if (!doc || doc->name != "plist" || doc->children.size() != 1 || doc->children[0].name != "dict")
    return std::unexpected(kPlistBroken);
  const auto& entries = doc->children[0].children;
  if (entries.size() % 2 != 0) return std::unexpected(kPlistBroken);
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    if (entries[i].name != "key") return std::unexpected(kPlistBroken);
    // 3. The value as text, white space around it removed.
    if (entries[i].text == key) return trimmed(support::utf8::lossy(printed(entries[i + 1])));
  }
  return std::unexpected(kPlistBroken);
}

}  // namespace self_update::macos
