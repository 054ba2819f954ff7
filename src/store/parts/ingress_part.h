// Ingress publishing's part of the store: the "services",
// "service_path_rules", "domains" and "certs" members of the snapshot, the
// service, domain and certificate tables of both databases with their
// upgrades, and the hourly sweep of ended brute-force counters. With
// PostgreSQL the snapshot copies the tables; without it they live in the
// side store, which the snapshot does not copy.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/store_part.h"
#include "types/domain.h"
#include "types/ingress_service.h"

namespace velnor::store {

struct IngressSnapshot {
  std::map<std::string, types::ServiceRecord> services;
  // Only services with at least one rule appear.
  std::map<std::string, std::vector<types::PathProtectionRule>> service_path_rules;
  std::map<std::string, types::Domain> domains;
  std::map<std::string, types::Certificate> certs;
};
VELNOR_JSON(IngressSnapshot,
    F("services", &IngressSnapshot::services),
    F("service_path_rules", &IngressSnapshot::service_path_rules, kOmitEmpty),
    F("domains", &IngressSnapshot::domains),
    F("certs", &IngressSnapshot::certs));

// Renames of the old service tables; tolerates the errors that mean the
// rename was done before or there is nothing to rename. Returns the first
// other error as "failed to migrate SQLite service tables: %w".
Status MigrateSQLiteServiceTables(const Context& ctx, SQLiteDB& db);

class IngressPart : public StorePart {
 public:
  // With PostgreSQL its members are the database's copy, which a start
  // does not restore (StoreSnapshot::skip_database_members).
  static constexpr bool kSnapshotMembersFromDatabase = true;
  using Snapshot = IngressSnapshot;
  std::string_view name() const override { return "ingress"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const SQLiteStep> SQLiteBeforeScript() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  std::span<const SQLiteColumnGroup> SQLiteColumns() const override;
  void CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override;
  void MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const override;
  std::span<const SweepStep> SweepSteps() const override;
};

}  // namespace velnor::store
