#include "meshca/keywrap.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/crypto.h"
#include "meshca/testing_util.h"

namespace velnor::meshca {
namespace {

using catest::Message;
const std::string kPEM = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIB\n-----END EC PRIVATE KEY-----\n";
const std::string kKEK = Base64Encode(std::string(32, '\x07'));
const std::string kOtherKEK = Base64Encode(std::string(32, '\x08'));


// Blobs written outside this code (Python's cryptography package and
// libargon2, fixed salt and nonce): they must keep reading back, or keys
// stored by earlier installs become unreadable.
constexpr std::string_view kGoldenV3 = "enc:v3:AAECAwQFBgcICQoLDA0OD2RlZmdoaWprbG1ub59Dtep4Xc4A24nBBeGY5cd++IEhRRyMvnpg2QACsa66USpJIgm+rGHp4Ujm/Ox4f4EDmFqXUcDUZ9EoPEdngam9Oy8kJW5MiOe85wXIm1A5e4TK2NFSTg==";
constexpr std::string_view kGoldenV2 = "enc:v2:AAECAwQFBgcICQoLDA0OD2RlZmdoaWprbG1ub0pyrekRChUJNFdF3Z2ub0KJPB0luEuUlZg+i6bbNsaiKASwHLum8ZnpYBiViUudV+BEBR73rplyNdAboio3f8fzSfEkKEMmm/71MHnqqZBI/h/DfCFD/Q==";
constexpr std::string_view kGoldenV1 = "enc:v1:ZGVmZ2hpamtsbW5vvCc+9mBXynjXz8ksR6Te2RLC7OgIxeHt+TFft+/CAOoHNyyjG6ERflk35e+TAeMrDi8A1OC9Feh7ArVCPz3fvu69HktO8MGk5rP7qG8i8ArvoA9SS7bH";
constexpr std::string_view kGoldenToken = "golden-api-token";

TEST(KeyWrapTest, StoredFormsStillReadBack) {
  EXPECT_EQ(*DecryptCAKeyV3(kGoldenV3, kKEK), kPEM);
  EXPECT_EQ(*DecryptCAKey(kGoldenV2, kGoldenToken), kPEM);
  EXPECT_EQ(*DecryptCAKey(kGoldenV1, kGoldenToken), kPEM);
}

TEST(KeyWrapTest, V3RoundTrip) {
  auto a = EncryptCAKeyV3(kPEM, kKEK);
  auto b = EncryptCAKeyV3(kPEM, kKEK);
  ASSERT_TRUE(a && b) << Message(a);
  EXPECT_TRUE(a->starts_with("enc:v3:"));
  EXPECT_NE(*a, *b);  // fresh salt and nonce
  EXPECT_EQ(*DecryptCAKeyV3(*a, kKEK), kPEM);
  EXPECT_EQ(*DecryptCAKeyV3(*b, kKEK), kPEM);
  // The prefix may be missing; line breaks inside the payload are skipped.
  EXPECT_EQ(*DecryptCAKeyV3(a->substr(7), kKEK), kPEM);
  std::string broken = *a;
  broken.insert(20, "\r\n");
  EXPECT_EQ(*DecryptCAKeyV3(broken, kKEK), kPEM);

  // Nothing to wrap, or nothing to wrap with: the input comes back as is.
  EXPECT_EQ(*EncryptCAKeyV3(kPEM, ""), kPEM);
  EXPECT_EQ(*EncryptCAKeyV3("", kKEK), "");
}

// A derivation started ahead serves one call, under its own KEK and salt,
// and changes no blob: what is wrapped with one reads back without it, and
// what was wrapped before reads back with one.
TEST(KeyWrapTest, DerivationsAheadServeOneCallEach) {
  auto salt = [](const std::string& blob) { return Base64Decode(blob.substr(7))->substr(0, 16); };
  DeriveV3Ahead(kKEK, "");
  DeriveV3Ahead(kKEK, kGoldenV3);
  DeriveV3Ahead(kOtherKEK, kGoldenV3);
  DeriveV3Ahead("a_b=", "");            // not a KEK
  DeriveV3Ahead(kKEK, "enc:v3:AAAA");  // no room for a salt
  EXPECT_EQ(testing::PendingV3Ahead(), 3u);

  auto a = EncryptCAKeyV3(kPEM, kKEK);
  EXPECT_EQ(testing::PendingV3Ahead(), 2u);
  auto b = EncryptCAKeyV3(kPEM, kKEK);
  ASSERT_TRUE(a && b) << Message(a) << Message(b);
  EXPECT_NE(salt(*a), salt(*b));

  EXPECT_EQ(*DecryptCAKeyV3(kGoldenV3, kKEK), kPEM);
  EXPECT_EQ(testing::PendingV3Ahead(), 1u);
  EXPECT_EQ(*DecryptCAKeyV3(kGoldenV3, kKEK), kPEM);  // derived again
  // The one for the other KEK is taken by its own KEK only, and opens nothing.
  EXPECT_TRUE(Message(DecryptCAKeyV3(*a, kOtherKEK)).starts_with("decrypt v3: "));
  EXPECT_EQ(testing::PendingV3Ahead(), 1u);
  EXPECT_TRUE(Message(DecryptCAKeyV3(kGoldenV3, kOtherKEK)).starts_with("decrypt v3: "));
  EXPECT_EQ(testing::PendingV3Ahead(), 0u);

  DeriveV3Ahead(kKEK, "");
  DropV3Ahead();
  EXPECT_EQ(testing::PendingV3Ahead(), 0u);
  EXPECT_EQ(*DecryptCAKeyV3(*a, kKEK), kPEM);
  EXPECT_EQ(*DecryptCAKeyV3(*b, kKEK), kPEM);
}

TEST(KeyWrapTest, V3Failures) {
  auto blob = *EncryptCAKeyV3(kPEM, kKEK);
  std::string salt_and_nonce_27 = "enc:v3:" + Base64Encode(std::string(27, 'x'));
  std::string salt_and_nonce_28 = "enc:v3:" + Base64Encode(std::string(28, 'x'));
  struct Case {
    const char* name;
    std::string blob, kek, want;
  } cases[] = {
      {"no kek", blob, "", "kek required for v3 decryption"},
      {"kek of 31 bytes", blob, Base64Encode(std::string(31, 'k')), "kek must be 32 bytes, got 31"},
      {"url-safe kek", blob, std::string(43, '-') + "=", "decode kek: illegal base64 data at input byte 0"},
      {"payload not base64", "enc:v3:****", kKEK, "base64 decode: illegal base64 data at input byte 0"},
      {"27 bytes", salt_and_nonce_27, kKEK, "ciphertext too short"},
      {"28 bytes", salt_and_nonce_28, kKEK, "decrypt v3: cipher: message authentication failed"},
      {"other kek", blob, kOtherKEK, "decrypt v3: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = DecryptCAKeyV3(c.blob, c.kek);
    EXPECT_EQ(Message(r), c.want) << c.name;
  }
  EXPECT_EQ(Message(EncryptCAKeyV3(kPEM, Base64Encode(std::string(31, 'k')))), "kek must be 32 bytes, got 31");
  EXPECT_EQ(Message(EncryptCAKeyV3(kPEM, "a_b=")), "decode kek: illegal base64 data at input byte 1");
}

TEST(KeyWrapTest, LegacyForms) {
  auto v2 = EncryptCAKey(kPEM, "token");
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->starts_with("enc:v2:"));
  EXPECT_NE(*v2, *EncryptCAKey(kPEM, "token"));
  EXPECT_EQ(*DecryptCAKey(*v2, "token"), kPEM);
  EXPECT_EQ(*EncryptCAKey(kPEM, ""), kPEM);

  struct Case {
    const char* name;
    std::string stored, token, want_pem, want_err;
  } cases[] = {
      {"clear pem", kPEM, "token", kPEM, ""},
      {"short text", "enc:v", "", "enc:v", ""},
      {"v2 wrong token", *v2, "other", "", "decrypt v2: cipher: message authentication failed"},
      {"v2 blank token", *v2, "", "", "decrypt v2: cipher: message authentication failed"},
      {"v2 too short", "enc:v2:" + Base64Encode(std::string(27, 'x')), "token", "", "ciphertext too short"},
      {"v1 without token", std::string(kGoldenV1), "", "", "api token required to decrypt ca key"},
      {"v1 too short", "enc:v1:" + Base64Encode(std::string(11, 'x')), "t", "", "ciphertext too short"},
      {"v1 wrong token", std::string(kGoldenV1), "t", "", "decrypt v1: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = DecryptCAKey(c.stored, c.token);
    EXPECT_EQ(Message(r), c.want_err) << c.name;
    if (r) {
      EXPECT_EQ(*r, c.want_pem) << c.name;
    }
  }
  auto v3 = DecryptCAKey(*EncryptCAKeyV3(kPEM, kKEK), "token");
  ASSERT_FALSE(v3);
  EXPECT_NE(v3.error().message().find("DecryptCAKeyV3"), std::string::npos);
  EXPECT_NE(v3.error().message().find("/etc/velnor/coordinator.kek"), std::string::npos);
}

}  // namespace
}  // namespace velnor::meshca
