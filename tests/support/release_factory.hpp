// Builds and signs game releases with the fixed test key, for the updater tests and the
// demo backend. The key's public half is the test configuration's release key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "update/manifest.hpp"

namespace testing_support {

inline constexpr std::string_view kReleaseSeed = "brantover-test-release-seed-0001";
// Signs launcher-update feeds; its public half is the test configuration's update key.
inline constexpr std::string_view kUpdateSeed = "brantover-test-update-seed-00001";
inline constexpr std::string_view kReleaseChannelPath =
    "releases/channels/alpha-macos-aarch64/manifest.json";

struct ReleaseFile {
  std::string path;
  std::string bytes;
  std::string mode = "managed";
};

struct Release {
  std::string origin;               // "http://127.0.0.1:port", no trailing "/"
  support::json::Value manifest;    // the value that is signed
  std::string signature;            // lowercase hex of the test key's signature
  std::map<std::string, std::string> objects;  // sha256 -> content

  // Signs the current manifest value again (after a test changed it).
  Release& sign();
  update::Envelope envelope() const { return {manifest, signature}; }
  std::string envelope_bytes() const { return update::write_envelope(envelope()); }
  // The manifest URL on this release's origin with the test key.
  update::ReleaseSettings settings() const;
  // The backend's layout: <dir>/releases/channels/.../manifest.json and
  // <dir>/releases/objects/<sha256>.
  void write_to(const std::filesystem::path& dir) const;
};

// One entry per file, in the given order, with sha256, size and the object URL.
Release make_release(std::string origin, const std::vector<ReleaseFile>& files,
                     std::string version = "alpha-1", std::uint64_t sequence = 1);

// Signature (lowercase hex) of the canonical bytes of `manifest` with the test key.
std::string sign_manifest(const support::json::Value& manifest);
update::Key release_public_key();
std::string sign_update_manifest(const support::json::Value& manifest);
update::Key update_public_key();

std::string object_url(std::string_view origin, std::string_view sha256);

}  // namespace testing_support
