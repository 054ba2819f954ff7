// Relay certificate issuance: which address the certificate names for each
// form of public address (IPv6 with and without brackets and ports
// included), and the refusals in their order.
#include "api/relay_certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>

#include "api/api_test_util.h"
#include "relays/relays_test_util.h"
#include "types/ip.h"

namespace velnor::api {
namespace {

// The IP addresses of the certificate's subject alternative names.
std::vector<std::string> CertIPs(const std::string& pem) {
  // Text that does not parse as a certificate gives an empty list, which then fails the caller's
  // comparison with the expected address.
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The parsed certificate holds its own copy of the data, so the BIO can go before the result is
  // checked.
  BIO_free(bio);
  if (cert == nullptr) return out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // names is null when the certificate has no such extension; the loop is then skipped, and
  // GENERAL_NAMES_free accepts null.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_IPADD) continue;
    const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
    int len = ASN1_STRING_length(n->d.iPAddress);
    // An iPAddress entry holds raw network-order bytes, not text: 4 for IPv4 and 16 for IPv6.
    if (len == 4) out.push_back(types::IP::From4({d[0], d[1], d[2], d[3]}).String());
    if (len == 16) {
      types::IP::Bytes16 b;
      std::copy(d, d + 16, b.begin());
      out.push_back(types::IP::From16(b).String());
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

// Gives each test its own authority, a map standing in for the relay store and a log of the hosts
// looked up. Tests add relays, then pass Sources() to IssueRelayCert.
class RelayCertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = meshca::MeshCAService::New(nullptr);
    ASSERT_TRUE(svc) << svc.error().message();
    ca_ = *svc;
  }
  // The lambdas hold this and read relays_ when called, so a relay added after Sources() is still
  // found. The fixture must outlive the returned value. Without a names table, resolve stays empty
  // and IssueRelayCert falls back to the system resolver.
  RelayCertSources Sources(std::map<std::string, std::vector<std::string>> names = {}) {
    RelayCertSources s;
    s.mesh_ca = ca_.get();
    s.get_relay = [this](std::string_view id) -> Result<std::optional<types::Relay>> {
      auto it = relays_.find(std::string(id));
      // A missing relay is a successful empty result, not an error; that is what leads to "relay
      // not found".
      if (it == relays_.end()) return std::optional<types::Relay>();
      return std::optional<types::Relay>(it->second);
    };
    if (!names.empty()) {
      // Names from the table; IP literals through the system resolver.
      s.resolve = [this, names](std::string_view host) -> Result<std::vector<std::string>> {
        // Recorded before the table is consulted, so an empty lookups_ shows that the resolver was
        // never called.
        lookups_.emplace_back(host);
        auto it = names.find(std::string(host));
        if (it != names.end()) return it->second;
        return SystemResolver()(host);
      };
    }
    return s;
  }
  // An existing id is overwritten, which lets the table tests reuse "relay-1" for every case.
  void AddRelay(std::string id, std::string addr) {
    types::Relay r;
    r.id = id;
    r.public_addr = std::move(addr);
    relays_[id] = r;
  }

  std::shared_ptr<meshca::MeshCAService> ca_;
  std::map<std::string, types::Relay> relays_;
  std::vector<std::string> lookups_;
};

// Covers address literals with and without ports, brackets and outer spaces, then names. The dual
// name lists its IPv6 address first, so it passes only if IPv4 is preferred over resolver order;
// the mapped name must come out dotted.
TEST_F(RelayCertsTest, CertificateNamesThePublicIP) {
  std::map<std::string, std::vector<std::string>> names = {
      {"dual.example.test", {"2001:db8::7", "203.0.113.9"}},
      {"v6only.example.test", {"2001:db8::8"}},
      {"mapped.example.test", {"::ffff:198.51.100.9"}},
  };
  struct Case {
    const char* addr;
    const char* ip;
  } cases[] = {
      {"203.0.113.7:4243", "203.0.113.7"},
      {"203.0.113.7", "203.0.113.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {" 2001:db8::2 ", "2001:db8::2"},
      {"dual.example.test:443", "203.0.113.9"},
      {"v6only.example.test:443", "2001:db8::8"},
      {"mapped.example.test", "198.51.100.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    AddRelay("relay-1", c.addr);
    auto r = IssueRelayCert(Sources(names), "relay-1");
    ASSERT_TRUE(r) << r.error().message();
    // Comparing whole vectors also proves that the certificate names no second address.
    EXPECT_EQ(CertIPs(r->cert), std::vector<std::string>{c.ip});
    EXPECT_EQ(r->ca_cert, CurrentMeshCACert(ca_.get()));
    EXPECT_NE(r->key.find("PRIVATE KEY"), std::string::npos);
    // This authority was just created, so there is no previous CA to hand out.
    EXPECT_EQ(r->ca_cert_prev, "");
  }
}

// Each call gets past the checks before the one it tests, and the exact messages show which check
// answered.
TEST_F(RelayCertsTest, RefusalsInTheirOrder) {
  AddRelay("relay-blank", "  ");
  AddRelay("relay-bad", "nowhere.invalid:443");
  // The name is in the table with an empty list, so the lookup succeeds with no addresses and no
  // real DNS query is made.
  std::map<std::string, std::vector<std::string>> names = {{"nowhere.invalid", {}}};

  RelayCertSources none = Sources(names);
  none.mesh_ca = nullptr;
  // The relay is missing as well, so this message proves that the authority is checked before the
  // store.
  EXPECT_EQ(IssueRelayCert(none, "relay-missing").error().message(), "mesh ca not available");
  EXPECT_EQ(CurrentMeshCACert(nullptr), "");

  EXPECT_EQ(IssueRelayCert(Sources(names), "relay-missing").error().message(), "relay not found: relay-missing");
  EXPECT_EQ(IssueRelayCert(Sources(names), "relay-blank").error().message(),
            "relay relay-blank has no public_addr");
  EXPECT_TRUE(lookups_.empty());  // refused before any lookup
  EXPECT_EQ(IssueRelayCert(Sources(names), "relay-bad").error().message(),
            "relay relay-bad public_addr nowhere.invalid:443: dns lookup failed: no addresses");
  // The authority's own refusal passes through.
  AddRelay("Relay-Upper", "203.0.113.7:4243");
  // The address is a valid public literal, so every earlier check passes and the error can only
  // come from IssueCertForPublicIP, which rejects the upper-case id.
  EXPECT_EQ(IssueRelayCert(Sources(names), "Relay-Upper").error().message(),
            "invalid node name: invalid node ID: Relay-Upper");
}

// A mesh address, written or resolved, is never certified: the certificate
// would pass the mesh name check as the node that holds the address.
TEST_F(RelayCertsTest, MeshAddressesAreNeverCertified) {
  std::map<std::string, std::vector<std::string>> names = {
      {"inside.example.test", {"100.64.0.3"}},
      {"inside6.example.test", {"fd76:656c:6e6f::3"}},
  };
  // The five cases are an IPv4 and an IPv6 literal, a name resolving to each, and an IPv4-mapped
  // literal, which must be recognised as the IPv4 mesh address inside it.
  for (const char* addr : {"100.64.0.3:4243", "[fd76:656c:6e6f::3]:4243", "inside.example.test:4243",
                           "inside6.example.test", "[::ffff:100.64.0.3]:1"}) {
    SCOPED_TRACE(addr);
    AddRelay("relay-1", addr);
    auto r = IssueRelayCert(Sources(names), "relay-1");
    ASSERT_FALSE(r);
    // Is() matches the wrapped error kind, so the test does not depend on the wording around it.
    EXPECT_TRUE(r.error().Is(relays::ErrMeshPublicAddr)) << r.error().message();
  }
}

// The bare literals guard against cutting at the last colon: "::1" would lose its final group as
// if it were a port. ":443" has a port but no host and gives an empty string.
TEST(RelayPublicHostTest, Forms) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {
      {"relay.example.test:443", "relay.example.test"}, {"relay.example.test", "relay.example.test"},
      {"[2001:db8::1]:443", "2001:db8::1"},             {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},                   {"::1", "::1"},
      {"203.0.113.7:4243", "203.0.113.7"},              {":443", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayPublicHost(c.in), c.host) << c.in;
}


// The bracketed IPv6 address with a port makes the handler test go through host parsing as well,
// without needing DNS.
std::shared_ptr<relays::testing::MemoryStore> OneRelay() {
  auto s = std::make_shared<relays::testing::MemoryStore>();
  types::Relay r;
  r.id = "relay-6";
  r.public_addr = "[2001:db8::6]:443";
  s->relays[r.id] = r;
  return s;
}

// The API object issues over its own mesh authority and relay store.
TEST(HandlerRelayCertTest, IssuesOverTheHandlersAuthority) {
  HandlerServices s;
  s.relay_store = OneRelay();
  testing::APIFixture f(false, s, /*with_ca=*/true);
  Handler& h = f.Build();
  ASSERT_TRUE(h.meshCAService());
  auto r = h.issueRelayCert("relay-6");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(CertIPs(r->cert), std::vector<std::string>{"2001:db8::6"});
  EXPECT_EQ(r->ca_cert, h.getCurrentMeshCACert());
  // The equality above would also hold for two empty strings; this rules that out.
  EXPECT_NE(h.getCurrentMeshCACert(), "");
  EXPECT_EQ(h.issueRelayCert("relay-7").error().message(), "relay not found: relay-7");
}

}  // namespace
}  // namespace velnor::api
