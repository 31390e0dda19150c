// A snapshot of a folder tree for "nothing changed" and "restored exactly" checks.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testing_support {

// Relative path -> "dir MODE", "file MODE SHA256" or "link TARGET", for everything
// below `root` (links are not followed).
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::filesystem::path& root);

// The same without the entries under `rel` (e.g. ".brantover/downloads").
Tree without(Tree tree, const std::string& rel);

}  // namespace testing_support
