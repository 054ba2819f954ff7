#include "store/parts/credentials_part.h"

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/part_util.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

// credentials.tables
constexpr std::string_view kPgTables = R"SQL(CREATE TABLE IF NOT EXISTS setup_keys (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  token TEXT,
  secret_hash TEXT NOT NULL UNIQUE,
  expires_at TIMESTAMPTZ NOT NULL,
  max_uses INTEGER NOT NULL DEFAULT 0,
  used_count INTEGER NOT NULL DEFAULT 0,
  revoked BOOLEAN NOT NULL DEFAULT false,
  revoked_at TIMESTAMPTZ,
  auto_group_ids TEXT,
  created_by TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_used_at TIMESTAMPTZ
);

CREATE TABLE IF NOT EXISTS api_tokens (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  secret_hash TEXT NOT NULL UNIQUE,
  scopes TEXT,
  expires_at TIMESTAMPTZ NOT NULL,
  revoked BOOLEAN NOT NULL DEFAULT false,
  revoked_at TIMESTAMPTZ,
  created_by TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_used_at TIMESTAMPTZ,
  mint_rotation_seq INTEGER NOT NULL DEFAULT 0
);
)SQL";

// credentials.indexes
constexpr std::string_view kPgIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_setup_keys_token ON setup_keys (token);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_setup_keys_expires_at ON setup_keys (expires_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_setup_keys_revoked ON setup_keys (revoked) WHERE revoked = false;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_api_tokens_name ON api_tokens (name);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_api_tokens_expires_at ON api_tokens (expires_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_api_tokens_revoked ON api_tokens (revoked) WHERE revoked = false;
)SQL";

constexpr SchemaSection kPgSections[] = {
    {"credentials.tables", kPgTables},
};

constexpr SchemaSection kPgIndexSections[] = {
    {"credentials.indexes", kPgIndexes},
};

}  // namespace

std::span<const SchemaSection> CredentialsPart::PostgresSchema() const { return kPgSections; }
std::span<const SchemaSection> CredentialsPart::PostgresIndexes() const { return kPgIndexSections; }

void CredentialsPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (store.HasPostgreSQL()) {
    // The PostgreSQL reads take no store lock, so they may run under the
    // snapshot's.
    // A copy without its credentials would lock every agent out once
    // restored: the save fails instead.
    FillReadByID(store, snap, ListSetupKeys(store), snap.setup_keys, "setup_keys");
    FillReadByID(store, snap, ListAPITokens(store), snap.api_tokens, "api_tokens");
    return;
  }
  const CredentialsMemory& mem = store.MemoryLocked();
  snap.setup_keys = mem.setup_keys;
  snap.api_tokens = mem.api_tokens;
}

void CredentialsPart::RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const {
  if (store.HasPostgreSQL()) return;
  CredentialsMemory& mem = store.MemoryLocked();
  // A document without a record's secret (an exported snapshot never
  // carries one) keeps the digest held for the same id: a key's or token's
  // digest never changes, so it is still the right one, and the nodes'
  // own tokens go on working after an import. The mint sequence, which an
  // export leaves out as well, stays with it.
  std::map<std::string, types::SetupKey> keys = snap.setup_keys;
  for (auto& [id, key] : keys) {
    auto old = mem.setup_keys.find(id);
    if (key.secret_hash.empty() && old != mem.setup_keys.end()) key.secret_hash = old->second.secret_hash;
  }
  std::map<std::string, types::APIToken> tokens = snap.api_tokens;
  for (auto& [id, token] : tokens) {
    auto old = mem.api_tokens.find(id);
    if (!token.secret_hash.empty() || old == mem.api_tokens.end()) continue;
    token.secret_hash = old->second.secret_hash;
    if (token.mint_rotation_seq == 0) token.mint_rotation_seq = old->second.mint_rotation_seq;
  }
  mem.setup_keys = std::move(keys);
  mem.api_tokens = std::move(tokens);
}

}  // namespace velnor::store
