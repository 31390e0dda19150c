// Semantic Versioning 2.0.0 texts: parsing and one total order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, empty for a release
  std::string build;             // build metadata after '+', empty when none
};

// Exactly MAJOR.MINOR.PATCH[-PRE][+BUILD]: no leading 'v', no leading zeros in the
// numbers or in numeric pre-release identifiers, numbers within 64 bits.
std::optional<Version> parse(std::string_view text);

// Precedence as Semantic Versioning orders it; when that ties, no build metadata comes
// first and then the metadata texts by bytes, so two different texts never compare equal.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace support::semver
