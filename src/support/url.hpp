// Absolute URLs: parsing into parts, one canonical text form, and joining a reference.
//
// A small parser of our own rather than curl's: the checks on backend and link
// addresses need to tell an empty query or fragment ("…/?", "…/#") from none, which
// curl's URL API cannot report. The rules follow the usual web parsing for http and
// https: scheme and host are lower-cased, a scheme's default port is dropped, the path
// gets its "." and ".." segments removed and characters outside the URL alphabet are
// percent-encoded. Hosts are ASCII only. A file URL has a host (maybe empty, "localhost"
// being none) only after exactly two slashes, never credentials or a port, and always a
// full path: "file:///etc/passwd" is the path /etc/passwd on no host.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::url {

struct Url {
  std::string scheme;                   // lower case, without ':'
  std::string username;                 // as written (percent-encoded), empty when none
  std::optional<std::string> password;  // present when the text had "user:…@"
  std::string host;                     // lower case; IPv6 addresses keep their brackets
  std::optional<std::uint16_t> port;    // only a port that differs from the scheme's default
  std::string path;                     // starts with "/" for hierarchical URLs
  std::optional<std::string> query;     // without '?'; present (maybe empty) when '?' was there
  std::optional<std::string> fragment;  // without '#'

  // The explicit port, else the scheme's default (80 for http, 443 for https, 0 otherwise).
  std::uint16_t port_or_default() const;
  // The canonical text form.
  std::string text() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// The default port of a scheme, 0 when it has none.
std::uint16_t default_port(std::string_view scheme);

// Parses an absolute URL; the error says what was wrong.
std::expected<Url, std::string> parse(std::string_view text);

// Resolves a reference against a base: an absolute URL, a network-path ("//host/…"),
// an absolute path ("/api/x"), or a relative path ("api/x", merged with the base's
// folder); a query or fragment in the reference is kept.
std::expected<Url, std::string> join(const Url& base, std::string_view reference);

// The name-value pairs of a query read as a form: split at '&' (empty pieces skipped),
// name and value split at the first '=', '+' taken as a space, then percent-decoded (a
// '%' without two hexadecimal digits after it stays as it is).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace support::url
