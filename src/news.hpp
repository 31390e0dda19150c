// The news feed: fetched from the backend on every call and handed on as it came.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "support/json.hpp"

namespace news {

inline constexpr const char* kPath = "/api/launcher/news";
inline constexpr std::size_t kMaxBody = 1048576;
inline constexpr const char* kUnavailable = "Новости временно недоступны";
inline constexpr const char* kInvalidFeed = "Некорректная лента новостей";
inline constexpr const char* kInvalidEndpoint = "Invalid endpoint";

// GET of the feed (10 s, no redirects, never retried); any JSON value is returned
// unchanged.
std::expected<support::json::Value, std::string> launcher_news();

}  // namespace news
