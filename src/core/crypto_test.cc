/*
 * Checks key derivation against published vectors, encryption by round trip and by tampering, and
 * random bytes and comparison by their basic properties. The tests share no state and may run in
 * any order. The tampering cases compare the exact error text, so rewording that error breaks
 * them.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace velnor::core {
namespace {

// The decode result is dereferenced with no check, so h has to be valid hex; the calls here pass
// literals only.
std::string Hex(std::string_view h) { return *HexDecode(h); }

TEST(CryptoTest, HKDFMatchesRFC5869Vectors) {
  // RFC 5869 A.1 and A.3 (no salt, no info).
  auto a1 = HKDFSHA256(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), Hex("000102030405060708090a0b0c"),
                       Hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  // ASSERT, not EXPECT: the next check dereferences the result, which must not happen after a
  // failure.
  ASSERT_TRUE(a1);
  EXPECT_EQ(HexEncode(*a1),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto a3 = HKDFSHA256(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42);
  ASSERT_TRUE(a3);
  EXPECT_EQ(HexEncode(*a3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // A blank secret still derives (the caller's authentication then fails).
  auto blank = HKDFSHA256("", "salt", "info", 32);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->size(), 32u);
}

TEST(CryptoTest, GCMRoundTripAndTamper) {
  std::string key(32, 'k');
  std::string nonce(12, 'n');
  auto sealed = SealAES256GCM(key, nonce, "secret pem");
  ASSERT_TRUE(sealed);
  // GCM does not pad, so the 10 bytes of "secret pem" give 10 + 16 = 26 bytes.
  EXPECT_EQ(sealed->size(), 10 + kGCMTagSize);
  EXPECT_EQ(*OpenAES256GCM(key, nonce, *sealed), "secret pem");
  EXPECT_EQ(*OpenAES256GCM(key, nonce, *SealAES256GCM(key, nonce, "")), "");

  // "tag only" is long enough to hold a tag, but that tag was computed over 10 bytes of ciphertext
  // and cannot match none.
  struct Case {
    const char* name;
    std::string key, nonce, sealed;
  } cases[] = {
      {"wrong key", std::string(32, 'x'), nonce, *sealed},
      {"flipped byte", key, nonce, std::string(1, static_cast<char>((*sealed)[0] ^ 1)) + sealed->substr(1)},
      {"shorter than tag", key, nonce, sealed->substr(0, 15)},
      {"tag only", key, nonce, sealed->substr(sealed->size() - kGCMTagSize)},
  };
  for (const auto& c : cases) {
    auto r = OpenAES256GCM(c.key, c.nonce, c.sealed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed") << c.name;
  }
  // Key and nonce are each one byte short of the required 32 and 12.
  EXPECT_FALSE(SealAES256GCM(std::string(31, 'k'), nonce, "x"));
  EXPECT_FALSE(SealAES256GCM(key, std::string(11, 'n'), "x"));
}

TEST(CryptoTest, RandomAndCompare) {
  auto a = RandomBytes(16);
  auto b = RandomBytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace velnor::core
