// Golden JSON forms of the shared records, one file per group in testdata/.
// Each golden line is a record name and its compact JSON: "<Name> <json>"
// is a fully populated record that must decode (unknown keys refused) and
// encode back byte for byte; "<Name>.zero <json>" is the form of a record
// nobody set (left-out keys, null lists, zero times), which reads back too.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "types/agent.h"
#include "types/domain.h"
#include "types/exit_route.h"
#include "types/ingress_service.h"
#include "types/monitoring.h"
#include "types/node.h"
#include "types/pairing.h"
#include "types/policy.h"
#include "types/relay.h"
#include "types/remote_ssh.h"
#include "types/site_gateway.h"
#include "types/snapshot.h"
#include "types/users.h"
#include "types/validation.h"

namespace velnor::types {
namespace {

// Pins the JSON form of the shared records, first by table and then by targeted cases. Golden
// lines are gathered from a directory, and each one's name selects a type-erased codec that
// re-encodes the text and, for zero lines, also encodes a default record. A set of the names seen
// rejects duplicates and is finally checked against the table for gaps. The remaining tests call
// the codecs directly on rules worth stating one at a time: hidden secrets, null against empty
// lists, zero times, key matching, number limits and the snapshot export.
struct Codec {
  // Decodes the text into a fresh record and encodes it again.
  std::function<Result<std::string>(std::string_view)> round_trip;
  // Encodes a default-constructed record.
  std::function<Result<std::string>()> zero;
};

// The template argument is baked into two captureless lambdas, which lets one map hold codecs for
// unrelated types. Decode failures come back as an error Result, so the test can report the
// message.
template <typename T>
Codec CodecFor() {
  return Codec{
      [](std::string_view text) -> Result<std::string> {
        T v{};
        json::DecodeOptions strict;
        // Makes a golden key that the record does not know fail as a decode error. With the
        // default options it would be dropped and show up only as a difference in the re-encoded
        // text.
        strict.disallow_unknown_fields = true;
        VELNOR_RETURN_IF_ERROR(json::Decode(text, v, strict));
        return json::Encode(v);
      },
      []() { return json::Encode(T{}); },
  };
}

// Uses the type name both as the map key and as the template argument, so the two cannot drift
// apart when an entry is added.
#define CODEC(T) {#T, CodecFor<T>()}

// Built on first use and kept until the process ends, so references and iterators into it stay
// valid for every test. Adding a record here obliges the golden files to hold both its populated
// and its zero line.
const std::map<std::string, Codec>& Codecs() {
  static const auto* codecs = new std::map<std::string, Codec>{
      CODEC(AgentCompatibilityFeature), CODEC(AgentCompatibilityPath),
      CODEC(AgentRouterCompatibility),  CODEC(AgentCompatibility),
      CODEC(AgentCapabilities),         CODEC(AgentCommand),
      CODEC(AgentCommandResult),        CODEC(PeerExposureStatus),
      CODEC(PeerExposureAgentConfig),   CODEC(RemoteSSHAgentConfig),
      CODEC(RouterLANExitTarget),       CODEC(RouterLANExitAgentConfig),
      CODEC(TrustHealthReport),
      CODEC(NodeNetworkStats),          CODEC(MeshRouteStats),
      CODEC(NodeStats),                 CODEC(NodeInventoryHost),
      CODEC(NodeInventoryCPU),          CODEC(NodeInventoryMemory),
      CODEC(NodeInventoryStorage),      CODEC(NodeInventoryNetworkNIC),
      CODEC(NodeInventory),             CODEC(Node),
      CODEC(PeerStatus),                CODEC(NodeMetadataUpdateRequest),
      CODEC(User),                      CODEC(Role),
      CODEC(Team),                      CODEC(APIToken),
      CODEC(SetupKey),
      CODEC(ACLRule),                   CODEC(FirewallRule),
      CODEC(PeerFirewallRule),          CODEC(AllowedPeer),
      CODEC(LANRoute),                  CODEC(PeerACLSync),
      CODEC(ConnectivityGroup),         CODEC(ConnectivityPeer),
      CODEC(NodeConnectivity),
      CODEC(ValidationError),           CODEC(ValidationErrors),
      CODEC(UserRequest),               CODEC(RoleRequest),
      CODEC(TeamRequest),               CODEC(DomainRequest),
      CODEC(DomainVerifyRequest),       CODEC(CertificateRequest),
      CODEC(ACLRequest),                CODEC(FirewallRuleRequest),
      CODEC(ConfigUpdateRequest),
      CODEC(ServiceTarget),             CODEC(ServiceProtection),
      CODEC(PathProtectionRule),        CODEC(Backend),
      CODEC(ServiceRequest),            CODEC(Service),
      CODEC(ServiceRecord),
      CODEC(Relay),
      CODEC(RelayToken),
      CODEC(RelayCommand),
      CODEC(RelayHeartbeatRequest),
      CODEC(RelayHeartbeatResponse),
      CODEC(RelayPeerActivity),
      CODEC(RelayRegisterRequest),
      CODEC(RelayRegisterResponse),
      CODEC(RelayRenewCertRequest),
      CODEC(RelayRenewCertResponse),
      CODEC(RelayAssignResponse),
      CODEC(Domain),
      CODEC(Certificate),
      CODEC(IngressProtectionAttempt),
      CODEC(RouterGateway),
      CODEC(RouterGatewayNetwork),
      CODEC(RouterGatewayDevice),
      CODEC(RouterGatewayInventoryReport),
      CODEC(RouterGatewayInventoryResponse),
      CODEC(RouterGatewayResponse),
      CODEC(RouterGatewayUpdateRequest),
      CODEC(RouterGatewayStatusReport),
      CODEC(RouterGatewayPolicyResource),
      CODEC(RouterGatewayPolicyResponse),
      CODEC(RouterGatewayPolicyStatus),
      CODEC(LANResourceRequest),
      CODEC(LANResourceResponse),
      CODEC(LANResourceSummary),
      CODEC(LANResourcesOverview),
      CODEC(LANRouterCandidate),
      CODEC(RouterGatewayPairing),
      CODEC(RouterGatewayPairingClaim),
      CODEC(RouterGatewayPairingClaimResponse),
      CODEC(RouterGatewayPairingResponse),
      CODEC(RouterGatewayPairingSubmitRequest),
      CODEC(RouterGatewaySetupCredentials),
      CODEC(RouterGatewaySetupRequest),
      CODEC(RouterExitAccessConfig),
      CODEC(RouterExitAccessResponse),
      CODEC(RouterExitAccessUpdateRequest),
      CODEC(RouterExitEvent),
      CODEC(RouterExitPeer),
      CODEC(RouterExitPolicyStatus),
      CODEC(RouterExitPool),
      CODEC(RouterExitReadiness),
      CODEC(RouterExitRejection),
      CODEC(RouterExitStatusReport),
      CODEC(ExitRoute),
      CODEC(ExitRouteUpdateRequest),
      CODEC(RemoteSSHCreateRequest),
      CODEC(RemoteSSHCreateResponse),
      CODEC(RemoteSSHInputRequest),
      CODEC(RemoteSSHCloseRequest),
      CODEC(RemoteSSHSession),
      CODEC(RemoteSSHGatewayKeyStatus),
      CODEC(RemoteSSHHostKeyPin),
      CODEC(RemoteSSHPolicy),
      CODEC(RemoteSSHPolicyResponse),
      CODEC(MonitoringEvent),
      CODEC(NotificationAcknowledgement),
      CODEC(TelemetrySettings),
      CODEC(Snapshot),
      CODEC(UserSnapshot),
      CODEC(RoleSnapshot),
      CODEC(TeamSnapshot),
      CODEC(ACLSnapshot),
      CODEC(FirewallSnapshot),
      CODEC(ServiceSnapshot),
      CODEC(PathRuleSnapshot),
      CODEC(DomainSnapshot),
      CODEC(CertSnapshot),
      CODEC(NodeSnapshot),
      CODEC(SiteGatewaySnapshot),
      CODEC(MeshIncidentSnapshot),
      CODEC(MeshIncidentSignalSnapshot),
      CODEC(MeshIncidentActionSnapshot),
      CODEC(MeshQuarantineSnapshot),
  };
  return *codecs;
}

// One usable line of a golden file. The name still carries its ".zero" suffix if it has one; file
// and line serve only to place a failure.
struct GoldenLine {
  std::string file;
  int line = 0;
  std::string name;
  std::string json;
};

// Takes whatever golden files the directory holds, so a new one needs no change here. Directory
// order is unspecified, and callers must not rely on the order of the result. A directory that
// cannot be opened throws from the iterator instead of giving an empty list.
std::vector<GoldenLine> ReadGoldens() {
  std::vector<GoldenLine> out;
  for (const auto& entry : std::filesystem::directory_iterator(TYPES_TESTDATA)) {
    std::string file = entry.path().filename().string();
    if (!file.ends_with(".golden")) continue;
    std::ifstream in(entry.path());
    std::string text;
    int n = 0;
    while (std::getline(in, text)) {
      // Counted before blank lines and # comments are skipped, so the number matches the line in
      // the file.
      n++;
      if (text.empty() || text[0] == '#') continue;
      size_t sp = text.find(' ');
      // Only the first space separates; later ones belong to the JSON. "Role.zero {...}" has its
      // space at 9, so the name is characters 0 to 8 and the JSON starts at 10. Without a space
      // the whole line becomes the name and the JSON is empty.
      out.push_back({file, n, text.substr(0, sp), sp == std::string::npos ? "" : text.substr(sp + 1)});
    }
  }
  return out;
}

TEST(RecordsGoldenTest, EveryRecordMatchesItsGoldenForms) {
  std::vector<GoldenLine> goldens = ReadGoldens();
  // With no lines, the loop below would check nothing and the cause would be buried under one pair
  // of failures for each record.
  ASSERT_FALSE(goldens.empty()) << "no golden files in " << TYPES_TESTDATA;
  std::set<std::string> seen;
  for (const GoldenLine& g : goldens) {
    SCOPED_TRACE(g.file + ":" + std::to_string(g.line) + " " + g.name);
    bool zero = g.name.ends_with(".zero");
    // Drops the five characters of ".zero": "Role.zero" has 9, so 4 remain and "Role" is looked
    // up. A type name cannot contain a dot, so the suffix is unambiguous.
    std::string record = zero ? g.name.substr(0, g.name.size() - 5) : g.name;
    auto it = Codecs().find(record);
    ASSERT_NE(it, Codecs().end()) << "unknown record";
    // Inserts the name with its suffix, so "Role" and "Role.zero" count separately. The set spans
    // all files, so the same form given in two of them also fails.
    ASSERT_TRUE(seen.insert(g.name).second) << "duplicate golden";
    // Zero lines are held to two checks: a default record must encode to this text, and the text
    // must then survive the round trip below. The mismatch is an EXPECT, so the second check still
    // runs after it.
    if (zero) {
      auto enc = it->second.zero();
      ASSERT_TRUE(enc.has_value()) << enc.error().message();
      EXPECT_EQ(*enc, g.json);
    }
    auto back = it->second.round_trip(g.json);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, g.json);
  }
  // Closes the other direction: the lookup above finds goldens without a codec, this finds codecs
  // without goldens.
  for (const auto& [name, codec] : Codecs()) {
    EXPECT_TRUE(seen.contains(name)) << name << " has no populated golden";
    EXPECT_TRUE(seen.contains(name + ".zero")) << name << " has no zero golden";
  }
}

TEST(RecordsGoldenTest, SecretsAndHashesAreNeverWritten) {
  const std::string kSecret = "SECRET-VALUE";
  User user;
  user.password = kSecret;
  user.supervisor_pin_hash = kSecret;
  APIToken token;
  token.secret = kSecret;
  SetupKey key;
  key.secret = kSecret;
  // Raised so that the key search further down means something; a false flag might be absent
  // merely because false values are left out.
  key.auto_group_ids_set = true;
  PathProtectionRule rule;
  rule.password_hash = kSecret;
  rule.pin_hash = kSecret;
  ServiceRecord record;
  record.password_hash = kSecret;
  record.pin_hash = kSecret;
  // One marker fills every hidden field, so a single search covers each record whatever key a leak
  // would use. The converted service is included because ToService could carry a hash into a
  // different type.
  for (const Result<std::string>& text :
       {json::Encode(user), json::Encode(token), json::Encode(key), json::Encode(rule), json::Encode(record),
        json::Encode(record.ToService())}) {
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(kSecret), std::string::npos) << *text;
  }
  EXPECT_EQ(json::Encode(key)->find("auto_group_ids_set"), std::string::npos);

  // Nor read: a body cannot set a stored hash.
  User decoded;
  // Decoding succeeds and leaves both fields empty, so these keys are ignored and do not cause an
  // error. "Password" is there because keys are matched without regard to letter case.
  ASSERT_TRUE(json::Decode(R"({"password":"x","supervisor_pin_hash":"y","Password":"z"})", decoded));
  EXPECT_EQ(decoded.password, "");
  EXPECT_EQ(decoded.supervisor_pin_hash, "");
}

// Secrets live only in memory and rows: not written, and not taken from
// input that names them.
TEST(RecordsGoldenTest, SecretsAreNeitherWrittenNorRead) {
  Relay relay;
  relay.id = "relay-1";
  relay.secret = "s3cret";
  RelayToken token;
  token.secret = "s3cret";
  Domain domain;
  domain.verification_token = "s3cret";
  RemoteSSHSession session;
  // The marker sits at the end of a longer value; the check below searches for a substring, so a
  // leaked line would still be found.
  session.cert_line = "ssh-ed25519-cert-v01@openssh.com s3cret";
  for (const auto& text : {json::Encode(relay), json::Encode(token), json::Encode(domain), json::Encode(session)}) {
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find("s3cret"), std::string::npos) << *text;
  }

  Relay in;
  ASSERT_TRUE(json::Decode(R"({"id":"relay-2","secret":"x","Secret":"y"})", in).has_value());
  // Shows that the body was really read, so the empty secret on the next line is not the result of
  // a decode that did nothing.
  EXPECT_EQ(in.id, "relay-2");
  EXPECT_EQ(in.secret, "");
  Domain din;
  // Tries the snake_case key and the CamelCase spelling, which differ by more than letter case
  // because of the underscore.
  ASSERT_TRUE(json::Decode(R"({"verification_token":"x","VerificationToken":"y"})", din).has_value());
  EXPECT_EQ(din.verification_token, "");
  RemoteSSHSession sin;
  ASSERT_TRUE(json::Decode(R"({"cert_line":"x","CertLine":"y"})", sin).has_value());
  EXPECT_EQ(sin.cert_line, "");

  // The one place a relay's secret is handed over.
  RelayRegisterResponse reg{"relay-1", "s3cret"};
  // Compares the whole text, which fixes the key names and their order as well as the presence of
  // the secret.
  EXPECT_EQ(json::Encode(reg).value(), R"({"relay_id":"relay-1","relay_secret":"s3cret"})");
}

// Walks the three states of a list: never set gives null, set but empty gives [], and filled gives
// its elements. The key is present in each of them.
TEST(RecordsGoldenTest, HeartbeatCommandsAreNeverLeftOut) {
  RelayHeartbeatResponse none;
  EXPECT_EQ(json::Encode(none).value(), R"({"commands":null})");
  RelayHeartbeatResponse empty;
  empty.commands = json::List<RelayCommand>::Empty();
  EXPECT_EQ(json::Encode(empty).value(), R"({"commands":[]})");
  RelayHeartbeatResponse one;
  one.commands = std::vector<RelayCommand>{{std::string(kRelayCommandRedirect), "node-7", ""}};
  // The empty target is written as "" and not dropped, so a command keeps all three keys.
  EXPECT_EQ(json::Encode(one).value(), R"({"commands":[{"type":"redirect","agent_id":"node-7","target":""}]})");
}

TEST(RecordsGoldenTest, UnreportedCertificateHasOnlyRuntimeTimes) {
  Certificate cert;
  cert.id = "cert-1";
  cert.status = "issued";
  cert.expires_at = Time::Date(2025, 1, 2, 3, 4, 5);
  std::string text = json::Encode(cert).value();
  // An unset time is written as the zero time, year 1, and not left out, unlike the empty runtime
  // fields checked next.
  EXPECT_NE(text.find(R"("runtime_observed_at":"0001-01-01T00:00:00Z")"), std::string::npos) << text;
  for (std::string_view key : {"runtime_status", "runtime_issuer", "runtime_last_error", "runtime_mismatch"}) {
    EXPECT_EQ(text.find("\"" + std::string(key) + "\""), std::string::npos) << key;
  }
  EXPECT_NE(text.find(R"("runtime_issued_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("runtime_expires_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  // The opening quote matters: without it the search could also match the tail of
  // "runtime_expires_at".
  EXPECT_NE(text.find(R"("expires_at":"2025-01-02T03:04:05Z")"), std::string::npos);
}

// Relays and routers may send keys in other letter cases; optional values
// distinguish absent from zero.
TEST(RecordsGoldenTest, DecodingFollowsTheSharedRules) {
  RelayHeartbeatRequest hb;
  // One body tests several rules: RELAY_ID finds relay_id despite its case, the word after the
  // closing brace is ignored, and all nine fractional digits of the time are kept.
  ASSERT_TRUE(json::Decode(R"({"RELAY_ID":"relay-3","p95_ms":1.25,"peer_activities":[{"peer_node_id":"node-1",)"
                           R"("first_seen":"2024-01-02T03:04:05.123456789Z"}]} trailing)",
                           hb)
                  .has_value());
  EXPECT_EQ(hb.relay_id, "relay-3");
  // 1.25 has an exact binary form, so plain equality holds here; a value such as 0.1 would depend
  // on rounding.
  EXPECT_EQ(hb.p95_ms, 1.25);
  ASSERT_EQ(hb.peer_activities.size(), 1u);
  EXPECT_EQ(hb.peer_activities[0].first_seen.FormatRFC3339Nano(), "2024-01-02T03:04:05.123456789Z");

  RouterGatewaySetupRequest setup;
  ASSERT_TRUE(json::Decode(R"({"linked_peer_id":"node-2","expires_at":"0001-01-01T00:00:00Z"})", setup).has_value());
  // Must stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(setup.expires_at.has_value());
  EXPECT_TRUE(setup.expires_at->IsZero());
  // A present zero expiry is written; an absent one is left out.
  EXPECT_EQ(json::Encode(setup).value(), R"({"linked_peer_id":"node-2","expires_at":"0001-01-01T00:00:00Z"})");

  RemoteSSHSession s;
  // This is 2^64 - 1, the largest value the field holds. It would not fit a signed 64-bit integer,
  // and a double would round it to 2^64, so an exact match shows that neither lies on the path.
  // The -1 below must be refused, not wrapped to this same value.
  ASSERT_TRUE(json::Decode(R"({"cert_serial":18446744073709551615})", s).has_value());
  EXPECT_EQ(s.cert_serial, UINT64_MAX);
  EXPECT_FALSE(json::Decode(R"({"cert_serial":-1})", s).has_value());

  RelayToken tok;
  // Text that is not a timestamp fails the decode instead of leaving a zero time behind.
  EXPECT_FALSE(json::Decode(R"({"expires_at":"tomorrow"})", tok).has_value());
}

TEST(SnapshotTest, ExportShapes) {
  Snapshot snap;
  snap.version = kSnapshotVersion;
  // Set but empty, while api_tokens stays untouched; the prefix check below expects [] for the
  // first and null for the second.
  snap.setup_keys = json::List<SetupKey>::Empty();
  ACLSnapshot acl;
  acl.id = "acl-1";
  acl.dest_groups = std::vector<std::string>{"team-2"};
  snap.acls = std::vector<ACLSnapshot>{acl};
  ServiceSnapshot svc;
  svc.id = "svc-1";
  // Unlike the service records tested above, the snapshot forms do write their hashes, and the
  // checks below require both to appear in the export.
  svc.password_hash = "$2a$10$hash";
  PathRuleSnapshot rule;
  rule.path = "/admin";
  rule.mode = "pin";
  rule.pin_hash = "$2a$10$pin";
  svc.path_rules = std::vector<PathRuleSnapshot>{rule};
  snap.services = std::vector<ServiceSnapshot>{svc};
  std::string text = json::Encode(snap).value();

  // Without site-gateway state, incidents or quarantine those keys are left
  // out; other lists keep null (never set) apart from [] (set, empty).
  for (std::string_view key : {"site_gateway", "mesh_incidents", "mesh_quarantine"}) {
    EXPECT_EQ(text.find("\"" + std::string(key) + "\""), std::string::npos) << key;
  }
  // Fixes the leading keys and their order, and ties kSnapshotVersion to 1; changing the constant
  // fails here.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"setup_keys":[],"api_tokens":null,)")) << text;
  EXPECT_NE(text.find(R"("dest_groups":["team-2"])"), std::string::npos) << text;
  EXPECT_EQ(text.find("destination_groups"), std::string::npos);
  // An unset direction is written as an explicit null, which lets the import below tell it apart
  // from false.
  EXPECT_NE(text.find(R"("bidirectional":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("password_hash":"$2a$10$hash")"), std::string::npos);
  EXPECT_NE(text.find(R"("pin_hash":"$2a$10$pin")"), std::string::npos);

  // Import reads back what export wrote, including the recorded direction.
  Snapshot back;
  ASSERT_TRUE(json::Decode(text, back).has_value());
  // Comparing encoded text covers every field that is written without needing an equality operator
  // on the records.
  EXPECT_EQ(json::Encode(back).value(), text);
  ASSERT_EQ(back.acls.size(), 1u);
  EXPECT_FALSE(back.acls[0].bidirectional.has_value());
  // Reuses back: its rule had no direction after the first import and must now hold a recorded
  // false. Testing has_value before the value keeps the two cases apart.
  ASSERT_TRUE(json::Decode(R"({"acls":[{"bidirectional":false}]})", back).has_value());
  ASSERT_TRUE(back.acls[0].bidirectional.has_value());
  EXPECT_FALSE(*back.acls[0].bidirectional);

  // A present but empty site-gateway state is written as an object.
  snap.site_gateway.emplace();
  // The closing brace in the pattern shows that updated_at is the sole key of an empty state.
  EXPECT_NE(json::Encode(snap).value().find(R"("site_gateway":{"updated_at":"0001-01-01T00:00:00Z"})"),
            std::string::npos);
}

}  // namespace
}  // namespace velnor::types
