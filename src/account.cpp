#include "account.hpp"

namespace account {

namespace {

bool local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

std::expected<support::url::Url, std::string> base_url(std::string_view text) {
  auto url = support::url::parse(text);
  if (!url) return std::unexpected(kInvalidEndpoint);
  bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && local_host(url->host));
  if (!scheme_ok) return std::unexpected(kInvalidEndpoint);
  if (!url->username.empty() || url->password || url->query || url->fragment) return std::unexpected(kInvalidEndpoint);
  if (url->path != "/") return std::unexpected(kInvalidEndpoint);
  return *url;
}

}  // namespace account
