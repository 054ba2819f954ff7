/*
 * Turns request paths and Authorization headers into ids and secrets, writes the error answers,
 * and builds one-line event details for the gateway handlers. The path readers cut a fixed prefix,
 * trim outer slashes and accept a fixed number of segments, answering nullopt otherwise. The
 * router bearer reader builds on the pairing one and drops the part before the first colon. No
 * state is kept between calls, and what is read from a request comes back as owned strings that
 * outlive it.
 */
#include "gateways/request.h"

#include "base/strings.h"

namespace velnor::gateways {

namespace {

constexpr std::string_view kPairingsPrefix = "/v1/network-resources/gateway-pairings/";
constexpr std::string_view kGatewaysPrefix = "/v1/network-resources/gateways/";

// Strips whole runs of slashes at both ends, so "/p-1//" gives "p-1" and "//" gives an empty view.
// The result points into the caller's text and must not outlive it.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string Joined(const std::vector<std::string>& v) { return Join(v, ","); }

}  // namespace

void WriteNetworkResourceStoreError(core::http::ResponseWriter& w, const types::SiteGatewayOpError& err,
                                    core::StructuredLogger* logger) {
  // Headers go in before SendCodedError, which sends the answer.
  if (err.status == 503) w.header().Set("Retry-After", std::string(core::httpjson::kStoreRetryAfterSeconds));
  // The code decides here, not the status: this branch answers 500 whatever err.status holds.
  if (err.code == "SITE_GATEWAY_ERROR") {
    // Without a logger the detail is dropped, and the client still gets the generic text.
    if (logger != nullptr) logger->Warn("site_gateway_store_error", {{"error", err.message}});
    return core::httpjson::SendCodedError(w, 500, "site gateway store error", err.code);
  }
  core::httpjson::SendCodedError(w, err.status, err.message, err.code);
}

void WriteMethodNotAllowed(core::http::ResponseWriter& w, std::string_view allow) {
  w.header().Set("Allow", std::string(allow));
  core::httpjson::SendCodedError(w, 405, "method not allowed", "METHOD_NOT_ALLOWED");
}

std::optional<PairingPath> NetworkResourcesPairingPath(std::string_view path) {
  if (!path.starts_with(kPairingsPrefix)) return std::nullopt;
  // For ".../p-1/claim/" this leaves "p-1/claim", which splits into the id and the action.
  std::string_view rest = TrimSlashes(path.substr(kPairingsPrefix.size()));
  if (rest.empty()) return std::nullopt;
  std::vector<std::string> parts = Split(rest, "/");
  PairingPath p;
  if (parts.size() == 1) {
    p.pairing_id = std::string(TrimSpace(parts[0]));
  } else if (parts.size() == 2 && TrimSpace(parts[1]) == "claim") {
    p.pairing_id = std::string(TrimSpace(parts[0]));
    p.action = "claim";
  } else {
    return std::nullopt;
  }
  // One check covers both shapes: in " /claim" the id segment is only a space and trims to
  // nothing.
  if (p.pairing_id.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> NetworkResourcesGatewayPathID(std::string_view path, std::string_view suffix) {
  // The prefix is optional: a bare "gw-1/policy" with suffix "policy" also yields "gw-1".
  if (path.starts_with(kGatewaysPrefix)) path.remove_prefix(kGatewaysPrefix.size());
  std::vector<std::string> parts = Split(TrimSlashes(path), "/");
  if (parts.size() != 2 || parts[1] != suffix) return std::nullopt;
  std::string id(TrimSpace(parts[0]));
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> NetworkResourcesGatewayItemPathID(std::string_view path) {
  if (path.starts_with(kGatewaysPrefix)) path.remove_prefix(kGatewaysPrefix.size());
  std::string_view id = TrimSlashes(path);
  // An inner slash means a longer route; without this test "gw-1/policy" would be taken as an id.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> NetworkResourcesResourcePathID(std::string_view path) {
  constexpr std::string_view kResourcesPrefix = "/v1/network-resources/resources/";
  if (path.starts_with(kResourcesPrefix)) path.remove_prefix(kResourcesPrefix.size());
  std::string_view id = TrimSlashes(path);
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::string RouterGatewayPairingBearerSecret(const core::http::Request& r) {
  std::string value = r.header.Get("Authorization");
  // h is a view into value, so value has to stay alive until the secret is copied out.
  std::string_view h = TrimSpace(value);
  // Seven is the length of "Bearer " with its space. A header holding just the scheme trims to six
  // characters and ends here, before substr(7) could run past the end.
  if (h.size() < 7 || !EqualFoldAscii(h.substr(0, 7), "Bearer ")) return "";
  return std::string(TrimSpace(h.substr(7)));
}

std::string RouterGatewayBearerSecret(const core::http::Request& r) {
  std::string v = RouterGatewayPairingBearerSecret(r);
  size_t colon = v.find(':');
  if (colon != std::string::npos) {
    std::string_view after = TrimSpace(std::string_view(v).substr(colon + 1));
    // With nothing after the colon, as in "whole:", the full value is kept as the secret.
    if (!after.empty()) return std::string(after);
  }
  return v;
}

std::string NetworkGatewayAuditDetail(const types::RouterGateway& g) {
  return "peer=" + g.linked_peer_id + " status=" + g.status + " networks=" + std::to_string(g.network_count) +
         " devices=" + std::to_string(g.device_count);
}

std::string NetworkGatewayStatusAuditDetail(const types::RouterGatewayPolicyStatus& s) {
  return "status=" + s.status + " desired_version=" + std::to_string(s.desired_policy_version) +
         " applied_version=" + std::to_string(s.applied_policy_version);
}

std::string NetworkResourceAuditDetail(const types::LANResourceSummary& r) {
  return "gateway=" + r.router_gateway_id + " network=" + r.network_id + " address=" + r.address +
         " protocol=" + r.protocol + " ports=" + Joined(r.ports) + " policies=" + Joined(r.policy_ids);
}

std::string RouterExitAccessAuditDetail(const types::RouterExitAccessResponse& d) {
  // The explicit std::string is needed because a literal plus the const char* from the conditional
  // would be pointer addition, which does not compile.
  return std::string("enabled=") + (d.enabled ? "true" : "false") + " version=" + std::to_string(d.policy_version) +
         " hash=" + d.policy_hash + " state=" + d.readiness.state + " exit=" + d.default_exit_peer_id;
}

std::string RouterExitStatusAuditDetail(const types::RouterExitPolicyStatus& s) {
  return "status=" + s.status + " mode=" + s.mode + " desired_version=" + std::to_string(s.desired_policy_version) +
         " applied_version=" + std::to_string(s.applied_policy_version) + " exit=" + s.active_exit_peer_id;
}

}  // namespace velnor::gateways
