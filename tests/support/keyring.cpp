/*
 * Runs the desktop's own command-line tools to read, fill, lock and unlock a keyring, and starts a
 * private message bus for tests that need one without a keyring. Most helpers turn a failing exit
 * code into an exception; the look-up returns nullopt and the count does not look at it.
 */
#include "support/keyring.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::optional<std::string> keyring_lookup(const std::string& service, const std::string& account) {
  auto r = run_command({"secret-tool", "lookup", "service", service, "account", account});
  // Any failure of the tool ends up as nullopt, not just a missing item. The output is returned
  // untrimmed.
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

void keyring_plant(const std::string& service, const std::string& account, const std::string& value) {
  // The value goes in through standard input, which is where `secret-tool store` reads the secret
  // from.
  auto r = run_command({"secret-tool", "store", "--label=planted", "service", service, "account", account},
                       value);
  if (r.exit_code != 0) throw std::runtime_error("secret-tool store failed");
}

int keyring_count(const std::string& service, const std::string& account) {
  // Without `--all` the search stops at the first match and duplicates would go unnoticed.
  auto r = run_command({"secret-tool", "search", "--all", "service", service, "account", account});
  std::istringstream lines(r.out);
  std::string line;
  int n = 0;
  // Each item found is headed by its path in brackets, so those lines are counted; no output gives
  // 0.
  while (std::getline(lines, line))
    if (line.starts_with("[")) ++n;
  return n;
}

void keyring_lock() {
  auto r = run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/collection/login']"});
  if (r.exit_code != 0) throw std::runtime_error("locking the keyring failed");
}

void keyring_unlock() {
  const char* password = std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD");
  if (!password) throw std::runtime_error("not running under with-keyring");
  // A fresh daemon takes over the bus name and opens the login keyring with the password.
  auto r = run_command({"gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"}, password);
  if (r.exit_code != 0) throw std::runtime_error("unlocking the keyring failed");
}

EmptyBus::EmptyBus() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/brantover-bus.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  {
    // The inner block closes the stream, so the whole file is on disk before the daemon reads it.
    std::ofstream conf(dir_ + "/bus.conf");
    conf << "<busconfig><type>session</type><listen>unix:dir=" << dir_ << "</listen>"
         << "<auth>EXTERNAL</auth><policy context=\"default\">"
         << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         << "<allow own=\"*\"/></policy></busconfig>\n";
  }
  // With `--fork` the command returns while the daemon runs on; its address and then its pid
  // arrive on standard output.
  auto r = run_command({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--fork", "--print-address=1",
                        "--print-pid=1"});
  std::istringstream out(r.out);
  out >> address_ >> pid_;
  if (r.exit_code != 0 || address_.empty() || pid_ <= 0) throw std::runtime_error("dbus-daemon failed");
}

EmptyBus::~EmptyBus() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testing_support
