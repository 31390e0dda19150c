// SHA-256 (OpenSSL EVP, which uses the CPU's SHA instructions) and strict Ed25519
// (libsodium), shared by both updaters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace support::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. A failure of the library makes finish() return nothing.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  std::optional<Digest> finish();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_;
};

// Lowercase hexadecimal.
std::string hex(std::span<const std::uint8_t> bytes);
// Fills `out` from exactly 2 * out.size() lowercase hexadecimal digits; false (and `out`
// unspecified) for any other text.
bool unhex(std::string_view text, std::span<std::uint8_t> out);
std::string sha256_hex(std::string_view bytes);

// MD5, only for name-based identifiers that other programs compute the same way.
std::array<std::uint8_t, 16> md5(std::string_view bytes);

// True when the 32 bytes decompress to a point of the curve (any order, the sign bit
// and a y at or above the field prime as the usual decoder takes them).
bool ed25519_point(std::span<const std::uint8_t, 32> key);

// Strict verification: non-canonical S, small-order or non-canonical keys and R, and a
// recomputed R that differs in encoding are all refused.
bool ed25519_verify(std::span<const std::uint8_t, 64> signature, std::string_view message,
                    std::span<const std::uint8_t, 32> key);

}  // namespace support::crypto
