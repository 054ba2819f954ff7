// The DNS and exit-route handlers over an in-memory store: the order of
// checks (path, zone, method, body, existence, validation), the answers'
// exact bodies, the node cut of the sync document, the events and their
// actor, and the store outage.
#include "dns/handlers.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"
#include "dns/memory_store.h"

namespace velnor::dns {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

// Stands in for the exit-route service and picks its outcome from the requested strategy: "zigzag"
// gives a plain error, whose text the caller gets with a 400, and "down" gives ErrExitRouteStore,
// which becomes 503 "store unavailable". Other strategies succeed, so one table can reach each
// answer without changing the fake between rows.
class FakeExitRoutes : public ExitRoutes {
 public:
  Result<types::ExitRoute> DefaultExitRoute() override {
    types::ExitRoute r;
    r.id = "default-internet";
    r.status = "disabled";
    return r;
  }
  Result<types::ExitRoute> ApplyDefaultExitRoute(const types::ExitRouteUpdateRequest& req) override {
    applied++;
    if (req.strategy == "zigzag") return Fail(Error("exit route strategy must be one of: failover, balanced, weighted"));
    if (req.strategy == "down") return Fail(ErrExitRouteStore);
    auto r = DefaultExitRoute();
    // The read answer says "disabled" and the update answer "active". The update event carries
    // this status as its detail, so the recorded text shows that it was built from the result of
    // the update.
    r->status = "active";
    return r;
  }
  // The severity and the resource are dropped; what is kept reads "type actor detail", as in
  // "exit_route.updated user-7 active".
  void AddEvent(std::string_view type, std::string_view, std::string_view actor, std::string_view,
                std::string_view detail) override {
    events.push_back(std::string(type) + " " + std::string(actor) + " " + std::string(detail));
  }
  int applied = 0;
  std::vector<std::string> events;
};

class DNSHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HandlerOptions o;
    o.store = store_;
    o.exit_routes = exits_;
    // Both lambdas read the fixture's fields at the time of the request, so a test changes the
    // caller between two calls by assigning actor_ or node_, without building the handlers again.
    o.acting_identity = [this](const core::http::Request&) { return actor_; };
    o.node_id = [this](const core::http::Request&) { return node_; };
    h_ = NewHandlers(std::move(o));
  }
  // Sends one request straight to a handler, with no route table and so no scope checks. The
  // choice is made on r.path rather than on target, so that a query such as "?since_version=4"
  // doesn't take part in it. A path that matches no branch goes to Sync.
  ResponseRecorder Do(std::string method, std::string target, std::string body = "") {
    auto r = NewRequest(method, target, std::move(body));
    ResponseRecorder w;
    std::string path = r.path;
    if (path.starts_with("/v1/exit-routes")) h_.ExitRoutes(w, r);
    else if (path == "/v1/dns-zones") h_.Zones(w, r);
    else if (path.starts_with("/v1/dns-zones/")) h_.ZonesSub(w, r);
    else if (path == "/v1/dns-forwarders") h_.Forwarders(w, r);
    else if (path.starts_with("/v1/dns-forwarders/")) h_.ForwarderItem(w, r);
    else h_.Sync(w, r);
    return w;
  }
  // Creates a zone through the handler and returns its id, or "" when the reply doesn't parse.
  // teams is pasted in as raw JSON, so it must be a complete array. The status check is an EXPECT
  // because gtest's ASSERT macros can't be used in a function that returns a value.
  std::string Zone(const std::string& domain, const std::string& teams = "[]") {
    auto w = Do("POST", "/v1/dns-zones", R"({"domain":")" + domain + R"(","team_ids":)" + teams + "}");
    EXPECT_EQ(w.code, 201) << w.body;
    auto v = json::Parse(w.body);
    return v ? std::string(v->as_object().at("id").as_string()) : "";
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<FakeExitRoutes> exits_ = std::make_shared<FakeExitRoutes>();
  std::string actor_;
  std::string node_;
  Handlers h_;
};

// Pairs of rows fix the order of checks. PUT on the unknown zone "nope" answers 400 for the body
// "{" but 404 for a well-formed body with a bad domain: parsing comes before the lookup, and the
// lookup before validation. Under "/records" the zone is looked up before the method is judged, so
// PUT gives 404 for "nope" and 405 for the existing zone.
TEST_F(DNSHandlersTest, AnswersInTheirOrder) {
  // The one existing zone; rows with its id get past the lookup, and "CORP.example." collides with
  // it once normalized. Every row is refused, so the zone stays unchanged and the rows don't
  // depend on their order.
  std::string z = Zone("corp.example");
  // The padded body is a valid object followed by kMaxBodyBytes spaces, so only its length can
  // make it "invalid json". Deleting a record under the unknown zone "other" says "record not
  // found", since the store reports a missing zone and a missing record alike, as false.
  struct Case {
    std::string method, target, body;
    int code;
    std::string want;
  } cases[] = {
      {"GET", "/v1/dns-zones/", "", 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/v1/dns-zones/a/b", "", 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/v1/dns-zones/nope", "", 404, "{\"error\":\"zone not found\"}\n"},
      {"PUT", "/v1/dns-zones/nope", "{", 400, "{\"error\":\"invalid json\"}\n"},
      {"PUT", "/v1/dns-zones/nope", R"({"domain":"bad_label.example"})", 404, "{\"error\":\"zone not found\"}\n"},
      {"PATCH", "/v1/dns-zones/" + z, "", 405, ""},
      {"DELETE", "/v1/dns-zones/" + z + "/records", "", 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/v1/dns-zones/nope/records", "", 404, "{\"error\":\"zone not found\"}\n"},
      {"PUT", "/v1/dns-zones/nope/records", "", 404, "{\"error\":\"zone not found\"}\n"},
      {"PUT", "/v1/dns-zones/" + z + "/records", "", 405, ""},
      {"POST", "/v1/dns-zones/" + z + "/records", R"({"name":"www","type":"MX","content":"x.example"})", 400,
       "{\"error\":\"record type must be A, AAAA or CNAME\"}\n"},
      {"DELETE", "/v1/dns-zones/" + z + "/records/r1/", "", 404, "{\"error\":\"not found\"}\n"},
      {"DELETE", "/v1/dns-zones/other/records/r1", "", 404, "{\"error\":\"record not found\"}\n"},
      {"GET", "/v1/dns-zones/" + z + "/records/r1", "", 405, ""},
      {"POST", "/v1/dns-zones", R"({"domain":"CORP.example."})", 400, "{\"error\":\"zone already exists\"}\n"},
      {"POST", "/v1/dns-zones", R"({"domain":"x.velnor.mesh"})", 400,
       "{\"error\":\"velnor.mesh is system-owned (peer MagicDNS), not a custom zone\"}\n"},
      {"POST", "/v1/dns-zones", "{\"domain\":\"a.example\"}" + std::string(kMaxBodyBytes, ' '), 400,
       "{\"error\":\"invalid json\"}\n"},
      {"HEAD", "/v1/dns-zones", "", 405, ""},
      {"OPTIONS", "/v1/dns-forwarders/x", "", 405, ""},
      {"POST", "/v1/dns-forwarders", R"({"domain":"lab.example","targets":["a:1","b:2","c:3","d:4"]})", 400,
       "{\"error\":\"forwarder allows at most 3 targets\"}\n"},
      {"POST", "/v1/dns-forwarders", R"({"domain":"lab.example","targets":["10.0.0.1"]})", 400,
       "{\"error\":\"target \\\"10.0.0.1\\\" must be host:port\"}\n"},
      {"POST", "/v1/dns-forwarders", R"({"domain":"lab.example","targets":["10.0.0.1:53"],"via":"Direct"})", 400,
       // "<" and ">" are written as escapes.
       "{\"error\":\"via must be direct, exit:\\u003cnodeID\\u003e or peer:\\u003cnodeID\\u003e\"}\n"},
      {"GET", "/v1/dns-forwarders/nope", "", 404, "{\"error\":\"forwarder not found\"}\n"},
      {"DELETE", "/v1/dns-forwarders/nope", "", 404, "{\"error\":\"forwarder not found\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.target;
  }
}

TEST_F(DNSHandlersTest, ChangesRecordEventsWithTheirActor) {
  actor_ = "user-7";
  std::string z = Zone("corp.example");
  // The input is untidy on purpose: the type comes back in upper case, the content loses its outer
  // spaces but keeps its final dot, and the absent ttl and enabled become 30 and true.
  auto rec = Do("POST", "/v1/dns-zones/" + z + "/records", R"({"name":" www ","type":"cname","content":" t.example. "})");
  ASSERT_EQ(rec.code, 201) << rec.body;
  EXPECT_NE(rec.body.find("\"type\":\"CNAME\",\"content\":\"t.example.\",\"ttl\":30,\"enabled\":true"),
            std::string::npos)
      << rec.body;
  // From here on there is no identity, so the later events must name "system".
  actor_ = "";
  // Only enabled is sent; the domain in the reply shows that a field left out of a PUT keeps its
  // stored value.
  auto put = Do("PUT", "/v1/dns-zones/" + z, R"({"enabled":false})");
  ASSERT_EQ(put.code, 200) << put.body;
  EXPECT_NE(put.body.find("\"domain\":\"corp.example\",\"enabled\":false"), std::string::npos);
  auto fwd = Do("POST", "/v1/dns-forwarders", R"({"domain":"lab.example","targets":[" 10.0.0.53:53 "]})");
  ASSERT_EQ(fwd.code, 201) << fwd.body;
  // The targets come back as a string holding JSON text, not as an array, and with the spaces they
  // were sent with.
  EXPECT_NE(fwd.body.find(R"("targets":"[\" 10.0.0.53:53 \"]","via":"direct")"), std::string::npos) << fwd.body;
  ASSERT_EQ(Do("DELETE", "/v1/dns-zones/" + z).code, 204);
  // The whole list is compared, so a missing, extra or reordered event fails. The numbers in the
  // ids run on across kinds because the store has one id counter. The deletion has an empty
  // detail, which leaves two spaces before "system".
  EXPECT_EQ(store_->events, (std::vector<std::string>{"dns.zone.created info dnszone-1 corp.example user-7",
                                                      "dns.record.created info dnsrec-2 dnszone-1 user-7",
                                                      "dns.zone.updated info dnszone-1 corp.example system",
                                                      "dns.forwarder.created info dnsfwd-3 lab.example system",
                                                      "dns.zone.deleted warning dnszone-1  system"}));
}

// node-1 belongs to team-a only, and team-b has no peers. The domains are chosen for substring
// searches: neither "all.example" nor "broken.example" contains "a.example" or "b.example", so a
// hit can only come from the zone meant. Keep that in mind when adding a zone.
TEST_F(DNSHandlersTest, ANodesSyncIsCutToItsTeams) {
  types::Team a;
  a.id = "team-a";
  a.peer_ids = std::vector<std::string>{"node-1"};
  types::Team b;
  b.id = "team-b";
  store_->teams = {a, b};
  Zone("all.example");
  Zone("a.example", R"(["team-a"])");
  Zone("b.example", R"(["team-b"])");
  // The matching team is second in the list, so looking only at the first entry would wrongly hide
  // this zone from node-1.
  Zone("broken.example", R"(["team-b","team-a"])");
  node_ = "node-1";
  // A since_version that isn't a number is not refused; it yields the full document.
  auto mine = Do("GET", "/v1/dns/sync?since_version=junk");
  ASSERT_EQ(mine.code, 200);
  EXPECT_NE(mine.body.find("\"full\":true"), std::string::npos);
  EXPECT_NE(mine.body.find("a.example"), std::string::npos);
  EXPECT_NE(mine.body.find("all.example"), std::string::npos);
  EXPECT_NE(mine.body.find("broken.example"), std::string::npos);
  EXPECT_EQ(mine.body.find("b.example"), std::string::npos);
  node_ = "node-2";
  auto other = Do("GET", "/v1/dns/sync?since_version=-4");
  EXPECT_EQ(other.body.find("a.example"), std::string::npos);
  // Without a node id the document isn't cut, so team-b's zone appears.
  node_ = "";
  auto admin = Do("GET", "/v1/dns/sync");
  EXPECT_NE(admin.body.find("b.example"), std::string::npos);
  // Four zones were created and each raised the version by one, so 4 is the current version and
  // the reply is an empty delta.
  auto same = Do("GET", "/v1/dns/sync?since_version=4");
  EXPECT_EQ(same.body, "{\"version\":4,\"full\":false,\"zones\":[],\"forwarders\":[],\"tombstones\":[]}\n");
  // Nothing changed for a node either: nothing to filter, no team read.
  node_ = "node-1";
  int reads = store_->team_reads;
  EXPECT_EQ(Do("GET", "/v1/dns/sync?since_version=4").body, same.body);
  EXPECT_EQ(store_->team_reads, reads);
  node_ = "";
  EXPECT_EQ(Do("POST", "/v1/dns/sync").code, 405);
}

// The exact body also proves that the store's own error text, "down", doesn't reach the caller.
TEST_F(DNSHandlersTest, StoreOutageIs503WithRetryAfter) {
  store_->down = true;
  for (std::string target : {"/v1/dns-zones", "/v1/dns/sync", "/v1/dns-forwarders"}) {
    auto w = Do("GET", target);
    EXPECT_EQ(w.code, 503) << target;
    EXPECT_EQ(w.body, "{\"error\":\"store unavailable\"}\n");
    EXPECT_EQ(w.header().Get("Retry-After"), "5");
  }
}

// PUT on the collection is 404 while POST there is 405, and the route id is matched with its case.
// A retired field is refused by name, and a body that is valid JSON but not an object counts as
// "invalid json".
TEST_F(DNSHandlersTest, ExitRoutes) {
  struct Case {
    std::string method, target, body;
    int code;
    std::string want;
  } cases[] = {
      {"GET", "/v1/exit-routes/DEFAULT-INTERNET", "", 404, "{\"error\":\"exit route not found\"}\n"},
      {"PUT", "/v1/exit-routes", "{}", 404, "{\"error\":\"exit route not found\"}\n"},
      {"DELETE", "/v1/exit-routes/default-internet", "", 405, ""},
      {"POST", "/v1/exit-routes", "", 405, ""},
      {"PUT", "/v1/exit-routes/default-internet", R"({"enabled":true,"router_exit_weights":{}})", 400,
       "{\"error\":\"router-exit V2 (smart exit) contract is retired; field \\\"router_exit_weights\\\" is not "
       "accepted\"}\n"},
      {"PUT", "/v1/exit-routes/default-internet", "{\"x\":1}" + std::string(kMaxBodyBytes, ' '), 400,
       "{\"error\":\"invalid json\"}\n"},
      {"PUT", "/v1/exit-routes/default-internet", "[1]", 400, "{\"error\":\"invalid json\"}\n"},
      {"PUT", "/v1/exit-routes/default-internet", R"({"strategy":"zigzag"})", 400,
       "{\"error\":\"exit route strategy must be one of: failover, balanced, weighted\"}\n"},
      {"PUT", "/v1/exit-routes/default-internet", R"({"strategy":"down"})", 503, "{\"error\":\"store unavailable\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, c.body);
    // The body is cut to 40 characters because one row's body is longer than 1 MiB.
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.target << " " << c.body.substr(0, 40);
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.target;
  }
  // Refused updates, including those that reached ApplyDefaultExitRoute, must leave no event.
  EXPECT_TRUE(exits_->events.empty());
  // A trailing slash is accepted here, unlike on "/v1/dns-zones/", which is 404. The collection
  // answers an array, the single route a bare object.
  auto list = Do("GET", "/v1/exit-routes/");
  EXPECT_EQ(list.code, 200);
  EXPECT_TRUE(list.body.starts_with("[{\"id\":\"default-internet\"")) << list.body;
  EXPECT_TRUE(Do("GET", "/v1/exit-routes/default-internet/").body.starts_with("{\"id\":\"default-internet\""));
  actor_ = "user-7";
  // The retired name is refused only at the top level: nested inside another object it passes, as
  // does the unknown field "typo".
  auto put = Do("PUT", "/v1/exit-routes/default-internet", R"({"nested":{"router_exit_weights":1},"typo":2})");
  EXPECT_EQ(put.code, 200) << put.body;
  EXPECT_EQ(exits_->events, (std::vector<std::string>{"exit_route.updated user-7 active"}));
}

}  // namespace
}  // namespace velnor::dns
