// Mesh addressing and DNS names.
//
// One node sequence n (1 to 4194302, 22 bits) gives both mesh addresses of a
// node: the IPv4 address 100.(64 + n/65536).(n/256 % 256).(n % 256) in
// 100.64.0.0/10 and the IPv6 address whose last 32 bits are n inside
// fd76:656c:6e6f::/48. Names are one DNS label followed by ".velnor.mesh".
//
// Every function here is pure and safe to call from any thread. Failures are
// reported through the result only (nullopt, 0, "", false).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "types/ip.h"
#include "types/node.h"

namespace velnor::types {

inline constexpr std::string_view kMeshSubnetCIDR = "100.64.0.0/10";
inline constexpr std::string_view kMeshIPv6SubnetCIDR = "fd76:656c:6e6f::/48";
inline constexpr int kMeshSubnetMask = 10;
inline constexpr int kMeshIPv6SubnetMask = 48;
// Size of the sequence space; valid sequences are 1 to kMaxNodes - 2.
inline constexpr int64_t kMaxNodes = 4194304;
inline constexpr int64_t kMaxNodeSequence = kMaxNodes - 2;
inline constexpr int kDNSLabelMaxLength = 63;
inline constexpr int kTUNDefaultMTU = 1433;
inline constexpr int kTUNAddressPrefix = 32;
inline constexpr int kTUNIPv6AddressPrefix = 128;
inline constexpr int kSnapshotVersion = 1;

inline constexpr std::string_view kMeshDNSDomain = "velnor.mesh";
inline constexpr std::string_view kMeshDNSSuffix = ".velnor.mesh";

// ------------------------------------------------------------- addresses

// True when ip is present, is not IPv4 (nor IPv4-mapped) and lies inside
// fd76:656c:6e6f::/48.
bool IsMeshIPv6(const std::optional<IP>& ip);
// The IPv4 address of text when it is IPv4 (or IPv4-mapped) inside
// 100.64.0.0/10; nullopt otherwise. Not trimmed.
std::optional<IP::Bytes4> ParseMeshIP(std::string_view text);
// True when ip (IPv4-mapped judged as IPv4) lies in the mesh IPv4 pool or
// the mesh IPv6 prefix: an address the mesh gives its nodes.
bool IsMeshAddress(const IP& ip);
// IsMeshAddress of the trimmed text; false for a text that is no address.
bool IsMeshAddressText(std::string_view text);
// The address of text when it is a mesh IPv6 address (IsMeshIPv6); nullopt
// otherwise. Not trimmed.
std::optional<IP> ParseMeshIPv6(std::string_view text);
// The canonical text of ip when IsMeshIPv6 holds for it, else "".
std::string MeshIPv6String(const std::optional<IP>& ip);
// The node sequence of a mesh IPv4 address; 0 when text is none.
int64_t MeshIPSequence(std::string_view text);
// The mesh IPv6 address of sequence n; "" when n is outside 1..4194302.
std::string MeshIPv6FromSequence(int64_t n);
// MeshIPv6FromSequence(MeshIPSequence(text)); "" for a non-mesh address.
std::string MeshIPv6FromMeshIP(std::string_view text);
// The node sequence held in a mesh IPv6 address (bytes 6 to 11 zero, bytes
// 12 to 15 in 1..4194302); 0 otherwise.
int64_t MeshIPv6Sequence(std::string_view text);
// The same for an address already parsed (ParseMeshIPv6).
int64_t MeshIPv6Sequence(const IP& ip);
// The mesh IPv6 address of sequence n; nullopt when n is outside
// 1..4194302 (MeshIPv6FromSequence without the text).
std::optional<IP> MeshIPv6OfSequence(int64_t n);

// Whether any interface of inventory lists the address ip (trimmed), plain or
// with a prefix length. IPv4 and its IPv4-mapped form count as equal. False
// without an inventory or for a text that is no address.
bool NodeInventoryHasIPAddress(const NodeInventory* inventory, std::string_view ip);
// NodeInventoryHasIPAddress for a mesh IPv6 address; false when the trimmed
// text is not one.
bool NodeInventoryHasMeshIPv6Address(const NodeInventory* inventory, std::string_view ip);

// ----------------------------------------------------------------- names

// Turns any name into one valid DNS label of at most 63 bytes, never empty:
// lower-cased (full Unicode) and trimmed; a-z and 0-9 kept; every run of
// other characters after the first kept one becomes one hyphen; hyphens
// trimmed; cut to 63 bytes and trimmed again; "node" when nothing is left.
std::string NormalizeDNSLabel(std::string_view name);
// label + ".velnor.mesh".
std::string BuildPeerDNSName(std::string_view label);
// The i-th candidate label for a base label when names must be unique: the
// base for i <= 1, else the base cut to leave room for "-i" (63 bytes in
// all, hyphens trimmed, "node" when nothing is left) followed by "-i".
std::string PeerDNSLabelCandidate(std::string_view base_label, int64_t i);
// The first candidate name (label from NormalizeDNSLabel(name), counters
// 1, 2, ...) not in used; adds it to used and returns it.
std::string UniquePeerDNSName(std::string_view name, std::set<std::string, std::less<>>* used);

// A DNS name an operator typed: a bare label or label + ".velnor.mesh"
// (lower-cased, trimmed, one trailing point dropped). Returns the stored
// form and true, or "" and false when refused.
std::pair<std::string, bool> NormalizePeerDNSNameInput(std::string_view name);
// As NormalizePeerDNSNameInput, but a bare label is refused: for names read
// back from storage.
std::pair<std::string, bool> NormalizeStoredPeerDNSName(std::string_view name);

// ---------------------------------------------- certificate-request checks

// "empty node ID" for "", "invalid node ID: <id>" unless id is made of a-z,
// 0-9, '.', '_' and '-' only (nothing trimmed).
Status ValidateNodeID(std::string_view id);
// "invalid IP: <ip>" unless ip parses as an IPv4 or IPv6 address; mesh pool
// membership is not checked.
Status ValidateMeshIP(std::string_view ip);

}  // namespace velnor::types
