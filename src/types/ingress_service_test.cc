/*
 * Checks how service requests are validated and how stored service rows are turned into the
 * service shown to callers, using GoogleTest tables. Small builders produce an acceptable request,
 * a case spoils one or more fields, and the messages from Validate are compared as an ordered list
 * of strings. Separate tests pin the default that Validate writes back into the request, the
 * parsing of host:port forward targets, and the choices ToService makes when a row leaves fields
 * blank. The last test probes the address and hostname predicates directly, with values on both
 * sides of each range boundary.
 */
#include "types/ingress_service.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velnor::types {
namespace {

// Flattens the optional result into strings in reported order. A missing result gives an empty
// vector, so a case with an empty want list expects the request to pass. An engaged result with no
// errors would look the same here; DefaultUpstreamProtocol tests the optional itself.
std::vector<std::string> Problems(const std::optional<ValidationErrors>& errs) {
  std::vector<std::string> out;
  if (!errs) return out;
  for (const auto& e : errs->errors) out.push_back(e.Error());
  return out;
}

// Baseline that must itself pass Validate: the table cases change it and expect just the messages
// their change causes. If a new required field is added to requests, set it here, or unrelated
// cases will start reporting it.
ServiceRequest ValidMeshPeer() {
  ServiceRequest r;
  r.name = "web";
  r.mode = "http";
  r.target.type = "mesh_peer";
  r.target.peer_id = "node-1";
  r.target.port = 8080;
  return r;
}

// Keeps the name and mode of the mesh baseline but builds the target from scratch. An empty ip or
// host means that part is not given, and port 0 means no port, which the localhost case uses to
// provoke the required-port message.
ServiceRequest DirectHost(std::string ip, std::string host, int64_t port) {
  ServiceRequest r = ValidMeshPeer();
  // Clears the baseline's peer_id and port 8080; otherwise they would linger in a target of
  // another type and could hide a missing-field error.
  r.target = ServiceTarget{};
  r.target.type = "direct_host";
  r.target.ip = std::move(ip);
  r.target.host = std::move(host);
  r.target.port = port;
  return r;
}

// Leaves target.port at its default, since for this type the port is part of the forward string.
// The passing forward cases therefore also show that no separate port is demanded.
ServiceRequest LocalForward(std::string fwd) {
  ServiceRequest r = ValidMeshPeer();
  r.target = ServiceTarget{};
  r.target.type = "local_forward";
  r.target.local_forward = std::move(fwd);
  return r;
}

// Fills just path and mode. Secrets, match type and allowed ids stay at their defaults, so a
// password, pin or session_acl rule made here is incomplete until the caller adds them.
PathProtectionRule Rule(std::string path, std::string mode) {
  PathProtectionRule rule;
  rule.path = std::move(path);
  rule.mode = std::move(mode);
  return rule;
}

TEST(ServiceRequestTest, Validate) {
  // The first two strings are message tails without a field name, because the same wording appears
  // under target.ip and target.host and, for mesh peers, with an extra suffix. kForward is a whole
  // message, field included.
  const std::string kLocalOnlyIP = "must be a loopback, private, or link-local address";
  const std::string kLocalOnlyHost = "must resolve to a local-only hostname such as localhost or *.localhost";
  const std::string kForward = "target.local_forward: must be in host:port format and point to a local-only address";
  // The request is held as a factory instead of a value, so each one is built when its case runs
  // and Validate can modify it freely.
  struct Case {
    std::string name;
    std::function<ServiceRequest()> make;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"valid mesh peer", [] { return ValidMeshPeer(); }, {}},
      {"empty request", [] { return ServiceRequest{}; },
       {"name: is required", "mode: is required", "target.type: is required"}},
      {"201-byte name", [] { auto r = ValidMeshPeer(); r.name = std::string(201, 'n'); return r; },
       {"name: must be 200 characters or less"}},
      {"mode in capitals", [] { auto r = ValidMeshPeer(); r.mode = "HTTP"; return r; },
       {"mode: must be one of: http, tcp, udp, tls"}},
      {"bad upstream", [] { auto r = ValidMeshPeer(); r.upstream_protocol = "h2"; return r; },
       {"upstream_protocol: must be one of: http, https, tcp, udp, tls"}},
      {"bad target type", [] { auto r = ValidMeshPeer(); r.target.type = "peer"; return r; },
       {"target.type: must be one of: mesh_peer, direct_host, local_forward"}},
      {"family normalised", [] { auto r = ValidMeshPeer(); r.target.mesh_address_family = " IPv6 "; return r; }, {}},
      {"bad family", [] { auto r = ValidMeshPeer(); r.target.mesh_address_family = "ipv5"; return r; },
       {"target.mesh_address_family: must be one of: auto, ipv4, ipv6"}},
      {"family on direct host", [] {
         // "auto" is an allowed family, so the error can come only from pairing a family with a
         // target that is not a mesh peer.
         auto r = DirectHost("192.168.1.10", "", 8080); r.target.mesh_address_family = "auto"; return r;
       }, {"target.mesh_address_family: is only supported for mesh_peer targets"}},
      {"family without target type", [] {
         // With no target type there is nothing to judge the family against, so the missing type
         // is the sole message and the mesh_peer restriction stays silent.
         auto r = ValidMeshPeer(); r.target = ServiceTarget{}; r.target.mesh_address_family = "ipv4"; return r;
       }, {"target.type: is required"}},
      {"port out of range", [] { auto r = ValidMeshPeer(); r.target.port = 65536; return r; },
       {"target.port: must be between 0 and 65535"}},
      {"negative port", [] { auto r = ValidMeshPeer(); r.target.port = -1; return r; },
       {"target.port: must be between 0 and 65535"}},
      {"bad balancing", [] { auto r = ValidMeshPeer(); r.load_balance = "random"; return r; },
       {"load_balance: must be one of: none, round-robin, least-connections, weighted"}},
      {"negative time-outs", [] {
         // Each time-out is checked on its own, giving three messages. Here -1 is already an
         // error, unlike max_request_body_size, where -1 passes and -2 is the first value refused.
         auto r = ValidMeshPeer();
         r.dial_timeout = -1;
         r.response_header_timeout = -1;
         r.idle_conn_timeout = -1;
         return r;
       }, {"dial_timeout: cannot be negative", "response_header_timeout: cannot be negative",
           "idle_conn_timeout: cannot be negative"}},
      {"body limit -1", [] { auto r = ValidMeshPeer(); r.max_request_body_size = -1; return r; }, {}},
      {"body limit -2", [] { auto r = ValidMeshPeer(); r.max_request_body_size = -2; return r; },
       {"max_request_body_size: cannot be less than -1"}},
      {"bad backends", [] {
         auto r = ValidMeshPeer();
         // Entry 0 is fine and adds nothing. Entry 1 breaks three rules: a blank address counts as
         // missing, port 0 is below 1 and weight -1 is negative. Entry 2 shows that port 65535 and
         // weight 0 are accepted, leaving just its unparsable address. Messages keep the original
         // index, so the first one starts at backends[1].
         r.backends = std::vector<Backend>{{"10.0.0.1", 80, 1, true}, {" ", 0, -1, false}, {"10.0.0.x", 65535, 0, false}};
         return r;
       }, {"backends[1].ip: is required", "backends[1].port: must be between 1 and 65535",
           "backends[1].weight: cannot be negative", "backends[2].ip: must be a valid IP address"}},
      {"mesh peer without peer or port", [] {
         // A peer id of spaces counts as missing. Port 0 lies inside the general 0 to 65535 range,
         // so it is caught by the mesh_peer requirement and not by the range check.
         auto r = ValidMeshPeer(); r.target.peer_id = " "; r.target.port = 0; return r;
       }, {"target.peer_id: is required for mesh_peer target", "target.port: is required for mesh_peer target"}},
      {"mesh peer with local ip and host", [] {
         // Address and host are optional for a mesh peer, but once given they must be local-only,
         // as these two are.
         auto r = ValidMeshPeer(); r.target.ip = "127.0.0.1"; r.target.host = "api.localhost"; return r;
       }, {}},
      {"mesh peer with public ip", [] { auto r = ValidMeshPeer(); r.target.ip = "8.8.8.8"; return r; },
       {"target.ip: " + kLocalOnlyIP + " when set for mesh_peer target"}},
      {"mesh peer with public address as host", [] { auto r = ValidMeshPeer(); r.target.host = "1.1.1.1"; return r; },
       {"target.host: " + kLocalOnlyIP + " when set for mesh_peer target"}},
      {"mesh peer with public host", [] { auto r = ValidMeshPeer(); r.target.host = "example.org"; return r; },
       {"target.host: " + kLocalOnlyHost + " when set for mesh_peer target"}},
      {"direct host private ip", [] { return DirectHost("192.168.1.10", "", 8080); }, {}},
      {"direct host public ip", [] { return DirectHost("8.8.8.8", "", 8080); }, {"target.ip: " + kLocalOnlyIP}},
      {"direct host unparsable ip", [] { return DirectHost("300.1.1.1", "", 8080); },
       {"target.ip: must be a valid IP address", "target.ip: " + kLocalOnlyIP}},
      {"direct host localhost without port", [] { return DirectHost("", "localhost", 0); },
       {"target.port: is required for direct_host target"}},
      {"direct host under .localhost", [] { return DirectHost("", "app.localhost", 3000); }, {}},
      {"direct host public name", [] { return DirectHost("", "example.org", 80); }, {"target.host: " + kLocalOnlyHost}},
      {"direct host bad name", [] { return DirectHost("", "bad_name!", 80); },
       {"target.host: must be a valid hostname", "target.host: " + kLocalOnlyHost}},
      {"direct host nothing", [] { return DirectHost("", "", 80); },
       {"target.host: or target.ip is required for direct_host target"}},
      {"link-local multicast", [] { return DirectHost("ff02::1", "", 80); }, {}},
      {"mapped loopback", [] { return DirectHost("::ffff:127.0.0.1", "", 80); }, {}},
      {"forward loopback", [] { return LocalForward("127.0.0.1:3000"); }, {}},
      {"forward private", [] { return LocalForward("10.1.2.3:80"); }, {}},
      {"forward localhost", [] { return LocalForward(" localhost:8080 "); }, {}},
      {"forward bracketed v6", [] { return LocalForward("[::1]:8080"); }, {}},
      {"forward missing", [] { return LocalForward(" "); }, {"target.local_forward: is required for local_forward target"}},
      {"forward without port", [] { return LocalForward("127.0.0.1"); }, {kForward}},
      {"forward port 0", [] { return LocalForward("127.0.0.1:0"); }, {kForward}},
      {"forward port 70000", [] { return LocalForward("127.0.0.1:70000"); }, {kForward}},
      {"forward public ip", [] { return LocalForward("8.8.8.8:53"); }, {kForward}},
      {"forward public name", [] { return LocalForward("app.example.org:80"); }, {kForward}},
      {"forward unbracketed v6", [] { return LocalForward("::1:8080"); }, {kForward}},
      {"path without slash", [] { auto r = ValidMeshPeer(); r.path = "api"; return r; }, {"path: must start with /"}},
      {"bad match type", [] { auto r = ValidMeshPeer(); r.path_match_type = "glob"; return r; },
       {"path_match_type: must be one of: prefix, exact, regex"}},
      {"bad protection", [] { auto r = ValidMeshPeer(); r.protection.mode = "oauth"; return r; },
       {"protection.mode: must be one of: none, session_acl, password, pin"}},
      {"session acl without ids", [] { auto r = ValidMeshPeer(); r.protection.mode = "session_acl"; return r; },
       {"protection.allowed_user_ids: or protection.allowed_team_ids must be provided for session_acl mode"}},
      {"session acl with a team", [] {
         auto r = ValidMeshPeer();
         r.protection.mode = "session_acl";
         // One team is enough; the user list may stay unset.
         r.protection.allowed_team_ids = std::vector<std::string>{"team-1"};
         return r;
       }, {}},
      {"password mode without secret", [] { auto r = ValidMeshPeer(); r.protection.mode = "password"; return r; },
       {"password_secret: is required for password mode"}},
      {"password mode keeps stored secret", [] {
         // The flag says a password is already stored, so a request that leaves password_secret
         // out is still complete.
         auto r = ValidMeshPeer(); r.protection.mode = "password"; r.protection.has_password_secret = true; return r;
       }, {}},
      {"pin mode without secret", [] { auto r = ValidMeshPeer(); r.protection.mode = "pin"; return r; },
       {"pin_secret: is required for pin mode"}},
      {"short password in mode none", [] { auto r = ValidMeshPeer(); r.password_secret = "1234567"; return r; },
       {"password_secret: must be between 8 and 128 characters"}},
      {"bad pin in mode none", [] { auto r = ValidMeshPeer(); r.pin_secret = "12a4"; return r; },
       {"pin_secret: must contain 4 to 12 digits"}},
      {"13-digit pin", [] { auto r = ValidMeshPeer(); r.pin_secret = "1234567890123"; return r; },
       {"pin_secret: must contain 4 to 12 digits"}},
      {"path rules on tcp", [] {
         auto r = ValidMeshPeer();
         r.mode = "tcp";
         // The objection to rules on a tcp service does not end the checking: the single rule is
         // still examined and adds its own path and mode messages after the general one.
         r.path_rules = std::vector<PathProtectionRule>{Rule("admin", "")};
         return r;
       }, {"path_rules: are only supported for http services", "path_rules[0].path: must start with /",
           "path_rules[0].mode: is required"}},
      {"path rule checks", [] {
         auto r = ValidMeshPeer();
         PathProtectionRule pin = Rule("/pin", "pin");
         pin.pin_secret = "12";
         PathProtectionRule pw = Rule("/pw", "password");
         pw.pin_secret = "12";  // the PIN of a rule counts only in pin mode
         // Five characters, under the minimum of eight. The equally short PIN adds no message, so
         // this rule yields one error.
         pw.password_secret = "short";
         // Gathers three faults in one rule: no path, an unknown match type, and session_acl
         // without users or teams.
         PathProtectionRule bad = Rule("", "session_acl");
         bad.path_match_type = "glob";
         // Position decides the index in the messages: the valid "/ok" rule takes 0 and reports
         // nothing, so the faults start at path_rules[1]. The last rule has no PIN at all, which
         // gives the "is required" text instead of the digit-count one.
         r.path_rules = std::vector<PathProtectionRule>{Rule("/ok", "none"), pin, pw, bad, Rule("/x", "pin")};
         return r;
       }, {"path_rules[1].pin_secret: must contain 4 to 12 digits",
           "path_rules[2].password_secret: must be between 8 and 128 characters",
           "path_rules[3].path: is required", "path_rules[3].path_match_type: must be one of: prefix, exact, regex",
           "path_rules[3].allowed_user_ids: or allowed_team_ids must be provided for session_acl mode",
           "path_rules[4].pin_secret: is required for pin mode"}},
      {"path rule password required", [] {
         auto r = ValidMeshPeer();
         r.path_rules = std::vector<PathProtectionRule>{Rule("/a", "password"), Rule("/b", "secret")};
         return r;
       }, {"path_rules[0].password_secret: is required for password mode",
           "path_rules[1].mode: must be one of: none, session_acl, password, pin"}},
  };
  for (auto& c : cases) {
    ServiceRequest r = c.make();
    // Compares whole lists, so an extra, missing or reordered message fails the case. Changing the
    // order of checks in Validate means updating the table.
    EXPECT_EQ(Problems(r.Validate()), c.want) << c.name;
  }
}

// Validate is not a pure check: it fills an empty upstream_protocol with "http" when the mode is
// http. Callers that read the field must do so after validating.
TEST(ServiceRequestTest, DefaultUpstreamProtocol) {
  ServiceRequest http = ValidMeshPeer();
  EXPECT_FALSE(http.Validate());
  EXPECT_EQ(http.upstream_protocol, "http");

  ServiceRequest tcp = ValidMeshPeer();
  tcp.mode = "tcp";
  EXPECT_FALSE(tcp.Validate());
  // No default is filled in for tcp, so an empty value remains possible after a successful
  // Validate.
  EXPECT_EQ(tcp.upstream_protocol, "");

  // Set even when other checks fail, and never over a given protocol.
  ServiceRequest bad = ValidMeshPeer();
  bad.name = "";
  EXPECT_TRUE(bad.Validate());
  EXPECT_EQ(bad.upstream_protocol, "http");
  ServiceRequest https = ValidMeshPeer();
  https.upstream_protocol = "https";
  EXPECT_FALSE(https.Validate());
  EXPECT_EQ(https.upstream_protocol, "https");
}

// Spaces are trimmed around the whole string, inside the brackets and before the port, and the
// brackets are dropped from the host. The letter case of a name is kept, so later comparisons with
// localhost must ignore case.
TEST(ServiceRequestTest, LocalForwardTargetParts) {
  auto v6 = ParseLocalForwardTarget(" [ ::1 ]:8080 ");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8080);
  auto name = ParseLocalForwardTarget("Api.LocalHost: 3000");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->host, "Api.LocalHost");
  EXPECT_EQ(name->port, 3000);
  // Refused in turn: an empty host, an empty port, a bracketed address with no colon after it, and
  // a service name in place of a number.
  EXPECT_FALSE(ParseLocalForwardTarget(":80"));
  EXPECT_FALSE(ParseLocalForwardTarget("localhost:"));
  EXPECT_FALSE(ParseLocalForwardTarget("[::1]8080"));
  EXPECT_FALSE(ParseLocalForwardTarget("localhost:http"));
}

TEST(ServiceRecordTest, ToService) {
  struct Case {
    std::string name;
    std::function<void(ServiceRecord&)> edit;
    // Filled by position in the table, so the five strings must stay in this order; swapping two
    // would still compile.
    std::string mode, upstream, target_type, protection, path;
  };
  // Covers how blanks and older values are resolved. A type of "https" splits into mode http with
  // upstream https, while a row with just protocol "udp" gets udp for both. With no target fields
  // set, the type falls back to mesh_peer.
  std::vector<Case> cases = {
      {"empty row", [](ServiceRecord&) {}, "http", "http", "mesh_peer", "none", "/"},
      {"tls passthrough", [](ServiceRecord& r) { r.type = "tls-passthrough"; }, "tls", "tls", "mesh_peer", "none", "/"},
      {"older https row", [](ServiceRecord& r) { r.type = "https"; }, "http", "https", "mesh_peer", "none", "/"},
      {"mode from protocol", [](ServiceRecord& r) { r.protocol = "udp"; }, "udp", "udp", "mesh_peer", "none", "/"},
      {"upstream kept", [](ServiceRecord& r) { r.type = "http"; r.protocol = "https"; }, "http", "https", "mesh_peer",
       "none", "/"},
      {"peer wins", [](ServiceRecord& r) {
         // Sets all three kinds of target at once to fix the precedence: peer first, then local
         // forward, then address. The next case drops the peer and so lands on local_forward.
         r.target_peer_id = "node-1"; r.local_forward = "localhost:1"; r.target_ip = "10.0.0.1";
       }, "http", "http", "mesh_peer", "none", "/"},
      {"forward before ip", [](ServiceRecord& r) { r.local_forward = "localhost:1"; r.target_ip = "10.0.0.1"; },
       "http", "http", "local_forward", "none", "/"},
      {"direct host", [](ServiceRecord& r) { r.target_ip = "10.0.0.1"; }, "http", "http", "direct_host", "none", "/"},
      {"teams imply session acl", [](ServiceRecord& r) { r.allowed_team_ids = std::vector<std::string>{"team-1"}; },
       "http", "http", "mesh_peer", "session_acl", "/"},
      {"stored mode kept", [](ServiceRecord& r) {
         // A stored protection mode outranks the allowed lists; they lead to session_acl only when
         // no mode is stored, as in the teams case above.
         r.protection_mode = "pin"; r.allowed_user_ids = std::vector<std::string>{"user-1"};
       }, "http", "http", "mesh_peer", "pin", "/"},
      {"stored path", [](ServiceRecord& r) { r.path = "/app"; }, "http", "http", "mesh_peer", "none", "/app"},
  };
  for (const auto& c : cases) {
    ServiceRecord rec;
    c.edit(rec);
    Service s = rec.ToService();
    EXPECT_EQ(s.mode, c.mode) << c.name;
    EXPECT_EQ(s.upstream_protocol, c.upstream) << c.name;
    EXPECT_EQ(s.target.type, c.target_type) << c.name;
    EXPECT_EQ(s.protection.mode, c.protection) << c.name;
    EXPECT_EQ(s.path, c.path) << c.name;
    // No case sets a match type, so each must come out with the default, prefix.
    EXPECT_EQ(s.path_match_type, "prefix") << c.name;
  }
}

// Hashes in a row may reach the service only as has_ flags. The same row also shows that empty
// collections become null and that the address family is trimmed and lowercased.
TEST(ServiceRecordTest, ToServiceShowsSecretsOnlyAsFlags) {
  ServiceRecord rec;
  rec.id = "svc-1";
  rec.password_hash = "$2a$10$hash";
  rec.pin_hash = "$2a$10$pin";
  rec.mesh_address_family = " IPv4 ";
  // Present but empty, which differs from null in the input; the conversion is expected to fold
  // both into null.
  rec.set_request_headers = json::Map<std::string>::Empty();
  rec.allowed_methods = json::List<std::string>::Empty();
  Service s = rec.ToService();
  EXPECT_TRUE(s.protection.has_password_secret);
  EXPECT_TRUE(s.protection.has_pin_secret);
  EXPECT_EQ(s.target.mesh_address_family, "ipv4");
  EXPECT_TRUE(s.set_request_headers.IsNull());
  EXPECT_TRUE(s.allowed_methods.IsNull());
  auto text = json::Encode(s);
  ASSERT_TRUE(text);
  // Searches the encoded text instead of single fields, so a hash leaking through any encoded
  // member is caught. Both hashes share this prefix, so one search covers them.
  EXPECT_EQ(text->find("$2a$"), std::string::npos) << *text;

  // An unknown stored family is dropped to an empty string instead of being passed on or reported.
  rec.mesh_address_family = "ipv9";
  EXPECT_EQ(rec.ToService().target.mesh_address_family, "");
}

TEST(ServiceRequestTest, SafeTargets) {
  struct {
    std::string ip;
    bool safe;
  } ips[] = {
      {"127.0.0.1", true},    {"127.255.0.9", true}, {"::1", true},         {"10.0.0.1", true},
      {"172.16.0.1", true},   {"172.31.255.1", true}, {"172.32.0.1", false}, {"192.168.0.1", true},
      {"fc00::1", true},      {"fdff::1", true},      {"169.254.1.1", true}, {"fe80::1", true},
      {"224.0.0.251", true},  {"224.0.1.1", false},   {"ff02::fb", true},    {"ff05::2", false},
      {" 10.0.0.1 ", true},   {"::ffff:10.0.0.1", true}, {"8.8.8.8", false}, {"2001:db8::1", false},
      {"0.0.0.0", false},     {"localhost", false},   {"", false},
  };
  for (const auto& c : ips) EXPECT_EQ(IsSafeDirectTargetIP(c.ip), c.safe) << c.ip;
  // Hostnames are matched after trimming and without regard to case, and subdomains of any depth
  // count.
  EXPECT_TRUE(IsSafeDirectTargetHost(" LocalHost "));
  EXPECT_TRUE(IsSafeDirectTargetHost("a.b.localhost"));
  // The name must end in localhost as a complete label: here it is merely the first label, and in
  // the next check it lacks the dot before it.
  EXPECT_FALSE(IsSafeDirectTargetHost("localhost.example.org"));
  EXPECT_FALSE(IsSafeDirectTargetHost("notlocalhost"));
}

}  // namespace
}  // namespace velnor::types
