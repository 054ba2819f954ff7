// What the store needs from the subsystems that build on it.
//
// The store calls these services from its construction, its snapshot and
// its hourly sweep; the subsystems that own them fill them in when the
// composition root builds the store. Every member may be absent: the store
// then does what is safe without it (documented per member) and never
// writes a private key where a wrapping service is missing.
//
// Members whose name ends in "Locked" are called with the store lock held
// (the write side unless said otherwise) and must not take it. The others
// take whatever locks they need themselves. No hook may call back into a
// store operation that takes the store lock while it is held.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/store_node_ops.h"
#include "store/store_waf_ops.h"
#include "types/domain.h"
#include "types/ingress_service.h"
#include "types/node.h"
#include "types/policy.h"
#include "types/users.h"

namespace velnor::store {

class HybridStore;

// The mesh certificate authority's row, key in the clear.
struct MeshCAMaterial {
  std::string cert;
  std::string key;
};

// The node registry.
class NodeRegistryHooks {
 public:
  virtual ~NodeRegistryHooks() = default;
  // The address problems among nodes (duplicate or invalid mesh addresses,
  // DNS names, end-to-end keys); empty when the nodes are safe.
  virtual std::vector<NodeAddressIssue> NodeAddressIssuesFromMap(const NodeMap& nodes) = 0;
  // Re-plans every node's DNS name so that names are valid and unique;
  // called once by NewHybridStore, without the store lock held. Returns the
  // first database error.
  virtual Status RepairNodeDNSNames(HybridStore& store) = 0;
};

// Certificate authorities and trust.
class CertificateAuthorityHooks {
 public:
  virtual ~CertificateAuthorityHooks() = default;
  // The mesh CA certificate and clear key from the side store's mesh_ca row
  // (using the store's key cache). Fails for an unwrapped stored key, a
  // wrapped key without a key-encryption key, or a failed unwrap.
  virtual Result<MeshCAMaterial> GetMeshCALocked(HybridStore& store) = 0;
  // "enc:v3:..." wrap of pem under kek; pem unchanged when either is empty.
  virtual Result<std::string> EncryptCAKeyV3(std::string_view pem, std::string_view kek) = 0;
  // Legacy "enc:v2:..." wrap of pem keyed by the API token.
  virtual Result<std::string> EncryptCAKey(std::string_view pem, std::string_view api_token) = 0;
};

// Site gateways. The document is passed as its JSON text.
class SiteGatewayHooks {
 public:
  virtual ~SiteGatewayHooks() = default;
  // The normalised site-gateway document for the snapshot at now.
  virtual json::RawMessage StateForSnapshotLocked(HybridStore& store, Time now) = 0;
  // Normalises doc at now and stores it as the current document.
  virtual Status WriteStateForSnapshotLocked(HybridStore& store, const json::RawMessage& doc, Time now) = 0;
};

// Mesh threat detection: incidents and the quarantine registry. Incidents
// and quarantine entries are passed as their JSON texts.
class MeshThreatHooks {
 public:
  virtual ~MeshThreatHooks() = default;
  // Every incident with its signals and actions, newest last_seen first.
  virtual std::vector<json::RawMessage> ListAllMeshIncidentDetailsLocked(HybridStore& store) = 0;
  // Replaces the side store's incidents, signals and actions.
  virtual Status ReplaceMeshIncidentsLocked(HybridStore& store, const std::vector<json::RawMessage>& incidents) = 0;
  // The registry's unexpired entries at now, newest first (drops expired).
  virtual std::vector<json::RawMessage> QuarantineSnapshot(Time now) = 0;
  // Replaces the registry's entries by the valid, unexpired ones of entries.
  virtual void QuarantineReplace(const std::vector<json::RawMessage>& entries, Time now) = 0;
  // Re-adds unexpired persisted entries the registry does not hold.
  virtual void MergePersistedMeshQuarantineLocked(HybridStore& store) = 0;
  // Sweep step: resolves incidents of peers no longer quarantined. Takes the
  // write side of the store lock itself.
  virtual void ExpireMeshContainments(HybridStore& store) = 0;
};

// WAF management.
class WAFHooks {
 public:
  virtual ~WAFHooks() = default;
  // The managed baseline rules that seed an empty memory-mode rule map.
  virtual std::vector<WAFRule> BaselineRules() = 0;
  // PostgreSQL sweep steps; each logs its own completion line and returns
  // its error ("waf audit events cleanup: ...", "waf blocks cleanup: ...").
  virtual Status CleanupWAFAuditEventsPG(HybridStore& store, Time cutoff, int retention_days) = 0;
  virtual Status CleanupWAFBlocksPG(HybridStore& store, Time cutoff, int retention_days, Time now) = 0;
};

// Monitoring events in PostgreSQL.
class MonitoringHooks {
 public:
  virtual ~MonitoringHooks() = default;
  // Sweep step: deletes PostgreSQL events older than the retention and logs
  // its own success or failure line.
  virtual void CleanupEventsPG(HybridStore& store, int retention_days) = 0;
};

// Construction steps with PostgreSQL that other subsystems own. Each may
// be empty (the step is then skipped).
struct PostgresHooks {
  // Ensures the "All" group and adds every peer node to it.
  std::function<Status(HybridStore&)> sync_all_group_peers;
  // Installs the built-in WAF bundle (run by the WAF table migration).
  std::function<Status(HybridStore&)> install_baseline_waf_bundle;
  // Creates the relay runtime tables.
  std::function<Status(HybridStore&)> ensure_relay_agents_table;
};

// The list operations that fill the snapshot with PostgreSQL (each reads
// its table; a list that cannot be read contributes nothing). Each may be
// empty.
struct SnapshotSources {
  std::function<std::vector<types::Node>(HybridStore&)> list_nodes;  // with endpoints
  std::function<std::vector<types::ACLRule>(HybridStore&)> list_acls;
  std::function<std::vector<types::FirewallRule>(HybridStore&)> list_firewall_rules;
  std::function<std::vector<types::ServiceRecord>(HybridStore&)> list_services;
  std::function<std::vector<types::PathProtectionRule>(HybridStore&, const std::string& service_id)>
      list_service_path_rules;
  std::function<std::vector<types::Domain>(HybridStore&)> list_domains;
  std::function<std::vector<types::Certificate>(HybridStore&)> list_certificates;
  std::function<std::vector<types::SetupKey>(HybridStore&)> list_setup_keys;
  std::function<std::vector<types::APIToken>(HybridStore&)> list_api_tokens;
  std::function<std::vector<types::User>(HybridStore&)> list_users;
  std::function<std::vector<types::Role>(HybridStore&)> list_roles;
  std::function<std::vector<types::Team>(HybridStore&)> list_teams;
};

struct StoreHooks {
  PostgresHooks postgres;
  SnapshotSources snapshot_sources;
  std::shared_ptr<NodeRegistryHooks> nodes;
  std::shared_ptr<CertificateAuthorityHooks> ca;
  std::shared_ptr<SiteGatewayHooks> site_gateway;
  std::shared_ptr<MeshThreatHooks> mesh_threat;
  std::shared_ptr<WAFHooks> waf;
  std::shared_ptr<MonitoringHooks> monitoring;
};

}  // namespace velnor::store
