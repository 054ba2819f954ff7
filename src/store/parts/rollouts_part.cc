/*
 * Declares the tables and indexes behind update groups, their members, rollouts and rollout
 * events, once in PostgreSQL's dialect and once in SQLite's, and hands them out through the part's
 * schema methods as named sections of SQL text. The PostgreSQL constraints carry rules the rollout
 * operations lean on: a foreign key or unique violation on insert is turned into a refusal in
 * CreateRollout. The SQLite copies have neither the foreign keys nor the live-rollout index, so
 * they enforce less. Apart from the schema, the code only reacts to a restored snapshot, by
 * raising the change count that the rollout worker watches.
 */
#include "store/parts/rollouts_part.h"

#include "store/hybrid_store.h"

namespace velnor::store {
namespace {

// rollouts.tables
constexpr std::string_view kPgTables = R"SQL(CREATE TABLE IF NOT EXISTS update_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  default_strategy TEXT NOT NULL DEFAULT 'manual',
  default_window TEXT NOT NULL DEFAULT '02:00-04:00',
  default_pinned_version TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS update_group_peers (
  group_id TEXT NOT NULL REFERENCES update_groups(id) ON DELETE CASCADE,
  peer_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  added_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (group_id, peer_id)
);

CREATE TABLE IF NOT EXISTS rollouts (
  id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL REFERENCES update_groups(id) ON DELETE RESTRICT,
  target_version TEXT NOT NULL,
  target_strategy TEXT NOT NULL,
  target_window TEXT NOT NULL,
  target_pinned_version TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  dry_run BOOLEAN NOT NULL DEFAULT false,
  started_at TIMESTAMPTZ,
  completed_at TIMESTAMPTZ,
  paused_at TIMESTAMPTZ,
  rolled_back_at TIMESTAMPTZ,
  rollback_target_version TEXT,
  total_peers INTEGER NOT NULL DEFAULT 0,
  succeeded INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  in_progress INTEGER NOT NULL DEFAULT 0,
  pending_count INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  rolled_back_count INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS rollout_events (
  id BIGSERIAL PRIMARY KEY,
  rollout_id TEXT NOT NULL REFERENCES rollouts(id) ON DELETE CASCADE,
  peer_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  from_version TEXT NOT NULL DEFAULT '',
  to_version TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rollouts_status ON rollouts (status);
CREATE INDEX IF NOT EXISTS idx_rollouts_group_id ON rollouts (group_id);
CREATE INDEX IF NOT EXISTS idx_rollout_events_rollout_id ON rollout_events (rollout_id);
CREATE INDEX IF NOT EXISTS idx_rollout_events_peer_id ON rollout_events (peer_id);
)SQL";

// rollouts.tables
constexpr std::string_view kSQLiteTables = R"SQL(CREATE TABLE IF NOT EXISTS update_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  default_strategy TEXT NOT NULL DEFAULT 'manual',
  default_window TEXT NOT NULL DEFAULT '02:00-04:00',
  default_pinned_version TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS update_group_peers (
  group_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  added_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (group_id, peer_id)
);
CREATE TABLE IF NOT EXISTS rollouts (
  id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL,
  target_version TEXT NOT NULL,
  target_strategy TEXT NOT NULL,
  target_window TEXT NOT NULL,
  target_pinned_version TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  dry_run INTEGER NOT NULL DEFAULT 0,
  started_at DATETIME,
  completed_at DATETIME,
  paused_at DATETIME,
  rolled_back_at DATETIME,
  rollback_target_version TEXT,
  total_peers INTEGER NOT NULL DEFAULT 0,
  succeeded INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  in_progress INTEGER NOT NULL DEFAULT 0,
  pending_count INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  rolled_back_count INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS rollout_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rollout_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  from_version TEXT NOT NULL DEFAULT '',
  to_version TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_rollouts_status ON rollouts(status);
CREATE INDEX IF NOT EXISTS idx_rollouts_group_id ON rollouts(group_id);
CREATE INDEX IF NOT EXISTS idx_rollout_events_rollout_id ON rollout_events(rollout_id);
CREATE INDEX IF NOT EXISTS idx_rollout_events_peer_id ON rollout_events(peer_id);
)SQL";

// rollouts.indexes: at most one live rollout per group, so that two
// creations racing for a group leave one.
constexpr std::string_view kPgIndexes =
    R"SQL(CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS uq_rollouts_live_group ON rollouts (group_id) WHERE status IN ('pending', 'active', 'paused');
)SQL";

// Kept apart from the tables because PostgreSQL refuses CREATE INDEX CONCURRENTLY inside a
// transaction block. The statuses in the index condition must stay the same as those
// GetActiveRolloutForGroup looks for. For example, a group with one completed and one paused
// rollout refuses a new pending one; once the paused one is aborted it leaves the index and the
// insert succeeds.
constexpr SchemaSection kPgIndexSections[] = {
    {"rollouts.indexes", kPgIndexes},
};

// The order inside the text matters: update_groups comes before the tables that reference it,
// rollouts before rollout_events, and the nodes table must already exist. IF NOT EXISTS skips a
// table that is there, so a column added to this text does not reach an existing database.
constexpr SchemaSection kPgSections[] = {
    {"rollouts.tables", kPgTables},
};

// Column names match the PostgreSQL tables, while dry_run is an INTEGER of 0 or 1 and times are
// DATETIME.
constexpr SchemaSection kSQLiteSections[] = {
    {"rollouts.tables", kSQLiteTables},
};

}  // namespace

// The span points at a constant array of static lifetime, as do the two below, so callers may keep
// it without owning anything.
std::span<const SchemaSection> RolloutsPart::PostgresSchema() const { return kPgSections; }
std::span<const SchemaSection> RolloutsPart::PostgresIndexes() const { return kPgIndexSections; }
std::span<const SchemaSection> RolloutsPart::SQLiteSchema() const { return kSQLiteSections; }

// The snapshot and time go unread, since it holds no groups or rollouts to bring back. The bump is
// a single atomic add, so it takes no further lock while the store's is held; with no
// rollout_changes hook nothing happens.
void RolloutsPart::RestoreLocked(HybridStore& store, const StoreSnapshot&, Time) const {
  if (store.hooks().rollout_changes) store.hooks().rollout_changes->Bump();
}

}  // namespace velnor::store
