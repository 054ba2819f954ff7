// Published services as pure functions: request to record, protection
// (preserve, clear, switch), path rules, endpoint resolution of the full
// document against the agent feed, the runtime narration timelines and the
// protection summary.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include <thread>

#include "ingress/config_feed.h"
#include "ingress/document.h"
#include "ingress/runtime_events.h"
#include "ingress/services.h"

namespace velnor::ingress {
namespace {

// Overrides that the tests don't rely on answer with this error, so code that strays into one of
// them fails with a recognisable text instead of working on empty data.
const Error kNotHere("not used by this test");

// Nodes and domains from tables; everything else unused.
class TableStore : public Store {
 public:
  // Copied out whole by ListNodes, so a test can edit an entry between calls and the next read
  // shows the edit.
  std::vector<types::Node> nodes;
  std::map<std::string, types::Domain> domains;
  // Raised by ListNodes; the feed tests take differences of it to prove when the node registry is
  // read and when it is left alone.
  int node_reads = 0;

  // Events are dropped, since no test here looks at what would be logged.
  void AddEvent(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) override {}
  Result<types::Domain> CreateDomain(const types::Domain&) override { return Fail(kNotHere); }
  // An unknown id is a success holding an empty optional, not an error. That difference lets the
  // "unknown domain" case get "domain is not found" and not a store failure.
  Result<std::optional<types::Domain>> GetDomain(std::string_view id) override {
    auto it = domains.find(std::string(id));
    if (it == domains.end()) return std::optional<types::Domain>();
    return std::optional<types::Domain>(it->second);
  }
  Result<std::vector<types::Domain>> ListDomains() override { return Fail(kNotHere); }
  Result<std::optional<types::Domain>> UpdateDomain(std::string_view, const types::Domain&) override {
    return Fail(kNotHere);
  }
  Result<bool> DeleteDomain(std::string_view) override { return Fail(kNotHere); }
  Result<std::optional<types::Domain>> VerifyDomain(std::string_view) override { return Fail(kNotHere); }
  Result<std::vector<types::Certificate>> ListCertificates() override { return Fail(kNotHere); }
  Result<types::Certificate> UpsertCertificate(const types::Certificate&) override { return Fail(kNotHere); }
  Result<std::optional<types::IngressProtectionAttempt>> GetIngressProtectionAttempt(std::string_view,
                                                                                     std::string_view) override {
    return Fail(kNotHere);
  }
  Status DeleteIngressProtectionAttempt(std::string_view, std::string_view) override { return Fail(kNotHere); }
  Result<types::IngressProtectionAttempt> RecordIngressProtectionFailure(std::string_view, std::string_view,
                                                                         Time) override {
    return Fail(kNotHere);
  }
  Result<std::vector<types::ServiceRecord>> ListServices() override { return Fail(kNotHere); }
  Result<std::vector<types::ServiceRecord>> ListServicesForPeer(std::string_view) override { return Fail(kNotHere); }
  Result<std::optional<types::ServiceRecord>> GetService(std::string_view) override { return Fail(kNotHere); }
  Result<std::vector<types::PathProtectionRule>> ListServicePathRules(std::string_view) override {
    return Fail(kNotHere);
  }
  Result<std::map<std::string, std::vector<types::PathProtectionRule>>> ListAllServicePathRules() override {
    return Fail(kNotHere);
  }
  Result<types::ServiceRecord> CreateServiceWithPathRules(const types::ServiceRecord&,
                                                          const std::vector<types::PathProtectionRule>&) override {
    return Fail(kNotHere);
  }
  Result<types::ServiceRecord> UpdateServiceWithPathRules(std::string_view, const types::ServiceRecord&,
                                                          const std::vector<types::PathProtectionRule>&) override {
    return Fail(kNotHere);
  }
  Result<bool> DeleteService(std::string_view) override { return Fail(kNotHere); }
  Result<std::optional<types::ServiceRecord>> UpdateServiceStatus(std::string_view, std::string_view,
                                                                 std::string_view, Time) override {
    return Fail(kNotHere);
  }
  Result<std::optional<types::IngressRuntimeEventState>> GetIngressRuntimeEventState(std::string_view) override {
    return Fail(kNotHere);
  }
  Status UpsertIngressRuntimeEventState(const types::IngressRuntimeEventState&) override { return Fail(kNotHere); }
  // Counts the call before answering, and hands out a copy, so later edits of the table don't
  // reach a caller that already has its list.
  Result<std::vector<types::Node>> ListNodes() override {
    ++node_reads;
    return nodes;
  }
};

// A fixed directory of two users and one team. The first e-mail is in mixed case so that lookups
// must ignore case to find it, and the second user has no name, so it can be found by id or e-mail
// alone.
class TableReferences : public AccessReferences {
 public:
  Result<std::vector<types::User>> ListUsers() override {
    types::User a;
    a.id = "user-1";
    a.email = "Ada@Example.Test";
    a.name = "Ada";
    types::User b;
    b.id = "user-2";
    b.email = "bob@example.test";
    return std::vector<types::User>{a, b};
  }
  Result<std::vector<types::Team>> ListTeams() override {
    types::Team t;
    t.id = "team-1";
    t.name = "Ops";
    return std::vector<types::Team>{t};
  }
};

// Builds a node whose inventory holds one interface listing addrs. The mesh addresses are set
// whatever overlay says, so a node can own a mesh IPv6 address that is not active, which several
// cases depend on.
types::Node PeerNode(std::string id, std::string v4, std::string v6, bool overlay, std::vector<std::string> addrs) {
  types::Node n;
  n.id = std::move(id);
  n.mesh_ip = std::move(v4);
  n.mesh_ipv6 = std::move(v6);
  // Without overlay the stats stay unset altogether, not merely false. A test that later writes
  // through n.stats must therefore start from a node built with overlay true.
  if (overlay) {
    n.stats.emplace();
    n.stats->capabilities.emplace();
    n.stats->capabilities->supports_ipv6_overlay = true;
  }
  types::NodeInventory inv;
  types::NodeInventoryNetworkNIC nic;
  nic.ip_addresses = json::List<std::string>(std::move(addrs));
  inv.network = json::List<types::NodeInventoryNetworkNIC>(std::vector<types::NodeInventoryNetworkNIC>{nic});
  n.inventory = inv;
  return n;
}

// Both approval flags default to true, so a case spells them out only when it is about a domain
// that is not verified or whose DNS is not ready.
types::Domain Dom(std::string id, std::string base, std::string type, bool verified = true, bool ready = true) {
  types::Domain d;
  d.id = std::move(id);
  d.base_domain = std::move(base);
  d.type = std::move(type);
  d.verified = verified;
  d.dns_ready = ready;
  return d;
}

class ServiceRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three nodes cover the peer outcomes. node-1 reports the overlay and lists its mesh IPv6
    // and a private LAN address; node-v4 has a mesh IPv6 address but neither overlay nor a listing
    // for it; node-none has no mesh address at all.
    store.nodes = {PeerNode("node-1", "100.64.0.1", "fd76:656c:6e6f::1", true, {"fd76:656c:6e6f::1/64", "192.168.1.20/24"}),
                   PeerNode("node-v4", "100.64.0.2", "fd76:656c:6e6f::2", false, {"10.0.0.9"}),
                   PeerNode("node-none", "", "", false, {})};
    // dom-w is stored with capitals and a trailing dot, so hosts built from it prove that the base
    // domain is normalised too. dom-odd carries a type outside ns, cname and wildcard, and dom-new
    // is neither verified nor DNS-ready.
    store.domains = {{"dom-w", Dom("dom-w", "Apps.Example.Test.", "wildcard")},
                     {"dom-ns", Dom("dom-ns", "ns.example.test", "ns")},
                     {"dom-c", Dom("dom-c", "c.example.test", "cname")},
                     {"dom-odd", Dom("dom-odd", "odd.example.test", "managed")},
                     {"dom-new", Dom("dom-new", "new.example.test", "wildcard", false, false)}};
  }
  // The baseline request, accepted as it stands; each case changes just the fields it is about.
  // The blanks around the name are there for the trimming check.
  types::ServiceRequest Req() {
    types::ServiceRequest r;
    r.name = "  Web  ";
    r.mode = "http";
    r.enabled = true;
    r.target.type = "direct_host";
    r.target.ip = "127.0.0.1";
    r.target.port = 8081;
    return r;
  }
  // Runs the conversion with the fixture's store, hash and fixed time. A null existing means
  // create; a record means update. With refs_ false the reference lister is left out and ids are
  // only cleaned.
  Result<types::ServiceRecord> Build(const types::ServiceRequest& req, const types::ServiceRecord* existing = nullptr) {
    return BuildServiceRecord(store, ProtectionTools{refs_ ? &refs : nullptr, &hash}, existing, req, now);
  }

  TableStore store;
  TableReferences refs;
  // Read at each Build call, so a test can switch the lister off halfway. The fixture is made anew
  // for each test, so the change doesn't leak.
  bool refs_ = true;
  SecretHash hash = [](std::string_view s) -> Result<std::string> { return "h(" + std::string(s) + ")"; };
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
};

TEST(ServicePathTest, Normalisation) {
  struct Case {
    // An empty want can mark refusal because a normalised path is never empty: even "" becomes
    // "/".
    std::string in, want;  // want "" for refused
  };
  // "/a//b/../c" loses the doubled slash, then ".." removes "b", leaving "/a/c"; "/.." cannot
  // climb above the root and stays "/". Blanks at the ends are trimmed before the check, so "
  // /x/./y " passes while the inner blank of "/a b" is refused.
  const Case cases[] = {{"", "/"}, {"app", "/app"}, {"/app/", "/app"}, {"/a//b/../c", "/a/c"}, {"/..", "/"},
                        {" /x/./y ", "/x/y"}, {"/a?b", ""}, {"/a b", ""}, {"/a#b", ""}, {"/a\tb", ""}};
  for (const Case& c : cases) {
    auto got = NormalizeResourcePath(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "path is invalid");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(PublicHostTest, ByDomainType) {
  struct Case {
    std::string sub;
    bool apex;
    types::Domain d;
    // One column serves both outcomes, since a host and an error text can't be mistaken for each
    // other.
    std::string want;  // or the error text
  };
  // Without a subdomain a wildcard domain gives "*.b.test" unless the apex is asked for, while a
  // cname domain is its own host and takes no subdomain. "App." on "B.Test." gives "app.b.test":
  // case and trailing dots go on both sides. The type is matched exactly, so "NS" is invalid, and
  // "nodot" fails because a base domain needs more than one label.
  const Case cases[] = {
      {"", false, Dom("", "b.test", "wildcard"), "*.b.test"},
      {"", true, Dom("", "b.test", "wildcard"), "b.test"},
      {"App.", false, Dom("", "B.Test.", "wildcard"), "app.b.test"},
      {"", true, Dom("", "b.test", "ns"), "b.test"},
      {"x.y", false, Dom("", "b.test", "ns"), "x.y.b.test"},
      {"", false, Dom("", "b.test", "cname"), "b.test"},
      {"x", false, Dom("", "b.test", "cname"), "cname domains do not support subdomains"},
      {"", false, Dom("", "b.test", "NS"), "domain type is invalid"},
      {"-x", false, Dom("", "b.test", "ns"), "subdomain is invalid"},
      {"a..b", false, Dom("", "b.test", "ns"), "subdomain is invalid"},
      {"x", false, Dom("", "nodot", "ns"), "domain is invalid"},
  };
  for (const Case& c : cases) {
    auto got = BuildPublicHost(c.sub, c.apex, c.d);
    // Compares the host on success and the message on failure, so a case that lands on the wrong
    // side fails with the text it actually got.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.sub << " on " << c.d.base_domain;
  }
}

TEST_F(ServiceRecordTest, RequestToRecord) {
  struct Case {
    std::string name;
    // Null leaves the baseline request as it is.
    std::function<void(types::ServiceRequest&)> edit;
    std::string error;  // "" for success
    // Null when it is enough that the request is accepted.
    std::function<void(const types::ServiceRecord&)> check;
  };
  const std::vector<Case> cases = {
      {"direct host", nullptr, "",
       [](const types::ServiceRecord& r) {
         EXPECT_EQ(r.name, "Web");
         EXPECT_EQ(r.type, "http");
         EXPECT_EQ(r.protocol, "http");
         EXPECT_EQ(r.target_ip, "127.0.0.1");
         EXPECT_EQ(r.protection_mode, "none");
         // On create there is no existing record to take an id from, and the conversion doesn't
         // invent one.
         EXPECT_TRUE(r.id.empty());
       }},
      {"tls without protocol", [](auto& q) { q.mode = "tls"; }, "",
       [](const types::ServiceRecord& r) {
         // The stored type differs from the requested mode: "tls" is kept as "tls-passthrough",
         // and ToService must turn it back, or a client would read a mode it never sent.
         EXPECT_EQ(r.type, "tls-passthrough");
         EXPECT_EQ(r.protocol, "tls");
         EXPECT_EQ(r.ToService().mode, "tls");
       }},
      {"tcp on a domain", [](auto& q) { q.mode = "tcp"; q.domain_id = "dom-w"; },
       "public services require http, https, or tls protocol", nullptr},
      {"tcp without host", [](auto& q) { q.mode = "tcp"; }, "", nullptr},
      {"domain replaces the host", [](auto& q) { q.domain_id = "dom-w"; q.subdomain = "App."; q.public_host = "x.test"; },
       "", [](const types::ServiceRecord& r) { EXPECT_EQ(r.public_host, "app.apps.example.test"); }},
      {"unknown domain", [](auto& q) { q.domain_id = "dom-404"; }, "domain is not found", nullptr},
      {"unverified domain", [](auto& q) { q.domain_id = "dom-new"; }, "domain is not approved for publishing yet",
       nullptr},
      {"unverified domain, disabled", [](auto& q) { q.domain_id = "dom-new"; q.enabled = false; }, "", nullptr},
      {"odd domain type", [](auto& q) { q.domain_id = "dom-odd"; }, "domain type is invalid", nullptr},
      {"host lower-cased", [](auto& q) { q.public_host = " App.Example.Test. "; }, "",
       [](const types::ServiceRecord& r) { EXPECT_EQ(r.public_host, "app.example.test"); }},
      {"bad path", [](auto& q) { q.path = "/a b"; }, "path is invalid", nullptr},
      {"direct host without address", [](auto& q) { q.target.ip = " "; }, "target ip or host is empty", nullptr},
      {"host name target", [](auto& q) { q.target.ip = ""; q.target.host = "svc.localhost"; }, "",
       [](const types::ServiceRecord& r) { EXPECT_EQ(r.target_ip, "svc.localhost"); }},
      {"local forward", [](auto& q) { q.target = {"local_forward", "node-1", "", "", "auto", 0, " 127.0.0.1:9000 "}; },
       "",
       [](const types::ServiceRecord& r) {
         // A local forward replaces the other ways to reach a target: the text is trimmed, and the
         // peer id "node-1" and the family "auto" that came with the request are dropped rather
         // than stored beside it.
         EXPECT_EQ(r.local_forward, "127.0.0.1:9000");
         EXPECT_EQ(r.target_peer_id, "");
         EXPECT_EQ(r.mesh_address_family, "");
       }},
      {"empty local forward", [](auto& q) { q.target = {"local_forward", "", "", "", "", 0, " "}; },
       "local forward is empty", nullptr},
      {"mesh peer", [](auto& q) { q.target = {"mesh_peer", " node-1 ", "", "", "ipv6", 80, ""}; }, "",
       [](const types::ServiceRecord& r) {
         // The id is trimmed before the lookup, so the stored value is the registry's. Family
         // "ipv6" is accepted because node-1 reports the overlay and its inventory lists the mesh
         // address, whose "/64" is dropped before comparing.
         EXPECT_EQ(r.target_peer_id, "node-1");
         EXPECT_EQ(r.mesh_address_family, "ipv6");
       }},
      {"mesh peer without id", [](auto& q) { q.target = {"mesh_peer", " ", "", "", "", 80, ""}; },
       "target peer id is empty", nullptr},
      {"unknown peer", [](auto& q) { q.target = {"mesh_peer", "node-9", "", "", "", 80, ""}; },
       "target peer was not found", nullptr},
      {"peer without address", [](auto& q) { q.target = {"mesh_peer", "node-none", "", "", "auto", 80, ""}; },
       "target peer has no mesh ip", nullptr},
      {"ipv6 without overlay", [](auto& q) { q.target = {"mesh_peer", "node-v4", "", "", "ipv6", 80, ""}; },
       "target peer has no active mesh ipv6", nullptr},
      {"private address of the peer", [](auto& q) { q.target = {"mesh_peer", "node-1", "[192.168.1.20]:80", "", "", 80, ""}; },
       "", nullptr},
      {"private address elsewhere", [](auto& q) { q.target = {"mesh_peer", "node-1", "192.168.1.21", "", "", 80, ""}; },
       "peer private target ip must belong to the selected peer host; LAN resources must be configured through Networks",
       nullptr},
      {"mesh address as private", [](auto& q) { q.target = {"mesh_peer", "node-1", "100.64.0.9", "", "", 80, ""}; },
       "peer private target ip must be a private non-mesh host address", nullptr},
      {"mesh v6 as private", [](auto& q) { q.target = {"mesh_peer", "node-1", "fd76:656c:6e6f::9", "", "", 80, ""}; },
       "peer private target ip must be a private non-mesh host address", nullptr},
      {"loopback as private", [](auto& q) { q.target = {"mesh_peer", "node-1", "", "127.0.0.1", "", 80, ""}; },
       "peer private target ip must be a private non-mesh host address", nullptr},
      {"name as private", [](auto& q) { q.target = {"mesh_peer", "node-1", "", "db.localhost", "", 80, ""}; },
       "peer private target ip must be an IP address", nullptr},
      {"odd target", [](auto& q) { q.target.type = "Mesh_Peer"; }, "target type is invalid", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::ServiceRequest req = Req();
    // An empty std::function throws when called, hence the test before the call.
    if (c.edit) c.edit(req);
    auto got = Build(req);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A refused request has no record, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (c.check) c.check(*got);
  }
}

// On update the identity and status come from the stored record and the request cannot change
// them, while updated_at moves to the time passed in.
TEST_F(ServiceRecordTest, UpdateKeepsIdentityStatusAndApex) {
  types::ServiceRecord existing;
  existing.id = "resource-7";
  existing.status = "outage";
  existing.status_message = "down";
  existing.status_checked = Time::Date(2026, 2, 1);
  existing.created_at = Time::Date(2026, 1, 1);
  // The stored host equals the normalised base of dom-w, which is what marks the service as
  // published on the apex.
  existing.public_host = "apps.example.test";
  existing.mesh_address_family = "ipv4";
  types::ServiceRequest req = Req();
  // No subdomain is given, so the request alone doesn't say whether the apex or the wildcard is
  // meant; the stored host decides.
  req.domain_id = "dom-w";
  auto got = Build(req, &existing);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "resource-7");
  EXPECT_EQ(got->status, "outage");
  EXPECT_EQ(got->created_at, existing.created_at);
  EXPECT_EQ(got->updated_at, now);
  EXPECT_EQ(got->public_host, "apps.example.test");  // the apex stays
  // On create the same request goes to the wildcard.
  auto fresh = Build(req);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->public_host, "*.apps.example.test");
}

// Covers what happens to stored hashes and id lists when a request keeps, clears or changes the
// protection. The rules: leaving it out keeps it, only the clear flag opens the service, and a
// change of mode needs a secret of the new kind.
TEST_F(ServiceRecordTest, ProtectionPreserveClearSwitch) {
  types::ServiceRecord pin;
  pin.id = "resource-1";
  pin.protection_mode = "pin";
  pin.pin_hash = "h(1234)";
  // Copied from the pin record, so the pin hash has to be cleared, or the record would hold
  // secrets of two modes and the keep cases would prove less.
  types::ServiceRecord password = pin;
  password.protection_mode = "password";
  password.pin_hash.clear();
  password.password_hash = "h(secret-pass)";
  types::ServiceRecord acl = pin;
  acl.protection_mode = "session_acl";
  acl.pin_hash.clear();
  acl.allowed_team_ids = json::List<std::string>(std::vector<std::string>{"team-1"});

  struct Case {
    std::string name;
    // Null for a create, where there is no stored protection to fall back on.
    const types::ServiceRecord* existing;
    std::function<void(types::ServiceRequest&)> edit;
    std::string error;
    std::string mode, password_hash, pin_hash;
    std::vector<std::string> users, teams;
  };
  // Mode "none" without the clear flag keeps the password, so an unprotected service can't result
  // from a client that merely sends the default. Moving from password to pin with a secret leaves
  // the password hash empty, and without a secret it is refused. A pin service asked for mode pin
  // again keeps its hash, because the mode doesn't change.
  const std::vector<Case> cases = {
      {"left out keeps pin", &pin, nullptr, "", "pin", "", "h(1234)", {}, {}},
      {"clear opens", &pin, [](auto& q) { q.protection.clear = true; }, "", "none", "", "", {}, {}},
      {"explicit none keeps password", &password, [](auto& q) { q.protection.mode = "none"; }, "", "password",
       "h(secret-pass)", "", {}, {}},
      {"acl kept", &acl, nullptr, "", "session_acl", "", "", {}, {"team-1"}},
      {"password to pin without secret", &password, [](auto& q) { q.protection.mode = "pin"; },
       "pin is required for pin protection mode", "", "", "", {}, {}},
      {"password to pin with secret", &password,
       [](auto& q) {
         // The blanks are not part of the pin: four digits remain after trimming and those are
         // hashed.
         q.protection.mode = "pin";
         q.pin_secret = " 0000 ";
       },
       "", "pin", "", "h(0000)", {}, {}},
      {"pin kept on switch to pin", &pin, [](auto& q) { q.protection.mode = "pin"; }, "", "pin", "", "h(1234)", {}, {}},
      {"new password", nullptr,
       [](auto& q) {
         // The length limits and the hash see the trimmed text, "long-enough".
         q.protection.mode = "password";
         q.password_secret = "  long-enough  ";
       },
       "", "password", "h(long-enough)", "", {}, {}},
      {"short password", nullptr,
       [](auto& q) {
         // Five characters, under the minimum of eight.
         q.protection.mode = "password";
         q.password_secret = "short";
       },
       "password must be between 8 and 128 characters", "", "", "", {}, {}},
      {"password over 72 bytes", nullptr,
       [](auto& q) {
         // 73 characters pass the 8 to 128 rule but are one byte over what bcrypt reads. The
         // secret is refused, since cutting it would make different long passwords equal.
         q.protection.mode = "password";
         q.password_secret = std::string(73, 'p');
       },
       "failed to hash protection secret", "", "", "", {}, {}},
      {"pin with letter", nullptr,
       [](auto& q) {
         // Four characters long, so the length is fine and the letter alone causes the refusal.
         q.protection.mode = "pin";
         q.pin_secret = "12a4";
       },
       "pin must contain 4 to 12 digits", "", "", "", {}, {}},
      {"pin of 13", nullptr,
       [](auto& q) {
         // One digit over the maximum of twelve.
         q.protection.mode = "pin";
         q.pin_secret = "1234567890123";
       },
       "pin must contain 4 to 12 digits", "", "", "", {}, {}},
      {"acl by e-mail and name", nullptr,
       [](auto& q) {
         q.protection.mode = "session_acl";
         q.protection.allowed_user_ids = {"ADA@example.test", "user-1", " bob@example.test "};
         q.protection.allowed_team_ids = {"ops"};
       },
       "", "session_acl", "", "", {"user-1", "user-2"}, {"team-1"}},
      {"acl unknown", nullptr,
       [](auto& q) {
         // With a lister present, an id that matches nothing refuses the request and is quoted in
         // the error, rather than being stored as an entry that admits no one.
         q.protection.mode = "session_acl";
         q.protection.allowed_user_ids = {"nobody"};
       },
       "allowed_user_ids references unknown id \"nobody\"", "", "", "", {}, {}},
      {"acl empty", nullptr, [](auto& q) { q.protection.mode = "session_acl"; },
       "allowed users or teams are required for session_acl mode", "", "", "", {}, {}},
      {"upper-case mode", nullptr, [](auto& q) { q.protection.mode = "PIN"; }, "protection mode is invalid", "", "", "",
       {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::ServiceRequest req = Req();
    if (c.edit) c.edit(req);
    auto got = Build(req, c.existing);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->protection_mode, c.mode);
    EXPECT_EQ(got->password_hash, c.password_hash);
    EXPECT_EQ(got->pin_hash, c.pin_hash);
    // The has_ flags must follow the hashes on the kept, cleared and switched paths alike, since
    // they are separate fields that could drift apart.
    EXPECT_EQ(got->has_password_secret, !c.password_hash.empty());
    EXPECT_EQ(got->has_pin_secret, !c.pin_hash.empty());
    EXPECT_EQ(std::vector<std::string>(got->allowed_user_ids.begin(), got->allowed_user_ids.end()), c.users);
    EXPECT_EQ(std::vector<std::string>(got->allowed_team_ids.begin(), got->allowed_team_ids.end()), c.teams);
  }
  // Without the reference lister ids are only cleaned.
  refs_ = false;
  types::ServiceRequest req = Req();
  req.protection.mode = "session_acl";
  // " X " is trimmed to "X", then "x" is dropped as a repeat ignoring case, so the first spelling
  // wins and the result is "X", "y". Nothing checks that these users exist.
  req.protection.allowed_user_ids = {" X ", "x", "y"};
  auto raw = Build(req);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(std::vector<std::string>(raw->allowed_user_ids.begin(), raw->allowed_user_ids.end()),
            (std::vector<std::string>{"X", "y"}));
}

// The id is the sole link between a requested rule and a stored hash; the path doesn't count.
// Otherwise a rule could take over a secret merely by naming the same path.
TEST(PathRulesTest, SecretsKeptOnlyThroughTheirId) {
  TableReferences refs;
  SecretHash hash = [](std::string_view s) -> Result<std::string> { return "h(" + std::string(s) + ")"; };
  ProtectionTools tools{&refs, &hash};
  // The one rule the service already has. Requests below either name its id, name a foreign one,
  // or leave the id out.
  types::PathProtectionRule stored;
  stored.id = "pathrule-1";
  stored.path = "/admin";
  stored.mode = "password";
  stored.password_hash = "h(old-password)";
  auto rule = [](std::string id, std::string path, std::string mode) {
    types::PathProtectionRule r;
    r.id = std::move(id);
    r.path = std::move(path);
    r.mode = std::move(mode);
    r.enabled = true;
    return r;
  };
  // Five rules go in: the first names the stored rule, the second has a path without "/" and a
  // mode in capitals, the third has a blank path, the fourth a foreign id, and the fifth uses the
  // first one's id again.
  auto ok = NormalizePathRules(tools,
                               {rule("pathrule-1", "/admin", "password"), rule("", "api", "PIN"), rule("", " ", "pin"),
                                rule("pathrule-other", "/x", "none"), rule("pathrule-1", "/dup", "none")},
                               {stored});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 4u);  // the blank path is dropped
  // The mode needs a password and the request brings none, so the hash can only have come from the
  // stored rule.
  EXPECT_EQ((*ok)[0].password_hash, "h(old-password)");
  EXPECT_TRUE((*ok)[0].has_password_secret);
  // Paths of rules get the same treatment as service paths, here the missing "/" in front.
  EXPECT_EQ((*ok)[1].path, "/api");
  EXPECT_EQ((*ok)[1].mode, "none");  // an unknown mode opens the rule
  EXPECT_EQ((*ok)[1].path_match_type, "prefix");
  EXPECT_EQ((*ok)[2].id, "");  // names no stored rule of this service
  EXPECT_EQ((*ok)[3].id, "");  // the same id twice
  for (const auto& r : *ok) EXPECT_TRUE(r.password_secret.empty() && r.pin_secret.empty());

  struct Case {
    types::PathProtectionRule r;
    std::string error;
  };
  // Two digits are below the minimum of four, so this one fails on the form of the pin, while the
  // plain "/p" row fails because there is none.
  types::PathProtectionRule pin = rule("", "/p", "pin");
  pin.pin_secret = "12";
  types::PathProtectionRule acl = rule("", "/t", "session_acl");
  acl.allowed_team_ids = {"nope"};
  // The first row has the path and mode of the stored rule but no id, so the stored hash is not
  // reused and a password is demanded. The messages name the path, as a request may hold many
  // rules.
  const Case cases[] = {
      {rule("", "/admin", "password"), "password is required for protected path /admin"},
      {rule("", "/p", "pin"), "pin is required for protected path /p"},
      {pin, "pin must contain 4 to 12 digits for protected path /p"},
      {acl, "protected path /t: allowed_team_ids references unknown id \"nope\""},
      {rule("", "/e", "session_acl"), "allowed users or teams are required for protected path /e"},
  };
  for (const Case& c : cases) {
    // The rules are tried one at a time, because a single bad rule fails the whole call and would
    // hide the rest.
    auto got = NormalizePathRules(tools, {c.r}, {stored});
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A minimal enabled http service with a host. The parameters are the fields that compete as
// target: peer, plain address, local forward and address family.
types::ServiceRecord Svc(std::string id, std::string peer, std::string ip, std::string lf, std::string family = "") {
  types::ServiceRecord s;
  s.id = std::move(id);
  s.name = "svc";
  s.type = "http";
  s.public_host = "a.test";
  s.enabled = true;
  s.target_peer_id = std::move(peer);
  s.target_ip = std::move(ip);
  s.local_forward = std::move(lf);
  s.mesh_address_family = std::move(family);
  // Used with a peer or plain address; a local forward that parses brings its own port, which is
  // why that row expects 9000 and the others 8080.
  s.target_port = 8080;
  return s;
}

TEST(EndpointTest, FullDocumentAgainstAgentFeed) {
  NodeIndex nodes;
  // n1 has an active mesh IPv6 address. n4 has one set but reports no overlay, so a service asking
  // for ipv6 there can't be resolved in the full document.
  nodes["n1"] = PeerNode("n1", "100.64.0.1", "fd76:656c:6e6f::1", true, {"fd76:656c:6e6f::1"});
  nodes["n4"] = PeerNode("n4", "100.64.0.4", "fd76:656c:6e6f::4", false, {});
  struct Case {
    std::string name;
    types::ServiceRecord s;
    std::optional<Endpoint> full;  // nullopt: no target
    std::optional<Endpoint> agent;
    // Not always the resolved address: for a plain peer it stays empty although the endpoint is
    // known. A local forward, even an unparsable one, makes the entry carry the address that was
    // resolved.
    std::string agent_target_ip;  // what the feed's entry carries
  };
  const Case cases[] = {
      {"local forward beats the peer", Svc("s", "n1", "", "127.0.0.1:9000"), Endpoint{"127.0.0.1", 9000},
       Endpoint{"127.0.0.1", 9000}, "127.0.0.1"},
      {"peer", Svc("s", "n1", "", ""), Endpoint{"100.64.0.1", 8080}, Endpoint{"100.64.0.1", 8080}, ""},
      {"auto prefers ipv4", Svc("s", "n1", "", "", "auto"), Endpoint{"100.64.0.1", 8080},
       Endpoint{"100.64.0.1", 8080}, ""},
      {"ipv6", Svc("s", "n1", "", "", "ipv6"), Endpoint{"fd76:656c:6e6f::1", 8080},
       Endpoint{"fd76:656c:6e6f::1", 8080}, ""},
      {"ipv6 without overlay", Svc("s", "n4", "", "", "ipv6"), std::nullopt, Endpoint{"127.0.0.1", 8080}, ""},
      {"unknown peer", Svc("s", "n9", "", ""), std::nullopt, Endpoint{"127.0.0.1", 8080}, ""},
      {"unknown peer with IP", Svc("s", "n9", "192.168.1.5", ""), std::nullopt, Endpoint{"192.168.1.5", 8080},
       "192.168.1.5"},
      {"direct IP", Svc("s", "", " 10.0.0.2 ", ""), Endpoint{"10.0.0.2", 8080}, Endpoint{"10.0.0.2", 8080},
       "10.0.0.2"},
      {"unparsable forward with a peer", Svc("s", "n1", "", "127.0.0.1:70000"), Endpoint{"100.64.0.1", 8080},
       Endpoint{"100.64.0.1", 8080}, "100.64.0.1"},
      {"forward without port", Svc("s", "n9", "", "localhost"), std::nullopt, Endpoint{"127.0.0.1", 8080},
       "127.0.0.1"},
      {"nothing", Svc("s", "", "", ""), std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveIngressEndpoint(nodes, c.s), c.full);
    EXPECT_EQ(ResolveAgentIngressEndpoint(nodes, c.s), c.agent);
    // The last argument chooses the agent's form. The entry count has to agree with the resolver:
    // one entry when there is an endpoint, none otherwise.
    auto full = BuildIngressResources(nodes, {}, c.s, false);
    EXPECT_EQ(full.size(), c.full ? 1u : 0u);
    auto agent = BuildIngressResources(nodes, {}, c.s, true);
    // Must stop the test on a mismatch, because agent[0] is read next.
    ASSERT_EQ(agent.size(), c.agent ? 1u : 0u);
    if (c.agent) {
      EXPECT_EQ(agent[0].target_ip, c.agent_target_ip);
    }
  }
  // Port 0 is not a port one can connect to, so the text doesn't parse.
  EXPECT_FALSE(ParseLocalForwardEndpoint("127.0.0.1:0"));
  // Without brackets it is unclear where an IPv6 address ends and its port begins, so this is
  // refused; the bracketed form on the next line is accepted and loses its brackets.
  EXPECT_FALSE(ParseLocalForwardEndpoint("::1:80"));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ParseLocalForwardEndpoint(" [::1]:80 "), (Endpoint{"::1", 80}));
}

TEST(DocumentTest, EntriesSkippingAndSettings) {
  DocumentInputs in;
  types::ServiceRecord a = Svc("resource-1", "", "10.0.0.2", "");
  // Earlier than the date of the service without a host, so the two updated_at checks below show
  // whether that service was counted.
  a.updated_at = Time::Date(2026, 2, 1);
  // The methods and the rate limit are set on the service alone, to see that the entries made from
  // its rules don't take them over.
  a.allowed_methods = json::List<std::string>(std::vector<std::string>{"GET"});
  a.rate_limit_per_second = 9;
  auto rule = [](std::string id, std::string path, bool enabled) {
    types::PathProtectionRule r;
    r.id = std::move(id);
    r.path = std::move(path);
    r.mode = "pin";
    r.pin_hash = "h";
    r.enabled = enabled;
    return r;
  };
  // Of three rules the middle one is disabled, so this service yields three entries: itself, "/a"
  // and "/c".
  in.rules["resource-1"] = {rule("pathrule-1", "/a", true), rule("pathrule-2", "/b", false), rule("pathrule-3", "/c", true)};
  types::ServiceRecord nohost = Svc("resource-2", "", "10.0.0.3", "");
  // A service without a public host has nothing to be matched by, so the full document leaves it
  // out, while the agent feed still lists it.
  nohost.public_host = "";
  nohost.updated_at = Time::Date(2026, 2, 5);
  types::ServiceRecord pending = Svc("resource-3", "", "10.0.0.4", "");
  pending.domain_id = "dom-x";
  // Verified but not DNS-ready: one missing approval is enough to hold back the services of a
  // domain.
  in.domains["dom-x"] = Dom("dom-x", "x.test", "wildcard", true, false);
  types::ServiceRecord off = Svc("resource-4", "", "10.0.0.5", "");
  off.enabled = false;
  in.services = {a, nohost, pending, off};

  IngressConfig cfg;
  // The address list shows three clean-ups: a URL is reduced to its lower-case host without
  // scheme, port and path, the blank item is dropped, and a plain address passes unchanged.
  auto doc = BuildIngressConfigDocument(in, cfg, "https://Pub.Example.Test:8443/x, ,198.51.100.1");
  ASSERT_EQ(doc.services.size(), 3u);
  // The newest time among the services that made it into the document; the later date of the
  // service without a host must not show.
  EXPECT_EQ(doc.updated_at, a.updated_at);
  EXPECT_EQ(doc.services[0].bridge_service_id, "resource-1");
  // The entry of a rule is named after its service and the path, and takes the rule's id as its
  // own.
  EXPECT_EQ(doc.services[1].name, "svc /a");
  EXPECT_EQ(doc.services[2].id, "pathrule-3");
  // Null rather than an empty list: the restriction belongs to the service entry and is not
  // repeated on the rule's.
  EXPECT_TRUE(doc.services[1].allowed_methods.IsNull());
  EXPECT_EQ(doc.services[1].rate_limit_per_second, 0);
  EXPECT_EQ(doc.services[0].rate_limit_per_second, 9);
  auto text = json::Encode(doc);
  ASSERT_TRUE(text);
  // Matches the encoded text, not the fields, because the order of the keys and the presence of
  // zero values such as "0s" and false are part of the format that readers get.
  EXPECT_NE(text->find(R"("public_addresses":["pub.example.test","198.51.100.1"],"acme_challenge_type":"tls-alpn-01","cert_watch_interval":"0s","cert_hot_reload_enabled":false,"acme_eab_configured":false})"),
            std::string::npos)
      << *text;

  auto feed = BuildAgentFeed(in);
  ASSERT_EQ(feed.services.size(), 4u);  // the service without a host too
  // Here the later date does count, since the service without a host is in the feed.
  EXPECT_EQ(feed.updated_at, nohost.updated_at);
  auto feed_text = json::Encode(feed);
  EXPECT_TRUE(feed_text->ends_with(R"("cert_hot_reload_enabled":false,"acme_eab_configured":false})")) << *feed_text;

  // With no input, services is an empty array and not null, the time is the zero time, and the
  // address key is absent instead of empty.
  auto empty = json::Encode(BuildIngressConfigDocument({}, cfg, ""));
  EXPECT_EQ(*empty, R"({"updated_at":"0001-01-01T00:00:00Z","services":[],"acme_challenge_type":"tls-alpn-01",)"
                    R"("cert_watch_interval":"0s","cert_hot_reload_enabled":false,"acme_eab_configured":false})");
}

// The records of a document from tables, with the change counts a write
// raises, and a switch that fails every read.
class FeedStore : public TableStore {
 public:
  std::vector<types::ServiceRecord> services;
  // Raised by hand beside each change. A test that edits records without raising a count plays a
  // writer the feed can't notice.
  ChangeCounts counts;
  // Tells the feed that other processes may write too, in which case unchanged counts don't prove
  // an unchanged document and age has to limit its use.
  bool shared = false;
  bool failing = false;
  // Atomic because one test reads through the feed from eight threads.
  std::atomic<int> service_reads{0};

  std::optional<ChangeCounts> DocumentChangeCounts() override { return counts; }
  bool SharedWithOtherProcesses() override { return shared; }
  Result<std::vector<types::ServiceRecord>> ListServices() override {
    // Counted before the failure switch is looked at, so failed reads count as well.
    ++service_reads;
    if (failing) return Fail(ErrStoreUnavailable);
    return services;
  }
  // The services of these tests name no domain, so an empty list is enough.
  Result<std::vector<types::Domain>> ListDomains() override { return std::vector<types::Domain>{}; }
  Result<std::map<std::string, std::vector<types::PathProtectionRule>>> ListAllServicePathRules() override {
    if (failing) return Fail(ErrStoreUnavailable);
    return std::map<std::string, std::vector<types::PathProtectionRule>>{};
  }
};

// The expected body, built afresh from what the store holds now and without the feed's memory, so
// a stale answer shows as a difference. Rules and domains stay empty, as the store returns none.
// The line break at the end is part of what the feed serves.
std::string Built(const FeedStore& s, const IngressConfig& cfg, std::string_view addrs) {
  DocumentInputs in;
  in.services = s.services;
  for (const auto& n : s.nodes) in.nodes[n.id] = n;
  return json::Encode(BuildIngressConfigDocument(in, cfg, addrs)).value() + "\n";
}

TEST(ConfigFeedTest, KeptUntilWhatItShowsChanges) {
  auto store = std::make_shared<FeedStore>();
  store->nodes = {PeerNode("n1", "100.64.0.1", "fd76:656c:6e6f::1", true, {"fd76:656c:6e6f::1"}),
                  PeerNode("n2", "100.64.0.2", "", false, {})};
  // resource-1 reaches n1 over IPv6, so its entry depends on that node's overlay flag. No service
  // names n2, whose heartbeats must therefore make no difference.
  store->services = {Svc("resource-1", "n1", "", "", "ipv6"), Svc("resource-2", "", "10.0.0.2", "")};
  FakeClock clock;
  ConfigFeed feed(store, &clock);
  IngressConfig cfg;
  // Returns the pointer, not the text, so that identity can be compared. The ASSERT macros return
  // void and can't be used in a lambda with a result, hence EXPECT and a null that the caller
  // asserts on.
  auto body = [&](std::string_view addrs = "") {
    auto b = feed.Body(cfg, addrs);
    EXPECT_TRUE(b) << (b ? "" : b.error().error.message());
    return b ? *b : nullptr;
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    int reads;      // of the services, since the step before
    int encodings;  // likewise
    std::string addrs = "";
  };
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, 0, 0},
      {"a record written", [&] {
         // The count is what the feed notices; the edited port alone would go unseen in a store
         // without other writers.
         store->services[1].target_port = 9000;
         store->counts.records++;
       }, 1, 1},
      {"a heartbeat of a peer no service names", [&] {
         // The node count moves, so the feed has to look, but the address that changed appears
         // nowhere in the document, and neither services are read nor text encoded.
         store->nodes[1].mesh_ip = "100.64.0.20";
         store->counts.node_reports++;
       }, 0, 0},
      {"a heartbeat leaving the target's addresses", [&] {
         // A heartbeat that changes only load figures is the usual kind; rebuilding for it would
         // cost a read of all records each time.
         store->nodes[0].stats->cpu_usage = 0.5;
         store->counts.node_reports++;
       }, 0, 0},
      {"a heartbeat without the overlay", [&] {
         // n1 loses its active IPv6 address, so resource-1 has no endpoint left and drops out of
         // the document.
         store->nodes[0].stats->capabilities->supports_ipv6_overlay = false;
         store->counts.node_reports++;
       }, 1, 1},
      {"other settings", [] {}, 1, 1, "198.51.100.1"},
      {"time alone, without other writers", [&] { clock.Advance(Duration::Hours(1)); }, 0, 0, "198.51.100.1"},
      {"the clock set back", [&] { clock.Advance(Duration::Hours(-2)); }, 1, 1, "198.51.100.1"},
  };
  auto first = body();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Built(*store, cfg, ""));
  // One build so far; the steps measure differences from here.
  EXPECT_EQ(store->service_reads.load(), 1);
  auto last = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Both counters are taken before the change, so that a read set off by the change itself would
    // be counted too.
    int reads = store->service_reads.load();
    uint64_t encodings = feed.encodings();
    step.change();
    auto b = body(step.addrs);
    ASSERT_TRUE(b);
    // Checked on the steps that reuse the document as well, which proves that keeping it was right
    // and not merely cheap.
    EXPECT_EQ(*b, Built(*store, cfg, step.addrs));
    EXPECT_EQ(store->service_reads.load() - reads, step.reads);
    EXPECT_EQ(feed.encodings() - encodings, static_cast<uint64_t>(step.encodings));
    if (step.encodings == 0) {
      EXPECT_EQ(b, last);  // the same bytes, not a copy
    }
    last = b;
  }
}

// With other writers, the feed serves a document until it reaches a maximum age and renews it in
// the background once past half of that. The times used here put the limit between 600 and 1000 ms
// after a build.
TEST(ConfigFeedTest, OtherWritersShowWithinTheAgeAndFaultsAreNotHidden) {
  auto store = std::make_shared<FeedStore>();
  store->shared = true;
  store->services = {Svc("resource-1", "", "10.0.0.1", "")};
  FakeClock clock;
  // Holds the background work until the test runs it, so each stage can be examined without
  // threads or waiting.
  std::vector<std::function<void()>> queued;
  auto feed = std::make_shared<ConfigFeed>(store, &clock, [&](std::function<void()> f) {
    queued.push_back(std::move(f));
    // True tells the feed that the work was accepted.
    return true;
  });
  IngressConfig cfg;
  ASSERT_TRUE(feed->Body(cfg, ""));
  // Another process writes; no count moves.
  store->services[0].target_port = 9001;
  // 400 ms after the build is under half the age: the old document is served and no renewal is
  // queued.
  clock.Advance(Duration::Milliseconds(400));
  auto young = feed->Body(cfg, "");
  ASSERT_TRUE(young);
  EXPECT_EQ((*young)->find("9001"), std::string::npos);
  EXPECT_TRUE(queued.empty());
  // Past half its age a reader still takes it and queues one read behind it.
  clock.Advance(Duration::Milliseconds(200));
  auto old = feed->Body(cfg, "");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)->find("9001"), std::string::npos);
  // A second reader while a renewal is waiting. It must not queue another, or a busy feed would
  // pile up one read per request.
  ASSERT_TRUE(feed->Body(cfg, ""));
  ASSERT_EQ(queued.size(), 1u);
  int reads = store->service_reads.load();
  // Runs the renewal at 600 ms; the age counts anew from here.
  queued[0]();
  EXPECT_EQ(store->service_reads.load(), reads + 1);
  auto renewed = feed->Body(cfg, "");
  ASSERT_TRUE(renewed);
  // Dereferenced twice: once for the result, once for the shared pointer it holds.
  EXPECT_EQ(**renewed, Built(*store, cfg, ""));
  // The reader got the text from the background read and caused none of its own.
  EXPECT_EQ(store->service_reads.load(), reads + 1);

  // A failed background read keeps the document until it is too old; then
  // the reader gets the failure, never the old or an empty document.
  store->failing = true;
  // 600 ms after the renewal, again past half the age but not yet too old.
  clock.Advance(Duration::Milliseconds(600));
  EXPECT_TRUE(feed->Body(cfg, ""));
  ASSERT_EQ(queued.size(), 2u);
  // This read fails. The document stays, and its age is not reset, which the next request shows.
  queued[1]();
  // 1000 ms since the last good read: the document may no longer be served, so the reader reads
  // for itself and meets the failure.
  clock.Advance(Duration::Milliseconds(400));
  auto failed = feed->Body(cfg, "");
  ASSERT_FALSE(failed);
  // The error names the store call that failed and says that it wasn't the encoding, so a caller
  // can tell a store fault from a fault in the document.
  EXPECT_EQ(failed.error().op, "ListServices");
  EXPECT_FALSE(failed.error().encoding);
  store->failing = false;
  // The failure is not remembered: the next request after the store is back succeeds.
  EXPECT_EQ(**feed->Body(cfg, ""), Built(*store, cfg, ""));

  // A failure after a write is reported at once as well.
  store->failing = true;
  // A moved count proves the kept document is out of date, so it isn't served to cover the
  // failure, however young it is.
  store->counts.records++;
  EXPECT_FALSE(feed->Body(cfg, ""));
  // Asked twice, since the first failure must not leave behind something that a second request
  // would take for a document.
  EXPECT_FALSE(feed->Body(cfg, ""));
}

TEST(ConfigFeedTest, ReadersAfterOneChangeShareOneBuild) {
  auto store = std::make_shared<FeedStore>();
  for (int i = 0; i < 200; ++i) store->services.push_back(Svc(fmt::format("resource-{}", i), "", "10.0.0.1", ""));
  // The store is not shared with other writers, so time passing during the test gives no reason
  // for a second build.
  ConfigFeed feed(store, nullptr);
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      // Eight threads with twenty requests each make the 160 answers expected below.
      for (int k = 0; k < 20; ++k) {
        if (feed.Body(IngressConfig{}, "")) ++answered;
      }
    });
  }
  // Joined before the counters are read, so the figures are final.
  for (auto& t : readers) t.join();
  EXPECT_EQ(answered.load(), 160);
  // One encoding for 160 answers: readers that arrive while the first build is running must wait
  // for it instead of starting their own.
  EXPECT_EQ(feed.encodings(), 1u);
  EXPECT_EQ(store->service_reads.load(), 1);
}

// A store that tells the feed of every heartbeat's record.
class TellingStore : public FeedStore {
 public:
  // Set while a feed is listening, empty otherwise.
  std::function<void(const types::Node&)> heard;
  std::optional<Registration> OnNodeRecorded(std::function<void(const types::Node&)> fn) override {
    heard = std::move(fn);
    // The callable given to the registration clears heard, so later heartbeats go nowhere. It
    // captures this, so the store must still exist when it runs.
    return Registration([this] {
      heard = nullptr;
      return true;
    });
  }
  // A heartbeat of node i.
  void Beat(size_t i, const std::function<void(types::Node&)>& change) {
    // The order matters: the record is changed and told first and the count is raised last, so
    // when the count moves the listener already has the record that belongs to it.
    change(nodes[i]);
    if (heard) heard(nodes[i]);
    counts.node_reports++;
  }
};

TEST(ConfigFeedTest, ToldOfHeartbeatsTheDocumentReadsOnlyWhenATargetsAddressMoves) {
  auto store = std::make_shared<TellingStore>();
  store->nodes = {PeerNode("n1", "100.64.0.1", "fd76:656c:6e6f::1", true, {"fd76:656c:6e6f::1"}),
                  PeerNode("n2", "100.64.0.2", "", false, {})};
  store->services = {Svc("resource-1", "n1", "", "", "ipv6")};
  auto feed = std::make_shared<ConfigFeed>(store, nullptr);
  IngressConfig cfg;
  auto first = feed->Body(cfg, "");
  ASSERT_TRUE(first);
  // Taken after the first build, so the reads it needed are not part of what is measured.
  int services = store->service_reads.load(), nodes = store->node_reads;
  store->Beat(1, [](types::Node& n) { n.mesh_ip = "100.64.0.22"; });  // no service names it
  store->Beat(0, [](types::Node& n) { n.stats->cpu_usage = 0.5; });   // the target's addresses stay
  auto kept = feed->Body(cfg, "");
  ASSERT_TRUE(kept);
  // Compares the pointers, which is stricter than comparing the text.
  EXPECT_EQ(*kept, *first);  // the same bytes, not a copy
  EXPECT_EQ(store->service_reads.load(), services);
  // Being told of the records spares the feed even the look at the node list after the count has
  // moved.
  EXPECT_EQ(store->node_reads, nodes);
  // The service asks for IPv6, so losing the overlay removes its endpoint and with it its entry;
  // this heartbeat does need a new document.
  store->Beat(0, [](types::Node& n) { n.stats->capabilities->supports_ipv6_overlay = false; });
  auto moved = feed->Body(cfg, "");
  ASSERT_TRUE(moved);
  EXPECT_EQ(**moved, Built(*store, cfg, ""));
  EXPECT_NE(**moved, **first);
  EXPECT_EQ(store->service_reads.load(), services + 1);
}

// The agent feed reads the records once per change, and a node only where
// the feed shows its address.
TEST(ConfigFeedTest, TheAgentFeedReadsTheRecordsOncePerChange) {
  auto store = std::make_shared<FeedStore>();
  store->nodes = {PeerNode("n1", "100.64.0.1", "", false, {}), PeerNode("n2", "100.64.0.2", "", false, {})};
  // resource-2 is the one whose entry needs a node: its forward has port 0 and doesn't parse, so
  // the entry carries the address of n2. The plain peer, and the peer with a recorded address,
  // show nothing that has to be looked up.
  store->services = {Svc("resource-1", "n1", "", ""), Svc("resource-2", "n2", "", "127.0.0.1:0"),
                     Svc("resource-3", "n2", "10.0.0.3", ""), Svc("resource-4", "", "10.0.0.4", "")};
  FakeClock clock;
  AgentFeed feed(store, &clock);
  // Builds the expected answer directly from the store: the services of one peer, or all of them
  // when node is empty.
  auto want = [&](const std::string& node) {
    DocumentInputs in;
    for (const auto& sv : store->services) {
      if (node.empty() || sv.target_peer_id == node) in.services.push_back(sv);
    }
    for (const auto& n : store->nodes) in.nodes[n.id] = n;
    IngressConfigResponse out = BuildAgentFeed(in);
    // The feed of all nodes carries the clock's present time, while that of one node keeps the
    // time derived from its records.
    if (node.empty()) out.updated_at = clock.Now().UTC();
    return json::Encode(out).value();
  };
  struct Case {
    std::string node;
    int node_reads;
  };
  // The reads follow from resource-2: "n2" and the whole feed contain it and need the node list,
  // "n1" does not, and "n3" has no services. The repeated "n1" shows that an answer in between
  // changes nothing.
  for (const Case& c : std::vector<Case>{{"n1", 0}, {"n2", 1}, {"n3", 0}, {"", 1}, {"n1", 0}}) {
    SCOPED_TRACE(c.node);
    int nodes = store->node_reads;
    auto got = feed.Feed(c.node);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::Encode(*got).value(), want(c.node));
    EXPECT_EQ(store->node_reads - nodes, c.node_reads);
  }
  // Five requests for different nodes share one read of the records.
  EXPECT_EQ(store->service_reads.load(), 1);
  store->services[0].target_port = 9000;
  store->counts.records++;
  auto got = feed.Feed("n1");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::Encode(*got).value(), want("n1"));
  EXPECT_EQ(store->service_reads.load(), 2);
}

// Unchanged data isn't enough to reuse a document; the store must be able to say that it is
// unchanged.
TEST(ConfigFeedTest, WithoutCountsEveryRequestReads) {
  class Uncounted : public FeedStore {
   public:
    // Nullopt stands for a store that can't count its changes, unlike a count of zero, which would
    // allow reuse.
    std::optional<ChangeCounts> DocumentChangeCounts() override { return std::nullopt; }
  };
  auto store = std::make_shared<Uncounted>();
  store->services = {Svc("resource-1", "", "10.0.0.1", "")};
  ConfigFeed feed(store, nullptr);
  ASSERT_TRUE(feed.Body(IngressConfig{}, ""));
  ASSERT_TRUE(feed.Body(IngressConfig{}, ""));
  EXPECT_EQ(store->service_reads.load(), 2);
}

TEST(ProtectionSummaryTest, OrderFreeText) {
  types::ServiceRecord s;
  s.protection_mode = "password";
  s.password_hash = "h";
  // Out of order and with blanks, so the text below proves both the sorting and the trimming.
  s.allowed_user_ids = json::List<std::string>(std::vector<std::string>{"u2", " u1 "});
  EXPECT_EQ(ProtectionSummary({}, s), "mode=password password=true pin=false users=[u1,u2] teams=[] rules=[]");
  // A default record has an empty mode, which is shown as it is and not turned into "none".
  EXPECT_EQ(ProtectionSummary({}, types::ServiceRecord{}), "mode= password=false pin=false users=[] teams=[] rules=[]");
  types::PathProtectionRule a, b, off;
  a.path = "/b/";
  a.mode = "pin";
  a.pin_hash = "h";
  a.enabled = true;
  b.path = "x";
  // Shown in lower case, while the first rule leaves the match type out and is shown as "prefix".
  b.path_match_type = "EXACT";
  b.mode = "session_acl";
  b.allowed_team_ids = json::List<std::string>(std::vector<std::string>{"t2", "t1"});
  b.enabled = true;
  // A disabled copy must leave no trace, since it protects nothing.
  off = a;
  off.enabled = false;
  // Secrets appear as true or false, never as their hashes. Paths are normalised first, "/b/" to
  // "/b" and "x" to "/x", and the rules are put in order, which makes the text fit for comparing
  // two states.
  std::string want =
      "mode=password password=true pin=false users=[u1,u2] teams=[] rules=[/b|prefix|pin|password=false|pin=true|"
      "users=[]|teams=[];/x|exact|session_acl|password=false|pin=false|users=[]|teams=[t1,t2]]";
  EXPECT_EQ(ProtectionSummary({a, b, off}, s), want);
  // The same rules in the other order give the same text, so reordering them doesn't look like a
  // change of protection.
  EXPECT_EQ(ProtectionSummary({b, a}, s), want);
}

TEST(ServiceViewTest, RuntimeStatusAndReadiness) {
  struct Case {
    std::string status, message, want_status, want_message;
  };
  // Known words are matched in any case and get a standard message when there is none, but a
  // message already there wins, as "mine" shows. An empty status becomes active without a message.
  // "Outage" is not among the known words and passes through untouched, capital included.
  const Case cases[] = {{"healthy", "", "active", "all configured backends are healthy"},
                        {"", "", "active", ""},
                        {"Degraded", "", "degraded", "backend pool is degraded"},
                        {"unhealthy", "mine", "error", "mine"},
                        {"recovering", "", "recovering", "mesh peer is reconnecting through relay"},
                        {"Outage", "x", "Outage", "x"}};
  for (const Case& c : cases) {
    types::Service s;
    s.status = c.status;
    s.status_message = c.message;
    NormalizeServiceRuntimeStatus(&s);
    EXPECT_EQ(s.status, c.want_status) << c.status;
    EXPECT_EQ(s.status_message, c.want_message) << c.status;
  }
  // A null pointer is accepted and does nothing.
  NormalizeServiceRuntimeStatus(nullptr);

  types::ServiceRecord r = Svc("resource-1", "", "10.0.0.2", "");
  r.domain_id = "d";
  // Healthy in the record, so a different status in the views below comes from the domain or the
  // certificate.
  r.status = "healthy";
  Time now = Time::Date(2026, 3, 1);
  types::Domain unverified = Dom("d", "a.test", "wildcard", false, true);
  // An open domain step outranks the reported health, and verification is named here although DNS
  // is ready.
  EXPECT_EQ(BuildServiceResponse(r, {}, &unverified, {}, now).status_message, "domain approval is still pending");
  types::Domain notready = Dom("d", "a.test", "wildcard", true, false);
  EXPECT_EQ(BuildServiceResponse(r, {}, &notready, {}, now).status_message, "wildcard DNS readiness is still pending");
  types::Domain ready = Dom("d", "a.test", "wildcard");
  types::Service v = BuildServiceResponse(r, {}, &ready, {}, now);
  // With the domain ready the certificate is the next condition. None is given for this host, so a
  // healthy service still shows as pending.
  EXPECT_EQ(v.status, "pending_certificate");
  EXPECT_EQ(v.status_message, "tls certificate is not ready for this host");
  EXPECT_EQ(BuildServiceResponse(r, {}, nullptr, {}, now).status, "active");  // the domain is gone
}

// One scripted series of reports for one service: (seconds after T, status,
// the event type expected or "").
struct Step {
  // Counted from the start of the series, not from the step before.
  int at;
  std::string status;
  std::string event;
};

// Plays the reports in order the way a series arrives: each is compared with the one before, and
// the memory of what was last told is carried along. The service starts as active and without
// memory.
void Timeline(const std::string& name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  Time t0 = Time::Date(2026, 3, 1, 12, 0, 0);
  types::ServiceRecord prev;
  prev.id = "resource-1";
  prev.name = "Shop";
  prev.status = "active";
  std::optional<types::IngressRuntimeEventState> state;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    types::ServiceRecord cur = prev;
    cur.status = s.status;
    // The time of the report drives the windows; the now argument below is the zero time, so a
    // narration relying on it would misjudge the gaps.
    cur.status_checked = t0.Add(Duration::Seconds(s.at));
    RuntimeNarration n = NarrateIngressRuntimeStatus(prev, cur, state, Time());
    EXPECT_EQ(n.event ? n.event->type : "", s.event);
    // A result without a state means that there is nothing new to remember; overwriting the memory
    // with it would make the next report look like the first.
    if (n.state) state = n.state;
    // Moves on even when no event came out, since comparison is with the last report and not with
    // the last event.
    prev = cur;
  }
}

TEST(RuntimeEventsTest, DebounceTimelines) {
  // "unhealthy" after "error" is the same condition in another word and stays silent. A recovery
  // resets things: the new outage at 71 is told just one second later.
  Timeline("outage and recovery",
      {{0, "error", "ingress.service.outage"}, {60, "unhealthy", ""}, {70, "healthy", "ingress.service.recovered"},
       {71, "error", "ingress.service.outage"}});
  // Changes between outage and degraded that follow each other are all told, though ten seconds
  // apart.
  Timeline("flapping", {{0, "error", "ingress.service.outage"}, {10, "degraded", "ingress.service.degraded"},
                   {20, "error", "ingress.service.outage"}});
  // After the outage told at 20, the swings at 30, 40 and 50 stay silent. The outage at 700 is
  // told again, 680 seconds after the last event.
  Timeline("debounce in effect",
      {{0, "maintenance", "ingress.service.maintenance"}, {10, "healthy", "ingress.service.maintenance_completed"},
       {20, "error", "ingress.service.outage"}, {30, "degraded", ""}, {40, "error", ""}, {50, "degraded", ""},
       {700, "error", "ingress.service.outage"}});
  // The maintenance was never reported as finished, and a degraded state straight after it counts
  // as part of it.
  Timeline("degraded right after maintenance", {{0, "maintenance", "ingress.service.maintenance"}, {30, "degraded", ""}});
  // Degraded 40 seconds after maintenance ended is still put down to the restart and not told.
  Timeline("grace window", {{0, "maintenance", "ingress.service.maintenance"},
                       {60, "healthy", "ingress.service.maintenance_completed"},
                       {100, "degraded", ""}});
  // The same series with 140 seconds in between does give an event, so the window ends somewhere
  // between the two.
  Timeline("after the grace window", {{0, "maintenance", "ingress.service.maintenance"},
                                 {60, "healthy", "ingress.service.maintenance_completed"},
                                 {200, "degraded", "ingress.service.degraded"}});
  // An empty or unknown status gives no event, and doesn't stop the next known one from being
  // told.
  Timeline("unknown word", {{0, "", ""}, {5, "weird", ""}, {6, "pending_domain", "ingress.service.pending_domain"}});
}

TEST(RuntimeEventsTest, DetailAndMemory) {
  types::ServiceRecord prev, cur;
  // No name is set, so the detail has to fall back on other fields.
  prev.id = cur.id = "resource-9";
  prev.status = "active";
  cur.status = "error";
  cur.status_message = " boom ";
  cur.public_host = " shop.test ";
  Time now = Time::Date(2026, 3, 1);
  RuntimeNarration n = NarrateIngressRuntimeStatus(prev, cur, std::nullopt, now);
  ASSERT_TRUE(n.event && n.state);
  // Host and message are trimmed and joined by a colon.
  EXPECT_EQ(n.event->detail, "shop.test: boom");
  EXPECT_EQ(n.event->severity, "error");
  // The memory keeps the condition, "outage", and not the reported word "error", so other words
  // for the same condition compare equal.
  EXPECT_EQ(n.state->last_bucket, "outage");
  // The record has no time of its own report, so the now argument is used.
  EXPECT_EQ(n.state->last_emitted_at, now);
  cur.public_host = "";
  cur.status_message = "";
  // With neither host nor message, the id is what remains to identify the service.
  EXPECT_EQ(NarrateIngressRuntimeStatus(prev, cur, std::nullopt, now).event->detail, "resource-9");
  // The same bucket writes nothing.
  prev.status = "healthy";
  cur.status = "active";
  RuntimeNarration same = NarrateIngressRuntimeStatus(prev, cur, std::nullopt, now);
  EXPECT_FALSE(same.event || same.state);
}

TEST(PeerAddressTest, PrivateAndOwned) {
  // Dereferences without a check, so it may be used only with texts that parse; the text that
  // doesn't is tested below without it.
  auto ip = [](std::string_view s) { return *ParseInventoryIPValue(s); };
  EXPECT_TRUE(IsAllowedPeerHostPrivateIP(ip("10.1.2.3")));
  // Inside fc00::/7 but outside the mesh's own IPv6 prefix, which lies in the same range.
  EXPECT_TRUE(IsAllowedPeerHostPrivateIP(ip("fd00::1")));
  EXPECT_FALSE(IsAllowedPeerHostPrivateIP(ip("8.8.8.8")));
  // Link-local addresses are not among the private ranges allowed.
  EXPECT_FALSE(IsAllowedPeerHostPrivateIP(ip("169.254.1.1")));
  // An IPv4 address in mapped form is judged as the IPv4 address it holds, here one of the mesh.
  EXPECT_FALSE(IsAllowedPeerHostPrivateIP(ip("::ffff:100.64.1.1")));
  EXPECT_FALSE(IsAllowedPeerHostPrivateIP(ip("0.0.0.0")));
  // Blanks, brackets, the port 22 and the zone "eth0" all go, leaving an address that can be
  // compared.
  EXPECT_EQ(CanonicalInventoryIP(ip(" [fe80::1%eth0]:22 ")), "fe80::1");
  EXPECT_EQ(CanonicalInventoryIP(ip("::ffff:10.0.0.1")), "10.0.0.1");
  EXPECT_FALSE(ParseInventoryIPValue("host.example"));
  // Inventory entries may carry a prefix length or a port; both are dropped before comparing.
  types::Node n = PeerNode("n", "", "", false, {"10.0.0.1/24", "[10.0.0.2]:80"});
  EXPECT_TRUE(PeerInventoryOwnsIP(ip("10.0.0.1"), n));
  // The mapped form equals the dotted one, so the way an agent writes an address doesn't decide
  // ownership.
  EXPECT_TRUE(PeerInventoryOwnsIP(ip("::ffff:10.0.0.2"), n));
  // In the same /24 as the first entry but not listed itself. The prefix length doesn't make the
  // node owner of its whole network, which would open the LAN behind it as a target.
  EXPECT_FALSE(PeerInventoryOwnsIP(ip("10.0.0.3"), n));
}

}  // namespace
}  // namespace velnor::ingress
