// The answers agents and the console poll, byte for byte, over one seeded
// mesh in both storage modes: the peer list (console, system nodes, node
// tokens of mesh peers, a platform identity and a peer without policy), the
// peer stream's first frame, access documents, the DNS sync (full, delta and
// unchanged), the ingress configuration and the agent feed. The golden file
// holds what the views answered before they were kept in memory
// (VELNOR_UPDATE_GOLDEN=1 rewrites it; review the diff). Ids that the store
// draws differ between the modes and runs, so they are written by name.
//
// The second half changes the mesh in every way a view shows (a heartbeat's
// last seen, endpoints and capabilities, membership, rules, quarantine, DNS,
// ingress, a rename, an exit-node link, a new node and a deletion, and
// writes by another process) and
// checks after each that every answer equals the one a freshly built API
// object gives over the same store: a kept view that missed a change
// shows as a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "api/api_test_util.h"
#include "base/json.h"
#include "policy/policy_test_util.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/policy_ops.h"

namespace velnor::api {
namespace {

using testing::Answer;
using testing::APIFixture;

std::filesystem::path Testdata() { return std::filesystem::path(VELNOR_API_TESTDATA); }

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string PollField(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  if (f && f->is_string()) return std::string(f->as_string());
  if (f && f->is_int64()) return std::to_string(f->as_int64());
  return "";
}

// One poll: a name for the golden file, the path and the credential.
struct Poll {
  std::string name;
  std::string path;
  std::string token;
};

class PollAnswersTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) VELNOR_REQUIRE_PG();
    Open();
    Seed();
  }

  void Open() {
    HandlerServices extra;
    extra.quarantine = quarantine_;
    f_ = std::make_unique<APIFixture>(GetParam(), extra);
    f_->clock.Set(Time::Date(2026, 3, 1, 12, 0, 0));
    f_->Build("static-admin", "read:static-read,ingress:static-ingress");
  }

  store::HybridStore& store() { return *f_->store; }

  Answer Call(APIFixture& f, const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "static-admin") {
    auto r = APIFixture::Req(method, path, body);
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    return f.Do(std::move(r));
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "static-admin") {
    return Call(*f_, method, path, body, token);
  }
  // Calls and expects status; returns the body.
  std::string Must(int status, const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = "static-admin") {
    Answer a = Call(method, path, body, token);
    EXPECT_EQ(a.status, status) << method << " " << path << ": " << a.body;
    return a.body;
  }

  // A node enrolled with its token; peers join "All" as enrolment does.
  void Node(const std::string& name, const std::string& kind = "peer") {
    auto n = store::EnrollWithKind(store(), name, "key-" + name, "linux", "server", kind);
    ASSERT_TRUE(n) << n.error().message();
    if (kind == "peer") {
      ASSERT_TRUE(store::AddPeerToAllGroup(store(), n->id));
    }
    std::string secret = "nt-secret-" + name;
    ASSERT_TRUE(store::CreateAPIToken(store(), "node:" + n->id, secret, {"heartbeat", "read"}, Time(), "test"));
    nodes_[name] = *n;
    tokens_[name] = secret;
    Name(n->id, name);
  }
  void Name(const std::string& id, const std::string& name) {
    if (!id.empty()) names_[id] = "<" + name + ">";
  }
  // The id written as name.
  std::string Id(const std::string& name) {
    for (const auto& [id, n] : names_) {
      if (n == "<" + name + ">") return id;
    }
    ADD_FAILURE() << "no id named " << name;
    return "";
  }

  // A heartbeat as the agent sends it; overlay: the node runs the IPv6
  // overlay (its inventory lists its mesh IPv6 address, its capabilities
  // say so).
  void Beat(const std::string& name, std::vector<std::string> endpoints, bool overlay = false,
            const std::string& version = "1.4.2", const std::string& caps = "") {
    const types::Node& n = nodes_[name];
    std::string body = R"({"id":")" + n.id + R"(","e2e_public_key":"key-)" + name +
                       R"(","os":"linux","env":"server","agent_version":")" + version + R"(","endpoints":[)";
    for (size_t i = 0; i < endpoints.size(); i++) body += (i ? ",\"" : "\"") + endpoints[i] + "\"";
    body += "]";
    if (!caps.empty()) body += R"(,"stats":{"capabilities":)" + caps + "}";
    if (overlay) {
      body += R"(,"stats":{"capabilities":{"supports_ipv6_overlay":true,"supports_ipv6_dns":true,)"
              R"("supports_ipv6_firewall":true}},"inventory":{"network":[{"name":"velnor0","ip_addresses":[")" +
              n.mesh_ipv6 + R"(/128"]}]})";
    }
    body += "}";
    Must(200, "POST", "/v1/heartbeat", body, tokens_[name]);
  }

  void Seed() {
    Node("gw");
    Node("web");
    Node("db");
    Node("v6");
    Node("old");
    Node("lonely");
    Node("core1", "core");
    Node("ident", "platform");
    // "old" reported ten minutes before the rest: offline.
    Beat("old", {"198.51.100.9:41641"});
    f_->clock.Advance(Duration::Minutes(10));
    Beat("gw", {"203.0.113.1:41641", "[2001:db8::1]:41641"}, false, "1.4.2",
         R"({"supports_exit_node":true,"exit_node_dataplane_ready":true,"exit_node_dataplane_state":"ready"})");
    Beat("web", {"203.0.113.2:41641"});
    Beat("db", {"10.1.0.3:41641", "203.0.113.3:41641"}, true);
    Beat("v6", {"203.0.113.4:41641"}, true);
    Beat("lonely", {});
    Beat("core1", {"203.0.113.6:41641"}, false, "2.0.0");
    Beat("ident", {"127.0.0.1:7443"});

    Must(200, "PUT", "/v1/nodes-config/" + nodes_["gw"].id, R"({"is_exit_node":true})");
    Must(200, "PUT", "/v1/nodes-config/" + nodes_["web"].id,
         R"({"selected_exit_node_id":")" + nodes_["gw"].id + R"("})");

    // Policy: the default rule goes; teams and four rules take its place.
    Name(store::EnsureAllGroup(store()), "group-all");
    std::string rules = Must(200, "GET", "/v1/acls");
    std::string default_id = PollField(rules.substr(1, rules.find('}')) + "}", "id");
    ASSERT_FALSE(default_id.empty()) << rules;
    Must(204, "DELETE", "/v1/acls/" + default_id);
    auto team = [&](const std::string& name, const std::vector<std::string>& members) {
      std::string body = R"({"name":")" + name + R"(","peer_ids":[)";
      for (size_t i = 0; i < members.size(); i++) body += (i ? ",\"" : "\"") + nodes_[members[i]].id + "\"";
      std::string id = PollField(Must(201, "POST", "/v1/teams", body + "]}"), "id");
      Name(id, "team-" + name);
      return id;
    };
    std::string frontend = team("frontend", {"web", "gw"});
    std::string backend = team("backend", {"db", "v6"});
    auto rule = [&](const std::string& label, const std::string& body) {
      Name(PollField(Must(201, "POST", "/v1/acls", body), "id"), "acl-" + label);
    };
    rule("front-back", R"({"name":"front to back","source_groups":[")" + frontend + R"("],"dest_groups":[")" +
                           backend + R"("],"protocol":"tcp","ports":"5432"})");
    rule("back-back", R"({"name":"back both ways","source_groups":[")" + backend + R"("],"dest_groups":[")" +
                          backend + R"("],"bidirectional":true})");
    rule("ssh", R"({"name":"bastion ssh","source":"192.0.2.10","destination":"100.64.0.0/10","protocol":"tcp","ports":"22"})");
    rule("old", R"({"name":"old to web","source_groups":["peer:)" + nodes_["old"].id + R"("],"dest_groups":["peer:)" +
                    nodes_["web"].id + R"("],"bidirectional":true})");
    rule("off", R"({"name":"core off","enabled":false,"source_groups":["peer:)" + nodes_["core1"].id +
                    R"("],"dest_groups":[")" + backend + R"("]})");
    types::QuarantineEntry q;
    q.peer_id = nodes_["old"].id;
    q.mesh_ip = nodes_["old"].mesh_ip;
    q.reason = "test";
    q.created_at = f_->clock.Now();
    ASSERT_TRUE(quarantine_->Contain(q));

    // DNS: a zone for the front end, an open zone, a forwarder for the back
    // end, and a deleted zone's tombstone.
    auto zone = [&](const std::string& label, const std::string& body) {
      std::string id = PollField(Must(201, "POST", "/v1/dns-zones", body), "id");
      Name(id, "zone-" + label);
      return id;
    };
    std::string corp = zone("corp", R"({"domain":"corp.example","team_ids":[")" + frontend + R"("]})");
    Name(PollField(Must(201, "POST", "/v1/dns-zones/" + corp + "/records",
                    R"({"name":"www","type":"A","content":"10.0.0.5","ttl":60})"),
               "id"),
         "record-www");
    std::string open = zone("open", R"({"domain":"open.example"})");
    Name(PollField(Must(201, "POST", "/v1/dns-zones/" + open + "/records",
                    R"({"name":"docs","type":"CNAME","content":"corp.example"})"),
               "id"),
         "record-docs");
    Name(PollField(Must(201, "POST", "/v1/dns-forwarders",
                    R"({"domain":"lab.example","targets":["10.0.0.53:53"],"team_ids":[")" + backend + R"("]})"),
               "id"),
         "forwarder-lab");
    dns_before_delete_ = PollField(Must(200, "GET", "/v1/dns/sync?since_version=0"), "version");
    std::string gone = zone("gone", R"({"domain":"gone.example"})");
    Must(204, "DELETE", "/v1/dns-zones/" + gone);
    dns_now_ = PollField(Must(200, "GET", "/v1/dns/sync?since_version=0"), "version");

    // Ingress: a mesh target with path rules, a local forward, and one
    // without a public host (agent feed only).
    auto service = [&](const std::string& label, const std::string& body) {
      std::string answer = Must(201, "POST", "/v1/ingress/services", body);
      Name(PollField(answer, "id"), "service-" + label);
      auto v = json::Parse(answer);
      if (!v || !v->is_object()) return;
      if (const auto* rules = v->as_object().if_contains("path_rules"); rules && rules->is_array()) {
        int i = 0;
        for (const auto& r : rules->as_array()) {
          if (const auto* id = r.as_object().if_contains("id"); id && id->is_string()) {
            Name(std::string(id->as_string()), "rule-" + label + "-" + std::to_string(i++));
          }
        }
      }
    };
    service("app", R"({"name":"App","mode":"http","enabled":true,"public_host":"app.example.test",
      "target":{"type":"mesh_peer","peer_id":")" + nodes_["db"].id + R"(","port":8080},
      "path_rules":[{"path":"/admin","mode":"pin","pin_secret":"4321","enabled":true},
                    {"path":"/off","mode":"none","enabled":false}]})");
    service("local", R"({"name":"Local","mode":"http","enabled":true,"public_host":"local.example.test",
      "target":{"type":"local_forward","local_forward":"127.0.0.1:9000"}})");
    service("hidden", R"({"name":"Hidden","mode":"tcp","enabled":true,
      "target":{"type":"mesh_peer","peer_id":")" + nodes_["db"].id + R"(","port":5432}})");
  }

  std::vector<Poll> Polls() {
    std::vector<Poll> p = {
        {"peers console", "/v1/peers", "static-admin"},
        {"peers console with system nodes", "/v1/peers?include_system=true", "static-admin"},
        {"peer stream console", "/v1/peers/stream", "static-admin"},
        {"dns full", "/v1/dns/sync?since_version=0", "static-admin"},
        {"dns delta with tombstone", "/v1/dns/sync?since_version=" + dns_before_delete_, "static-admin"},
        {"ingress config", "/v1/ingress/config", "static-ingress"},
        {"agent ingress feed of db for an admin", "/v1/agent/ingress-services?peer_id=" + nodes_["db"].id,
         "static-admin"},
        {"agent ingress feed of every service", "/v1/agent/ingress-services", "static-admin"},
    };
    for (const char* n : {"gw", "web", "db", "v6", "old", "lonely", "core1", "ident"}) {
      std::string who(n);
      p.push_back({"peers of " + who, "/v1/peers", tokens_[who]});
      p.push_back({"access document of " + who, "/v1/acls/sync", tokens_[who]});
      p.push_back({"dns full for " + who, "/v1/dns/sync?since_version=0", tokens_[who]});
      p.push_back({"dns unchanged for " + who, "/v1/dns/sync?since_version=" + dns_now_, tokens_[who]});
      p.push_back({"agent ingress feed of " + who, "/v1/agent/ingress-services", tokens_[who]});
    }
    p.push_back({"peer stream of db", "/v1/peers/stream", tokens_["db"]});
    return p;
  }

  // The answer with the drawn ids written by name, longest first so that
  // no id is replaced inside a longer one.
  std::string Named(std::string text) {
    std::vector<std::pair<std::string, std::string>> order(names_.begin(), names_.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [id, name] : order) {
      for (size_t at = 0; (at = text.find(id, at)) != std::string::npos; at += name.size()) text.replace(at, id.size(), name);
    }
    // Salted hashes and the tombstone's id differ from run to run.
    auto mask = [&](std::string_view prefix, auto is_part, std::string_view name) {
      for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at += name.size()) {
        size_t end = at + prefix.size();
        while (end < text.size() && is_part(text[end])) end++;
        text.replace(at, end - at, name);
      }
    };
    mask("$2a$04$", [](char c) { return c != '"'; }, "<bcrypt>");
    mask("dnstomb-", [](char c) { return c >= '0' && c <= '9'; }, "<tombstone>");
    return text;
  }

  // Waits until every notification committed before it (by any session)
  // has reached the store: they arrive in commit order, so once a marker
  // sent through other has.
  void AwaitHeard(store::PgPool& other) {
    if (!marker_reg_) {
      marker_reg_ = store().OnRowChange([this](std::string_view table, std::string_view, bool) {
        if (table == "marker") markers_.fetch_add(1);
      });
    }
    int want = markers_.load() + 1;
    ASSERT_TRUE(other.Exec(Context(), "SELECT pg_notify('velnor_row_changes', 'marker:')"));
    for (int i = 0; i < 500 && markers_.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(markers_.load(), want);
  }

  std::string Render(APIFixture& f, const Poll& p) { return Rendered(p, Call(f, "GET", p.path, "", p.token)); }
  std::string Rendered(const Poll& p, const Answer& a) {
    return "### " + p.name + "\n" + std::to_string(a.status) + " " + a.header.Get("Content-Type") + "\n" +
           Named(a.body) + "\n";
  }

  std::shared_ptr<policy::testing::MemoryQuarantine> quarantine_ =
      std::make_shared<policy::testing::MemoryQuarantine>();
  std::unique_ptr<APIFixture> f_;
  std::map<std::string, types::Node> nodes_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::string> names_;
  std::string dns_before_delete_, dns_now_;
  std::atomic<int> markers_{0};
  std::optional<Registration> marker_reg_;
};

TEST_P(PollAnswersTest, EveryAnswerAsBefore) {
  std::string got;
  for (const Poll& p : Polls()) got += Render(*f_, p);
  // Both modes answer the same bytes.
  auto path = Testdata() / "poll_answers.golden";
  if (std::getenv("VELNOR_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::string want = ReadFile(path);
  ASSERT_FALSE(want.empty()) << "missing golden " << path;
  EXPECT_TRUE(got == want) << path << " differs:\n" << got;
}

// A poll is taken to an I/O thread only when the API can answer it from
// memory (its view kept, its credential known without a read), and then it
// answers as before; a changed view or a token that only the store knows
// goes to a worker.
TEST_P(PollAnswersTest, AtOnceOnlyFromMemoryAndAsBefore) {
  std::string want, got;
  for (const Poll& p : Polls()) want += Render(*f_, p);  // the tokens' lookups now made
  std::vector<std::string> at_once;
  auto poll = [&](const std::string& path, const std::string& token, bool* decided = nullptr) {
    auto r = APIFixture::Req("GET", path);
    r.header.Set("Authorization", "Bearer " + token);
    bool now = f_->handler->AnswersAtOnce(r);
    if (decided != nullptr) *decided = now;
    return f_->Do(std::move(r));
  };
  for (const Poll& p : Polls()) {
    bool now = false;
    got += Rendered(p, poll(p.path, p.token, &now));
    if (now) at_once.push_back(p.name);
  }
  EXPECT_EQ(got, want);
  // Node tokens are known from memory only where PostgreSQL's changes are
  // heard (without it a lookup takes the store lock, which a save may
  // hold); static tokens other than the primary are not.
  std::vector<std::string> expected;
  if (GetParam()) {
    for (const char* n : {"gw", "web", "db", "v6", "old", "lonely", "core1", "ident"}) {
      expected.push_back(std::string("dns unchanged for ") + n);
      expected.push_back(std::string("agent ingress feed of ") + n);
    }
  }
  EXPECT_EQ(at_once, expected);
  bool document = false;
  // The store's primary token is known from memory in both modes.
  const std::string primary = "internal-token";
  Answer config = poll("/v1/ingress/config", primary, &document);
  EXPECT_TRUE(document);
  EXPECT_EQ(config.body, Call("GET", "/v1/ingress/config", "", "static-ingress").body);

  // A poll that is behind is not answered from memory.
  const std::string unchanged = "/v1/dns/sync?since_version=" + dns_now_;
  bool now = false;
  Answer a = poll(unchanged, primary, &now);
  EXPECT_TRUE(now);
  EXPECT_EQ(a.body, "{\"version\":" + dns_now_ + ",\"full\":false,\"zones\":[],\"forwarders\":[],\"tombstones\":[]}\n");
  Must(201, "POST", "/v1/dns-zones/" + Id("zone-open") + "/records", R"({"name":"new","type":"A","content":"10.0.0.8"})");
  a = poll(unchanged, primary, &now);
  EXPECT_FALSE(now);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"name\":\"new\""), std::string::npos) << a.body;
  const std::string version = PollField(a.body, "version");
  EXPECT_GT(std::atoll(version.c_str()), std::atoll(dns_now_.c_str()));
  // A changed ingress service: the document and the feed are read again
  // first.
  Must(200, "PUT", "/v1/ingress/services/" + Id("service-local"),
       R"({"name":"Local renamed","mode":"http","enabled":true,"public_host":"local.example.test",
         "target":{"type":"local_forward","local_forward":"127.0.0.1:9000"}})");
  a = poll("/v1/ingress/config", primary, &now);
  EXPECT_FALSE(now);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body, config.body);
  a = poll("/v1/agent/ingress-services", tokens_["db"], &now);
  EXPECT_FALSE(now);
  EXPECT_EQ(a.status, 200);
  poll("/v1/ingress/config", primary, &now);
  EXPECT_TRUE(now);
  poll("/v1/agent/ingress-services", tokens_["db"], &now);
  EXPECT_EQ(now, GetParam());
  // The next poll at the new version is unchanged again; a node token that
  // no lookup has kept yet is the store's to tell, the one after is not.
  Node("late");
  const std::string latest =
      "/v1/dns/sync?since_version=" + PollField(poll("/v1/dns/sync?since_version=0", primary).body, "version");
  a = poll(latest, tokens_["late"], &now);
  EXPECT_FALSE(now);
  EXPECT_EQ(a.status, 200) << a.body;
  a = poll(latest, tokens_["late"], &now);
  EXPECT_EQ(now, GetParam());
  EXPECT_EQ(a.status, 200) << a.body;
  // A revoked token is refused, from memory or not.
  ASSERT_TRUE(store::RevokeAPITokensByNameExcept(store(), "node:" + nodes_["late"].id, Time(), ""));
  a = poll(latest, tokens_["late"]);
  EXPECT_EQ(a.status, 401) << a.body;
}

// After each kind of change, every poll answers what an API object built
// afresh over the same store answers.
TEST_P(PollAnswersTest, ViewsFollowEveryChange) {
  auto fresh_polls = [&](const std::string& step) {
    auto metrics = metrics::Metrics::NewWithRegistry("coordinator", nullptr);
    APIFixture& f = *f_;
    auto fresh = NewHandlerWithOptions(f.store, "static-admin", "read:static-read,ingress:static-ingress", {},
                                       metrics.get(), f.logger.get(), Duration::Hours(24), f.options, f.services);
    for (const Poll& p : Polls()) {
      std::string kept = Render(f, p);
      auto r = APIFixture::Req("GET", p.path);
      r.header.Set("Authorization", "Bearer " + p.token);
      core::http::testing::ResponseRecorder w;
      fresh->Mux()->ServeHTTP(w, r);
      std::string body = w.stream() ? w.stream()->data() : w.body;
      int status = w.stream() ? w.stream()->status() : w.code;
      std::string ctype = w.stream() ? w.stream()->header().Get("Content-Type") : w.sent_header.Get("Content-Type");
      std::string want = "### " + p.name + "\n" + std::to_string(status) + " " + ctype + "\n" + Named(body) + "\n";
      EXPECT_EQ(kept, want) << "after " << step;
    }
  };
  fresh_polls("the seed");

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::string& web = nodes_["web"].id;
  const std::vector<Step> steps = {
      {"a heartbeat with new endpoints and version",
       [&] {
         f_->clock.Advance(Duration::Seconds(5));
         Beat("web", {"203.0.113.22:41641", "198.51.100.2:41641"}, false, "1.5.0");
       }},
      {"a heartbeat that drops the IPv6 overlay",
       [&] { Beat("v6", {"203.0.113.4:41641"}, false, "1.4.2", R"({"supports_ipv6_overlay":false})"); }},
      {"a heartbeat that takes it up", [&] { Beat("lonely", {"203.0.113.5:41641"}, true); }},
      {"time alone turning statuses offline",
       [&] {
         f_->clock.Advance(Duration::Seconds(118));
         Beat("db", {"10.1.0.3:41641"}, true);
         f_->clock.Advance(Duration::Seconds(4));
       }},
      {"a team's members", [&] {
         Must(200, "PUT", "/v1/teams/" + Id("team-backend"),
              R"({"name":"backend","peer_ids":[")" + nodes_["db"].id + R"(",")" + nodes_["lonely"].id + R"("]})");
       }},
      {"a new rule", [&] {
         Name(PollField(Must(201, "POST", "/v1/acls",
                             R"({"name":"core to web","source_groups":["peer:)" + nodes_["core1"].id +
                                 R"("],"dest_groups":["peer:)" + web + R"("],"protocol":"udp","ports":"53"})"),
                        "id"),
              "acl-core-web");
       }},
      {"a deleted rule", [&] { Must(204, "DELETE", "/v1/acls/" + Id("acl-ssh")); }},
      {"a quarantine", [&] {
         types::QuarantineEntry q;
         q.peer_id = nodes_["lonely"].id;
         q.reason = "test";
         q.created_at = f_->clock.Now();
         ASSERT_TRUE(quarantine_->Contain(q));
       }},
      {"a quarantine's end", [&] {
         types::QuarantineEntry q;
         q.peer_id = nodes_["old"].id;
         q.created_at = f_->clock.Now();
         q.expires_at = f_->clock.Now().Add(Duration::Seconds(-1));
         ASSERT_TRUE(quarantine_->Contain(q));
       }},
      {"a DNS record and a zone's teams", [&] {
         Must(201, "POST", "/v1/dns-zones/" + Id("zone-open") + "/records",
              R"({"name":"api","type":"A","content":"10.0.0.9"})");
         Must(200, "PUT", "/v1/dns-zones/" + Id("zone-corp"),
              R"({"domain":"corp.example","enabled":true,"team_ids":[")" + Id("team-backend") + R"("]})");
         dns_now_ = PollField(Must(200, "GET", "/v1/dns/sync?since_version=0"), "version");
       }},
      {"a new ingress service", [&] {
         Name(PollField(Must(201, "POST", "/v1/ingress/services",
                             R"({"name":"V6","mode":"http","enabled":true,"public_host":"v6.example.test",
                                 "target":{"type":"mesh_peer","peer_id":")" +
                                 nodes_["v6"].id + R"(","port":80,"mesh_address_family":"auto"}})"),
                        "id"),
              "service-v6");
       }},
      {"a target's heartbeat", [&] { Beat("v6", {"203.0.113.44:41641"}, true); }},
      {"a rename", [&] {
         Must(200, "PATCH", "/v1/nodes/" + nodes_["db"].id, R"({"name":"database","dns_name":"database"})");
       }},
      {"an exit link dropped", [&] { Must(200, "PUT", "/v1/nodes-config/" + web, R"({"selected_exit_node_id":""})"); }},
      {"a new node", [&] {
         Node("late");
         Beat("late", {"203.0.113.9:41641"});
       }},
      {"a deleted node", [&] { Must(204, "DELETE", "/v1/nodes/" + nodes_["gw"].id); }},
      // Another process writes the tables themselves: with PostgreSQL seen
      // within a second; without it no other process opens the store.
      {"writes by another process",
       [&] {
         if (!GetParam()) return;
         auto other = store::PgPool::Open(store().pg_url());
         ASSERT_TRUE(other) << other.error().message();
         Context ctx;
         ASSERT_TRUE((*other)->Exec(ctx, "UPDATE acls SET ports = '5433' WHERE id = $1", {Id("acl-front-back")}));
         ASSERT_TRUE((*other)->Exec(ctx, "UPDATE services SET target_port = 8081 WHERE id = $1", {Id("service-app")}));
         ASSERT_TRUE((*other)->Exec(ctx, "UPDATE nodes SET name = 'core-one' WHERE id = $1", {nodes_["core1"].id}));
         AwaitHeard(**other);
         f_->clock.Advance(Duration::Seconds(1));
       }},
  };
  for (const Step& s : steps) {
    s.change();
    fresh_polls(s.name);
  }
}

// The access documents are gathered again only when a heartbeat changes
// what they show of its node (its IPv6 overlay here), not for its last
// seen and endpoints.
TEST_P(PollAnswersTest, HeartbeatsRegatherAccessDocumentsOnlyWhenTheyShowTheChange) {
  auto documents = f_->handler->accessDocuments();
  auto generation = [&] {
    auto g = documents->Generation();
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : 0;
  };
  uint64_t before = generation();
  f_->clock.Advance(Duration::Seconds(5));
  // Neither uses an exit node, whose heartbeat checks its selection.
  Beat("core1", {"203.0.113.66:41641"}, false, "2.0.1");
  Beat("db", {"10.1.0.3:41641", "203.0.113.3:41641"}, true);
  EXPECT_EQ(generation(), before);
  Beat("v6", {"203.0.113.4:41641"}, false, "1.4.2", R"({"supports_ipv6_overlay":false})");
  EXPECT_NE(generation(), before);
}

// With PostgreSQL another process's writes reach the kept views when they
// commit, heard from the tables' triggers, even while the probe waits as
// long as on a large mesh; the coordinator's own heartbeats and writes
// make no view gather again for a notification of its own.
TEST_P(PollAnswersTest, OtherProcessesWritesArriveWhileTheProbeWaits) {
  if (!GetParam()) GTEST_SKIP() << "without PostgreSQL no other process opens the store";
  for (int i = 0; i < 500 && !store().RowChangesHeard(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(store().RowChangesHeard());
  const auto& probe = store().hooks().foreign_writes;
  probe->ForceBackOff(Duration::Hours(1));
  auto other = store::PgPool::Open(store().pg_url());
  ASSERT_TRUE(other) << other.error().message();
  Context ctx;
  const auto& feed = f_->handler->nodeAPI().feed;
  auto documents = f_->handler->accessDocuments();
  auto generation = [&] {
    auto g = documents->Generation();
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : 0;
  };
  auto poll = [&] {
    Must(200, "GET", "/v1/peers");
    Must(200, "GET", "/v1/peers", "", tokens_["db"]);
    return Must(200, "GET", "/v1/acls/sync", "", tokens_["db"]);
  };
  poll();
  const uint64_t probes = probe->probes();
  uint64_t reads = feed->reads();
  uint64_t gathered = generation();

  // Heartbeats: patched into the views, heard by nobody.
  for (int round = 0; round < 3; ++round) {
    f_->clock.Advance(Duration::Seconds(5));
    Beat("core1", {"203.0.113.66:41641"}, false, "2.0.1");
    Beat("db", {"10.1.0.3:41641", "203.0.113.3:41641"}, true);
    poll();
  }
  AwaitHeard(**other);
  poll();
  EXPECT_EQ(feed->reads(), reads);
  EXPECT_EQ(generation(), gathered);

  // A write of its own: gathered once, for its operation's signal. Its
  // connections' notifications gather nothing, even of a statement that
  // no operation signalled.
  Must(200, "PATCH", "/v1/nodes/" + nodes_["lonely"].id, R"({"name":"alone","dns_name":"alone"})");
  poll();
  EXPECT_EQ(feed->reads(), reads + 1);
  ASSERT_TRUE(store().DB()->Exec(ctx, "UPDATE acls SET ports = '5434' WHERE id = $1", {Id("acl-front-back")}));
  AwaitHeard(**other);
  poll();
  EXPECT_EQ(feed->reads(), reads + 1);
  gathered = generation();

  // Another process's: within a second, with no probe sent, and sent to
  // an open stream without a change of this process.
  auto r = APIFixture::Req("GET", "/v1/peers/stream");
  r.header.Set("Authorization", "Bearer static-admin");
  core::http::testing::ResponseRecorder stream;
  f_->handler->Mux()->ServeHTTP(stream, r);
  ASSERT_NE(stream.stream(), nullptr);
  ASSERT_TRUE((*other)->Exec(ctx, "UPDATE nodes SET name = 'vee-six' WHERE id = $1", {nodes_["v6"].id}));
  ASSERT_TRUE((*other)->Exec(ctx, "UPDATE acls SET ports = '5433' WHERE id = $1", {Id("acl-front-back")}));
  ASSERT_TRUE((*other)->Exec(ctx, "UPDATE dns_zones SET version = nextval('coordinator_dns_version_seq') "
                                  "WHERE id = $1", {Id("zone-open")}));
  const auto start = std::chrono::steady_clock::now();
  bool streamed = false, peers = false, document = false, dns = false;
  while (!(streamed && peers && document && dns) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    // The stream learns of it from the store's signal alone: the polls
    // beside it signal nothing.
    streamed = stream.stream()->data().find("\"vee-six\"") != std::string::npos;
    peers = Must(200, "GET", "/v1/peers").find("\"vee-six\"") != std::string::npos;
    document = Must(200, "GET", "/v1/acls/sync", "", tokens_["db"]).find("\"5433\"") != std::string::npos;
    dns = PollField(Must(200, "GET", "/v1/dns/sync?since_version=" + dns_now_, "", tokens_["db"]), "version") !=
          dns_now_;
    if (!(streamed && peers && document && dns)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(streamed) << "the peer stream";
  EXPECT_TRUE(peers) << "the peer list";
  EXPECT_TRUE(document) << "the access document";
  EXPECT_TRUE(dns) << "the DNS version";
  EXPECT_TRUE(Must(200, "GET", "/v1/peers", "", tokens_["db"]).find("\"vee-six\"") != std::string::npos);
  EXPECT_GT(generation(), gathered);
  EXPECT_EQ(probe->probes(), probes);
  stream.stream()->ClientGone();
  (*other)->Close().IgnoreError("test cleanup");
}

INSTANTIATE_TEST_SUITE_P(Modes, PollAnswersTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace velnor::api
