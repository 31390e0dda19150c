/*
 * Fetches the feed in one blocking request and turns failures into fixed messages, except an error
 * from account::base_url, which passes through as it is.
 */
#include "news.hpp"

#include "account.hpp"
#include "build_settings.hpp"
#include "network.hpp"

namespace news {

using namespace std::chrono_literals;

std::expected<support::json::Value, std::string> launcher_news() {
  auto base = account::base_url(config::api_base);
  if (!base) return std::unexpected(base.error());
  auto client = network::client({.total_timeout = 10s});
  if (!client) return std::unexpected(kUnavailable);
  auto url = support::url::join(*base, kPath);
  if (!url) return std::unexpected(kInvalidEndpoint);

  // Only the body is limited, while it streams; a declared length is not trusted either way.
  network::Request request{.url = *url, .max_body = kMaxBody, .refuse_declared_over_max = false};
  auto reply = client->perform(request);
  if (!reply) {
    const auto& e = reply.error();
    // An oversized body counts as a bad feed only under a 2xx status; an oversized 502 page ends
    // as kUnavailable, like a time-out.
    bool ok_status = e.status >= 200 && e.status <= 299;
    if (e.kind == network::ErrorKind::TooLarge && ok_status) return std::unexpected(kInvalidFeed);
    return std::unexpected(kUnavailable);
  }
  // A 404 or 500 arrives here as a successful result, so without this check its error page would
  // be parsed as the feed.
  if (reply->status < 200 || reply->status > 299) return std::unexpected(kUnavailable);
  auto feed = support::json::parse(reply->body, support::json::Duplicates::LastWins);
  if (!feed) return std::unexpected(kInvalidFeed);
  return std::move(*feed);
}

}  // namespace news
