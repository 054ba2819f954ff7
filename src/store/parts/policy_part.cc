/*
 * Supplies the table and index SQL of the policy tables for PostgreSQL and SQLite, and copies
 * their rows into a snapshot. The schema methods hand out views of constant arrays, with the
 * PostgreSQL indexes in a list apart from the tables. CopyDatabase reads both lists through the
 * store's hooks, then derives the latest firewall update from the rules it just copied, so the
 * lists must be filled first. MoveDatabaseMembers passes the whole group of members from one
 * snapshot to another.
 */
#include "store/parts/policy_part.h"

#include "store/hybrid_store.h"
#include "store/parts/part_util.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

// policy.acls
constexpr std::string_view kPgAcls = R"SQL(CREATE TABLE IF NOT EXISTS acls (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  source TEXT,
  destination TEXT,
  protocol TEXT NOT NULL DEFAULT 'any',
  ports TEXT,
  action TEXT NOT NULL DEFAULT 'allow',
  enabled BOOLEAN NOT NULL DEFAULT true,
  source_groups TEXT,
  dest_groups TEXT,
  bidirectional BOOLEAN NOT NULL DEFAULT false,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_views WHERE viewname = 'acl_rules') THEN
    CREATE VIEW acl_rules AS SELECT * FROM acls;
  END IF;
END $$;
)SQL";

// policy.firewall
constexpr std::string_view kPgFirewall = R"SQL(CREATE TABLE IF NOT EXISTS firewall_rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  direction TEXT NOT NULL,
  action TEXT NOT NULL,
  protocol TEXT NOT NULL,
  source TEXT,
  destination TEXT,
  ports TEXT,
  interface TEXT,
  priority INTEGER NOT NULL DEFAULT 100,
  enabled BOOLEAN NOT NULL DEFAULT true,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
)SQL";

// policy.acl_indexes
constexpr std::string_view kPgAclIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_acls_protocol ON acls (protocol);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_acls_enabled ON acls (enabled) WHERE enabled = true;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_acls_updated_at ON acls (updated_at);
)SQL";

// policy.firewall_indexes
constexpr std::string_view kPgFirewallIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_firewall_rules_direction ON firewall_rules (direction);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_firewall_rules_enabled ON firewall_rules (enabled) WHERE enabled = true;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_firewall_rules_priority ON firewall_rules (priority);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_firewall_rules_updated_at ON firewall_rules (updated_at);
)SQL";

// policy.acls
constexpr std::string_view kSQLiteAcls = R"SQL(CREATE TABLE IF NOT EXISTS acls (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT '',
  destination TEXT NOT NULL DEFAULT '',
  source_groups TEXT NOT NULL DEFAULT '[]',
  dest_groups TEXT NOT NULL DEFAULT '[]',
  protocol TEXT NOT NULL DEFAULT 'any',
  ports TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL DEFAULT 'allow',
  bidirectional INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// policy.firewall: the side store keeps the rules without PostgreSQL.
constexpr std::string_view kSQLiteFirewall = R"SQL(CREATE TABLE IF NOT EXISTS firewall_rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  direction TEXT NOT NULL,
  action TEXT NOT NULL,
  protocol TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  destination TEXT NOT NULL DEFAULT '',
  ports TEXT NOT NULL DEFAULT '',
  interface TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 100,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_firewall_rules_priority ON firewall_rules (priority, updated_at, id);
)SQL";

// The acls section also creates the acl_rules view, behind a lookup in pg_views because PostgreSQL
// has no CREATE VIEW IF NOT EXISTS. Its SELECT * is expanded when the view is created, so a column
// added to acls later does not show up in an existing view.
constexpr SchemaSection kPgSections[] = {
    {"policy.acls", kPgAcls},
    {"policy.firewall", kPgFirewall},
};

// PostgreSQL refuses CREATE INDEX CONCURRENTLY inside a transaction block, so these statements
// cannot share one with the tables. IF NOT EXISTS compares names only: a changed definition under
// an old name has no effect.
constexpr SchemaSection kPgIndexSections[] = {
    {"policy.acl_indexes", kPgAclIndexes},
    {"policy.firewall_indexes", kPgFirewallIndexes},
};

// SQLite has no concurrent index build, so the priority index sits in the table's own section.
// Flags are integers here, 1 for true and 0 for false.
constexpr SchemaSection kSQLiteSections[] = {
    {"policy.acls", kSQLiteAcls},
    {"policy.firewall", kSQLiteFirewall},
};

}  // namespace

std::span<const SchemaSection> PolicyPart::PostgresSchema() const { return kPgSections; }
std::span<const SchemaSection> PolicyPart::PostgresIndexes() const { return kPgIndexSections; }
std::span<const SchemaSection> PolicyPart::SQLiteSchema() const { return kSQLiteSections; }

// With PostgreSQL every member of the part is the database's.
void PolicyPart::MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const {
  // Assigns the whole PolicySnapshot base at once, so a field added to that struct moves along
  // without a change here. The maps in from must not be relied on afterwards.
  static_cast<PolicySnapshot&>(to) = std::move(static_cast<PolicySnapshot&>(from));
}

void PolicyPart::CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (!store.HasPostgreSQL()) return;
  // A copy without the rules, restored, would open the mesh: the save
  // fails instead.
  auto fill = [&](const auto& list, auto& out, std::string_view member) {
    // An unset hook leaves its member as it was.
    if (list) FillReadByID(store, snap, list(store), out, member);
  };
  fill(store.hooks().list_acls, snap.acls, "acls");
  fill(store.hooks().list_firewall_rules, snap.firewall, "firewall_rules");
  // Example: rules updated at 10:00 and 10:05 leave 10:05. Without rules the field keeps the value
  // it came with.
  for (const auto& [id, rule] : snap.firewall) {
    if (rule.updated_at.After(snap.firewall_updated_at)) snap.firewall_updated_at = rule.updated_at;
  }
}

}  // namespace velnor::store
