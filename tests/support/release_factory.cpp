/*
 * Builds releases whose manifest, objects and signature agree, and signs manifests for releases
 * and for launcher updates with two separate key pairs. Both pairs grow from fixed seeds, so keys
 * and signatures are the same in every run. make_release() hashes each file, lists it, stores its
 * bytes under that hash and signs at the end; a manifest changed later needs sign() again.
 */
#include "support/release_factory.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "support/canonical.hpp"
#include "support/crypto.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {
namespace {

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

KeyPair seeded(std::string_view seed) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  // The call below reads exactly this many bytes and has no length parameter to check against.
  if (seed.size() != crypto_sign_SEEDBYTES) throw std::runtime_error("test seed of the wrong size");
  KeyPair p{};
  crypto_sign_seed_keypair(p.pk, p.sk, reinterpret_cast<const unsigned char*>(seed.data()));
  return p;
}

const KeyPair& test_key() {
  // Made on first use and then shared; if seeded() throws, the next call tries again.
  static const KeyPair pair = seeded(kReleaseSeed);
  return pair;
}

const KeyPair& update_key() {
  static const KeyPair pair = seeded(kUpdateSeed);
  return pair;
}

std::string sign_with(const KeyPair& pair, const support::json::Value& manifest) {
  // The signature covers the canonical form, so a checker has to bring the manifest into that same
  // form before verifying.
  std::string bytes = support::canonical::bytes(manifest);
  unsigned char sig[crypto_sign_BYTES];
  // The length output is not needed: a detached signature always has crypto_sign_BYTES bytes.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pair.sk);
  return support::crypto::hex(sig);
}

update::Key public_half(const KeyPair& pair) {
  update::Key key{};
  // Copies as many bytes as update::Key holds, so that type must not be larger than the public
  // key.
  std::memcpy(key.data(), pair.pk, key.size());
  return key;
}

}  // namespace

std::string sign_manifest(const support::json::Value& manifest) { return sign_with(test_key(), manifest); }

update::Key release_public_key() { return public_half(test_key()); }

std::string sign_update_manifest(const support::json::Value& manifest) { return sign_with(update_key(), manifest); }

update::Key update_public_key() { return public_half(update_key()); }

std::string object_url(std::string_view origin, std::string_view sha256) {
  return std::string(origin) + std::string(update::kObjectsPrefix) + std::string(sha256);
}

Release& Release::sign() {
  signature = sign_manifest(manifest);
  return *this;
}

update::ReleaseSettings Release::settings() const {
  // Adds the slash itself, so the origin is expected without one at its end.
  auto url = support::url::parse(origin + "/" + std::string(kReleaseChannelPath));
  if (!url) throw std::runtime_error("bad test origin " + origin);
  return {*url, release_public_key()};
}

void Release::write_to(const std::filesystem::path& dir) const {
  write_file(dir / kReleaseChannelPath, envelope_bytes());
  // Each object's file name is its hash, in the folder layout of a static server.
  for (const auto& [sha, bytes] : objects) write_file(dir / "releases" / "objects" / sha, bytes);
}

Release make_release(std::string origin, const std::vector<ReleaseFile>& files, std::string version,
                     std::uint64_t sequence) {
  using support::json::Value;
  Release r;
  // Moved first because the object URLs in the loop are built from r.origin.
  r.origin = std::move(origin);
  Value entries = Value::array();
  for (const ReleaseFile& f : files) {
    std::string sha = support::crypto::sha256_hex(f.bytes);
    entries.push_back(Value{{"path", f.path},
                            {"size", f.bytes.size()},
                            {"sha256", sha},
                            {"url", object_url(r.origin, sha)},
                            {"mode", f.mode}});
    // Two files with equal bytes give two manifest entries but one object, since both have the
    // same hash and URL.
    r.objects[sha] = f.bytes;
  }
  r.manifest = Value{{"schemaVersion", 1u},
                     {"version", std::move(version)},
                     {"sequence", sequence},
                     {"platform", "macos-aarch64"},
                     {"minecraftVersion", "1.21.1"},
                     {"neoForgeVersion", "21.1.251"},
                     {"files", std::move(entries)}};
  // Comes last, as the signature must cover the finished manifest.
  r.sign();
  return r;
}

}  // namespace testing_support
