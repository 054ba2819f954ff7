/*
 * Holds the table definitions for users, roles, teams and their link tables in both databases, and
 * copies those records from PostgreSQL into a snapshot. The schema texts are grouped into arrays
 * of named sections, which UsersPart hands out as spans; the order inside an array matters,
 * because later sections refer to tables of earlier ones. A start step changes the storage of one
 * teams column and cannot fail the start. CopyDatabase reads through UserStore, so snapshots see
 * records assembled the same way as the store's other readers.
 */
#include "store/parts/users_part.h"

#include "store/hybrid_store.h"
#include "store/parts/part_util.h"
#include "store/parts/users_store.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

// users.teams
constexpr std::string_view kPgTeams = R"SQL(CREATE TABLE IF NOT EXISTS teams (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT,
  member_ids TEXT,
  peer_ids TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS group_peers (
  group_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  peer_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  PRIMARY KEY (group_id, peer_id)
);
)SQL";

// users.groups_view
constexpr std::string_view kPgGroupsView = R"SQL(DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_views WHERE viewname = 'groups') THEN
    CREATE VIEW groups AS SELECT * FROM teams;
  END IF;
END $$;
)SQL";

// users.accounts
constexpr std::string_view kPgAccounts = R"SQL(CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  disabled BOOLEAN NOT NULL DEFAULT false,
  last_login TIMESTAMPTZ,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  must_change_password BOOLEAN NOT NULL DEFAULT false,
  mfa_enabled BOOLEAN NOT NULL DEFAULT false,
  mfa_secret TEXT,
  supervisor_pin_hash TEXT NOT NULL DEFAULT '',
  supervisor_pin_rotated_at TIMESTAMPTZ,
  permissions TEXT NOT NULL DEFAULT '[]',
  approval_required_actions TEXT NOT NULL DEFAULT '[]',
  active BOOLEAN NOT NULL DEFAULT true
);
ALTER TABLE users ADD COLUMN IF NOT EXISTS supervisor_pin_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN IF NOT EXISTS supervisor_pin_rotated_at TIMESTAMPTZ;
ALTER TABLE users ADD COLUMN IF NOT EXISTS permissions TEXT NOT NULL DEFAULT '[]';
ALTER TABLE users ADD COLUMN IF NOT EXISTS approval_required_actions TEXT NOT NULL DEFAULT '[]';

CREATE TABLE IF NOT EXISTS roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT,
  permissions TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS permissions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT
);

CREATE TABLE IF NOT EXISTS role_permissions (
  role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  permission_id TEXT NOT NULL REFERENCES permissions(id) ON DELETE CASCADE,
  PRIMARY KEY (role_id, permission_id)
);

CREATE TABLE IF NOT EXISTS user_roles (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, role_id)
);
)SQL";

// users.team_members
constexpr std::string_view kPgTeamMembers = R"SQL(CREATE TABLE IF NOT EXISTS team_members (
  team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (team_id, user_id)
);
)SQL";

// users.user_indexes
constexpr std::string_view kPgUserIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_users_email ON users (email);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_users_disabled ON users (disabled) WHERE disabled = false;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_users_created_at ON users (created_at);
)SQL";

// users.team_indexes
constexpr std::string_view kPgTeamIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_teams_name ON teams (name);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_teams_created_at ON teams (created_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_roles_name ON roles (name);
)SQL";

// users.member_indexes
constexpr std::string_view kPgMemberIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_team_members_team_id ON team_members (team_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_team_members_user_id ON team_members (user_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_group_peers_group_id ON group_peers (group_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_group_peers_peer_id ON group_peers (peer_id);
)SQL";

// users.accounts
constexpr std::string_view kSQLiteAccounts = R"SQL(CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0,
  last_login DATETIME,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  must_change_password INTEGER NOT NULL DEFAULT 0,
  mfa_enabled INTEGER NOT NULL DEFAULT 0,
  mfa_secret TEXT,
  supervisor_pin_hash TEXT NOT NULL DEFAULT '',
  supervisor_pin_rotated_at DATETIME,
  permissions TEXT NOT NULL DEFAULT '[]',
  approval_required_actions TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS permissions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT
);
CREATE TABLE IF NOT EXISTS role_permissions (
  role_id TEXT NOT NULL,
  permission_id TEXT NOT NULL,
  PRIMARY KEY (role_id, permission_id)
);
)SQL";

// users.memberships
constexpr std::string_view kSQLiteMemberships = R"SQL(CREATE TABLE IF NOT EXISTS user_roles (
  user_id TEXT NOT NULL,
  role_id TEXT NOT NULL,
  PRIMARY KEY (user_id, role_id)
);
CREATE TABLE IF NOT EXISTS teams (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT,
  member_ids TEXT,
  peer_ids TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS team_members (
  team_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  PRIMARY KEY (team_id, user_id)
);
CREATE TABLE IF NOT EXISTS group_peers (
  group_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  PRIMARY KEY (group_id, peer_id)
);
)SQL";

// The order is a rule: the groups view selects from teams, and team_members references both teams
// and users, so it comes last. The group_peers table also references nodes, which none of these
// sections creates; it has to exist before users.teams runs, since PostgreSQL checks a reference
// when the table is created.
constexpr SchemaSection kPgSections[] = {
    {"users.teams", kPgTeams},
    {"users.groups_view", kPgGroupsView},
    {"users.accounts", kPgAccounts},
    {"users.team_members", kPgTeamMembers},
};

// PostgreSQL refuses CREATE INDEX CONCURRENTLY inside a transaction block, so these statements
// must run outside one. IF NOT EXISTS looks at the name alone: to change an index's columns or
// condition, give it a new name, or databases that have the old one keep it.
constexpr SchemaSection kPgIndexSections[] = {
    {"users.user_indexes", kPgUserIndexes},
    {"users.team_indexes", kPgTeamIndexes},
    {"users.member_indexes", kPgMemberIndexes},
};

// These link tables declare no foreign keys, so deleting a user, role or team cascades to nothing
// here. DeleteWithLinks and RemoveTeam in users_store.cc delete the link rows themselves; a link
// table added here needs its DELETE added there.
constexpr SchemaSection kSQLiteSections[] = {
    {"users.accounts", kSQLiteAccounts},
    {"users.memberships", kSQLiteMemberships},
};

// "All" lists every node in one mirror value that each enrolment rewrites;
// PostgreSQL's default compression of it (pglz) costs several times the
// splice itself. lz4 keeps the same text; a server built without it keeps
// the default, and so does a failure here.
Status CompressTeamsMirror(HybridStore& store) {
  auto c = HybridStore::DBContext();
  // The catalog is looked at first, so that a start after the change was made does not alter the
  // table again. IS DISTINCT FROM also holds for a null. The teams table must exist by now, as the
  // regclass cast raises an error for a missing one. New compression applies to values written
  // from then on; PostgreSQL does not rewrite stored ones for it.
  store.DB()
      ->Exec(c.ctx,
             "DO $$ BEGIN IF (SELECT attcompression FROM pg_attribute WHERE attrelid = 'teams'::regclass "
             "AND attname = 'peer_ids') IS DISTINCT FROM 'l' THEN "
             "ALTER TABLE teams ALTER COLUMN peer_ids SET COMPRESSION lz4; END IF; "
             "EXCEPTION WHEN feature_not_supported THEN NULL; END $$")
      .IgnoreError("the mirror keeps the default compression");
  c.cancel();
  // Ok whatever the statement did, so a database that refuses it still starts.
  return Ok();
}

constexpr PostgresStartStep kStartSteps[] = {
    {"users.mirror_compression", &CompressTeamsMirror, "", ""},
};

}  // namespace

// The four spans point at constexpr arrays of static storage, so a caller may keep them for the
// life of the process.
std::span<const SchemaSection> UsersPart::PostgresSchema() const { return kPgSections; }
std::span<const PostgresStartStep> UsersPart::PostgresStartSteps() const { return kStartSteps; }
std::span<const SchemaSection> UsersPart::PostgresIndexes() const { return kPgIndexSections; }
std::span<const SchemaSection> UsersPart::SQLiteSchema() const { return kSQLiteSections; }

// With PostgreSQL every member of the part is the database's.
void UsersPart::MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const {
  // The casts narrow both snapshots to their UsersSnapshot base, so just the three maps move and
  // the members of other parts stay put. What the maps of to held is replaced; those of from are
  // not to be read afterwards.
  static_cast<UsersSnapshot&>(to) = std::move(static_cast<UsersSnapshot&>(from));
}

// Without PostgreSQL the snapshot's maps are left as they were. The Read methods are used here and
// not the List ones, because a List method turns a failed read into an empty vector, which would
// look like a store without accounts.
void UsersPart::CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (!store.HasPostgreSQL()) return;
  // A copy without them, restored, would lose every console account: the
  // save fails instead.
  UserStore users(store);
  FillReadByID(store, snap, users.ReadUsers(), snap.users, "users");
  FillReadByID(store, snap, users.ReadRoles(), snap.roles, "roles");
  FillReadByID(store, snap, users.ReadTeams(), snap.teams, "teams");
}

}  // namespace velnor::store
