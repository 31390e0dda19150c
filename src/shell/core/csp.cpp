/*
 * Builds the policy header for one served HTML page, so that its inline scripts and styles are
 * named in it by hash or by nonce. serve_html first swaps each placeholder in the page for a
 * random nonce, then adds the matching sources to script-src and style-src of the base policy.
 * Page and policy belong together: a policy sent with another copy of the page would carry the
 * wrong nonces.
 */
#include "shell/core/csp.hpp"

#include <sodium.h>

#include <array>

namespace shell::csp {

namespace {

std::string_view trim_front(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string fresh_nonce() {
  std::array<unsigned char, 16> raw;
  randombytes_buf(raw.data(), raw.size());
  // The encoded length counts the closing zero: 16 bytes make 24 characters plus one, so the array
  // can be returned as a C string.
  std::array<char, sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)> text;
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  return text.data();
}

// Replaces every `placeholder` in `html` by its own fresh nonce; returns the sources.
std::vector<std::string> fill_nonces(std::string& html, std::string_view placeholder) {
  std::vector<std::string> sources;
  for (auto at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at)) {
    std::string nonce = fresh_nonce();
    html.replace(at, placeholder.size(), nonce);
    // Continues behind the inserted nonce, so replaced text is not searched again.
    at += nonce.size();
    sources.push_back("'nonce-" + nonce + "'");
  }
  return sources;
}

}  // namespace

std::string add_sources(std::string_view policy, std::string_view name, std::span<const std::string> sources) {
  // Without this, a policy lacking the directive would gain one with no sources, which allows
  // nothing.
  if (sources.empty()) return std::string(policy);
  std::string extra;
  for (const auto& s : sources) extra += " " + s;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = trim_front(policy.substr(start, end - start));
    // Compares the whole name up to the space, so "script-src" does not match "script-src-elem".
    std::string_view directive_name = directive.substr(0, directive.find(' '));
    if (directive_name == name) {
      std::string out(policy.substr(0, end));
      out += extra;
      out += policy.substr(end);
      return out;
    }
    start = end + 1;
  }
  std::string out(policy);
  if (!out.empty()) out += "; ";
  out += std::string(name) + extra;
  return out;
}

Page serve_html(std::string_view base, std::string html, std::span<const std::string> script_hashes) {
  std::vector<std::string> scripts(script_hashes.begin(), script_hashes.end());
  for (auto& n : fill_nonces(html, kScriptNonce)) scripts.push_back(std::move(n));
  // Browsers that know nonces ignore 'unsafe-inline' in a directive that has one, so a style
  // placeholder also ends the blanket permission for inline styles on that page.
  auto styles = fill_nonces(html, kStyleNonce);
  std::string policy = add_sources(base, "script-src", scripts);
  policy = add_sources(policy, "style-src", styles);
  return Page{std::move(html), std::move(policy)};
}

}  // namespace shell::csp
