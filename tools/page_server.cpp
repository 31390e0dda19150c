// Serves the embedded page over HTTP on 127.0.0.1, answering each path exactly as the
// launcher's custom scheme does (same lookup, content types and security policy), so a
// browser test sees the page as the launcher's web view does. Prints the port, then
// serves until standard input closes. With --no-policy it leaves out the policy header,
// as a plain web server would serve the page outside the launcher.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "shell/core/assets.hpp"
#include "shell/embedded.hpp"

int main(int argc, char** argv) {
  const bool policy = !(argc > 1 && std::string(argv[1]) == "--no-policy");
  httplib::Server server;
  server.Get(".*", [policy](const httplib::Request& request, httplib::Response& response) {
    std::string path = request.target.substr(0, request.target.find('?'));
    auto served = shell::assets::serve(shell::embedded::table(), path);
    if (!served) {
      response.status = 404;
      return;
    }
    if (policy && served->policy) response.set_header("Content-Security-Policy", *served->policy);
    response.set_header("Cache-Control", "no-store");
    response.set_content(served->body, served->content_type.c_str());
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "page-server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  serving.join();
  return 0;
}
