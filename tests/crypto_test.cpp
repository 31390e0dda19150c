// SHA-256 and Ed25519: published vectors, and the strictness the release check needs.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <string>

#include "support/crypto.hpp"
#include "support/release_factory.hpp"

namespace {

using namespace support::crypto;

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> bytes(std::string_view h) {
  std::string b = unhex(h);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N) << h;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  std::string a(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.update(a.data(), a.size());
  auto d = h.finish();
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(*d), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Vector {
  const char* seed;
  const char* pk;
  const char* message;
  const char* signature;
};
constexpr Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  ASSERT_GE(sodium_init(), 0);
  for (const Vector& v : kRfc8032) {
    auto seed = bytes<32>(v.seed);
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    EXPECT_EQ(hex(pk), v.pk);
    std::string msg = unhex(v.message);
    auto sig = bytes<64>(v.signature);
    EXPECT_TRUE(ed25519_point(pk));
    EXPECT_TRUE(ed25519_verify(sig, msg, pk)) << v.pk;
    // Any other message, or a flipped bit of the signature, fails.
    EXPECT_FALSE(ed25519_verify(sig, msg + "x", pk));
    sig[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(sig, msg, pk));
  }
}

TEST(Ed25519, TestReleaseKeyMatchesTheTestConfiguration) {
  EXPECT_EQ(hex(testing_support::release_public_key()),
            "1823f6d22a86cbbe45c35abfb9137106f31cdfbc3d8e78a4dd645ec6cb48aa38");
}

// L, the order of the base point, little-endian.
constexpr std::array<std::uint8_t, 32> kL = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

TEST(Ed25519, NonCanonicalScalarRefused) {
  const Vector& v = kRfc8032[0];
  auto pk = bytes<32>(v.pk);
  auto sig = bytes<64>(v.signature);
  ASSERT_TRUE(ed25519_verify(sig, "", pk));
  // S + L is the same scalar modulo L; a lax verifier would accept it.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(sig, "", pk));
}

TEST(Ed25519, SmallOrderKeyAndRRefused) {
  // With the identity as key, R = B and S = 1 satisfy [S]B = R + [k]A for every
  // message: only the small-order check stops this forgery.
  auto identity = bytes<32>("0100000000000000000000000000000000000000000000000000000000000000");
  auto forged = bytes<64>(
      "5866666666666666666666666666666666666666666666666666666666666666"
      "0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(ed25519_point(identity));
  EXPECT_FALSE(ed25519_verify(forged, "any message", identity));
  // A small-order R (the identity) with an honest key.
  auto pk = bytes<32>(kRfc8032[0].pk);
  auto small_r = bytes<64>(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed25519_verify(small_r, "", pk));
  // The point of order 2 (y = -1) as key.
  auto order2 = bytes<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_TRUE(ed25519_point(order2));
  EXPECT_FALSE(ed25519_verify(forged, "any message", order2));
}

TEST(Ed25519, PointDecoding) {
  // y = 2, 7, 8 and 11 have no x on the curve; y = 3 does; y = p + 1 is a
  // non-canonical encoding of the identity, which the decoder still takes.
  for (const char* bad : {"0200000000000000000000000000000000000000000000000000000000000000",
                          "0700000000000000000000000000000000000000000000000000000000000000",
                          "0800000000000000000000000000000000000000000000000000000000000080",
                          "0b00000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_FALSE(ed25519_point(bytes<32>(bad))) << bad;
  for (const char* good : {"0300000000000000000000000000000000000000000000000000000000000000",
                           "5866666666666666666666666666666666666666666666666666666666666666",
                           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                           "0100000000000000000000000000000000000000000000000000000000000080"})
    EXPECT_TRUE(ed25519_point(bytes<32>(good))) << good;
  // Fresh key pairs always decode.
  for (int i = 0; i < 32; ++i) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    EXPECT_TRUE(ed25519_point(pk));
  }
}

}  // namespace
