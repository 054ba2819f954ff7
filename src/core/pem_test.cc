#include "core/pem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"

namespace velnor::core {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

struct CertSpec {
  EVP_PKEY* key = nullptr;
  std::string cn = "Velnor Mesh CA";
  Time not_before = Time::Date(2026, 1, 1);
  std::optional<std::string> skid{};  // nullopt: no Subject Key Identifier
  long serial = 1;
};

// A self-signed certificate, DER.
std::string MakeCert(const CertSpec& spec) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  ASN1_TIME_set(X509_getm_notBefore(x), spec.not_before.Unix());
  ASN1_TIME_set(X509_getm_notAfter(x), spec.not_before.Unix() + 86400 * 365);
  X509_set_pubkey(x, spec.key);
  if (spec.skid) {
    ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(oct, reinterpret_cast<const unsigned char*>(spec.skid->data()),
                          static_cast<int>(spec.skid->size()));
    X509_add1_ext_i2d(x, NID_subject_key_identifier, oct, 0, X509V3_ADD_DEFAULT);
    ASN1_OCTET_STRING_free(oct);
  }
  X509_sign(x, spec.key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

std::string Pem(const std::string& der) { return EncodePEM("CERTIFICATE", der); }

class PEMBundleTest : public ::testing::Test {
 protected:
  KeyPtr key1_ = NewKey(), key2_ = NewKey();
  std::string a_ = MakeCert({.key = key1_.get(), .cn = "A", .skid = "skid-a"});
  std::string a_renewed_ = MakeCert({.key = key1_.get(), .cn = "A renewed", .not_before = Time::Date(2026, 2, 1),
                                     .skid = "skid-a", .serial = 2});
  std::string b_ = MakeCert({.key = key2_.get(), .cn = "B", .not_before = Time::Date(2026, 3, 1), .skid = "skid-b"});
  std::string plain1_ = MakeCert({.key = key2_.get(), .cn = "no skid 1", .serial = 3});
  std::string plain2_ = MakeCert({.key = key2_.get(), .cn = "no skid 2", .serial = 4});
  std::string broken_ = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
};

std::vector<std::string> Ders(const std::vector<Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.der());
  return out;
}

TEST_F(PEMBundleTest, ParseKeepsFirstOccurrenceOfEachKey) {
  struct Case {
    const char* name;
    std::string pem;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"no certificate", "just text\n", {}},
      {"same certificate twice", Pem(a_) + Pem(a_), {a_}},
      {"same key identifier", Pem(a_) + Pem(a_renewed_), {a_}},
      {"same key identifier, other order", Pem(a_renewed_) + Pem(a_), {a_renewed_}},
      {"no key identifier: whole encoding", Pem(plain1_) + Pem(plain2_) + Pem(plain1_), {plain1_, plain2_}},
      {"input order", Pem(b_) + Pem(a_), {b_, a_}},
      {"key block and text skipped",
       "intro\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + Pem(b_) + "trailer", {b_}},
  };
  for (const auto& c : cases) {
    auto r = ParsePEMCertificates(c.pem);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(Ders(*r), c.want) << c.name;
  }
}

TEST_F(PEMBundleTest, BrokenDERFailsEverywhere) {
  auto r = ParsePEMCertificates(Pem(a_) + broken_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse certificate: x509: malformed certificate");
  EXPECT_EQ(CAIdentityFromPEM(broken_), "");
  EXPECT_FALSE(BundleContainsAllCerts(broken_, Pem(a_)));
  EXPECT_FALSE(BundleContainsAllCerts(Pem(a_), broken_));
  auto m = MergePEMBundles(broken_, Pem(a_));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "parse existing: parse certificate: x509: malformed certificate");
  m = MergePEMBundles(Pem(a_), broken_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "parse new: parse certificate: x509: malformed certificate");
  // A valid certificate followed by junk inside the same block is refused too.
  EXPECT_FALSE(ParsePEMCertificates(Pem(a_ + "x")));
}

TEST_F(PEMBundleTest, MergeDeduplicatesAndOrdersByNotBefore) {
  // Existing wins for a shared key; oldest first; blocks back to back.
  auto m = MergePEMBundles(Pem(b_) + Pem(a_renewed_), Pem(a_) + Pem(b_));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Pem(a_renewed_) + Pem(b_));

  m = MergePEMBundles(Pem(b_), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + Pem(a_));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Pem(a_) + Pem(b_));

  m = MergePEMBundles(Pem(a_) + Pem(b_), Pem(a_) + Pem(b_));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Pem(a_) + Pem(b_));

  // Equal not-before times fall back to the encodings' byte order.
  std::string lo = std::min(plain1_, plain2_), hi = std::max(plain1_, plain2_);
  m = MergePEMBundles(Pem(hi), Pem(lo));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Pem(lo) + Pem(hi));

  m = MergePEMBundles("", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "");
}

TEST_F(PEMBundleTest, Containment) {
  EXPECT_TRUE(BundleContainsAllCerts(Pem(a_) + Pem(b_), Pem(b_)));
  EXPECT_TRUE(BundleContainsAllCerts(Pem(a_) + Pem(b_), Pem(a_renewed_))) << "same key identifier";
  EXPECT_FALSE(BundleContainsAllCerts(Pem(a_), Pem(a_) + Pem(b_)));
  EXPECT_FALSE(BundleContainsAllCerts(Pem(plain1_), Pem(plain2_)));
  EXPECT_FALSE(BundleContainsAllCerts(Pem(a_), ""));
  EXPECT_FALSE(BundleContainsAllCerts("", Pem(a_)));
}

TEST_F(PEMBundleTest, CAIdentityIsTheKeyDigest) {
  std::string id = CAIdentityFromPEM(Pem(a_) + Pem(b_));
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, CAIdentityFromPEM(Pem(a_renewed_))) << "re-issued over the same key";
  EXPECT_NE(id, CAIdentityFromPEM(Pem(b_)));
  EXPECT_EQ(CAIdentity(nullptr), "");
  EXPECT_EQ(CAIdentityFromPEM(""), "");

  // Independently: the digest of the key's own DER form.
  unsigned char* spki = nullptr;
  int n = i2d_PUBKEY(key1_.get(), &spki);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(n), digest);
  OPENSSL_free(spki);
  EXPECT_EQ(id, HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof(digest))));
}

TEST(PEMDecodeTest, SkipsWhatIsNotAWellFormedBlock) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> types;  // of the blocks found, in order
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"crlf lines", "-----BEGIN A-----\r\nAAEC\r\n-----END A-----\r\n", {"A"}},
      {"bad base64 skipped", "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\nAAEC\n-----END B-----\n", {"B"}},
      {"mismatched end skipped", "-----BEGIN A-----\nAAEC\n-----END B-----\n", {}},
      {"garbage after end line", "-----BEGIN A-----\nAAEC\n-----END A----- x\n", {}},
      {"missing end", "-----BEGIN A-----\nAAEC\n", {}},
      {"empty block", "-----BEGIN A-----\n-----END A-----\n", {"A"}},
      {"indented begin not at line start", "x-----BEGIN A-----\nAAEC\n-----END A-----\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> types;
    std::string_view rest = c.input;
    while (auto b = DecodePEM(rest, &rest)) types.push_back(b->type);
    EXPECT_EQ(types, c.types) << c.name;
  }
  std::string_view rest;
  auto b = DecodePEM("-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nAAEC\n-----END K-----\ntail", &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(b->bytes, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(rest, "tail");
}

TEST(PEMDecodeTest, EncodeWrapsAt64AndRoundTrips) {
  std::string data(100, '\x7f');
  std::string pem = EncodePEM("CERTIFICATE", data);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pem.substr(28, 65), std::string(Base64Encode(data)).substr(0, 64) + "\n");
  std::string_view rest;
  auto b = DecodePEM(pem, &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes, data);
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace velnor::core
