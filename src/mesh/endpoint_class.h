// What kind of address a node's reported endpoint is, seen from this host:
// public, private on one of our own links, private elsewhere, or a mesh
// overlay address. The transport dials the first two kinds and goes to a
// relay for the others, which no direct dial from here can reach.
//
// Thread safety: ClassifyEndpointAddress is pure; LocalSubnetCache and
// EndpointSkipLogger hold a mutex each and are safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "types/ip.h"

namespace velnor::mesh {

enum class EndpointClass : int {
  kUnknown = 0,         // no address (a host name, garbage): dialled
  kPublic = 1,
  kPrivateOnLink = 2,   // private, inside one of our interface prefixes
  kPrivateOffLink = 3,  // private, outside all of them: skipped
  kMeshAddress = 4,     // inside the mesh overlay ranges: skipped
};

// "unknown", "public", "private_on_link", "private_off_link",
// "mesh_address"; "unknown" for any other value.
std::string_view EndpointClassName(EndpointClass c);
// True for kPrivateOffLink and kMeshAddress (and any value above).
bool EndpointClassSkippable(EndpointClass c);
inline bool EndpointClassReachable(EndpointClass c) { return !EndpointClassSkippable(c); }

// An address with a prefix length. The address is kept as given (not
// masked); an invalid prefix contains nothing.
struct IPPrefix {
  types::IP addr;
  int bits = -1;
  bool v4 = false;  // an IPv4 prefix contains only IPv4 addresses

  bool Valid() const { return bits >= 0 && bits <= (v4 ? 32 : 128); }
  // ip must be unmapped already (IPv4 as IPv4); false for an invalid prefix.
  bool Contains(const types::IP& ip) const;
};

// One address of a network interface as the system lists it.
struct InterfaceAddress {
  enum class Kind { kWithMask, kBare, kOther };
  Kind kind = Kind::kOther;
  std::string ip;    // text form; may carry "%zone"
  std::string mask;  // kWithMask: the mask's raw bytes (4 or 16)
};
using InterfaceAddressLister = std::function<std::optional<std::vector<InterfaceAddress>>()>;

// The system's interface addresses (getifaddrs); nullopt when listing fails.
std::optional<std::vector<InterfaceAddress>> ListInterfaceAddresses();

// The prefixes of addrs: an address with a mask gives the address with the
// mask's leading ones (a mask that is not one run of ones gives length 0; a
// length beyond the address's size gives an invalid prefix, kept in the
// list); a bare address gives its full-length prefix; others are skipped.
std::vector<IPPrefix> InterfacePrefixes(const std::vector<InterfaceAddress>& addrs);

// The class of a "host:port" endpoint (or a bare host) against the local
// prefixes. Mesh addresses are tested first, so the mesh IPv4 pool is never
// judged private; an address with an IPv6 zone is never on link.
EndpointClass ClassifyEndpointAddress(std::string_view host_port, const std::vector<IPPrefix>& local);

// This host's interface prefixes, listed again when older than the TTL.
class LocalSubnetCache {
 public:
  static constexpr Duration kTTL = Duration::Seconds(300);
  // clock must outlive the cache; an empty lister lists the system's.
  explicit LocalSubnetCache(const Clock* clock = &SystemClock(), InterfaceAddressLister lister = {});
  // A copy of the prefixes, listed at the first call and after each TTL. A
  // failed listing gives an empty list, kept until the TTL passes.
  std::vector<IPPrefix> Get();

 private:
  const Clock* clock_;
  InterfaceAddressLister lister_;
  Mutex mu_;
  std::optional<std::vector<IPPrefix>> prefixes_ GUARDED_BY(mu_);
  Time at_ GUARDED_BY(mu_);
};

// The process-wide cache's prefixes.
std::vector<IPPrefix> DefaultLocalSubnets();

// Lets each key pass once for the life of the object.
class EndpointSkipLogger {
 public:
  // True the first time key is seen, false later.
  bool ShouldLog(std::string_view key);

  // The one the process shares.
  static EndpointSkipLogger& Shared();

 private:
  Mutex mu_;
  std::set<std::string, std::less<>> seen_ GUARDED_BY(mu_);
};

}  // namespace velnor::mesh
