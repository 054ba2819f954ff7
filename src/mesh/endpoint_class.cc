/*
 * Sorts endpoint addresses by where they lie: public, private on a local subnet, private
 * elsewhere, or inside the mesh overlay. The host's interface addresses are listed, turned into
 * prefixes and cached for a limited time; a private endpoint address is then compared with those
 * prefixes. The shared cache and skip logger are created on first use and not destroyed, so they
 * remain usable while the process shuts down.
 */
#include "mesh/endpoint_class.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <bit>
#include <cstring>

#include "base/hostport.h"
#include "base/strings.h"
#include "types/addressing.h"

namespace velnor::mesh {

namespace {

struct ParsedHost {
  types::IP ip;
  bool zoned = false;
};

// IPv4 dotted, IPv6, or IPv6 with a zone ("fe80::1%eth0").
std::optional<ParsedHost> ParseHostIP(std::string_view text) {
  ParsedHost out;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    // Rejects an empty zone ("fe80::1%") and a zone on text without a colon, which cannot be IPv6.
    if (pct + 1 == text.size() || text.substr(0, pct).find(':') == std::string_view::npos) return std::nullopt;
    out.zoned = true;
    text = text.substr(0, pct);
  }
  auto ip = types::IP::Parse(text);
  if (!ip) return std::nullopt;
  out.ip = *ip;
  return out;
}

bool IsMeshOverlay(const types::IP& ip) {
  if (ip.Is4()) {
    auto b = ip.V4();
    // The mask keeps the top two bits of the second octet, so 64 to 127 match: 127 & 0xC0 is 64,
    // while 128 & 0xC0 is 128.
    return b[0] == 100 && (b[1] & 0xC0) == 64;
  }
  return types::IsMeshIPv6(ip);
}

// Wider than the private ranges: loopback, link-local, multicast and the unspecified address count
// too, so that none of them is classed as public.
bool IsPrivateAddr(const types::IP& ip) {
  if (ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) return true;
  const auto& b = ip.bytes();
  if (ip.Is4()) {
    auto v4 = ip.V4();
    if ((v4[0] & 0xF0) == 224) return true;  // multicast
    return v4 == types::IP::Bytes4{0, 0, 0, 0};
  }
  if (b[0] == 0xff) return true;  // multicast
  return b == types::IP::Bytes16{};
}

// Leading ones of a contiguous mask, with its length in bits; (0, 0) for
// any other mask.
std::pair<int, int> MaskSize(std::string_view mask) {
  // For the bytes ff ff f0 00 the loop counts 16, the f0 adds 4, and the result is (20, 32). A
  // byte such as f1 fails because a bit remains after its four leading ones are shifted out.
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && static_cast<uint8_t>(mask[i]) == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    auto b = static_cast<uint8_t>(mask[i]);
    int lead = std::countl_one(b);
    if (static_cast<uint8_t>(b << lead) != 0) return {0, 0};
    ones += lead;
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return {0, 0};
    }
  }
  return {ones, static_cast<int>(mask.size() * 8)};
}

}  // namespace

std::string_view EndpointClassName(EndpointClass c) {
  switch (c) {
    case EndpointClass::kPublic:
      return "public";
    case EndpointClass::kPrivateOnLink:
      return "private_on_link";
    case EndpointClass::kPrivateOffLink:
      return "private_off_link";
    case EndpointClass::kMeshAddress:
      return "mesh_address";
    default:
      return "unknown";
  }
}

bool EndpointClassSkippable(EndpointClass c) {
  // Depends on the numeric order of the enumerators: whatever has a value above kPrivateOnLink is
  // skippable, so reordering them changes the outcome.
  return static_cast<int>(c) > static_cast<int>(EndpointClass::kPrivateOnLink);
}

bool IPPrefix::Contains(const types::IP& ip) const {
  if (!Valid() || ip.Is4() != v4) return false;
  const auto& a = addr.bytes();
  const auto& b = ip.bytes();
  // An IPv4 address sits in the last four of the sixteen bytes, so its comparison starts at byte
  // 12.
  int start = v4 ? 12 : 0;
  int left = bits;
  for (int i = start; left > 0; ++i, left -= 8) {
    // With 20 bits, two whole bytes are compared, then 4 bits are left and the mask is 0xf0. With
    // 0 bits the loop does not run and any address of the same family matches.
    uint8_t m = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

std::vector<IPPrefix> InterfacePrefixes(const std::vector<InterfaceAddress>& addrs) {
  std::vector<IPPrefix> out;
  for (const auto& a : addrs) {
    if (a.kind == InterfaceAddress::Kind::kOther) continue;
    auto host = ParseHostIP(a.ip);
    if (!host) continue;
    IPPrefix p;
    p.addr = host->ip;
    p.v4 = host->ip.Is4();
    int size = p.v4 ? 32 : 128;
    if (a.kind == InterfaceAddress::Kind::kBare) {
      p.bits = size;
    } else {
      auto [ones, bits] = MaskSize(a.mask);
      if (bits == 0) bits = size;
      p.bits = std::min(ones, bits);
      // Happens when a 16-byte mask comes with an IPv4 address: 120 leading ones exceed 32.
      if (p.bits > size) p.bits = -1;  // kept; it contains nothing
    }
    out.push_back(p);
  }
  return out;
}

EndpointClass ClassifyEndpointAddress(std::string_view host_port, const std::vector<IPPrefix>& local) {
  std::string_view text = TrimSpace(host_port);
  if (text.empty()) return EndpointClass::kUnknown;
  std::string host;
  if (auto hp = SplitHostPort(text)) {
    host = hp->host;
  } else {
    // Text that does not split into host and port is taken as a bare host. A host name then fails
    // to parse and ends as kUnknown; no lookup is made.
    host = std::string(text);
  }
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (h.empty()) return EndpointClass::kUnknown;
  auto parsed = ParseHostIP(h);
  if (!parsed) return EndpointClass::kUnknown;
  // Tested before the private check and the local prefixes, so an overlay address is reported as
  // such even when a local interface's subnet contains it.
  if (IsMeshOverlay(parsed->ip)) return EndpointClass::kMeshAddress;
  if (!IsPrivateAddr(parsed->ip)) return EndpointClass::kPublic;
  // A zoned private address skips the comparison and ends as off-link, since the prefixes record
  // no zone to match it with.
  if (!parsed->zoned) {
    for (const auto& p : local) {
      if (p.Contains(parsed->ip)) return EndpointClass::kPrivateOnLink;
    }
  }
  return EndpointClass::kPrivateOffLink;
}

std::optional<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    char text[INET6_ADDRSTRLEN] = "";
    int family = i->ifa_addr->sa_family;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
      if (i->ifa_netmask != nullptr) {
        // The mask is raw bytes that may include zeros, so the length is passed explicitly.
        a.mask.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr), 4);
      }
    } else if (family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof(text));
      if (i->ifa_netmask != nullptr) {
        a.mask.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr),
                      16);
      }
    } else {
      continue;
    }
    a.ip = text;
    a.kind = a.mask.empty() ? InterfaceAddress::Kind::kBare : InterfaceAddress::Kind::kWithMask;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

LocalSubnetCache::LocalSubnetCache(const Clock* clock, InterfaceAddressLister lister)
    : clock_(clock), lister_(lister ? std::move(lister) : InterfaceAddressLister(ListInterfaceAddresses)) {}

std::vector<IPPrefix> LocalSubnetCache::Get() {
  MutexLock l(mu_);
  Time now = clock_->Now();
  // Prefixes exactly kTTL old are still served. The lister runs under mu_, so callers arriving
  // meanwhile wait for its result instead of listing again.
  if (!prefixes_ || now.Sub(at_) > kTTL) {
    auto addrs = lister_();
    // A failed listing is kept as an empty list until the time runs out, so private addresses
    // count as off-link meanwhile.
    prefixes_ = addrs ? InterfacePrefixes(*addrs) : std::vector<IPPrefix>{};
    at_ = now;
  }
  return *prefixes_;
}

std::vector<IPPrefix> DefaultLocalSubnets() {
  static LocalSubnetCache* cache = new LocalSubnetCache();
  return cache->Get();
}

bool EndpointSkipLogger::ShouldLog(std::string_view key) {
  MutexLock l(mu_);
  // Looking up and inserting are one step under the lock, so of several threads with the same new
  // key just one gets true.
  return seen_.emplace(key).second;
}

EndpointSkipLogger& EndpointSkipLogger::Shared() {
  static EndpointSkipLogger* logger = new EndpointSkipLogger();
  return *logger;
}

}  // namespace velnor::mesh
