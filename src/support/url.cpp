/*
 * Parses absolute URLs into normalised parts, resolves references against a base and splits query
 * strings. parse() takes the scheme, then the authority, then path, query and fragment, and
 * percent-encodes the parts as it stores them. join() composes a text and sends it through
 * parse(), so normalisation lives in one place. This works because '%' is left alone when
 * encoding: parts already encoded pass through again unchanged.
 */
#include "support/url.hpp"

#include "support/ascii.hpp"

#include <algorithm>
#include <vector>

namespace support::url {

namespace {

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

using ascii::lower;
std::string lowered(std::string_view s) { return lower(s); }

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

enum class Part { Path, Query, Fragment, Userinfo };

// Characters that stay as they are in each part; everything else is percent-encoded.
bool keeps(char c, Part part, bool is_special) {
  auto u = static_cast<unsigned char>(c);
  // Space, control characters and all bytes outside ASCII are encoded in every part. '%' is kept
  // by each case below, so "%20" does not become "%2520".
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (part) {
    case Part::Path:
      // '?' and '#' need no mention here, since split_reference() has cut the path before them.
      return c != '"' && c != '<' && c != '>' && c != '`' && c != '{' && c != '}';
    case Part::Query:
      return c != '"' && c != '<' && c != '>' && !(is_special && c == '\'');
    case Part::Fragment:
      return c != '"' && c != '<' && c != '>' && c != '`';
    case Part::Userinfo:
      return c != '"' && c != '<' && c != '>' && c != '`' && c != '{' && c != '}' && c != '/' && c != ':' &&
             c != ';' && c != '=' && c != '@' && c != '[' && c != '\\' && c != ']' && c != '^' && c != '|';
  }
  return false;
}

// Works on bytes, not characters: the two bytes C3 A9 become "%C3%A9".
std::string encoded(std::string_view s, Part part, bool is_special) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keeps(c, part, is_special)) {
      out += c;
    } else {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The percent-encoded spellings count as dots too, so "%2E%2e" cannot bring a parent step past the
// normalisation.
bool single_dot(std::string_view seg) { return seg == "." || lowered(seg) == "%2e"; }
bool double_dot(std::string_view seg) {
  auto l = lowered(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Removes "." and ".." segments; `raw` starts with '/'.
std::string normalised_path(std::string_view raw, bool is_special) {
  // "/a/b/../c" becomes "/a/c". A dot segment at the end leaves a slash, so "/a/b/.." becomes
  // "/a/", and a ".." with nothing left to remove is dropped. Empty segments are kept, which
  // preserves "//" and a final slash.
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  bool trailing_slash = false;
  for (;;) {
    std::size_t end = raw.find('/', start);
    std::string_view seg = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else if (single_dot(seg)) {
      trailing_slash = last;
    } else {
      segments.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += encoded(seg, Part::Path, is_special);
  }
  if (trailing_slash || out.empty()) out += '/';
  return out;
}

std::expected<std::string, std::string> parsed_host(std::string_view raw, bool is_special) {
  // Web schemes need a host; for the others an empty one is a valid result, which the caller may
  // still refuse.
  if (raw.empty()) {
    if (is_special) return std::unexpected("empty host");
    return std::string();
  }
  if (raw.front() == '[') {
    // The shortest address is "[::]", four characters. The brackets stay part of the stored host,
    // so text() can write it back as it is.
    if (raw.size() < 4 || raw.back() != ']') return std::unexpected("invalid IPv6 address");
    auto inner = raw.substr(1, raw.size() - 2);
    for (char c : inner)
      if (!(digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.'))
        return std::unexpected("invalid IPv6 address");
    if (inner.find(':') == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    return lowered(raw);
  }
  // '%' is among them, so an escaped host is refused rather than decoded, as are bytes outside
  // ASCII.
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || kForbidden.find(c) != std::string_view::npos)
      return std::unexpected("invalid host");
  }
  return lowered(raw);
}

// Views into the text that was split, valid only as long as it is. An empty query, as in "a?",
// differs from none, as in "a".
struct Reference {
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Reference split_reference(std::string_view rest) {
  Reference r;
  // The fragment is cut first because it may contain '?': "p#a?b" has the fragment "a?b" and no
  // query.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    r.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    r.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  r.path = rest;
  return r;
}

// Gives the index of the ':' that ends the scheme. 0 means there is none, which is unambiguous
// because a scheme has at least one letter. In "a/b:c" the '/' stops the search, so that is a
// relative reference.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!(alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

int hex_value(char c) {
  if (digit(c)) return c - '0';
  char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

std::string form_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only a literal '+' turns into a space; "%2B" is decoded further down and stays a plus. A '%'
    // without two hex digits after it is copied as it is.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // 0 stands for a scheme without a known default, "file" among them.
  return 0;
}

std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme); }

std::string Url::text() const {
  // The parts are already encoded when they come from parse(), so they are joined without
  // encoding.
  std::string out = scheme + ":";
  // A path that starts with "//" would read back as an authority: keep the empty one.
  if (!host.empty() || special(scheme) || path.starts_with("//")) {
    out += "//";
    if (!username.empty() || password) {
      out += username;
      // A password that is present but empty still writes its ':', so "u:@h" keeps its form.
      if (password) out += ":" + *password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view text) {
  // Control characters are refused, not stripped. A space passes here: it is encoded in a path and
  // refused in a host.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::unexpected("control character in URL");
  }
  std::size_t colon = scheme_length(text);
  if (colon == 0) return std::unexpected("relative URL without a base");
  Url url;
  url.scheme = lowered(text.substr(0, colon));
  const bool is_special = special(url.scheme);
  // A copy, because backslashes may be replaced in it. The views below point into it, so what is
  // kept in `url` has to be copied out.
  std::string unified(text.substr(colon + 1));
  if (is_special) {
    // Backslashes count as slashes in web URLs, up to the query.
    auto end = unified.find_first_of("?#");
    std::replace(unified.begin(), end == std::string::npos ? unified.end() : unified.begin() + static_cast<long>(end),
                 '\\', '/');
  }
  std::string_view rest = unified;

  const bool file = url.scheme == "file";
  bool authority = false;
  if (file) {
    // Exactly two slashes come before a file URL's host; any further ones are its path's.
    authority = rest.starts_with("//");
    if (authority) rest.remove_prefix(2);
  } else if (is_special) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority && file) {
    // A host alone: no credentials and no port, so '@' and ':' are refused as in any host.
    auto end = rest.find_first_of("/?#");
    auto h = parsed_host(rest.substr(0, end), false);
    if (!h) return std::unexpected(h.error());
    url.host = *h == "localhost" ? std::string() : std::move(*h);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (authority) {
    // The authority ends at the first of these, so an '@' or ':' later in the path or query is not
    // taken for credentials or a port.
    auto end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' separates the host: "a@b@h" has the user name "a%40b" and the host "h".
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) {
      auto info = auth.substr(0, at);
      // The first ':' ends the user name; any later one belongs to the password and is stored as
      // "%3A".
      auto sep = info.find(':');
      url.username = encoded(info.substr(0, sep), Part::Userinfo, is_special);
      if (sep != std::string_view::npos) url.password = encoded(info.substr(sep + 1), Part::Userinfo, is_special);
      auth = auth.substr(at + 1);
    }
    std::string_view host = auth;
    std::string_view port;
    bool has_port = false;
    // Bracketed addresses come first, because their own colons would be taken for the one before a
    // port.
    if (!auth.empty() && auth.front() == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
      host = auth.substr(0, close + 1);
      auto after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::unexpected("invalid host");
        port = after.substr(1);
        has_port = true;
      }
    } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      // Splitting at the last ':' leaves any earlier one in the host, so "a:b:80" is refused by
      // parsed_host().
      host = auth.substr(0, c);
      port = auth.substr(c + 1);
      has_port = true;
    }
    auto h = parsed_host(host, is_special);
    if (!h) return std::unexpected(h.error());
    url.host = std::move(*h);
    if ((!url.username.empty() || url.password || has_port) && url.host.empty())
      return std::unexpected("empty host");
    if (has_port && !port.empty()) {
      // Five digits cannot overflow `value`, which stays at 99999 or less until the range check.
      // "00080" is read as 80, while "000080" is too long.
      if (port.size() > 5) return std::unexpected("invalid port");
      unsigned value = 0;
      for (char c : port) {
        if (!digit(c)) return std::unexpected("invalid port");
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (value > 65535) return std::unexpected("invalid port");
      if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
    }
  }

  // After an authority `rest` is empty or starts with '/', '?' or '#', so a path that is not empty
  // starts with '/', as normalised_path() needs.
  auto ref = split_reference(rest);
  if (file) {
    // Always a full path, whatever the slashes before it.
    url.path = normalised_path(ref.path.starts_with('/') ? std::string(ref.path) : "/" + std::string(ref.path), true);
  } else if (authority) {
    url.path = ref.path.empty() ? (is_special ? "/" : "") : normalised_path(ref.path, is_special);
  } else {
    // Without an authority there are no segments to resolve, so "x:a/../b" keeps its dots.
    url.path = encoded(ref.path, Part::Fragment, is_special);  // an opaque path: only controls encoded
  }
  if (ref.query) url.query = encoded(*ref.query, Part::Query, is_special);
  if (ref.fragment) url.fragment = encoded(*ref.fragment, Part::Fragment, is_special);
  return url;
}

std::expected<Url, std::string> join(const Url& base, std::string_view reference) {
  // A reference with a scheme stands alone and the base plays no part. "h:80" counts as one, with
  // the scheme "h".
  if (scheme_length(reference) != 0) return parse(reference);
  if (reference.starts_with("//")) return parse(base.scheme + ":" + std::string(reference));
  if (base.host.empty() && !special(base.scheme)) return std::unexpected("base URL cannot be a base");

  // With path, query and fragment removed, text() gives just the scheme and authority, credentials
  // and port included.
  Url origin = base;
  origin.path.clear();
  origin.query.reset();
  origin.fragment.reset();
  std::string composed = origin.text();

  auto ref = split_reference(reference);
  // An empty reference keeps the base's path and query, "?x" replaces the query, and "#f" keeps
  // both and adds a fragment. The base's own fragment is not carried over.
  if (ref.path.empty()) {
    composed += base.path;
    if (ref.query) composed += "?" + std::string(*ref.query);
    else if (base.query) composed += "?" + *base.query;
  } else {
    if (ref.path.front() == '/') {
      composed += ref.path;
    } else {
      // Everything after the base's last slash is replaced: "c" against "/a/b" gives "/a/c". With
      // "../d" against "/a/b/c" the text is "/a/b/../d", which parse() reduces to "/a/d".
      auto slash = base.path.rfind('/');
      composed += (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1));
      composed += ref.path;
    }
    // The base's query is dropped here, because it belonged to the path that was replaced.
    if (ref.query) composed += "?" + std::string(*ref.query);
  }
  if (ref.fragment) composed += "#" + std::string(*ref.fragment);
  return parse(composed);
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  // Splitting comes before decoding, so "%26" and "%3D" stay inside a name or value.
  // "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y); order and repeated names are kept.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_decoded(name), form_decoded(value));
  }
  return out;
}

}  // namespace support::url
