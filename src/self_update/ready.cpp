#include "self_update/ready.hpp"

#include <filesystem>

#include "build_settings.hpp"
#include "self_update/files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace self_update {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;

// The member `version` of an object manifest; empty for anything else.
std::string version_to_confirm(const Envelope& envelope) {
  const std::string* version = json::string_member(envelope.manifest, "version");
  return version ? *version : std::string();
}

}  // namespace

std::expected<void, std::string> launcher_update_ready(std::span<const std::string> args) {
  // 1. Who we are.
  auto own = support::process::own_executable();
  if (!own) return std::unexpected(kNoLauncher);

  // 2. The job to confirm, if any.
  const std::string* argument = nullptr;
  for (const auto& a : args)
    if (a.starts_with(kReadySwitch)) {
      argument = &a;
      break;
    }
  if (!argument) return {};
  fs::path job = argument->substr(kReadySwitch.size());

  // 3-4. A job folder of our own updater root.
  if (auto s = safe(job); !s) return s;
  auto dir = root();
  if (!dir) return std::unexpected(dir.error());
  if (!directly_in(job, *dir)) return std::unexpected(kBadJobFolder);

  // 5. Its record.
  auto text = support::files::read(job / kJobFile);
  if (!text) return std::unexpected(kNoJobRecord);
  auto record = read_job(*text);
  if (!record) return std::unexpected(kBadJobRecord);

  // 6-7. Still signed, and no step back from the receipt; approval is not asked again.
  std::string version = version_to_confirm(record->envelope);
  auto seen = receipt(*dir);
  if (!seen) return std::unexpected(seen.error());
  auto key = update_key();
  if (!key) return std::unexpected(key.error());
  auto manifest = verify_policy(record->envelope, version, *seen, *key, true);
  if (!manifest) return std::unexpected(manifest.error());

  // 8. This executable is the one installed, at the version installed.
  if (!support::files::same_path(record->target, *own) || manifest->version != config::version)
    return std::unexpected(kVersionMismatch);

  // 9. The helper waits for this.
  return bytes(job / kReadyFile, manifest->version);
}

}  // namespace self_update
