/*
 * Exercises the mesh certificate authority service against an in-memory store: first start,
 * reload, startup failures, issuance and rotation. Each test gets a new fixture whose Options()
 * ties a service to the fixture's log sink, fake clock and metrics, and the assertions read those
 * back after a call. Tests steer the service by writing the fake store's fields or moving the
 * clock between calls. Issued certificates are examined with the openssl command, which therefore
 * has to be installed where the tests run.
 */
#include "meshca/service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "meshca/testing_util.h"
#include "metrics/self_metrics.h"

namespace velnor::meshca {
namespace {

using catest::Message;
using catest::RunCommand;
using catest::TempDir;


// A store in memory whose answers a test sets.
class FakeCAStore : public CAStore {
 public:
  // A set get_error wins over whatever is in stored, so a test can hold valid data and still make
  // the load fail.
  Result<StoredMeshCA> GetMeshCA() override {
    std::lock_guard lock(mu_);
    gets++;
    if (get_error) return Fail(*get_error);
    return stored;
  }
  PreviousMeshCA GetMeshCAPrev() override {
    std::lock_guard lock(mu_);
    return prev;
  }
  // The attempt is counted before the error check, so a refused save still raises saves but leaves
  // stored as it was. The views are copied into strings because they belong to the caller.
  Status SaveMeshCA(std::string_view cert, std::string_view key) override {
    std::lock_guard lock(mu_);
    saves++;
    if (save_error) return Fail(*save_error);
    stored = {std::string(cert), std::string(key)};
    return Ok();
  }

  std::mutex mu_;
  StoredMeshCA stored;
  PreviousMeshCA prev;
  std::optional<Error> get_error, save_error;
  int gets = 0, saves = 0;
};

class MeshCAServiceTest : public ::testing::Test {
 protected:
  // The options point into the fixture, so a service built from them must not outlive the test.
  // Every call makes a new logger on the same sink, and the lines of several services therefore
  // pile up together.
  MeshCAServiceOptions Options() {
    MeshCAServiceOptions o;
    o.logger = std::make_shared<core::Logger>("coordinator", &sink_, &clock_);
    o.clock = &clock_;
    o.metrics = &metrics_;
    return o;
  }
  // Lines are joined without a separator, which is enough for substring searches but not for
  // matching whole lines.
  std::string Logged() {
    std::string all;
    for (const auto& l : sink_.Lines()) all += l;
    return all;
  }

  FakeClock clock_{Time::Date(2026, 4, 1)};
  core::MemorySink sink_;
  metrics::EnhancedMetrics metrics_;
  // Shared with the services under test, so that a test can change the stored authority after
  // construction.
  std::shared_ptr<FakeCAStore> store_ = std::make_shared<FakeCAStore>();
  TempDir dir_;
};

TEST_F(MeshCAServiceTest, GeneratesOnceThenLoads) {
  auto first = MeshCAService::New(store_, Options());
  ASSERT_TRUE(first) << Message(first);
  EXPECT_EQ(store_->saves, 1);
  EXPECT_FALSE(store_->stored.cert.empty());
  EXPECT_EQ(store_->stored.key, (*first)->ca()->ca_key_pem());

  // The same store now holds a complete pair: an unchanged save count and an identical certificate
  // show that it was loaded, not generated again.
  auto second = MeshCAService::New(store_, Options());
  ASSERT_TRUE(second);
  EXPECT_EQ(store_->saves, 1);
  EXPECT_EQ((*second)->GetCACertResponse()->ca_cert, (*first)->GetCACertResponse()->ca_cert);
  EXPECT_TRUE((*second)->Ready());

  // A certificate with an empty key counts as no authority.
  store_->stored.key.clear();
  auto third = MeshCAService::New(store_, Options());
  ASSERT_TRUE(third);
  EXPECT_EQ(store_->saves, 2);
  EXPECT_NE((*third)->GetCACertResponse()->ca_cert, (*first)->GetCACertResponse()->ca_cert);
}

TEST_F(MeshCAServiceTest, ConstructionFailures) {
  // Each setup breaks a new store in one way; want is the complete error text, and event is the
  // log message expected with it.
  struct Case {
    const char* name;
    std::function<void(FakeCAStore&)> setup;
    std::string want, event;
  } cases[] = {
      {"unreadable", [](FakeCAStore& s) { s.get_error = Error("decrypt mesh CA key with KEK: bad"); },
       "load mesh ca: decrypt mesh CA key with KEK: bad", "mesh_ca_load_failed"},
      {"unloadable", [](FakeCAStore& s) { s.stored = {"junk", "junk"}; }, "load mesh ca: decode ca cert pem",
       "mesh_ca_load_failed"},
      {"save fails", [](FakeCAStore& s) { s.save_error = Error("SetMeshCA: KEK is not loaded"); },
       "save mesh ca: SetMeshCA: KEK is not loaded", "mesh_ca_save_failed"},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeCAStore>();
    c.setup(*store);
    // Copied after setup, so that the comparison below notices an overwrite of the broken
    // authority.
    StoredMeshCA before = store->stored;
    // The sink is shared by all cases. Without clearing it, the load failure logged by the first
    // case would also satisfy the second.
    sink_.Clear();
    auto svc = MeshCAService::New(store, Options());
    EXPECT_EQ(Message(svc), c.want) << c.name;
    EXPECT_NE(Logged().find("\"msg\":\"" + c.event + "\""), std::string::npos) << c.name;
    if (c.event == "mesh_ca_load_failed") {
      // A stored authority that cannot be read is never replaced.
      EXPECT_EQ(store->saves, 0) << c.name;
      EXPECT_EQ(store->stored.cert, before.cert);
    }
  }
}

TEST_F(MeshCAServiceTest, IssuanceChecksAndMetrics) {
  auto svc = *MeshCAService::New(store_, Options());
  struct Case {
    // An empty want means success, as Message returns "" then. The rows also pin the order of the
    // checks: "NODE-1" fails a name check that is stricter than ValidateNodeID, which takes
    // capitals, while "node_1" gets past that one and fails in ValidateNodeID.
    const char *id, *ipv4, *ipv6, *want;
  } cases[] = {
      {"node-1", "100.64.0.1", "fd76:656c:6e6f::1", ""},
      {"NODE-1", "100.64.0.1", "", "invalid node name: invalid node ID: NODE-1"},
      {"", "100.64.0.1", "", "invalid node name: empty node ID"},
      {"node_1", "100.64.0.1", "",
       "invalid node ID: node ID contains invalid characters: \"node_1\" (only alphanumeric and hyphens allowed, "
       "must start and end with alphanumeric)"},
      {"node-1.", "100.64.0.1", "",
       "invalid node ID: node ID contains invalid characters: \"node-1.\" (only alphanumeric and hyphens allowed, "
       "must start and end with alphanumeric)"},
      {"node-1", "nope", "", "invalid IP: invalid IP: nope"},
      {"node-1", "", "", "invalid mesh IP: mesh IP is empty"},
      {"node-1", "100.64.0.1", "fd76:656c:6e6f:1::1",
       "invalid IPv6: IPv6 address \"fd76:656c:6e6f:1::1\" is not a valid mesh IPv6 node address"},
  };
  uint64_t failures = 0;
  for (const auto& c : cases) {
    auto r = svc->IssueNodeCertDualStack(c.id, c.ipv4, c.ipv6);
    EXPECT_EQ(Message(r), c.want) << c.id;
    if (!r) failures++;
    if (r) {
      EXPECT_EQ(r->ca_cert_pem, svc->ca()->ca_cert_pem());
    }
  }
  // Only the first row issues a certificate; the other seven each add one validation failure.
  EXPECT_EQ(metrics_.CertIssuanceTotal->WithLabelValues({"node"}).Get(), 1u);
  EXPECT_EQ(metrics_.CertValidationFailures->Get(), failures);
  EXPECT_TRUE(svc->IssueCertForPublicIP("relay-3", "198.51.100.4"));
  EXPECT_EQ(Message(svc->IssueCertForPublicIP("Relay", "198.51.100.4")), "invalid node name: invalid node ID: Relay");
  EXPECT_EQ(metrics_.CertIssuanceTotal->WithLabelValues({"relay"}).Get(), 1u);

  // Without an authority nothing is issued and nothing is counted.
  MeshCAService empty(nullptr, nullptr, Options());
  EXPECT_FALSE(empty.Ready());
  EXPECT_EQ(Message(empty.IssueNodeCert("node-1", "100.64.0.1")), "ca not initialized");
  EXPECT_EQ(Message(empty.IssueCertForPublicIP("relay-1", "198.51.100.4")), "ca not initialized");
  EXPECT_EQ(Message(empty.GetCACertResponse()), "ca not initialized");
  EXPECT_EQ(Message(empty.GetCertRenewResponseWithPrev()), "ca not initialized");
  // The one extra failure is the "Relay" name above, making 7 + 1 = 8; the calls on the empty
  // service share these metrics and add nothing.
  EXPECT_EQ(metrics_.CertValidationFailures->Get(), failures + 1);
}

TEST_F(MeshCAServiceTest, IssueCertPicksProfile) {
  auto svc = *MeshCAService::New(store_, Options());
  // Both IPv6 fields are filled, with ::9 and ::2, to show which one ends up in the certificate.
  CertRequest both{"node-2", "100.64.0.2", "fd76:656c:6e6f::9", "fd76:656c:6e6f::2", false};
  auto r = svc->IssueCert(both);
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(r->ca_cert, svc->ca()->ca_cert_pem());
  EXPECT_TRUE(r->ca_cert_prev.empty());
  auto text = RunCommand("openssl x509 -noout -ext subjectAltName -in " + dir_.Write("n.pem", r->cert)).output;
  // openssl prints IPv6 addresses in capitals and without shortening zeros, hence this spelling of
  // fd76:656c:6e6f::2.
  EXPECT_NE(text.find("IP Address:FD76:656C:6E6F:0:0:0:0:2"), std::string::npos) << text;  // mesh_ipv6 wins
  CertRequest only_ipv6{"node-2", "100.64.0.2", "fd76:656c:6e6f::9", "", false};
  text = RunCommand("openssl x509 -noout -ext subjectAltName -in " + dir_.Write("n2.pem", svc->IssueCert(only_ipv6)->cert))
             .output;
  EXPECT_NE(text.find("IP Address:FD76:656C:6E6F:0:0:0:0:9"), std::string::npos) << text;
  // The final true selects the relay profile, which accepts a public IPv6 address and adds the two
  // DNS names checked below.
  CertRequest relay{"relay-1", "2001:db8::1", "", "", true};
  text = RunCommand("openssl x509 -noout -ext subjectAltName -in " + dir_.Write("r.pem", svc->IssueCert(relay)->cert)).output;
  EXPECT_NE(text.find("DNS:relay-1, DNS:VELNOR, IP Address:2001:DB8:0:0:0:0:0:1"), std::string::npos) << text;
}

// During a rotation's grace window, certificates of both generations
// verify against what a renewal hands out; afterwards only the new ones do.
TEST_F(MeshCAServiceTest, BothGenerationsVerifyWithinGrace) {
  auto old_svc = *MeshCAService::New(store_, Options());
  auto old_cert = old_svc->IssueNodeCert("node-1", "100.64.0.1");
  ASSERT_TRUE(old_cert);

  // A rotation: a new authority current, the old certificate previous.
  auto rotated = std::make_shared<FakeCAStore>();
  // The deadline is seven days after the fake clock's April 1, thus April 8. The new store has no
  // current authority, so the service built on it generates its own.
  rotated->prev = {old_svc->ca()->ca_cert_pem(), clock_.Now().Add(Duration::Hours(24 * 7)), true};
  auto new_svc = *MeshCAService::New(rotated, Options());
  auto new_cert = new_svc->IssueNodeCert("node-1", "100.64.0.1");
  ASSERT_TRUE(new_cert);

  // Puts the current and previous certificates in one CA file, where openssl may use either as the
  // trust anchor. An empty previous certificate leaves just the current one.
  auto verify = [&](const Result<CertRenewBundle>& bundle, const std::string& cert) {
    std::string ca_file = dir_.Write("bundle.pem", bundle->ca_cert + bundle->ca_cert_prev);
    return RunCommand("openssl verify -CAfile " + ca_file + " " + dir_.Write("leaf.pem", cert)).status == 0;
  };
  auto within = new_svc->GetCertRenewResponseWithPrev();
  ASSERT_TRUE(within);
  EXPECT_EQ(within->ca_cert_prev, old_svc->ca()->ca_cert_pem());
  EXPECT_EQ(within->grace_until, rotated->prev.grace_until);
  EXPECT_TRUE(verify(within, new_cert->cert_pem));
  EXPECT_TRUE(verify(within, old_cert->cert_pem));

  clock_.Set(rotated->prev.grace_until);  // the grace end itself is outside
  // The service is not rebuilt, so the deadline has to be compared with the clock on each call and
  // not once at startup.
  auto after = new_svc->GetCertRenewResponseWithPrev();
  EXPECT_EQ(after->ca_cert_prev, "");
  EXPECT_TRUE(after->grace_until.IsZero());
  EXPECT_TRUE(verify(after, new_cert->cert_pem));
  EXPECT_FALSE(verify(after, old_cert->cert_pem));

  // A row without a certificate, or with a deadline that did not parse, is
  // never handed out.
  clock_.Set(Time::Date(2026, 4, 1));
  // The clock is back inside the window, so only the missing certificate can explain the empty
  // answer.
  rotated->prev.cert.clear();
  EXPECT_EQ(new_svc->GetCertRenewResponseWithPrev()->ca_cert_prev, "");
  rotated->prev = {old_svc->ca()->ca_cert_pem(), Time(), true};
  EXPECT_EQ(new_svc->GetCertRenewResponseWithPrev()->ca_cert_prev, "");
}

}  // namespace
}  // namespace velnor::meshca
