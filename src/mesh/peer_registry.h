// The transport's lookup from a node's mesh address to what reaching it
// needs: the endpoints the node reported and its node id (which a relay
// asks for). The dialer refills it from the store's peer list before every
// dial; the transport reads it while dialling.
//
// Thread safety: one reader/writer lock; Update replaces everything at
// once, lookups run concurrently and hand out copies.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace velnor::mesh {

// One peer as the registry reads it.
struct RegistryPeer {
  std::string id;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::vector<std::string> endpoints;  // "host:port" as reported
  std::string e2e_public_key;
};

class PeerRegistry {
 public:
  // Replaces the whole content. A peer without an end-to-end key (after
  // trimming), or without both addresses, is left out; each non-empty
  // trimmed address maps to the peer's endpoints and, when it has one, its
  // id. A later peer wins an address that two carry.
  void Update(const std::vector<RegistryPeer>& peers);
  // A copy of the endpoints stored for the exact text; empty when none.
  std::vector<std::string> EndpointsForIP(std::string_view ip) const;
  // The node id stored for the exact text; "" when none.
  std::string IDForIP(std::string_view ip) const;

 private:
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::string> id_by_ip_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::vector<std::string>> endpoints_ GUARDED_BY(mu_);
};

}  // namespace velnor::mesh
