#include "meshca/mesh_ca.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "meshca/testing_util.h"

namespace velnor::meshca {
namespace {

using catest::Message;
using catest::RunCommand;
using catest::TempDir;


bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The lines of openssl's text dump that follow a heading such as
// "X509v3 Subject Alternative Name:".
std::string After(const std::string& text, std::string_view heading) {
  size_t at = text.find(heading);
  if (at == std::string::npos) return "";
  size_t start = text.find('\n', at);
  size_t end = text.find('\n', start + 1);
  return std::string(TrimSpace(text.substr(start + 1, end - start - 1)));
}

class MeshCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = GenerateMeshCA(clock_);
    ASSERT_TRUE(ca) << Message(ca);
    ca_ = *ca;
    ca_file_ = dir_.Write("ca.pem", ca_->ca_cert_pem());
  }
  FakeClock clock_{Time::Date(2026, 3, 1, 12)};
  TempDir dir_;
  std::shared_ptr<const MeshCA> ca_;
  std::string ca_file_;
};

TEST_F(MeshCATest, AuthorityProfile) {
  auto text = RunCommand("openssl x509 -noout -text -in " + ca_file_);
  ASSERT_EQ(text.status, 0) << text.output;
  const std::string& t = text.output;
  EXPECT_TRUE(Has(t, "Version: 3 (0x2)"));
  EXPECT_TRUE(Has(t, "Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_TRUE(Has(t, "Issuer: O = Velnor, CN = Velnor Mesh CA"));
  EXPECT_TRUE(Has(t, "Subject: O = Velnor, CN = Velnor Mesh CA"));
  EXPECT_TRUE(Has(t, "Not Before: Mar  1 11:55:00 2026 GMT"));
  EXPECT_TRUE(Has(t, "Not After : Feb 27 12:00:00 2036 GMT"));  // 3650 days
  EXPECT_TRUE(Has(t, "ASN1 OID: prime256v1"));
  EXPECT_TRUE(Has(t, "X509v3 Key Usage: critical"));
  EXPECT_EQ(After(t, "X509v3 Key Usage: critical"), "Certificate Sign, CRL Sign");
  EXPECT_EQ(After(t, "X509v3 Basic Constraints: critical"), "CA:TRUE, pathlen:1");
  EXPECT_FALSE(After(t, "X509v3 Subject Key Identifier").empty());
  EXPECT_FALSE(Has(t, "Authority Key Identifier"));
  EXPECT_FALSE(Has(t, "Extended Key Usage"));
  EXPECT_FALSE(Has(t, "Subject Alternative Name"));
  // Self-signed and acceptable as a trust anchor.
  EXPECT_EQ(RunCommand("openssl verify -CAfile " + ca_file_ + " " + ca_file_).status, 0);
  // The key is SEC 1 and is the certificate's.
  EXPECT_TRUE(ca_->ca_key_pem().starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  std::string key_file = dir_.Write("ca.key", ca_->ca_key_pem());
  auto a = RunCommand("openssl x509 -noout -pubkey -in " + ca_file_);
  auto b = RunCommand("openssl ec -pubout -in " + key_file);
  EXPECT_EQ(a.output, b.output.substr(b.output.find("-----BEGIN")));
}

TEST_F(MeshCATest, NodeCertificateProfile) {
  auto issued = ca_->IssueCertDualStack("node-12", "100.64.0.12", "fd76:656c:6e6f::c");
  ASSERT_TRUE(issued) << Message(issued);
  std::string cert = dir_.Write("node.pem", issued->cert_pem);
  std::string key = dir_.Write("node.key", issued->key_pem);

  auto text = RunCommand("openssl x509 -noout -text -in " + cert);
  ASSERT_EQ(text.status, 0) << text.output;
  const std::string& t = text.output;
  EXPECT_TRUE(Has(t, "Issuer: O = Velnor, CN = Velnor Mesh CA"));
  EXPECT_TRUE(Has(t, "Subject: O = Velnor, CN = node-12"));
  EXPECT_TRUE(Has(t, "Not Before: Mar  1 11:55:00 2026 GMT"));
  EXPECT_TRUE(Has(t, "Not After : Mar  1 12:00:00 2027 GMT"));  // 365 days
  EXPECT_EQ(After(t, "X509v3 Key Usage: critical"), "Digital Signature, Key Encipherment");
  EXPECT_EQ(After(t, "X509v3 Extended Key Usage"), "TLS Web Server Authentication, TLS Web Client Authentication");
  EXPECT_EQ(After(t, "X509v3 Subject Alternative Name"),
            "DNS:node-12, DNS:VELNOR, IP Address:100.64.0.12, IP Address:FD76:656C:6E6F:0:0:0:0:C");
  EXPECT_FALSE(Has(t, "Basic Constraints"));
  EXPECT_FALSE(Has(t, "Subject Key Identifier"));
  auto ca_text = RunCommand("openssl x509 -noout -text -in " + ca_file_).output;
  EXPECT_EQ(After(t, "X509v3 Authority Key Identifier"), After(ca_text, "X509v3 Subject Key Identifier"));

  auto verify = RunCommand("openssl verify -purpose sslserver -CAfile " + ca_file_ + " " + cert);
  EXPECT_EQ(verify.status, 0) << verify.output;
  verify = RunCommand("openssl verify -purpose sslclient -CAfile " + ca_file_ + " " + cert);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_TRUE(issued->key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  auto a = RunCommand("openssl x509 -noout -pubkey -in " + cert);
  auto b = RunCommand("openssl ec -pubout -in " + key);
  EXPECT_EQ(a.output, b.output.substr(b.output.find("-----BEGIN")));
  // OpenSSL's own SEC 1 encoding of the key is byte for byte ours.
  std::string again_key = dir_.File("node-again.key");
  ASSERT_EQ(RunCommand("openssl ec -in " + key + " -out " + again_key).status, 0);
  EXPECT_EQ(catest::ReadAllFile(again_key), issued->key_pem);

  // A fresh key and serial for every certificate.
  auto again = ca_->IssueCert("node-12", "::ffff:100.64.0.12");
  ASSERT_TRUE(again);
  EXPECT_NE(again->key_pem, issued->key_pem);
  std::string cert2 = dir_.Write("node2.pem", again->cert_pem);
  auto s1 = RunCommand("openssl x509 -noout -serial -in " + cert).output;
  auto s2 = RunCommand("openssl x509 -noout -serial -in " + cert2).output;
  EXPECT_NE(s1, s2);
  EXPECT_EQ(After(RunCommand("openssl x509 -noout -text -in " + cert2).output, "X509v3 Subject Alternative Name"),
            "DNS:node-12, DNS:VELNOR, IP Address:100.64.0.12");
}

TEST_F(MeshCATest, RelayCertificate) {
  auto v6 = ca_->IssueCertForPublicIP("relay-3", "2001:db8::7");
  ASSERT_TRUE(v6) << Message(v6);
  std::string cert = dir_.Write("relay.pem", v6->cert_pem);
  auto t = RunCommand("openssl x509 -noout -text -in " + cert).output;
  EXPECT_TRUE(Has(t, "Subject: O = Velnor, CN = relay-3"));
  EXPECT_EQ(After(t, "X509v3 Subject Alternative Name"), "DNS:relay-3, DNS:VELNOR, IP Address:2001:DB8:0:0:0:0:0:7");
  EXPECT_EQ(RunCommand("openssl verify -CAfile " + ca_file_ + " " + cert).status, 0);

  EXPECT_EQ(Message(ca_->IssueCertForPublicIP("relay-3", "")), "public IP is required for relay/public cert");
  EXPECT_EQ(Message(ca_->IssueCertForPublicIP("relay-3", "relay.example")), "invalid public IP: \"relay.example\"");
  EXPECT_EQ(Message(ca_->IssueCertForPublicIP("relay_3", "192.0.2.1")),
            "invalid node ID: node ID contains invalid characters: \"relay_3\" (only alphanumeric and hyphens "
            "allowed, must start and end with alphanumeric)");
}

TEST_F(MeshCATest, RequestChecks) {
  std::string id64(64, 'a');
  struct Case {
    const char* id;
    std::string ipv4, ipv6, want;
  } cases[] = {
      {"node-1", "100.64.0.1", "", ""},
      {"N0DE-1", "100.127.255.255", "fd76:656c:6e6f::1", ""},
      {"n", "::ffff:100.64.0.5", "fd76:656c:6e6f::3f:fffe", ""},
      {"", "100.64.0.1", "", "invalid node ID: node ID is empty"},
      {"node_1", "100.64.0.1", "", "invalid node ID: node ID contains invalid characters: \"node_1\" (only "
                                   "alphanumeric and hyphens allowed, must start and end with alphanumeric)"},
      {"-node", "100.64.0.1", "", "invalid node ID: node ID contains invalid characters: \"-node\" (only "
                                  "alphanumeric and hyphens allowed, must start and end with alphanumeric)"},
      {"node-1", "", "", "invalid mesh IP: mesh IP is empty"},
      {"node-1", "100.64.0", "", "invalid mesh IP: invalid IP address: \"100.64.0\""},
      {"node-1", "fd76:656c:6e6f::1", "", "invalid mesh IP: IPv6 addresses are not supported: \"fd76:656c:6e6f::1\""},
      {"node-1", "100.128.0.1", "",
       "invalid mesh IP: IP address \"100.128.0.1\" is not in mesh network range (100.64.0.0/10)"},
      {"node-1", "100.64.0.0", "", "invalid mesh IP: IP address \"100.64.0.0\" is the network address"},
      {"node-1", "100.64.0.1", "fd76:656c:6e6f::3f:ffff",
       "invalid mesh IPv6: IPv6 address \"fd76:656c:6e6f::3f:ffff\" is not a valid mesh IPv6 node address"},
      {"node-1", "100.64.0.1", "fd76:656c:6e6f:1::1",
       "invalid mesh IPv6: IPv6 address \"fd76:656c:6e6f:1::1\" is not a valid mesh IPv6 node address"},
      {"node-1", "100.64.0.1", "fd76:656c:6e6f::",
       "invalid mesh IPv6: IPv6 address \"fd76:656c:6e6f::\" is the mesh IPv6 network address"},
      {"node-1", "100.64.0.1", "100.64.0.1",
       "invalid mesh IPv6: IPv4 addresses are not supported for mesh IPv6: \"100.64.0.1\""},
      {"node-1", "100.64.0.1", "::ffff:100.64.0.1",
       "invalid mesh IPv6: IPv4 addresses are not supported for mesh IPv6: \"::ffff:100.64.0.1\""},
      {"node-1", "100.64.0.1", "fd00::1",
       "invalid mesh IPv6: IPv6 address \"fd00::1\" is not in mesh IPv6 network range (fd76:656c:6e6f::/48)"},
      {"node-1", "100.64.0.1", "zz", "invalid mesh IPv6: invalid IPv6 address: \"zz\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(ca_->IssueCertDualStack(c.id, c.ipv4, c.ipv6)), c.want) << c.id << " " << c.ipv4 << " "
                                                                              << c.ipv6;
  }
  EXPECT_TRUE(ca_->IssueCert(id64, "100.64.0.1"));
  EXPECT_EQ(Message(ca_->IssueCert(id64 + "a", "100.64.0.1")),
            "invalid node ID: node ID too long: 65 characters (max 64)");
}

TEST(MeshCALoadTest, Failures) {
  FakeClock clock;
  auto ca = *GenerateMeshCA(clock);
  auto other = *GenerateMeshCA(clock);
  struct Case {
    const char* name;
    std::string cert, key, want;
  } cases[] = {
      {"no cert block", "junk", ca->ca_key_pem(), "decode ca cert pem"},
      {"cert block not a cert", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ca->ca_key_pem(),
       ""},
      {"no key block", ca->ca_cert_pem(), "junk", "decode ca key pem"},
      {"key block not EC", ca->ca_cert_pem(), "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
       "parse ca key: x509: failed to parse EC private key"},
  };
  for (const auto& c : cases) {
    auto r = LoadMeshCA(c.cert, c.key, clock);
    ASSERT_FALSE(r) << c.name;
    if (!std::string(c.want).empty()) {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    } else {
      EXPECT_TRUE(r.error().message().starts_with("parse ca cert: x509: ")) << r.error().message();
    }
  }
  // Texts are kept exactly as given; only the first block counts.
  std::string cert_with_tail = ca->ca_cert_pem() + other->ca_cert_pem();
  auto loaded = LoadMeshCA(cert_with_tail, ca->ca_key_pem(), clock);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->ca_cert_pem(), cert_with_tail);
  EXPECT_TRUE((*loaded)->IssueCert("node-1", "100.64.0.1"));

  // A key of another authority loads but cannot issue.
  auto mismatched = LoadMeshCA(ca->ca_cert_pem(), other->ca_key_pem(), clock);
  ASSERT_TRUE(mismatched);
  EXPECT_EQ(Message((*mismatched)->IssueCert("node-1", "100.64.0.1")),
            "sign node cert: x509: provided PrivateKey doesn't match parent's PublicKey");
}

}  // namespace
}  // namespace velnor::meshca
