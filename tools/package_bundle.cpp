// brantover-package: makes the application folder and the installer archive of a
// launcher executable.
//   brantover-package EXECUTABLE VERSION IDENTIFIER OUT [RESOURCE...]
#include <cstdio>
#include <filesystem>
#include <string>

#include "packaging/bundle.hpp"
#include "support/files.hpp"

// Builds OUT from nothing: reads the resources, deletes OUT, stages the sealed application folder
// there and zips it beside itself, then prints both paths. Exit code 2 means wrong usage, 1 a
// failed step.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s EXECUTABLE VERSION IDENTIFIER OUT [RESOURCE...]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  packaging::Bundle bundle{argv[1], argv[2], argv[3], {}};
  fs::path out = argv[4];
  for (int i = 5; i < argc; ++i) {
    auto bytes = support::files::read(argv[i]);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    bundle.resources.emplace_back(fs::path(argv[i]).filename().string(), *bytes);
  }
  // Everything in OUT goes, so EXECUTABLE must not lie in it. The resources are in memory by now,
  // and an unreadable one has ended the run with the old output intact.
  std::error_code ec;
  fs::remove_all(out, ec);
  auto app = packaging::stage(bundle, out);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  if (auto z = packaging::zip(out, out / packaging::kArchiveName); !z) {
    std::fprintf(stderr, "%s\n", z.error().c_str());
    return 1;
  }
  std::printf("%s\n%s\n", app->c_str(), (out / packaging::kArchiveName).c_str());
  return 0;
}
