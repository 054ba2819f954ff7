/*
 * Sorts requests into the classes that WAF decisions depend on: who the client is, whether it
 * counts as internal, and which paths, transfers and bodies get special treatment. The path
 * classifiers are plain comparisons on the request. The trusted-internal test has shared state
 * behind it: it goes from the peer address to the TLS chain to a presented credential, and only
 * then runs the process-wide check under a shared lock. Until SetInternalCredentialCheck has
 * installed a check, a credential alone earns no trust.
 */
#include "waf/request_classes.h"

#include <array>

#include "auth/identity.h"
#include "base/hostport.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "types/ip.h"

namespace velnor::waf {
namespace {

// The installed check, read by every request, written once at start-up.
struct InstalledCheck {
  SharedMutex mu;
  CredentialCheck check GUARDED_BY(mu);
};
InstalledCheck& Installed() {
  // Never deleted, so a request still running while the process exits finds it intact.
  static InstalledCheck* c = new InstalledCheck();
  return *c;
}

std::string TrimLower(std::string_view s) { return AsciiLower(TrimSpace(s)); }

// RemoteAddrHost(remote_addr) is exactly "127.0.0.1" or "::1", decided on
// the parsed address instead of its text: every scored request asks, and
// writing the text out (with the header copies below) took a quarter of
// the scoring's time. A zone is never written bare, and IPv4-mapped
// 127.0.0.1 is written as the dotted quad.
bool PeerIsLocalHost(std::string_view remote_addr) {
  std::string_view h = TrimSpace(HostViewWithoutPort(TrimSpace(remote_addr)));
  // A dotted quad has one text per address (inet_pton takes no leading
  // zeros), so only IPv6 text needs the parser.
  if (h.find(':') == std::string_view::npos) return h == "127.0.0.1";
  if (h.find('%') != std::string_view::npos) return false;
  auto ip = ParseIP(h);
  if (!ip) return false;
  const auto& b = ip->bytes;
  if (ip->v4) return b[12] == 127 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kOne;
}

}  // namespace

std::string GetClientIP(const core::http::Request& r) { return auth::ClientKey(r); }

std::string RemoteAddrHost(std::string_view remote_addr) { return auth::CanonicalClientAddress(remote_addr); }

bool ShouldTrustForwardedHeaders(std::string_view peer) { return auth::TrustsForwardingHeaders(peer); }

// Splits off brackets and zone, parses the rest and puts the zone back: "[fe80::1%eth0]" gives
// "fe80::1%eth0".
std::optional<std::string> CanonicalIPAddressString(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  std::string_view addr = t;
  std::string_view zone;
  if (auto pct = t.find('%'); pct != std::string_view::npos) {
    addr = t.substr(0, pct);
    zone = t.substr(pct);
  }
  auto ip = types::IP::Parse(addr);
  if (!ip || (!zone.empty() && (ip->Is4() || zone.size() < 2))) return std::nullopt;
  return ip->String() + std::string(zone);
}

void SetInternalCredentialCheck(CredentialCheck check) {
  InstalledCheck& c = Installed();
  // Waits for requests that are inside the old check, so none still runs it once this returns.
  WriterMutexLock lock(c.mu);
  c.check = std::move(check);
}

bool PresentsCredential(const core::http::Request& r) {
  // One walk over the request's few fields rather than four lookups: every
  // scored request asks. Each header counts by its first value.
  for (const auto& [name, values] : r.header.fields()) {
    if (values.empty()) continue;
    std::string_view n = name;
    const std::string& v = values.front();
    if (n == "X-Node-Token" || n == "X-Velnor-Relay-Secret") {
      if (!v.empty()) return true;
    } else if (n == "Authorization") {
      // The scheme is matched with its case and its space: "bearer x" does not count.
      if (v.starts_with("Bearer ") || v.starts_with("Basic ")) return true;
    } else if (n == "Cookie") {
      // A substring test can also hit another cookie's text; that costs one run of the check and
      // grants nothing by itself.
      if (v.find("velnor_session") != std::string::npos) return true;
    }
  }
  return false;
}

bool IsTrustedInternalRequest(const core::http::Request& r) {
  if (PeerIsLocalHost(r.remote_addr)) return true;
  // The server verifies every presented chain against its client CA.
  if (r.tls && !r.tls->peer_certificates.empty()) return true;
  if (!PresentsCredential(r)) return false;
  InstalledCheck& c = Installed();
  ReaderMutexLock lock(c.mu);
  // Calling an empty std::function would throw, hence the first test. The check runs with the lock
  // held, so it must not call SetInternalCredentialCheck, which would wait for this reader
  // forever.
  return c.check && c.check(r);
}

bool IsCoordinatorEnrollmentRequest(const core::http::Request& r) {
  return r.method == "POST" && EqualFoldAscii(TrimSpace(r.path), "/v1/enroll");
}

bool IsCoordinatorHeartbeatRequest(const core::http::Request& r) {
  return r.method == "POST" && EqualFoldAscii(TrimSpace(r.path), "/v1/heartbeat");
}

// Accepts GET or HEAD of "/x.git/info/refs" with a known service, and a POST whose path and
// content type name the same service. An upload-pack path with a receive-pack type is refused.
bool IsGitSmartHTTPTransport(const core::http::Request& r) {
  std::string path = TrimLower(r.path);
  if (path.find(".git/") == std::string::npos) return false;
  if (r.method == "GET" || r.method == "HEAD") {
    if (!path.ends_with(".git/info/refs")) return false;
    std::string service = TrimLower(r.QueryValue("service"));
    return service == "git-upload-pack" || service == "git-receive-pack";
  }
  if (r.method == "POST") {
    std::string ct = TrimLower(r.header.Get("Content-Type"));
    // Parameters such as "; charset=utf-8" are cut off before the exact comparison.
    if (auto semi = ct.find(';'); semi != std::string::npos) ct = std::string(TrimSpace(ct.substr(0, semi)));
    if (path.ends_with(".git/git-receive-pack")) return ct == "application/x-git-receive-pack-request";
    if (path.ends_with(".git/git-upload-pack")) return ct == "application/x-git-upload-pack-request";
  }
  return false;
}

bool IsCoordinatorInternalAPIPath(std::string_view path) {
  // The size must equal the number of entries: a spare slot would be an empty view, which an empty
  // path would match.
  static constexpr std::array<std::string_view, 18> kPaths = {
      "/v1/acls/sync",
      "/v1/heartbeat",
      "/v1/ingress/config",
      "/v1/ingress/status",
      "/v1/relay/register",
      "/v1/relay/heartbeat",
      "/v1/ingress/services",
      "/v1/relay/cert-renew",
      "/v1/waf/blocks/ingest",
      "/v1/firewall-rules/sync",
      "/v1/agent/reassign-relay",
      "/v1/firewall/mesh/observe",
      "/v1/agent/ingress-services",
      "/v1/ingress/config/summary",
      "/v1/waf/audit-events/ingest",
      "/v1/ingress/protection/state",
      "/v1/waf/pressure/events/ingest",
      "/v1/ingress/certificates/report",
  };
  std::string p = TrimLower(path);
  for (std::string_view k : kPaths) {
    if (p == k) return true;
  }
  return p.starts_with("/v1/ingress/services/");
}

bool IsStaticAsset(std::string_view path) {
  // A spare slot here would be an empty view, and every path ends with that.
  static constexpr std::array<std::string_view, 13> kExtensions = {
      ".css", ".js", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".woff", ".woff2", ".ttf", ".eot", ".map"};
  std::string p = AsciiLower(path);
  for (std::string_view ext : kExtensions) {
    if (p.ends_with(ext)) return true;
  }
  return false;
}

bool IsMonitoringPath(std::string_view path) {
  std::string p = TrimLower(path);
  return p == "/livez" || p == "/health" || p == "/readyz" || p == "/healthz" || p == "/v1/auth/session" ||
         p == "/v1/auth/session-versions";
}

// The path is compared as it stands, neither trimmed nor lower-cased.
bool BodyExemptFromInspection(const core::http::Request& r) {
  std::string_view p = r.path;
  if (p == "/v1/waf/rules" || p.starts_with("/v1/waf/rules/")) return true;
  constexpr std::string_view kSessions = "/v1/remote-access/ssh/sessions/", kInput = "/input";
  // Besides demanding a non-empty id, this keeps the subtraction below from wrapping:
  // "/v1/remote-access/ssh/sessions/input" meets both prefix and suffix by sharing one slash.
  if (r.method != "POST" || p.size() <= kSessions.size() + kInput.size()) return false;
  if (!p.starts_with(kSessions) || !p.ends_with(kInput)) return false;
  std::string_view id = p.substr(kSessions.size(), p.size() - kSessions.size() - kInput.size());
  return id.find('/') == std::string_view::npos;
}

bool IsLoopbackBypassRule(std::string_view rule_id) {
  return rule_id == "velnor.auth.host_poisoning" || rule_id == "velnor.ssrf.internal_services";
}

bool ShouldBypassPressureControl(const core::http::Request& r, bool internal_bypass) {
  std::string p = TrimLower(r.path);
  if (p.starts_with("/v1/waf/") || p == "/v1/auth/session") return true;
  if (p.starts_with("/v1/monitoring") || p.starts_with("/v1/database") || p.starts_with("/v1/settings")) return true;
  return internal_bypass && IsCoordinatorInternalAPIPath(p);
}

}  // namespace velnor::waf
