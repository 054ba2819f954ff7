/*
 * Builds two fresh maps from a peer list and swaps them in under the writer lock, while lookups
 * copy single entries out under the reader lock.
 */
#include "mesh/peer_registry.h"

#include "base/strings.h"

namespace velnor::mesh {

void PeerRegistry::Update(const std::vector<RegistryPeer>& peers) {
  std::unordered_map<std::string, std::string> ids;
  std::unordered_map<std::string, std::vector<std::string>> endpoints;
  // Twice the peer count, as one peer can fill an IPv4 and an IPv6 entry.
  ids.reserve(peers.size() * 2);
  endpoints.reserve(peers.size() * 2);
  for (const auto& p : peers) {
    std::string_view v4 = TrimSpace(p.mesh_ip), v6 = TrimSpace(p.mesh_ipv6);
    if (TrimSpace(p.e2e_public_key).empty() || (v4.empty() && v6.empty())) continue;
    for (std::string_view ip : {v4, v6}) {
      if (ip.empty()) continue;
      endpoints[std::string(ip)] = p.endpoints;
      if (!p.id.empty()) ids[std::string(ip)] = p.id;
    }
  }
  // Taken only now, so lookups keep running on the old maps while the new ones are built.
  WriterMutexLock l(mu_);
  id_by_ip_ = std::move(ids);
  endpoints_ = std::move(endpoints);
}

std::vector<std::string> PeerRegistry::EndpointsForIP(std::string_view ip) const {
  ReaderMutexLock l(mu_);
  auto it = endpoints_.find(std::string(ip));
  return it == endpoints_.end() ? std::vector<std::string>{} : it->second;
}

std::string PeerRegistry::IDForIP(std::string_view ip) const {
  ReaderMutexLock l(mu_);
  auto it = id_by_ip_.find(std::string(ip));
  return it == id_by_ip_.end() ? "" : it->second;
}

}  // namespace velnor::mesh
