/*
 * Answers a web-view request path from brotli streams held in memory. serve turns the path into
 * four candidate keys and asks get for each in turn; get finds the key by binary search and
 * decompresses its stream, and the first key that yields bytes answers. content_type then decides
 * whether the body goes out as it is or through csp::serve_html, which takes the page's script
 * hashes and returns the HTML with its policy. These functions keep no state between calls, and
 * the search relies on table.assets being sorted by key.
 */
#include "shell/core/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "shell/core/csp.hpp"
#include "support/ascii.hpp"

namespace shell::assets {

namespace {

// Bounds both the input slice and the output buffer in decompress: a 10000-byte stream is fed as
// 4096, 4096 and 1808 bytes.
constexpr std::size_t kWindow = 4096;
constexpr std::string_view kIndex = "index.html";

struct Extension {
  std::string_view suffix;
  std::string_view type;
};

// Compared with the end of the key, dot included and case-sensitive. The order of the rows does
// not matter: "/a.mjs" does not end in ".js".
constexpr std::array<Extension, 12> kTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain"},
}};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes stay as they are; the lookup then simply finds nothing.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must be present: in "a%4" the percent sign is at 1 and i + 2 equals the size, so
    // it is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Steps over both digits so that the result is not decoded again: "%2541" becomes "%41",
        // not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// The prefix must be given in lower case, since only the bytes are lowered.
bool iequal_prefix(std::string_view bytes, std::string_view prefix) {
  if (bytes.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (support::ascii::lower(bytes[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  std::array<std::uint8_t, kWindow> window;
  std::size_t offset = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = nullptr;
  for (;;) {
    // A new slice is loaded only once the decoder has used up the last one. When it stopped for
    // lack of output room, next_in and avail_in carry over to the next round.
    if (avail_in == 0 && offset < compressed.size()) {
      next_in = compressed.data() + offset;
      avail_in = std::min(kWindow, compressed.size() - offset);
      offset += avail_in;
    }
    std::size_t avail_out = window.size();
    std::uint8_t* next_out = window.data();
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                                nullptr);
    // Output is kept before the result is looked at, because the round that reports success can
    // also deliver the last bytes.
    out.append(reinterpret_cast<const char*>(window.data()), window.size() - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream make it malformed.
      if (avail_in != 0 || offset < compressed.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && offset >= compressed.size())
      return std::nullopt;  // the stream ended early
  }
}

std::optional<std::string> get(const Table& table, std::string_view key) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  // lower_bound stops at the first key not less than the wanted one, which may be a different,
  // larger key.
  if (it == table.assets.end() || it->key != key) return std::nullopt;
  return decompress(it->compressed);
}

std::vector<std::string> hash_sources(const Table& table, std::string_view html_key) {
  std::vector<std::string> out(table.script_hashes.begin(), table.script_hashes.end());
  for (const auto& page : table.pages)
    if (page.key == html_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::string_view content_type(std::string_view key, std::string_view bytes) {
  for (const auto& t : kTypes)
    if (key.size() >= t.suffix.size() && key.substr(key.size() - t.suffix.size()) == t.suffix) return t.type;
  if (iequal_prefix(bytes, "<!doctype html") || iequal_prefix(bytes, "<html")) return "text/html";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts_with_bytes(bytes, "wOF2")) return "font/woff2";
  if (starts_with_bytes(bytes, "wOFF")) return "font/woff";
  return "application/octet-stream";
}

std::optional<Response> serve(const Table& table, std::string_view path) {
  // "/news/" is looked up like "/news", and "/" becomes empty and so turns into the index page.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = percent_decode(path);
  if (name.empty()) name = kIndex;
  else if (name.front() == '/') name.erase(0, 1);

  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    "/" + std::string(kIndex)};
  for (const auto& key : candidates) {
    // An asset that is absent or does not decompress only moves the search on, so an unknown path
    // ends at "/index.html".
    auto bytes = get(table, key);
    if (!bytes) continue;
    Response r;
    r.key = key;
    r.content_type = std::string(content_type(key, *bytes));
    if (r.content_type == "text/html") {
      // The hashes are those of the key that answered, not of the requested path: when "/news"
      // falls back to "/index.html", the hashes of "/index.html" apply.
      auto page = csp::serve_html(csp::kProduction, std::move(*bytes), hash_sources(table, key));
      r.body = std::move(page.html);
      r.policy = std::move(page.policy);
    } else {
      r.body = std::move(*bytes);
    }
    return r;
  }
  return std::nullopt;
}

}  // namespace shell::assets
