// The node tables of PostgreSQL.
#include "store/parts/nodes_part.h"

#include "store/parts/nodes_keys.h"
#include "store/parts/row_change_triggers.h"

namespace velnor::store {
namespace {

// nodes.tables
constexpr std::string_view kPgTables = R"SQL(CREATE TABLE IF NOT EXISTS nodes (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  mesh_ip TEXT NOT NULL UNIQUE,
  mesh_ipv6 TEXT,
  dns_name TEXT NOT NULL UNIQUE,
  registered_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  e2e_public_key TEXT,
  kind TEXT NOT NULL DEFAULT 'peer',
  is_exit_node BOOLEAN NOT NULL DEFAULT false,
  can_be_exit_node BOOLEAN NOT NULL DEFAULT false,
  selected_exit_node_id TEXT,
  exposure_mode TEXT NOT NULL DEFAULT 'normal',
  os TEXT,
  env TEXT,
  agent_version TEXT,
  node_stats TEXT,
  node_inventory TEXT,
  active BOOLEAN NOT NULL DEFAULT true
);

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'mesh_ipv6') THEN
    ALTER TABLE nodes ADD COLUMN mesh_ipv6 TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'agent_version') THEN
    ALTER TABLE nodes ADD COLUMN agent_version TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_stats') THEN
    ALTER TABLE nodes ADD COLUMN node_stats TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_inventory') THEN
    ALTER TABLE nodes ADD COLUMN node_inventory TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'exposure_mode') THEN
    ALTER TABLE nodes ADD COLUMN exposure_mode TEXT NOT NULL DEFAULT 'normal';
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'host_fingerprint') THEN
    ALTER TABLE nodes ADD COLUMN host_fingerprint TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'host_fingerprint_first_seen') THEN
    ALTER TABLE nodes ADD COLUMN host_fingerprint_first_seen TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'host_fingerprint_changed_at') THEN
    ALTER TABLE nodes ADD COLUMN host_fingerprint_changed_at TIMESTAMPTZ;
  END IF;
END $$;

CREATE INDEX IF NOT EXISTS idx_nodes_host_fingerprint_changed_at ON nodes (host_fingerprint_changed_at)
  WHERE host_fingerprint_changed_at IS NOT NULL;

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_token_issued_at') THEN
    ALTER TABLE nodes ADD COLUMN node_token_issued_at TIMESTAMPTZ;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_token_expires_at') THEN
    ALTER TABLE nodes ADD COLUMN node_token_expires_at TIMESTAMPTZ;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_token_grace_until') THEN
    ALTER TABLE nodes ADD COLUMN node_token_grace_until TIMESTAMPTZ;
  END IF;
END $$;

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'auto_update_enabled') THEN
    ALTER TABLE nodes ADD COLUMN auto_update_enabled BOOLEAN NOT NULL DEFAULT false;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'auto_update_strategy') THEN
    ALTER TABLE nodes ADD COLUMN auto_update_strategy TEXT NOT NULL DEFAULT 'manual';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'auto_update_window') THEN
    ALTER TABLE nodes ADD COLUMN auto_update_window TEXT NOT NULL DEFAULT '02:00-04:00';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'pinned_version') THEN
    ALTER TABLE nodes ADD COLUMN pinned_version TEXT NOT NULL DEFAULT '';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'last_update_at') THEN
    ALTER TABLE nodes ADD COLUMN last_update_at TIMESTAMPTZ;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'last_update_status') THEN
    ALTER TABLE nodes ADD COLUMN last_update_status TEXT NOT NULL DEFAULT '';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'current_rollout_id') THEN
    ALTER TABLE nodes ADD COLUMN current_rollout_id TEXT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'current_rollout_status') THEN
    ALTER TABLE nodes ADD COLUMN current_rollout_status TEXT NOT NULL DEFAULT '';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'rollout_target_version') THEN
    ALTER TABLE nodes ADD COLUMN rollout_target_version TEXT NOT NULL DEFAULT '';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'rollout_dry_run') THEN
    ALTER TABLE nodes ADD COLUMN rollout_dry_run BOOLEAN NOT NULL DEFAULT false;
  END IF;
END $$;

CREATE INDEX IF NOT EXISTS idx_nodes_auto_update_enabled ON nodes (auto_update_enabled) WHERE auto_update_enabled = true;
CREATE INDEX IF NOT EXISTS idx_nodes_node_token_expires_at ON nodes (node_token_expires_at) WHERE node_token_expires_at IS NOT NULL;

CREATE TABLE IF NOT EXISTS node_endpoints (
  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  endpoint TEXT NOT NULL,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (node_id, endpoint)
);
)SQL";

// nodes.indexes
constexpr std::string_view kPgIndexes = R"SQL(CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS uq_nodes_mesh_ip ON nodes (mesh_ip);
CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS uq_nodes_mesh_ipv6 ON nodes (mesh_ipv6) WHERE mesh_ipv6 IS NOT NULL AND mesh_ipv6 <> '';
CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS uq_nodes_dns_name ON nodes (dns_name);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_id ON nodes (id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_registered_at ON nodes (registered_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_last_seen ON nodes (last_seen);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_mesh_ipv6 ON nodes (mesh_ipv6) WHERE mesh_ipv6 IS NOT NULL AND mesh_ipv6 <> '';
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_is_exit_node ON nodes (is_exit_node) WHERE is_exit_node = true;
)SQL";

// nodes.endpoint_indexes
constexpr std::string_view kPgEndpointIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_node_endpoints_node_id ON node_endpoints (node_id);
)SQL";

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added only there would
// never reach a database that already has nodes. That is why later columns come through guarded
// ALTER statements, which also complete a table just created. The order inside the section matters
// too: node_endpoints refers to nodes, and the partial indexes need the columns added before them.
// Deleting a node removes its endpoint rows through the cascade.
constexpr SchemaSection kPgSections[] = {
    {"nodes.tables", kPgTables},
};

// Kept apart from the tables because PostgreSQL refuses CREATE INDEX CONCURRENTLY inside a
// transaction block. IF NOT EXISTS looks only at the index name, so a changed definition needs a
// new name or an explicit drop to take effect. The unique index on mesh_ipv6 skips null and empty
// values, so that many nodes may go without an IPv6 address.
constexpr SchemaSection kPgIndexSections[] = {
    {"nodes.indexes", kPgIndexes},
    {"nodes.endpoint_indexes", kPgEndpointIndexes},
};

// nodes.enrolled: nodes enrolled since the snapshot row was last stored
// (rows never reuse a seq, so a save drops exactly the rows it covers).
constexpr std::string_view kSQLiteEnrolled = R"SQL(CREATE TABLE IF NOT EXISTS enrolled_nodes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL,
  data TEXT NOT NULL
);
)SQL";

// Only seq is a key in this table, so it accepts more than one row for the same node id. A reader
// has to go by seq to tell which row is newer.
constexpr SchemaSection kSQLiteSections[] = {
    {"nodes.enrolled", kSQLiteEnrolled},
};

}  // namespace

namespace {

// Every column but those a heartbeat writes (last seen, reported system,
// version, statistics, inventory, host fingerprint): heartbeats, the
// busiest write, notify nobody, while a change of anything a copy keeps
// does. A column that others may change belongs in the list.
Status InstallNodeRowChangeTriggers(HybridStore& store) {
  // The loop below splits on a comma and one space, so every literal but the last must end with
  // both. Without them, two names at a line break would run together as one column. The names go
  // into the SQL as written, and each must be a column that nodes.tables creates or adds.
  constexpr std::string_view kKept =
      "id, name, mesh_ip, mesh_ipv6, dns_name, registered_at, e2e_public_key, kind, is_exit_node, can_be_exit_node, "
      "selected_exit_node_id, exposure_mode, auto_update_enabled, auto_update_strategy, auto_update_window, "
      "pinned_version, last_update_at, last_update_status, current_rollout_id, current_rollout_status, "
      "rollout_target_version, rollout_dry_run, node_token_issued_at, node_token_expires_at, "
      "node_token_grace_until, active";
  // Both lists are built in the same pass so that their columns stay in the same order; the row
  // comparison pairs them by position.
  std::string old_row, new_row;
  // For "id, name" the first pass finds the comma at 2, takes "id" and goes on from position 4.
  // The second finds no comma, so the column is all that remains, "name", and rest becomes empty,
  // which ends the loop.
  for (std::string_view rest = kKept; !rest.empty();) {
    size_t comma = rest.find(", ");
    std::string_view col = rest.substr(0, comma);
    old_row += (old_row.empty() ? "OLD." : ", OLD.") + std::string(col);
    new_row += (new_row.empty() ? "NEW." : ", NEW.") + std::string(col);
    // The last column has to be handled apart. Adding 2 to npos wraps round to 1, so without the
    // test "active" would be followed by "ctive" and the loop would go on with names that do not
    // exist.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  // The condition reads (OLD.id, OLD.name, ...) IS DISTINCT FROM (NEW.id, NEW.name, ...). Unlike
  // <>, this comparison handles nulls: a selected_exit_node_id going from null to a value counts
  // as a change, and null on both sides does not. An update that writes the same values again also
  // counts as no change.
  return InstallRowChangeTriggers(store, "nodes", "(" + old_row + ") IS DISTINCT FROM (" + new_row + ")");
}

// The first step names columns of nodes in its trigger condition, so the table section must have
// been applied before these steps run. The key step carries a failure message where the two
// trigger steps carry an event name, so a new step has to choose which of the two it fills in.
constexpr PostgresStartStep kStartSteps[] = {
    {"nodes.row_changes", &InstallNodeRowChangeTriggers, "row_change_triggers_failed", ""},
    // Enrolments and key claims check keys there: without it they could
    // not refuse a key in use.
    {"nodes.keys", &InstallNodeKeys, "", "failed to install the node key index"},
    {"nodes.view_table_changes", &InstallViewTableTriggers, "row_change_triggers_failed", ""},
};

}  // namespace

// The arrays behind these four spans are constants with static storage, so a span stays valid for
// the life of the program and the caller owns nothing.
std::span<const PostgresStartStep> NodesPart::PostgresStartSteps() const { return kStartSteps; }
// Holds the tables and the few plain indexes created with them. The concurrent indexes are handed
// out separately by PostgresIndexes.
std::span<const SchemaSection> NodesPart::PostgresSchema() const { return kPgSections; }
// SQLite gets no nodes table, only the rows for nodes enrolled since the last stored snapshot.
std::span<const SchemaSection> NodesPart::SQLiteSchema() const { return kSQLiteSections; }
// These need the tables of PostgresSchema to exist, node_endpoints included, so they have to be
// applied after it.
std::span<const SchemaSection> NodesPart::PostgresIndexes() const { return kPgIndexSections; }

}  // namespace velnor::store
