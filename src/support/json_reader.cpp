/*
 * Walks JSON text with one cursor, `at_`, and a state, `want_`, that says what may come next. A
 * call to next() skips white space and hands over to key(), value() or close(), which leave the
 * state for the following call. Nesting is kept as a stack of flags, not by recursion, so deep
 * text uses no call stack. A string without escapes is handed out as a view of the input, so the
 * input must outlive the reader; one with escapes is decoded into `buffer_`, which a later string
 * or number overwrites.
 */
#include "support/json_reader.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "support/utf8.hpp"

namespace support::json {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number's digits as a double, whatever the process locale's decimal point is.
double c_strtod(const std::string& token) {
  // Made at the first call and kept for the life of the process. Plain strtod would stop at the
  // point of `1.5` under a locale that writes a comma.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(token.c_str(), nullptr, c_locale);
}

}  // namespace

Reader::Reader(std::string_view text, Bom bom) : in_(text) {
  // A mark that is to be refused needs no test here: it is not white space, so value() passes it
  // to number_token(), which fails on it.
  if (bom == Bom::Skip && in_.starts_with("\xEF\xBB\xBF")) at_ = 3;
}

void Reader::skip_space() {
  while (at_ < in_.size()) {
    char c = in_[at_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++at_;
  }
}

Reader::Event Reader::fail() {
  want_ = Want::Failed;
  return Event::Error;
}

// Called once a value is complete. With no container open the whole text is done; otherwise a
// comma or a closing bracket must follow. close() therefore pops its own container first.
Reader::Event Reader::done(Event e) {
  want_ = open_.empty() ? Want::Done : Want::AfterValue;
  return e;
}

Reader::Event Reader::next() {
  if (want_ == Want::Failed) return Event::Error;
  skip_space();
  switch (want_) {
    case Want::Value: return value();
    case Want::FirstMember:
      if (at_ < in_.size() && in_[at_] == '}') return close(true);
      return key();
    case Want::Member: return key();
    case Want::FirstItem:
      if (at_ < in_.size() && in_[at_] == ']') return close(false);
      return value();
    case Want::AfterValue: {
      if (at_ >= in_.size()) return fail();
      char c = in_[at_];
      bool object = open_.back();
      if (c == ',') {
        // After a comma a closing bracket is no longer accepted: in `[1,]` value() meets the `]`
        // and fails. Only the two First states let a container close without a member or item.
        ++at_;
        skip_space();
        if (object) return key();
        return value();
      }
      if (c == (object ? '}' : ']')) return close(object);
      return fail();
    }
    // The state stays Done after End, so further calls answer End again.
    case Want::Done: return at_ == in_.size() ? Event::End : fail();
    case Want::Failed: break;
  }
  return fail();
}

Reader::Event Reader::close(bool object) {
  ++at_;
  open_.pop_back();
  return done(object ? Event::EndObject : Event::EndArray);
}

Reader::Event Reader::key() {
  // string_token() leaves the cursor behind the closing quote and the name in `text_`, which stays
  // untouched while the colon is consumed.
  if (at_ >= in_.size() || in_[at_] != '"' || !string_token()) return fail();
  skip_space();
  if (at_ >= in_.size() || in_[at_] != ':') return fail();
  ++at_;
  want_ = Want::Value;
  return Event::Key;
}

Reader::Event Reader::value() {
  if (at_ >= in_.size()) return fail();
  // substr() is cut at the end of the input, so a truncated word compares unequal. The byte after
  // the word is not looked at: `truex` gives True, and the next call fails on the x.
  auto literal = [&](std::string_view word, Event e) {
    if (in_.substr(at_, word.size()) != word) return fail();
    at_ += word.size();
    return done(e);
  };
  switch (in_[at_]) {
    case '{':
      ++at_;
      open_.push_back(true);
      want_ = Want::FirstMember;
      return Event::BeginObject;
    case '[':
      ++at_;
      open_.push_back(false);
      want_ = Want::FirstItem;
      return Event::BeginArray;
    case '"': return string_token() ? done(Event::String) : fail();
    case 't': return literal("true", Event::True);
    case 'f': return literal("false", Event::False);
    case 'n': return literal("null", Event::Null);
    default: return number_token();
  }
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
Reader::Event Reader::number_token() {
  const std::size_t start = at_;
  auto digits = [&] {
    std::size_t from = at_;
    while (at_ < in_.size() && digit(in_[at_])) ++at_;
    return at_ > from;
  };
  bool negative = at_ < in_.size() && in_[at_] == '-';
  if (negative) ++at_;
  if (at_ >= in_.size() || !digit(in_[at_])) return fail();
  // The integer part, added up as it is read: it must fit 64 bits unsigned, or 2^63
  // for a negative number.
  std::uint64_t n = 0;
  bool fits = true;
  // A leading zero ends the integer part, so `01` gives 0 here and the next call fails on the 1.
  if (in_[at_] == '0') {
    ++at_;
  } else {
    // Nineteen digits always fit; only longer integers are checked.
    const std::size_t quick_end = std::min(in_.size(), at_ + 19);
    for (; at_ < quick_end && digit(in_[at_]); ++at_) n = n * 10 + static_cast<std::uint64_t>(in_[at_] - '0');
    // The digits are consumed even after an overflow, to find where the number ends. For
    // 18446744073709551616 the first nineteen digits give 1844674407370955161; times ten still
    // fits, adding 6 does not, so `fits` turns false and the number becomes a Float.
    for (; at_ < in_.size() && digit(in_[at_]); ++at_)
      fits = fits && !__builtin_mul_overflow(n, 10u, &n) &&
             !__builtin_add_overflow(n, static_cast<std::uint64_t>(in_[at_] - '0'), &n);
  }
  bool integer = true;
  if (at_ < in_.size() && in_[at_] == '.') {
    ++at_;
    if (!digits()) return fail();
    integer = false;
  }
  if (at_ < in_.size() && (in_[at_] == 'e' || in_[at_] == 'E')) {
    ++at_;
    if (at_ < in_.size() && (in_[at_] == '+' || in_[at_] == '-')) ++at_;
    if (!digits()) return fail();
    integer = false;
  }
  if (integer && fits && !negative) {
    number_ = n;
    return done(Event::Unsigned);
  }
  // -9223372036854775808 is exactly 2^63 and still Signed; one further down is a Float. `-0` is
  // Signed as well. `number_` is not set on this path.
  if (integer && fits && n <= (static_cast<std::uint64_t>(1) << 63)) return done(Event::Signed);
  // A wider integer reads as a float, as `parse` reads it; one beyond the range fails.
  buffer_.assign(in_.substr(start, at_ - start));
  // `1e999` turns into infinity and fails, while `1e-999` underflows and passes. The double itself
  // is dropped; only its being finite matters.
  if (!std::isfinite(c_strtod(buffer_))) return fail();
  return done(Event::Float);
}

// At the opening quote; leaves text_ on the decoded content.
bool Reader::string_token() {
  const std::size_t start = ++at_;
  bool wide = false;  // a byte above 0x7F: the raw content is checked as UTF-8
  while (at_ < in_.size()) {
    // Jumps over plain ASCII in one step, so the tests below see only the byte that stopped the
    // run: a quote, a backslash, a control character or a byte above 0x7F.
    at_ += verbatim(in_.substr(at_), true);
    if (at_ >= in_.size()) break;
    auto c = static_cast<unsigned char>(in_[at_]);
    if (c == '"') {
      text_ = in_.substr(start, at_ - start);
      ++at_;
      return !wide || utf8::valid(text_);
    }
    if (c == '\\') break;
    if (c < 0x20) return false;
    wide = true;
    ++at_;
  }
  if (at_ >= in_.size()) return false;
  // Escapes: the content is decoded into the buffer.
  buffer_.assign(in_.substr(start, at_ - start));
  while (at_ < in_.size()) {
    auto c = static_cast<unsigned char>(in_[at_]);
    if (c == '"') {
      // Escapes are ASCII, so the raw bytes are valid UTF-8 exactly when the content is.
      if (wide && !utf8::valid(in_.substr(start, at_ - start))) return false;
      ++at_;
      // The view is taken only now, because appending to the buffer may move its storage.
      text_ = buffer_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (!escape()) return false;
      continue;
    }
    wide = wide || c >= 0x80;
    buffer_ += static_cast<char>(c);
    ++at_;
  }
  return false;
}

// At a backslash inside a string: appends what it stands for.
bool Reader::escape() {
  // Steps over the backslash, then over the letter, so four() starts at the first hex digit.
  if (++at_ >= in_.size()) return false;
  char c = in_[at_++];
  switch (c) {
    case '"': buffer_ += '"'; return true;
    case '\\': buffer_ += '\\'; return true;
    case '/': buffer_ += '/'; return true;
    case 'b': buffer_ += '\b'; return true;
    case 'f': buffer_ += '\f'; return true;
    case 'n': buffer_ += '\n'; return true;
    case 'r': buffer_ += '\r'; return true;
    case 't': buffer_ += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  auto four = [&](std::uint32_t& out) {
    if (at_ + 4 > in_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(in_[at_++]);
      if (d < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  };
  std::uint32_t cp = 0;
  if (!four(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
  if (cp >= 0xD800 && cp <= 0xDBFF) {              // a high one needs its low one next
    std::uint32_t low = 0;
    if (in_.substr(at_, 2) != "\\u") return false;
    at_ += 2;
    if (!four(low) || low < 0xDC00 || low > 0xDFFF) return false;
    // Each half carries ten bits: for D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8::append(buffer_, cp);
  return true;
}

}  // namespace support::json
