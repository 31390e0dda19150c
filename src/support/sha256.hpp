// SHA-256 through OpenSSL's EVP interface (it uses the CPU's SHA instructions).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace support::sha256 {

using Digest = std::array<std::uint8_t, 32>;

Digest digest(std::string_view bytes);
// 64 lowercase hexadecimal digits.
std::string hex(const Digest& digest);
std::string hex(std::string_view bytes);

}  // namespace support::sha256
