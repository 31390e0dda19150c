// update-candidate: the executable of a new application folder that misbehaves at its
// confirmation, for the rollback tests. Its folder's Contents/Resources decide:
//   ready-text   written to the job's `ready` when present
//   exit         present: it ends at once; otherwise it waits until it is killed
#include <unistd.h>

#include <string>

#include "self_update/files.hpp"
#include "self_update/ready.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto own = support::process::own_executable();
  if (!own || argc < 2) return 0;
  std::string arg = argv[1];
  if (!arg.starts_with(self_update::kReadySwitch)) return 0;
  fs::path job = arg.substr(self_update::kReadySwitch.size());
  fs::path resources = own->parent_path().parent_path() / "Resources";
  if (auto text = support::files::read(resources / "ready-text"))
    (void)support::files::replace(job / "ready.tmp", job / self_update::kReadyFile, *text);
  if (fs::exists(resources / "exit")) return 0;
  for (;;) ::pause();
}
