// Stand-ins for the subsystems that the start-up wires but that are not
// part of this build yet: the WAF engine (reputation resolver, block logger,
// middleware), the host firewall (bootstrap, host-ban enforcement), the
// coordinator's mesh dialer, the rollout worker, the API Handler with its
// route table, and the store operations of authentication, relays, nodes
// and mesh DNS that the background tasks call.
//
// Each has the interface the start-up expects and does nothing (or passes
// through). The subsystem that builds the real thing replaces its entry
// here; nothing else in the start-up has to change. All are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "core/config.h"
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

namespace velnor::standins {

// ---------------------------------------------------------------- WAF engine

// False while the WAF engine is a stand-in: its start-up line is written
// only once a real middleware guards the chain.
inline constexpr bool kWAFEngineBuilt = false;

// The ASN/country reputation resolver.
class Resolver {
 public:
  // Closes whichever databases are open. Always succeeds.
  void Close() {}
};

// The resolver over the two MaxMind databases (blank paths are skipped), or
// the open error. Returns null: no resolver exists in this build.
Result<std::shared_ptr<Resolver>> NewResolver(core::StructuredLogger& logger, std::string_view asn_db_path,
                                              std::string_view country_db_path);
// Installs resolver process-wide.
void SetResolver(std::shared_ptr<Resolver> resolver);

// One block the WAF reports (at most one per client address per interval).
struct BlockRecord {
  std::string client_ip;
  std::string rule_id;
  std::string request_uri;
  std::string request_method;
  Time blocked_at;
};
using CallbackBlockFunc = std::function<void(const BlockRecord&)>;

class BlockLogger {};

// A block logger that forwards at most one record per client address per
// interval to callback, or null when callback is absent. Returns null.
std::shared_ptr<BlockLogger> NewCallbackBlockLogger(Duration interval, CallbackBlockFunc callback);

struct MiddlewareOptions {
  bool bypass_dashboard_api = false;
  bool bypass_coordinator_internal_api = false;
};

// The WAF middleware around next. Passes every request straight to next.
core::http::Handler MiddlewareWithOptions(core::StructuredLogger& logger, std::shared_ptr<BlockLogger> block_logger,
                                          core::http::Handler next, const MiddlewareOptions& options);

// ------------------------------------------------------------- host firewall

// Marks an unusable nft; tested with Is().
extern const Error ErrHostProtectionUnavailable;

// For the mode "nftables" (trimmed, any case) the host firewall would be set
// up; no host firewall exists in this build, so that mode fails with an
// error wrapping ErrHostProtectionUnavailable and the start-up carries on
// with the firewall not ready. Any other mode does nothing and succeeds.
Status BootstrapHostProtection(const Context& ctx, core::StructuredLogger& logger, std::string_view mode);

// How host bans from WAF blocks are enforced.
struct WAFHostBanEnforcement {
  std::string enforcement;    // "direct_nftables", "fail2ban_nftables" or "detect_only"
  std::string external_mode;  // always "fail2ban_nftables"
  bool external_ready = false;
  // The detection's details, copied into the "waf_enabled" line.
  bool direct_host_firewall = false;
  bool external_host_firewall = false;
  std::string external_enforcer;
  bool external_enforcer_ready = false;
  std::string external_enforcer_reason;  // empty when ready
  std::string missing_path;              // with "fail2ban_config_missing"
};

// "direct_nftables" when the direct host firewall is ready, else
// "detect_only": no external enforcer is looked for in this build.
WAFHostBanEnforcement DetectWAFHostBanEnforcement(const Context& ctx, bool direct_host_firewall_ready);

// -------------------------------------------------------------- mesh dialer

// A stream to a node's mesh service.
class MeshConn {
 public:
  virtual ~MeshConn() = default;
};
using RemoteSSHPeerDialer = std::function<Result<std::unique_ptr<MeshConn>>(
    const Context& ctx, const types::Node& node, std::string_view service_id, std::string_view family)>;

class RemoteSSHMeshDialer {
 public:
  // Starts the mesh identity refresh bound to ctx.
  void Start(const Context&) {}
  // Closes the current mesh transport, if any.
  Status Close() { return Ok(); }
  Result<std::unique_ptr<MeshConn>> Dial(const Context&, const types::Node&, std::string_view, std::string_view) {
    return Fail("remote ssh mesh dialer is not available");
  }
};

// The coordinator's own mesh dialer, or null when none is made. Returns
// null.
std::shared_ptr<RemoteSSHMeshDialer> NewRemoteSSHMeshDialer(const core::Config& cfg,
                                                            std::shared_ptr<store::HybridStore> store,
                                                            core::StructuredLogger& logger, metrics::Metrics& metrics);

// ------------------------------------------------------------------ rollouts

// Starts the store's rollout worker until stop fires. Does nothing.
void StartRolloutWorker(store::HybridStore& store, std::shared_ptr<StopSignal> stop);

// ------------------------------------------------------------------- the API

struct HandlerOptions {
  std::string host_firewall_mode;
  bool host_firewall_ready = false;
  std::string external_host_ban_mode;
  bool external_host_ban_ready = false;
  RemoteSSHPeerDialer remote_ssh_peer_dialer;  // may be empty
  bool remote_ssh_require_supervisor_approval = false;
  Duration node_token_rotation_interval;  // zero: the authentication defaults
  Duration node_token_grace_interval;
};

// The API object. This stand-in serves only the route table's health routes
// (the start-up adds "/metrics").
class Handler {
 public:
  explicit Handler(std::shared_ptr<core::http::Mux> mux) : mux_(std::move(mux)) {}

  // The route table, made by core::http::NewMuxWithReady with the
  // coordinator's readiness (see readiness.h).
  std::shared_ptr<core::http::Mux> Mux() const { return mux_; }
  // Stores a block the WAF reported. Does nothing.
  void HandleLocalWAFBlock(const BlockRecord&) {}
  // The reader of the monitoring series views; null when there is no
  // metric history.
  void SetMonitoringHistory(store::MetricsHistoryReader* reader) { history_ = reader; }

  metrics::HostCollector* host_telemetry = nullptr;         // not owned
  metrics::HistoryStorage* observability_storage = nullptr;  // not owned; null without PostgreSQL

 private:
  std::shared_ptr<core::http::Mux> mux_;
  store::MetricsHistoryReader* history_ = nullptr;
};

// Builds the Handler over store. The real one builds every sub-service and
// may end the process with "auth_service_init_error" or
// "auth_service_error".
std::unique_ptr<Handler> NewHandlerWithOptions(std::shared_ptr<store::HybridStore> store, std::string_view api_token,
                                               std::string_view api_tokens, std::vector<std::string> relays,
                                               metrics::Metrics& metrics, core::Logger& logger,
                                               Duration bootstrap_token_ttl, HandlerOptions options);

// ------------------------------------------------- store operations of others

// Authentication: logs one line per node whose token rotation is overdue
// within window and returns their count. Without PostgreSQL it does
// nothing; this stand-in always returns 0.
store::NodeTokenAuditResult AuditStaleNodeTokenRotations(const Context& ctx, store::HybridStore& store,
                                                         core::StructuredLogger& logger, Duration window);

// Mesh DNS: deletes tombstones older than days; 0 here.
int64_t PruneDNSTombstones(store::HybridStore& store, int days);

// Nodes and relays, as the 10-second metric loop reads them: empty lists
// and no queued commands here.
std::vector<types::PeerStatus> ListPeers(store::HybridStore& store);
int64_t PendingRelayCommandsCount(store::HybridStore& store);
std::vector<types::Relay> ListRelays(store::HybridStore& store);

}  // namespace velnor::standins
