// Metrics: the runtime collector, the observability bundle with the metric
// history, the common metric set, host telemetry and the host and relay
// gauges with their loops.
#include "cmd/coordinator/components_steps.h"
#include "metrics/self_metrics.h"
#include "store/metrics_history.h"
#include "store/parts/config_part.h"

namespace velnor::startup {
namespace {

// What the 10-second metric loop reads from the store.
class StoreMetricLoopSource : public metrics::MetricLoopSource {
 public:
  // Shares ownership of the store and both listings, so the loop can still read them if their
  // other holders let go first.
  StoreMetricLoopSource(std::shared_ptr<store::HybridStore> s, std::shared_ptr<PeerListing> peers,
                        std::shared_ptr<RelayListing> relays)
      : store_(std::move(s)), peers_(std::move(peers)), relays_(std::move(relays)) {}

  metrics::DatabaseFigures GetDatabaseMetrics() override {
    // Copies the figures field by field into the metrics layer's own type; the backup age is not
    // carried over, since StoreDatabaseMetrics does not fill it.
    store::DatabaseMetrics m = StoreDatabaseMetrics(*store_);
    return metrics::DatabaseFigures{
        .PGMaxConnections = m.PGMaxConnections,
        .PGActiveConnections = m.PGActiveConnections,
        .PGIdleConnections = m.PGIdleConnections,
        .PGWaitCount = m.PGWaitCount,
        .PGWaitDuration = m.PGWaitDuration,
        .SQLiteReadOps = m.SQLiteReadOps,
        .SQLiteWriteOps = m.SQLiteWriteOps,
        .SQLiteLockContention = m.SQLiteLockContention,
    };
  }
  // The listings are handed the store on each call, so this class is what ties them to one.
  std::vector<types::PeerStatus> ListPeers() override { return peers_->ListPeers(*store_); }
  metrics::PeerCounts CountPeers() override { return peers_->CountPeers(*store_); }
  int64_t PendingRelayCommandsCount() override { return relays_->PendingRelayCommandsCount(*store_); }
  std::vector<types::Relay> ListRelays() override { return relays_->ListRelays(*store_); }

 private:
  std::shared_ptr<store::HybridStore> store_;
  std::shared_ptr<PeerListing> peers_;
  std::shared_ptr<RelayListing> relays_;
};

}  // namespace

void StartSystemMetrics(Components& c, const Env& env) {
  // Kept in c rather than in a local, because the task started next goes on after this function
  // returns.
  c.system_metrics = std::make_unique<metrics::SystemMetricsCollector>(&metrics::GetEnhancedMetrics());
  c.tasks.push_back(c.system_metrics->Start(c.ctx.ctx));
  env.logger.Info("system_metrics_enabled", {{"status", "active"}, {"interval", "10s"}});
}

void StartObservability(Components& c, const Env& env) {
  metrics::Config oc;
  oc.Service = "coordinator";
  oc.PostgresDSN = env.cfg.db_url;
  oc.FlushInterval = Duration::Seconds(10);
  // Reads the retention from the store, so c.store must be open before this step runs.
  oc.RetentionDays = store::GetTelemetrySettings(*c.store).retention_days;
  // With an empty db_url the factory stays empty: no history storage is made and c.history_reader
  // is left unset.
  metrics::HistoryStorageFactory factory;
  // The API object reads the history through the storage's reader side.
  if (!env.cfg.db_url.empty()) factory = store::PostgresHistoryStorageFactory(&c.history_reader);
  auto obs = metrics::Observability::New(oc, &env.logger, std::move(factory));
  if (!obs) env.logger.Fatal("observability_error", {{"error", obs.error()}});
  c.observability = std::move(*obs);
  // Null without PostgreSQL, and then there is no final flush to register. The closing step keeps
  // the raw pointer, so c.observability must live until the closing steps have run.
  if (metrics::HistoryStorage* storage = c.observability->Storage.get()) {
    core::Logger& logger = env.logger;
    // Its Stop writes the final flush.
    env.closing.Add("metric history", [storage, &logger] {
      if (auto st = storage->Stop(); !st) logger.Error("observability_shutdown_error", {{"error", st.error()}});
    });
  }
  // Joins the registry that c.observability owns, so it can only be built after it.
  c.metric_set = metrics::Metrics::NewWithRegistry("coordinator", &c.observability->Registry);
}

void StartHostTelemetry(Components& c, const Env& env) {
  c.host_telemetry = std::make_unique<metrics::Collector>(Duration::Seconds(5));

  c.host_relay_gauges = std::make_unique<metrics::HostRelayGauges>();
  // Uses the registry made by StartObservability, which therefore has to run first. The gauges are
  // registered before the sampler and the relay loop receive them.
  if (auto st = c.host_relay_gauges->Register(c.observability->Registry); !st) {
    env.logger.Fatal("metrics_register_error", {{"error", st.error()}});
  }
  c.tasks.push_back(metrics::StartHostSampler(c.ctx.ctx, metrics::NewTicker(Duration::Seconds(2)), *c.host_telemetry,
                                              &env.logger, *c.host_relay_gauges));

  c.relay_http_client = std::make_unique<metrics::AsyncHttpClient>();
  c.metric_loop_source = std::make_unique<StoreMetricLoopSource>(c.store, c.deps.peers, c.deps.relays);
  // The loop is given references to four objects that c owns, so all of them exist before it is
  // built and must outlast its task.
  c.relay_metrics_loop = std::make_unique<metrics::RelayMetricsLoop>(
      *c.metric_loop_source, *c.metric_set, *c.host_relay_gauges, *c.relay_http_client, &env.logger);
  c.tasks.push_back(c.relay_metrics_loop->Start(c.ctx.ctx));
}

}  // namespace velnor::startup
