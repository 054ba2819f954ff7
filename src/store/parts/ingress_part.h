// Ingress publishing's part of the store: the "services",
// "service_path_rules", "domains" and "certs" members of the snapshot, the
// service, domain and certificate tables of both databases with their
// upgrades. With PostgreSQL the snapshot reads them through the hooks;
// without it they live in the side store's fallback tables, which the
// snapshot does not copy.
#pragma once

#include <functional>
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

// The list operations the snapshot uses with PostgreSQL; each may be empty.
struct IngressHooks {
  std::function<std::vector<types::ServiceRecord>(HybridStore&)> list_services;
  std::function<std::vector<types::PathProtectionRule>(HybridStore&, const std::string& service_id)>
      list_service_path_rules;
  std::function<std::vector<types::Domain>(HybridStore&)> list_domains;
  std::function<std::vector<types::Certificate>(HybridStore&)> list_certificates;
};

// Renames of the old service tables; tolerates the errors that mean the
// rename was done before or there is nothing to rename. Returns the first
// other error as "failed to migrate SQLite service tables: %w".
Status MigrateSQLiteServiceTables(const Context& ctx, SQLiteDB& db);

class IngressPart : public StorePart {
 public:
  using Snapshot = IngressSnapshot;
  using Hooks = IngressHooks;
  std::string_view name() const override { return "ingress"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const SQLiteStep> SQLiteBeforeScript() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  std::span<const SQLiteColumnGroup> SQLiteColumns() const override;
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override
      REQUIRES(StoreMu(store));
};

}  // namespace velnor::store
