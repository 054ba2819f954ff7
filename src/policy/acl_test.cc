// ACL rule validation (both stages), port lists, and reference
// normalisation.
#include "policy/acl.h"

#include <gtest/gtest.h>

namespace velnor::policy {
namespace {

using Strings = std::vector<std::string>;

// ValidPorts takes spaces around a list item but not around a range's dash, so "22, 80 ,
// 8000-9000" passes and "80 - 90" fails. Empty items are skipped ("443,,"), "any" counts in lower
// case only, and numbers run from 1 to 65535 without a sign. ValidateFirewallPorts differs here:
// it trims both ends of a range.
TEST(ACLPortsTest, Table) {
  struct {
    std::string ports;
    bool ok;
  } cases[] = {
      {"", true},          {"*", true},           {"any", true},       {"22, 80 , 8000-9000", true},
      {"1-65535", true},   {"443,,", true},       {"ANY", false},      {"0", false},
      {"65536", false},    {"90-80", false},      {"80 - 90", false},  {"1-2-3", false},
      {"-80", false},      {"80-", false},        {"+80", false},      {"80x", false},
  };
  // The quotes keep an empty or padded port list visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(ValidPorts(c.ports), c.ok) << "'" << c.ports << "'";
}

// Builds a request that is valid as it stands, with a group on each side, then applies the case's
// edit. What the edit leaves alone, such as protocol, action and bidirectional, keeps the request
// type's defaults, and several cases below depend on that.
types::ACLRequest Req(std::function<void(types::ACLRequest&)> edit) {
  types::ACLRequest r;
  r.name = "web";
  r.source_groups = Strings{"team-1"};
  r.dest_groups = Strings{"team-2"};
  edit(r);
  return r;
}

// The request check runs first on a create; ValidateACL second.
TEST(ACLValidationTest, BothStages) {
  // The expected text also tells which stage must refuse: messages that begin with "validation
  // failed:" come from Validate, the bare ones from ValidateACL. The "drop" case pins the split,
  // since that action gets through the first stage and is stopped by the second.
  struct {
    std::string name;
    std::function<void(types::ACLRequest&)> edit;
    std::string error;  // "" when valid
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"blank name", [](auto& r) { r.name = "  "; }, "validation failed: name: is required"},
      {"long name", [](auto& r) { r.name = std::string(201, 'n'); },
       "validation failed: name: must be 200 characters or less"},
      {"no sides", [](auto& r) { r.source_groups = {}; r.dest_groups = {}; },
       "validation failed: source: or source_groups is required"},
      {"upper protocol", [](auto& r) { r.protocol = "TCP"; }, "validation failed: protocol: invalid protocol: TCP"},
      {"drop passes the request check", [](auto& r) { r.action = "drop"; }, "action is invalid"},
      {"bad ports", [](auto& r) { r.protocol = "tcp"; r.ports = "0"; }, "ports is invalid"},
      {"group marker with an empty side", [](auto& r) { r.source = "group:reverse"; }, ""},
      {"address mixed with groups", [](auto& r) { r.source = "10.0.0.0/8"; },
       "source/destination cannot be mixed with source_groups/destination_groups"},
      {"only destination groups", [](auto& r) { r.source = "10.0.0.1"; r.source_groups = {}; },
       "source_groups is required when using group-based policies"},
      {"address-based", [](auto& r) { r.source_groups = {}; r.dest_groups = {}; r.source = "10.0.0.0/8"; r.destination = "any"; },
       ""},
      {"blank-only source list", [](auto& r) { r.source_groups = Strings{" "}; }, ""},
      {"LAN resource", [](auto& r) {
         // The capital R checks that the resource prefix is matched in any case.
         r.dest_groups = Strings{"Resource:printer"};
         r.protocol = "tcp";
         r.ports = "631";
         // Has to be set explicitly: left unset, the rule counts as two-way and is refused, as the
         // next case shows.
         r.bidirectional = false;
       },
       ""},
      {"LAN resource two-way by default", [](auto& r) {
         r.dest_groups = Strings{"resource:printer"};
         r.protocol = "tcp";
         r.ports = "631";
       },
       "LAN resource policies must be one-way"},
      {"LAN resource as source", [](auto& r) {
         r.source_groups = Strings{"resource:nas"};
         // Direction and protocol stay at defaults that a LAN resource rule is refused for as
         // well, so the expected text pins that the source side is checked before them.
         r.dest_groups = Strings{"resource:printer"};
       },
       "LAN resources can only be policy destinations"},
      {"LAN resource deny", [](auto& r) {
         r.dest_groups = Strings{"resource:printer"};
         r.bidirectional = false;
         // The protocol is unset here too, which the next case refuses, so this message pins that
         // the action is checked before the protocol.
         r.action = "deny";
       },
       "LAN resource policies must use allow action"},
      {"LAN resource any protocol", [](auto& r) {
         r.dest_groups = Strings{"resource:printer"};
         r.bidirectional = false;
       },
       "LAN resource policies require a concrete protocol"},
      {"LAN resource without ports", [](auto& r) {
         r.dest_groups = Strings{"resource:printer"};
         r.bidirectional = false;
         r.protocol = "udp";
         // ValidPorts accepts "any", but it names no port, so a udp rule to a LAN resource still
         // fails.
         r.ports = "any";
       },
       "LAN resource policies require explicit ports"},
      {"LAN resource icmp", [](auto& r) {
         r.dest_groups = Strings{"resource:printer"};
         r.bidirectional = false;
         // ICMP has no ports, so the demand for explicit ports does not apply and an unset list is
         // valid.
         r.protocol = "icmp";
       },
       ""},
  };
  for (const auto& c : cases) {
    types::ACLRequest req = Req(c.edit);
    std::string got;
    // ValidateACL runs only when Validate found nothing. If both accept the request, got stays
    // empty and matches the "" of a valid case.
    if (auto errs = req.Validate()) {
      got = errs->Error();
    } else if (auto rule = ValidateACL(req, Time::Date(2026, 1, 1)); !rule) {
      got = rule.error().message();
    }
    EXPECT_EQ(got, c.error) << c.name;
  }
}

// Calls ValidateACL alone, because Validate refuses a protocol in capitals (see "upper protocol").
// Here " UDP " must come out as "udp", and the unset action, enabled and bidirectional must come
// out as "allow", true and true.
TEST(ACLValidationTest, DefaultsAndTrimming) {
  auto rule = ValidateACL(Req([](auto& r) {
                            r.name = " web ";
                            r.description = " d ";
                            r.protocol = " UDP ";
                            r.ports = " 53 ";
                          }),
                          Time::Date(2026, 1, 1, 12));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->name, "web");
  EXPECT_EQ(rule->description, "d");
  EXPECT_EQ(rule->protocol, "udp");
  EXPECT_EQ(rule->action, "allow");
  EXPECT_EQ(rule->ports, "53");
  EXPECT_TRUE(rule->enabled);
  EXPECT_TRUE(rule->bidirectional);
  // The rule takes its time from the argument, not from a clock; the hour of 12 would show a time
  // cut down to the day.
  EXPECT_EQ(rule->updated_at, Time::Date(2026, 1, 1, 12));
}

TEST(ACLReverseOnlyTest, Markers) {
  types::ACLRule r;
  r.source = " GROUP:Reverse ";
  EXPECT_TRUE(ACLReverseOnly(r));
  // Cleared so that the next result can come from the destination marker alone.
  r.source = "";
  r.destination = "reverse-only";
  EXPECT_TRUE(ACLReverseOnly(r));
  // The bare word "group" is no marker, although "group:reverse" is one.
  r.destination = "group";
  EXPECT_FALSE(ACLReverseOnly(r));
}

// Gives each test fresh lookup sources: two teams, one peer and one LAN resource.
class ReferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    types::Team ops;
    ops.id = "team-1";
    ops.name = "Ops";
    // A team named like another team's id must not take it over.
    types::Team impostor;
    impostor.id = "team-3";
    impostor.name = "team-1";
    // The impostor comes second, so a map that let a later name replace an earlier id would turn
    // "team-1" into "team-3" and fail the table below.
    src.teams = TeamReferenceMap({ops, impostor});
    types::Node n;
    n.id = "node-7";
    n.name = "Laptop";
    n.dns_name = "laptop.velnor.mesh";
    src.peers = PeerReferenceMap({n});
    // Matches the exact spelling only. The case "RESOURCE: Printer" therefore also proves that the
    // text after the prefix is trimmed but reaches the resolver with its capitals kept.
    src.resolve_lan_resource = [](std::string_view ref) -> std::optional<std::string> {
      if (ref == "Printer" || ref == "lanres-1") return std::string("lanres-1");
      return std::nullopt;
    };
  }
  ReferenceSources src;
};

// Groups normalise to the bare id, peers to "peer:" plus the id and resources to "resource:" plus
// the id. The field name starts each error and decides whether resources are allowed. The resource
// prefix matches in any case, the peer prefix in lower case only.
TEST_F(ReferencesTest, Table) {
  struct {
    std::string name;
    Strings values;
    std::string field;
    Strings want;
    std::string error;
  } cases[] = {
      {"id and name in other case once", {"team-1", " OPS "}, "source_groups", {"team-1"}, ""},
      {"exact id wins over a name", {"TEAM-1"}, "source_groups", {"team-1"}, ""},
      {"blank dropped", {" "}, "source_groups", {}, ""},
      {"unknown group", {"nobody"}, "source_groups", {}, "source_groups references unknown group \"nobody\""},
      {"peer by DNS name", {"peer: laptop.velnor.mesh"}, "destination_groups", {"peer:node-7"}, ""},
      {"peer in capitals is a group name", {"PEER:node-7"}, "destination_groups", {},
       "destination_groups references unknown group \"PEER:node-7\""},
      {"unknown peer", {"peer:ghost"}, "source_groups", {}, "source_groups references unknown peer \"ghost\""},
      {"empty peer", {"peer: "}, "source_groups", {}, "source_groups contains an empty peer reference"},
      {"resource on the source", {"resource:lanres-1"}, "source_groups", {},
       "source_groups cannot reference LAN resources"},
      {"resource by name, any case", {"RESOURCE: Printer"}, "destination_groups", {"resource:lanres-1"}, ""},
      {"unknown resource", {"resource:scanner"}, "destination_groups", {},
       "destination_groups references unknown LAN resource \"scanner\""},
      {"empty resource", {"resource:"}, "destination_groups", {},
       "destination_groups contains an empty LAN resource reference"},
      {"quoted with escapes", {"a\"b\n"}, "source_groups", {}, "source_groups references unknown group \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeACLSubjects(c.values, c.field, src);
    // A failed result has no value to compare, so these cases end after the message check. ASSERT
    // leaves the whole test, and the remaining cases then do not run.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EntityIDsTest, MembersByEmailAndRepeats) {
  types::User u;
  u.id = "user-1";
  u.email = "ops@example.com";
  u.name = "Ops";
  ReferenceMap users = UserReferenceMap({u});
  // The email in capitals and the id name the same user, so the second is dropped as a repeat and
  // the blank is skipped, leaving one id.
  auto got = NormalizeEntityIDs({"OPS@EXAMPLE.COM", "user-1", " "}, &users, "member_ids");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Strings{"user-1"});
  auto bad = NormalizeEntityIDs({"ghost"}, &users, "member_ids");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "member_ids references unknown id \"ghost\"");
  // Without a map the trimmed values stay, repeats in any case dropped.
  EXPECT_EQ(NormalizeEntityIDs({" a ", "A", "b"}, nullptr, "peer_ids").value(), (Strings{"a", "b"}));
}

TEST(ACLSyncResponseTest, NewestTimeAndOpenMesh) {
  auto empty = BuildACLSyncResponse({});
  EXPECT_TRUE(empty.open_mesh);
  EXPECT_EQ(empty.updated_at, Time());
  // With no rules the list must encode as [] and not null, and the unset time as the first day of
  // year 1.
  EXPECT_EQ(json::Encode(empty).value(), "{\"updated_at\":\"0001-01-01T00:00:00Z\",\"rules\":[],\"open_mesh\":true}");
  types::ACLRule off;
  off.id = "acl-1";
  off.updated_at = Time::Date(2026, 2, 1);
  types::ACLRule on = off;
  on.id = "acl-2";
  on.enabled = true;
  on.updated_at = Time::Date(2026, 1, 1);
  // The rule with the newest time comes first and is not the one enabled above, so neither taking
  // the last rule's time nor taking only the enabled rule's time would give February 1.
  auto two = BuildACLSyncResponse({off, on});
  EXPECT_FALSE(two.open_mesh);
  EXPECT_EQ(two.updated_at, Time::Date(2026, 2, 1));
}

}  // namespace
}  // namespace velnor::policy
