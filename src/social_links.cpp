/*
 * Picks the configured link for a community kind and passes it to the app's URL opener, answering
 * an unknown kind or a failed opening with an error text.
 */
#include "social_links.hpp"

#include "build_settings.hpp"

namespace social_links {

std::expected<void, std::string> open_community(shell::AppHandle& app, std::string_view kind) {
  std::string_view link;
  if (kind == "telegram") link = config::telegram_link;
  else if (kind == "discord") link = config::discord_link;
  else return std::unexpected(kUnknownKind);
  if (!app.open_url(std::string(link))) return std::unexpected(kNoBrowser);
  return {};
}

}  // namespace social_links
