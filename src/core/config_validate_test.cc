/*
 * Exercises Validate and its predicates, comparing complete error texts so that wording, order and
 * number of lines are all pinned. The Validate cases start from Defaults, a configuration that
 * passes for the coordinator, change some fields and go through Problems, which turns the status
 * into a string. One builds the expected text for a single broken rule. The predicate test feeds
 * accepted and refused strings directly and prints the string that fails.
 */
#include "core/config_validate.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace velnor::core {
namespace {

using namespace config_internal;

// The coordinator's defaults as Load gives them.
Config Defaults() {
  // These values must pass for the coordinator, or the single-fault cases would report more than
  // the one line they expect.
  Config c;
  c.listen_addr = "0.0.0.0:8080";
  c.acme_http_addr = "0.0.0.0:80";
  c.mtu = kDefaultConfiguredMTU;
  c.firewall_mode = "off";
  c.bootstrap_token_ttl = Duration::Hours(24);
  c.firewall_poll = Duration::Seconds(10);
  c.relay_rate_limit = 1000;
  c.relay_rate_burst = 200;
  c.relay_max_conns = 10000;
  return c;
}

// An empty string stands for success, which lets one EXPECT_EQ cover both outcomes. The service
// defaults to the coordinator, so tests of other services must name theirs.
std::string Problems(const Config& c, std::string_view service = "coordinator") {
  auto st = Validate(c, service);
  return st ? "" : st.error().message();
}

std::string One(std::string_view line) { return "configuration validation failed:\n  - " + std::string(line); }

TEST(ConfigValidateTest, DefaultsPass) {
  EXPECT_EQ(Problems(Defaults()), "");
  Config c = Defaults();
  c.listen_addr = "[::]:8080";
  // Placeholder text is enough because Validate looks only at whether the two are empty, not at
  // any file.
  c.tls_cert = "a";
  c.tls_key = "b";
  // The upper limit itself is allowed, and 576 and 9000 below are the two ends of the MTU range.
  c.bootstrap_token_ttl = Duration::Hours(168);
  c.mtu = 576;
  c.firewall_mode = "nftables";
  c.magic_dns_doh_addr = "[::1]:8853";
  c.coordinator_url = "ftp://x";  // not checked for the coordinator
  EXPECT_EQ(Problems(c), "");
  c.mtu = 9000;
  c.magic_dns_doh_addr = "localhost:1";
  EXPECT_EQ(Problems(c), "");
}

TEST(ConfigValidateTest, SingleFaults) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string line;
  };
  const Case cases[] = {
      {"empty listen", [](Config& c) { c.listen_addr = ""; }, "listen address is required"},
      {"port only", [](Config& c) { c.listen_addr = ":8080"; }, "invalid listen address: :8080"},
      {"mtu low", [](Config& c) { c.mtu = 575; }, "MTU must be between 576 and 9000, got 575"},
      {"mtu high", [](Config& c) { c.mtu = 9001; }, "MTU must be between 576 and 9000, got 9001"},
      {"quic listen", [](Config& c) { c.quic_listen_addr = "nope"; }, "invalid QUIC listen address: nope"},
      {"quic public", [](Config& c) { c.quic_public_addr = "h:p"; }, "invalid QUIC public address: h:p"},
      {"cert only", [](Config& c) { c.tls_cert = "c"; }, "both tls-cert and tls-key must be provided together"},
      {"key only", [](Config& c) { c.tls_key = "k"; }, "both tls-cert and tls-key must be provided together"},
      {"mesh cert only", [](Config& c) { c.mesh_ca_cert = "c"; }, "mesh-ca-key is required when mesh-ca-cert is provided"},
      {"mesh key only", [](Config& c) { c.mesh_ca_key = "k"; }, "mesh-ca-cert is required when mesh-ca-key is provided"},
      {"firewall case", [](Config& c) { c.firewall_mode = "NFTABLES"; },
       "invalid firewall mode: NFTABLES (must be off, iptables, or nftables)"},
      {"rate limit", [](Config& c) { c.relay_rate_limit = -1; }, "rate limit cannot be negative"},
      {"rate burst", [](Config& c) { c.relay_rate_burst = -1; }, "rate burst cannot be negative"},
      {"max conns", [](Config& c) { c.relay_max_conns = -1; }, "max connections cannot be negative"},
      {"ttl negative", [](Config& c) { c.bootstrap_token_ttl = Duration::Nanoseconds(-1); },
       "bootstrap token TTL cannot be negative"},
      {"ttl long", [](Config& c) { c.bootstrap_token_ttl = Duration::Hours(168) + Duration::Nanoseconds(1); },
       "bootstrap token TTL should not exceed 7 days (168h)"},
      {"poll", [](Config& c) { c.firewall_poll = Duration::Seconds(-1); }, "firewall poll interval cannot be negative"},
      {"peer addr", [](Config& c) { c.quic_peer_addr = "1.2.3.4"; c.quic_peer_id = "n1"; },
       "invalid QUIC peer address: 1.2.3.4"},
      {"peer id", [](Config& c) { c.quic_peer_addr = "1.2.3.4:1"; c.quic_peer_id = " \t"; },
       "QUICPeerAddr is set but QUICPeerID is empty — static peer mode requires the expected peer node ID "
       "(Finding 3 deep audit). Set QUICPeerID or migrate to dynamic peer discovery."},
      {"dns addr", [](Config& c) { c.magic_dns_addr = "dns"; }, "invalid MagicDNS address: dns"},
      {"doh wildcard", [](Config& c) { c.magic_dns_doh_addr = " 0.0.0.0:8853"; },
       "invalid MagicDNS DoH address:  0.0.0.0:8853 (must be loopback host:port, e.g. 127.0.0.1:8853)"},
      {"doh no port", [](Config& c) { c.magic_dns_doh_addr = "127.0.0.1"; },
       "invalid MagicDNS DoH address: 127.0.0.1 (must be loopback host:port, e.g. 127.0.0.1:8853)"},
      {"upstreams", [](Config& c) { c.magic_dns_upstreams = "1.1.1.1:53, ,9.9.9.9 "; },
       "invalid MagicDNS upstream: 9.9.9.9 (must be host:port)"},
      {"trusted proxies", [](Config& c) { c.trusted_proxies = "10.0.0.0/8, proxy.example"; },
       "invalid trusted proxy: proxy.example (trusted-proxies takes IP addresses and CIDR networks)"},
      {"acme http", [](Config& c) { c.acme_http_addr = "80"; }, "invalid ACME HTTP address: 80"},
      {"mgmt https", [](Config& c) { c.management_https_listen = "x"; }, "invalid management HTTPS address: x"},
      {"mgmt http", [](Config& c) { c.management_http_redirect_listen = "y"; }, "invalid management HTTP address: y"},
      {"rpm", [](Config& c) { c.rate_limit_rpm = -2; }, "rate limit RPM cannot be negative: -2"},
      {"burst", [](Config& c) { c.rate_limit_burst = -3; }, "rate limit burst cannot be negative: -3"},
      {"auth rpm", [](Config& c) { c.rate_limit_auth_rpm = -4; }, "auth rate limit RPM cannot be negative: -4"},
      {"auth burst", [](Config& c) { c.rate_limit_auth_burst = -5; }, "auth rate limit burst cannot be negative: -5"},
      {"acme email", [](Config& c) { c.acme_domains = "a.example"; }, "ACME email is required when ACME domains are specified"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps one fault from leaking into the next.
    Config cfg = Defaults();
    c.change(cfg);
    EXPECT_EQ(Problems(cfg), One(c.line)) << c.name;
  }
}

TEST(ConfigValidateTest, LinesComeInRuleOrder) {
  Config c = Defaults();
  // Set in the reverse of the order expected below, to show that lines follow the checks in
  // Validate and not the assignments.
  c.acme_domains = "a.example";
  c.firewall_mode = "pf";
  EXPECT_EQ(Problems(c),
            "configuration validation failed:\n  - invalid firewall mode: pf (must be off, iptables, or nftables)"
            "\n  - ACME email is required when ACME domains are specified");
  c = Defaults();
  // Of the three pieces, "a" has no port and "b:x" has a port that is not digits, so both are
  // reported in list order; "c:53" passes.
  c.magic_dns_upstreams = "a,b:x,c:53";
  c.mtu = 1;
  c.listen_addr = "x";
  EXPECT_EQ(Problems(c),
            "configuration validation failed:\n  - invalid listen address: x\n  - MTU must be between 576 and 9000, got 1"
            "\n  - invalid MagicDNS upstream: a (must be host:port)\n  - invalid MagicDNS upstream: b:x (must be host:port)");
}

TEST(ConfigValidateTest, ServiceSpecificRules) {
  Config relay = Defaults();
  // Zero separates the two services: the relay needs at least 1, while the coordinator refuses
  // only negative values and accepts the same configuration below.
  relay.relay_rate_limit = 0;
  relay.relay_rate_burst = 0;
  relay.relay_max_conns = 0;
  EXPECT_EQ(Problems(relay, "relay"),
            "configuration validation failed:\n  - relay rate limit must be positive\n  - relay rate burst must be "
            "positive\n  - relay max connections must be at least 1");
  EXPECT_EQ(Problems(relay, "coordinator"), "");
  // A lone mesh certificate is a fault for the coordinator only, so a service with no rules of its
  // own passes, zero limits included.
  relay.mesh_ca_cert = "only";
  EXPECT_EQ(Problems(relay, "other"), "");

  Config agent = Defaults();
  // With the token and the URL also unset, the agent breaks three rules at once.
  agent.identity_path = "";
  agent.agent_runtime_mode = "container";
  EXPECT_EQ(Problems(agent, "agent"),
            "configuration validation failed:\n  - agent requires coordinator URL (set via --coordinator-url or "
            "VELNOR_AGENT_COORDINATOR_URL)\n  - agent requires either enrollment token or existing identity\n  - agent "
            "runtime mode must be host");
  agent.coordinator_url = "https://c.example";
  agent.enrollment_token = "t";
  agent.agent_runtime_mode = " HOST ";
  EXPECT_EQ(Problems(agent, "agent"), "");
  // The list covers a wrong scheme, a port on each side of the range 1 to 65535, an empty host and
  // text with no scheme at all.
  for (const char* bad : {"ftp://c.example", "https://c.example:0", "https://c.example:65536", "https://", "c.example"}) {
    agent.coordinator_url = bad;
    EXPECT_EQ(Problems(agent, "agent"),
              One(fmt::format("invalid coordinator URL format: {} (must be http:// or https:// with valid host)", bad)))
        << bad;
  }

  Config dash = Defaults();
  dash.coordinator_url = "http://127.0.0.1:8080";
  dash.management_public_host = "m";
  dash.acme_email = "a@b";
  EXPECT_EQ(Problems(dash, "dashboard"),
            "configuration validation failed:\n  - dashboard must bind to a loopback address; publish it through "
            "velnor-ingress\n  - dashboard native management gateway has been removed; publish dashboard through "
            "velnor-ingress\n  - dashboard ACME is not supported; TLS must terminate at velnor-ingress");
  dash.listen_addr = "127.0.0.1:3000";
  dash.management_public_host = "";
  dash.acme_email = "";
  EXPECT_EQ(Problems(dash, "dashboard"), "");
}

TEST(ConfigValidateTest, AddressPredicates) {
  for (const char* ok : {"0.0.0.0:8080", "[::]:8080", "h:99999", "a:b:1"}) EXPECT_TRUE(IsValidAddr(ok)) << ok;
  // "h:" has an empty port, and the trailing space in "h:8080 " is not a digit, as this predicate
  // does no trimming.
  for (const char* bad : {":8080", "127.0.0.1", "h:http", "h:", "", "h:8080 "}) EXPECT_FALSE(IsValidAddr(bad)) << bad;

  for (const char* ok : {"https://c.example", "HTTP://c.example:1/path?q#f", "https://u:p@c.example:65535",
                         "https://[::1]", "https://[::1]:443", "http://c.example:"}) {
    EXPECT_TRUE(IsValidURL(ok)) << ok;
  }
  for (const char* bad : {"ftp://c", "https://c:0", "https://c:65536", "https://c:x", "https:// /", "https://a b",
                          "https:///path", "://c", "https://c\n", "https://[::1"}) {
    EXPECT_FALSE(IsValidURL(bad)) << bad;
  }

  for (const char* ok : {"1.1.1.1:53", " dns.example:53 ", "[2001:db8::1]:53", "h: 53"}) {
    EXPECT_TRUE(IsValidDNSUpstream(ok)) << ok;
  }
  // "2001:db8::1:53" cannot be split without brackets, and "[h]x:53" has text between the bracket
  // and the colon.
  for (const char* bad : {"1.1.1.1", "2001:db8::1:53", ":53", "h:", "h:5x", "[h]x:53"}) {
    EXPECT_FALSE(IsValidDNSUpstream(bad)) << bad;
  }

  for (const char* ok : {"localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackDNSHost(ok)) << ok;
  }
  for (const char* bad : {"0.0.0.0", "::", "10.0.0.1", "127.0.0.01", "localhost.", "", "::127.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackDNSHost(bad)) << bad;
  }

  // "::1:3000" has no brackets and takes the fallback path, which cuts at the last colon.
  for (const char* ok : {"127.0.0.1:3000", "[::1]:3000", "localhost:1", "::1:3000"}) EXPECT_TRUE(IsLoopbackAddr(ok)) << ok;
  for (const char* bad : {"127.0.0.1", "localhost", "0.0.0.0:3000"}) EXPECT_FALSE(IsLoopbackAddr(bad)) << bad;

  EXPECT_TRUE(IsLoopbackDoHAddr("localhost:x"));  // the port's characters are not checked
  EXPECT_FALSE(IsLoopbackDoHAddr("localhost: "));
}

}  // namespace
}  // namespace velnor::core
