// Users', roles' and teams' part of the store: the "users", "roles" and
// "teams" members of the snapshot and their tables in both databases (the
// operations are in users_store.h). With PostgreSQL the snapshot reads
// them from there; without it they live in the side store's fallback
// tables, which the snapshot does not copy.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/store_part.h"
#include "types/users.h"

namespace velnor::store {

struct UsersSnapshot {
  std::map<std::string, types::User> users;
  std::map<std::string, types::Role> roles;
  std::map<std::string, types::Team> teams;
};
VELNOR_JSON(UsersSnapshot,
    F("users", &UsersSnapshot::users),
    F("roles", &UsersSnapshot::roles),
    F("teams", &UsersSnapshot::teams));

class UsersPart : public StorePart {
 public:
  // With PostgreSQL its members are the database's copy, which a start
  // does not restore (StoreSnapshot::skip_database_members).
  static constexpr bool kSnapshotMembersFromDatabase = true;
  using Snapshot = UsersSnapshot;
  std::string_view name() const override { return "users"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  std::span<const PostgresStartStep> PostgresStartSteps() const override;
  void CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override;
  void MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const override;
};

}  // namespace velnor::store
