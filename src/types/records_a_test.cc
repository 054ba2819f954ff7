// Golden JSON forms of the node, agent, user, policy, validation and
// published-service records.
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "types/agent.h"
#include "types/ingress_service.h"
#include "types/node.h"
#include "types/policy.h"
#include "types/users.h"
#include "types/validation.h"

namespace velnor::types {
namespace {

// Holds record types to their exact JSON text by comparing encoder output with golden lines, and
// searches encoded output for a marker placed in hidden fields. A table maps each listed type's
// name to a pair of type-erased functions; a golden line's name picks the pair and its variant
// picks the function. The names met on the way are collected in a set and checked against the
// table at the end, so a listed type without goldens fails too. The second test bypasses the table
// and calls the codecs directly.
struct Codec {
  // Decodes text and writes the record back.
  std::function<Result<std::string>(std::string_view)> round_trip;
  // Writes a record that was never set.
  std::function<Result<std::string>()> empty;
};

// Both lambdas capture nothing and get T from the template, so records of unrelated types fit in
// one map. A decode error leaves round_trip early and reaches the test as a failed Result.
template <typename T>
Codec CodecOf() {
  return Codec{
      [](std::string_view text) -> Result<std::string> {
        T v;
        VELNOR_RETURN_IF_ERROR(json::Decode(text, v));
        return json::Encode(v);
      },
      [] { return json::Encode(T{}); },
  };
}

// The map is built on the first call and not deleted, so no destructor runs for it at exit. The
// key is the type name spelled by #T, which a golden line must match exactly. A new entry also
// needs a full and an empty golden line.
const std::map<std::string, Codec>& Codecs() {
  static const auto* codecs = new std::map<std::string, Codec>{
#define VELNOR_CODEC(T) {#T, CodecOf<T>()}
      VELNOR_CODEC(AgentCompatibilityFeature), VELNOR_CODEC(AgentCompatibilityPath),
      VELNOR_CODEC(AgentRouterCompatibility),  VELNOR_CODEC(AgentCompatibility),
      VELNOR_CODEC(AgentCapabilities),         VELNOR_CODEC(AgentCommand),
      VELNOR_CODEC(AgentCommandResult),        VELNOR_CODEC(PeerExposureStatus),
      VELNOR_CODEC(PeerExposureAgentConfig),   VELNOR_CODEC(RemoteSSHAgentConfig),
      VELNOR_CODEC(RouterLANExitTarget),       VELNOR_CODEC(RouterLANExitAgentConfig),
      VELNOR_CODEC(TrustHealthReport),
      VELNOR_CODEC(NodeNetworkStats),          VELNOR_CODEC(MeshRouteStats),
      VELNOR_CODEC(NodeStats),                 VELNOR_CODEC(NodeInventoryHost),
      VELNOR_CODEC(NodeInventoryCPU),          VELNOR_CODEC(NodeInventoryMemory),
      VELNOR_CODEC(NodeInventoryStorage),      VELNOR_CODEC(NodeInventoryNetworkNIC),
      VELNOR_CODEC(NodeInventory),             VELNOR_CODEC(Node),
      VELNOR_CODEC(PeerStatus),                VELNOR_CODEC(NodeMetadataUpdateRequest),
      VELNOR_CODEC(User),                      VELNOR_CODEC(Role),
      VELNOR_CODEC(Team),                      VELNOR_CODEC(APIToken),
      VELNOR_CODEC(SetupKey),
      VELNOR_CODEC(ACLRule),                   VELNOR_CODEC(FirewallRule),
      VELNOR_CODEC(PeerFirewallRule),          VELNOR_CODEC(AllowedPeer),
      VELNOR_CODEC(LANRoute),                  VELNOR_CODEC(PeerACLSync),
      VELNOR_CODEC(ConnectivityGroup),         VELNOR_CODEC(ConnectivityPeer),
      VELNOR_CODEC(NodeConnectivity),
      VELNOR_CODEC(ValidationError),           VELNOR_CODEC(ValidationErrors),
      VELNOR_CODEC(UserRequest),               VELNOR_CODEC(RoleRequest),
      VELNOR_CODEC(TeamRequest),               VELNOR_CODEC(DomainRequest),
      VELNOR_CODEC(DomainVerifyRequest),       VELNOR_CODEC(CertificateRequest),
      VELNOR_CODEC(ACLRequest),                VELNOR_CODEC(FirewallRuleRequest),
      VELNOR_CODEC(ConfigUpdateRequest),
      VELNOR_CODEC(ServiceTarget),             VELNOR_CODEC(ServiceProtection),
      VELNOR_CODEC(PathProtectionRule),        VELNOR_CODEC(Backend),
      VELNOR_CODEC(ServiceRequest),            VELNOR_CODEC(Service),
      VELNOR_CODEC(ServiceRecord),
#undef VELNOR_CODEC
  };
  return *codecs;
}

TEST(RecordsGoldenTest, EveryRecordMatchesItsGolden) {
  std::set<std::string> seen;
  for (const char* file : {"a_agent.golden", "a_node.golden", "a_users.golden", "a_policy.golden",
                           "a_validation.golden", "a_service.golden"}) {
    std::ifstream in(std::string(TYPES_A_TESTDATA) + "/" + file);
    // Without this stop a missing file would read like an empty one and show up only as records
    // lacking goldens.
    ASSERT_TRUE(in) << file;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
      lineno++;
      if (line.empty() || line[0] == '#') continue;
      // Splits on the first two spaces, so later spaces stay in the JSON. For "Role full {...}" a
      // is 4 and b is 9: the name is characters 0 to 3, the variant 5 to 8, and the JSON starts at
      // 10. With no space at all, a + 1 wraps to 0 and the second search fails as well, so
      // checking b covers both.
      size_t a = line.find(' ');
      size_t b = line.find(' ', a + 1);
      ASSERT_NE(b, std::string::npos) << file << ":" << lineno;
      std::string name = line.substr(0, a);
      std::string variant = line.substr(a + 1, b - a - 1);
      std::string want = line.substr(b + 1);
      auto it = Codecs().find(name);
      ASSERT_NE(it, Codecs().end()) << file << ":" << lineno << " unknown record " << name;
      // For a full line the golden text is input and expected output at once; any other variant
      // word compares against a default record.
      Result<std::string> got = variant == "full" ? it->second.round_trip(want) : it->second.empty();
      ASSERT_TRUE(got) << file << ":" << lineno << ": " << got.error().message();
      EXPECT_EQ(*got, want) << file << ":" << lineno << " " << name << " " << variant;
      seen.insert(name + " " + variant);
    }
  }
  // The loop above catches goldens without a codec; this one catches codecs without goldens.
  for (const auto& [name, codec] : Codecs()) {
    EXPECT_TRUE(seen.count(name + " full")) << name << " has no full golden";
    EXPECT_TRUE(seen.count(name + " empty")) << name << " has no empty golden";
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
  // Set to true so that its absence below cannot come from an encoder dropping false values.
  key.auto_group_ids_set = true;
  PathProtectionRule rule;
  rule.password_hash = kSecret;
  rule.pin_hash = kSecret;
  ServiceRecord record;
  record.password_hash = kSecret;
  record.pin_hash = kSecret;
  for (const Result<std::string>& text :
       {json::Encode(user), json::Encode(token), json::Encode(key), json::Encode(rule), json::Encode(record),
        json::Encode(record.ToService())}) {
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(kSecret), std::string::npos) << *text;
  }
  EXPECT_EQ(json::Encode(key)->find("auto_group_ids_set"), std::string::npos);

  // Nor read: a body cannot set a stored hash.
  User decoded;
  // The decode must succeed with the hidden fields still empty: such keys are ignored, not
  // refused. The capitalised key covers matching that disregards letter case.
  ASSERT_TRUE(json::Decode(R"({"password":"x","supervisor_pin_hash":"y","Password":"z"})", decoded));
  EXPECT_EQ(decoded.password, "");
  EXPECT_EQ(decoded.supervisor_pin_hash, "");
}

}  // namespace
}  // namespace velnor::types
