// How access rules reach LAN resources behind router site gateways: the
// resource references of a rule's destination side, the protocol and port
// list a LAN route carries, and the mesh source prefixes of a node. Shared
// by the access documents and the site-gateway policy.
//
// Every function here is pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/node.h"

namespace velnor::types {

// The trimmed id of a "resource:" reference (the prefix in any case, the
// id's own case kept); nullopt for a blank id or another text.
std::optional<std::string> LANResourcePolicyReferenceID(std::string_view ref);
// The ids of every resource reference of refs, trimmed, without exact
// repeats, in first-seen order.
std::vector<std::string> LANResourcePolicyDestinations(const std::vector<std::string>& refs);

// Why a LAN port list was refused: code "PORTS_REQUIRED" or
// "INVALID_PORT" and the message.
struct LANPortError {
  std::string code;
  std::string message;
};
// One token: no ",", at most one "-", a start of 1 to 65535 and an end not
// below it (decimal, a leading "+" and zeros accepted, parts trimmed).
std::optional<LANPortError> ValidatePortToken(std::string_view token);
// Tokens trimmed, blank ones and exact repeats dropped, at least one left,
// each valid, sorted as text (written as given).
Result<std::vector<std::string>> NormalizeLANResourcePorts(const std::vector<std::string>& tokens,
                                                           LANPortError* why = nullptr);

// A rule's protocol and ports as a LAN route carries them: ("icmp", no
// ports), or "tcp"/"udp" with the ports text split at commas and white
// space and normalised; nullopt when the pair is not usable for LAN access
// (any other protocol, no port, an invalid one).
struct LANProtocolPorts {
  std::string protocol;
  std::vector<std::string> ports;
};
std::optional<LANProtocolPorts> LANResourcePolicyProtocolPorts(std::string_view protocol, std::string_view ports);

// The mesh source prefix of an address: "a.b.c.d/32" inside the mesh IPv4
// pool, the canonical text with "/128" inside the mesh IPv6 prefix.
std::optional<std::string> MeshSourceCIDRForAddress(std::string_view address);
// The prefixes of the node's mesh IPv4, then its mesh IPv6 address.
std::vector<std::string> MeshSourceCIDRsForNode(const Node& node);

// Trimmed, blank ones and exact repeats dropped (the first kept), in
// first-seen order; and the same sorted as text.
std::vector<std::string> DedupeTrimmedStrings(const std::vector<std::string>& in);
std::vector<std::string> DedupeTrimmedSortedStrings(const std::vector<std::string>& in);

}  // namespace velnor::types
