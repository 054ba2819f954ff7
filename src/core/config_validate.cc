/*
 * Checks a configuration for one named service and gathers the broken rules into a single error,
 * so an operator can correct them in one pass. Validate walks the fields in a fixed order, adds a
 * line for each rule that fails, and returns Ok only when the list stays empty. Address and URL
 * rules go to predicates that work on text alone and keep no state; for URLs, ParseURLHost splits
 * the text by hand.
 */
#include "core/config_validate.h"

#include "base/hostport.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "core/client_address.h"
#include "core/config.h"
#include "core/config_settings.h"

namespace velnor::core {

namespace config_internal {

namespace {

// True for empty text, since the loop finds nothing to reject. Callers that need a port test for
// emptiness themselves, and ValidOptionalPort relies on this to accept a bare colon.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  return p[0] == ':' && AllDigits(p.substr(1));
}

// The host characters and escapes net/url accepts.
bool ValidHostText(std::string_view h) {
  // Colon and brackets are in the set because the text still carries its port and any IPv6
  // brackets when ParseURLHost passes it here.
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  for (size_t i = 0; i < h.size(); i++) {
    char c = h[i];
    if (c == '%') {
      if (i + 2 >= h.size() || !IsHex(h[i + 1]) || !IsHex(h[i + 2])) return false;
      // Only escapes of non-ASCII bytes (and %25) are allowed in a host.
      if (Unhex(h[i + 1]) < 8 && h.substr(i, 3) != "%25") return false;
      // The loop's own increment steps over the percent sign and this over the two digits. By then
      // "%C3" has passed, as its first digit is 12, while "%41" has failed, as 4 is below 8.
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c)) continue;
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view u) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : u) {
    if (static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c)) continue;
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The authority's host as net/url.Parse keeps it; nullopt when Parse fails.
std::optional<std::string> ParseURLHost(std::string_view raw, std::string* scheme) {
  // Control characters are refused anywhere in the text, the fragment included, so this runs
  // before anything is cut off.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first, so that a "?", "/" or "@" inside it cannot be taken for a delimiter
  // of an earlier part.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  scheme->clear();
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      *scheme = std::string(raw.substr(0, i));
      raw = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);
  // Without "//" there is no authority, which is a successful parse with an empty host. "https:c"
  // ends here, and IsValidURL turns it down for its blank host.
  if (raw.substr(0, 2) != "//") return std::string();
  std::string_view authority = raw.substr(2);
  if (size_t slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  // Inside brackets the colons belong to the address, so only what follows the last "]" is read as
  // a port. "[::1]:443" leaves ":443", while "[::1" has no closing bracket and fails.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(authority.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(authority.substr(colon))) return std::nullopt;
  }
  if (!ValidHostText(authority)) return std::nullopt;
  return std::string(authority);
}

}  // namespace

bool IsValidAddr(std::string_view addr) {
  // Splitting on each colon breaks "[::]:8080" into "[", "", "]" and "8080", and just the first
  // and last parts are tested. ":8080" fails on its empty first part, so a wildcard host has to be
  // written out.
  std::vector<std::string> parts = Split(addr, ":");
  if (parts.size() < 2) return false;
  if (parts.front().empty()) return false;
  const std::string& port = parts.back();
  return !port.empty() && AllDigits(port);
}

bool IsValidURL(std::string_view raw) {
  std::string scheme;
  auto host = ParseURLHost(raw, &scheme);
  if (!host) return false;
  std::string lower = AsciiLower(scheme);
  if (lower != "http" && lower != "https") return false;
  if (TrimSpace(*host).empty()) return false;
  // The port as URL.Port() finds it: digits after the last colon.
  size_t colon = host->rfind(':');
  // In "[::1]" the last colon sits inside the address and leaves ":1]", which is not a port, so
  // the URL passes as having none.
  if (colon == std::string::npos || !ValidOptionalPort(std::string_view(*host).substr(colon))) return true;
  std::string_view port = std::string_view(*host).substr(colon + 1);
  if (port.empty()) return true;
  auto n = ParseInt(port, 10);
  return n && *n >= 1 && *n <= 65535;
}

bool IsValidDNSUpstream(std::string_view upstream) {
  // Host and port are each trimmed again after the split, so "h: 53" passes. An IPv6 host needs
  // brackets: "[2001:db8::1]:53" splits, while "2001:db8::1:53" does not.
  auto hp = SplitHostPort(TrimSpace(upstream));
  if (!hp) return false;
  if (TrimSpace(hp->host).empty()) return false;
  std::string_view port = TrimSpace(hp->port);
  return !port.empty() && AllDigits(port);
}

bool IsLoopbackDNSHost(std::string_view host) {
  std::string_view h = TrimSpace(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  // The name is matched as text and never looked up, so "localhost." with its trailing dot is not
  // loopback.
  if (EqualFoldAscii(h, "localhost")) return true;
  auto ip = ParseIP(h);
  return ip && ip->IsLoopback();
}

bool IsLoopbackAddr(std::string_view addr) {
  std::string host;
  if (auto hp = SplitHostPort(addr)) {
    host = hp->host;
  } else {
    // An address SplitHostPort refuses is cut at its last colon instead: "::1:3000" splits into
    // "", "", "1" and "3000", and joining all but the last gives "::1".
    std::vector<std::string> parts = Split(addr, ":");
    if (parts.size() < 2) return false;
    parts.pop_back();
    host = Join(parts, ":");
  }
  return IsLoopbackDNSHost(host);
}

bool IsLoopbackDoHAddr(std::string_view addr) {
  auto hp = SplitHostPort(TrimSpace(addr));
  if (!hp) return false;
  if (TrimSpace(hp->port).empty()) return false;
  return IsLoopbackDNSHost(hp->host);
}

}  // namespace config_internal

// An unknown service name is not an error: it gets the shared rules and none of the
// service-specific ones.
Status Validate(const Config& c, std::string_view service) {
  using namespace config_internal;
  std::vector<std::string> errs;
  const bool coordinator = service == "coordinator";
  const bool agent = service == "agent";
  const bool relay = service == "relay";
  const bool dashboard = service == "dashboard";
  // Empty means unset here and passes. A field that must be present needs its own check, as the
  // listen address has, and then reports one line when empty, not two.
  auto addr_rule = [&](const std::string& value, std::string_view what) {
    if (!value.empty() && !IsValidAddr(value)) errs.push_back(fmt::format("invalid {}: {}", what, value));
  };

  if (c.listen_addr.empty()) errs.push_back("listen address is required");
  addr_rule(c.listen_addr, "listen address");
  if ((agent || service == "ingress" || dashboard) && c.coordinator_url.empty()) {
    // The setting supplies the flag and variable names for the message. The lookup is dereferenced
    // directly, so renaming the "coordinator-url" setting means changing it here too.
    static const Setting& url = *FindSetting("coordinator-url");
    errs.push_back(fmt::format("{} requires coordinator URL (set via --{} or {})", service, url.flag,
                               EnvironmentVariable(service, url)));
  }
  // An empty URL is left to the rule above, which avoids two lines for one missing value. The
  // coordinator's own value is ignored.
  if (!coordinator && !c.coordinator_url.empty() && !IsValidURL(c.coordinator_url)) {
    errs.push_back(fmt::format(
        "invalid coordinator URL format: {} (must be http:// or https:// with valid host)", c.coordinator_url));
  }
  if (c.mtu < kMinConfiguredMTU || c.mtu > kMaxConfiguredMTU) {
    errs.push_back(fmt::format("MTU must be between {} and {}, got {}", kMinConfiguredMTU, kMaxConfiguredMTU, c.mtu));
  }
  addr_rule(c.quic_listen_addr, "QUIC listen address");
  addr_rule(c.quic_public_addr, "QUIC public address");
  if (c.tls_cert.empty() != c.tls_key.empty()) errs.push_back("both tls-cert and tls-key must be provided together");
  if (coordinator && !c.mesh_ca_cert.empty() && c.mesh_ca_key.empty()) {
    errs.push_back("mesh-ca-key is required when mesh-ca-cert is provided");
  }
  if (coordinator && !c.mesh_ca_key.empty() && c.mesh_ca_cert.empty()) {
    errs.push_back("mesh-ca-cert is required when mesh-ca-key is provided");
  }
  // The comparison is exact, so "NFTABLES" is refused; an empty mode passes.
  if (!c.firewall_mode.empty() && c.firewall_mode != "off" && c.firewall_mode != "iptables" &&
      c.firewall_mode != "nftables") {
    errs.push_back(fmt::format("invalid firewall mode: {} (must be off, iptables, or nftables)", c.firewall_mode));
  }
  // The relay needs at least 1 for each limit, but 0 is accepted for the coordinator below, and
  // other services skip both blocks.
  if (relay) {
    if (c.relay_rate_limit < 1) errs.push_back("relay rate limit must be positive");
    if (c.relay_rate_burst < 1) errs.push_back("relay rate burst must be positive");
    if (c.relay_max_conns < 1) errs.push_back("relay max connections must be at least 1");
  }
  if (coordinator) {
    if (c.relay_rate_limit < 0) errs.push_back("rate limit cannot be negative");
    if (c.relay_rate_burst < 0) errs.push_back("rate burst cannot be negative");
    if (c.relay_max_conns < 0) errs.push_back("max connections cannot be negative");
  }
  if (c.bootstrap_token_ttl.count() < 0) errs.push_back("bootstrap token TTL cannot be negative");
  if (c.firewall_poll.count() < 0) errs.push_back("firewall poll interval cannot be negative");
  addr_rule(c.quic_peer_addr, "QUIC peer address");
  if (!c.quic_peer_addr.empty() && TrimSpace(c.quic_peer_id).empty()) {
    errs.push_back(
        "QUICPeerAddr is set but QUICPeerID is empty — static peer mode requires the expected peer node ID "
        "(Finding 3 deep audit). Set QUICPeerID or migrate to dynamic peer discovery.");
  }
  addr_rule(c.magic_dns_addr, "MagicDNS address");
  if (!TrimSpace(c.magic_dns_doh_addr).empty() && !IsLoopbackDoHAddr(c.magic_dns_doh_addr)) {
    errs.push_back(fmt::format("invalid MagicDNS DoH address: {} (must be loopback host:port, e.g. 127.0.0.1:8853)",
                               c.magic_dns_doh_addr));
  }
  if (!TrimSpace(c.magic_dns_upstreams).empty()) {
    for (const std::string& piece : Split(c.magic_dns_upstreams, ",")) {
      std::string_view item = TrimSpace(piece);
      if (item.empty()) continue;
      if (!IsValidDNSUpstream(item)) errs.push_back(fmt::format("invalid MagicDNS upstream: {} (must be host:port)", item));
    }
  }
  if (auto proxies = http::TrustedProxies::Parse(c.trusted_proxies); !proxies) {
    errs.push_back(proxies.error().message() + " (trusted-proxies takes IP addresses and CIDR networks)");
  }
  addr_rule(c.acme_http_addr, "ACME HTTP address");
  addr_rule(c.management_https_listen, "management HTTPS address");
  addr_rule(c.management_http_redirect_listen, "management HTTP address");
  if (c.rate_limit_rpm < 0) errs.push_back(fmt::format("rate limit RPM cannot be negative: {}", c.rate_limit_rpm));
  if (c.rate_limit_burst < 0) errs.push_back(fmt::format("rate limit burst cannot be negative: {}", c.rate_limit_burst));
  if (c.rate_limit_auth_rpm < 0) {
    errs.push_back(fmt::format("auth rate limit RPM cannot be negative: {}", c.rate_limit_auth_rpm));
  }
  if (c.rate_limit_auth_burst < 0) {
    errs.push_back(fmt::format("auth rate limit burst cannot be negative: {}", c.rate_limit_auth_burst));
  }
  if (!c.acme_domains.empty() && c.acme_email.empty()) {
    errs.push_back("ACME email is required when ACME domains are specified");
  }
  if (dashboard) {
    // An empty listen address fails this too, so a dashboard without one gets two lines.
    if (!IsLoopbackAddr(c.listen_addr)) {
      errs.push_back("dashboard must bind to a loopback address; publish it through velnor-ingress");
    }
    if (!c.management_https_listen.empty() || !c.management_http_redirect_listen.empty() ||
        !c.management_public_host.empty()) {
      errs.push_back("dashboard native management gateway has been removed; publish dashboard through velnor-ingress");
    }
    if (!c.acme_domains.empty() || !c.acme_email.empty()) {
      errs.push_back("dashboard ACME is not supported; TLS must terminate at velnor-ingress");
    }
  }
  // Exactly 168 hours passes; one nanosecond more does not.
  if (c.bootstrap_token_ttl > Duration::Hours(168)) {
    errs.push_back("bootstrap token TTL should not exceed 7 days (168h)");
  }
  if (agent) {
    if (c.enrollment_token.empty() && c.identity_path.empty()) {
      errs.push_back("agent requires either enrollment token or existing identity");
    }
    // Trimming and lower-casing let " HOST " pass, in contrast to the exact match on firewall
    // mode.
    if (!c.agent_runtime_mode.empty() && AsciiLower(TrimSpace(c.agent_runtime_mode)) != "host") {
      errs.push_back("agent runtime mode must be host");
    }
  }
  if (errs.empty()) return Ok();
  // The heading supplies the first bullet and Join the rest, so one error and several share the
  // same layout.
  return Fail("configuration validation failed:\n  - " + Join(errs, "\n  - "));
}

}  // namespace velnor::core
