/*
 * Supplies the PostgreSQL schema for sessions, enrolment keys and pending installs as two named
 * blocks of SQL. The statements use IF NOT EXISTS, so running them again on a database that has
 * the tables and columns changes nothing. CREATE TABLE does not alter a table that exists, which
 * is why later session columns also have ALTER statements; csrf_token is added by that route
 * alone.
 */
#include "store/parts/auth_part.h"

namespace velnor::store {
namespace {

// auth.sessions
constexpr std::string_view kPgSessions = R"SQL(CREATE TABLE IF NOT EXISTS coordinator_sessions (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash TEXT PRIMARY KEY,
  scopes JSONB NOT NULL DEFAULT '[]'::jsonb,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  expires_at TIMESTAMPTZ NOT NULL,
  last_seen_at TIMESTAMPTZ,
  revoked_at TIMESTAMPTZ,
  client_ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  login_method TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_coordinator_sessions_user_id ON coordinator_sessions (user_id);
CREATE INDEX IF NOT EXISTS idx_coordinator_sessions_expires_at ON coordinator_sessions (expires_at);
ALTER TABLE coordinator_sessions ADD COLUMN IF NOT EXISTS client_ip TEXT NOT NULL DEFAULT '';
ALTER TABLE coordinator_sessions ADD COLUMN IF NOT EXISTS user_agent TEXT NOT NULL DEFAULT '';
ALTER TABLE coordinator_sessions ADD COLUMN IF NOT EXISTS login_method TEXT NOT NULL DEFAULT '';
ALTER TABLE coordinator_sessions ADD COLUMN IF NOT EXISTS csrf_token TEXT NOT NULL DEFAULT '';
)SQL";

// auth.enrolment
constexpr std::string_view kPgEnrolment = R"SQL(CREATE TABLE IF NOT EXISTS auth_keys (
  key TEXT PRIMARY KEY,
  purpose TEXT NOT NULL DEFAULT 'add_peer',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  expires_at TIMESTAMPTZ NOT NULL,
  consumed_at TIMESTAMPTZ,
  consumed_by_node TEXT,
  created_by_user TEXT NOT NULL,
  created_via TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_auth_keys_expires_at ON auth_keys (expires_at);
CREATE INDEX IF NOT EXISTS idx_auth_keys_purpose_consumed ON auth_keys (purpose, consumed_at);

CREATE TABLE IF NOT EXISTS pending_installs (
  session_id TEXT PRIMARY KEY,
  hostname TEXT NOT NULL,
  started_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  ready_at TIMESTAMPTZ,
  completed_at TIMESTAMPTZ,
  failed_at TIMESTAMPTZ,
  failure_reason TEXT,
  node_id TEXT,
  created_via TEXT NOT NULL DEFAULT 'add_peer_modal'
);
CREATE INDEX IF NOT EXISTS idx_pending_installs_ready ON pending_installs (ready_at)
  WHERE completed_at IS NULL AND failed_at IS NULL AND ready_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_pending_installs_started ON pending_installs (started_at)
  WHERE completed_at IS NULL AND failed_at IS NULL;
)SQL";

// coordinator_sessions references users(id), and PostgreSQL rejects a foreign key to a missing
// table, so users must exist before auth.sessions is applied. A new block of SQL takes effect only
// when it is listed here.
constexpr SchemaSection kPgSections[] = {
    {"auth.sessions", kPgSessions},
    {"auth.enrolment", kPgEnrolment},
};

}  // namespace

// The span does not own its elements; it stays valid because the array has static storage.
std::span<const SchemaSection> AuthPart::PostgresSchema() const { return kPgSections; }

}  // namespace velnor::store
