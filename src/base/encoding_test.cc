/*
 * Checks the codecs against fixed pairs in both directions, then against input they must reject.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(EncodingTest, Base64Forms) {
  struct Case { std::string in, std, url, raw; };
  // The bytes FB FF produce the values 62 and 63, where the two alphabets differ.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xFB\xFF", "+/8=", "-_8", "+/8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    EXPECT_EQ(Base64RawEncode(c.in), c.raw);
    EXPECT_EQ(*Base64Decode(c.std), c.in);
    EXPECT_EQ(*Base64URLDecode(c.url), c.in);
    EXPECT_EQ(*Base64RawDecode(c.raw), c.in);
  }
  // In order: missing padding, too much padding, a length not divisible by four, and nonzero
  // trailing bits.
  for (const char* bad : {"Zg", "Z===", "Zm9v!", "Zh=="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(EncodingTest, Hex) {
  // The explicit length keeps the leading zero byte from ending the string.
  EXPECT_EQ(HexEncode(std::string("\x00\xAB\x7F", 3)), "00ab7f");
  EXPECT_EQ(*HexDecode("00AB7f"), std::string("\x00\xAB\x7F", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace velnor
