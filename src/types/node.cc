/*
 * Reduces free-form node settings to their canonical spellings and derives a peer's status from
 * the age of its last heartbeat.
 */
#include "types/node.h"

#include "base/strings.h"
#include "core/config_settings.h"
#include "types/unicode_lower.h"

namespace velnor::types {

namespace {
// Shared first step of the normalisers below, so " IPv4 " matches "ipv4".
std::string Clean(std::string_view s) { return ToLower(TrimSpace(s)); }
}  // namespace

// The settings loader normalises the node-kind setting with the same rule;
// only ASCII letters can spell a kind, so ASCII lower-casing is enough.
std::string NormalizeNodeKind(std::string_view kind) { return core::NormalizeNodeKind(kind); }

bool IsOperatorManagedNodeKind(std::string_view kind) {
  std::string k = NormalizeNodeKind(kind);
  return k == kNodeKindCore || k == kNodeKindPeer;
}

namespace {
// Used by both functions below, so the status and its predicted end cannot drift apart.
constexpr Duration kPeerOnlineWindow = Duration::Seconds(120);
}  // namespace

std::string_view PeerStatusAt(Time last_seen, Time now) {
  if (last_seen.IsZero()) return "unknown";
  // The limit is inclusive, and a future last_seen gives a negative age, which also passes.
  return now.Sub(last_seen) <= kPeerOnlineWindow ? "online" : "offline";
}

// For example, 12:00:00 gives 12:02:00, when PeerStatusAt still answers "online".
Time PeerOnlineUntil(Time last_seen) { return last_seen.Add(kPeerOnlineWindow); }

std::string NormalizeRemoteSSHAddressFamily(std::string_view family) {
  std::string f = Clean(family);
  if (f.empty() || f == "auto") return "auto";
  if (f == "4" || f == "ip4" || f == "ipv4") return "ipv4";
  if (f == "6" || f == "ip6" || f == "ipv6") return "ipv6";
  // Signals an unknown family; blank input has already become "auto".
  return "";
}

std::string NormalizePeerExposureMode(std::string_view mode) {
  std::string m = Clean(mode);
  if (m.empty() || m == kExposureNormal) return std::string(kExposureNormal);
  if (m == "strict" || m == "mesh_only" || m == kExposureStrictMeshOnly) return std::string(kExposureStrictMeshOnly);
  if (m == "block-inbound" || m == "inbound_lockdown" || m == kExposureBlockPublicInbound ||
      m == "public_inbound_block") {
    return std::string(kExposureBlockPublicInbound);
  }
  // Blank input never gets here, so an empty result means an unknown mode.
  return "";
}

}  // namespace velnor::types
