// The page's files, compiled into the program as brotli streams, and the lookup that
// serves a web-view request from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::assets {

struct Asset {
  std::string_view key;  // "/index.html", "/assets/index-0RwGH8sM.js", ...
  std::span<const std::uint8_t> compressed;
};

struct PageHashes {
  std::string_view key;                     // an HTML key
  std::span<const std::string_view> hashes;  // its own inline-script hash sources
};

// Entries are sorted by key (the generator writes them so).
struct Table {
  std::span<const Asset> assets;
  std::span<const std::string_view> script_hashes;  // apply to every HTML page
  std::span<const PageHashes> pages;
};

// Decompresses one brotli stream; nothing when it is truncated or malformed.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed);

// The asset's bytes, decompressed afresh; nothing when the key is absent or its stream
// does not decompress.
std::optional<std::string> get(const Table& table, std::string_view key);

// The global script hash sources followed by those of the page `html_key`.
std::vector<std::string> hash_sources(const Table& table, std::string_view html_key);

// The content type from the file name, or from the first bytes when the name says nothing.
std::string_view content_type(std::string_view key, std::string_view bytes);

struct Response {
  std::string key;           // the asset that answered
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header of an HTML page
};

// Serves a request path ("/", "/news", "/assets/x.js", percent-encoded as it came):
// the path, then path + ".html", path + "/index.html", then "index.html".
// Nothing when even "index.html" is missing.
std::optional<Response> serve(const Table& table, std::string_view path);

}  // namespace shell::assets
