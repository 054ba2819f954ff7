// The metric history: every series of the process's registry written to the
// PostgreSQL table `metrics` (monthly partitions) at a fixed interval, with
// retention, reads for the monitoring and relay views, aggregates and the
// raw export. It has its own connection pool (10 open, 5 idle, 5-minute
// life), so history traffic cannot use up the store's connections.
//
// Partition names and bounds are computed in UTC, the zone every session of
// the pool runs in, so the partition a row's NOW() falls into is the one
// named for that month; a flush also makes sure the partition of the
// database's current month exists before it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "core/log.h"
#include "metrics/metric.h"
#include "metrics/observability.h"
#include "metrics/registry.h"
#include "store/pg_pool.h"

namespace velnor::store {

// One stored row as read back.
struct MetricDataPoint {
  Time timestamp;
  std::string name;
  double value = 0;
  uint64_t count = 0;
  std::string type;
  // Absent when the stored labels are JSON null.
  std::optional<std::map<std::string, std::string>> labels;
};

// Aggregates of the stored values in a range; all 0 when no row matches.
struct MetricAggregate {
  double avg = 0;
  double min = 0;
  double max = 0;
  double sum = 0;
  int64_t count = 0;
};

// What the monitoring and relay views read the history through.
class MetricsHistoryReader {
 public:
  virtual ~MetricsHistoryReader() = default;
  // The rows of one metric of this service with start <= timestamp <= end,
  // oldest first; when labels is not empty only rows whose labels contain
  // every pair. An empty list when nothing matches.
  virtual Result<std::vector<MetricDataPoint>> QueryMetrics(const Context& ctx, std::string_view name, Time start,
                                                            Time end,
                                                            const std::map<std::string, std::string>& labels) = 0;
  // The rows QueryMetrics returns, handed to sink one by one without
  // holding them all; stops at sink's first error and returns it. This
  // form reads them all first.
  virtual Status ScanMetrics(const Context& ctx, std::string_view name, Time start, Time end,
                             const std::map<std::string, std::string>& labels,
                             const std::function<Status(const MetricDataPoint&)>& sink);
  // Whether SumBuckets folds in the database.
  virtual bool FoldsBuckets() const { return false; }
  // For the rows QueryMetrics would return, per bucket of width_ns
  // nanoseconds from start (the last one taking the rest): the sum and
  // number of values. Only where FoldsBuckets.
  virtual Status SumBuckets(const Context& ctx, std::string_view name, Time start, Time end, int64_t width_ns,
                            int64_t count, const std::map<std::string, std::string>& labels,
                            std::vector<double>& sums, std::vector<int64_t>& counts);
};

// Receives the export text piece by piece; returns the write's error.
using ExportWriter = std::function<Status(std::string_view)>;

class PostgresStorage : public metrics::HistoryStorage, public MetricsHistoryReader {
 public:
  struct Options {
    const Clock* clock = &SystemClock();
    // Waits between attempts of a failing batch (1 s, then 2 s). Returns
    // early when the storage stops. Tests replace it.
    std::function<void(Duration)> sleep;
    int64_t batch_size = 500;
  };

  // Opens the pool on dsn and pings it (5 seconds); registers the store's
  // four families in registry (a name already taken is fatal). Creates no
  // table and starts nothing. Failures: "failed to open database: %w",
  // "failed to ping database: %w". registry and logger (may be null) must
  // outlive the storage.
  static Result<std::unique_ptr<PostgresStorage>> New(std::string_view dsn, metrics::MetricsRegistry& registry,
                                                      Duration flush_interval, int64_t retention_days,
                                                      core::StructuredLogger* logger, Options options);
  static Result<std::unique_ptr<PostgresStorage>> New(std::string_view dsn, metrics::MetricsRegistry& registry,
                                                      Duration flush_interval, int64_t retention_days,
                                                      core::StructuredLogger* logger) {
    return New(dsn, registry, flush_interval, retention_days, logger, Options());
  }
  ~PostgresStorage() override;

  // Creates the table, its indexes and the partitions of this month and the
  // next three, sweeps old rows, reports recent counter maxima and starts the
  // flush task. "storage already running" when started;
  // "failed to initialize schema: %w" when the schema cannot be made.
  Status Start() override;
  // Ends the flush task, writes one last flush, closes the pool. Nothing
  // when not running.
  Status Stop() override;
  // Writes one row per series of the registry now, in batches, each batch
  // in one transaction with up to 3 attempts; a batch that fails 3 times
  // ends the flush with "failed to insert batch %d after 3 attempts: %w"
  // (earlier batches stay, later ones are not tried). Callable any time.
  Status Flush();
  // "retention days must be greater than zero" for days <= 0; when running
  // the sweep runs at once.
  Status UpdateRetentionDays(int64_t days);

  Result<std::vector<MetricDataPoint>> QueryMetrics(const Context& ctx, std::string_view name, Time start, Time end,
                                                    const std::map<std::string, std::string>& labels) override;
  Result<MetricAggregate> QueryAggregate(const Context& ctx, std::string_view name, Time start, Time end,
                                         const std::map<std::string, std::string>& labels);
  // Read through a cursor, a batch at a time, oldest first.
  Status ScanMetrics(const Context& ctx, std::string_view name, Time start, Time end,
                     const std::map<std::string, std::string>& labels,
                     const std::function<Status(const MetricDataPoint&)>& sink) override;
  bool FoldsBuckets() const override { return true; }
  // One GROUP BY in the database: memory does not grow with the rows.
  Status SumBuckets(const Context& ctx, std::string_view name, Time start, Time end, int64_t width_ns, int64_t count,
                    const std::map<std::string, std::string>& labels, std::vector<double>& sums,
                    std::vector<int64_t>& counts) override;
  // Every stored row (all services), newest first, as one JSON array: "[",
  // then one object per line separated by lines holding ",", then "]".
  // Rows come through a cursor a batch at a time: the table is never held.
  // A failing query fails before anything is written.
  Status ExportRawMetrics(const Context& ctx, const ExportWriter& w);

  // The partition name of the UTC month that t falls in ("metrics_2026_03").
  static std::string PartitionName(Time t);
  // Creates the partition of t's UTC month when missing.
  Status EnsurePartition(Time t);
  // The months after the current one (+1 to +3); failures are logged.
  void EnsureFuturePartitions();
  // Deletes rows older than the retention.
  Status ApplyRetentionPolicy();

  int64_t retention_days() const;
  bool running() const;
  PgPool* pool() const { return pool_.get(); }

  struct Key {};
  PostgresStorage(Key, std::shared_ptr<PgPool> pool, metrics::MetricsRegistry& registry, Duration flush_interval,
                  int64_t retention_days, core::StructuredLogger* logger, Options options);

 private:
  Status InitializeSchema();
  Status RestoreCounterState();
  Status BatchInsert(const std::vector<metrics::MetricSnapshot>& snaps);
  Status InsertBatch(const std::vector<metrics::MetricSnapshot>& snaps, size_t begin, size_t end);
  Status EnsureDatabaseMonthPartition();
  void FlushLoop();
  void Sleep(Duration d);

  std::shared_ptr<PgPool> pool_;
  metrics::MetricsRegistry& registry_;
  const Duration flush_interval_;
  core::StructuredLogger* logger_;
  Options options_;
  PgStatement insert_;

  mutable std::mutex mu_;
  int64_t retention_days_;
  bool running_ = false;
  std::unique_ptr<StopSignal> done_;
  std::thread task_;
  std::string ensured_db_month_;  // guarded by mu_

  metrics::Histogram flush_duration_;
  metrics::Histogram query_duration_;
  metrics::Counter insert_errors_;
  metrics::Histogram batch_size_;
};

// The factory the observability bundle makes its history store with. When
// reader is set, *reader receives the reader side of the storage it makes
// (reader must outlive the factory's call).
metrics::HistoryStorageFactory PostgresHistoryStorageFactory(MetricsHistoryReader** reader = nullptr);

}  // namespace velnor::store
