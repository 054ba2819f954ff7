// The site-gateway document: its exact stored bytes, its normal form, and
// what a damaged or unreadable stored text does (a damaged head fails, is
// kept aside and not overwritten; a damaged row is set aside alone).
#include "store/parts/site_gateway_state.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/parts/config_part.h"
#include "store/parts/store_mode_test_util.h"
#include "store/snapshot.h"

namespace velnor::store::testing {
namespace {

// Read and Write take site_gateway_mu themselves, and std::mutex is not recursive, so neither may
// be called while a test holds that lock. Tests that open the document do so in a braced block
// that ends before the next Read.
class SiteGatewayStateTest : public StoreModeTest {
 protected:
  Result<SiteGatewayState> Read() {
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    return ReadSiteGatewayStateLocked(store(), clock_.Now().UTC());
  }
  Status Write(SiteGatewayState& s) {
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    return WriteSiteGatewayStateLocked(store(), s);
  }
  // The document's rows (the head first), by key.
  std::vector<std::pair<std::string, std::string>> StoredRows() {
    auto c = HybridStore::DBContext();
    // '0' is the character after '/', so the half-open key range covers every key that starts with
    // "site_gateway.v1.state/". Keys under "site_gateway.v1.state.damaged/" sort before the range,
    // since '.' comes before '/', and so rows set aside are not counted as part of the document.
    auto rows = store().sqlite()->Query(
        c.ctx, "SELECT key, value FROM config WHERE key = $1 OR (key >= $2 AND key < $3) ORDER BY key",
        {kSiteGatewayStateKey, kSiteGatewayRowPrefix, "site_gateway.v1.state0"});
    EXPECT_TRUE(rows);
    std::vector<std::pair<std::string, std::string>> out;
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r.Text(0).value_or(""), r.Text(1).value_or(""));
    }
    return out;
  }
};

TEST_P(SiteGatewayStateTest, GoldenDocument) {
  Time now = clock_.Now().UTC();
  auto empty = Read();
  ASSERT_TRUE(empty);
  // With nothing stored, a read succeeds and gives an empty state stamped with the time passed in.
  EXPECT_EQ(empty->updated_at, now);
  EXPECT_EQ(empty->next_resource_id, 0);

  SiteGatewayState s = *empty;
  types::RouterGateway g;
  g.id = "gw-b";
  g.name = "Beta";
  g.linked_peer_id = "node-2";
  g.status = "pending";
  // The 5 ns show that the stored text keeps the full fraction, ".000000005".
  g.last_seen = Time::Date(2026, 3, 1, 11, 0, 0).Add(Duration::Nanoseconds(5));
  s.gateways["gw-b"] = g;
  // g is reused, so gw-a takes over the status and last_seen of gw-b. Only linked_peer_id is
  // cleared, which is why that field is absent from gw_a below while zero counts and false flags
  // are written out.
  g.id = "gw-a";
  g.name = "Alpha";
  g.linked_peer_id = "";
  s.gateways["gw-a"] = g;
  types::LANResourceSummary r;
  r.id = "lanres-1";
  r.name = "nas";
  r.address = "192.168.1.10";
  r.router_peer_id = "node-2";
  r.allowed_group_ids = std::vector<std::string>{"team-1"};  // derived: never stored
  // Like allowed_group_ids, this list must not show up in the expected row `res`.
  r.policy_ids = std::vector<std::string>{"acl-1"};
  r.status = "active";
  s.resources["lanres-1"] = r;
  s.policy_versions["gw-b"] = 3;
  ASSERT_TRUE(Write(s));

  // The head, then one row per entry, each encoded as the entry is in the
  // document.
  const std::string zero = "0001-01-01T00:00:00Z";
  const std::string gw_a =
      R"({"id":"gw-a","name":"Alpha","enabled":false,"status":"pending","desired_policy_version":0,)"
      R"("network_count":0,"device_count":0,"resource_count":0,"last_seen":"2026-03-01T11:00:00.000000005Z",)"
      R"("updated_at":")" + zero + R"("})";
  const std::string gw_b =
      R"({"id":"gw-b","name":"Beta","linked_peer_id":"node-2","enabled":false,)"
      R"("status":"pending","desired_policy_version":0,"network_count":0,"device_count":0,"resource_count":0,)"
      R"("last_seen":"2026-03-01T11:00:00.000000005Z","updated_at":")" + zero + R"("})";
  const std::string res =
      R"({"id":"lanres-1","name":"nas","network_id":"",)"
      R"("address":"192.168.1.10","router_peer_id":"node-2","enabled":false,"status":"active",)"
      R"("deleted_at":")" + zero + R"(","updated_at":")" + zero + R"("})";
  // s never sets next_resource_id, yet the head holds 1: the counter is raised to match the one
  // resource.
  const std::string head = R"({"layout":"rows","next_resource_id":1,"updated_at":"2026-03-01T12:00:00Z"})";
  // Whatever belongs to a gateway is keyed gateway/<id>/<section>, so the rows of one gateway sort
  // together; a resource is keyed by its section and id. Sections without entries have no row.
  EXPECT_EQ(StoredRows(), (std::vector<std::pair<std::string, std::string>>{
                              {"site_gateway.v1.state", head},
                              {"site_gateway.v1.state/gateway/gw-a/gateways", gw_a},
                              {"site_gateway.v1.state/gateway/gw-b/gateways", gw_b},
                              {"site_gateway.v1.state/gateway/gw-b/policy_versions", "3"},
                              {"site_gateway.v1.state/resources/lanres-1", res},
                          }));
  // The single document of earlier stores, as they wrote it.
  const std::string single =
      R"({"gateways":{"gw-a":)" + gw_a + R"(,"gw-b":)" + gw_b + R"(},"networks":{},"devices":{},"resources":{"lanres-1":)" +
      res + R"(},"policy_statuses":{},"policy_versions":{"gw-b":3},"next_resource_id":1,)"
      R"("updated_at":"2026-03-01T12:00:00Z"})";
  {
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    // The state put together from rows must encode to the same bytes as the single document. Empty
    // networks, devices and policy_statuses appear as {}, while empty pairings and exit_access are
    // left out. The state is only encoded here, hence Unchanged and no commit.
    auto doc = OpenSiteGatewayDocLocked(store(), now);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::Encode(doc->state()).value_or(""), single);
    doc->Unchanged();
  }

  auto back = Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->gateways.size(), 2u);
  EXPECT_TRUE(back->exit_access.empty());
  EXPECT_TRUE(back->resources["lanres-1"].deleted_at.IsZero());
  // gw-a has no linked peer and adds nothing to the set, not even an empty id.
  EXPECT_EQ(SiteGatewayLinkedPeerIDsFromState(*back), (std::set<std::string>{"node-2"}));
  auto linked = SiteGatewayLinkedPeerIDs(store());
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, (std::set<std::string>{"node-2"}));

  // Normal form on read: null maps are empty, the counter is raised.
  ASSERT_TRUE(SetSQLiteConfig(store(), kSiteGatewayStateKey,
                              R"({"gateways":null,"resources":{"a":{"id":"a"},"b":{"id":"b"},"c":{"id":"c"},)"
                              R"("d":{"id":"d"},"e":{"id":"e","policy_ids":["p"]}},"next_resource_id":2})"));
  // Only the head key was replaced, and its text has no "layout":"rows". It is read as a complete
  // single document, so the gateway rows written earlier do not come back.
  back = Read();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->gateways.empty());
  // Five resources against a stored counter of 2 give 5.
  EXPECT_EQ(back->next_resource_id, 5);
  // A policy_ids list found in stored text is dropped on read.
  EXPECT_TRUE(back->resources["e"].policy_ids.empty());
  // The text has no updated_at, so the time given to the read fills in.
  EXPECT_EQ(back->updated_at, now);
}

// An earlier store's single document is read as it is; the first write,
// even of one entry, stores all of it in rows in one go, and a reopened
// store reads the rows.
TEST_P(SiteGatewayStateTest, SingleDocumentMovesToRows) {
  // The counter of 7 is above the number of resources, which is zero here, and must survive:
  // normalizing raises it but does not lower it.
  ASSERT_TRUE(SetSQLiteConfig(store(), kSiteGatewayStateKey,
                              R"({"gateways":{"gw-1":{"id":"gw-1","name":"One"},"gw-2":{"id":"gw-2"}},)"
                              R"("devices":{"gw-1":[{"hostname":"nas"}]},"pairings":{"p-1":{"pairing_id":"p-1"}},)"
                              R"("exit_access":{"gw-1":{"enabled":true}},"next_resource_id":7,)"
                              R"("updated_at":"2026-02-01T00:00:00Z"})"));
  Time now = clock_.Now().UTC();
  std::string before;
  {
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    auto doc = OpenSiteGatewayDocLocked(store(), now);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->state().gateways.size(), 2u);
    EXPECT_EQ(doc->state().next_resource_id, 7);
    doc->state().gateways["gw-2"].name = "Two";
    // Touch names the section and key whose entry was edited, and CommitTouched stores by those
    // names. The edit comes first, then Touch, then the commit.
    doc->Touch(SiteGatewaySection::kGateways, "gw-2");
    ASSERT_TRUE(doc->CommitTouched());
    // Encoded after the commit and while the lock is still held, so that the later Read can be
    // compared with the whole state as it was stored.
    before = json::Encode(doc->state()).value_or("");
  }
  auto rows = StoredRows();
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows) keys.push_back(k);
  // Only gw-2 was touched, yet the three rows of gw-1 and the pairing are there too, because the
  // first commit moves the entire document.
  EXPECT_EQ(keys, (std::vector<std::string>{"site_gateway.v1.state", "site_gateway.v1.state/gateway/gw-1/devices",
                                            "site_gateway.v1.state/gateway/gw-1/exit_access",
                                            "site_gateway.v1.state/gateway/gw-1/gateways",
                                            "site_gateway.v1.state/gateway/gw-2/gateways",
                                            "site_gateway.v1.state/pairings/p-1"}));
  // updated_at keeps its February value although the clock stands at March 1, so CommitTouched
  // does not stamp the time by itself.
  EXPECT_EQ(rows[0].second, R"({"layout":"rows","next_resource_id":7,"updated_at":"2026-02-01T00:00:00Z"})");
  auto back = Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(json::Encode(*back).value_or(""), before);
  EXPECT_EQ(back->gateways["gw-2"].name, "Two");
  // A store without the site-gateway service exports the rows as the
  // document they make.
  auto exported = ExportSnapshot(store());
  ASSERT_TRUE(exported);
  auto parsed = json::Parse(exported->site_gateway.text);
  ASSERT_TRUE(parsed && parsed->is_object()) << exported->site_gateway.text;
  const auto& doc = parsed->as_object();
  // "layout" marks the row form of the head and has no place in the exported single document.
  EXPECT_FALSE(doc.contains("layout"));
  EXPECT_EQ(doc.at("next_resource_id").as_int64(), 7);
  EXPECT_EQ(std::string(doc.at("gateways").at("gw-2").at("name").as_string()), "Two");
  EXPECT_EQ(doc.at("devices").at("gw-1").as_array().size(), 1u);
  EXPECT_TRUE(doc.at("pairings").as_object().contains("p-1"));

  // Later writes store the touched entries: a removed one loses its row.
  {
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    auto doc = OpenSiteGatewayDocLocked(store(), now);
    ASSERT_TRUE(doc);
    // The entry is erased from the state and then touched; at commit a touched key without an
    // entry means its row is deleted, which takes the six rows to five.
    doc->state().devices.erase("gw-1");
    doc->Touch(SiteGatewaySection::kDevices, "gw-1");
    ASSERT_TRUE(doc->CommitTouched());
  }
  EXPECT_EQ(StoredRows().size(), 5u);
  back = Read();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->devices.empty());
  EXPECT_EQ(back->pairings.size(), 1u);

  // A damaged row costs its own entry only: it moves to a key that names
  // it, is logged once by that name, and the rest of the document reads
  // on (a row at no known place is one as well).
  ASSERT_TRUE(SetSQLiteConfig(store(), "site_gateway.v1.state/gateway/gw-3/gateways", "{\"id\":"));
  ASSERT_TRUE(SetSQLiteConfig(store(), "site_gateway.v1.state/nowhere/x", "{}"));
  // This read does the setting aside itself, so reading can write to the config table.
  back = Read();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->gateways.size(), 2u);
  EXPECT_FALSE(back->gateways.contains("gw-3"));
  EXPECT_EQ(back->pairings.size(), 1u);
  // The new key is the damaged prefix, the time of the read and the rest of the old key, for
  // example "site_gateway.v1.state.damaged/2026-03-01T12:00:00Z/gateway/gw-3/gateways".
  const std::string at = "site_gateway.v1.state.damaged/" + now.FormatRFC3339() + "/";
  auto kept = [&] {
    auto c = HybridStore::DBContext();
    auto rows = store().sqlite()->Query(
        c.ctx, "SELECT key, value FROM config WHERE key LIKE 'site_gateway.v1.state.damaged/%' ORDER BY key");
    EXPECT_TRUE(rows);
    std::vector<std::pair<std::string, std::string>> out;
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r.Text(0).value_or(""), r.Text(1).value_or(""));
    }
    return out;
  };
  EXPECT_EQ(kept(), (std::vector<std::pair<std::string, std::string>>{{at + "gateway/gw-3/gateways", "{\"id\":"},
                                                                     {at + "nowhere/x", "{}"}}));
  EXPECT_EQ(StoredRows().size(), 5u) << "the damaged rows left the document";
  auto logged = LinesWith(sink_, "site_gateway_row_set_aside");
  ASSERT_EQ(logged.size(), 2u);
  // The gw-3 row is logged first, since "gateway/" sorts before "nowhere/".
  EXPECT_NE(logged[0].find("\"key\":\"site_gateway.v1.state/gateway/gw-3/gateways\""), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("\"kept_as\":\"" + at + "gateway/gw-3/gateways\""), std::string::npos) << logged[0];
  // Log lines are JSON, so the damaged text would appear with its quotes escaped; that is the form
  // searched for.
  EXPECT_EQ(logged[0].find("{\\\"id\\\":"), std::string::npos) << "the damaged text stays out of the log";
  // The rows have already left the document's key range, so a second read finds nothing to set
  // aside and logs nothing new.
  ASSERT_TRUE(Read());
  EXPECT_EQ(LinesWith(sink_, "site_gateway_row_set_aside").size(), 2u) << "logged once";
  // This event belongs to a damaged head, and here the head stayed readable.
  EXPECT_TRUE(LinesWith(sink_, "site_gateway_state_damaged").empty());
}

TEST_P(SiteGatewayStateTest, DamagedTextFailsAndIsKept) {
  // JSON cut off in the middle of an object. Unlike a damaged row, a head that cannot be parsed
  // fails the whole read.
  const std::string damaged = "{\"gateways\": {\"gw-1\": ";
  ASSERT_TRUE(SetSQLiteConfig(store(), kSiteGatewayStateKey, damaged));
  auto r = Read();
  ASSERT_FALSE(r);
  SiteGatewayOpError e = SiteGatewayOpErrorOf(r.error());
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.code, "SITE_GATEWAY_ERROR");
  EXPECT_EQ(LinesWith(sink_, "site_gateway_state_damaged").size(), 1u);
  // The copy is kept under its own key, byte for byte.
  EXPECT_EQ(GetSQLiteConfig(store(), kSiteGatewayDamagedKey), damaged);
  EXPECT_EQ(GetSQLiteConfig(store(), kSiteGatewayStateKey), damaged);  // nothing written over it
  // The peer lookup must fail as well; an empty set would look like a document with no linked
  // gateways.
  EXPECT_FALSE(SiteGatewayLinkedPeerIDs(store()));

  // Blank text is no document at all.
  ASSERT_TRUE(SetSQLiteConfig(store(), kSiteGatewayStateKey, "   "));
  // Three spaces are treated like a missing key: an empty state, not damage.
  auto blank = Read();
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->gateways.empty());
}

TEST_P(SiteGatewayStateTest, UnreadableStoreFails) {
  auto c = HybridStore::DBContext();
  // With the table renamed, statements on config fail, which stands for a store that cannot be
  // read, as opposed to one that is empty.
  ASSERT_TRUE(store().sqlite()->Exec(c.ctx, "ALTER TABLE config RENAME TO config_gone"));
  auto r = Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(SiteGatewayOpErrorOf(r.error()).code, "SITE_GATEWAY_ERROR");
  // Built directly, because Read cannot supply a state here.
  SiteGatewayState s = EmptySiteGatewayState(clock_.Now().UTC());
  EXPECT_FALSE(Write(s));
  // The table gets its name back before TearDown closes the store.
  ASSERT_TRUE(store().sqlite()->Exec(c.ctx, "ALTER TABLE config_gone RENAME TO config"));
}

// The document lives in the SQLite config table in both modes, so the same rows and bytes are
// expected with PostgreSQL configured.
INSTANTIATE_TEST_SUITE_P(Modes, SiteGatewayStateTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
