/*
 * Checks a node ID, a mesh IPv4 address and a mesh IPv6 address, and returns the first failure as
 * text that repeats the input or its length. Steps run from general to specific because later ones
 * lean on earlier ones: front() needs a non-empty ID, and the byte tests need a parsed address of
 * the right family.
 */
#include "meshca/validate.h"

#include "base/strings.h"
#include "types/addressing.h"
#include "types/ip.h"

namespace velnor::meshca {

namespace {

// Spelled out in ASCII so that the locale plays no part and bytes of multi-byte characters are
// refused.
bool AlphaNum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Status ValidateNodeID(std::string_view id) {
  if (id.empty()) return Fail("node ID is empty");
  if (id.size() > kMaxNodeIDLength) {
    return Fail(Errorf("node ID too long: {} characters (max {})", id.size(), kMaxNodeIDLength));
  }
  // ^[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?$
  bool ok = AlphaNum(id.front()) && AlphaNum(id.back());
  // The ends were tested above, so "a" passes and "a-" fails although hyphens are allowed here.
  for (char c : id) ok = ok && (AlphaNum(c) || c == '-');
  if (!ok) {
    return Fail(Errorf(
        "node ID contains invalid characters: {} (only alphanumeric and hyphens allowed, must start and end with "
        "alphanumeric)",
        Quote(id)));
  }
  return Ok();
}

Status ValidateMeshIP(std::string_view text) {
  if (text.empty()) return Fail("mesh IP is empty");
  auto ip = types::IP::Parse(text);
  if (!ip) return Fail(Errorf("invalid IP address: {}", Quote(text)));
  if (!ip->Is4()) return Fail(Errorf("IPv6 addresses are not supported: {}", Quote(text)));
  // Masking with 0xC0 keeps the top two bits: a second octet of 127 gives 64 and passes, 128 gives
  // 128 and fails.
  auto b = ip->V4();
  // 100.64.0.0/10: first octet 100, top two bits of the second 01.
  if (b[0] != 100 || (b[1] & 0xC0) != 64) {
    return Fail(Errorf("IP address {} is not in mesh network range (100.64.0.0/10)", Quote(text)));
  }
  if (b[1] == 64 && b[2] == 0 && b[3] == 0) return Fail(Errorf("IP address {} is the network address", Quote(text)));
  return Ok();
}

Status ValidateMeshIPv6(std::string_view text) {
  if (text.empty()) return Fail("mesh IPv6 is empty");
  auto ip = types::IP::Parse(text);
  if (!ip) return Fail(Errorf("invalid IPv6 address: {}", Quote(text)));
  if (ip->Is4()) return Fail(Errorf("IPv4 addresses are not supported for mesh IPv6: {}", Quote(text)));
  if (!types::IsMeshIPv6(ip)) {
    return Fail(Errorf("IPv6 address {} is not in mesh IPv6 network range ({})", Quote(text),
                       types::kMeshIPv6SubnetCIDR));
  }
  // The /48 prefix fills bytes 0 to 5, so the host part starts at byte 6.
  const auto& b = ip->bytes();
  bool network = true;
  for (size_t i = 6; i < b.size(); i++) network = network && b[i] == 0;
  if (network) return Fail(Errorf("IPv6 address {} is the mesh IPv6 network address", Quote(text)));
  // Catches addresses in the range that have no node sequence, such as fd76:656c:6e6f:1::1, whose
  // byte 7 is 1.
  if (types::MeshIPv6Sequence(text) == 0) {
    return Fail(Errorf("IPv6 address {} is not a valid mesh IPv6 node address", Quote(text)));
  }
  return Ok();
}

}  // namespace velnor::meshca
