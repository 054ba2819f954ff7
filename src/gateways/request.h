// What every handler of the "/v1/network-resources" family shares: the one
// strict body decoder, the answers and error bodies, the pairing and
// gateway paths, the bearer values of routers, the gateway token check and
// the event detail texts.
//
// Errors are {"code", "error", "message"}; answers are one JSON value and a
// line feed, "application/json". All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/http.h"
#include "core/http_json.h"
#include "core/log.h"
#include "types/exit_route.h"
#include "types/site_gateway.h"

namespace velnor::gateways {

inline constexpr int64_t kMaxBodyBytes = 1 << 20;

// Decodes the body (at most 1 MiB) as one JSON value of T: members matched
// without regard to case, a member T does not declare refused (also inside
// nested records), anything after the value not read. Returns the reason
// for a body that does not decode.
template <typename T>
Status DecodeStrict(core::http::Request& r, T& out) {
  auto text = r.body ? core::http::ReadAll(r.body.get(), kMaxBodyBytes) : Result<std::string>(std::string());
  if (!text) return Fail(text.error());
  json::DecodeOptions opt;
  opt.disallow_unknown_fields = true;
  return json::Decode(*text, out, opt);
}

// DecodeStrict, answering 400 INVALID_JSON "invalid json" itself on failure.
template <typename T>
bool DecodeNetworkResourcesJSON(core::http::ResponseWriter& w, core::http::Request& r, T& out) {
  if (DecodeStrict(r, out)) return true;
  core::httpjson::SendCodedError(w, 400, "invalid json", "INVALID_JSON");
  return false;
}

template <typename T>
void WriteNetworkResourcesJSON(core::http::ResponseWriter& w, int status, const T& value) {
  auto body = json::Encode(value);
  if (!body) return core::httpjson::SendCodedError(w, 500, "internal server error", "INTERNAL_ERROR");
  core::http::WriteJSONText(w, status, *body);
}

// The refusal with its own status and code; 503 carries "Retry-After". A
// 500 "SITE_GATEWAY_ERROR" may hold a database's text: that goes to the
// log, and the answer says only that the store failed.
void WriteNetworkResourceStoreError(core::http::ResponseWriter& w, const types::SiteGatewayOpError& err,
                                    core::StructuredLogger* logger);
// 405 METHOD_NOT_ALLOWED with "Allow".
void WriteMethodNotAllowed(core::http::ResponseWriter& w, std::string_view allow);

// "/v1/network-resources/gateway-pairings/{id}" (action "") and
// ".../{id}/claim" (action "claim"); nullopt for anything else.
struct PairingPath {
  std::string pairing_id;
  std::string action;
};
std::optional<PairingPath> NetworkResourcesPairingPath(std::string_view path);
// The id of "/v1/network-resources/gateways/{id}/{suffix}" (exactly two
// segments, the second equal to suffix, the id trimmed and not blank).
std::optional<std::string> NetworkResourcesGatewayPathID(std::string_view path, std::string_view suffix);
// The id of "/v1/network-resources/gateways/{id}" (one segment).
std::optional<std::string> NetworkResourcesGatewayItemPathID(std::string_view path);

// The id of "/v1/network-resources/resources/{id}" (slashes trimmed, no
// inner slash).
std::optional<std::string> NetworkResourcesResourcePathID(std::string_view path);

// The trimmed value of "Authorization: Bearer ..." (scheme in any case);
// "" when there is none.
std::string RouterGatewayPairingBearerSecret(const core::http::Request& r);
// The same read as a token entry "scopes:secret": what follows the first
// colon when that is not blank, else the whole value.
std::string RouterGatewayBearerSecret(const core::http::Request& r);

// Detail texts of the operator events.
std::string NetworkGatewayAuditDetail(const types::RouterGateway& g);
std::string NetworkGatewayStatusAuditDetail(const types::RouterGatewayPolicyStatus& s);
std::string NetworkResourceAuditDetail(const types::LANResourceSummary& r);
std::string RouterExitAccessAuditDetail(const types::RouterExitAccessResponse& d);
std::string RouterExitStatusAuditDetail(const types::RouterExitPolicyStatus& s);

}  // namespace velnor::gateways
