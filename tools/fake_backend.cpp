// brantover-fake-backend: the demo backend on a loopback port, for running the launcher
// by hand. Serves plain HTTP until it is interrupted, with a game release signed by the
// test release key (scripts/run builds the demo launcher to trust it) whose Java is the
// fake one, so the game starts and runs as long as the launcher does.
//   brantover-fake-backend [--host 127.0.0.1] [--port 47600]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "support/backend/demo_world.hpp"
#include "support/game_release.hpp"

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
  testing_support::install_demo_world(fake);
  try {
    port = fake.listen_http("demo", host, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  testing_support::install_demo_release(fake, "http://" + host + ":" + std::to_string(port));
  std::printf("fake backend on http://%s:%d/\n", host.c_str(), port);
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  fake.stop();
  return 0;
}
