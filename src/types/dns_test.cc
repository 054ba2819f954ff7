/*
 * Pins the DNS rules and the JSON form of the sync document. The rule tests run tables of inputs
 * through one validator each and compare the exact error text, because that text is what the API
 * answers. Inputs that break two rules at once also fix the order in which the rules are checked.
 * The last test compares whole encoded documents, so a renamed, moved or missing key makes it
 * fail.
 */
#include "types/dns.h"

#include <gtest/gtest.h>

namespace velnor::types {
namespace {

// Turns success into "", so an empty want in the tables below means that the input is accepted.
std::string Msg(const Status& st) { return st ? "" : st.error().message(); }

TEST(DNSRecords, DomainRules) {
  // 63 characters is the longest label allowed, which lets d253 reach the total limit without
  // breaking the label limit.
  const std::string l63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253
  const std::string d253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  // d253 + "c" makes the last label 62 characters, still legal, so only the total of 254 is at
  // fault. In l63 + "a.com" it is the other way round: a 64-character label in a short name.
  // Length errors quote the domain as given, the other label errors the lowered label.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" Example.COM. ", ""},
      {d253, ""},
      {d253 + "c", "domain exceeds 253 characters"},
      {"", "domain is empty"},
      {" ... ", "domain is empty"},
      {"velnor.mesh", "velnor.mesh is system-owned (peer MagicDNS), not a custom zone"},
      {"VELNOR.MESH.", "velnor.mesh is system-owned (peer MagicDNS), not a custom zone"},
      {"a.b.velnor.mesh", "velnor.mesh is system-owned (peer MagicDNS), not a custom zone"},
      {"myvelnor.mesh", ""},
      {"localhost", "domain must have at least two labels"},
      {"a..example.com", "invalid label length in \"a..example.com\""},
      {"A..Example.com.", "invalid label length in \"A..Example.com.\""},
      {l63 + "a.com", "invalid label length in \"" + l63 + "a.com\""},
      {"-a.com", "label \"-a\" must not start or end with hyphen"},
      {"a-.com", "label \"a-\" must not start or end with hyphen"},
      {"my_zone.com", "label \"my_zone\" allows only a-z 0-9 hyphen"},
      {"caf\xc3\xa9.com", "label \"caf\xc3\xa9\" allows only a-z 0-9 hyphen"},
      {"x-1.internal", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(ValidateDNSZoneDomain(c.in)), c.want) << c.in;
  EXPECT_EQ(NormalizeDNSZoneDomain(" Example.COM. "), "example.com");
  // Upper case in the middle of the name shows that the suffix is compared after lowering.
  EXPECT_TRUE(SystemDNSDomain("peer.VELNOR.mesh"));
  EXPECT_FALSE(SystemDNSDomain(""));
}

TEST(DNSRecords, RecordRules) {
  // The row with content "nope" and ttl 4 breaks two rules and expects the content message, so
  // content is checked before the TTL. The TTL rows stand on both sides of each bound: 4 and 5,
  // 3600 and 3601.
  struct Case {
    std::string name, type, content;
    int64_t ttl;
    std::string want;
  } cases[] = {
      {"@", "A", "10.0.0.1", 30, ""},
      {"*", "A", "10.0.0.1", 30, ""},
      {"*.svc", "a", "10.0.0.1", 30, ""},
      {"_srv.x", "A", "10.0.0.1", 30, ""},
      {"  ", "A", "10.0.0.1", 30, "record name is empty"},
      {"a..b", "A", "10.0.0.1", 30, "invalid record label in \"a..b\""},
      {" Ab..C ", "A", "10.0.0.1", 30, "invalid record label in \"Ab..C\""},
      {"www", "A", "::ffff:10.0.0.1", 30, ""},
      {"www", "AAAA", "::ffff:10.0.0.1", 30, "AAAA record content must be IPv6"},
      {"www", "AAAA", "fd00::1", 30, ""},
      {"www", "A", "fd00::1", 30, "A record content must be IPv4"},
      {"www", "A", "host.example", 30, "A record content must be IPv4"},
      {"www", "cname", "target", 30, "CNAME content must be FQDN"},
      {"www", "CNAME", " target.example. ", 30, ""},
      {"www", "MX", "mail.example", 30, "record type must be A, AAAA or CNAME"},
      {"www", "A", "nope", 4, "A record content must be IPv4"},
      {"www", "A", "10.0.0.1", 5, ""},
      {"www", "A", "10.0.0.1", 3600, ""},
      {"www", "A", "10.0.0.1", 4, "ttl must be 5-3600"},
      {"www", "A", "10.0.0.1", 3601, "ttl must be 5-3600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Msg(ValidateDNSRecord(c.name, c.type, c.content, c.ttl)), c.want) << c.name << " " << c.content;
  }
}

TEST(DNSRecords, ForwarderRules) {
  using V = std::vector<std::string>;
  // A refused target is quoted with its blanks, although blanks around a good one are ignored.
  struct Case {
    V targets;
    std::string want;
  } cases[] = {
      {{}, "forwarder needs at least one target"},
      {{"1.1.1.1:53", "1.0.0.1:53", "8.8.8.8:53", "9.9.9.9:53"}, "forwarder allows at most 3 targets"},
      {{" 1.1.1.1 "}, "target \" 1.1.1.1 \" must be host:port"},
      {{"1.1.1.1:"}, "target \"1.1.1.1:\" must be host:port"},
      {{"[fd00::53]:53"}, ""},
      {{" 10.0.0.53:53 "}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(ValidateDNSForwarderTargets(c.targets)), c.want);

  // Prefixes are case-sensitive, and the quoted value is the trimmed one: " peer:  " is reported
  // as "peer:".
  struct ViaCase {
    std::string via, want;
  } vias[] = {
      {"", ""},
      {"direct", ""},
      {" exit:node-1 ", ""},
      {"peer:node-2", ""},
      {"Direct", "via must be direct, exit:<nodeID> or peer:<nodeID>"},
      {"EXIT:node-1", "via must be direct, exit:<nodeID> or peer:<nodeID>"},
      {"exit:", "via \"exit:\" needs a node id"},
      {" peer:  ", "via \"peer:\" needs a node id"},
  };
  for (const auto& c : vias) EXPECT_EQ(Msg(ValidateDNSForwarderVia(c.via)), c.want) << c.via;
}

TEST(DNSRecords, TeamLists) {
  EXPECT_TRUE(ParseJSONTeamIDs("[]").empty());
  EXPECT_TRUE(ParseJSONTeamIDs("  ").empty());
  EXPECT_TRUE(ParseJSONTeamIDs("not json").empty());
  // Valid JSON, but numbers are not strings, so the whole list is refused.
  EXPECT_TRUE(ParseJSONTeamIDs("[1,2]").empty());
  EXPECT_EQ(ParseJSONTeamIDs("[\"team-a\",\"team-b\"]"), (std::vector<std::string>{"team-a", "team-b"}));
}

TEST(DNSRecords, SyncDocumentListsAreNeverNull) {
  auto text = json::Encode(DNSSyncResponse{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":0,"full":false,"zones":[],"forwarders":[],"tombstones":[]})");
  DNSSyncResponse doc;
  DNSZoneWithRecords z;
  z.zone.id = "dnszone-1";
  z.zone.domain = "corp.example";
  z.zone.enabled = true;
  // The list is a string holding JSON, so its quotes appear escaped in the expected text below.
  z.zone.team_ids = "[\"t1\"]";
  z.zone.version = 2;
  // DNSZoneWithRecords does not start its list with Empty() as DNSSyncResponse does, so the test
  // sets it to get "[]".
  z.records = json::List<DNSRecord>::Empty();
  doc.zones.push_back(z);
  text = json::Encode(doc);
  ASSERT_TRUE(text);
  // The zone's keys stand at the same level as "records", and times that were not set are written
  // as year 1.
  EXPECT_EQ(*text,
            R"({"version":0,"full":false,"zones":[{"id":"dnszone-1","domain":"corp.example","enabled":true,)"
            R"("team_ids":"[\"t1\"]","version":2,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
            R"("records":[]}],"forwarders":[],"tombstones":[]})");
}

}  // namespace
}  // namespace velnor::types
