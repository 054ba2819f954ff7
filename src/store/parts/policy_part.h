// Access policy's part of the store: the "acls", "firewall" and
// "firewall_updated_at" members of the snapshot and the ACL and firewall
// tables. With PostgreSQL the snapshot reads them through the hooks;
// without it they live in the side store's fallback tables, which the
// snapshot does not copy.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "store/store_part.h"
#include "types/policy.h"

namespace velnor::store {

struct PolicySnapshot {
  std::map<std::string, types::ACLRule> acls;
  std::map<std::string, types::FirewallRule> firewall;
  // The latest update among the firewall rules; the zero time without any.
  Time firewall_updated_at;
};
VELNOR_JSON(PolicySnapshot,
    F("acls", &PolicySnapshot::acls),
    F("firewall", &PolicySnapshot::firewall),
    F("firewall_updated_at", &PolicySnapshot::firewall_updated_at));

// The list operations the snapshot uses with PostgreSQL; a list that cannot
// be read is an error, and the snapshot then fails. Each may be empty.
struct PolicyHooks {
  std::function<Result<std::vector<types::ACLRule>>(HybridStore&)> list_acls;
  std::function<Result<std::vector<types::FirewallRule>>(HybridStore&)> list_firewall_rules;
};

class PolicyPart : public StorePart {
 public:
  // With PostgreSQL its members are the database's copy, which a start
  // does not restore (StoreSnapshot::skip_database_members).
  static constexpr bool kSnapshotMembersFromDatabase = true;
  using Snapshot = PolicySnapshot;
  using Hooks = PolicyHooks;
  std::string_view name() const override { return "policy"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  void CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override;
  void MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const override;
};

}  // namespace velnor::store
