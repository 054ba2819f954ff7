#include "store/parts/config_part.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "store/hybrid_store.h"
#include "store/parts/part_util.h"

namespace velnor::store {
namespace {

// config.table
constexpr std::string_view kSQLiteTable = R"SQL(CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)SQL";

// config.audit_logs
constexpr std::string_view kSQLiteAuditLogs = R"SQL(CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL DEFAULT (datetime('now')),
  action TEXT NOT NULL,
  actor TEXT NOT NULL,
  target TEXT,
  target_type TEXT,
  details TEXT,
  ip_address TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_logs_timestamp ON audit_logs(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_logs_action ON audit_logs(action);
CREATE INDEX IF NOT EXISTS idx_audit_logs_actor ON audit_logs(actor);
CREATE INDEX IF NOT EXISTS idx_audit_logs_target ON audit_logs(target, target_type);
)SQL";

constexpr SchemaSection kSQLiteSections[] = {
    {"config.table", kSQLiteTable},
    {"config.audit_logs", kSQLiteAuditLogs},
};

void SweepAuditLogs(HybridStore& store, const SweepContext& sweep) {
  CleanupEventsDB(store, sweep.cutoff, sweep.retention_days);
}

constexpr SweepStep kSweepSteps[] = {
    {"config.audit_logs", &SweepAuditLogs},
};

}  // namespace

std::span<const SchemaSection> ConfigPart::SQLiteSchema() const { return kSQLiteSections; }
std::span<const SweepStep> ConfigPart::SweepSteps() const { return kSweepSteps; }

int64_t CleanupEventsDB(HybridStore& store, Time cutoff, int64_t retention_days) {
  auto n = DeleteSideStoreRowsBefore(store, "DELETE FROM audit_logs WHERE timestamp < $1", cutoff);
  if (!n) return 0;
  if (*n > 0) {
    store.logger().Info("audit_logs_cleanup_complete",
                        {{"affected", *n}, {"retention_days", retention_days}, {"cutoff", SQLiteTimeText(cutoff)}});
  }
  return *n;
}

std::optional<std::string> GetSQLiteConfig(HybridStore& store, std::string_view key) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return std::nullopt;
  StoreReadLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  // Beside the main connection: settings are read on hot paths (every
  // heartbeat), which must not wait for a long write there.
  auto row = db->QueryRowBeside(ctx, "SELECT value FROM config WHERE key = ?", {key});
  cancel();
  store.sqlite_read_ops().fetch_add(1);
  if (!row) return std::nullopt;
  auto value = row->Text(0);
  if (!value) return std::nullopt;
  return *value;
}

Result<std::optional<std::string>> ReadSQLiteConfig(HybridStore& store, std::string_view key) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return std::optional<std::string>();
  StoreReadLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  // Beside the main connection: settings are read on hot paths (every
  // heartbeat), which must not wait for a long write there.
  auto row = db->QueryRowBeside(ctx, "SELECT value FROM config WHERE key = ?", {key});
  cancel();
  store.sqlite_read_ops().fetch_add(1);
  if (!row && Is(row.error(), ErrNoRows)) return std::optional<std::string>();
  if (!row) return Fail(row.error());
  auto value = row->Text(0);
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(*value);
}

Status SetSQLiteConfig(HybridStore& store, std::string_view key, std::string_view value) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreWriteLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto r = db->Exec(ctx,
                    "INSERT INTO config (key, value, updated_at) VALUES ($1, $2, datetime('now')) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
                    {key, value});
  cancel();
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  return Ok();
}

// Group commit: on the side store's one connection a commit per row was
// what bounded the writers (each its own WAL append and write-lock hold).
// Every writer queues its row; the first to find no commit running takes
// all queued rows of its store into one transaction, and each writer
// returns with the outcome of the commit that held its row.
//
// A commit takes no store lock: the connection serialises its statements
// anyway, and under the write side every report, token check and change
// of the store queued behind the WAL append. What the lock kept out, a
// statement while the file is replaced under the connection, Hold keeps
// out.
class AuditLogQueue {
 public:
  // Its texts are the writer's own: it waits in Add until its row is done.
  struct Row {
    HybridStore* store;
    std::string_view texts[6];
    bool done = false;
    Status result = Ok();
  };

  Status Add(HybridStore& store, Row& row) {
    MutexLock lock(mu_);
    pending_.push_back(&row);
    if (gathering_ && pending_.size() >= kFullBatch) gather_.Signal();
    while (!row.done) {
      if (committing_ || holds_waiting_ > 0) {
        idle_.Wait(mu_);
        continue;
      }
      committing_ = true;
      Gather();
      std::vector<Row*> batch;
      std::erase_if(pending_, [&](Row* r) {
        if (r->store != &store) return false;
        batch.push_back(r);
        return true;
      });
      lock.Unlock();
      Commit(store, batch);
      lock.Lock();
      for (Row* r : batch) r->done = true;
      // Rows that came during the commit, or a shared one: writers are
      // many, and the next commit gathers.
      busy_ = batch.size() > 1 || !pending_.empty();
      committing_ = false;
      idle_.SignalAll();
    }
    return row.result;
  }

  // No commit runs from the end of Hold (which waits for a running one)
  // until Release; rows added meanwhile wait for the commit after.
  void Hold() {
    MutexLock lock(mu_);
    // Writers wait too, so that a steady stream of them cannot keep the
    // hold waiting.
    holds_waiting_++;
    while (committing_) idle_.Wait(mu_);
    holds_waiting_--;
    committing_ = true;
  }
  void Release() {
    MutexLock lock(mu_);
    committing_ = false;
    idle_.SignalAll();
  }

 private:
  // Sets each row's result. A transaction that fails is rolled back whole
  // and its rows are tried one commit each, so a row the database refuses
  // fails alone.
  static void Commit(HybridStore& store, const std::vector<Row*>& batch) {
    Status st = Ok();
    try {
      auto db = store.RequireSQLite();
      if (!db) {
        st = Fail(db.error());
      } else {
        auto [ctx, cancel] = HybridStore::DBContext();
        if (batch.size() > 1 && InOneTransaction(**db, ctx, batch)) {
          for (Row* r : batch) r->result = Ok();
        } else {
          for (Row* r : batch) {
            auto one = (*db)->Exec(ctx, kInsert, Args(*r));
            r->result = one ? Ok() : Status(Fail(one.error()));
          }
        }
        cancel();
        store.sqlite_write_ops().fetch_add(static_cast<int64_t>(batch.size()));
      }
    } catch (const std::exception& e) {
      // The waiters must hear of it, or they would wait for good.
      st = Fail(Error(std::string("audit log commit: ") + e.what()));
    } catch (...) {
      st = Fail(Error("audit log commit failed"));
    }
    if (!st) {
      for (Row* r : batch) r->result = st;
    }
  }

  static Status InOneTransaction(SQLiteDB& db, const Context& ctx, const std::vector<Row*>& batch) {
    VELNOR_ASSIGN_OR_RETURN(SQLiteTx tx, db.Begin(ctx));
    for (Row* r : batch) VELNOR_RETURN_IF_ERROR(tx.Exec(ctx, kInsert, Args(*r)));
    return tx.Commit();
  }

  static SqlArgs Args(const Row& r) {
    return SqlArgs{r.texts[0], r.texts[1], r.texts[2], r.texts[3], r.texts[4], r.texts[5]};
  }

  static constexpr std::string_view kInsert =
      "INSERT INTO audit_logs (action, actor, target, target_type, details, ip_address) "
      "VALUES ($1, $2, $3, $4, $5, $6)";

  // While writers are many, a commit follows the one before by at least
  // kGatherNs, unless kFullBatch rows wait: the rows of that time share
  // its transaction, and a commit's fixed cost (the WAL append of every
  // page it touches, the table's and its four indexes') is paid once for
  // them. A lone writer never waits.
  static constexpr int64_t kGatherNs = 400'000;
  static constexpr size_t kFullBatch = 32;

  void Gather() REQUIRES(mu_) {
    const int64_t until = last_start_ns_ + kGatherNs;
    if (busy_) {
      gathering_ = true;
      while (pending_.size() < kFullBatch && MonotonicNanos() < until) gather_.WaitUntil(mu_, until);
      gathering_ = false;
    }
    last_start_ns_ = MonotonicNanos();
  }

  Mutex mu_;
  CondVar idle_, gather_;
  bool committing_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;
  bool gathering_ GUARDED_BY(mu_) = false;
  int holds_waiting_ GUARDED_BY(mu_) = 0;
  int64_t last_start_ns_ GUARDED_BY(mu_) = 0;
  std::vector<Row*> pending_ GUARDED_BY(mu_);
};

std::shared_ptr<AuditLogQueue> NewAuditLogQueue() { return std::make_shared<AuditLogQueue>(); }

AuditCommitsHeld::AuditCommitsHeld(HybridStore& store) : queue_(store.hooks().audit_log_queue) { queue_->Hold(); }
AuditCommitsHeld::~AuditCommitsHeld() { queue_->Release(); }

Status AddAuditLog(HybridStore& store, std::string_view action, std::string_view actor, std::string_view target,
                   std::string_view target_type, std::string_view details, std::string_view ip_address) {
  VELNOR_RETURN_IF_ERROR(store.RequireSQLite());
  AuditLogQueue::Row row{&store, {action, actor, target, target_type, details, ip_address}};
  return store.hooks().audit_log_queue->Add(store, row);
}

namespace {

constexpr std::string_view kTelemetryKey = "telemetry_settings";

types::TelemetrySettings ParseTelemetrySettings(std::string_view text) {
  types::TelemetrySettings settings;
  if (!json::Decode(text, settings)) settings.retention_days = 0;
  settings.retention_days = types::NormalizeRetentionDays(settings.retention_days);
  return settings;
}

}  // namespace

types::TelemetrySettings GetTelemetrySettings(HybridStore& store) {
  auto settings = LoadTelemetrySettings(store);
  if (settings) return *settings;
  return types::TelemetrySettings{types::kDefaultRetentionDays};
}

Result<types::TelemetrySettings> LoadTelemetrySettings(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreReadLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto row = db->QueryRow(ctx, "SELECT value FROM config WHERE key = ?", {kTelemetryKey});
  cancel();
  store.sqlite_read_ops().fetch_add(1);
  if (!row) {
    if (Is(row.error(), ErrNoRows)) return ParseTelemetrySettings("");
    return Fail(row.error());
  }
  auto value = row->Text(0);
  return ParseTelemetrySettings(value ? std::string_view(*value) : std::string_view());
}

Result<types::TelemetrySettings> UpdateTelemetrySettings(HybridStore& store, int64_t retention_days) {
  types::TelemetrySettings settings{types::NormalizeRetentionDays(retention_days)};
  std::string text = fmt::format("{{\"retention_days\":{}}}", settings.retention_days);
  if (Status st = SetSQLiteConfig(store, kTelemetryKey, text); !st) return Fail(st.error());
  store.NotifyLocked();
  return settings;
}

std::string SQLiteTimeText(const Time& t) { return t.UTC().Format(kDateTime); }

}  // namespace velnor::store
