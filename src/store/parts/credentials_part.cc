/*
 * Supplies the PostgreSQL schema of setup keys and API tokens, keeps the digest index of the
 * memory-mode tokens, and carries both kinds of record into and out of snapshots. With PostgreSQL,
 * CopyDatabase fills a snapshot from the rows and the restore methods do nothing; in memory mode
 * CopyLocked copies the maps and a restore replaces them. Both copies write the recorded token
 * uses before they read the tokens. In the token map, a stale flag decides whether a lookup may
 * use the index or must walk every record.
 */
#include "store/parts/credentials_part.h"

#include "core/crypto.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/part_util.h"
#include "store/parts/row_change_triggers.h"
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

// The indexes are listed apart from the tables because PostgreSQL refuses CREATE INDEX
// CONCURRENTLY inside a transaction block.
constexpr SchemaSection kPgIndexSections[] = {
    {"credentials.indexes", kPgIndexes},
};

// Every column but the use mark's (last use and update time), which the
// token's own validations write.
Status InstallTokenRowChangeTriggers(HybridStore& store) {
  // IS DISTINCT FROM treats NULL as a value, so revoked_at going from NULL to an instant counts as
  // a change, where <> would yield NULL. A write of last_used_at and updated_at alone leaves both
  // lists equal. A column added here must stand in both lists at the same place.
  return InstallRowChangeTriggers(
      store, "api_tokens",
      "(OLD.name, OLD.secret_hash, OLD.scopes, OLD.expires_at, OLD.revoked_at, OLD.created_by, OLD.created_at, "
      "OLD.mint_rotation_seq) IS DISTINCT FROM (NEW.name, NEW.secret_hash, NEW.scopes, NEW.expires_at, "
      "NEW.revoked_at, NEW.created_by, NEW.created_at, NEW.mint_rotation_seq)");
}

constexpr PostgresStartStep kStartSteps[] = {
    {"credentials.row_changes", &InstallTokenRowChangeTriggers, "row_change_triggers_failed", ""},
};

}  // namespace

std::span<const PostgresStartStep> CredentialsPart::PostgresStartSteps() const { return kStartSteps; }

std::span<const SchemaSection> CredentialsPart::PostgresSchema() const { return kPgSections; }
std::span<const SchemaSection> CredentialsPart::PostgresIndexes() const { return kPgIndexSections; }

APITokenMap& APITokenMap::operator=(const APITokenMap& o) {
  if (this == &o) return *this;
  tokens_ = o.tokens_;
  index_ = o.index_;
  // The flag travels with the index: a copy of an outdated index must still be known as outdated.
  // An atomic cannot be copied itself, which is why these operators are written out.
  stale_ = o.stale_.load();
  return *this;
}

APITokenMap& APITokenMap::operator=(APITokenMap&& o) noexcept {
  tokens_ = std::move(o.tokens_);
  index_ = std::move(o.index_);
  stale_ = o.stale_.load();
  return *this;
}

APITokenMap& APITokenMap::operator=(Map tokens) {
  tokens_ = std::move(tokens);
  Rebuild();
  return *this;
}

// An unknown id gets an empty record, as with std::map. The flag is set first because the caller
// changes the record after this returns. A reference kept past the next Put or Modify must not
// change a digest, since the rebuild there has cleared the flag.
types::APIToken& APITokenMap::operator[](const std::string& id) {
  stale_ = true;
  return tokens_[id];
}

// A non-const map picks this overload even for plain reading and so loses the index. Readers
// should go through a const reference, as RestoreCredentials does.
APITokenMap::Map::iterator APITokenMap::find(const std::string& id) {
  stale_ = true;
  return tokens_.find(id);
}

APITokenMap::Map::iterator APITokenMap::begin() {
  stale_ = true;
  return tokens_.begin();
}

APITokenMap::Map::iterator APITokenMap::end() {
  stale_ = true;
  return tokens_.end();
}

void APITokenMap::Put(types::APIToken t) {
  std::string id = t.id;
  auto it = tokens_.find(id);
  // A new id has an empty old digest, so Reindex only adds. When a record goes from digest d1 to
  // d2, the pair (d1, id) is removed and (d2, id) added; without the old value the first would
  // stay behind.
  std::string before = it == tokens_.end() ? std::string() : it->second.secret_hash;
  std::string after = t.secret_hash;
  tokens_.insert_or_assign(id, std::move(t));
  Reindex(id, before, after);
  RebuildIfStale();
}

APITokenMap::const_iterator APITokenMap::FindByDigest(std::string_view digest) const {
  if (stale_.load(std::memory_order_relaxed)) return FindByDigestWalk(digest);
  // The index is ordered by digest, then id: the first entry of this digest
  // is the record the walk would find first.
  auto at = index_.lower_bound(std::pair<std::string, std::string>(std::string(digest), std::string()));
  // The empty id sorts before every other, so lower_bound lands on the lowest id of this digest.
  // If "a" and "b" share one, the result is "a".
  if (at == index_.end() || at->first != digest) return tokens_.end();
  auto it = tokens_.find(at->second);
  if (it == tokens_.end() || !core::ConstantTimeEqual(it->second.secret_hash, digest)) return tokens_.end();
  return it;
}

APITokenMap::const_iterator APITokenMap::FindByDigestWalk(std::string_view digest) const {
  auto found = tokens_.end();
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
    // The comparison stands first in the condition and the loop has no early exit, so every record
    // is compared even after a match. The time taken then does not tell where the match was.
    if (core::ConstantTimeEqual(it->second.secret_hash, digest) && found == tokens_.end()) found = it;
  }
  return found;
}

bool APITokenMap::IndexConsistent() const {
  std::set<std::pair<std::string, std::string>> want;
  for (const auto& [id, t] : tokens_) {
    if (!t.secret_hash.empty()) want.emplace(t.secret_hash, id);
  }
  return !stale_.load() && want == index_;
}

void APITokenMap::Rebuild() {
  index_.clear();
  for (const auto& [id, t] : tokens_) {
    if (!t.secret_hash.empty()) index_.emplace(t.secret_hash, id);
  }
  stale_ = false;
}

void APITokenMap::Reindex(const std::string& id, const std::string& before, const std::string& after) {
  // An unchanged digest needs no work. Empty digests are kept out of the index, so a record
  // without one cannot be found through it.
  if (before == after) return;
  if (!before.empty()) index_.erase(std::pair(before, id));
  if (!after.empty()) index_.emplace(after, id);
}

void APITokenMap::RebuildIfStale() {
  if (stale_.load(std::memory_order_relaxed)) Rebuild();
}

void CredentialsPart::RefreshDatabaseCopy(HybridStore& store, StoreSnapshot& kept, const Context&) const {
  // WriteTokenUses returns the tokens it wrote, so only those records are replaced in the kept
  // copy and the whole table need not be read again.
  for (types::APIToken& t : WriteTokenUses(store)) {
    std::string id = t.id;
    kept.api_tokens.insert_or_assign(std::move(id), std::move(t));
  }
}

// With PostgreSQL every member of the part is the database's.
void CredentialsPart::MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const {
  // The casts narrow both snapshots to this part's own base, so the assignment moves the two
  // credential maps and leaves the other parts' members alone.
  static_cast<CredentialsSnapshot&>(to) = std::move(static_cast<CredentialsSnapshot&>(from));
}

void CredentialsPart::CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (!store.HasPostgreSQL()) return;
  // A copy without its credentials would lock every agent out once
  // restored: the save fails instead.
  FillReadByID(store, snap, ListSetupKeys(store), snap.setup_keys, "setup_keys");
  // The uses recorded since the last save reach the database with it.
  WriteTokenUses(store);
  // The tokens are listed after their uses are written; the other way round the snapshot would
  // carry the older last uses.
  FillReadByID(store, snap, ListAPITokens(store), snap.api_tokens, "api_tokens");
}

void CredentialsPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (store.HasPostgreSQL()) return;
  WriteTokenUsesMemoryLocked(store);
  const CredentialsMemory& mem = store.MemoryLocked();
  snap.setup_keys = mem.setup_keys;
  snap.api_tokens = mem.api_tokens.all();
}

namespace {

// A document without a record's secret (an exported snapshot never carries
// one) keeps the digest held for the same id: a key's or token's digest
// never changes, so it is still the right one, and the nodes' own tokens go
// on working after an import. The mint sequence, which an export leaves out
// as well, stays with it.
void RestoreCredentials(CredentialsMemory& mem, std::map<std::string, types::SetupKey> keys,
                        std::map<std::string, types::APIToken> tokens) {
  for (auto& [id, key] : keys) {
    auto old = mem.setup_keys.find(id);
    // A hash carried by the document wins. Only a key without one takes over the hash held for its
    // id.
    if (key.secret_hash.empty() && old != mem.setup_keys.end()) key.secret_hash = old->second.secret_hash;
  }
  // The const reference selects the const find, which leaves the index flag alone.
  const APITokenMap& held = mem.api_tokens;
  for (auto& [id, token] : tokens) {
    auto old = held.find(id);
    if (!token.secret_hash.empty() || old == held.end()) continue;
    token.secret_hash = old->second.secret_hash;
    // Only a token that came without its hash gets here. One with sequence 0 whose held record has
    // 4 takes over the digest and the 4, while a sequence other than 0 is kept.
    if (token.mint_rotation_seq == 0) token.mint_rotation_seq = old->second.mint_rotation_seq;
  }
  mem.setup_keys = std::move(keys);
  // This replaces the whole map, so ids absent from the document disappear, and the assignment
  // rebuilds the index. It must follow the loops, which still read the old records.
  mem.api_tokens = std::move(tokens);
}

}  // namespace

void CredentialsPart::RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const {
  if (store.HasPostgreSQL()) return;
  RestoreCredentials(store.MemoryLocked(), snap.setup_keys, snap.api_tokens);
}

void CredentialsPart::RestoreTakingLocked(HybridStore& store, StoreSnapshot& snap, Time) const {
  if (store.HasPostgreSQL()) return;
  // The maps are moved out of the snapshot to spare a copy, so the caller must not rely on these
  // two members afterwards. RestoreLocked copies them instead.
  RestoreCredentials(store.MemoryLocked(), std::move(snap.setup_keys), std::move(snap.api_tokens));
}

}  // namespace velnor::store
