// The page's capability: which built-in shell operations each window may call. The
// launcher's own commands need no entry.
#pragma once

#include <span>
#include <string_view>

namespace shell::permissions {

inline constexpr std::string_view kMainWindow = "main";

struct Group {
  std::string_view name;
  std::span<const std::string_view> operations;
};

// Every operation granted to the window "main", by group.
std::span<const Group> granted();

// True when `window` may call `operation`.
bool allowed(std::string_view window, std::string_view operation);

}  // namespace shell::permissions
