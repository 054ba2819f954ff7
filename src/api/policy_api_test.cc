// Access policy through the route table over a real store, on the side
// store and on PostgreSQL: ACL rules and teams, access documents for node
// tokens, firewall rules, bans and remediation, and what an outage or a
// refused write answers.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "policy/policy_test_util.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/policy_ops.h"

namespace velnor::api {
namespace {

using testing::Answer;
using testing::APIFixture;

// Reads one top-level string from a JSON object. Text that does not parse, a body that is no
// object, a missing key and a value that is no string all give "", so a test should check the
// status first.
std::string Field(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

// Each test runs once for each store kind: the parameter is true for PostgreSQL and false for the
// side store. Requests go through Call as HTTP traffic, while store() allows setup behind the
// routes. The fixture is built anew for each test, so rules, logs and events do not carry over
// between tests.
class PolicyAPITest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body does not run, so f_ may stay null
    // here.
    if (GetParam() && store::testing::TestServerURL().empty()) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";
    HandlerServices extra;
    // The handler receives the same two objects the test holds, which is how a test can look at
    // what the handler did to them.
    extra.ban_manager = bans_;
    extra.quarantine = quarantine_;
    f_ = std::make_unique<APIFixture>(GetParam(), extra);
    f_->Build();
  }
  store::HybridStore& store() { return *f_->store; }

  // Acts as the operator unless another token is given. An empty token sends no Authorization
  // header at all, rather than an empty bearer value.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "static-admin") {
    auto r = APIFixture::Req(method, path, body);
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    return f_->Do(std::move(r));
  }
  // An enrolled peer in "All", with its node token.
  std::pair<types::Node, std::string> Peer(const std::string& name) {
    // These checks are EXPECT because the ASSERT macros work only in functions returning void, and
    // this one returns a pair.
    auto n = store::Enroll(store(), name, "key-" + name, "linux", "");
    EXPECT_TRUE(n) << n.error().message();
    EXPECT_TRUE(store::AddPeerToAllGroup(store(), n->id));
    // Building the secret from the node id gives every peer its own token, and the "node:" subject
    // ties that token to the node.
    std::string secret = "nt-" + n->id;
    EXPECT_TRUE(store::CreateAPIToken(store(), "node:" + n->id, secret, {"heartbeat", "read"}, Time(), "test"));
    return {*n, secret};
  }
  int Logged(std::string_view event) {
    int n = 0;
    // Counts lines, adding 0 or 1 for each. The closing quote is part of the search, so a longer
    // event name that merely starts the same is not counted. The count covers the sink's whole
    // content, not just the last request.
    for (const auto& l : f_->sink.Lines()) n += l.find("\"msg\":\"" + std::string(event) + "\"") != std::string::npos;
    return n;
  }
  // Compares the whole type and counts over all events so far, so an expected 1 also shows that
  // earlier refused requests added none.
  int Events(std::string_view type) {
    int n = 0;
    for (const auto& e : f_->Events()) n += e.type == type;
    return n;
  }
  // A trigger that refuses every insert into table (the database itself
  // stays reachable).
  void RefuseInserts(const std::string& table) {
    if (GetParam()) {
      // OR REPLACE matters because one test calls this for two tables and the function is shared
      // between them.
      f_->Exec("CREATE OR REPLACE FUNCTION refuse_insert() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; "
               "END $$ LANGUAGE plpgsql",
               {});
      // PostgreSQL scopes trigger names to their table, so the plain name can be used again for
      // the next table.
      f_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON " + table + " FOR EACH ROW EXECUTE FUNCTION refuse_insert()", {});
    } else {
      // SQLite keeps trigger names unique across the schema, so the table name is made part of the
      // trigger's name.
      f_->Exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table +
                   " BEGIN SELECT RAISE(ABORT, 'refused'); END",
               {});
    }
  }

  std::shared_ptr<policy::testing::RecordingBanManager> bans_ =
      std::make_shared<policy::testing::RecordingBanManager>();
  std::shared_ptr<policy::testing::MemoryQuarantine> quarantine_ =
      std::make_shared<policy::testing::MemoryQuarantine>();
  std::unique_ptr<APIFixture> f_;
};

// The steps build on each other: the team made early is the duplicate in the refusal table and the
// source of the later rule, and the default rule must be gone before the narrow rule can show any
// effect.
TEST_P(PolicyAPITest, RulesTeamsAndDocuments) {
  auto [web, web_token] = Peer("web");
  auto [db, db_token] = Peer("db");
  // The seeded default rule: both see each other.
  Answer doc = Call("GET", "/v1/acls/sync", "", db_token);
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_NE(doc.body.find("\"allowed_peers\":[{\"id\":\"" + web.id + "\""), std::string::npos) << doc.body;

  // The padded name and the mesh DNS name test clean-up on input: the team is later found as
  // "web", and the answer lists the node's id in place of the DNS name.
  Answer team = Call("POST", "/v1/teams", R"({"name":" web ","peer_ids":["web.velnor.mesh"]})");
  ASSERT_EQ(team.status, 201) << team.body;
  std::string team_id = Field(team.body, "id");
  EXPECT_NE(team.body.find("\"peer_ids\":[\"" + web.id + "\"]"), std::string::npos) << team.body;
  // The id is needed for the refusal case below that tries to delete the default group.
  std::string all_id = store::EnsureAllGroup(store());

  Answer rules = Call("GET", "/v1/acls");
  std::string default_id = Field(std::string(rules.body.substr(1, rules.body.find('}'))) + "}", "id");
  ASSERT_TRUE(default_id.starts_with("policy-")) << rules.body;

  struct Case {
    std::string method, path, body;
    int status;
    // An empty string is found at position 0 of any body, so cases that leave it empty check the
    // status alone.
    std::string want;  // a part of the body
  };
  // Every case is refused, so the table leaves rules and teams as they were. Several depend on
  // earlier state, such as the existing team "web". The unknown peer case sends dest_groups yet is
  // told about destination_groups, so both spellings reach the same check. PUT on /v1/acls/sync
  // gives 405 and not 404 because sync is a route of its own, not a rule id.
  const Case cases[] = {
      {"POST", "/v1/acls", R"({"name":"x","source_groups":["web"],"destination_groups":["db"],"protocol":"TCP"})", 400,
       "{\"error\":\"validation failed: protocol: invalid protocol: TCP\"}"},
      {"POST", "/v1/acls", R"({"name":"x","source_groups":["web"],"dest_groups":["peer:nobody"]})", 400,
       "destination_groups references unknown peer \\\"nobody\\\""},
      {"POST", "/v1/acls", "{", 400, "invalid json"},
      {"PATCH", "/v1/acls", "", 405, ""},
      {"PUT", "/v1/acls/acl-0", "{}", 404, ""},
      {"DELETE", "/v1/acls/acl-0", "", 404, ""},
      {"DELETE", "/v1/acls/", "", 404, ""},
      {"PUT", "/v1/acls/sync", "{}", 405, ""},
      {"POST", "/v1/teams", R"({"name":"web"})", 400, "team with this name already exists"},
      {"POST", "/v1/teams", R"({"name":"ops","member_ids":["ghost@example.com"]})", 400,
       "member_ids references unknown id \\\"ghost@example.com\\\""},
      {"POST", "/v1/teams", "{\"name\":\"" + std::string(101, 'n') + "\"}", 400, "name is too long"},
      {"DELETE", "/v1/teams/" + all_id, "", 409, "the default All group cannot be deleted"},
      {"DELETE", "/v1/teams/team-none", "", 404, ""},
      {"GET", "/v1/teams/", "", 404, ""},
      {"PUT", "/v1/teams/team-none", R"({"name":"z"})", 404, ""},
  };
  for (const auto& c : cases) {
    // The checks in this loop are EXPECT, so one failing case does not hide the ones after it.
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << c.method << " " << c.path << ": " << a.body;
  }

  // One rule in place of the default: web may reach db on 5432.
  ASSERT_EQ(Call("DELETE", "/v1/acls/" + default_id).status, 204);
  // Exactly one entry: the deletes answered with 404 in the table logged nothing.
  EXPECT_EQ(Logged("acl_deleted"), 1);
  // "WEB" must find the team stored as "web", and "peer:db" must be turned into the node's id. The
  // answer is checked for the resolved forms, not for the text that was sent.
  Answer created = Call("POST", "/v1/acls",
                        R"({"name":"web to db","source_groups":["WEB"],"dest_groups":["peer:db"],"protocol":"tcp",)"
                        R"("ports":"5432","bidirectional":false})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The refused creations above must not have been logged, so only this rule counts.
  EXPECT_EQ(Logged("acl_created"), 1);
  std::string rule_id = Field(created.body, "id");
  EXPECT_NE(created.body.find("\"source_groups\":[\"" + team_id + "\"],\"destination_groups\":[\"peer:" + db.id + "\"]"),
            std::string::npos)
      << created.body;
  // The rule just created holds the team, so the delete is refused and the answer names that rule.
  // The whole body is compared, including its final newline.
  EXPECT_EQ(Call("DELETE", "/v1/teams/" + team_id).body, "{\"error\":\"group is still used by policy web to db\"}\n");
  // A setup key's auto groups hold a team too (without PostgreSQL the keys
  // live in memory).
  Answer keyed = Call("POST", "/v1/teams", R"({"name":"keyed"})");
  ASSERT_EQ(keyed.status, 201) << keyed.body;
  std::string keyed_id = Field(keyed.body, "id");
  // This key is the sole holder of the new team, so the refusal that follows can come only from
  // the setup key check.
  ASSERT_EQ(Call("POST", "/v1/setup-keys", R"({"name":"edge","auto_group_ids":[")" + keyed_id + R"("]})").status, 201);
  EXPECT_EQ(Call("DELETE", "/v1/teams/" + keyed_id).body, "{\"error\":\"group is still used by setup key edge\"}\n");

  // Seen from db, the one-way rule is inbound and carries web's mesh address, not its team.
  doc = Call("GET", "/v1/acls/sync", "", db_token);
  EXPECT_NE(doc.body.find("\"peer_rules\":[{\"peer_ip\":\"" + web.mesh_ip +
                          "\",\"direction\":\"inbound\",\"action\":\"allow\",\"protocol\":\"tcp\",\"ports\":\"5432\""),
            std::string::npos)
      << doc.body;
  // The node-token peer list is cut by the same document.
  Answer peers = Call("GET", "/v1/peers", "", web_token);
  ASSERT_EQ(peers.status, 200) << peers.body;
  // The rule is not bidirectional, yet web still has to see db in order to reach it.
  EXPECT_NE(peers.body.find("\"id\":\"" + db.id + "\""), std::string::npos) << peers.body;
  // This peer joins after the default rule is gone and no rule names it, so its list is an empty
  // array and not an error.
  auto [other, other_token] = Peer("other");
  EXPECT_EQ(Call("GET", "/v1/peers", "", other_token).body, "[]\n");

  // An update resolves every kept reference again.
  Answer updated = Call("PUT", "/v1/acls/" + rule_id, R"({"enabled":false,"protocol":"UDP"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_NE(updated.body.find("\"protocol\":\"udp\""), std::string::npos) << updated.body;
  // Operators see every rule.
  Answer all = Call("GET", "/v1/acls/sync");
  // The rule was disabled by the update just before, so finding it here shows that the operator's
  // view includes disabled rules.
  EXPECT_NE(all.body.find("\"rules\":[{\"id\":\"" + rule_id), std::string::npos) << all.body;
  EXPECT_EQ(all.body.find("open_mesh"), std::string::npos);
  // A team update replaces both lists; a taken name is refused.
  Answer renamed = Call("PUT", "/v1/teams/" + team_id, R"({"name":"frontend"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_NE(renamed.body.find("\"member_ids\":[],\"peer_ids\":[]"), std::string::npos) << renamed.body;
  EXPECT_EQ(Call("PUT", "/v1/teams/" + team_id, R"({"name":"All"})").status, 400);
}

// Covers a write the database rejects while it can still be read. The answer is 500 with a generic
// text, and neither log nor event may claim that something was created.
TEST_P(PolicyAPITest, RefusedInsertsAnswer500WithoutLogOrEvent) {
  RefuseInserts("acls");
  // The body has to be valid: a validation error would answer 400 before the insert reached the
  // trigger.
  Answer a = Call("POST", "/v1/acls", R"({"name":"x","source":"10.0.0.0/8","destination":"any"})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.body, "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(Logged("acl_created"), 0);
  RefuseInserts("firewall_rules");
  Answer fw = Call("POST", "/v1/firewall-rules", R"({"name":"ssh","direction":"inbound","action":"allow"})");
  EXPECT_EQ(fw.status, 500) << fw.body;
  EXPECT_EQ(Events("firewall.rule_created"), 0);
  EXPECT_EQ(Logged("firewall_rule_created"), 0);
}

// Covers data that cannot be read at all, which answers 503 and so stays distinct from the 500 of
// a refused insert. The two store kinds are broken in different ways, hence the separate branches.
TEST_P(PolicyAPITest, UnreadableStoreAnswers503) {
  // The peer and its token must exist before the store is broken, since creating them writes to
  // it.
  auto [web, web_token] = Peer("web");
  if (GetParam()) {
    // The relational data is gone; tokens are looked up there too, so only
    // the static token's routes are asked.
    ASSERT_TRUE(store().DB()->Close());
    for (const char* path : {"/v1/acls", "/v1/acls/sync", "/v1/teams", "/v1/firewall-rules", "/v1/firewall-rules/sync"}) {
      Answer a = Call("GET", path);
      EXPECT_EQ(a.status, 503) << path << ": " << a.body;
      EXPECT_EQ(a.body, "{\"error\":\"store unavailable\"}\n") << path;
    }
    // Members are resolved against the users: an outage, not an unknown id.
    Answer team = Call("POST", "/v1/teams", R"({"name":"ops","member_ids":["admin"]})");
    EXPECT_EQ(team.status, 503) << team.body;
    // The rest drops and renames tables through the database, which fits only the side store.
    return;
  }
  // Dropping single tables leaves token lookup working, so node token routes can be asked here too
  // and must answer 503 rather than an authentication error.
  f_->Exec("DROP TABLE acls", {});
  f_->Exec("DROP TABLE firewall_rules", {});
  for (const auto& [path, token] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/acls", "static-admin"},
           {"/v1/acls/sync", "static-admin"},
           {"/v1/acls/sync", web_token},
           {"/v1/peers", web_token},
           {"/v1/firewall-rules", "static-admin"},
           {"/v1/firewall-rules/sync", web_token}}) {
    Answer a = Call("GET", path, "", token);
    EXPECT_EQ(a.status, 503) << path << ": " << a.body;
  }
  // With the users table out of reach, "admin" can be neither confirmed nor denied. The answer
  // must be 503, not the 400 that a truly unknown member gets.
  f_->Exec("ALTER TABLE users RENAME TO users_gone", {});
  Answer team = Call("POST", "/v1/teams", R"({"name":"ops","member_ids":["admin"]})");
  EXPECT_EQ(team.status, 503) << team.body;
}

// Follows one firewall rule from creation to deletion, then a ban, then a quarantine order. The
// default access rule stays in place throughout, so the missing peers at the end are the work of
// the quarantine.
TEST_P(PolicyAPITest, FirewallRulesBansAndRemediation) {
  auto [web, web_token] = Peer("web");
  auto [db, db_token] = Peer("db");
  Answer rule = Call("POST", "/v1/firewall-rules",
                     R"({"name":"ssh","direction":"inbound","action":"allow","protocol":"tcp","ports":"22"})");
  ASSERT_EQ(rule.status, 201) << rule.body;
  std::string id = Field(rule.body, "id");
  EXPECT_EQ(Events("firewall.rule_created"), 1);
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  };
  // None of these may change the rule or reach the ban manager. Direction and source are matched
  // by case, so "Inbound" and "ANY" fail, and "80abc" fails although it begins with a number. The
  // PUT to fw-0 carries a valid body, so its 404 comes from the lookup.
  const Case cases[] = {
      {"PUT", "/v1/firewall-rules/" + id, R"({"name":"ssh","direction":"Inbound","action":"allow"})", 400,
       "validation failed: direction: must be one of: inbound, outbound, both"},
      {"PUT", "/v1/firewall-rules/" + id, R"({"name":"ssh","direction":"inbound","action":"allow","source":"ANY"})",
       400, "invalid address: ANY"},
      {"POST", "/v1/firewall-rules", R"({"name":"web","direction":"inbound","action":"allow","ports":"80abc"})", 400,
       "{\"error\":\"invalid port: 80abc\"}"},
      {"PUT", "/v1/firewall-rules/fw-0", R"({"name":"ssh","direction":"inbound","action":"allow"})", 404,
       "{\"error\":\"firewall rule not found\"}"},
      {"GET", "/v1/firewall-rules/fw-0", "", 404, ""},
      {"DELETE", "/v1/firewall-rules/fw-0", "", 404, ""},
      {"GET", "/v1/firewall-rules/", "", 404, ""},
      {"POST", "/v1/firewall-rules/sync", "", 405, ""},
      {"POST", "/v1/firewall-bans", "{}", 400, "ip is required"},
      {"POST", "/v1/firewall-bans", R"({"ip":"10.1.2.3"})", 400,
       "refusing to ban protected/internal address: 10.1.2.3"},
      {"GET", "/v1/firewall-bans/", "", 404, ""},
      {"GET", "/v1/firewall-bans/203.0.113.9", "", 405, ""},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << c.method << " " << c.path << ": " << a.body;
  }
  // An update without priority and enabled resets both; the agents pull it.
  Answer up = Call("PUT", "/v1/firewall-rules/" + id, R"({"name":"ssh","direction":"both","action":"deny"})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_NE(up.body.find("\"protocol\":\"tcp\",\"source\":\"\",\"destination\":\"\",\"ports\":\"\""),
            std::string::npos)
      << up.body;
  // Uses the node's token, since this is the view an agent pulls, not the operator's list.
  Answer sync = Call("GET", "/v1/firewall-rules/sync", "", web_token);
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_NE(sync.body.find("\"rules\":[{\"id\":\"" + id + "\""), std::string::npos) << sync.body;
  ASSERT_EQ(Call("DELETE", "/v1/firewall-rules/" + id).status, 204);
  // With no rules left, updated_at falls back to the zero time, and the list is an empty array
  // rather than null.
  EXPECT_EQ(Call("GET", "/v1/firewall-rules/sync", "", web_token).body,
            "{\"updated_at\":\"0001-01-01T00:00:00Z\",\"rules\":[]}\n");
  EXPECT_EQ(Events("firewall.rule_deleted"), 1);

  // Bans reach the ban manager and are listed from it.
  ASSERT_EQ(Call("POST", "/v1/firewall-bans", R"({"ip":"203.0.113.9"})").status, 201);
  ASSERT_EQ(bans_->added.size(), 1u);
  // The request named no duration, so this is the default: 600 seconds, which the listing below
  // shows in nanoseconds as 600000000000.
  EXPECT_EQ(bans_->added[0].duration, Duration::Seconds(600));
  EXPECT_NE(Call("GET", "/v1/firewall-bans").body.find("\"IP\":\"203.0.113.9\",\"Duration\":600000000000"),
            std::string::npos);
  // The reason arrives percent-encoded with a space on each side; the event must hold it decoded
  // and trimmed, as "cleared".
  ASSERT_EQ(Call("DELETE", "/v1/firewall-bans/203.0.113.9?reason=%20cleared%20").status, 204);
  auto events = f_->Events();
  ASSERT_FALSE(events.empty());
  // Reads the newest event, so no other request may be placed between the delete and this check.
  EXPECT_EQ(events.back().type, "firewall.ban_removed");
  EXPECT_EQ(events.back().detail, "cleared");
  EXPECT_EQ(events.back().actor, "api_token:static");

  // A quarantine order: web's document denies db, db's denies everyone,
  // and db's containment is marked delivered.
  types::RemediationRequest order;
  // The order names db by both id and mesh address: the checks below look for the address in web's
  // deny rule and for the id in the delivered set.
  order.action = "quarantine_peer";
  order.subject.peer_id = db.id;
  order.subject.ip = db.mesh_ip;
  order.reason = "port scan";
  // Called on the handler directly, without a route. The documents fetched next depend on it,
  // hence the ASSERT.
  ASSERT_TRUE(f_->handler->executeRemediation(order, ""));
  Answer web_doc = Call("GET", "/v1/acls/sync", "", web_token);
  EXPECT_NE(web_doc.body.find("{\"peer_ip\":\"" + db.mesh_ip +
                              "\",\"direction\":\"inbound\",\"action\":\"deny\",\"protocol\":\"any\",\"ports\":\"\","
                              "\"policy_id\":\"mesh-quarantine\"}"),
            std::string::npos)
      << web_doc.body;
  // Under the default rule db would be listed here, so its absence comes from the quarantine.
  EXPECT_EQ(web_doc.body.find("\"allowed_peers\":[{\"id\":\"" + db.id), std::string::npos) << web_doc.body;
  Answer db_doc = Call("GET", "/v1/acls/sync", "", db_token);
  EXPECT_NE(db_doc.body.find("\"allowed_peers\":[]"), std::string::npos) << db_doc.body;
  // Checked after db has fetched its own document with its own token.
  EXPECT_TRUE(quarantine_->delivered.contains(db.id));
  // Two documents were fetched under the order, yet just one containment event is expected.
  EXPECT_EQ(Events("mesh_firewall.peer_contained"), 1);
}

// Bool() yields false and true, and the lambda turns them into the readable suffixes Memory and
// Postgres.
INSTANTIATE_TEST_SUITE_P(Modes, PolicyAPITest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Postgres" : "Memory"; });

}  // namespace
}  // namespace velnor::api
