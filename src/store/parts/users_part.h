// Users', roles' and teams' part of the store: the "users", "roles" and
// "teams" members of the snapshot and their tables in both databases. With
// PostgreSQL the snapshot reads them through the hooks; without it they
// live in the side store's fallback tables, which the snapshot does not
// copy.
#pragma once

#include <functional>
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

// The list operations the snapshot uses with PostgreSQL; each may be empty.
struct UsersHooks {
  std::function<std::vector<types::User>(HybridStore&)> list_users;
  std::function<std::vector<types::Role>(HybridStore&)> list_roles;
  std::function<std::vector<types::Team>(HybridStore&)> list_teams;
};

class UsersPart : public StorePart {
 public:
  using Snapshot = UsersSnapshot;
  using Hooks = UsersHooks;
  std::string_view name() const override { return "users"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override;
};

}  // namespace velnor::store
