// Component start-up: builds the service's long-lived components from the
// Config in a fixed order, starts their background tasks, and composes the
// API handler chain. The subsystems it wires come in through Dependencies
// (subsystems.h), so tests can pass their own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "cmd/coordinator/closing.h"
#include "cmd/coordinator/subsystems.h"
#include "core/config.h"
#include "core/http.h"
#include "core/log.h"
#include "core/mux.h"
#include "core/stun.h"
#include "meshca/ca_records.h"
#include "metrics/common.h"
#include "metrics/host.h"
#include "metrics/http_client.h"
#include "metrics/loop.h"
#include "metrics/observability.h"
#include "metrics/relay_scrape.h"
#include "metrics/runtime_collector.h"
#include "store/housekeeping.h"
#include "store/hybrid_store.h"

namespace velnor {

// Everything the start-up made; the entry owns it until it returns. Members
// are built in declaration order; the background tasks are declared last so
// that they are joined before what they use goes away.
struct Components {
  Components() = default;
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;
  // Cancels the components' context and joins every task. Tasks that end
  // only with the process (database metrics) are not waited for.
  ~Components();

  // Blocks until the store-closer task has closed the store (after the
  // process context was cancelled and the persistence loop's last save).
  void AwaitStoreClosed();

  // A child of the process context: cancelled with it, and by the
  // destructor.
  CancelableContext ctx;
  // The subsystems; kept so that they outlive every task that uses them.
  Dependencies deps;

  std::shared_ptr<ReputationResolver> resolver;
  std::string host_firewall_mode;  // trimmed, lower case
  bool host_firewall_ready = false;

  // The store's CA hook: the mesh CA row with its unwrapped-key cache.
  std::shared_ptr<meshca::CARecords> ca_records = std::make_shared<meshca::CARecords>();
  std::shared_ptr<store::HybridStore> store;
  std::shared_ptr<StopSignal> persistence_done;
  std::shared_ptr<StopSignal> store_closed = std::make_shared<StopSignal>();
  // Set when the store's close left changes of the embedded store unsaved
  // (its last save failed): the process then ends with a failure status.
  std::shared_ptr<std::atomic<bool>> store_close_failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StopSignal> rollout_stop;
  Registration rollout_stop_on_cancel;

  std::unique_ptr<metrics::SystemMetricsCollector> system_metrics;
  std::unique_ptr<store::InstallStateCleaner> install_state_cleaner;
  std::unique_ptr<metrics::Observability> observability;
  store::MetricsHistoryReader* history_reader = nullptr;  // the history's reader; null without PostgreSQL
  std::unique_ptr<metrics::Metrics> metric_set;
  std::unique_ptr<metrics::Collector> host_telemetry;
  std::unique_ptr<metrics::HostRelayGauges> host_relay_gauges;
  std::unique_ptr<metrics::AsyncHttpClient> relay_http_client;
  std::unique_ptr<metrics::MetricLoopSource> metric_loop_source;
  std::unique_ptr<metrics::RelayMetricsLoop> relay_metrics_loop;

  HostBanEnforcement host_ban_enforcement;
  std::shared_ptr<MeshDialer> mesh_dialer;
  api::RemoteSSHPeerDialer peer_dialer;  // empty without a dialer
  std::unique_ptr<APIHandler> api;
  std::shared_ptr<core::http::Mux> routes;
  core::http::Handler chain;
  // The requests the server runs on its I/O threads: probes with a kept answer.
  std::function<bool(core::http::Request&)> run_inline;
  std::unique_ptr<core::stun::Server> stun;

  std::thread store_closer;
  std::vector<metrics::Task> tasks;
};

// Runs once on the start-up thread after the process context exists, with
// the subsystems of deps (every member set; see CoordinatorDependencies).
// Components stop when ctx is cancelled; whatever must be closed after the
// server returns is added to closing, among it the wait for the store's
// closure. Failures are fatal (logged through logger, exit status 1).
// logger must outlive the result. The composed handler chain is
// result->chain.
std::unique_ptr<Components> StartComponents(core::Logger& logger, const core::Config& cfg, const Context& ctx,
                                            ClosingSteps& closing, Dependencies deps);

}  // namespace velnor
