#include "support/sha256.hpp"

#include <openssl/evp.h>

namespace support::sha256 {

Digest digest(std::string_view bytes) {
  Digest out{};
  unsigned int size = 0;
  // EVP_Digest only fails on allocation failure, which the rest of the program does not survive either.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

std::string hex(const Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string hex(std::string_view bytes) { return hex(digest(bytes)); }

}  // namespace support::sha256
