/*
 * Makes X.509 certificates with OpenSSL, or loads one with its key from PEM files, and hands out
 * the pair under shared ownership. Issuing creates a self-signed P-256 authority and then a server
 * certificate signed by it; the authority's key is released when issuing returns, so nothing
 * further can be signed with it. The constructor does this twice but keeps the PEM of the first
 * authority only, so a client given that PEM can verify one identity and not the other, although
 * both carry the same names.
 */
#include "support/backend/pki.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace testing_support {

namespace {

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  return {key, EVP_PKEY_free};
}

// The values "hash" and "keyid" are computed from the certificates in the context, so the public
// key must already be set on `cert`. X509_add_ext stores a copy, which is why the extension is
// freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed certificate; `issuer_key` must then be the certificate's own
// key.
std::shared_ptr<X509> new_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                               bool ca, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour back keeps the certificate valid for a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  // The subject identifier goes first, because a self-signed certificate's authority identifier is
  // looked up in that very extension.
  add_ext(cert, signer, NID_subject_key_identifier, "hash");
  add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const auto& n : TestPki::names()) {
      if (!san.empty()) san += ",";
      san += (n.find_first_not_of("0123456789.") == std::string::npos ? "IP:" : "DNS:") + n;
    }
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  return {cert, X509_free};
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// The server certificate takes the next serial: 1000 for the authority gives 1001 for the server.
Identity issue(const std::string& authority, long serial, std::string* ca_pem) {
  auto ca_key = new_key();
  auto ca = new_cert(authority, ca_key.get(), nullptr, ca_key.get(), true, serial);
  if (ca_pem) *ca_pem = pem(ca.get());
  auto key = new_key();
  auto cert = new_cert("brantover test server", key.get(), ca.get(), ca_key.get(), false, serial + 1);
  return {cert, key};
}

}  // namespace

Identity load_identity(const std::string& cert_file, const std::string& key_file) {
  auto read = [](const std::string& file, auto reader) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) throw std::runtime_error("cannot open " + file);
    auto* value = reader(f, nullptr, nullptr, nullptr);
    // Closed before the result is checked, so a failed parse leaves no open file.
    std::fclose(f);
    if (!value) throw std::runtime_error("no PEM object in " + file);
    return value;
  };
  return {std::shared_ptr<X509>(read(cert_file, PEM_read_X509), X509_free),
          std::shared_ptr<EVP_PKEY>(read(key_file, PEM_read_PrivateKey), EVP_PKEY_free)};
}

const std::vector<std::string>& TestPki::names() {
  static const std::vector<std::string> kNames{"api.brantover.test", "other.brantover.test",
                                               "textures.brantover.test", "localhost",
                                               "127.0.0.1", "127.0.0.2", "127.0.0.3"};
  return kNames;
}

TestPki::TestPki() {
  server_ = issue("BRANTOVER Test Authority", 1000, &ca_pem_);
  stranger_ = issue("Unrelated Test Authority", 2000, nullptr);
}

}  // namespace testing_support
