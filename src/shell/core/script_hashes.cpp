/*
 * Finds the inline script bodies in a page and turns bytes into the quoted SHA-256 source that a
 * script-src policy compares them with.
 */
#include "shell/core/script_hashes.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "support/ascii.hpp"

namespace shell::script_hashes {

std::string hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) return {};
  // The 32 digest bytes encode to 44 characters plus a terminating null, which fits.
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  // Tags are sought in a lowercased copy, but bodies are cut from the original at the same
  // offsets, as the hash must cover the exact bytes.
  std::string lower = support::ascii::lower(html);
  for (std::size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    std::size_t open_end = lower.find('>', at);
    if (open_end == std::string::npos) break;
    std::string tag = lower.substr(at, open_end - at);
    std::size_t close = lower.find("</script", open_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) out.emplace_back(html.substr(open_end + 1, close - open_end - 1));
  }
  return out;
}

}  // namespace shell::script_hashes
