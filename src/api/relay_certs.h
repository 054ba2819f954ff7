// The mesh certificates of relays as the API object issues them: a relay
// certificate for the public IP address behind the relay's stored public
// address, and the current CA certificate for relay heartbeat replies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/log.h"
#include "meshca/service.h"
#include "types/relay.h"

namespace velnor::api {

// Resolves a host to its addresses (an IP literal to itself), in the
// resolver's order, as address texts. An error or an empty list is a
// failed lookup.
using HostResolver = std::function<Result<std::vector<std::string>>(std::string_view host)>;
// The system resolver (getaddrinfo); blocks the calling thread.
HostResolver SystemResolver();

struct RelayCertSources {
  const meshca::MeshCAService* mesh_ca = nullptr;  // null: no mesh authority
  // The stored relay, or nullopt; an error (the store's) when it cannot
  // be read.
  std::function<Result<std::optional<types::Relay>>(std::string_view id)> get_relay;
  HostResolver resolve;                     // empty: SystemResolver()
  core::StructuredLogger* logger = nullptr;  // may be null
};

// The host part of a relay's public address: "host:port" and "[v6]:port"
// lose their port, "[v6]" its brackets; a bare IPv6 literal and a host
// without a port stay whole.
std::string RelayPublicHost(std::string_view public_addr);

// Issues relay_id's certificate for its public IP: the first IPv4 address
// the host resolves to (an IPv4-mapped one written dotted), else the first
// address. Errors, in the order checked: "mesh ca not available", the
// store's error of the relay's lookup, "relay not found: <id>", "relay <id>
// has no public_addr", "relay <id> public_addr <addr>: dns lookup failed:
// <cause>", relays::ErrMeshPublicAddr for an address in the mesh ranges
// (never certified: it would pass as a node's), then the authority's own
// error. The previous CA certificate is added while its grace window is
// open; when it cannot be read it stays empty, the issuance succeeds and a
// warning "relay_cert_renew_prev_ca_load_failed" is logged.
Result<types::RelayRenewCertResponse> IssueRelayCert(const RelayCertSources& sources, std::string_view relay_id);

// The authority's CA certificate, or "" without one.
std::string CurrentMeshCACert(const meshca::MeshCAService* mesh_ca);

}  // namespace velnor::api
