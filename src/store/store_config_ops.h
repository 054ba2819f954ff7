// The side store's shared operations: the key/value configuration table,
// the audit log and the telemetry retention. Each takes the store lock
// itself: callers must not hold it. None raises the change signal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "types/monitoring.h"

namespace velnor::store {

class HybridStore;

// The stored value of key, or nullopt when the key is missing or anything
// fails (callers fall back to their defaults). Read side of the lock.
std::optional<std::string> GetSQLiteConfig(HybridStore& store, std::string_view key);

// Inserts or replaces key's value, stamping updated_at; returns the
// database error. Write side of the lock.
Status SetSQLiteConfig(HybridStore& store, std::string_view key, std::string_view value);

// Appends one audit_logs row (empty texts stay empty texts); the database
// fills id and timestamp. Write side of the lock.
Status AddAuditLog(HybridStore& store, std::string_view action, std::string_view actor, std::string_view target,
                   std::string_view target_type, std::string_view details, std::string_view ip_address);

// The stored telemetry settings; a missing or unreadable row gives 30 days,
// and the retention is always brought into 1..365. Never fails.
types::TelemetrySettings GetTelemetrySettings(HybridStore& store);

// Side-store time text "YYYY-MM-DD HH:MM:SS" of t in UTC.
std::string SQLiteTimeText(const Time& t);

}  // namespace velnor::store
