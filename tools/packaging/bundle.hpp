// Packaging of the launcher as an application folder and its installer archive:
//   <out>/BRANTOVER Launcher.app/Contents/{Info.plist, MacOS/tindervalley-launcher, Resources/..., Seal.json}
//   <out>/BRANTOVER-Launcher-aarch64.app.zip
// The build's `bundle` target and the self-update tests both make their folders here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace packaging {

inline constexpr const char* kArchiveName = "BRANTOVER-Launcher-aarch64.app.zip";

struct Bundle {
  std::filesystem::path executable;  // copied in as Contents/MacOS/tindervalley-launcher
  std::string version;               // CFBundleShortVersionString
  std::string identifier;            // CFBundleIdentifier
  std::vector<std::pair<std::string, std::string>> resources;  // Contents/Resources/NAME, bytes
};

std::string info_plist(const std::string& identifier, const std::string& version);

// Makes <out>/BRANTOVER Launcher.app (out is created; an existing folder of that name
// is an error), sealed. The value is the application folder.
std::expected<std::filesystem::path, std::string> stage(const Bundle& bundle, const std::filesystem::path& out);

// Writes the folder's seal over whatever it holds now.
std::expected<void, std::string> write_seal(const std::filesystem::path& app);

// Zips the application folder in `out` into `archive` with /usr/bin/zip.
std::expected<void, std::string> zip(const std::filesystem::path& out, const std::filesystem::path& archive);

}  // namespace packaging
