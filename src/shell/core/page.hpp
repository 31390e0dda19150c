// The page's files as the web view gets them for each build kind: a production build
// serves the embedded table under the production policy; a development build passes
// the development server's files through under the development policy, so both kinds
// run the page inside the same fence.
#pragma once

#include <optional>
#include <string_view>

#include "shell/core/assets.hpp"
#include "shell/core/context.hpp"

namespace shell::page {

// `target` is the request's path with its query ("/", "/src/main.tsx?t=1", ...).
// Nothing when no file answers. A development build blocks on the server: call it off
// the main thread there.
std::optional<assets::Response> serve(const Context& context, std::string_view target);

// One file of the development server; an HTML answer gets `policy` with the hash
// sources of its inline scripts (and nonces for its placeholders), as the build gives
// the embedded pages. Nothing unless the server answers 200.
std::optional<assets::Response> from_dev_server(const DevServer& server, std::string_view target,
                                                std::string_view policy);

}  // namespace shell::page
