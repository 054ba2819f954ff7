/*
 * Table-driven tests of the request checks, the rule helpers and the port and domain predicates.
 * For the records, RunCases copies a base that passes, lets a row's edit change the copy, calls
 * Validate() and compares the result, turned into texts by Problems, with the row's list. The
 * comparison is exact, so the wording, the number and the order of problems are all fixed here,
 * and changing a message or moving a check means changing rows. Limits are mostly tested in pairs,
 * one value on the limit and one just past it.
 */
#include "types/validation.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velnor::types {
namespace {

// "field: message" of every problem, in order; empty when valid.
std::vector<std::string> Problems(const std::optional<ValidationErrors>& errs) {
  std::vector<std::string> out;
  // A valid record becomes an empty vector, which is what a row with {} as its last member
  // expects.
  if (!errs) return out;
  // An engaged result with an empty list would flatten to the same empty vector as a valid record,
  // and every passing row would accept it. This check tells the two apart.
  EXPECT_FALSE(errs->errors.empty()) << "a failed validation must carry its problems";
  for (const auto& e : errs->errors) out.push_back(e.Error());
  return out;
}

// One row of a table. want is the complete list of problems, not a sample: a problem too many
// fails the row just as a missing one does.
template <typename Req>
struct Case {
  std::string name;
  // Gets a copy made for this row alone, so it may change or replace the whole record. A lambda
  // that captures by reference, as the 255-byte e-mail row does, is fine because the edits run
  // before RunCases returns.
  std::function<void(Req&)> edit;
  std::vector<std::string> want;
};

// Runs the rows independently of each other. A new record type needs only a base that passes and a
// Validate() returning optional ValidationErrors.
template <typename Req>
void RunCases(const Req& base, const std::vector<Case<Req>>& cases) {
  for (const auto& c : cases) {
    // A fresh copy for each row; without it, the edits of earlier rows would pile up and later
    // rows would report problems that are not theirs.
    Req r = base;
    c.edit(r);
    // EXPECT rather than ASSERT, so one failing row does not hide the ones after it; the row's
    // name in the output tells which it was.
    EXPECT_EQ(Problems(r.Validate()), c.want) << c.name;
  }
}

// The parentheses matter: with braces, std::string would choose its initializer-list constructor
// and take n as a character instead of a count.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Checks stay independent of each other: the record below lacks e-mail and name and has a 5-byte
// password, so it collects three problems, while Error() still names only the e-mail.
TEST(ValidationErrorsTest, TextNamesFirstProblem) {
  ValidationErrors none;
  // With nothing added, the text ends without a colon or a field.
  EXPECT_EQ(none.Error(), "validation failed");
  UserRequest r;
  r.password = "12345";
  auto errs = r.Validate();
  // ASSERT stops the test here, because the lines below dereference errs.
  ASSERT_TRUE(errs);
  EXPECT_EQ(Problems(errs), (std::vector<std::string>{"email: is required", "name: is required",
                                                       "password: must be at least 8 characters"}));
  EXPECT_EQ(errs->Error(), "validation failed: email: is required");
  EXPECT_EQ(errs->AsError().message(), "validation failed: email: is required");
}

// Passing and failing calls alternate on one object: a, c and e must leave nothing behind, while
// b, d and f must appear in the order they were added.
TEST(ValidationErrorsTest, RuleHelpersReportAndChain) {
  ValidationErrors errs;
  EXPECT_TRUE(errs.Required("a", "x"));
  EXPECT_FALSE(errs.Required("b", ""));
  // The limit is inclusive: 3 bytes pass a max of 3, and the 4 bytes of the next call do not.
  EXPECT_TRUE(errs.MaxLength("c", "abc", 3));
  EXPECT_FALSE(errs.MaxLength("d", "abcd", 3));
  EXPECT_TRUE(errs.OneOf("e", "tcp", {"tcp", "udp"}));
  EXPECT_FALSE(errs.OneOf("f", "TCP", {"tcp", "udp"}));  // exact, with case
  // IfAny() can only be called on an rvalue, so a temporary copy is handed to it and errs itself
  // is kept.
  EXPECT_EQ(Problems(ValidationErrors(errs).IfAny()),
            (std::vector<std::string>{"b: is required", "d: must be 3 characters or less", "f: must be one of: tcp, udp"}));
  EXPECT_FALSE(ValidationErrors{}.IfAny());
}

TEST(ValidationTest, UserRequest) {
  UserRequest base;
  base.email = "ann@example.com";
  base.name = "Ann";
  // 255 bytes that match the pattern.
  std::string long_mail = Repeat('a', 255 - std::string("@example.com").size()) + "@example.com";
  // A blank e-mail gives only "is required", so the format is not judged once the first rule
  // fails. long_mail is 243 letters plus the 12 bytes of "@example.com", 255 in all: its format is
  // good and only the limit of 254 refuses it. In the multi-byte row, 99 letters and one two-byte
  // character make 100 characters but 101 bytes, which is over the limit of 100.
  RunCases<UserRequest>(base, {
      {"valid", [](UserRequest&) {}, {}},
      {"blank e-mail", [](UserRequest& r) { r.email = "   "; }, {"email: is required"}},
      {"no point after at", [](UserRequest& r) { r.email = "ann@example"; }, {"email: invalid email format"}},
      {"one-letter top level", [](UserRequest& r) { r.email = "ann@example.c"; }, {"email: invalid email format"}},
      {"inner space", [](UserRequest& r) { r.email = "an n@example.com"; }, {"email: invalid email format"}},
      {"surrounding spaces pass", [](UserRequest& r) { r.email = "  ann+tag@mail.example.org "; }, {}},
      {"255-byte e-mail", [&](UserRequest& r) { r.email = long_mail; }, {"email: must be 254 characters or less"}},
      {"display name stands in", [](UserRequest& r) { r.name = " "; r.display_name = "Ann B"; }, {}},
      {"no name at all", [](UserRequest& r) { r.name = ""; r.display_name = "  "; }, {"name: is required"}},
      {"100-byte name", [](UserRequest& r) { r.name = Repeat('n', 100); }, {}},
      {"101-byte name", [](UserRequest& r) { r.name = Repeat('n', 101); }, {"name: must be 100 characters or less"}},
      {"multi-byte name counted in bytes", [](UserRequest& r) { r.name = Repeat('x', 99) + "\xc3\xa9"; },
       {"name: must be 100 characters or less"}},
      {"empty password not looked at", [](UserRequest& r) { r.password = ""; }, {}},
      {"7-byte password", [](UserRequest& r) { r.password = "1234567"; },
       {"password: must be at least 8 characters"}},
      {"password of spaces is not trimmed", [](UserRequest& r) { r.password = Repeat(' ', 8); }, {}},
      {"128-byte password", [](UserRequest& r) { r.password = Repeat('p', 128); }, {}},
      {"129-byte password", [](UserRequest& r) { r.password = Repeat('p', 129); },
       {"password: must be 128 characters or less"}},
  });
}

TEST(ValidationTest, RoleRequest) {
  RoleRequest base;
  base.name = "ops";
  base.permissions = std::vector<std::string>{"nodes:read"};
  // An empty list and a null one give the same problem. In the last row the message has two spaces
  // before "admin": one belongs to the message, the other to the word, which is reported as given.
  RunCases<RoleRequest>(base, {
      {"valid", [](RoleRequest&) {}, {}},
      {"every word", [](RoleRequest& r) {
         // Taken from the table itself, so a word added to kPermissionWords is covered without
         // touching this row.
         r.permissions = std::vector<std::string>(kPermissionWords.begin(), kPermissionWords.end());
       }, {}},
      {"no name", [](RoleRequest& r) { r.name = "\t"; }, {"name: is required"}},
      {"101-byte name", [](RoleRequest& r) { r.name = Repeat('r', 101); }, {"name: must be 100 characters or less"}},
      {"no permissions", [](RoleRequest& r) { r.permissions = json::List<std::string>::Empty(); },
       {"permissions: must have at least one permission"}},
      {"never-set permissions", [](RoleRequest& r) { r.permissions.SetNull(); },
       {"permissions: must have at least one permission"}},
      {"each bad word reported", [](RoleRequest& r) {
         // Two of the three words are bad, and each adds its own problem under the same field.
         // "Nodes:read" differs from a valid word only in its capital letter.
         r.permissions = std::vector<std::string>{"nodes:read", "Nodes:read", "nodes:admin"};
       }, {"permissions: invalid permission: Nodes:read", "permissions: invalid permission: nodes:admin"}},
      {"remote access words", [](RoleRequest& r) {
         // A known prefix is not enough: the word is compared as a whole, so "remote-access:ssh"
         // passes and "remote-access:write" does not.
         r.permissions = std::vector<std::string>{"remote-access:ssh", "supervisor", "remote-access:write"};
       }, {"permissions: invalid permission: remote-access:write"}},
      {"words are not trimmed", [](RoleRequest& r) { r.permissions = std::vector<std::string>{" admin"}; },
       {"permissions: invalid permission:  admin"}},
  });
}

TEST(ValidationTest, TeamRequest) {
  TeamRequest base;
  base.name = "blue";
  base.member_ids = std::vector<std::string>{"user-1"};
  // Either list is enough. When both are missing there is a single problem, filed under
  // member_ids, and its message reads on from the field name: "member_ids: or peer_ids must be
  // provided".
  RunCases<TeamRequest>(base, {
      {"members only", [](TeamRequest&) {}, {}},
      {"peers only", [](TeamRequest& r) { r.member_ids.SetNull(); r.peer_ids = std::vector<std::string>{"node-1"}; },
       {}},
      {"neither", [](TeamRequest& r) { r.member_ids.SetNull(); }, {"member_ids: or peer_ids must be provided"}},
      {"no name", [](TeamRequest& r) { r.name = ""; }, {"name: is required"}},
      {"101-byte name", [](TeamRequest& r) { r.name = Repeat('t', 101); }, {"name: must be 100 characters or less"}},
  });
}

TEST(ValidationTest, DomainRequest) {
  DomainRequest base;
  base.base_domain = "example.com";
  base.type = "ns";
  // Validate() trims before it checks, which IsValidDomain does not do. It is const, so a record
  // that passes still holds its spaces, and whoever uses the values afterwards must allow for
  // that.
  RunCases<DomainRequest>(base, {
      {"valid", [](DomainRequest&) {}, {}},
      {"trimmed values", [](DomainRequest& r) { r.base_domain = " apps.example.com "; r.type = " wildcard "; }, {}},
      {"address as domain", [](DomainRequest& r) { r.base_domain = "203.0.113.7"; }, {}},
      {"single label", [](DomainRequest& r) { r.base_domain = "localhost"; },
       {"base_domain: invalid domain format"}},
      {"missing both", [](DomainRequest& r) { r.base_domain = ""; r.type = ""; },
       {"base_domain: is required", "type: is required"}},
      {"type in capitals", [](DomainRequest& r) { r.type = "NS"; }, {"type: must be one of: ns, cname, wildcard"}},
  });
}

TEST(ValidationTest, DomainVerifyRequest) {
  DomainVerifyRequest base;
  base.token = "tok";
  // A line break counts as blank too, so " \n" is a missing token.
  RunCases<DomainVerifyRequest>(base, {
      {"valid", [](DomainVerifyRequest&) {}, {}},
      {"blank", [](DomainVerifyRequest& r) { r.token = " \n"; }, {"token: is required"}},
      {"1000 bytes", [](DomainVerifyRequest& r) { r.token = Repeat('k', 1000); }, {}},
      {"1001 bytes", [](DomainVerifyRequest& r) { r.token = Repeat('k', 1001); },
       {"token: must be 1000 characters or less"}},
  });
}

TEST(ValidationTest, CertificateRequest) {
  CertificateRequest base;
  base.domain = "www.example.com";
  // Only the domain is checked. The times and the status pass as any text, so a caller cannot take
  // a validated expires_at to be a readable time.
  RunCases<CertificateRequest>(base, {
      {"valid", [](CertificateRequest&) {}, {}},
      {"other fields ignored", [](CertificateRequest& r) { r.expires_at = "not a time"; r.status = "???"; }, {}},
      {"no domain", [](CertificateRequest& r) { r.domain = ""; }, {"domain: is required"}},
      {"wildcard label refused", [](CertificateRequest& r) { r.domain = "*.example.com"; },
       {"domain: invalid domain format"}},
  });
}

TEST(ValidationTest, ACLRequest) {
  ACLRequest base;
  base.name = "web";
  base.source = "team-1";
  base.destination = "team-2";
  // The base leaves protocol and action empty, so both are optional here, unlike the action of a
  // firewall rule. "all" is refused although firewall rules accept it, and the message shows the
  // trimmed value: " all " is reported as "all".
  RunCases<ACLRequest>(base, {
      {"valid", [](ACLRequest&) {}, {}},
      {"groups stand in for addresses", [](ACLRequest& r) {
         r.source = "";
         // A blank destination counts as missing, so it is dest_groups that makes this row pass.
         r.destination = " ";
         r.source_groups = std::vector<std::string>{"team-1"};
         r.dest_groups = std::vector<std::string>{"resource:res-1"};
       }, {}},
      {"no source or destination", [](ACLRequest& r) { r.source = ""; r.destination = ""; },
       {"source: or source_groups is required", "destination: or destination_groups is required"}},
      {"no name", [](ACLRequest& r) { r.name = ""; }, {"name: is required"}},
      {"201-byte name", [](ACLRequest& r) { r.name = Repeat('a', 201); }, {"name: must be 200 characters or less"}},
      {"protocol all refused", [](ACLRequest& r) { r.protocol = " all "; }, {"protocol: invalid protocol: all"}},
      {"known protocols", [](ACLRequest& r) { r.protocol = "icmp"; r.action = "drop"; }, {}},
      {"bad action", [](ACLRequest& r) { r.action = "reject"; }, {"action: must be one of: allow, deny, drop"}},
      {"ports not looked at", [](ACLRequest& r) { r.ports = "nonsense"; }, {}},
  });
}

TEST(ValidationTest, FirewallRuleRequest) {
  FirewallRuleRequest base;
  base.name = "ssh";
  base.direction = "inbound";
  base.action = "allow";
  base.protocol = "tcp";
  // The base has ports, so the row that switches to "all" must clear them: icmp and all-protocol
  // rules may not carry any.
  base.ports = "22";
  // The empty rule shows what is mandatory: name, direction and action. Protocol, ports and
  // priority may stay unset. An unset priority differs from 0, though: the first passes, the
  // second is out of range.
  RunCases<FirewallRuleRequest>(base, {
      {"valid", [](FirewallRuleRequest&) {}, {}},
      {"empty rule", [](FirewallRuleRequest& r) { r = FirewallRuleRequest{}; },
       {"name: is required", "direction: is required", "action: is required"}},
      {"bad direction", [](FirewallRuleRequest& r) { r.direction = "in"; },
       {"direction: must be one of: inbound, outbound, both"}},
      {"bad action", [](FirewallRuleRequest& r) { r.action = "ALLOW"; },
       {"action: must be one of: allow, deny, drop"}},
      {"protocol all accepted", [](FirewallRuleRequest& r) { r.protocol = "all"; r.ports = ""; }, {}},
      {"bad protocol", [](FirewallRuleRequest& r) { r.protocol = " sctp "; r.ports = ""; },
       {"protocol: invalid protocol: sctp"}},
      {"icmp with ports", [](FirewallRuleRequest& r) { r.protocol = "icmp"; r.ports = "80"; },
       {"ports: must be empty for icmp and all-protocol rules"}},
      {"reversed range", [](FirewallRuleRequest& r) { r.ports = "9000-8000"; },
       {"ports: invalid port range (e.g., 80, 8000-9000, 80,443)"}},
      {"list with spaces", [](FirewallRuleRequest& r) { r.ports = " 80, 443, 8000-9000 "; }, {}},
      {"trailing text after a port, left to the rule check", [](FirewallRuleRequest& r) { r.ports = "80abc"; }, {}},
      {"a signed port", [](FirewallRuleRequest& r) { r.ports = "+8080"; },
       {"ports: invalid port range (e.g., 80, 8000-9000, 80,443)"}},
      {"priority 0", [](FirewallRuleRequest& r) { r.priority = 0; }, {"priority: must be between 1 and 65535"}},
      {"priority 65536", [](FirewallRuleRequest& r) { r.priority = 65536; },
       {"priority: must be between 1 and 65535"}},
      {"priority edges", [](FirewallRuleRequest& r) { r.priority = 65535; }, {}},
      {"source, destination and interface not looked at", [](FirewallRuleRequest& r) {
         r.source = "??"; r.destination = "!!"; r.interface = "a b";
       }, {}},
  });
}

TEST(ValidationTest, ConfigUpdateRequest) {
  // A default record is valid. The error text lists three modes, but aliases pass as well, and "
  // Strict " shows that spaces and capitals do not matter here, whereas a domain type of "NS" is
  // refused.
  RunCases<ConfigUpdateRequest>(ConfigUpdateRequest{}, {
      {"empty", [](ConfigUpdateRequest&) {}, {}},
      {"alias passes", [](ConfigUpdateRequest& r) { r.exposure_mode = "inbound_lockdown"; }, {}},
      {"alias in capitals passes", [](ConfigUpdateRequest& r) { r.exposure_mode = " Strict "; }, {}},
      {"unknown mode", [](ConfigUpdateRequest& r) { r.exposure_mode = "stealth"; },
       {"exposure_mode: must be one of: normal, block_public_inbound, strict_mesh_only"}},
      {"64-byte exit id", [](ConfigUpdateRequest& r) { r.selected_exit_node_id = Repeat('x', 64); }, {}},
      {"65-byte exit id", [](ConfigUpdateRequest& r) { r.selected_exit_node_id = Repeat('x', 65); },
       {"selected_exit_node_id: must be 64 characters or less"}},
  });
}

// "80," and "80,,443" fail because splitting at the commas leaves an empty item. A range may have
// equal ends, as in "8000-8000", and both ends must lie within 1 to 65535. The 20-digit number
// exceeds 64 bits and must be refused, not wrapped into a valid port.
TEST(ValidationTest, PortRanges) {
  struct {
    std::string ports;
    bool ok;
  } cases[] = {
      {"80", true},
      {"1-65535", true},
      {"80,443", true},
      {"80, 443, 8000-9000", true},
      {"8000 - 9000", true},
      {"8000-8000", true},
      {"", false},
      {"0", false},
      {"65536", false},
      {"1-2-3", false},
      {"80,,443", false},
      {"80,", false},
      {"9000-8000", false},
      {"-80", false},
      {"80-", false},
      {"0-80", false},
      {"80-65536", false},
      // A port is read from its leading digits: trailing text passes here
      // and is refused by the firewall rule check. A sign is never read.
      {"80x", true},
      {"443;reboot", true},
      {"80 443", true},
      {"1e3", true},
      {"80x-90", true},
      {"x80", false},
      {"+8080", false},
      {"0x50", false},
      {"99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidPortRange(c.ports), c.ok) << c.ports;
}

TEST(ValidationTest, Domains) {
  std::string label63 = Repeat('a', 63);
  // 253 bytes: four 63-byte labels less two bytes, points included.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + Repeat('b', 61);
  // Guards the test's own data: the sum is 3 * 63 + 3 points + 61 = 253. Were it off, the two rows
  // built on it would no longer sit on either side of the limit.
  ASSERT_EQ(name253.size(), 253u);
  struct {
    std::string domain;
    bool ok;
  } cases[] = {
      {"example.com", true},
      {"a-b.example.com", true},
      {"XN--BCHER-KVA.example", true},
      {name253, true},
      {name253 + "b", false},
      {label63 + ".com", true},
      {label63 + "a.com", false},
      {"-a.example.com", false},
      {"a-.example.com", false},
      {"example.com.", false},
      {".example.com", false},
      {"localhost", false},
      {"exa_mple.com", false},
      {"10.0.0.1", true},
      {"::1", true},
      {"", false},
  };
  // name253 + "b" has a last label of 62 bytes, still allowed, so only the total of 254 refuses
  // it; label63 + "a.com" is short, so only its 64-byte label does. "::1" can pass only as an IP
  // address, since colons are not allowed in labels. A point at either end leaves an empty label.
  for (const auto& c : cases) EXPECT_EQ(IsValidDomain(c.domain), c.ok) << c.domain;
  EXPECT_TRUE(IsValidHostname("app.example.com"));
  EXPECT_FALSE(IsValidHostname(""));
  // A host is given without a scheme, so a full URL is refused even when the name inside it is
  // valid.
  EXPECT_FALSE(IsValidHostname("http://app.example.com"));
}

}  // namespace
}  // namespace velnor::types
