/*
 * Wraps OpenSSL's digests and big numbers and libsodium's signature check behind small functions
 * that report failure by value. A Sha256 object carries its OpenSSL context and one success flag
 * from construction through update to finish, so a caller checks just the final result. sha256_hex
 * runs that whole path and turns the digest into text with hex. The algorithm handle and
 * libsodium's start-up are function-local statics, set up on first use and shared by later calls.
 */
#include "support/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

namespace support::crypto {
namespace {

// Fetched once: OpenSSL 3 looks the algorithm up, under a lock, on every implicit use.
const EVP_MD* sha256_md() {
  // Kept for the life of the process and not freed. A failed fetch is remembered too, as a null
  // that the Sha256 constructor turns into ok_ = false.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

bool sodium_ready() {
  // sodium_init gives 0 on first success, 1 when already initialised and -1 on failure, hence the
  // test against 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // From here on ok_ can go from true to false but not back, so one failed step makes finish()
  // return nothing.
  ok_ = ctx_ && sha256_md() && EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece is skipped, so a null pointer with size 0 does not reach the library and leaves
  // the digest unchanged.
  if (ok_ && size) ok_ = EVP_DigestUpdate(ctx_, data, size) == 1;
}

std::optional<Digest> Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
    ok_ = false;
    return std::nullopt;
  }
  // Finalising uses up the context; with the flag cleared, a later update does nothing and a
  // second finish returns nothing.
  ok_ = false;  // one digest per object
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

bool unhex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  // One look-up per digit and no branch per byte: every manifest entry's digest is
  // decoded on every pass.
  static constexpr auto nibbles = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
    return t;
  }();
  // Collects the sign of each look-up: a character that is no digit gives -1, and once OR-ed in,
  // the sign bit stays set. For "a0" the look-ups are 10 and 0, the byte is 160 and bad stays
  // non-negative.
  int bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = nibbles[static_cast<unsigned char>(text[2 * i])];
    int low = nibbles[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= high | low;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bad >= 0;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  auto d = h.finish();
  // Empty text means the library failed; the digest of empty input still has 64 digits.
  return d ? hex(*d) : std::string();
}

std::array<std::uint8_t, 16> md5(std::string_view bytes) {
  std::array<std::uint8_t, 16> out{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_md5(), nullptr);
  return out;
}

// Decompression of an Edwards point: with y taken from the low 255 bits (reduced
// modulo p), x exists when u/v = (y^2 - 1) / (d*y^2 + 1) is a square modulo p.
bool ed25519_point(std::span<const std::uint8_t, 32> key) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), t = bn(), e = bn(), one = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !t || !e || !one) return false;
  std::uint8_t be[32];
  // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The sign
  // bit of x, the top bit of key[31], then sits in be[0] and is masked off, leaving the 255 bits
  // of y.
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  be[0] &= 0x7f;
  bool ok = BN_one(one.get()) && BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
            BN_bin2bn(be, 32, y.get()) && BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) &&
            // d = -121665 / 121666 mod p
            BN_set_word(t.get(), 121666) &&
            BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) &&
            BN_set_word(d.get(), 121665) && BN_mul(d.get(), d.get(), t.get(), ctx.get()) &&
            BN_nnmod(d.get(), d.get(), p.get(), ctx.get()) &&
            BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) &&
            BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
            BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!ok) return false;
  if (BN_is_zero(u.get())) return true;  // x = 0
  // Computes t = (u/v)^((p-1)/2) mod p. Since u is not zero here, the power is 1 for a square and
  // p-1 for a non-square.
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(t.get(), u.get(), t.get(), p.get(), ctx.get()) ||
      !BN_sub(e.get(), p.get(), one.get()) || !BN_rshift1(e.get(), e.get()) ||
      !BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get()))
    return false;
  return BN_is_one(t.get());  // Euler's criterion
}

bool ed25519_verify(std::span<const std::uint8_t, 64> signature, std::string_view message,
                    std::span<const std::uint8_t, 32> key) {
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace support::crypto
