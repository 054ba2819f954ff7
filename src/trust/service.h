// Trust health as the API object runs it: the registry with the refresh
// that feeds it the authorities' state, the heartbeat's two calls, the
// 30-second janitor pass and the trust-health route.
//
// The API composition builds one TrustHealthService right after the SSH CA
// (the constructor runs the first refresh), calls IngestHeartbeat and
// ObserveMeshRoute from the heartbeat path, runs RunJanitorPass every 30
// seconds (first run 30 seconds after start), and serves HandleTrustHealth
// at "/v1/security/trust-health" behind the "firewall:read" permission.
//
// Thread safety: all methods may be called from any thread at once. The
// inputs' functions are called without any registry lock, except
// node_lookup from the route (agent versions), which runs under the
// registry's read lock; none may call back into the service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/log.h"
#include "meshca/ca_records.h"
#include "meshca/service.h"
#include "store/hybrid_store.h"
#include "trust/registry.h"
#include "types/node.h"
#include "types/policy.h"
#include "types/users.h"

namespace velnor::trust {

// Where the refresh and the callers' lookups read from. Every member may be
// empty; what is missing reads as absent.
struct TrustInputs {
  std::shared_ptr<meshca::MeshCAService> mesh_ca;  // null: no mesh authority
  std::shared_ptr<store::HybridStore> store;       // null: no epoch, window or setup keys
  std::shared_ptr<meshca::CARecords> records;      // the store's CA records
  std::string sshca_key_id;                        // "" without an SSH CA
  // Every setup key of the store; nullopt while no setup-key store exists
  // (the registry then never hears of keys).
  std::function<std::optional<std::vector<types::SetupKey>>()> setup_keys;
  // The stored node (name, kind, agent version), or nullopt.
  std::function<std::optional<types::Node>(std::string_view node_id)> node_lookup;
  // Whether an access rule relates the two nodes (ids in byte order);
  // empty answers "related" (no event) as a store-less API object does.
  std::function<bool(std::string_view low, std::string_view high)> related;
  core::StructuredLogger* logger = nullptr;  // may be null
};

// Whether an enabled rule (any action) has a source group holding low and a
// destination group holding high, or, when bidirectional, the reverse. A
// node in no team relates to nothing.
bool PairHasPolicyRelationship(const std::vector<types::Team>& teams, const std::vector<types::ACLRule>& rules,
                               std::string_view a, std::string_view b);

class TrustHealthService {
 public:
  // Builds the registry and runs the first refresh. clock must outlive the
  // service.
  TrustHealthService(TrustInputs inputs, const Clock* clock = &SystemClock());

  TrustHealthRegistry& registry() { return registry_; }

  // Feeds the registry the current and (while its grace window is open)
  // previous mesh authority, the SSH CA rotation id and key id, and with a
  // store the mesh rotation sequence, the remediation window and the setup
  // keys, all against one reading of now.
  void Refresh();

  // After a heartbeat has updated its node: the report (null when the
  // heartbeat carried none) with the stored node's name and kind.
  void IngestHeartbeat(std::string_view node_id, const types::TrustHealthReport* report);
  // The same with the node's name and kind already at hand.
  void IngestHeartbeat(std::string_view node_id, const types::TrustHealthReport* report, std::string_view name,
                       std::string_view kind);

  // One mesh route of a heartbeat's statistics: a "direct" route to a peer
  // is checked against the access rules; events go to record.
  void ObserveMeshRoute(std::string_view node_id, std::string_view path, std::string_view peer_id,
                        const std::function<void(const types::MonitoringEvent&)>& record);

  // The janitor's pass: Refresh, then every event EvaluateAlerts returns
  // goes to record, in order, outside the registry lock.
  void RunJanitorPass(const std::function<void(const types::MonitoringEvent&)>& record);

  // GET (exactly): refresh, then the view as JSON, 200 "application/json";
  // other methods 405 "Method not allowed". An encoding failure answers 500
  // and logs "trust_health_encode_error".
  void HandleTrustHealth(core::http::ResponseWriter& w, core::http::Request& r);

 private:
  TrustInputs in_;
  const Clock* clock_;
  TrustHealthRegistry registry_;
};

}  // namespace velnor::trust
