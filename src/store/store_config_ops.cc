/*
 * Runs single statements on the side store for configuration values and audit rows. Each one takes
 * the store lock, runs under a DBContext, cancels it and bumps the read or write counter, even
 * when the statement failed. Reads turn a failure into nullopt, while writes return it.
 * GetTelemetrySettings goes through GetSQLiteConfig and so takes no lock of its own.
 */
#include "store/store_config_ops.h"

#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "store/hybrid_store.h"

namespace velnor::store {

std::optional<std::string> GetSQLiteConfig(HybridStore& store, std::string_view key) {
  SQLiteDB* db = store.sqlite();
  // Having no side store reads like a missing key, whereas the writes below fail through
  // RequireSQLite.
  if (db == nullptr) return std::nullopt;
  std::shared_lock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto row = db->QueryRow(ctx, "SELECT value FROM config WHERE key = ?", {key});
  cancel();
  store.sqlite_read_ops().fetch_add(1);
  if (!row) return std::nullopt;
  auto value = row->Text(0);
  if (!value) return std::nullopt;
  return *value;
}

Status SetSQLiteConfig(HybridStore& store, std::string_view key, std::string_view value) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  std::unique_lock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  // One statement serves both cases: on a key clash, excluded.value is the value just offered.
  auto r = db->Exec(ctx,
                    "INSERT INTO config (key, value, updated_at) VALUES ($1, $2, datetime('now')) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
                    {key, value});
  cancel();
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  return Ok();
}

Status AddAuditLog(HybridStore& store, std::string_view action, std::string_view actor, std::string_view target,
                   std::string_view target_type, std::string_view details, std::string_view ip_address) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  std::unique_lock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto r = db->Exec(ctx,
                    "INSERT INTO audit_logs (action, actor, target, target_type, details, ip_address) "
                    "VALUES ($1, $2, $3, $4, $5, $6)",
                    {action, actor, target, target_type, details, ip_address});
  cancel();
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  return Ok();
}

types::TelemetrySettings GetTelemetrySettings(HybridStore& store) {
  types::TelemetrySettings settings;
  auto value = GetSQLiteConfig(store, "telemetry_settings");
  // A decode that fails midway may already have set the field, so it is reset to 0, which
  // normalizing then turns into the default.
  if (!value || !json::Decode(*value, settings)) settings.retention_days = 0;
  settings.retention_days = types::NormalizeRetentionDays(settings.retention_days);
  return settings;
}

std::string SQLiteTimeText(const Time& t) { return t.UTC().Format(kDateTime); }

}  // namespace velnor::store
