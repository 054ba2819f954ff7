// The state snapshot: one versioned JSON document with the store's state,
// kept in row 1 of the side store's snapshots table.
//
// Without PostgreSQL it is the only persistence of the memory-mode nodes,
// setup keys, API tokens, WAF rules and WAF blocks; in both modes start-up
// restores the quarantine registry from it and refuses to start when its
// nodes have unsafe addresses. The mesh CA key is carried in the clear in
// memory and is always wrapped (or left empty) before the document is
// stored: a private key never reaches the row in the clear.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store_node_ops.h"
#include "store/store_waf_ops.h"
#include "types/domain.h"
#include "types/ingress_service.h"
#include "types/monitoring.h"
#include "types/node.h"
#include "types/policy.h"
#include "types/users.h"

namespace velnor::store {

class HybridStore;

inline constexpr int64_t kSnapshotVersion = 1;

struct StoreSnapshot {
  int64_t version = 0;
  NodeMap nodes;
  std::map<std::string, types::ACLRule> acls;
  std::map<std::string, types::FirewallRule> firewall;
  Time firewall_updated_at;
  // Map and List remember whether the member was present and not null.
  json::Map<WAFRule> waf_rules;
  json::List<WAFBlock> waf_blocks;
  std::map<std::string, types::ServiceRecord> services;
  std::map<std::string, std::vector<types::PathProtectionRule>> service_path_rules;
  std::map<std::string, types::Domain> domains;
  std::map<std::string, types::Certificate> certs;
  std::map<std::string, types::SetupKey> setup_keys;
  std::map<std::string, types::APIToken> api_tokens;
  std::map<std::string, types::User> users;
  std::map<std::string, types::Role> roles;
  std::map<std::string, types::Team> teams;
  std::vector<types::MonitoringEvent> events;
  // Documents owned by other subsystems, carried as their JSON.
  json::RawMessage site_gateway;
  std::vector<json::RawMessage> mesh_incidents;
  std::vector<json::RawMessage> mesh_quarantine;
  std::string mesh_ca_cert;
  std::string mesh_ca_key;  // clear in memory; wrapped in the stored row
};
VELNOR_JSON(StoreSnapshot,
    F("version", &StoreSnapshot::version),
    F("nodes", &StoreSnapshot::nodes),
    F("acls", &StoreSnapshot::acls),
    F("firewall", &StoreSnapshot::firewall),
    F("firewall_updated_at", &StoreSnapshot::firewall_updated_at),
    F("waf_rules", &StoreSnapshot::waf_rules, kOmitEmpty),
    F("waf_blocks", &StoreSnapshot::waf_blocks, kOmitEmpty),
    F("services", &StoreSnapshot::services),
    F("service_path_rules", &StoreSnapshot::service_path_rules, kOmitEmpty),
    F("domains", &StoreSnapshot::domains),
    F("certs", &StoreSnapshot::certs),
    F("setup_keys", &StoreSnapshot::setup_keys),
    F("api_tokens", &StoreSnapshot::api_tokens),
    F("users", &StoreSnapshot::users),
    F("roles", &StoreSnapshot::roles),
    F("teams", &StoreSnapshot::teams),
    F("events", &StoreSnapshot::events),
    F("site_gateway", &StoreSnapshot::site_gateway),
    F("mesh_incidents", &StoreSnapshot::mesh_incidents, kOmitEmpty),
    F("mesh_quarantine", &StoreSnapshot::mesh_quarantine, kOmitEmpty),
    F("mesh_ca_cert", &StoreSnapshot::mesh_ca_cert),
    F("mesh_ca_key", &StoreSnapshot::mesh_ca_key));

// Builds the current snapshot and returns it; the mesh CA key is in the
// clear and must stay inside the process. Takes the write side of the lock.
Result<StoreSnapshot> ExportSnapshot(HybridStore& store);

// Validates a copy of snap, stores it and makes it the current state (memory
// maps, quarantine, site-gateway document, incidents), then signals the
// change. Fails with "snapshot validation failed: ..." for a bad document
// and with a fixed refusal when PostgreSQL is configured. Takes the write
// side of the lock.
Status ImportSnapshot(HybridStore& store, const StoreSnapshot& snap);

// The persistence loop's save: copies the state under the write side of
// the lock, then encodes and writes it after releasing the lock. Writes
// land in build order, so an older build never replaces a newer one.
Status SaveSnapshot(HybridStore& store);

// Builds, encodes and writes the snapshot while the caller holds the write
// side of the lock (enrolment and the DNS repair without PostgreSQL). The
// whole save then runs under the lock (hundreds of milliseconds with 10,000
// nodes); a caller that can release the lock first and then call
// SaveSnapshot gets the same durability with the lock held only for the
// copy.
Status SaveSnapshotLocked(HybridStore& store, const Context& ctx);

// The snapshot of the current state, as taken under the lock (the caller
// holds it): nodes are shared, and their blank mesh IPv6 addresses are
// derived when the document is encoded or exported.
StoreSnapshot SnapshotLocked(HybridStore& store, const Context& ctx);

// Start-up restore of row 1. No row: success and an empty start. A read,
// decode or version failure is returned; a node-address problem is returned
// as "snapshot validation failed: <node address validation error>".
Status LoadSnapshotAtStart(HybridStore& store);

// Checks and upgrades snap in place: version 0 becomes 1; a negative or
// newer version fails; version 1 nodes are checked for address problems.
Status ValidateAndMigrateSnapshot(HybridStore& store, StoreSnapshot& snap);

// Makes a validated snapshot the current memory state and quarantine; the
// caller holds the write side of the lock. Does not fail.
void LoadSnapshotLocked(HybridStore& store, const StoreSnapshot& snap);

// The JSON text written to the row: snap with its mesh CA key wrapped (with
// the key-encryption key, else the legacy wrap with the API token, else
// left empty). Fails only when the document cannot be encoded.
Result<std::string> EncodeSnapshotForStorage(HybridStore& store, StoreSnapshot snap);

}  // namespace velnor::store
