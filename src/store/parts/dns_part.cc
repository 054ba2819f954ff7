/*
 * Supplies the store with the DNS tables' schema text and the work done at a PostgreSQL start, all
 * through the StorePart overrides at the end. The tables are written out once for each database
 * with the same names and columns, so a column added to one text belongs in the other too. Each
 * statement says IF NOT EXISTS, which lets the schema run again at a later start, but an edited
 * column definition does not reach a table that already exists. Domains are unique regardless of
 * case in both, by LOWER(domain) in one and COLLATE NOCASE in the other.
 */
#include "store/parts/dns_part.h"

#include "store/hybrid_store.h"
#include "store/parts/row_change_triggers.h"

namespace velnor::store {
namespace {

// dns.tables
constexpr std::string_view kPgTables = R"SQL(CREATE SEQUENCE IF NOT EXISTS coordinator_dns_zone_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_dns_record_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_dns_forwarder_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_dns_version_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_avserver_seq START 1;

CREATE TABLE IF NOT EXISTS dns_zones (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  enabled BOOLEAN NOT NULL DEFAULT true,
  team_ids TEXT NOT NULL DEFAULT '[]',
  version BIGINT NOT NULL DEFAULT 1,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_dns_zones_domain ON dns_zones (LOWER(domain));

CREATE TABLE IF NOT EXISTS dns_records (
  id TEXT PRIMARY KEY,
  zone_id TEXT NOT NULL REFERENCES dns_zones(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  content TEXT NOT NULL,
  ttl INTEGER NOT NULL DEFAULT 30,
  enabled BOOLEAN NOT NULL DEFAULT true,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_dns_records_zone ON dns_records (zone_id);

CREATE TABLE IF NOT EXISTS dns_forwarders (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  targets TEXT NOT NULL DEFAULT '[]',
  via TEXT NOT NULL DEFAULT 'direct',
  team_ids TEXT NOT NULL DEFAULT '[]',
  enabled BOOLEAN NOT NULL DEFAULT true,
  version BIGINT NOT NULL DEFAULT 1,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_dns_fwd_domain ON dns_forwarders (LOWER(domain));

CREATE TABLE IF NOT EXISTS dns_tombstones (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL DEFAULT '',
  version BIGINT NOT NULL DEFAULT 1,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS dns_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
)SQL";

// dns.indexes
constexpr std::string_view kPgIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_dns_zones_enabled ON dns_zones (enabled) WHERE enabled = true;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_dns_records_zone_id ON dns_records (zone_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_dns_forwarders_enabled ON dns_forwarders (enabled) WHERE enabled = true;
)SQL";

// dns.tables
constexpr std::string_view kSQLiteTables = R"SQL(CREATE TABLE IF NOT EXISTS dns_zones (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  team_ids TEXT NOT NULL DEFAULT '[]',
  version INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sqlite_dns_zones_domain ON dns_zones(domain COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS dns_records (
  id TEXT PRIMARY KEY,
  zone_id TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  content TEXT NOT NULL,
  ttl INTEGER NOT NULL DEFAULT 30,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sqlite_dns_records_zone ON dns_records(zone_id);
CREATE TABLE IF NOT EXISTS dns_forwarders (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  targets TEXT NOT NULL DEFAULT '[]',
  via TEXT NOT NULL DEFAULT 'direct',
  team_ids TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  version INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sqlite_dns_fwd_domain ON dns_forwarders(domain COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS dns_tombstones (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS dns_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
)SQL";

// The order inside the section counts: dns_records refers to dns_zones and has to come after it.
// Deleting a zone here takes its records by ON DELETE CASCADE; the SQLite tables declare no such
// reference, so there the records have to be deleted by a statement of their own.
constexpr SchemaSection kPgSections[] = {
    {"dns.tables", kPgTables},
};

// A list apart from the tables because PostgreSQL refuses CREATE INDEX CONCURRENTLY inside a
// transaction block.
constexpr SchemaSection kPgIndexSections[] = {
    {"dns.indexes", kPgIndexes},
};

// No sequences here, so numbers for ids and versions cannot come from this schema as they can from
// the PostgreSQL one.
constexpr SchemaSection kSQLiteSections[] = {
    {"dns.tables", kSQLiteTables},
};

// A hook that is not set counts as success, so the step then does nothing; otherwise the hook's
// own status is handed on.
Status SyncAllGroup(HybridStore& store) {
  const auto& f = store.hooks().sync_all_group_peers;
  return f ? f(store) : Ok();
}

// dns_records is not among these tables: a record's change is noticed through its zone's row,
// whose version it raises.
Status InstallDNSTableTriggers(HybridStore& store) { return InstallTableChangeTriggers(store, kDNSVersionTables); }

// The second step puts triggers on tables that dns.tables creates, so the schema has to be in
// place before the steps run.
constexpr PostgresStartStep kStartSteps[] = {
    // No peer may start outside "All": the access documents count on it.
    {"dns.all_group", &SyncAllGroup, "", ""},
    {"dns.row_changes", &InstallDNSTableTriggers, "row_change_triggers_failed", ""},
};

}  // namespace

// The four spans point at constants with static storage, so a caller may keep them without holding
// the part.
std::span<const SchemaSection> DNSPart::PostgresSchema() const { return kPgSections; }
std::span<const SchemaSection> DNSPart::PostgresIndexes() const { return kPgIndexSections; }
std::span<const PostgresStartStep> DNSPart::PostgresStartSteps() const { return kStartSteps; }
std::span<const SchemaSection> DNSPart::SQLiteSchema() const { return kSQLiteSections; }

}  // namespace velnor::store
