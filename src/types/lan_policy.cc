/*
 * Reduces the text of LAN access rules and node addresses to canonical lists. Port text is cut
 * into tokens, trimmed and deduplicated, checked token by token and then sorted, and one bad token
 * refuses the whole list. Resource references and port lists share the same deduplication. Source
 * prefixes come from parsing an address and keeping it only when it lies in a mesh range.
 */
#include "types/lan_policy.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "types/addressing.h"
#include "types/ip.h"
#include "types/unicode_lower.h"

namespace velnor::types {
namespace {

// A decimal integer with an optional "+" (leading zeros allowed); nullopt
// for anything else or a value above 65535.
std::optional<int> PortValue(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v at 655359 or less before the return, so a digit string of
    // any length cannot overflow.
    if (v > 65535) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> LANResourcePolicyReferenceID(std::string_view ref) {
  ref = TrimSpace(ref);
  if (!ToLower(ref).starts_with("resource:")) return std::nullopt;
  // "resource:" lower-cases to itself only from ASCII, so the prefix is
  // nine bytes of ref too.
  std::string_view id = TrimSpace(ref.substr(9));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::vector<std::string> LANResourcePolicyDestinations(const std::vector<std::string>& refs) {
  std::vector<std::string> ids;
  for (const auto& r : refs) {
    if (auto id = LANResourcePolicyReferenceID(r)) ids.push_back(std::move(*id));
  }
  // Repeats are dropped after the prefix is gone, so "resource:a" and "RESOURCE: a" give one id,
  // while "a" and "A" stay two.
  return DedupeTrimmedStrings(ids);
}

std::optional<LANPortError> ValidatePortToken(std::string_view token) {
  if (token.find(',') != std::string_view::npos) {
    return LANPortError{"INVALID_PORT", "ports must be separate numeric entries"};
  }
  std::vector<std::string> parts = Split(token, "-");
  if (parts.size() > 2) return LANPortError{"INVALID_PORT", "port range is invalid"};
  auto low = PortValue(TrimSpace(parts[0]));
  if (!low || *low < 1) return LANPortError{"INVALID_PORT", "port must be between 1 and 65535"};
  if (parts.size() == 2) {
    auto high = PortValue(TrimSpace(parts[1]));
    // PortValue already caps the end at 65535. "80-80" passes as a range of one port, "90-80" is
    // refused.
    if (!high || *high < *low) return LANPortError{"INVALID_PORT", "port range is invalid"};
  }
  return std::nullopt;
}

Result<std::vector<std::string>> NormalizeLANResourcePorts(const std::vector<std::string>& tokens, LANPortError* why) {
  std::vector<std::string> out = DedupeTrimmedStrings(tokens);
  auto refuse = [&](LANPortError e) -> Result<std::vector<std::string>> {
    // Copied first because e may be moved into why before the failure is built.
    std::string message = e.message;
    if (why != nullptr) *why = std::move(e);
    return Fail(message);
  };
  if (out.empty()) return refuse({"PORTS_REQUIRED", "at least one port is required"});
  for (const auto& t : out) {
    if (auto bad = ValidatePortToken(t)) return refuse(std::move(*bad));
  }
  // Text order, not numeric: "443" comes before "80". "80" and "080" are different texts, so both
  // remain.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<LANProtocolPorts> LANResourcePolicyProtocolPorts(std::string_view protocol, std::string_view ports) {
  std::string p = ToLower(TrimSpace(protocol));
  // Returns before the ports are read, so for icmp even malformed port text is ignored.
  if (p == "icmp") return LANProtocolPorts{p, {}};
  if (p != "tcp" && p != "udp") return std::nullopt;
  std::vector<std::string> tokens;
  std::string current;
  for (char c : ports) {
    // White space separates tokens even around a dash: "80 - 90" becomes "80", "-" and "90", and
    // the lone dash makes the whole result nullopt.
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next token is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  auto normalised = NormalizeLANResourcePorts(tokens);
  if (!normalised) return std::nullopt;
  return LANProtocolPorts{p, std::move(*normalised)};
}

std::optional<std::string> MeshSourceCIDRForAddress(std::string_view address) {
  auto ip = IP::Parse(TrimSpace(address));
  if (!ip) return std::nullopt;
  if (ip->Is4()) {
    // String() gives the dotted quad for the mapped form too, so "::ffff:a.b.c.d" is checked and
    // written just like "a.b.c.d".
    if (!ParseMeshIP(ip->String())) return std::nullopt;
    return ip->String() + "/32";
  }
  if (!IsMeshIPv6(ip)) return std::nullopt;
  return ip->String() + "/128";
}

std::vector<std::string> MeshSourceCIDRsForNode(const Node& node) {
  std::vector<std::string> out;
  // The colon test drops an IPv6 address held in mesh_ip, and the "/128" test below drops an IPv4
  // one held in mesh_ipv6. A misplaced address is left out, not moved to the other family.
  if (auto v4 = MeshSourceCIDRForAddress(node.mesh_ip); v4 && v4->find(':') == std::string::npos) {
    out.push_back(std::move(*v4));
  }
  if (auto v6 = MeshSourceCIDRForAddress(node.mesh_ipv6); v6 && v6->ends_with("/128")) out.push_back(std::move(*v6));
  return out;
}

std::vector<std::string> DedupeTrimmedStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // The transparent comparator lets contains() look up a string_view without building a string.
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : in) {
    std::string_view s = TrimSpace(raw);
    if (s.empty() || seen.contains(s)) continue;
    seen.emplace(s);
    out.emplace_back(s);
  }
  return out;
}

std::vector<std::string> DedupeTrimmedSortedStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out = DedupeTrimmedStrings(in);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velnor::types
