/*
 * Answers a request for a page file from one of two sources, chosen by the build kind. A
 * production build looks the path up in the embedded table; a development build fetches it over
 * HTTP and rebuilds HTML answers with their own policy. Every failure on the way, from a bad
 * address to a status other than 200, comes back as an empty optional without a reason.
 */
#include "shell/core/page.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "network.hpp"
#include "shell/core/csp.hpp"
#include "shell/core/script_hashes.hpp"

namespace shell::page {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxFile = 64 * 1024 * 1024;  // the unbundled dependencies can be large

// "text/html; charset=utf-8" becomes "text/html", so the comparison with the HTML type below works
// despite parameters.
std::string_view mime(std::string_view header) {
  header = header.substr(0, header.find(';'));
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return header;
}

}  // namespace

std::optional<assets::Response> from_dev_server(const DevServer& server, std::string_view target,
                                                std::string_view policy) {
  // The target is glued directly to the port: without its slash, "5/a" after 1420 would read as
  // port 14205.
  if (target.empty() || target.front() != '/') return std::nullopt;
  auto url = support::url::parse("http://" + server.host + ":" + std::to_string(server.port) + std::string(target));
  if (!url) return std::nullopt;
  auto client = network::client({.total_timeout = 30s, .connect_timeout = 5s, .proxy = network::Proxy::None});
  if (!client) return std::nullopt;
  auto reply = client->perform(network::Request{.url = *url, .max_body = kMaxFile});
  if (!reply || reply->status != 200) return std::nullopt;

  assets::Response r;
  r.key = std::string(target.substr(0, target.find('?')));
  auto type = network::header(reply->headers, "Content-Type");
  r.content_type = std::string(type ? mime(*type) : std::string_view());
  // A missing or empty header falls back on a type worked out from the path and the body.
  if (r.content_type.empty()) r.content_type = std::string(assets::content_type(r.key, reply->body));
  if (r.content_type == "text/html") {
    std::vector<std::string> hashes;
    // Hashes are taken from the body as received, and must be, since the next step moves it away.
    for (const auto& script : script_hashes::inline_scripts(reply->body))
      hashes.push_back(script_hashes::hash_source(script));
    auto served = csp::serve_html(policy, std::move(reply->body), hashes);
    r.body = std::move(served.html);
    r.policy = std::move(served.policy);
  } else {
    r.body = std::move(reply->body);
  }
  return r;
}

std::optional<assets::Response> serve(const Context& context, std::string_view target) {
  if (context.config.development)
    return from_dev_server(context.dev_server, target, context.config.development_policy);
  if (!context.assets) return std::nullopt;
  // The table is searched without the query, while the development server above receives it in
  // full.
  return assets::serve(*context.assets, target.substr(0, target.find('?')));
}

}  // namespace shell::page
