// The subsystems the start-up wires, each behind the small interface the
// start-up needs of it, gathered in one Dependencies struct that
// StartComponents (components.h) takes. components*.cc see only these
// interfaces, so tests pass their own Dependencies.
//
//   interface       subsystem                              implementation
//   WAFEngine       reputation resolver, block logger,     waf_subsystem.h
//                   WAF middleware
//   HostFirewall    host protection, host-ban              host_firewall_subsystem.h
//                   enforcement detection
//   MeshTransport   the coordinator's own mesh dialer      mesh_subsystem.h
//   RolloutWorker   the store's rollout worker             rollout_subsystem.h
//   APIFactory      the API object (Handler) and its       api_subsystem.h
//                   route table
//   NodeTokenAudit  authentication's stale-rotation audit  node_token_audit_subsystem.h
//   DNSTombstones   mesh DNS tombstone pruning             dns_subsystem.h
//   PeerListing     the nodes' peer list                   peer_subsystem.h
//   RelayListing    relays and their queued commands       relay_subsystem.h
//
// Each implementation lives in a file of this folder named after it and
// has its one line in CoordinatorDependencies() (subsystems.cc).
//
// Every implementation must be safe to call from several threads, and
// must outlive the Components that use it (Components keeps a copy of the
// Dependencies, so shared ownership does that).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "api/services.h"
#include "base/context.h"
#include "base/error.h"
#include "metrics/relay_scrape.h"
#include "hostfw/bootstrap.h"
#include "base/signal.h"
#include "base/time.h"
#include "core/config.h"
#include "core/health.h"
#include "core/http.h"
#include "core/log.h"
#include "core/mux.h"
#include "metrics/common.h"
#include "metrics/host.h"
#include "metrics/observability.h"
#include "store/housekeeping.h"
#include "store/hybrid_store.h"
#include "store/metrics_history.h"
#include "types/node.h"
#include "types/relay.h"

namespace velnor {

// ---------------------------------------------------------------- WAF engine

// The ASN/country reputation resolver.
class ReputationResolver {
 public:
  virtual ~ReputationResolver() = default;
  // Closes whichever databases are open. Called once, after the server.
  virtual void Close() = 0;
};

// What the WAF's block logger hands on: at most one block per client
// address per interval.
using BlockCallback = std::function<void(const api::BlockRecord&)>;

// The block logger; owned by the middleware it is given to. The real one
// also derives from waf::BlockLogger, which is how the middleware reaches
// it.
class BlockLogger {
 public:
  virtual ~BlockLogger() = default;
};

struct WAFMiddlewareOptions {
  bool bypass_dashboard_api = false;
  bool bypass_coordinator_internal_api = false;
};

class WAFEngine {
 public:
  virtual ~WAFEngine() = default;
  // True when the middleware really guards the chain; the start-up writes
  // "waf_enabled" only then.
  virtual bool Guards() const = 0;
  // The resolver over the two MaxMind databases (blank paths skipped), or
  // null when this build makes none; an error when a database cannot be
  // opened.
  virtual Result<std::shared_ptr<ReputationResolver>> NewResolver(core::StructuredLogger& logger,
                                                                  std::string_view asn_db_path,
                                                                  std::string_view country_db_path) = 0;
  // Installs resolver process-wide.
  virtual void SetResolver(std::shared_ptr<ReputationResolver> resolver) = 0;
  // A block logger that calls callback at most once per client address per
  // interval; may be null when there is nothing to log blocks with.
  virtual std::shared_ptr<BlockLogger> NewCallbackBlockLogger(Duration interval, BlockCallback callback) = 0;
  // The WAF middleware around next; block_logger may be null.
  virtual core::http::Handler Middleware(core::StructuredLogger& logger, std::shared_ptr<BlockLogger> block_logger,
                                         core::http::Handler next, const WAFMiddlewareOptions& options) = 0;
  // Installs the credential check of the WAF's trusted-internal class;
  // called once, before the server accepts requests.
  virtual void SetInternalCredentialCheck(std::function<bool(const core::http::Request&)> check) = 0;
};

// ------------------------------------------------------------- host firewall

// Wrapped by HostFirewall::Bootstrap's error when nft cannot be used: the
// start-up then carries on with the host firewall not ready. Test with Is().
using hostfw::ErrHostProtectionUnavailable;

// How host bans from WAF blocks are enforced.
struct HostBanEnforcement {
  std::string enforcement;    // "direct_nftables", "fail2ban_nftables" or "detect_only"
  std::string external_mode;  // the external enforcer's mode
  bool external_ready = false;
  // The detection's details, copied into the "waf_enabled" line.
  bool direct_host_firewall = false;
  bool external_host_firewall = false;
  std::string external_enforcer;
  bool external_enforcer_ready = false;
  std::string external_enforcer_reason;  // empty when ready
  std::string missing_path;              // with "fail2ban_config_missing"
};

class HostFirewall {
 public:
  virtual ~HostFirewall() = default;
  // Sets up host protection for mode (as configured, untrimmed). An error
  // wrapping ErrHostProtectionUnavailable is survived; any other is fatal.
  virtual Status Bootstrap(const Context& ctx, core::StructuredLogger& logger, std::string_view mode) = 0;
  // How bans are enforced, given whether the direct host firewall is ready.
  virtual HostBanEnforcement DetectHostBanEnforcement(const Context& ctx, bool direct_host_firewall_ready) = 0;
};

// -------------------------------------------------------------- mesh dialer

class MeshDialer {
 public:
  virtual ~MeshDialer() = default;
  // Starts the mesh identity refresh bound to ctx.
  virtual void Start(const Context& ctx) = 0;
  // Closes the current mesh transport, if any.
  virtual Status Close() = 0;
  // A stream to service_id on node over the mesh.
  virtual Result<std::unique_ptr<api::MeshConn>> Dial(const Context& ctx, const types::Node& node,
                                                      std::string_view service_id, std::string_view family) = 0;
};

class MeshTransport {
 public:
  virtual ~MeshTransport() = default;
  // The coordinator's own mesh dialer, or null when none is made.
  virtual std::shared_ptr<MeshDialer> NewDialer(const core::Config& cfg, std::shared_ptr<store::HybridStore> store,
                                                core::StructuredLogger& logger, metrics::Metrics& metrics) = 0;
};

// ------------------------------------------------------------------ rollouts

class RolloutWorker {
 public:
  virtual ~RolloutWorker() = default;
  // Starts the rollout worker over store; it ends once stop fires.
  virtual void Start(store::HybridStore& store, std::shared_ptr<StopSignal> stop) = 0;
};

// ------------------------------------------------------------------- the API

// What the API object is built from.
struct APIInputs {
  std::shared_ptr<store::HybridStore> store;
  std::string api_token;
  std::string api_tokens;
  std::vector<std::string> relays;  // as configured; the API normalises them
  metrics::Metrics* metrics = nullptr;
  core::Logger* logger = nullptr;
  Duration bootstrap_token_ttl;
  std::string bootstrap_admin_email;  // whom the bootstrap token is for
  api::HandlerOptions options;
  core::http::ReadinessFunc readiness;  // what "/healthz" and "/readyz" report
};

// The API object as the start-up uses it.
class APIHandler {
 public:
  virtual ~APIHandler() = default;
  // The route table, already serving "/healthz", "/readyz" and "/info"; the
  // start-up adds "/metrics".
  virtual std::shared_ptr<core::http::Mux> Mux() const = 0;
  // Stores a block the WAF reported.
  virtual void HandleLocalWAFBlock(const api::BlockRecord& block) = 0;
  // Whether request authentication accepts r's credential (the WAF's
  // trusted-internal test); answers nothing and changes no session.
  virtual bool AcceptsCredential(const core::http::Request& r) const = 0;
  // Whether r's whole route answers from memory this moment, so that it may
  // run on an I/O thread (api::Handler::AnswersAtOnce).
  virtual bool AnswersAtOnce(core::http::Request&) const { return false; }
  // The metric history's reader; null without PostgreSQL.
  virtual void SetMonitoringHistory(store::MetricsHistoryReader* reader) = 0;
  virtual void SetHostTelemetry(metrics::Collector* collector) = 0;
  // The metric history's storage; null without PostgreSQL.
  virtual void SetObservabilityStorage(metrics::HistoryStorage* storage) = 0;
};

class APIFactory {
 public:
  virtual ~APIFactory() = default;
  // Builds the API object. The real one may end the process
  // ("auth_service_init_error", "auth_service_error").
  virtual std::unique_ptr<APIHandler> NewHandler(APIInputs inputs) = 0;
};

// ------------------------------------------ store operations of other areas

// Authentication: node tokens whose rotation is overdue.
class NodeTokenAudit {
 public:
  virtual ~NodeTokenAudit() = default;
  // Logs one line per node whose token rotation is overdue within window
  // and returns their count, or the error that stopped the audit.
  virtual store::NodeTokenAuditResult AuditStaleNodeTokenRotations(const Context& ctx, store::HybridStore& store,
                                                                   core::StructuredLogger& logger,
                                                                   Duration window) = 0;
};

// Mesh DNS: removed names are kept as tombstones for a while.
class DNSTombstones {
 public:
  virtual ~DNSTombstones() = default;
  // Deletes tombstones older than days; returns how many.
  virtual int64_t PruneDNSTombstones(store::HybridStore& store, int days) = 0;
};

// Nodes, as the 10-second metric loop reads them.
class PeerListing {
 public:
  virtual ~PeerListing() = default;
  virtual std::vector<types::PeerStatus> ListPeers(store::HybridStore& store) = 0;
  // What the loop counts of ListPeers.
  virtual metrics::PeerCounts CountPeers(store::HybridStore& store) {
    return metrics::CountPeerStatuses(ListPeers(store));
  }
};

// Relays, as the 10-second metric loop reads them.
class RelayListing {
 public:
  virtual ~RelayListing() = default;
  virtual std::vector<types::Relay> ListRelays(store::HybridStore& store) = 0;
  virtual int64_t PendingRelayCommandsCount(store::HybridStore& store) = 0;
};

// ------------------------------------------------------------------ wiring

// Every member must be set.
struct Dependencies {
  std::shared_ptr<WAFEngine> waf;
  std::shared_ptr<HostFirewall> host_firewall;
  std::shared_ptr<MeshTransport> mesh;
  std::shared_ptr<RolloutWorker> rollouts;
  std::shared_ptr<APIFactory> api;
  std::shared_ptr<NodeTokenAudit> node_token_audit;
  std::shared_ptr<DNSTombstones> dns_tombstones;
  std::shared_ptr<PeerListing> peers;
  std::shared_ptr<RelayListing> relays;
};

// The coordinator's subsystems, one line each (subsystems.cc).
Dependencies CoordinatorDependencies();

}  // namespace velnor
