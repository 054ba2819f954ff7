/*
 * Supplies the PostgreSQL side of the relay store as static tables: schema scripts, index scripts
 * and a start-up step, which RelaysPart hands out through three overrides. Nothing here opens a
 * connection or runs SQL; whoever receives the spans executes the text and calls the step's
 * function. The start step reaches into the relay operations, so the runtime tables it ensures are
 * defined there and not in the script here. The scripts are written to be run again on a database
 * that already has the objects, hence the IF NOT EXISTS clauses and the guarded UPDATE and rename.
 */
#include "store/parts/relays_part.h"

#include "store/hybrid_store.h"
#include "store/parts/relays_ops.h"

namespace velnor::store {
namespace {

// relays.tables
constexpr std::string_view kPgTables = R"SQL(CREATE TABLE IF NOT EXISTS relays (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  public_addr TEXT NOT NULL,
  http_addr TEXT NOT NULL DEFAULT '',
  region TEXT,
  last_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  connections INTEGER NOT NULL DEFAULT 0,
  max_connections INTEGER NOT NULL DEFAULT 1000,
  datagrams_ps INTEGER NOT NULL DEFAULT 0,
  healthy BOOLEAN NOT NULL DEFAULT true,
  version TEXT,
  secret TEXT NOT NULL DEFAULT '',
  is_system BOOLEAN NOT NULL DEFAULT false,
  uptime_seconds BIGINT NOT NULL DEFAULT 0,
  bw_in_total BIGINT NOT NULL DEFAULT 0,
  bw_out_total BIGINT NOT NULL DEFAULT 0,
  handshakes_total BIGINT NOT NULL DEFAULT 0,
  p95_ms DOUBLE PRECISION NOT NULL DEFAULT 0,
  p99_ms DOUBLE PRECISION NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE relays ADD COLUMN IF NOT EXISTS secret TEXT NOT NULL DEFAULT '';
ALTER TABLE relays ADD COLUMN IF NOT EXISTS http_addr TEXT NOT NULL DEFAULT '';
ALTER TABLE relays ADD COLUMN IF NOT EXISTS is_system BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS uptime_seconds BIGINT NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS bw_in_total BIGINT NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS bw_out_total BIGINT NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS handshakes_total BIGINT NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS p95_ms DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS p99_ms DOUBLE PRECISION NOT NULL DEFAULT 0;

UPDATE relays SET name = 'system relay', region = 'system', is_system = true
  WHERE region = 'local' AND name LIKE 'local-%' AND is_system = false;

DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'relays' AND column_name = 'datagrams_per_second')
     AND NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'relays' AND column_name = 'datagrams_ps') THEN
    ALTER TABLE relays RENAME COLUMN datagrams_per_second TO datagrams_ps;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS relay_tokens (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  secret_hash TEXT NOT NULL UNIQUE,
  region TEXT,
  max_connections INTEGER NOT NULL DEFAULT 1000,
  expires_at TIMESTAMPTZ NOT NULL,
  consumed BOOLEAN NOT NULL DEFAULT false,
  consumed_at TIMESTAMPTZ,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS relay_agents (
  agent_id TEXT PRIMARY KEY,
  relay_id TEXT NOT NULL REFERENCES relays(id) ON DELETE CASCADE,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS relay_commands (
  id BIGSERIAL PRIMARY KEY,
  relay_id TEXT NOT NULL REFERENCES relays(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  agent_id TEXT,
  target TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS relay_commands_relay_idx ON relay_commands (relay_id, id);

CREATE TABLE IF NOT EXISTS relay_pending_deletes (
  relay_id TEXT PRIMARY KEY REFERENCES relays(id) ON DELETE CASCADE,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS relay_peer_activity (
  relay_id TEXT NOT NULL REFERENCES relays(id) ON DELETE CASCADE,
  peer_node_id TEXT NOT NULL,
  first_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  total_connects BIGINT NOT NULL DEFAULT 1,
  bytes_in BIGINT NOT NULL DEFAULT 0,
  bytes_out BIGINT NOT NULL DEFAULT 0,
  last_latency_ms BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (relay_id, peer_node_id)
);
CREATE INDEX IF NOT EXISTS idx_relay_peer_activity_last_seen ON relay_peer_activity (relay_id, last_seen DESC);
)SQL";

// relays.indexes
constexpr std::string_view kPgIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_relays_last_seen ON relays (last_seen);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_relays_healthy ON relays (healthy) WHERE healthy = true;
)SQL";

// The order inside kPgTables matters. ADD COLUMN brings an older relays table up to date before
// the UPDATE reads is_system, and relays exists before the tables whose foreign keys point to it.
// A row named 'local-1' in region 'local' becomes 'system relay' in region 'system'; a second run
// no longer matches it. The column rename runs when the old name is there and the new one is not,
// so a freshly created table skips it.
constexpr SchemaSection kPgSections[] = {
    {"relays.tables", kPgTables},
};

// Kept apart from the tables because PostgreSQL refuses CREATE INDEX CONCURRENTLY inside a
// transaction block. IF NOT EXISTS goes by name, so a changed definition needs a new index name to
// take effect on an existing database. The index on healthy is partial: it serves queries whose
// condition implies healthy = true.
constexpr SchemaSection kPgIndexSections[] = {
    {"relays.indexes", kPgIndexes},
};

// Passes the status through unchanged, so a failure reaches whoever runs the step.
Status EnsureRuntimeTables(HybridStore& store) { return EnsureRelayAgentsTable(store); }

// Holds a plain function pointer, which lets the array be constexpr; a step that needs state has
// to get it from the store argument.
constexpr PostgresStartStep kStartSteps[] = {
    {"relays.runtime_tables", &EnsureRuntimeTables, "", "failed to initialize relay runtime schema"},
};

}  // namespace

// The three spans view arrays with static storage, so they stay valid for the whole program and
// own nothing. Their length comes from the array, so a new entry needs no change here.
std::span<const SchemaSection> RelaysPart::PostgresSchema() const { return kPgSections; }
std::span<const SchemaSection> RelaysPart::PostgresIndexes() const { return kPgIndexSections; }
std::span<const PostgresStartStep> RelaysPart::PostgresStartSteps() const { return kStartSteps; }

}  // namespace velnor::store
