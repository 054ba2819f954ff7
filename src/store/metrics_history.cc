#include "store/metrics_history.h"

#include <chrono>

#include <fmt/format.h>

namespace velnor::store {

// One exported row; members in the export's order.
struct MetricExportRow {
  int64_t count = 0;
  std::optional<std::map<std::string, std::string>> labels;
  std::string metric_type;
  std::string name;
  std::string service;
  std::string timestamp;
  double value = 0;
};
VELNOR_JSON(MetricExportRow, F("count", &MetricExportRow::count), F("labels", &MetricExportRow::labels),
            F("metric_type", &MetricExportRow::metric_type), F("name", &MetricExportRow::name),
            F("service", &MetricExportRow::service), F("timestamp", &MetricExportRow::timestamp),
            F("value", &MetricExportRow::value))

namespace {

constexpr std::string_view kInsertSQL =
    "INSERT INTO metrics (name, labels, value, count, metric_type, service) VALUES ($1, $2, $3, $4, $5, $6)";

Time MonthStart(Time t) {
  Time u = t.UTC();
  return Time::Date(u.Year(), static_cast<int>(u.GetMonth()), 1);
}

std::string Bound(Time month_start) {
  return fmt::format("{:04d}-{:02d}-01 00:00:00+00", month_start.Year(), static_cast<int>(month_start.GetMonth()));
}

Result<std::string> LabelsJSON(const std::map<std::string, std::string>& labels) { return json::Encode(labels); }

Result<std::optional<std::map<std::string, std::string>>> DecodeLabels(std::string_view text) {
  if (text.empty() || text == "null") return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> m;
  VELNOR_RETURN_IF_ERROR(json::Decode(text, m));
  return std::optional<std::map<std::string, std::string>>(std::move(m));
}

}  // namespace

Result<std::unique_ptr<PostgresStorage>> PostgresStorage::New(std::string_view dsn,
                                                              metrics::MetricsRegistry& registry,
                                                              Duration flush_interval, int64_t retention_days,
                                                              core::StructuredLogger* logger, Options options) {
  auto pool = PgPool::Open(dsn, PgPoolOptions{.max_open = 10,
                                              .max_idle = 5,
                                              .max_lifetime = Duration::Minutes(5),
                                              .max_idle_time = Duration()});
  if (!pool) return Fail(Wrap(pool.error(), "failed to open database"));
  auto c = WithTimeout(Context::Background(), Duration::Seconds(5));
  Status ping = (*pool)->Ping(c.ctx);
  c.cancel();
  if (!ping) {
    (*pool)->Close().IgnoreError("the ping error is what the caller needs");
    return Fail(Wrap(ping.error(), "failed to ping database"));
  }
  auto s = std::make_unique<PostgresStorage>(Key{}, std::move(*pool), registry, flush_interval, retention_days,
                                             logger, std::move(options));
  registry.MustRegister(&s->flush_duration_, &s->query_duration_, &s->insert_errors_, &s->batch_size_);
  return s;
}

PostgresStorage::PostgresStorage(Key, std::shared_ptr<PgPool> pool, metrics::MetricsRegistry& registry,
                                 Duration flush_interval, int64_t retention_days, core::StructuredLogger* logger,
                                 Options options)
    : pool_(std::move(pool)),
      registry_(registry),
      flush_interval_(flush_interval),
      logger_(logger),
      options_(std::move(options)),
      retention_days_(retention_days),
      done_(std::make_unique<StopSignal>()),
      flush_duration_("observability_flush_duration_seconds", "Time to flush metrics to PostgreSQL"),
      query_duration_("observability_query_duration_seconds", "Database query latency"),
      insert_errors_("observability_insert_errors_total", "Failed metric insertions"),
      batch_size_("observability_batch_size", "Metrics per flush batch", {10, 50, 100, 200, 500}) {
  if (options_.clock == nullptr) options_.clock = &SystemClock();
  if (options_.batch_size <= 0) options_.batch_size = 500;
  insert_ = pool_->Register(std::string(kInsertSQL));
}

PostgresStorage::~PostgresStorage() {
  bool was_running;
  {
    std::lock_guard l(mu_);
    was_running = running_;
    running_ = false;
  }
  if (was_running) done_->Fire();
  if (task_.joinable()) task_.join();
  pool_->Close().IgnoreError("stopping: nothing is left to report to");
}

int64_t PostgresStorage::retention_days() const {
  std::lock_guard l(mu_);
  return retention_days_;
}

bool PostgresStorage::running() const {
  std::lock_guard l(mu_);
  return running_;
}

std::string PostgresStorage::PartitionName(Time t) {
  Time m = MonthStart(t);
  return fmt::format("metrics_{}_{:02d}", m.Year(), static_cast<int>(m.GetMonth()));
}

Status PostgresStorage::EnsurePartition(Time t) {
  Time start = MonthStart(t);
  Time next = start.AddDate(0, 1, 0);
  std::string name = PartitionName(start);
  // The name is made here from two numbers; it is still checked before it
  // goes into the statement.
  if (!metrics::ValidateMetricName(name)) return Fail(Errorf("invalid partition name generated: {}", name));
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} PARTITION OF metrics FOR VALUES FROM ('{}') TO ('{}')",
                                name, Bound(start), Bound(next));
  auto r = pool_->ExecScript(Context::Background(), sql);
  if (!r) return Fail(r.error());
  return Ok();
}

void PostgresStorage::EnsureFuturePartitions() {
  Time now = MonthStart(options_.clock->Now());
  for (int k = 1; k <= 3; k++) {
    Time m = now.AddDate(0, k, 0);
    std::string name = PartitionName(m);
    if (!metrics::ValidateMetricName(name)) {
      if (logger_) logger_->Warn("invalid_partition_name", {{"partition", name}});
      continue;
    }
    if (auto st = EnsurePartition(m); !st) {
      if (logger_) logger_->Warn("partition_creation_failed", {{"partition", name}, {"error", st.error()}});
    }
  }
}

Status PostgresStorage::ApplyRetentionPolicy() {
  int64_t days = retention_days();
  auto r = pool_->Exec(Context::Background(), "DELETE FROM metrics WHERE timestamp < NOW() - make_interval(days => $1)",
                       {days});
  if (!r) return Fail(r.error());
  return Ok();
}

Status PostgresStorage::InitializeSchema() {
  const Context bg;
  struct Step {
    const char* sql;
    const char* failure;
  };
  const Step steps[] = {
      {"CREATE TABLE IF NOT EXISTS metrics ("
       "id BIGSERIAL, "
       "timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
       "name VARCHAR(100) NOT NULL, "
       "labels JSONB NOT NULL DEFAULT '{}', "
       "value DOUBLE PRECISION NOT NULL, "
       "count BIGINT DEFAULT 0, "
       "metric_type VARCHAR(20) NOT NULL, "
       "service VARCHAR(50) NOT NULL"
       ") PARTITION BY RANGE (timestamp)",
       "failed to create metrics table"},
      {"CREATE INDEX IF NOT EXISTS idx_metrics_name_timestamp ON metrics (name, timestamp DESC)",
       "failed to create name_timestamp index"},
      {"CREATE INDEX IF NOT EXISTS idx_metrics_labels ON metrics USING GIN (labels)", "failed to create labels index"},
      {"CREATE INDEX IF NOT EXISTS idx_metrics_service ON metrics (service)", "failed to create service index"},
      {"CREATE INDEX IF NOT EXISTS idx_metrics_service_timestamp ON metrics (service, timestamp DESC)",
       "failed to create service_timestamp index"},
  };
  for (const Step& s : steps) {
    auto r = pool_->ExecScript(bg, s.sql);
    if (!r) return Fail(Wrap(r.error(), s.failure));
  }
  Time now = options_.clock->Now();
  std::string current = PartitionName(now);
  if (!metrics::ValidateMetricName(current)) return Fail(Errorf("invalid partition name generated: {}", current));
  if (auto st = EnsurePartition(now); !st) {
    if (logger_) logger_->Info("partition_status", {{"partition", current}, {"status", "exists_or_created"}});
  }
  EnsureFuturePartitions();
  if (auto st = ApplyRetentionPolicy(); !st) {
    if (logger_) logger_->Warn("retention_policy_error", {{"error", st.error()}});
  }
  return Ok();
}

Status PostgresStorage::RestoreCounterState() {
  auto c = WithTimeout(Context::Background(), Duration::Seconds(10));
  auto r = pool_->Exec(c.ctx,
                       "SELECT name, MAX(value) FROM metrics WHERE service = $1 AND metric_type = 'counter' "
                       "AND timestamp > NOW() - INTERVAL '1 hour' GROUP BY name",
                       {registry_.Service()});
  c.cancel();
  if (!r) return Fail(Wrap(r.error(), "failed to query counter state"));
  int64_t restored = 0;
  for (auto row : *r) {
    std::string name;
    double value = 0;
    if (auto st = row.ScanAll(&name, &value); !st) {
      if (logger_) logger_->Warn("counter_scan_failed", {{"error", st.error()}});
      continue;
    }
    uint64_t v = value > 0 ? static_cast<uint64_t>(value) : 0;
    if (v != 0) {
      if (logger_) logger_->Info("counter_restored", {{"name", name}, {"value", v}});
      restored++;
    }
  }
  if (restored > 0 && logger_) logger_->Info("counters_restored", {{"count", restored}});
  return Ok();
}

Status PostgresStorage::Start() {
  {
    std::lock_guard l(mu_);
    if (running_) return Fail("storage already running");
  }
  if (auto st = InitializeSchema(); !st) return Fail(Wrap(st.error(), "failed to initialize schema"));
  if (auto st = RestoreCounterState(); !st) {
    if (logger_) logger_->Warn("counter_restore_failed", {{"error", st.error()}});
  }
  int64_t days;
  {
    std::lock_guard l(mu_);
    if (running_) return Fail("storage already running");
    running_ = true;
    done_ = std::make_unique<StopSignal>();
    days = retention_days_;
    task_ = std::thread([this] { FlushLoop(); });
  }
  if (logger_) {
    logger_->Info("postgres_storage_started", {{"flush_interval", flush_interval_.String()}, {"retention_days", days}});
  }
  return Ok();
}

void PostgresStorage::FlushLoop() {
  const int64_t interval = std::max<int64_t>(flush_interval_.count(), 1000000);
  const int64_t day = Duration::Hours(24).count();
  int64_t next_flush = MonotonicNanos() + interval;
  int64_t next_daily = MonotonicNanos() + day;
  while (true) {
    int64_t now = MonotonicNanos();
    int64_t wake = std::min(next_flush, next_daily);
    if (done_->WaitFor(Duration::Nanoseconds(std::max<int64_t>(wake - now, 0)))) return;
    now = MonotonicNanos();
    if (now >= next_daily) {
      if (auto st = ApplyRetentionPolicy(); !st) {
        if (logger_) logger_->Error("retention_policy_error", {{"error", st.error()}});
      }
      EnsureFuturePartitions();
      next_daily = MonotonicNanos() + day;
    } else if (now >= next_flush) {
      if (auto st = Flush(); !st) {
        if (logger_) logger_->Error("flush_error", {{"error", st.error()}});
      }
      // Ticks that fell due meanwhile are not made up.
      next_flush = MonotonicNanos() + interval;
    }
  }
}

Status PostgresStorage::Stop() {
  {
    std::lock_guard l(mu_);
    if (!running_) return Ok();
    running_ = false;
  }
  done_->Fire();
  if (task_.joinable()) task_.join();
  if (auto st = Flush(); !st) {
    if (logger_) logger_->Error("final_flush_failed", {{"error", st.error()}});
  }
  if (auto st = pool_->Close(); !st) return Fail(Wrap(st.error(), "failed to close database"));
  if (logger_) logger_->Info("observability_stopped");
  return Ok();
}

Status PostgresStorage::UpdateRetentionDays(int64_t days) {
  if (days <= 0) return Fail("retention days must be greater than zero");
  bool running;
  {
    std::lock_guard l(mu_);
    retention_days_ = days;
    running = running_;
  }
  if (running) VELNOR_RETURN_IF_ERROR(ApplyRetentionPolicy());
  if (logger_) logger_->Info("postgres_storage_retention_updated", {{"retention_days", days}});
  return Ok();
}

void PostgresStorage::Sleep(Duration d) {
  if (options_.sleep) {
    options_.sleep(d);
    return;
  }
  // A stop cuts the wait short; the attempts still run.
  done_->WaitFor(d);
}

Status PostgresStorage::EnsureDatabaseMonthPartition() {
  // Rows take the database's NOW(); make sure that month has its partition
  // even when this process's clock and the server's disagree.
  auto r = pool_->Exec(Context::Background(), "SELECT to_char(NOW() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')");
  if (!r || r->Rows() != 1) return r ? Ok() : Status(Fail(r.error()));
  std::string text(r->Text(0, 0));
  std::string month = text.substr(0, 7);
  {
    std::lock_guard l(mu_);
    if (month == ensured_db_month_) return Ok();
  }
  auto t = ParseTime("2006-01-02 15:04:05", text);
  if (!t) return Ok();
  VELNOR_RETURN_IF_ERROR(EnsurePartition(*t));
  EnsurePartition(t->AddDate(0, 1, 0)).IgnoreError("next month's partition is tried again on the next flush");
  std::lock_guard l(mu_);
  ensured_db_month_ = month;
  return Ok();
}

Status PostgresStorage::Flush() {
  int64_t start = MonotonicNanos();
  std::vector<metrics::MetricSnapshot> snaps = registry_.GetAllMetrics();
  Status result = Ok();
  if (!snaps.empty()) {
    EnsureDatabaseMonthPartition().IgnoreError("the insert below reports a missing partition");
    result = BatchInsert(snaps);
  }
  flush_duration_.Observe(static_cast<double>(MonotonicNanos() - start) / 1e9);
  return result;
}

Status PostgresStorage::BatchInsert(const std::vector<metrics::MetricSnapshot>& snaps) {
  batch_size_.Observe(static_cast<double>(snaps.size()));
  const size_t size = static_cast<size_t>(options_.batch_size);
  for (size_t k = 0, begin = 0; begin < snaps.size(); k++, begin += size) {
    size_t end = std::min(begin + size, snaps.size());
    Status last = Ok();
    bool stored = false;
    for (int attempt = 1; attempt <= 3; attempt++) {
      last = InsertBatch(snaps, begin, end);
      if (last) {
        stored = true;
        break;
      }
      insert_errors_.Inc();
      if (logger_) {
        logger_->Warn("batch_insert_failed", {{"attempt", attempt}, {"batch", static_cast<int64_t>(k)}, {"error", last.error()}});
      }
      if (attempt < 3) Sleep(Duration::Seconds(attempt));
    }
    if (!stored) return Fail(Wrap(last.error(), fmt::format("failed to insert batch {} after 3 attempts", k)));
  }
  return Ok();
}

Status PostgresStorage::InsertBatch(const std::vector<metrics::MetricSnapshot>& snaps, size_t begin, size_t end) {
  auto c = WithTimeout(Context::Background(), Duration::Seconds(30));
  auto tx = pool_->Begin(c.ctx);
  if (!tx) {
    c.cancel();
    return Fail(Wrap(tx.error(), "failed to begin transaction"));
  }
  if (auto st = tx->Prepare(c.ctx, insert_); !st) {
    c.cancel();
    return Fail(Wrap(st.error(), "failed to prepare statement"));
  }
  const std::string& service = registry_.Service();
  std::vector<SqlArgs> rows;
  std::vector<size_t> index;  // rows[i] is snaps[index[i]]
  rows.reserve(end - begin);
  for (size_t i = begin; i < end; i++) {
    const auto& s = snaps[i];
    if (!metrics::ValidateMetricName(s.Name)) {
      if (logger_) logger_->Warn("invalid_metric_name", {{"name", s.Name}});
      continue;
    }
    auto labels = LabelsJSON(s.Labels);
    if (!labels) {
      if (logger_) logger_->Warn("label_marshal_failed", {{"metric", s.Name}, {"error", labels.error()}});
      continue;
    }
    int64_t count = s.Type == metrics::MetricType::kHistogram ? static_cast<int64_t>(s.Count) : 0;
    rows.push_back(SqlArgs{s.Name, std::move(*labels), s.Value, count, std::string(metrics::String(s.Type)), service});
    index.push_back(i);
  }
  size_t failed = 0;
  if (auto st = tx->ExecBatch(c.ctx, insert_, rows, &failed); !st) {
    std::string name = failed < index.size() ? snaps[index[failed]].Name : std::string();
    tx->Rollback(c.ctx).IgnoreError("the insert error is what the caller needs");
    c.cancel();
    return Fail(Wrap(st.error(), fmt::format("failed to insert metric {}", name)));
  }
  auto st = tx->Commit(c.ctx);
  c.cancel();
  if (!st) return Fail(Wrap(st.error(), "failed to commit transaction"));
  return Ok();
}

namespace {

// ctx, bounded to 30 seconds when it carries no deadline of its own.
struct QueryContext {
  Context ctx;
  std::function<void()> cancel = [] {};
};
QueryContext WithQueryDeadline(const Context& ctx) {
  if (ctx.Deadline()) return QueryContext{ctx};
  auto c = WithTimeout(ctx, Duration::Seconds(30));
  return QueryContext{c.ctx, c.cancel};
}

// The WHERE clause of one metric's rows in a range: name, service, start,
// end and, for a non-empty map, label containment.
Result<std::pair<std::string, SqlArgs>> MetricRowsWhere(std::string_view name, const std::string& service, Time start,
                                                        Time end, const std::map<std::string, std::string>& labels) {
  std::string sql = " WHERE name = $1 AND service = $2 AND timestamp >= $3 AND timestamp <= $4";
  SqlArgs args = {name, service, start, end};
  if (!labels.empty()) {
    auto filter = LabelsJSON(labels);
    if (!filter) return Fail(Wrap(filter.error(), "failed to marshal query labels"));
    sql += " AND labels @> $5";
    args.push_back(std::move(*filter));
  }
  return std::make_pair(std::move(sql), std::move(args));
}

}  // namespace

Result<std::vector<MetricDataPoint>> PostgresStorage::QueryMetrics(const Context& ctx, std::string_view name,
                                                                   Time start, Time end,
                                                                   const std::map<std::string, std::string>& labels) {
  int64_t t0 = MonotonicNanos();
  auto observe = [&] { query_duration_.Observe(static_cast<double>(MonotonicNanos() - t0) / 1e9); };
  auto where = MetricRowsWhere(name, registry_.Service(), start, end, labels);
  if (!where) {
    observe();
    return Fail(where.error());
  }
  std::string sql = "SELECT timestamp, name, labels, value, count, metric_type FROM metrics" + where->first +
                    " ORDER BY timestamp ASC";
  QueryContext q = WithQueryDeadline(ctx);
  auto r = pool_->Exec(q.ctx, sql, where->second);
  q.cancel();
  if (!r) {
    observe();
    return Fail(Wrap(r.error(), "failed to query metrics"));
  }
  std::vector<MetricDataPoint> points;
  points.reserve(static_cast<size_t>(r->Rows()));
  for (auto row : *r) {
    MetricDataPoint p;
    std::string labels_text;
    if (auto st = row.ScanAll(&p.timestamp, &p.name, &labels_text, &p.value, &p.count, &p.type); !st) {
      observe();
      return Fail(Wrap(st.error(), "failed to scan row"));
    }
    auto decoded = DecodeLabels(labels_text);
    if (!decoded) {
      observe();
      return Fail(Wrap(decoded.error(), "failed to unmarshal labels"));
    }
    p.labels = std::move(*decoded);
    points.push_back(std::move(p));
  }
  observe();
  return points;
}

Result<MetricAggregate> PostgresStorage::QueryAggregate(const Context& ctx, std::string_view name, Time start,
                                                        Time end, const std::map<std::string, std::string>& labels) {
  std::string sql =
      "SELECT AVG(value), MIN(value), MAX(value), SUM(value), COUNT(*) FROM metrics "
      "WHERE name = $1 AND service = $2 AND timestamp >= $3 AND timestamp <= $4";
  SqlArgs args = {name, registry_.Service(), start, end};
  if (!labels.empty()) {
    auto filter = LabelsJSON(labels);
    if (!filter) return Fail(Wrap(filter.error(), "failed to marshal query labels"));
    sql += " AND labels @> $5";
    args.push_back(std::move(*filter));
  }
  auto r = pool_->Exec(ctx, sql, args);
  if (!r) return Fail(Wrap(r.error(), "failed to query aggregate"));
  auto row = r->First();
  if (!row) return Fail(Wrap(row.error(), "failed to query aggregate"));
  std::optional<double> avg, min, max, sum;
  MetricAggregate a;
  if (auto st = row->ScanAll(&avg, &min, &max, &sum, &a.count); !st) {
    return Fail(Wrap(st.error(), "failed to query aggregate"));
  }
  // No matching row is an empty range, not a failure: all figures stay 0.
  a.avg = avg.value_or(0);
  a.min = min.value_or(0);
  a.max = max.value_or(0);
  a.sum = sum.value_or(0);
  return a;
}

namespace {

// Runs query through a server-side cursor in one read-only transaction,
// fetch rows at a time, calling each_row for every row in order. first
// runs once the first batch has arrived, before any row is handed on.
Status ThroughCursor(PgPool& pool, const Context& ctx, const std::string& query, const SqlArgs& args, int fetch,
                     const std::function<Status()>& first, const std::function<Status(PgResult::Row&)>& each_row) {
  VELNOR_ASSIGN_OR_RETURN(PgTx tx, pool.Begin(ctx));
  VELNOR_RETURN_IF_ERROR(tx.Exec(ctx, "DECLARE velnor_metrics_cursor NO SCROLL CURSOR FOR " + query, args));
  const std::string next = fmt::format("FETCH FORWARD {} FROM velnor_metrics_cursor", fetch);
  for (bool started = false;;) {
    VELNOR_ASSIGN_OR_RETURN(PgResult batch, tx.Exec(ctx, next));
    if (!started) {
      started = true;
      if (first) VELNOR_RETURN_IF_ERROR(first());
    }
    for (auto row : batch) VELNOR_RETURN_IF_ERROR(each_row(row));
    if (batch.Rows() < fetch) break;
  }
  return tx.Rollback(ctx);  // nothing was written
}

}  // namespace

Status MetricsHistoryReader::ScanMetrics(const Context& ctx, std::string_view name, Time start, Time end,
                                         const std::map<std::string, std::string>& labels,
                                         const std::function<Status(const MetricDataPoint&)>& sink) {
  VELNOR_ASSIGN_OR_RETURN(auto points, QueryMetrics(ctx, name, start, end, labels));
  for (const MetricDataPoint& p : points) VELNOR_RETURN_IF_ERROR(sink(p));
  return Ok();
}

Status MetricsHistoryReader::SumBuckets(const Context&, std::string_view, Time, Time, int64_t, int64_t,
                                        const std::map<std::string, std::string>&, std::vector<double>&,
                                        std::vector<int64_t>&) {
  return Fail("bucket sums are not folded by this history");
}

Status PostgresStorage::ScanMetrics(const Context& ctx, std::string_view name, Time start, Time end,
                                    const std::map<std::string, std::string>& labels,
                                    const std::function<Status(const MetricDataPoint&)>& sink) {
  int64_t t0 = MonotonicNanos();
  VELNOR_ASSIGN_OR_RETURN(auto where, MetricRowsWhere(name, registry_.Service(), start, end, labels));
  std::string sql = "SELECT timestamp, value, count, metric_type FROM metrics" + where.first + " ORDER BY timestamp ASC";
  const SqlArgs& args = where.second;
  QueryContext q = WithQueryDeadline(ctx);
  Context qctx = q.ctx;
  std::function<void()> cancel = q.cancel;
  MetricDataPoint p;
  p.name = std::string(name);
  Status sink_error = Ok();
  Status st = ThroughCursor(*pool_, qctx, sql, args, 10000, nullptr, [&](PgResult::Row& row) -> Status {
    std::optional<int64_t> count;
    if (auto s = row.ScanAll(&p.timestamp, &p.value, &count, &p.type); !s) {
      return Fail(Wrap(s.error(), "failed to scan row"));
    }
    p.count = static_cast<uint64_t>(count.value_or(0));
    sink_error = sink(p);
    return sink_error;
  });
  cancel();
  query_duration_.Observe(static_cast<double>(MonotonicNanos() - t0) / 1e9);
  if (!sink_error) return sink_error;
  if (!st) return Fail(Wrap(st.error(), "failed to query metrics"));
  return Ok();
}

Status PostgresStorage::SumBuckets(const Context& ctx, std::string_view name, Time start, Time end, int64_t width_ns,
                                   int64_t count, const std::map<std::string, std::string>& labels,
                                   std::vector<double>& sums, std::vector<int64_t>& counts) {
  if (width_ns <= 0 || count <= 0) return Fail("bucket width and count must be positive");
  int64_t t0 = MonotonicNanos();
  // The database keeps microseconds: the start goes in cut to one, and its
  // cut-off nanoseconds come off every offset, so each row lands in the
  // bucket its exact offset gives (a row before the true start gets -1).
  int64_t start_ns = start.UnixNano();
  int64_t cut = ((start_ns % 1000) + 1000) % 1000;
  Time start_us = Time::FromUnixNano(start_ns - cut);
  VELNOR_ASSIGN_OR_RETURN(auto where, MetricRowsWhere(name, registry_.Service(), start_us, end, labels));
  std::string sql = fmt::format(
      "SELECT LEAST(floor((extract(epoch FROM (timestamp - $3::timestamptz)) * 1000000000 - {}) / {})::bigint, {}), "
      "sum(value), count(*) FROM metrics{} GROUP BY 1",
      cut, width_ns, count - 1, where.first);
  QueryContext q = WithQueryDeadline(ctx);
  auto r = pool_->Exec(q.ctx, sql, where.second);
  q.cancel();
  query_duration_.Observe(static_cast<double>(MonotonicNanos() - t0) / 1e9);
  if (!r) return Fail(Wrap(r.error(), "failed to query metrics"));
  sums.assign(static_cast<size_t>(count), 0);
  counts.assign(static_cast<size_t>(count), 0);
  for (auto row : *r) {
    int64_t bucket = 0, n = 0;
    double sum = 0;
    if (auto st = row.ScanAll(&bucket, &sum, &n); !st) return Fail(Wrap(st.error(), "failed to scan row"));
    if (bucket < 0 || bucket >= count) continue;
    sums[static_cast<size_t>(bucket)] += sum;
    counts[static_cast<size_t>(bucket)] += n;
  }
  return Ok();
}

Status PostgresStorage::ExportRawMetrics(const Context& ctx, const ExportWriter& w) {
  bool first = true;
  Status st = ThroughCursor(
      *pool_, ctx,
      "SELECT timestamp, name, labels, value, count, metric_type, service FROM metrics ORDER BY timestamp DESC", {},
      2000, [&] { return w("[\n"); },
      [&](PgResult::Row& row) -> Status {
        Time ts;
        std::string labels_text;
        std::optional<int64_t> count;
        MetricExportRow out;
        VELNOR_RETURN_IF_ERROR(
            row.ScanAll(&ts, &out.name, &labels_text, &out.value, &count, &out.metric_type, &out.service));
        out.count = count.value_or(0);
        auto decoded = DecodeLabels(labels_text);
        if (decoded) out.labels = std::move(*decoded);
        out.timestamp = ts.FormatRFC3339();
        VELNOR_ASSIGN_OR_RETURN(std::string text, json::Encode(out));
        if (!first) VELNOR_RETURN_IF_ERROR(w(",\n"));
        first = false;
        text.push_back('\n');
        return w(text);
      });
  if (!st) return st;
  return w("]\n");
}

metrics::HistoryStorageFactory PostgresHistoryStorageFactory(MetricsHistoryReader** reader) {
  return [reader](const metrics::Config& config, metrics::MetricsRegistry& registry,
                  core::StructuredLogger* logger) -> Result<std::unique_ptr<metrics::HistoryStorage>> {
    auto s = PostgresStorage::New(config.PostgresDSN, registry, config.FlushInterval, config.RetentionDays, logger);
    if (!s) return Fail(s.error());
    if (reader != nullptr) *reader = s->get();
    return std::unique_ptr<metrics::HistoryStorage>(std::move(*s));
  };
}

}  // namespace velnor::store
