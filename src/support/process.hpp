// Starting other programs directly (never through a shell).
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace support::process {

// Starts `program` (looked up on PATH when it has no '/') with `args` and the
// launcher's own standard streams, without waiting for it. A background thread reaps
// it. The error is the system's reason.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

}  // namespace support::process
