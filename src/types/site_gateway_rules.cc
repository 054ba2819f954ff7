/*
 * Normalizes and checks what routers and operators send about site gateways, and builds the ids,
 * hashes and JSON that go back. Text is trimmed first, then parsed into a small prefix type whose
 * addresses all sit in 16 bytes, so IPv4 and IPv6 share one set of mask and containment checks.
 * Networks have to be normalized before devices, because devices are matched against the finished
 * network ids. Policy entry ids made here are recognised again when a router reports rejections. A
 * kept policy is encoded once up to its time, and each answer then appends its own.
 */
#include "types/site_gateway_rules.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "types/ip.h"
#include "types/lan_policy.h"
#include "types/unicode_lower.h"

namespace velnor::types {

namespace {

// ASCII only, so a byte of a multi-byte character fails. Upper case passes here, whereas
// NormalizeRouterGatewaySetupID lowers it.
bool IsIDChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool IsSpaceByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which must outlive it. Text made only of the given
// characters comes back empty.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Base64url with the padding of whole quads.
Result<std::string> PaddedBase64URLDecode(std::string_view text) {
  // Padded text always fills whole groups of four, so another length is refused before the '='
  // signs are counted.
  if (text.empty() || text.size() % 4 != 0) return Fail("bad padding");
  size_t pad = 0;
  while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') pad++;
  // Only padded text is handled here; the pairing decoder tries the unpadded form first.
  if (pad == 0) return Fail("bad padding");
  std::string_view body = text.substr(0, text.size() - pad);
  // A third '=' would remain in the body: "Q===" leaves "Q=" and is refused, while "QQ==" leaves
  // "QQ" and goes on to decoding.
  if (body.find('=') != std::string_view::npos || body.size() % 4 != 4 - pad) return Fail("bad padding");
  return Base64URLDecode(body);
}

// A network prefix as written: the address (IPv4 held mapped), its length
// and whether it was written as IPv6.
struct Prefix {
  IP ip;
  // Counted in the written family, 0 to 32 for IPv4 and 0 to 128 for IPv6. Go through Bits16
  // before using it on the 16 held bytes.
  int bits = 0;
  bool v6 = false;
};

std::optional<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  // At most three digits, so the sum below cannot overflow. "0" is allowed, but "08" is refused,
  // which leaves one spelling for each length.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  auto ip = IP::Parse(addr);
  if (!ip) return std::nullopt;
  // The family comes from the text, not from the parsed address, because a mapped IPv6 address and
  // an IPv4 one are held alike.
  Prefix p{*ip, bits, addr.find(':') != std::string_view::npos};
  if (bits > (p.v6 ? 128 : 32)) return std::nullopt;
  return p;
}

// The prefix's length over the 16 bytes the address is held in.
int Bits16(const Prefix& p) { return p.v6 ? p.bits : p.bits + 96; }

// Works byte by byte. An IPv4 /20 is 116 bits here: bytes 0 to 13 are kept whole, byte 14 keeps
// its top 4 bits (mask 0xF0) and byte 15 becomes 0.
IP Masked(const IP& ip, int bits16) {
  IP::Bytes16 b = ip.bytes();
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(bits16 - i * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xFF << (8 - keep)));
  }
  return IP::From16(b);
}

// Both sides are masked, so the prefix may still have host bits set.
bool Contains(const Prefix& p, const IP& ip) { return Masked(ip, Bits16(p)) == Masked(p.ip, Bits16(p)); }

// Two prefixes are either nested or disjoint, so it is enough to test whether one of them holds
// the other's address. Both directions are needed, as either may be the wider one.
bool Overlap(const Prefix& a, const Prefix& b) {
  if (a.v6 != b.v6) return false;
  return Contains(a, b.ip) || Contains(b, a.ip);
}

// Canonical text of an address as written (a mapped IPv6 keeps its form).
std::string AddrText(const IP& ip, bool v6) { return v6 && ip.Is4() ? "::ffff:" + ip.String() : ip.String(); }

const Prefix& MeshV4() {
  static const Prefix p = *ParsePrefix("100.64.0.0/10");
  return p;
}
const Prefix& MeshV6() {
  static const Prefix p = *ParsePrefix("fd76:656c:6e6f::/48");
  return p;
}

// For comparing only; the names that are sorted keep their case.
std::string LowerKey(std::string_view s) { return ToLower(s); }

}  // namespace

std::vector<std::string> RouterGatewayCredentialScopes() {
  return {std::string(kGatewayScopeInventoryWrite), std::string(kGatewayScopePolicyRead),
          std::string(kGatewayScopeExitRead), std::string(kGatewayScopeStatusWrite)};
}

// "  My Router #1 " becomes "my-router-1": trimmed, lowered, and each run of other characters
// turned into one '-'. Text without a usable character gives an empty id, which callers must
// handle.
std::string NormalizeRouterGatewaySetupID(std::string_view text) {
  std::string lower = ToLower(TrimSpace(text));
  std::string out;
  // True while inside a run of replaced bytes. A '-' in the input itself does not start a run, so
  // "a- b" becomes "a--b".
  bool run = false;
  for (unsigned char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
      run = false;
    } else if (!run) {
      // A multi-byte character is one run however many bytes it has.
      out.push_back('-');
      run = true;
    }
  }
  std::string_view id = TrimChars(out, "-_.");
  // The cut can land just after a separator, hence the second trim. The text is plain ASCII by
  // now, so no character can be split.
  if (id.size() > 64) id = TrimChars(id.substr(0, 64), "-_.");
  return std::string(id);
}

// Trimming keeps a space or newline picked up with the secret from changing the hash. The prefix
// is part of the stored text, so a comparison must include it.
std::string HashRouterGatewayPairingSecret(std::string_view secret) {
  return "sha256:" + HexEncode(core::SHA256(TrimSpace(secret)));
}

bool RouterGatewayPairingSecretMatches(std::string_view stored_hash, std::string_view secret) {
  stored_hash = TrimSpace(stored_hash);
  // Blank input is refused before hashing; an empty secret has a perfectly valid SHA-256 and could
  // otherwise match a stored hash of empty text.
  if (stored_hash.empty() || TrimSpace(secret).empty()) return false;
  // Constant time, so the duration does not tell how many leading characters agreed.
  return core::ConstantTimeEqual(HashRouterGatewayPairingSecret(secret), stored_hash);
}

Result<RouterGatewayPairingClaim> DecodeRouterGatewayPairingCode(std::string_view code) {
  if (TrimSpace(code).empty()) return Fail("pairing_code is required");
  std::string s;
  // Whitespace is dropped everywhere, not just at the ends, so a code wrapped over several lines
  // still decodes.
  for (unsigned char c : code) {
    if (!IsSpaceByte(c)) s.push_back(static_cast<char>(c));
  }
  std::string_view rest = s;
  // The prefixes have to go before decoding, since their letters and '_' are themselves base64url
  // characters and would be read as data. They are tried in this order, so a code that carries
  // both loses both.
  if (rest.size() >= 5 && rest.starts_with("vsgp_")) rest.remove_prefix(5);
  if (rest.size() >= 7 && rest.starts_with("sitegw_")) rest.remove_prefix(7);
  auto raw = Base64URLDecode(rest);
  if (!raw) raw = PaddedBase64URLDecode(rest);
  // The empty check catches a code that was nothing but a prefix.
  if (!raw || rest.empty()) return Fail("pairing_code is not valid base64url");
  RouterGatewayPairingClaim claim;
  if (!json::Decode(*raw, claim)) return Fail("pairing_code payload is not valid JSON");
  return claim;
}

std::string RouterGatewayIDForClaim(const RouterGatewayPairingClaim& claim) {
  std::string id = NormalizeRouterGatewaySetupID(claim.router_gateway_id);
  // Without a usable id in the claim the linked peer supplies one: peer "Node 7" gives
  // "router-node-7".
  if (id.empty()) id = NormalizeRouterGatewaySetupID("router-" + std::string(TrimSpace(claim.linked_peer_id)));
  return id;
}

// Judges the trimmed text but leaves the caller's string as it is.
bool ValidPairingID(std::string_view id) {
  id = TrimSpace(id);
  if (id.empty() || id.size() > 96) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return IsIDChar(static_cast<unsigned char>(c)); });
}

// An empty name passes, unlike in ValidPairingID, so the interface may be left out.
bool ValidMeshInterface(std::string_view name) {
  name = TrimSpace(name);
  if (name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsIDChar(static_cast<unsigned char>(c)); });
}

RouterGatewayPairingResponse RouterGatewayPairingResponseOf(const RouterGatewayPairing& p) {
  RouterGatewayPairingResponse r;
  // A blank stored version is answered as the current contract version. The other members are
  // copied one by one, so a new one needs its own line here.
  r.contract_version = TrimSpace(p.contract_version).empty() ? std::string(kRouterGatewayPairingContractVersion)
                                                              : p.contract_version;
  r.pairing_id = p.pairing_id;
  r.router_gateway_id = p.router_gateway_id;
  r.name = p.name;
  r.linked_peer_id = p.linked_peer_id;
  r.coordinator_id = p.coordinator_id;
  r.mesh_interface = p.mesh_interface;
  r.mesh_ipv4 = p.mesh_ipv4;
  r.mesh_ipv6 = p.mesh_ipv6;
  r.product = p.product;
  r.router_version = p.router_version;
  r.router_instance_id = p.router_instance_id;
  r.mesh_integration_version = p.mesh_integration_version;
  r.build_commit = p.build_commit;
  r.router_claim_public_key = p.router_claim_public_key;
  r.status = p.status;
  r.status_message = p.status_message;
  r.credential_token_id = p.credential_token_id;
  r.credential_token_name = p.credential_token_name;
  r.created_at = p.created_at;
  r.approved_at = p.approved_at;
  r.claimed_at = p.claimed_at;
  r.expires_at = p.expires_at;
  r.updated_at = p.updated_at;
  return r;
}

std::string RouterGatewayIDFromTokenName(std::string_view name) {
  name = TrimSpace(name);
  // The first matching prefix wins and the rest of the name is the id. A name with neither prefix
  // gives an empty string.
  for (std::string_view prefix : {kSiteGatewayTokenPrefix, kRouterGatewayTokenPrefix}) {
    if (name.starts_with(prefix)) return std::string(TrimSpace(name.substr(prefix.size())));
  }
  return "";
}

// The order of the entries counts, so callers must build the list in a stable order to get a
// stable hash. An empty result means the encoding failed.
std::string HashRouterGatewayPolicy(const std::vector<RouterGatewayPolicyResource>& entries) {
  auto text = json::Encode(entries);
  if (!text) return "";
  return HexEncode(core::SHA256(*text));
}

// "res1" with "rule7" gives "res1:rule7" if several is set, otherwise just "res1".
// SiteGatewayResourceRejected relies on the ':'.
std::string RouterPolicyResourceID(std::string_view resource_id, std::string_view rule_id, bool several) {
  resource_id = TrimSpace(resource_id);
  rule_id = TrimSpace(rule_id);
  if (!several || rule_id.empty()) return std::string(resource_id);
  return std::string(resource_id) + ":" + std::string(rule_id);
}

SiteGatewayResult<std::string> NormalizePolicyApplyStatus(std::string_view status) {
  std::string s = AsciiLower(TrimSpace(status));
  if (s.empty()) return Refuse(400, "ROUTER_GATEWAY_STATUS_REQUIRED", "router gateway status is required");
  if (s == "stale" || s == "active" || s == "pending" || s == "degraded" || s == "rejected") return s;
  return Refuse(400, "INVALID_ROUTER_GATEWAY_STATUS", "router gateway status is invalid");
}

SiteGatewayResult<std::string> NormalizeRouterGatewayStatus(std::string_view status, bool enabled) {
  // Checked first, so a disabled gateway is accepted whatever status text came with it.
  if (!enabled) return std::string("disabled");
  if (TrimSpace(status).empty()) return std::string("pending");
  auto s = NormalizePolicyApplyStatus(status);
  if (!s) return Refuse(400, "INVALID_ROUTER_GATEWAY_STATUS", "router gateway status is invalid");
  return s;
}

SiteGatewayResult<std::string> ValidateRouterGatewayNetworkCIDR(std::string_view text) {
  auto p = ParsePrefix(TrimSpace(text));
  if (!p) return Refuse(400, "INVALID_ROUTER_GATEWAY_NETWORK", "router gateway network CIDR is invalid");
  // Masked before the checks, so they and the returned text see the network address and not a host
  // in it.
  p->ip = Masked(p->ip, Bits16(*p));
  if (!p->ip.IsPrivate()) {
    return Refuse(400, "ROUTER_GATEWAY_NETWORK_NOT_PRIVATE", "router gateway network must be private LAN CIDR");
  }
  // Overlap, not mere containment: fd00::/8 has its own address outside the mesh /48 but covers
  // it, and is refused here.
  if (Overlap(*p, MeshV4()) || Overlap(*p, MeshV6())) {
    return Refuse(400, "ROUTER_GATEWAY_NETWORK_IS_MESH", "router gateway network must not overlap mesh addressing");
  }
  if (p->bits < (p->v6 ? 64 : 16)) {
    return Refuse(400, "ROUTER_GATEWAY_NETWORK_TOO_BROAD", "router gateway network CIDR is too broad");
  }
  return AddrText(p->ip, p->v6) + "/" + std::to_string(p->bits);
}

std::vector<std::string> NormalizePrivateNonMeshAddresses(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : texts) {
    std::string_view t = TrimSpace(raw);
    auto ip = IP::Parse(t);
    // Skipped without an error, since one odd address should not cost the device its others.
    if (!ip || !ip->IsPrivate()) continue;
    bool v6 = t.find(':') != std::string_view::npos;
    if (!v6 && Contains(MeshV4(), *ip)) continue;
    if (v6 && Contains(MeshV6(), *ip)) continue;
    std::string text = AddrText(*ip, v6);
    // Duplicates are found by canonical text, so two spellings of one IPv6 address count once and
    // the first keeps its place.
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

std::string StableGatewayInventoryID(std::string_view prefix, const std::vector<std::string>& values) {
  std::string data;
  for (const auto& v : values) {
    data.append(TrimSpace(v));
    // The closing zero byte marks where a value ends; without it {"ab", "c"} and {"a", "bc"} would
    // hash alike.
    data.push_back('\0');
  }
  return std::string(prefix) + "-" + HexEncode(core::SHA256(data)).substr(0, 12);
}

SiteGatewayResult<std::vector<RouterGatewayNetwork>> NormalizeGatewayNetworks(
    std::string_view gateway_id, const std::vector<RouterGatewayNetwork>& networks, Time now) {
  std::string gid(TrimSpace(gateway_id));
  std::vector<RouterGatewayNetwork> out;
  std::set<std::string> ids;
  // Taken by value, because the entry is rewritten in place while the caller's list stays as it
  // was.
  for (RouterGatewayNetwork n : networks) {
    auto cidr = ValidateRouterGatewayNetworkCIDR(n.cidr);
    if (!cidr) return std::unexpected(cidr.error());
    n.router_gateway_id = gid;
    n.cidr = *cidr;
    n.id = FirstNonEmpty(n.id, StableGatewayInventoryID("net", {gid, n.cidr}));
    n.name = FirstNonEmpty(n.name, n.cidr);
    n.status = FirstNonEmpty(n.status, std::string("ready"));
    if (n.updated_at.IsZero()) n.updated_at = now;
    if (!ids.insert(n.id).second) continue;
    out.push_back(std::move(n));
  }
  // Stable, so networks whose names differ only in case keep the order the router sent.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return LowerKey(a.name) < LowerKey(b.name);
  });
  return out;
}

std::vector<RouterGatewayDevice> NormalizeGatewayDevices(std::string_view gateway_id,
                                                         const std::vector<RouterGatewayDevice>& devices,
                                                         const std::vector<RouterGatewayNetwork>& networks) {
  std::string gid(TrimSpace(gateway_id));
  std::set<std::string> network_ids;
  // Matched exactly, so pass the output of NormalizeGatewayNetworks; raw networks may still lack
  // their ids.
  for (const auto& n : networks) network_ids.insert(n.id);
  std::vector<RouterGatewayDevice> out;
  std::set<std::string> ids;
  for (RouterGatewayDevice d : devices) {
    d.router_gateway_id = gid;
    d.network_id = std::string(TrimSpace(d.network_id));
    if (d.network_id.empty() || !network_ids.contains(d.network_id)) continue;
    std::vector<std::string> addrs = NormalizePrivateNonMeshAddresses(d.ip_addresses);
    if (addrs.empty()) continue;
    d.ip_addresses = addrs;
    // Uses the cleaned addresses, so a dropped or duplicate address in the report does not alter
    // the id.
    d.id = FirstNonEmpty(d.id, StableGatewayInventoryID("dev", {gid, d.network_id, Join(addrs, ",")}));
    d.hostname = std::string(TrimSpace(d.hostname));
    d.mac_address = std::string(TrimSpace(d.mac_address));
    d.trust_state = std::string(TrimSpace(d.trust_state));
    d.status = FirstNonEmpty(d.status, std::string("observed"));
    if (!ids.insert(d.id).second) continue;
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return LowerKey(a.hostname) < LowerKey(b.hostname);
  });
  return out;
}

}  // namespace velnor::types

namespace velnor::types {

// An empty result means the protocol is not supported, and callers must refuse it; empty input
// means "tcp".
std::string NormalizeLANResourceProtocol(std::string_view s) {
  std::string p = AsciiLower(TrimSpace(s));
  if (p.empty() || p == "tcp") return "tcp";
  if (p == "udp" || p == "http" || p == "https") return p;
  return "";
}

SiteGatewayResult<std::string> ValidateLANResourceAddress(std::string_view target, std::string_view network_cidr) {
  std::string_view t = TrimSpace(target);
  // A zone is parsed off; no network prefix holds an address with one.
  size_t pct = t.find('%');
  bool zoned = pct != std::string_view::npos && t.substr(0, pct).find(':') != std::string_view::npos &&
               pct + 1 < t.size();
  auto ip = IP::Parse(zoned ? t.substr(0, pct) : t);
  if (!ip) return Refuse(400, "INVALID_TARGET_ADDRESS", "target address must be a valid IP");
  if (!ip->IsPrivate()) return Refuse(400, "TARGET_ADDRESS_NOT_PRIVATE", "target address must be private LAN IP");
  if (Contains(MeshV4(), *ip) || Contains(MeshV6(), *ip)) {
    return Refuse(400, "TARGET_ADDRESS_IS_MESH", "target address must not be a mesh IP");
  }
  auto outside = [] {
    return Refuse(400, "TARGET_ADDRESS_OUTSIDE_NETWORK", "target address must belong to selected network");
  };
  auto cidr = ValidateRouterGatewayNetworkCIDR(network_cidr);
  // A network CIDR that fails validation gets the same refusal as an address outside it, as the
  // request's target cannot be placed in either case.
  if (!cidr || zoned) return outside();
  auto prefix = ParsePrefix(*cidr);
  if (!prefix || !Contains(*prefix, *ip)) return outside();
  return ip->String();
}

bool SiteGatewayResourceRejected(const std::vector<std::string>& rejected, std::string_view resource_id) {
  std::string id(TrimSpace(resource_id));
  if (id.empty()) return false;
  for (const auto& raw : rejected) {
    std::string_view e = TrimSpace(raw);
    // The ':' must follow the id directly, so "res1" matches "res1:rule7" but not "res10". One
    // rejected rule is enough to count the whole resource as rejected.
    if (e == id || (e.size() > id.size() && e.starts_with(id) && e[id.size()] == ':')) return true;
  }
  return false;
}

LANResourcesOverview EmptyLANResourcesOverview(Time now, const std::vector<LANRouterCandidate>& candidates) {
  LANResourcesOverview o;
  o.runtime_state = "disabled";
  o.ingress_peer_private_target_policy = "peer_host_inventory_only";
  o.resources = json::List<LANResourceSummary>::Empty();
  o.router_candidates = json::List<LANRouterCandidate>(candidates);
  o.gateways = json::List<RouterGateway>::Empty();
  o.networks = json::List<RouterGatewayNetwork>::Empty();
  o.devices = json::List<RouterGatewayDevice>::Empty();
  o.updated_at = now;
  return o;
}

namespace {
// Must match json::Encode byte for byte, including the leading comma and the absence of spaces,
// because it is used both to cut the head and to write the answer.
constexpr std::string_view kGeneratedAtMember = ",\"generated_at\":";
}  // namespace

RouterGatewayPolicyResponse RouterGatewayPolicyAnswer::Copy() const {
  RouterGatewayPolicyResponse p = *policy;
  p.generated_at = at;
  return p;
}

Result<std::string> RouterGatewayPolicyAnswer::EncodeJSON() const {
  // Without a kept head the policy is encoded in full, which gives the same text at a higher cost.
  if (!encoded_head || encoded_head->empty()) return json::Encode(Copy());
  auto when = json::Encode(at);
  if (!when) return when;
  std::string out;
  out.reserve(encoded_head->size() + kGeneratedAtMember.size() + when->size() + 1);
  out.append(*encoded_head).append(kGeneratedAtMember).append(*when).push_back('}');
  return out;
}

std::string RouterGatewayPolicyEncodedHead(const RouterGatewayPolicyResponse& p) {
  auto full = json::Encode(p);
  if (!full) return {};
  // generated_at is the object's last member, and no member's text can hold
  // its key unescaped, so its last occurrence is the top-level one.
  size_t at = full->rfind(kGeneratedAtMember);
  if (at == std::string::npos || full->back() != '}') return {};
  // {"a":1,"generated_at":"x"} is cut to {"a":1 and stays incomplete until EncodeJSON adds the
  // key, a time and the brace.
  full->resize(at);
  return std::move(*full);
}

}  // namespace velnor::types
