// Site-gateway pairing. A router shows a pairing code carrying its claim;
// an operator submits it and the coordinator stores an approved pairing with
// the hash of the pairing secret; the router then claims a gateway
// credential (an API token bound to the gateway) with that secret. The plain
// pairing secret exists only in the router's claim, and the credential's
// plain token only in the claim response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// The contract_version members below start empty, so a record that is to carry this version needs
// it assigned.
inline constexpr std::string_view kRouterGatewayPairingContractVersion = "site-gateway.pairing.v1";

// Pairing states.
inline constexpr std::string_view kPairingStatusApproved = "approved";  // waiting for the claim
// The state strings are stored and sent as they stand; changing one would leave stored pairings in
// a state that no constant matches.
inline constexpr std::string_view kPairingStatusClaimed = "claimed";
// The state is text held beside expires_at, and the record does not link them: passing the time
// does not by itself change the status.
inline constexpr std::string_view kPairingStatusExpired = "expired";
inline constexpr std::string_view kPairingStatusRevoked = "revoked";

// A pairing as stored (site-gateway state document, exported snapshot).
struct RouterGatewayPairing {
  std::string contract_version;
  // The claim carries the same id, which is how a router's claim is matched to its stored pairing.
  std::string pairing_id;
  // Derived from the claim's pairing_secret. This record's JSON includes it, so API replies go
  // through RouterGatewayPairingResponse instead.
  std::string pairing_secret_hash;
  std::string router_gateway_id;
  std::string name;
  std::string linked_peer_id;
  std::string coordinator_id;
  std::string mesh_interface;
  std::string mesh_ipv4;
  std::string mesh_ipv6;
  std::string product;
  std::string router_version;
  std::string router_instance_id;
  std::string mesh_integration_version;
  std::string build_commit;
  std::string router_claim_public_key;
  // Starts empty rather than approved, so the code that creates a pairing has to set it.
  std::string status;  // one of the kPairingStatus* values
  std::string status_message;
  // Id and name stand in for the credential here; its plain token has no member in this record.
  // Both keys are absent from the JSON while empty.
  std::string credential_token_id;
  std::string credential_token_name;
  std::string created_by;
  Time created_at;
  Time approved_at;
  // A plain Time, not an optional, and its key is not omitted: a pairing still waiting for its
  // claim carries the zero time, which readers have to take as not reached.
  Time claimed_at;
  // The limit of the pairing itself; the credential has its own expires_at in
  // RouterGatewaySetupCredentials.
  Time expires_at;
  Time updated_at;
};
// These keys are the format of stored documents and snapshots. Renaming a member is harmless, but
// changing a key means that values already stored under the old one no longer match.
VELNOR_JSON_SHARED(RouterGatewayPairing,
            F("contract_version", &RouterGatewayPairing::contract_version),
            F("pairing_id", &RouterGatewayPairing::pairing_id),
            F("pairing_secret_hash", &RouterGatewayPairing::pairing_secret_hash),
            F("router_gateway_id", &RouterGatewayPairing::router_gateway_id),
            F("name", &RouterGatewayPairing::name),
            F("linked_peer_id", &RouterGatewayPairing::linked_peer_id),
            F("coordinator_id", &RouterGatewayPairing::coordinator_id, kOmitEmpty),
            F("mesh_interface", &RouterGatewayPairing::mesh_interface, kOmitEmpty),
            F("mesh_ipv4", &RouterGatewayPairing::mesh_ipv4, kOmitEmpty),
            F("mesh_ipv6", &RouterGatewayPairing::mesh_ipv6, kOmitEmpty),
            F("product", &RouterGatewayPairing::product, kOmitEmpty),
            F("router_version", &RouterGatewayPairing::router_version, kOmitEmpty),
            F("router_instance_id", &RouterGatewayPairing::router_instance_id, kOmitEmpty),
            F("mesh_integration_version", &RouterGatewayPairing::mesh_integration_version, kOmitEmpty),
            F("build_commit", &RouterGatewayPairing::build_commit, kOmitEmpty),
            F("router_claim_public_key", &RouterGatewayPairing::router_claim_public_key, kOmitEmpty),
            F("status", &RouterGatewayPairing::status),
            F("status_message", &RouterGatewayPairing::status_message, kOmitEmpty),
            F("credential_token_id", &RouterGatewayPairing::credential_token_id, kOmitEmpty),
            F("credential_token_name", &RouterGatewayPairing::credential_token_name, kOmitEmpty),
            F("created_by", &RouterGatewayPairing::created_by, kOmitEmpty),
            F("created_at", &RouterGatewayPairing::created_at),
            F("approved_at", &RouterGatewayPairing::approved_at),
            F("claimed_at", &RouterGatewayPairing::claimed_at),
            F("expires_at", &RouterGatewayPairing::expires_at),
            F("updated_at", &RouterGatewayPairing::updated_at))

// The claim a router presents (inside its pairing code, and to finish the
// pairing).
struct RouterGatewayPairingClaim {
  std::string contract_version;
  std::string pairing_id;
  // Serialising a filled claim writes the secret in plain. Once the member is cleared, the key
  // disappears altogether.
  std::string pairing_secret;  // plain
  // May be missing from a claim, although the stored pairing writes its key in every case; the
  // same holds for name.
  std::string router_gateway_id;
  std::string name;
  std::string linked_peer_id;
  std::string coordinator_id;
  std::string mesh_interface;
  std::string mesh_ipv4;
  std::string mesh_ipv6;
  std::string product;
  std::string router_version;
  std::string router_instance_id;
  std::string mesh_integration_version;
  std::string build_commit;
  std::string router_claim_public_key;
  Time created_at;
  // The claim has just a creation and an expiry time; approval, claiming and updates are recorded
  // in the stored pairing.
  Time expires_at;
};
// A claim with only pairing_id "p1" set still writes five keys: an empty contract_version,
// pairing_id, an empty linked_peer_id and the two times. The rest are omitted.
VELNOR_JSON_SHARED(RouterGatewayPairingClaim,
            F("contract_version", &RouterGatewayPairingClaim::contract_version),
            F("pairing_id", &RouterGatewayPairingClaim::pairing_id),
            F("pairing_secret", &RouterGatewayPairingClaim::pairing_secret, kOmitEmpty),
            F("router_gateway_id", &RouterGatewayPairingClaim::router_gateway_id, kOmitEmpty),
            F("name", &RouterGatewayPairingClaim::name, kOmitEmpty),
            F("linked_peer_id", &RouterGatewayPairingClaim::linked_peer_id),
            F("coordinator_id", &RouterGatewayPairingClaim::coordinator_id, kOmitEmpty),
            F("mesh_interface", &RouterGatewayPairingClaim::mesh_interface, kOmitEmpty),
            F("mesh_ipv4", &RouterGatewayPairingClaim::mesh_ipv4, kOmitEmpty),
            F("mesh_ipv6", &RouterGatewayPairingClaim::mesh_ipv6, kOmitEmpty),
            F("product", &RouterGatewayPairingClaim::product, kOmitEmpty),
            F("router_version", &RouterGatewayPairingClaim::router_version, kOmitEmpty),
            F("router_instance_id", &RouterGatewayPairingClaim::router_instance_id, kOmitEmpty),
            F("mesh_integration_version", &RouterGatewayPairingClaim::mesh_integration_version, kOmitEmpty),
            F("build_commit", &RouterGatewayPairingClaim::build_commit, kOmitEmpty),
            F("router_claim_public_key", &RouterGatewayPairingClaim::router_claim_public_key, kOmitEmpty),
            F("created_at", &RouterGatewayPairingClaim::created_at),
            F("expires_at", &RouterGatewayPairingClaim::expires_at))

// A pairing as the API returns it: no secret hash and no creator.
struct RouterGatewayPairingResponse {
  // The members repeat those of RouterGatewayPairing by hand, so a field added there reaches API
  // clients only when it is also added here and to the list below. That makes exposing a new field
  // a deliberate step.
  std::string contract_version;
  std::string pairing_id;
  std::string router_gateway_id;
  std::string name;
  std::string linked_peer_id;
  std::string coordinator_id;
  std::string mesh_interface;
  std::string mesh_ipv4;
  std::string mesh_ipv6;
  std::string product;
  std::string router_version;
  std::string router_instance_id;
  std::string mesh_integration_version;
  std::string build_commit;
  std::string router_claim_public_key;
  std::string status;
  std::string status_message;
  // The token's id and name may be shown, since neither is the token itself.
  std::string credential_token_id;
  std::string credential_token_name;
  Time created_at;
  Time approved_at;
  // Clients see the zero time here until the router has claimed.
  Time claimed_at;
  Time expires_at;
  Time updated_at;
};
// Order and omission rules match the stored record's list, so the two JSON forms differ only in
// pairing_secret_hash and created_by. Keep both lists in step when changing a rule.
VELNOR_JSON_SHARED(RouterGatewayPairingResponse,
            F("contract_version", &RouterGatewayPairingResponse::contract_version),
            F("pairing_id", &RouterGatewayPairingResponse::pairing_id),
            F("router_gateway_id", &RouterGatewayPairingResponse::router_gateway_id),
            F("name", &RouterGatewayPairingResponse::name),
            F("linked_peer_id", &RouterGatewayPairingResponse::linked_peer_id),
            F("coordinator_id", &RouterGatewayPairingResponse::coordinator_id, kOmitEmpty),
            F("mesh_interface", &RouterGatewayPairingResponse::mesh_interface, kOmitEmpty),
            F("mesh_ipv4", &RouterGatewayPairingResponse::mesh_ipv4, kOmitEmpty),
            F("mesh_ipv6", &RouterGatewayPairingResponse::mesh_ipv6, kOmitEmpty),
            F("product", &RouterGatewayPairingResponse::product, kOmitEmpty),
            F("router_version", &RouterGatewayPairingResponse::router_version, kOmitEmpty),
            F("router_instance_id", &RouterGatewayPairingResponse::router_instance_id, kOmitEmpty),
            F("mesh_integration_version", &RouterGatewayPairingResponse::mesh_integration_version, kOmitEmpty),
            F("build_commit", &RouterGatewayPairingResponse::build_commit, kOmitEmpty),
            F("router_claim_public_key", &RouterGatewayPairingResponse::router_claim_public_key, kOmitEmpty),
            F("status", &RouterGatewayPairingResponse::status),
            F("status_message", &RouterGatewayPairingResponse::status_message, kOmitEmpty),
            F("credential_token_id", &RouterGatewayPairingResponse::credential_token_id, kOmitEmpty),
            F("credential_token_name", &RouterGatewayPairingResponse::credential_token_name, kOmitEmpty),
            F("created_at", &RouterGatewayPairingResponse::created_at),
            F("approved_at", &RouterGatewayPairingResponse::approved_at),
            F("claimed_at", &RouterGatewayPairingResponse::claimed_at),
            F("expires_at", &RouterGatewayPairingResponse::expires_at),
            F("updated_at", &RouterGatewayPairingResponse::updated_at))

// A gateway credential: an API token bound to the gateway. The plain token
// is handed over once.
struct RouterGatewaySetupCredentials {
  // Not omitted when empty, so a missing token would show as "token":"" rather than as an absent
  // key.
  std::string token;
  // The counterpart of the pairing's credential_token_id, by which the credential can be named
  // later without its plain text.
  std::string token_id;
  std::string token_name;
  // A plain Time that is written in every case, whereas the expiry in RouterGatewaySetupRequest
  // can be absent.
  Time expires_at;
};
VELNOR_JSON_SHARED(RouterGatewaySetupCredentials,
            F("token", &RouterGatewaySetupCredentials::token),
            F("token_id", &RouterGatewaySetupCredentials::token_id),
            F("token_name", &RouterGatewaySetupCredentials::token_name),
            F("expires_at", &RouterGatewaySetupCredentials::expires_at))

// Reply to a successful claim.
struct RouterGatewayPairingClaimResponse {
  RouterGatewayPairingResponse pairing;
  // This and the next three members also exist inside pairing. They are separate copies, so code
  // building the reply has to fill both places with the same values.
  std::string router_gateway_id;
  std::string linked_peer_id;
  std::string coordinator_id;
  std::string mesh_interface;
  // The key is written even when the list is empty.
  json::List<std::string> credential_scopes;  // "mesh:gateway:..." scopes
  // Puts the plain token into the serialised reply, so logging or keeping that text would keep the
  // token too.
  RouterGatewaySetupCredentials gateway_credential;
};
VELNOR_JSON_SHARED(RouterGatewayPairingClaimResponse,
            F("pairing", &RouterGatewayPairingClaimResponse::pairing),
            F("router_gateway_id", &RouterGatewayPairingClaimResponse::router_gateway_id),
            F("linked_peer_id", &RouterGatewayPairingClaimResponse::linked_peer_id),
            F("coordinator_id", &RouterGatewayPairingClaimResponse::coordinator_id, kOmitEmpty),
            F("mesh_interface", &RouterGatewayPairingClaimResponse::mesh_interface, kOmitEmpty),
            F("credential_scopes", &RouterGatewayPairingClaimResponse::credential_scopes),
            F("gateway_credential", &RouterGatewayPairingClaimResponse::gateway_credential))

// Body with which an operator submits a router's pairing code: optionally
// "vsgp_", then the claim's JSON in base64url (padding optional, white
// space ignored).
struct RouterGatewayPairingSubmitRequest {
  // The prefix has to come off before decoding, because its five characters all belong to the
  // base64url alphabet and would otherwise decode into wrong bytes without an error. For example
  // "vsgp_e30=", "vsgp_e30" and "e30" all stand for the claim JSON {}.
  std::string pairing_code;
  // False by default, so replacing a credential has to be asked for; when writing, false leaves
  // the key out.
  bool rotate_existing = false;  // replace the credential of an existing pairing
};
VELNOR_JSON_SHARED(RouterGatewayPairingSubmitRequest,
            F("pairing_code", &RouterGatewayPairingSubmitRequest::pairing_code),
            F("rotate_existing", &RouterGatewayPairingSubmitRequest::rotate_existing, kOmitEmpty))

// Body of the older setup call that creates a gateway credential directly.
struct RouterGatewaySetupRequest {
  // May be left out of the request, unlike in the pairing records that the coordinator stores and
  // returns.
  std::string router_gateway_id;
  std::string name;
  std::string linked_peer_id;
  std::string coordinator_id;
  std::string mesh_interface;
  // The optional keeps "no expiry given" apart from a given time, including the zero time, which a
  // plain Time could not do.
  std::optional<Time> expires_at;  // credential expiry; absent when not given
  bool rotate_existing = false;
};
// linked_peer_id is the one unconditional key: a request with only that member set to "n1" is
// written as {"linked_peer_id":"n1"}.
VELNOR_JSON_SHARED(RouterGatewaySetupRequest,
            F("router_gateway_id", &RouterGatewaySetupRequest::router_gateway_id, kOmitEmpty),
            F("name", &RouterGatewaySetupRequest::name, kOmitEmpty),
            F("linked_peer_id", &RouterGatewaySetupRequest::linked_peer_id),
            F("coordinator_id", &RouterGatewaySetupRequest::coordinator_id, kOmitEmpty),
            F("mesh_interface", &RouterGatewaySetupRequest::mesh_interface, kOmitEmpty),
            F("expires_at", &RouterGatewaySetupRequest::expires_at, kOmitEmpty),
            F("rotate_existing", &RouterGatewaySetupRequest::rotate_existing, kOmitEmpty))

}  // namespace velnor::types
