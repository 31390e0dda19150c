// A throw-away certificate authority made at test time: one server certificate for the
// test host names and loopback addresses, and one for the same names from a second,
// untrusted authority. Keys live in memory only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct Identity {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// A server identity from PEM files (the build's own test authority issued it).
Identity load_identity(const std::string& cert_file, const std::string& key_file);

class TestPki {
 public:
  // Names of the server certificates: DNS names and IP addresses.
  static const std::vector<std::string>& names();

  TestPki();
  const std::string& ca_pem() const { return ca_pem_; }  // the authority clients trust
  const Identity& server() const { return server_; }     // issued by that authority
  const Identity& stranger() const { return stranger_; } // same names, another authority

 private:
  std::string ca_pem_;
  Identity server_;
  Identity stranger_;
};

}  // namespace testing_support
