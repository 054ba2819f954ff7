// The side store's configuration table and audit log: the part that owns
// the config and audit_logs tables and the audit-log step of the retention
// sweep, and the shared operations on them (the key/value configuration,
// the audit log, the telemetry retention). Each operation takes the store
// lock itself: callers must not hold it. None raises the change signal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "store/store_part.h"
#include "types/monitoring.h"

namespace velnor::store {



// The stored value of key, or nullopt when the key is missing or anything
// fails (callers fall back to their defaults). Read side of the lock.
std::optional<std::string> GetSQLiteConfig(HybridStore& store, std::string_view key);
// The same with a failed read reported (the database's error); nullopt
// when the key is missing or there is no side store.
Result<std::optional<std::string>> ReadSQLiteConfig(HybridStore& store, std::string_view key);

// Inserts or replaces key's value, stamping updated_at; returns the
// database error. Write side of the lock.
Status SetSQLiteConfig(HybridStore& store, std::string_view key, std::string_view value);

// Appends one audit_logs row (empty texts stay empty texts); the database
// fills id and timestamp. Returns once the row is committed, or with the
// error of the commit that held it: rows written at the same moment share
// one transaction (a failed one fails them all). Takes no store lock (the
// caller must hold none all the same). Safe from any number of threads.
Status AddAuditLog(HybridStore& store, std::string_view action, std::string_view actor, std::string_view target,
                   std::string_view target_type, std::string_view details, std::string_view ip_address);

// The stored telemetry settings; a missing or unreadable row gives 30 days,
// and the retention is always brought into 1..365. Never fails.
types::TelemetrySettings GetTelemetrySettings(HybridStore& store);
// As GetTelemetrySettings, but a failed query is an error (a missing row or
// an unreadable value still gives 30 days). Read side of the lock.
Result<types::TelemetrySettings> LoadTelemetrySettings(HybridStore& store);
// Stores the retention brought into 1..365 (0 or less: 30) as
// {"retention_days":N} and returns it; the database error when the write
// fails, and the stored value is then unchanged. Raises the change signal
// on success. Write side of the lock.
Result<types::TelemetrySettings> UpdateTelemetrySettings(HybridStore& store, int64_t retention_days);

// Side-store time text "YYYY-MM-DD HH:MM:SS" of t in UTC.
std::string SQLiteTimeText(const Time& t);


// Sweep step: deletes audit_logs rows (audit entries and monitoring events
// alike) before cutoff, compared as side-store time text; failures are
// silent. Returns the count. Takes the write side of the store lock.
int64_t CleanupEventsDB(HybridStore& store, Time cutoff, int64_t retention_days);

// The audit rows waiting for their commit (config_part.cc).
class AuditLogQueue;
std::shared_ptr<AuditLogQueue> NewAuditLogQueue();

// While it lives no audit row is committed (a commit that runs is waited
// for first); AddAuditLog calls meanwhile wait and are committed after it.
// For the replacement of the side store's file under its connection. Take
// it before the store lock.
class AuditCommitsHeld {
 public:
  explicit AuditCommitsHeld(HybridStore& store);
  ~AuditCommitsHeld();
  AuditCommitsHeld(const AuditCommitsHeld&) = delete;
  AuditCommitsHeld& operator=(const AuditCommitsHeld&) = delete;

 private:
  std::shared_ptr<AuditLogQueue> queue_;
};

struct ConfigStoreHooks {
  std::shared_ptr<AuditLogQueue> audit_log_queue = NewAuditLogQueue();
};

class ConfigPart : public StorePart {
 public:
  using Hooks = ConfigStoreHooks;
  std::string_view name() const override { return "config"; }
  std::span<const SchemaSection> SQLiteSchema() const override;
  std::span<const SweepStep> SweepSteps() const override;
};

}  // namespace velnor::store
