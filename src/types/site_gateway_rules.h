// The rules of router site gateways that the store and the handlers share:
// the frozen router contracts "site-gateway.pairing.v1" (pairing codes,
// setup ids, the pairing-secret hash) and "site-gateway.v1" (the canonical
// policy hash, apply and gateway statuses, LAN network prefixes, device
// addresses, stable inventory ids).
//
// Every function here is pure and safe from any thread. Refusals are
// SiteGatewayOpError values with the status and code the answer carries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "types/pairing.h"
#include "types/site_gateway.h"

namespace velnor::types {

inline constexpr std::string_view kSiteGatewayContractVersion = "site-gateway.v1";
inline constexpr std::string_view kRouterPolicyHashAlgorithm = "mesh-sha256-router-policy-resources-v1";
inline constexpr std::string_view kSiteGatewayTokenPrefix = "site-gateway:";
inline constexpr std::string_view kRouterGatewayTokenPrefix = "router-gateway:";
inline constexpr std::string_view kGatewayScopeInventoryWrite = "mesh:gateway:inventory:write";
inline constexpr std::string_view kGatewayScopePolicyRead = "mesh:gateway:policy:read";
inline constexpr std::string_view kGatewayScopeExitRead = "mesh:gateway:exit:read";
inline constexpr std::string_view kGatewayScopeStatusWrite = "mesh:gateway:status:write";
// The three characters before the hex of a gateway credential's secret.
inline constexpr std::string_view kRouterGatewayCredentialPrefix = "gw_";

// The four scopes of a claimed credential, in their order.
std::vector<std::string> RouterGatewayCredentialScopes();

template <typename T>
using SiteGatewayResult = std::expected<T, SiteGatewayOpError>;
inline std::unexpected<SiteGatewayOpError> Refuse(int status, std::string code, std::string message) {
  return std::unexpected<SiteGatewayOpError>(SiteGatewayOpError{status, std::move(code), std::move(message)});
}

// The first of the values that is not blank, trimmed ("" when all are).
template <typename... S>
std::string FirstNonEmpty(const S&... values) {
  std::string out;
  ((out.empty() ? (void)(out = std::string(TrimSpace(values))) : (void)0), ...);
  return out;
}

// ------------------------------------------------------------- pairing

// Trimmed and lower-cased; each run of characters other than a-z, 0-9,
// "-", "." and "_" one "-"; those three trimmed from both ends; at most 64
// bytes (the cut trimmed again at its end).
std::string NormalizeRouterGatewaySetupID(std::string_view text);
// "sha256:" + lower-case hex SHA-256 of the trimmed secret.
std::string HashRouterGatewayPairingSecret(std::string_view secret);
// The presented secret's hash against the stored one, in constant time;
// false when either is blank.
bool RouterGatewayPairingSecretMatches(std::string_view stored_hash, std::string_view secret);
// A pairing code: white space anywhere ignored, "vsgp_" then "sitegw_"
// each stripped once when present (case-sensitive), then the claim's JSON
// in base64url, unpadded or padded. The claim decodes leniently (names
// without case, unknown members ignored). Errors carry the answer's text:
// "pairing_code is required", "pairing_code is not valid base64url",
// "pairing_code payload is not valid JSON".
Result<RouterGatewayPairingClaim> DecodeRouterGatewayPairingCode(std::string_view code);
// The gateway id a claim pairs: its normalised "router_gateway_id", else
// the normalised "router-" + trimmed linked peer id.
std::string RouterGatewayIDForClaim(const RouterGatewayPairingClaim& claim);
// Trimmed: 1 to 96 of A-Z, a-z, 0-9, "-", "." and "_".
bool ValidPairingID(std::string_view id);
// Trimmed: blank, or at most 32 of the same characters.
bool ValidMeshInterface(std::string_view name);
// The public form: no secret hash, no creator, a blank contract as the
// pairing contract.
RouterGatewayPairingResponse RouterGatewayPairingResponseOf(const RouterGatewayPairing& p);
// The gateway id a credential's name binds (trimmed "site-gateway:" or
// "router-gateway:" + a non-blank id, returned trimmed); "" otherwise.
std::string RouterGatewayIDFromTokenName(std::string_view name);

// ------------------------------------------------------------- policy

// SHA-256 (lower-case hex) of the entries' canonical compact JSON: keys in
// field order, "ports" null for an entry without ports, the shared
// escapes ("<", ">", "&", U+2028, U+2029, controls; invalid UTF-8 as
// \ufffd). "[]" for no entry.
std::string HashRouterGatewayPolicy(const std::vector<RouterGatewayPolicyResource>& entries);
// The resource id, or "id:rule" when the resource has several rules (and
// the rule id is not blank).
std::string RouterPolicyResourceID(std::string_view resource_id, std::string_view rule_id, bool several);
// Trimmed and lower-cased: one of "stale", "active", "pending", "degraded",
// "rejected". Refusals: 400 ROUTER_GATEWAY_STATUS_REQUIRED (blank), 400
// INVALID_ROUTER_GATEWAY_STATUS.
SiteGatewayResult<std::string> NormalizePolicyApplyStatus(std::string_view status);

// ----------------------------------------------------------- inventory

// "disabled" when not enabled; "pending" for a blank status; else as
// NormalizePolicyApplyStatus (400 INVALID_ROUTER_GATEWAY_STATUS).
SiteGatewayResult<std::string> NormalizeRouterGatewayStatus(std::string_view status, bool enabled);
// The masked canonical prefix of a private LAN network (RFC 1918 or
// fc00::/7; an IPv4-mapped prefix judged private by its IPv4 address),
// outside the mesh ranges, at least /16 (IPv4) or /64 (IPv6; a mapped
// prefix counts as IPv6). Refusals, in this order, all 400:
// INVALID_ROUTER_GATEWAY_NETWORK, ROUTER_GATEWAY_NETWORK_NOT_PRIVATE,
// ROUTER_GATEWAY_NETWORK_IS_MESH, ROUTER_GATEWAY_NETWORK_TOO_BROAD.
SiteGatewayResult<std::string> ValidateRouterGatewayNetworkCIDR(std::string_view text);
// The private, non-mesh IP addresses of texts (trimmed), canonical, without
// repeats, in first-seen order; the others dropped.
std::vector<std::string> NormalizePrivateNonMeshAddresses(const std::vector<std::string>& texts);
// prefix + "-" + the first 12 hex digits of SHA-256 over each value trimmed
// and followed by a NUL byte.
std::string StableGatewayInventoryID(std::string_view prefix, const std::vector<std::string>& values);
// A report's networks for gateway_id (trimmed): prefixes masked, ids,
// names and statuses filled, later repeats of an id dropped, sorted by
// lower-cased name. The first refused prefix refuses them all.
SiteGatewayResult<std::vector<RouterGatewayNetwork>> NormalizeGatewayNetworks(
    std::string_view gateway_id, const std::vector<RouterGatewayNetwork>& networks, Time now);
// A report's devices kept in the normalised networks with at least one
// private non-mesh address, ids and statuses filled, later repeats of an
// id dropped, sorted by lower-cased host name.
std::vector<RouterGatewayDevice> NormalizeGatewayDevices(std::string_view gateway_id,
                                                         const std::vector<RouterGatewayDevice>& devices,
                                                         const std::vector<RouterGatewayNetwork>& networks);

// ---------------------------------------------------------- LAN resources

// Trimmed and lower-cased: "" and "tcp" give "tcp"; "udp", "http" and
// "https" stay; "" for anything else.
std::string NormalizeLANResourceProtocol(std::string_view s);
// The canonical text of a private, non-mesh target address inside the
// network's prefix. Refusals, in this order, all 400:
// INVALID_TARGET_ADDRESS, TARGET_ADDRESS_NOT_PRIVATE,
// TARGET_ADDRESS_IS_MESH, TARGET_ADDRESS_OUTSIDE_NETWORK (also for a
// network prefix that fails the gateway network rules).
SiteGatewayResult<std::string> ValidateLANResourceAddress(std::string_view target, std::string_view network_cidr);
// Whether an entry of a gateway's rejected list names the resource: equal
// to its trimmed id, or that id followed by ":".
bool SiteGatewayResourceRejected(const std::vector<std::string>& rejected, std::string_view resource_id);

// The overview's starting record: nothing enabled, "disabled", the
// candidates, empty lists stamped now.
LANResourcesOverview EmptyLANResourcesOverview(Time now, const std::vector<LANRouterCandidate>& candidates);

}  // namespace velnor::types
