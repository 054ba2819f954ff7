/*
 * Sets up what the snapshot and the ids rest on in both databases, and guards the snapshot's
 * format version. The schema sections create the id sequences and snapshot tables and drop retired
 * tables, and a PostgreSQL start step builds the secondary indexes. CopyLocked stamps the current
 * version on an outgoing snapshot; Validate checks it on an incoming one and may rewrite it.
 */
#include "store/parts/core_part.h"

#include "store/hybrid_store.h"
#include "store/postgres_indexes.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

// core.sequences
constexpr std::string_view kPgSequences = R"SQL(CREATE SEQUENCE IF NOT EXISTS coordinator_node_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_user_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_team_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_acl_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_relay_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_event_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_ip_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_role_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_setup_key_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_firewall_seq START 1;

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_class WHERE relkind = 'S' AND relname = 'coordinator_resource_seq')
     AND NOT EXISTS (SELECT 1 FROM pg_class WHERE relkind = 'S' AND relname = 'coordinator_service_seq') THEN
    ALTER SEQUENCE coordinator_resource_seq RENAME TO coordinator_service_seq;
  END IF;
END $$;

CREATE SEQUENCE IF NOT EXISTS coordinator_service_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_api_token_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_domain_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_cert_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_scan_seq START 1;
)SQL";

// core.retired_tables
constexpr std::string_view kPgRetiredTables = R"SQL(DROP TABLE IF EXISTS av_scan_requests;
DROP TABLE IF EXISTS av_servers;
DROP TABLE IF EXISTS av_detections;
DROP TABLE IF EXISTS av_cvd_mirror;
DROP INDEX IF EXISTS idx_av_detections_node;
DROP INDEX IF EXISTS uq_av_servers_public_addr;
DROP INDEX IF EXISTS uq_av_servers_node_id;
DROP INDEX IF EXISTS idx_av_scan_requests_node;
)SQL";

// core.snapshots
constexpr std::string_view kPgSnapshots = R"SQL(CREATE TABLE IF NOT EXISTS coordinator_snapshots (
  id SERIAL PRIMARY KEY,
  mesh_ca_cert TEXT,
  mesh_ca_key TEXT,
  data TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
)SQL";

// core.snapshots
constexpr std::string_view kSQLiteSnapshots = R"SQL(CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY,
  data TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)SQL";

// core.retired_tables
constexpr std::string_view kSQLiteRetiredTables = R"SQL(DROP TABLE IF EXISTS av_scan_requests;
DROP TABLE IF EXISTS av_servers;
DROP TABLE IF EXISTS av_detections;
DROP TABLE IF EXISTS av_cvd_mirror;
)SQL";

// Every statement tolerates a database that is already set up. In core.sequences the rename of
// coordinator_resource_seq must stay ahead of the creation of coordinator_service_seq: created
// first, the new sequence would make the rename's condition false, and service ids would start
// again at 1 instead of continuing the old count.
constexpr SchemaSection kPgSections[] = {
    {"core.sequences", kPgSequences},
    {"core.retired_tables", kPgRetiredTables},
    {"core.snapshots", kPgSnapshots},
};

// The retired tables need no DROP INDEX here, since SQLite drops a table's indexes with it. A name
// in that list must not be given to a new table, or this section would drop it with its rows.
constexpr SchemaSection kSQLiteSections[] = {
    {"core.snapshots", kSQLiteSnapshots},
    {"core.retired_tables", kSQLiteRetiredTables},
};

// The secondary indexes of every part; a failure is logged and start-up
// goes on.
Status CreateIndexes(HybridStore& store) { return CreatePostgresIndexes(store.DB().get(), &store.logger()); }

// A step with code instead of a schema section, because the index creation works on the pool and
// reports to the store's logger.
constexpr PostgresStartStep kStartSteps[] = {
    {"core.indexes", &CreateIndexes, "postgres_index_creation_failed", ""},
};

}  // namespace

std::span<const SchemaSection> CorePart::PostgresSchema() const { return kPgSections; }
std::span<const PostgresStartStep> CorePart::PostgresStartSteps() const { return kStartSteps; }
std::span<const SchemaSection> CorePart::SQLiteSchema() const { return kSQLiteSections; }

// Stamps the version this code writes, whatever version a document loaded earlier had, so the copy
// passes Validate.
void CorePart::CopyLocked(HybridStore&, StoreSnapshot& snap, const Context&, Time) const {
  snap.version = kSnapshotVersion;
}

// Not a pure check: a missing version is filled in within snap, so code that runs later sees 1 and
// never 0. With kSnapshotVersion at 1, versions 0 and 1 pass, -1 fails as unsupported and 2 fails
// as too new.
Status CorePart::Validate(HybridStore&, StoreSnapshot& snap) const {
  if (snap.version == 0) snap.version = kSnapshotVersion;  // older documents carry no version
  if (snap.version < 0) {
    return Fail(Errorf("unsupported snapshot version: {} (minimum supported: 1)", snap.version));
  }
  // Refused rather than read in part: a newer document may hold data this code does not know,
  // which would be lost at the next save.
  if (snap.version > kSnapshotVersion) {
    return Fail(Errorf("snapshot version {} is newer than supported version {} (upgrade required)", snap.version,
                       kSnapshotVersion));
  }
  return Ok();
}

}  // namespace velnor::store
