/*
 * Converts between mesh addresses, node sequence numbers and peer DNS names, and validates each
 * form. Both mesh subnets are parsed once from constants, and the subnet tests go through them.
 * The sequence number links the address families: an IPv4 mesh address yields a number, which is
 * then placed in the low bytes of the IPv6 subnet and can be read back. Names go from free text to
 * a normalised label and on to a unique name under the mesh suffix. Unusable input shows in the
 * return value, while a broken subnet constant aborts the process.
 */
#include "types/addressing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <re2/re2.h>

#include "base/strings.h"
#include "types/unicode_lower.h"

namespace velnor::types {

namespace {

struct Network {
  IP base;
  int bits = 0;
  // Compares whole bytes first, then the leftover bits. An IPv4 /10 is stored as 106 bits: 13 full
  // bytes, then 2 bits under mask 0xc0. At 128 bits rest is 0, so the return comes before a[16]
  // could be read.
  bool Contains(const IP& ip) const {
    const auto& a = ip.bytes();
    const auto& b = base.bytes();
    int full = bits / 8;
    if (std::memcmp(a.data(), b.data(), full) != 0) return false;
    int rest = bits % 8;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[full] & mask) == (b[full] & mask);
  }
};

[[noreturn]] void Fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

// Parses a prefix constant; bits count over the 16-byte form, so an IPv4
// prefix gains the 96 bits of the mapped prefix.
Network ParsePrefixConstant(std::string_view cidr, bool want_v6) {
  std::string_view name = want_v6 ? "MeshIPv6SubnetCIDR" : "MeshSubnetCIDR";
  size_t slash = cidr.find('/');
  std::optional<IP> ip = IP::ParseCIDRAddress(cidr);
  if (!ip || slash == std::string_view::npos) {
    Fatal("invalid " + std::string(name) + " constant " + Quote(cidr) + ": invalid CIDR address: " +
          std::string(cidr));
  }
  if (want_v6 && ip->Is4()) {
    Fatal(std::string(name) + " constant " + Quote(cidr) + " parsed to invalid IPv6 subnet");
  }
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  if (!want_v6) bits += 96;
  Network n;
  n.bits = bits;
  // The network address: the host bits cleared.
  IP::Bytes16 b = ip->bytes();
  // keep is how many prefix bits remain from byte i on. With 106 bits, byte 12 has 10 and stays
  // whole, byte 13 has 2 and is masked with 0xc0, and byte 14 has -6 and is zeroed.
  for (int i = 0; i < 16; i++) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  n.base = IP::From16(b);
  return n;
}

// Built on first call, so an initialiser that runs earlier than kNetworksReady still gets a parsed
// subnet.
const Network& MeshSubnet() {
  static const Network n = ParsePrefixConstant(kMeshSubnetCIDR, false);
  return n;
}
const Network& MeshIPv6Subnet() {
  static const Network n = ParsePrefixConstant(kMeshIPv6SubnetCIDR, true);
  return n;
}

// Parsed before main so a broken constant stops the process first.
[[maybe_unused]] const bool kNetworksReady = (MeshSubnet(), MeshIPv6Subnet(), true);

// Lower case only, so callers must lower the text first.
bool IsLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Returns a view into the argument, whose storage must outlive the result.
std::string_view TrimHyphens(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

bool ValidStoredLabel(std::string_view label) {
  if (label.empty() || label.size() > kDNSLabelMaxLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!IsLabelChar(c) && c != '-') return false;
  }
  return true;
}

// Checks a name without repairing it: a bad character is refused, not replaced. The result is the
// full name with the suffix and true, or "" and false. Given "Alpha", allow_bare yields "alpha"
// plus the suffix; without it the name is refused for lacking the suffix.
std::pair<std::string, bool> NormalizePeerDNSName(std::string_view name, bool allow_bare) {
  std::string s(TrimSpace(ToLower(name)));
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty()) return {"", false};
  std::string_view label = s;
  if (label.size() >= kMeshDNSSuffix.size() && label.ends_with(kMeshDNSSuffix)) {
    label.remove_suffix(kMeshDNSSuffix.size());
  } else if (!allow_bare || label.find('.') != std::string_view::npos) {
    return {"", false};
  }
  if (!ValidStoredLabel(label)) return {"", false};
  return {BuildPeerDNSName(label), true};
}

}  // namespace

bool IsMeshIPv6(const std::optional<IP>& ip) {
  return ip && !ip->Is4() && MeshIPv6Subnet().Contains(*ip);
}

std::optional<IP::Bytes4> ParseMeshIP(std::string_view text) {
  std::optional<IP> ip = IP::Parse(text);
  if (!ip || !ip->Is4() || !MeshSubnet().Contains(*ip)) return std::nullopt;
  return ip->V4();
}

bool IsMeshAddress(const IP& ip) { return ip.Is4() ? MeshSubnet().Contains(ip) : MeshIPv6Subnet().Contains(ip); }

bool IsMeshAddressText(std::string_view text) {
  std::optional<IP> ip = IP::Parse(TrimSpace(text));
  return ip && IsMeshAddress(*ip);
}

std::optional<IP> ParseMeshIPv6(std::string_view text) {
  std::optional<IP> ip = IP::Parse(text);
  if (!IsMeshIPv6(ip)) return std::nullopt;
  return ip;
}

std::string MeshIPv6String(const std::optional<IP>& ip) { return IsMeshIPv6(ip) ? ip->String() : ""; }

// Reads the last three bytes as an offset whose second byte starts at 64: an address ending in
// .64.1.2 gives 0 * 65536 + 1 * 256 + 2 = 258. 0 means no sequence, so the subnet's first address
// yields none.
int64_t MeshIPSequence(std::string_view text) {
  std::optional<IP::Bytes4> a = ParseMeshIP(text);
  if (!a) return 0;
  int64_t n = (static_cast<int64_t>((*a)[1]) - 64) * 65536 + (*a)[2] * 256 + (*a)[3];
  return (n >= 1 && n <= kMaxNodeSequence) ? n : 0;
}

// Inverse of MeshIPv6Sequence. The number fills the last three bytes, so 258 becomes 0, 1, 2 and
// the address ends in 102 in hexadecimal.
std::optional<IP> MeshIPv6OfSequence(int64_t n) {
  if (n < 1 || n > kMaxNodeSequence) return std::nullopt;
  IP::Bytes16 b = MeshIPv6Subnet().base.bytes();
  b[12] = 0;
  b[13] = static_cast<uint8_t>((n >> 16) & 0xff);
  b[14] = static_cast<uint8_t>((n >> 8) & 0xff);
  b[15] = static_cast<uint8_t>(n & 0xff);
  return IP::From16(b);
}

std::string MeshIPv6FromSequence(int64_t n) {
  std::optional<IP> ip = MeshIPv6OfSequence(n);
  return ip ? ip->String() : "";
}

std::string MeshIPv6FromMeshIP(std::string_view text) { return MeshIPv6FromSequence(MeshIPSequence(text)); }

int64_t MeshIPv6Sequence(std::string_view text) {
  std::optional<IP> ip = ParseMeshIPv6(text);
  return ip ? MeshIPv6Sequence(*ip) : 0;
}

// Does not test the subnet; the text overload does so before calling this.
int64_t MeshIPv6Sequence(const IP& ip) {
  const auto& b = ip.bytes();
  // Bytes between the prefix and the number must be zero, otherwise an unrelated address in the
  // subnet would pass for a node's.
  for (int i = 6; i < 12; i++) {
    if (b[i] != 0) return 0;
  }
  // The first byte is widened before the shift because 24 places could overflow an int.
  int64_t n = (static_cast<int64_t>(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15];
  return (n >= 1 && n <= kMaxNodeSequence) ? n : 0;
}

bool NodeInventoryHasIPAddress(const NodeInventory* inventory, std::string_view ip) {
  if (inventory == nullptr) return false;
  std::optional<IP> want = IP::Parse(TrimSpace(ip));
  if (!want) return false;
  for (const NodeInventoryNetworkNIC& nic : inventory->network) {
    for (const std::string& raw : nic.ip_addresses) {
      std::string_view entry = TrimSpace(raw);
      if (entry.empty()) continue;
      if (std::optional<IP> got = IP::Parse(entry)) {
        if (*got == *want) return true;
      } else if (std::optional<IP> addr = IP::ParseCIDRAddress(entry)) {
        if (*addr == *want) return true;
      }
    }
  }
  return false;
}

bool NodeInventoryHasMeshIPv6Address(const NodeInventory* inventory, std::string_view ip) {
  std::optional<IP> parsed = ParseMeshIPv6(TrimSpace(ip));
  if (!parsed) return false;
  return NodeInventoryHasIPAddress(inventory, parsed->String());
}

// Turns any text into a usable label. Each run of other characters becomes one hyphen, so "Web
// Server_1!" gives "web-server-1"; text with nothing usable gives "node".
std::string NormalizeDNSLabel(std::string_view name) {
  std::string lowered = ToLower(name);
  std::string_view s = TrimSpace(lowered);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = DecodeRune(s, i, &width);
    i += width;
    // The range test must come before the cast, or a character such as U+0161 would be cut down to
    // "a".
    if (r < 0x80 && IsLabelChar(static_cast<char>(r))) {
      out.push_back(static_cast<char>(r));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  std::string_view label = TrimHyphens(out);
  // The cut can land just after a hyphen, so the ends are trimmed again.
  if (label.size() > kDNSLabelMaxLength) label = TrimHyphens(label.substr(0, kDNSLabelMaxLength));
  if (label.empty()) return "node";
  return std::string(label);
}

std::string BuildPeerDNSName(std::string_view label) {
  std::string out(label);
  out += kMeshDNSSuffix;
  return out;
}

// The first candidate is the base itself, later ones add "-2", "-3" and so on. The base is
// shortened rather than the suffix, which keeps candidates distinct: under a limit of 63, "-12"
// leaves room for 60 characters.
std::string PeerDNSLabelCandidate(std::string_view base_label, int64_t i) {
  if (i <= 1) return std::string(base_label);
  std::string suffix = "-" + std::to_string(i);
  size_t room = suffix.size() < kDNSLabelMaxLength ? kDNSLabelMaxLength - suffix.size() : 1;
  std::string base(base_label);
  if (base.size() > room) {
    base = std::string(TrimHyphens(std::string_view(base).substr(0, room)));
    if (base.empty()) base = "node";
  }
  return base + suffix;
}

// Records the chosen name in used, which must not be null and should already hold the full names
// taken. If "alpha" is taken, the next try is "alpha-2".
std::string UniquePeerDNSName(std::string_view name, std::set<std::string, std::less<>>* used) {
  std::string base = NormalizeDNSLabel(name);
  for (int64_t i = 1;; i++) {
    std::string candidate = BuildPeerDNSName(PeerDNSLabelCandidate(base, i));
    if (used->insert(candidate).second) return candidate;
  }
}

std::pair<std::string, bool> NormalizePeerDNSNameInput(std::string_view name) {
  return NormalizePeerDNSName(name, true);
}

std::pair<std::string, bool> NormalizeStoredPeerDNSName(std::string_view name) {
  return NormalizePeerDNSName(name, false);
}

// The pattern would refuse an empty id as well; the separate test gives it its own message.
Status ValidateNodeID(std::string_view id) {
  static const RE2 kNodeID("^[a-z0-9._-]+$");
  if (id.empty()) return Fail("empty node ID");
  if (!RE2::FullMatch(id, kNodeID)) return Fail("invalid node ID: " + std::string(id));
  return Ok();
}

// Accepts any address that parses, of either family; membership of the mesh subnet is tested by
// ParseMeshIP.
Status ValidateMeshIP(std::string_view ip) {
  if (!IP::Parse(ip)) return Fail("invalid IP: " + std::string(ip));
  return Ok();
}

}  // namespace velnor::types
