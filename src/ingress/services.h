// Published services: a validated request turned into the stored record
// (public host from a publishing domain, the target checked against the
// node registry, path normalised) with its access protection and path
// rules, whose secrets become bcrypt hashes here.
//
// Errors: a refusal of the request is an error whose text the services API
// answers with 400; a store failure keeps its ErrStoreUnavailable mark
// (503). Nothing here keeps state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "ingress/handlers.h"
#include "ingress/store.h"
#include "types/domain.h"
#include "types/ingress_service.h"
#include "types/ip.h"
#include "types/node.h"

namespace velnor::ingress {

// bcrypt reads 72 bytes at most; a longer secret is refused, not cut.
inline constexpr size_t kMaxSecretBytes = 72;

// Trimmed; "/" when empty; "?", "#", blanks and line breaks refused
// ("path is invalid"); a "/" in front, cleaned lexically, no trailing "/".
Result<std::string> NormalizeResourcePath(std::string_view path);
// Dot-separated labels of a-z, 0-9 and inner "-"; "" is valid.
bool IsValidSubdomain(std::string_view subdomain);
// The public host of a subdomain on domain d by its type ("ns", "cname",
// "wildcard").
Result<std::string> BuildPublicHost(std::string_view subdomain, bool is_apex, const types::Domain& d);

// An inventory address text: port, brackets, zone and prefix length
// dropped; nullopt when no address remains.
std::optional<types::IP> ParseInventoryIPValue(std::string_view text);
// Dotted for IPv4 (mapped included), standard IPv6 text otherwise.
std::string CanonicalInventoryIP(const types::IP& ip);
// A private (10/8, 172.16/12, 192.168/16, fc00::/7) host address outside
// both mesh prefixes.
bool IsAllowedPeerHostPrivateIP(const types::IP& ip);
// Whether an interface of the node's inventory lists ip.
bool PeerInventoryOwnsIP(const types::IP& ip, const types::Node& n);
// The node's mesh IPv6 address when the agent reports IPv6 overlay
// support and its inventory lists the address; else "".
std::string ActiveMeshIPv6(const types::Node& n);

// Trimmed; "" and "none" give "none"; other texts unchanged.
std::string NormalizeProtectionMode(std::string_view mode);
// Four to twelve ASCII digits.
bool IsPIN(std::string_view s);

// What protection needs beside the request.
struct ProtectionTools {
  AccessReferences* references = nullptr;  // null: ids only cleaned
  const SecretHash* hash = nullptr;        // null: hashing fails
};

// Canonical user and team ids: by id, e-mail or name for users and id or
// name for teams, any case, through references; without them trimmed and
// de-duplicated ignoring case.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> NormalizeAccessReferences(
    AccessReferences* references, const std::vector<std::string>& users, const std::vector<std::string>& teams);

// The record of a request that Validate accepted; existing is the stored
// record on update (its id, status and creation kept), null on create.
Result<types::ServiceRecord> BuildServiceRecord(Store& store, const ProtectionTools& tools,
                                                const types::ServiceRecord* existing,
                                                const types::ServiceRequest& req, Time now);

// The requested rules against the service's stored ones: a rule keeps the
// stored hashes only through its id. A requested id that names no stored
// rule of the service, or repeats one, is dropped so the store draws a new
// one. Secrets in clear never reach the result.
Result<std::vector<types::PathProtectionRule>> NormalizePathRules(
    const ProtectionTools& tools, const std::vector<types::PathProtectionRule>& requested,
    const std::vector<types::PathProtectionRule>& stored);

// Whether the request carries a secret to hash (service or rule).
bool RequestHasSecrets(const types::ServiceRequest& req);

// The platform dashboard service that the installer publishes.
bool IsSystemIngressService(const types::ServiceRecord& r);

}  // namespace velnor::ingress
