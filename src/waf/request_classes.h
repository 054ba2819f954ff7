// The client address every WAF decision is keyed by, and the request
// classes that shape those decisions: what skips the WAF, what skips
// abuse-pressure scoring, what counts as the coordinator's own components
// or an authenticated client, what is a monitoring probe. Pure functions
// of the request, apart from the process-wide credential check; all are
// safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"

namespace velnor::waf {

// The client address: the process-wide client-address function that every
// other consumer uses too (auth::ClientKey), so throttles, bans, fail2ban
// lines and the WAF agree on who a client is.
std::string GetClientIP(const core::http::Request& r);
// The direct peer: the remote address without its port, in canonical form
// when it is an address, else the trimmed text.
std::string RemoteAddrHost(std::string_view remote_addr);
// Whether the direct peer's forwarding headers are believed: it is one of
// the configured trusted proxies (auth::TrustsForwardingHeaders).
bool ShouldTrustForwardedHeaders(std::string_view peer);
// The canonical form of an address (brackets dropped, IPv4-mapped
// unmapped, RFC 5952 for IPv6, zone kept), or nullopt for any other text.
std::optional<std::string> CanonicalIPAddressString(std::string_view text);

// The credential check of the trusted-internal class: accepts a request
// exactly when request authentication would accept its credential. It
// must not answer the request, record a login or change a session.
using CredentialCheck = std::function<bool(const core::http::Request&)>;
// Installs check process-wide (an empty function removes it). Safe from
// any thread; requests read it under a shared lock.
void SetInternalCredentialCheck(CredentialCheck check);

// Whether r comes from the coordinator's own components or an
// authenticated client: the direct peer is exactly 127.0.0.1 or ::1; or a
// verified TLS client certificate; or a presented credential that the
// installed check accepts. The check runs at most once per call.
bool IsTrustedInternalRequest(const core::http::Request& r);
// IsTrustedInternalRequest of one request, computed on first use and then
// remembered, so the credential check runs at most once per request. Used
// by one thread; r must outlive it.
class TrustedInternal {
 public:
  explicit TrustedInternal(const core::http::Request& r) : r_(r) {}
  bool Get() {
    if (!value_) value_ = IsTrustedInternalRequest(r_);
    return *value_;
  }

 private:
  const core::http::Request& r_;
  std::optional<bool> value_;
};

// Whether r presents a credential that the check may confirm.
bool PresentsCredential(const core::http::Request& r);

// Exact method "POST" and the trimmed path "/v1/enroll" or "/v1/heartbeat"
// (any case).
bool IsCoordinatorEnrollmentRequest(const core::http::Request& r);
bool IsCoordinatorHeartbeatRequest(const core::http::Request& r);
// A git smart-HTTP transfer (refs advertisement or pack exchange).
bool IsGitSmartHTTPTransport(const core::http::Request& r);
// One of the agent, relay and ingress paths the coordinator's own
// components use (trimmed, any case).
bool IsCoordinatorInternalAPIPath(std::string_view path);
// The path (lower-cased, not trimmed) ends in a static-asset extension.
bool IsStaticAsset(std::string_view path);
// A health, readiness or session probe path (trimmed, any case).
bool IsMonitoringPath(std::string_view path);
// Requests whose body no rule sees (their path, query and headers are
// inspected as ever): an operator's keystrokes to a browser-SSH session
// (POST "/v1/remote-access/ssh/sessions/{id}/input") and the WAF's own
// rule definitions ("/v1/waf/rules" and below), whose texts are shell
// commands and attack patterns by their nature. Both are behind
// authentication.
bool BodyExemptFromInspection(const core::http::Request& r);
// The two rules a loopback client is exempt from.
bool IsLoopbackBypassRule(std::string_view rule_id);

// Exempt from abuse-pressure scoring: WAF management, the session probe,
// monitoring, database and settings paths, and (with the internal bypass)
// the internal API paths.
bool ShouldBypassPressureControl(const core::http::Request& r, bool internal_bypass);

}  // namespace velnor::waf
