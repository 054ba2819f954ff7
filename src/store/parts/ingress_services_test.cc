// Published services, their access rows and path rules, and the runtime
// narration memory, on both databases.
#include <gtest/gtest.h>

#include "store/parts/ingress_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/store_mode_test_util.h"

namespace velnor::store::testing {
namespace {

// Copies the list into a plain vector so that EXPECT_EQ can compare it with a literal and print
// both sides when they differ.
std::vector<std::string> V(const json::List<std::string>& l) { return std::vector<std::string>(l.begin(), l.end()); }

// Adds to StoreModeTest the helpers these tests share: a row counter that reads the tables
// directly, seeding of users, a fully populated service record and a path rule builder. Tests
// branch on pg() only for seeding, because the expectations are the same on both databases.
class IngressServicesTest : public StoreModeTest {
 protected:
  // Rows of a table for one service (either database).
  int64_t Count(const std::string& table, const std::string& id) {
    // Starts at -1, which no COUNT(*) can return, so a read that yields no row cannot pass for a
    // count of 0.
    int64_t n = -1;
    // A table name cannot be a bound parameter, so it goes into the text. The id is bound as $1 on
    // both databases.
    std::string sql = "SELECT COUNT(*) FROM " + table + " WHERE service_id = $1";
    if (pg()) {
      auto r = store().DB()->Exec(Context::Background(), sql, {id});
      EXPECT_TRUE(r) << r.error().message();
      for (auto row : *r) EXPECT_TRUE(row.ScanAll(&n));
    } else {
      // False asks for the read side of the store lock. The lock lives to the end of this block,
      // so the rows are read and scanned under it.
      auto lock = store().LockSQLiteFallback(false);
      auto rows = store().sqlite()->Query(Context::Background(), sql, {id});
      EXPECT_TRUE(rows) << rows.error().message();
      for (auto& row : *rows) EXPECT_TRUE(row.ScanAll(&n));
    }
    return n;
  }

  // PostgreSQL ties access rows to real users.
  void Users(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      // $1 is used twice, so the id also serves as the name. The email is built from the id, which
      // gives distinct ids distinct emails.
      Exec("INSERT INTO users (id, email, name, password_hash) VALUES ($1, $2, $1, 'x')", {id, id + "@example.test"});
    }
  }

  // A record with every column set to something other than its default.
  types::ServiceRecord Full() {
    types::ServiceRecord r;
    r.name = "Full";
    r.type = "http";
    r.public_host = "app.example.test";
    r.path = "/app";
    r.domain_id = "domain-9";
    r.subdomain = "App";
    r.mesh_address_family = "ipv6";
    r.target_ip = "10.1.2.3";
    r.target_port = 8443;
    r.local_forward = "127.0.0.1:9000";
    r.protocol = "https";
    r.protection_mode = "password";
    r.password_hash = "$2a$10$pw";
    r.pin_hash = "$2a$10$pin";
    r.allowed_user_ids = json::List<std::string>(std::vector<std::string>{"u1"});
    r.allowed_team_ids = json::List<std::string>(std::vector<std::string>{"t1"});
    r.load_balance = "weighted";
    r.backends = json::List<types::Backend>(std::vector<types::Backend>{{"10.0.0.5", 80, 3, true}});
    r.sticky_cookie_name = "stick";
    r.dial_timeout = 5;
    r.response_header_timeout = 6;
    r.idle_conn_timeout = 7;
    r.max_request_body_size = -1;
    r.set_request_headers["X-A"] = "1";
    r.set_response_headers["X-B"] = "2";
    r.clear_response_headers = json::List<std::string>(std::vector<std::string>{"Server"});
    r.pass_host_header = true;
    r.rewrite_redirects = true;
    r.enabled = true;
    // CreateService must keep a status that is given. Only an absent one becomes "unknown", as the
    // bare record in the first test shows.
    r.status = "degraded";
    r.status_message = "one down";
    r.allowed_methods = json::List<std::string>(std::vector<std::string>{"GET"});
    r.allowed_content_types = json::List<std::string>(std::vector<std::string>{"text/plain"});
    r.suppressed_rules = json::List<std::string>(std::vector<std::string>{"942100"});
    r.rate_limit_per_second = 50;
    r.rate_limit_burst = 100;
    r.anomaly_enabled = true;
    r.country_allowlist = json::List<std::string>(std::vector<std::string>{"DE"});
    r.country_denylist = json::List<std::string>(std::vector<std::string>{"KP"});
    return r;
  }

  // Builds an enabled prefix rule. An empty id leaves the choice to the store, which then makes
  // one starting with "pathrule-", while a given id is kept.
  types::PathProtectionRule Rule(std::string id, std::string path, std::string mode = "none") {
    types::PathProtectionRule r;
    r.id = std::move(id);
    r.path = std::move(path);
    r.path_match_type = "prefix";
    r.mode = std::move(mode);
    r.enabled = true;
    return r;
  }
};

// Writes a full record and reads it back, then writes one with only a name and a type to see what
// is filled in. The full record is compared both with the returned value and with the stored row.
TEST_P(IngressServicesTest, AllColumnsRoundTripAndCreateFillsTheRest) {
  types::ServiceRecord in = Full();
  in.id = "resource-chosen-by-caller";
  if (pg()) {
    Users({"u1"});
    // The record allows team t1, and its access row needs that team to exist on PostgreSQL.
    Exec("INSERT INTO teams (id, name) VALUES ('t1', 'T1')");
  }
  auto created = CreateService(store(), in);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->id.starts_with("resource-")) << created->id;
  // The caller's id also starts with "resource-", so the prefix check alone would not show that a
  // new id was made.
  EXPECT_NE(created->id, in.id);
  Time now = clock_.Now().UTC();
  // Exact equality holds because the store reads the same clock_ and no step here advances it.
  EXPECT_EQ(created->status_checked, now);
  EXPECT_EQ(created->created_at, now);
  EXPECT_EQ(created->updated_at, now);
  EXPECT_EQ(created->status, "degraded");  // given, so kept

  auto got = GetService(store(), created->id);
  ASSERT_TRUE(got && *got);
  types::ServiceRecord want = *created;
  // Comparing the encoded forms covers the whole record in one step. The hashes and the secret
  // flags are checked separately below, so those checks do not depend on what the JSON carries.
  EXPECT_EQ(json::Encode(**got).value(), json::Encode(want).value());
  EXPECT_EQ((*got)->password_hash, in.password_hash);
  EXPECT_EQ((*got)->pin_hash, in.pin_hash);
  EXPECT_TRUE((*got)->has_password_secret && (*got)->has_pin_secret);

  // Defaults: path "/", status "unknown"; never-set lists stay null.
  types::ServiceRecord bare;
  bare.name = "bare";
  bare.type = "tcp";
  auto b = CreateService(store(), bare);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->path, "/");
  EXPECT_EQ(b->status, "unknown");
  auto listed = ListServices(store());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Looks the bare record up by id, so the test assumes nothing about the order of the list.
  for (const auto& l : *listed) {
    if (l.id == b->id) {
      EXPECT_TRUE(l.allowed_methods.IsNull());
    }
  }
  EXPECT_NE(created->id, b->id);
}

// Access lists are cleaned on the way in, and an update replaces the rows of users and teams
// together. The id "both" is used for a user and a team, which must give two separate rows.
TEST_P(IngressServicesTest, AccessRowsAreCleanedAndReplacedTogether) {
  types::ServiceRecord r;
  r.name = "acl";
  r.type = "http";
  r.protection_mode = "session_acl";
  // The empty entry and the second u1 must go, leaving u1 and both in the order of their first
  // appearance.
  r.allowed_user_ids = json::List<std::string>(std::vector<std::string>{"u1", "", "u1", "both"});
  r.allowed_team_ids = json::List<std::string>(std::vector<std::string>{"both"});
  // An entry of only spaces counts as empty here, so X, a space and X become a single X.
  r.clear_response_headers = json::List<std::string>(std::vector<std::string>{"X", " ", "X"});
  if (pg()) {
    // The access rows reference real users and teams there.
    Users({"u1", "both"});
    Exec("INSERT INTO teams (id, name) VALUES ('both', 'Both')");
  }
  auto c = CreateService(store(), r);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(V(c->allowed_user_ids), (std::vector<std::string>{"u1", "both"}));
  EXPECT_EQ(V(c->clear_response_headers), (std::vector<std::string>{"X"}));
  EXPECT_EQ(Count("service_access", c->id), 3);  // u1, both as a user, both as a team
  auto got = GetService(store(), c->id);
  ASSERT_TRUE(got && *got);
  std::vector<std::string> users = V((*got)->allowed_user_ids);
  // Sorted first, because the order in which access rows are read back is not part of what is
  // tested.
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"both", "u1"}));
  EXPECT_EQ(V((*got)->allowed_team_ids), (std::vector<std::string>{"both"}));

  types::ServiceRecord next = **got;
  // Only the user list is emptied. The team list still holds one id, so the count must fall from 3
  // to 1 and not to 0.
  next.allowed_user_ids = {};
  auto up = UpdateService(store(), c->id, next);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(Count("service_access", c->id), 1);
}

// Follows one service through a create with three rules, an update that swaps them for two, an
// update with an empty list, and an update of an id that was never created.
TEST_P(IngressServicesTest, UpdateIsAnUpsertThatKeepsCreationAndReplacesRules) {
  types::ServiceRecord r;
  r.name = "rules";
  r.type = "http";
  // Given out of order on purpose: the listing must come back by path as /a, /m, /z.
  std::vector<types::PathProtectionRule> rules = {Rule("", "/z"), Rule("", "/a"), Rule("", "/m")};
  auto c = CreateService(store(), r, &rules);
  ASSERT_TRUE(c) << c.error().message();
  auto listed = ListServicePathRules(store(), c->id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].path, "/a");
  EXPECT_EQ((*listed)[2].path, "/z");
  for (const auto& rule : *listed) EXPECT_TRUE(rule.id.starts_with("pathrule-")) << rule.id;
  // Index 1 is /m in path order. Its id is reused below to show that a rule can keep its identity
  // across a replacement.
  std::string kept = (*listed)[1].id;

  // Moves the clock so that updated_at can be told apart from created_at.
  clock_.Advance(Duration::Minutes(3));
  types::ServiceRecord next = *c;
  next.name = "renamed";
  // A creation time sent by the caller must be ignored in favour of the stored one.
  next.created_at = Time::Date(2001, 1, 1);
  // /m keeps its id and gains a password, /b is new, and /a and /z are left out, so they must
  // disappear. The listing then has /b at index 0 and /m at index 1.
  std::vector<types::PathProtectionRule> two = {Rule(kept, "/m", "password"), Rule("", "/b")};
  two[0].password_hash = "$2a$10$kept";
  auto up = UpdateService(store(), c->id, next, &two);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->created_at, c->created_at);
  EXPECT_EQ(up->updated_at, clock_.Now().UTC());
  auto after = ListServicePathRules(store(), c->id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].path, "/b");
  EXPECT_EQ((*after)[1].id, kept);
  EXPECT_TRUE((*after)[1].has_password_secret);
  auto all = ListAllServicePathRules(store());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at(c->id).size(), 2u);

  // A pointer to an empty vector means "no rules" and clears the two that are stored.
  std::vector<types::PathProtectionRule> none;
  ASSERT_TRUE(UpdateService(store(), c->id, next, &none));
  auto empty = ListServicePathRules(store(), c->id);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // An id that does not exist is written as a new row.
  auto fresh = UpdateService(store(), "resource-404", next);
  ASSERT_TRUE(fresh) << fresh.error().message();
  auto got = GetService(store(), "resource-404");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "renamed");
}

TEST_P(IngressServicesTest, StatusReportsWriteOnlyTheStatusColumns) {
  types::ServiceRecord r;
  r.name = "before";
  r.type = "http";
  auto c = CreateService(store(), r);
  ASSERT_TRUE(c);
  // A change through the API meanwhile stays.
  types::ServiceRecord renamed = *c;
  renamed.name = "after";
  ASSERT_TRUE(UpdateService(store(), c->id, renamed));
  clock_.Advance(Duration::Seconds(5));
  // Differs from the store's clock, so the checks below can show that status_checked takes the
  // caller's time while updated_at takes the clock's.
  Time checked = Time::Date(2026, 3, 1, 11, 59, 0);
  auto st = UpdateServiceStatus(store(), c->id, "error", "all down", checked);
  // The message reads st.error() only when there is an error, since an expected that holds a value
  // has none to read.
  ASSERT_TRUE(st && *st) << (st ? "" : st.error().message());
  EXPECT_EQ((*st)->name, "after");
  EXPECT_EQ((*st)->status, "error");
  EXPECT_EQ((*st)->status_message, "all down");
  EXPECT_EQ((*st)->status_checked, checked);
  EXPECT_EQ((*st)->updated_at, clock_.Now().UTC());

  // A deleted service does not come back.
  auto gone = DeleteService(store(), c->id);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  auto none = UpdateServiceStatus(store(), c->id, "healthy", "", checked);
  // A missing service is a successful call with an empty result, not an error, hence the two
  // separate checks.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto read = GetService(store(), c->id);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  auto again = DeleteService(store(), c->id);
  ASSERT_TRUE(again);
  // The second delete also succeeds as a call and reports false, because there was nothing left to
  // remove.
  EXPECT_FALSE(*again);
}

TEST_P(IngressServicesTest, DeleteTakesAccessRowsAndRulesAndPeerListing) {
  // The node comes first because the service stores its id as target_peer_id.
  auto node = EnrollWithKind(store(), "web", "key-web", "linux", "server", "peer");
  ASSERT_TRUE(node) << node.error().message();
  types::ServiceRecord r;
  r.name = "peer";
  r.type = "http";
  r.target_peer_id = node->id;
  r.allowed_team_ids = json::List<std::string>(std::vector<std::string>{"t-raw"});
  if (pg()) {
    Exec("INSERT INTO teams (id, name) VALUES ('t-raw', 'Raw')");
  }
  std::vector<types::PathProtectionRule> rules = {Rule("", "/x")};
  auto c = CreateService(store(), r, &rules);
  ASSERT_TRUE(c) << c.error().message();
  // Has no target peer, so the listing for the node must leave it out.
  types::ServiceRecord other;
  other.name = "other";
  other.type = "http";
  ASSERT_TRUE(CreateService(store(), other));
  auto mine = ListServicesForPeer(store(), node->id);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].id, c->id);

  // Deleting the node detaches the service.
  ASSERT_TRUE(DeleteNode(store(), node->id).value_or(false));
  auto detached = GetService(store(), c->id);
  ASSERT_TRUE(detached && *detached);
  EXPECT_EQ((*detached)->target_peer_id, "");
  EXPECT_FALSE((*detached)->enabled);
  EXPECT_EQ((*detached)->status, "error");
  EXPECT_EQ((*detached)->status_message, "target peer was deleted");

  ASSERT_TRUE(DeleteService(store(), c->id).value_or(false));
  // The rule row was created above and the service survived the node's deletion, so these zeros
  // come from DeleteService.
  EXPECT_EQ(Count("service_access", c->id), 0);
  EXPECT_EQ(Count("service_path_rules", c->id), 0);
}

// Checks the stored event state: ids and buckets are trimmed, a zero last_transition becomes the
// current time, and a second write replaces the fields of the first.
TEST_P(IngressServicesTest, RuntimeEventMemory) {
  auto none = GetIngressRuntimeEventState(store(), " resource-1 ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  types::IngressRuntimeEventState s;
  s.resource_id = " resource-1 ";
  s.last_bucket = " outage ";
  s.last_emitted_at = Time::Date(2026, 3, 1, 10, 0, 0);
  ASSERT_TRUE(UpsertIngressRuntimeEventState(store(), s));
  auto got = GetIngressRuntimeEventState(store(), "resource-1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->resource_id, "resource-1");
  EXPECT_EQ((*got)->last_bucket, "outage");
  EXPECT_EQ((*got)->last_emitted_at, s.last_emitted_at);
  EXPECT_EQ((*got)->last_transition, clock_.Now().UTC());  // zero is stored as now
  EXPECT_TRUE((*got)->maintenance_at.IsZero());

  // Sends an empty bucket and a zero time over stored values. The upsert must clear them and not
  // keep the old ones.
  s.last_bucket = "";
  s.last_emitted_at = Time();
  s.maintenance_at = Time::Date(2026, 3, 1, 11, 0, 0);
  s.last_transition = Time::Date(2026, 3, 1, 11, 0, 1);
  ASSERT_TRUE(UpsertIngressRuntimeEventState(store(), s));
  got = GetIngressRuntimeEventState(store(), "resource-1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->last_bucket, "");
  EXPECT_TRUE((*got)->last_emitted_at.IsZero());
  EXPECT_EQ((*got)->maintenance_at, s.maintenance_at);
  EXPECT_EQ((*got)->last_transition, s.last_transition);
  // An id that is blank after trimming is accepted as a call that does nothing.
  s.resource_id = "  ";
  EXPECT_TRUE(UpsertIngressRuntimeEventState(store(), s));  // nothing written
}

// Runs each test of the fixture once per mode, and ModeName supplies the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Modes, IngressServicesTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
