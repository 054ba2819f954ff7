/*
 * Checks the scope, role and supervisor rules, mostly through tables whose failing row is named in
 * the output. Roles are built in memory by MakeRole, so no store is involved. The built-in role
 * specs are also run through ComputeUserScopes and compared with the permission words in types,
 * which ties the two lists together.
 */
#include "users/permissions.h"

#include <gtest/gtest.h>

#include "types/validation.h"

namespace velnor::users {
namespace {

types::Role MakeRole(std::string id, std::string name, Strings perms) {
  types::Role r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.permissions = perms;
  return r;
}

// Case matters in this table: "Supervisor" misses the exact word and is treated as an ordinary
// permission, and "NODES:READ" misses the ":read" ending, so neither gets what its lower-case form
// would.
TEST(PermissionScopes, Table) {
  struct Case {
    std::string permission;
    Strings want;
  } cases[] = {
      {"", {"admin"}},
      {"   ", {"admin"}},
      {"supervisor", {"supervisor"}},
      {" supervisor ", {"supervisor"}},
      {"Supervisor", {"Supervisor", "admin"}},
      {"nodes:read", {"nodes:read", "admin", "read"}},
      {"NODES:READ", {"NODES:READ", "admin"}},
      {"waf:write", {"waf:write", "admin"}},
      {"read", {"read", "admin"}},
      {"admin", {"admin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(permissionScopes(c.permission), c.want) << "[" << c.permission << "]";
}

TEST(DedupeStrings, TrimsFoldsAndKeepsFirstSpelling) {
  EXPECT_EQ(dedupeStrings({" Read", "read", "", "nodes:read"}, {}), (Strings{"Read", "nodes:read"}));
  EXPECT_EQ(dedupeStrings({"a"}, {"A", "b"}), (Strings{"a", "b"}));
  EXPECT_TRUE(dedupeStrings({}, {}).empty());
  // Case and order both differ here, and the sets still match.
  EXPECT_TRUE(sameStringSet({"Nodes:Read", "read"}, {"read", "nodes:read"}));
  EXPECT_FALSE(sameStringSet({"read"}, {"read", "write"}));
}

TEST(ComputeUserScopes, Table) {
  // Admin holds two permissions here, so a row can tell the stored role (nodes:read, nodes:write)
  // from the bare-name fallback (write, read).
  std::vector<types::Role> stored = {
      MakeRole("role-1", "Admin", {"nodes:read", "nodes:write"}),
      MakeRole("role-2", "Operators", {"relays:read"}),
  };
  struct Case {
    std::string name;
    std::vector<types::Role> roles;
    Strings permissions, role_ids;
    ScopeSet want;
  } cases[] = {
      {"nothing", stored, {}, {}, {}},
      {"bare admin name without a stored role", {}, {}, {"admin"}, {"write", "read"}},
      {"admin name resolves to the stored role", stored, {}, {"admin"}, {"nodes:read", "nodes:write", "read"}},
      {"exact id", stored, {}, {"role-2"}, {"relays:read", "read"}},
      {"bare viewer name", stored, {}, {"Viewer"}, {"read"}},
      {"bare owner name", {}, {}, {" owner "}, {"supervisor", "admin", "write", "read"}},
      {"unknown name", stored, {}, {"ghost"}, {}},
      {"owner permission keeps its spelling", {}, {" Owner "}, {}, {"Owner", "supervisor", "admin", "read", "write"}},
      {"admin permission", {}, {"admin"}, {}, {"admin", "read", "write"}},
      {"unknown read permission", {}, {"custom:read"}, {}, {"custom:read", "read"}},
      {"plain write", {}, {"write"}, {}, {"write"}},
      {"blank permission", {}, {"  "}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeUserScopes(c.roles, c.permissions, c.role_ids), c.want) << c.name;
  }
}

TEST(ComputeUserScopes, BuiltInRoles) {
  std::vector<types::Role> roles;
  int n = 0;
  // Ids follow the order of the specs: role-1 is Supervisor, role-2 Admin, role-3 Auditor.
  for (const auto& spec : defaultRoleSpecs()) roles.push_back(MakeRole("role-" + std::to_string(++n), spec.name, spec.permissions));
  ScopeSet supervisor = ComputeUserScopes(roles, {}, {"role-1"});
  // Every permission word must reach the supervisor as a scope, so a word added to types without a
  // place in the role fails here.
  for (std::string_view p : types::kPermissionWords) EXPECT_TRUE(supervisor.contains(std::string(p))) << p;
  ScopeSet admin = ComputeUserScopes(roles, {}, {"role-2"});
  // The role's 39 permissions and no more: the "read" that its read entries imply is already one
  // of them.
  EXPECT_EQ(admin.size(), 39u);
  EXPECT_FALSE(admin.contains("admin"));
  EXPECT_FALSE(admin.contains("write"));
  EXPECT_FALSE(admin.contains("users:write"));
  EXPECT_EQ(ComputeUserScopes(roles, {}, {"role-3"}).size(), 15u);
}

TEST(DefaultRoleSpecs, ContentAndUpgrades) {
  const auto& specs = defaultRoleSpecs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "Supervisor");
  // Four global words and three permissions for each of fourteen resources.
  EXPECT_EQ(specs[0].permissions.size(), 46u);
  // dedupeStrings keeps the order of its input, so the global words stay in front.
  EXPECT_EQ((Strings(specs[0].permissions.begin(), specs[0].permissions.begin() + 5)),
            (Strings{"supervisor", "admin", "write", "read", "nodes:read"}));
  EXPECT_EQ(specs[1].name, "Admin");
  EXPECT_EQ(specs[1].permissions.size(), 39u);
  EXPECT_EQ(specs[1].permissions.back(), "roles:read");
  EXPECT_EQ(specs[2].name, "Auditor");
  EXPECT_EQ(specs[2].permissions.size(), 15u);
  for (const auto& spec : specs) {
    for (const auto& p : spec.permissions) EXPECT_TRUE(types::IsPermissionWord(p)) << spec.name << " " << p;
  }

  // The earlier Admin set of 36 entries, written with the verbs reversed and the last two entries
  // swapped to show that order plays no part in the match.
  Strings second = {"read"};
  for (std::string r : {"nodes", "teams", "resources", "network-resources", "ingress", "acls", "firewall", "relays",
                        "waf", "notifications", "system"}) {
    for (std::string v : {":delete", ":write", ":read"}) second.push_back(r + v);
  }
  second.push_back("roles:read");
  second.push_back("users:read");
  // One extra entry marks a role as edited and keeps it; the current set is left alone; a blank
  // entry is trimmed away and counts as no permissions.
  struct Case {
    std::string name;
    Strings stored;
    bool upgrade;
  } cases[] = {
      {"Admin", second, true},
      {"Admin", [&] { Strings s = second; s.push_back("users:write"); return s; }(), false},
      {"Admin", specs[1].permissions, false},
      {"Supervisor", {}, true},
      {"Supervisor", {" "}, true},
      {"Supervisor", {"read"}, false},
      {"Auditor", {"read", "nodes:read", "users:read", "roles:read", "teams:read", "resources:read", "ingress:read",
                   "acls:read", "firewall:read", "relays:read", "waf:read", "notifications:read", "system:read"},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultRoleNeedsUpgrade(c.name, c.stored), c.upgrade) << c.name;
}

TEST(SupervisorAuthority, Table) {
  // role-1 has the name without the permission and role-9 the permission without the name, which
  // shows that the role's name decides.
  std::vector<types::Role> roles = {MakeRole("role-1", "Supervisor", {"read"}),
                                    MakeRole("role-9", "Chiefs", {"supervisor"})};
  struct Case {
    std::string name;
    Strings permissions, role_ids;
    bool want;
  } cases[] = {
      {"permission word", {" SuperAdmin "}, {}, true},
      {"star", {"*"}, {}, true},
      {"reference in capitals without a stored role", {}, {" SUPERVISOR "}, true},
      {"role by id", {}, {"role-1"}, true},
      {"role by name", {}, {"supervisor"}, true},
      {"role that only holds the permission", {}, {"role-9"}, false},
      {"admin", {"admin"}, {"admin"}, false},
  };
  for (const auto& c : cases) {
    types::User u;
    u.permissions = c.permissions;
    u.role_ids = c.role_ids;
    EXPECT_EQ(userHasSupervisorRole(roles, u), c.want) << c.name;
  }
  // Comparing addresses shows that the result is the element in roles itself, not a copy.
  EXPECT_EQ(findRoleByIDOrName(roles, " CHIEFS "), &roles[1]);
  EXPECT_EQ(findRoleByIDOrName(roles, "nobody"), nullptr);
}

}  // namespace
}  // namespace velnor::users
