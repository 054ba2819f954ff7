// Publishing domains and certificate records on both databases.
#include <gtest/gtest.h>

#include <thread>

#include "store/parts/ingress_ops.h"
#include "store/parts/store_mode_test_util.h"

namespace velnor::store::testing {
namespace {

// Each case body runs once per database mode listed at the end of the file, so an expectation that
// holds on one database only has to branch on pg().
class IngressOpsTest : public StoreModeTest {
 protected:
  // A failed create is recorded as a non-fatal failure and gives back an empty domain, so the
  // calling test goes on with an empty id.
  types::Domain Add(std::string base, std::string type = "wildcard") {
    types::Domain d;
    d.base_domain = std::move(base);
    d.type = std::move(type);
    d.verification_token = "0123456789abcdef0123456789abcdef";
    auto r = CreateDomain(store(), d);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : types::Domain{};
  }
  // Leaves issued_at and the runtime fields unset, which lets the certificate test check that an
  // unset time reads back as zero.
  types::Certificate Cert(std::string domain_id, std::string domain, bool wildcard, std::string status) {
    types::Certificate c;
    c.domain_id = std::move(domain_id);
    c.domain = std::move(domain);
    c.wildcard = wildcard;
    c.managed_by = "acme";
    c.status = std::move(status);
    c.expires_at = Time::Date(2026, 6, 1);
    return c;
  }
};

TEST_P(IngressOpsTest, DomainsRoundTripAndConflict) {
  auto empty = ListDomains(store());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  types::Domain a = Add("example.test");
  EXPECT_TRUE(a.id.starts_with("domain-")) << a.id;
  // The comparison is exact, so the clock must not move between the create and this line.
  EXPECT_EQ(a.created_at, clock_.Now().UTC());
  types::Domain b = Add("other.test", "ns");
  // The base domain is unique whatever the type.
  types::Domain dup;
  dup.base_domain = "example.test";
  dup.type = "ns";
  dup.verification_token = "x";
  auto taken = CreateDomain(store(), dup);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrIngressBaseDomainTaken));

  // A change keeps id, token and creation time; a zero validation time is
  // stored as such.
  clock_.Set(clock_.Now().Add(Duration::Minutes(5)));
  // The token is left empty on purpose: the update must then keep the one Add stored.
  types::Domain change;
  change.base_domain = "renamed.test";
  change.type = "cname";
  change.verified = true;
  auto up = UpdateDomain(store(), a.id, change);
  // There are two layers to check, the call's result and the row inside it. The message says
  // "missing" when the call worked but found no row, since a successful result has no error to
  // read.
  ASSERT_TRUE(up && *up) << (up ? "missing" : up.error().message());
  EXPECT_EQ((*up)->verification_token, a.verification_token);
  EXPECT_EQ((*up)->created_at, a.created_at);
  EXPECT_EQ((*up)->updated_at, clock_.Now().UTC());
  EXPECT_TRUE((*up)->last_validation_at.IsZero());
  EXPECT_TRUE((*up)->verified);
  // The second domain holds this name, so uniqueness is checked on update as well as on create.
  change.base_domain = "other.test";
  auto moved = UpdateDomain(store(), a.id, change);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), ErrIngressBaseDomainTaken));
  // The change still carries "other.test", which is taken. The unknown id must nevertheless come
  // back as an empty optional, not as the conflict error.
  auto unknown = UpdateDomain(store(), "domain-0", change);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  auto verified = VerifyDomain(store(), b.id);
  ASSERT_TRUE(verified && *verified);
  EXPECT_TRUE((*verified)->verified && (*verified)->dns_ready);
  EXPECT_EQ((*verified)->last_validation_at, clock_.Now().UTC());
  auto got = GetDomain(store(), b.id);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->dns_ready);

  auto listed = ListDomains(store());
  ASSERT_TRUE(listed);
  // Two rows remain because the rejected duplicate stored nothing.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_LT((*listed)[0].id, (*listed)[1].id);

  // Each fallback is the opposite of the expected value, so a database error fails the check
  // instead of passing for an answer. The second delete finds no row and reports false.
  EXPECT_EQ(DeleteDomain(store(), b.id).value_or(false), true);
  EXPECT_EQ(DeleteDomain(store(), b.id).value_or(true), false);
  auto none = GetDomain(store(), b.id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(IngressOpsTest, CertificatesMatchByNameAnyCaseAndWildcardFlag) {
  types::Domain d = Add("example.test");
  auto first = UpsertCertificate(store(), Cert(d.id, "app.example.test", false, "issued"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->id.starts_with("cert-"));
  // The same name in other letter case must land on the first record. The runtime fields set here
  // were unset in that record, so the listing below shows that a replace writes them too.
  types::Certificate again = Cert(d.id, "APP.Example.Test", false, "renewing");
  again.runtime_observed_at = clock_.Now().UTC();
  again.runtime_status = "issued";
  auto second = UpsertCertificate(store(), again);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->domain, "app.example.test");  // the first name stays
  EXPECT_EQ(second->status, "renewing");
  // The name is the same and only the wildcard flag differs, which is enough for a record of its
  // own.
  auto wild = UpsertCertificate(store(), Cert(d.id, "app.example.test", true, "pending"));
  ASSERT_TRUE(wild);
  EXPECT_NE(wild->id, first->id);
  types::Certificate blank = Cert(d.id, "blank.example.test", false, "pending");
  blank.managed_by = " ";
  auto manual = UpsertCertificate(store(), blank);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->managed_by, "manual");

  auto all = ListCertificates(store());
  ASSERT_TRUE(all);
  // Four upserts leave three records, because the second one replaced the first. Index 0 is
  // expected to be that record, which relies on its id sorting before the later ones.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].runtime_status, "issued");
  EXPECT_EQ((*all)[0].runtime_observed_at, clock_.Now().UTC());
  EXPECT_TRUE((*all)[0].issued_at.IsZero());

  auto orphan = UpsertCertificate(store(), Cert("domain-404", "x.test", false, "pending"));
  if (pg()) {
    // PostgreSQL ties records to domains; deleting one takes its records.
    ASSERT_FALSE(orphan);
    EXPECT_TRUE(Is(orphan.error(), ErrIngressCertificateDomainUnknown));
    // Three records point to this domain at this moment, and the empty list below shows that the
    // one delete took them all.
    ASSERT_TRUE(DeleteDomain(store(), d.id).value_or(false));
    auto left = ListCertificates(store());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  } else {
    EXPECT_TRUE(orphan) << orphan.error().message();
  }
}

TEST_P(IngressOpsTest, ProtectionWindowBlockAndSweep) {
  // The defaults apply: 5 failures within 60 s block for 300 s. The step table is worked out from
  // these numbers and must change with them.
  const ProtectionRule rule;
  const Time t0 = clock_.Now().UTC();
  auto at = [&](int seconds) { return t0.Add(Duration::Seconds(seconds)); };
  struct Step {
    int at;  // seconds after t0
    int64_t failures;
    int blocked_until;  // seconds after t0; -1 for none
  };
  // Four failures, a fifth 61 s after the first restarts the count; five
  // within the window block for 300 s, a failure during the block moves
  // its end, and one after the window while blocked keeps counting.
  const Step steps[] = {{0, 1, -1},   {10, 2, -1},  {20, 3, -1},  {30, 4, -1},  {61, 1, -1},
                        {62, 2, -1},  {63, 3, -1},  {64, 4, -1},  {65, 5, 365}, {95, 6, 395},
                        {200, 7, 500}};
  // At 61 the window must have started before 61 - 60 = 1; it started at 0, so the count restarts,
  // while a failure at exactly 60 would still have counted. At 65 the count reaches 5 and blocks
  // until 65 + 300 = 365. At 200 the window from 61 is over, but the block set at 95 runs until
  // 395, so the count grows to 7 and the end moves to 500.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    auto row = RecordIngressProtectionFailure(store(), "svc-1", "192.0.2.1", rule, at(s.at));
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->failures, s.failures);
    EXPECT_EQ(row->last_failure, at(s.at));
    if (s.blocked_until < 0) {
      EXPECT_TRUE(row->blocked_until.IsZero());
    } else {
      EXPECT_EQ(row->blocked_until, at(s.blocked_until));
    }
  }
  auto got = GetIngressProtectionAttempt(store(), "svc-1", "192.0.2.1");
  ASSERT_TRUE(got && *got);
  // The start is still that of the restart at 61: later failures, even the one at 200, leave it
  // alone while the count goes on.
  EXPECT_EQ((*got)->window_start, at(61));

  // Failures that race are all counted.
  std::vector<std::thread> racers;
  // The threads use the store, the rule and at by reference, so they must be joined before the
  // test returns and before the count is read.
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&] {
      EXPECT_TRUE(RecordIngressProtectionFailure(store(), "svc-2", "192.0.2.9", rule, at(0)));
    });
  }
  for (auto& t : racers) t.join();
  auto raced = GetIngressProtectionAttempt(store(), "svc-2", "192.0.2.9");
  ASSERT_TRUE(raced && *raced);
  // Four stays below the threshold of 5, so no block is set. A fifth racer would block until 300
  // and keep this row out of the sweep at 120.
  EXPECT_EQ((*raced)->failures, 4);

  // The sweep takes rows whose window and block have ended, only those.
  auto swept = SweepIngressProtectionState(store(), at(120), rule.window);
  ASSERT_TRUE(swept);
  // The cutoff is 120 - 60 = 60. The svc-1 window began at 61, so that row would stay even without
  // its block.
  EXPECT_EQ(*swept, 1);  // svc-2's window ended at 60 s; svc-1 is still blocked
  ASSERT_TRUE(DeleteIngressProtectionAttempt(store(), "svc-1", "192.0.2.1"));
  auto gone = GetIngressProtectionAttempt(store(), "svc-1", "192.0.2.1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

INSTANTIATE_TEST_SUITE_P(Modes, IngressOpsTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
