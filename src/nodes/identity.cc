/*
 * Reduces hardware addresses to one canonical spelling and uses it to judge whether two
 * inventories describe different machines. The conflict check builds a set of physical addresses
 * from each inventory, so spelling, order and duplicates cannot sway it. It reports a conflict
 * only on positive evidence: a missing inventory, a stale node or an empty set gives false.
 */
#include "nodes/identity.h"

#include "base/strings.h"

namespace velnor::nodes {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at s[i], s[i+1].
int HexByte(std::string_view s, size_t i) {
  int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool ValidLength(size_t octets) { return octets == 6 || octets == 8 || octets == 20; }

}  // namespace

std::string NormalizeInventoryMAC(std::string_view mac) {
  std::string_view s = TrimSpace(mac);
  // The shortest accepted form is three dotted groups, 14 characters, so this bound also keeps the
  // reads of s[2] and s[4] inside the text.
  if (s.size() < 14) return "";
  std::vector<int> octets;
  if (s[2] == ':' || s[2] == '-') {
    // Pairs, every one followed by the same separator but the last.
    if ((s.size() + 1) % 3 != 0 || !ValidLength((s.size() + 1) / 3)) return "";
    for (size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != s[2]) return "";
      octets.push_back(HexByte(s, i));
    }
  } else if (s[4] == '.') {
    // Groups of four digits separated by dots.
    if ((s.size() + 1) % 5 != 0 || !ValidLength(2 * (s.size() + 1) / 5)) return "";
    // A group yields two octets: "5254.00ab.cdef" has 14 characters, so 2 * 15 / 5 = 6 octets.
    for (size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return "";
      octets.push_back(HexByte(s, i));
      octets.push_back(HexByte(s, i + 2));
    }
  } else {
    return "";
  }
  std::string out;
  bool zero = true;
  for (int o : octets) {
    // HexByte's -1 for a bad digit is caught here, for both forms.
    if (o < 0) return "";
    if (!out.empty()) out += ':';
    out += fmt::format("{:02x}", o);
    zero = zero && o == 0;
  }
  if (zero && octets.size() == 6) return "";
  return out;
}

std::set<std::string> InventoryPhysicalMACs(const types::NodeInventory* inventory) {
  std::set<std::string> out;
  if (inventory == nullptr) return out;
  for (const auto& nic : inventory->network) {
    if (!nic.is_physical) continue;
    std::string mac = NormalizeInventoryMAC(nic.mac_address);
    if (!mac.empty()) out.insert(std::move(mac));
  }
  return out;
}

bool HeartbeatInventoryIdentityConflict(const types::NodeInventory* reported, Time now, const types::Node& stored) {
  if (!stored.inventory || reported == nullptr) return false;
  // Exactly 30 minutes still counts as recent.
  if (stored.last_seen.IsZero() || now.Sub(stored.last_seen) > Duration::Minutes(30)) return false;
  std::set<std::string> have = InventoryPhysicalMACs(&*stored.inventory);
  std::set<std::string> got = InventoryPhysicalMACs(reported);
  if (have.empty() || got.empty()) return false;
  // One shared address is enough to clear the heartbeat, so replacing some of the cards raises no
  // conflict.
  for (const auto& mac : got) {
    if (have.contains(mac)) return false;
  }
  return true;
}

}  // namespace velnor::nodes
