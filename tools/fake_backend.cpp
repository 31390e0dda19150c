// brantover-fake-backend: the demo backend on a loopback port, for running the launcher
// by hand. Serves plain HTTP until it is interrupted, with a small game release signed
// by the test release key (scripts/run builds the demo launcher to trust it).
//   brantover-fake-backend [--host 127.0.0.1] [--port 47600]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "support/backend/demo_world.hpp"
#include "support/backend/objects.hpp"
#include "support/release_factory.hpp"

namespace {

// A few files, one of them large enough for the download to show its progress.
void serve_demo_release(testing_support::FakeBackend& fake, testing_support::ObjectStore& objects,
                        const std::string& origin) {
  using testing_support::ReleaseFile;
  auto release = testing_support::make_release(
      origin, {{"launch.json", R"({"schemaVersion":1})"},
               {"libraries/demo/demo-library.jar", testing_support::pattern_bytes(8 * 1024 * 1024, 7)},
               {"instances/alpha/config/demo.toml", "demo = true\n", "seed"},
               {"instances/alpha/mods/demo-mod.jar", testing_support::pattern_bytes(256 * 1024, 3)},
               {"runtime/java-21/bin/java", "#!/bin/sh\necho 'the demo release has no Java' >&2\nexit 1\n"}},
      "alpha-demo-1");
  for (const auto& [sha, bytes] : release.objects) objects.add(bytes);
  fake.reply("GET", "/" + std::string(testing_support::kReleaseChannelPath),
             testing_support::Reply::json(200, release.envelope_bytes()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 47600;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--host ADDRESS] [--port N]\n", argv[0]);
      return 2;
    }
  }
  if (host.rfind("127.", 0) != 0) {
    std::fprintf(stderr, "the fake backend listens on loopback addresses only\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  testing_support::FakeBackend fake;
  testing_support::ObjectStore objects;
  testing_support::install_demo_world(fake);
  objects.serve(fake);
  try {
    port = fake.listen_http("demo", host, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  serve_demo_release(fake, objects, "http://" + host + ":" + std::to_string(port));
  std::printf("fake backend on http://%s:%d/\n", host.c_str(), port);
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  fake.stop();
  return 0;
}
