// brantover-fake-backend: the demo backend on a loopback port, for running the launcher
// by hand. Serves until it is interrupted, with a game release signed by the test
// release key whose Java is the fake one (so the game starts and runs as long as the
// launcher does), the launcher feed of this build's version, and the demo player's skin.
//   brantover-fake-backend [--host 127.0.0.1] [--port 47600] [--tls DIR] [--textures]
// --tls DIR serves https with DIR/server.pem and DIR/server.key (the build's test
// authority issued them; the demo launcher trusts it). --textures serves the skin from
// the demo texture host too, which is this fake on 127.0.0.1:443.
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/backend/demo_world.hpp"
#include "support/game_release.hpp"

namespace {

// Whether this process may listen on 127.0.0.1:`port` now (a privileged port needs root
// or the capability); asked first because the fake waits for a busy port to come free.
bool may_listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 47600;
  std::string tls;
  bool textures = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--tls" && i + 1 < argc) {
      tls = argv[++i];
    } else if (a == "--textures") {
      textures = true;
    } else {
      std::fprintf(stderr, "usage: %s [--host ADDRESS] [--port N] [--tls DIR] [--textures]\n", argv[0]);
      return 2;
    }
  }
  if (host.rfind("127.", 0) != 0) {
    std::fprintf(stderr, "the fake backend listens on loopback addresses only\n");
    return 2;
  }
  if (textures && tls.empty()) {
    std::fprintf(stderr, "the texture host speaks https only: --textures needs --tls\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  testing_support::FakeBackend fake;
  std::string origin;
  try {
    if (tls.empty()) {
      port = fake.listen_http("demo", host, port);
      origin = "http://" + host + ":" + std::to_string(port);
    } else {
      auto identity = testing_support::load_identity(tls + "/server.pem", tls + "/server.key");
      port = fake.listen_https("demo", identity, host, port);
      origin = "https://" + host + ":" + std::to_string(port);
      // Skin URLs name no port: the texture host is reached on 443, which may need root.
      if (textures && may_listen(443)) {
        fake.listen_https("textures", identity, "127.0.0.1", 443);
      } else if (textures) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:443 for the demo texture host: profiles show no skin\n");
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  testing_support::install_demo_world(fake, origin, BRANTOVER_DEMO_TEXTURE_HOST);
  testing_support::install_demo_release(fake, origin);
  std::printf("fake backend on %s/\n", origin.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  fake.stop();
  return 0;
}
