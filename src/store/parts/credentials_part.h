// Setup keys' and API tokens' part of the store: the memory-mode maps, the
// "setup_keys" and "api_tokens" members of the snapshot (with their stored
// hashes; plain secrets never reach JSON) and their PostgreSQL tables. The
// operations are in credentials_ops.h.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "store/store_part.h"
#include "types/users.h"

namespace velnor::store {

// The memory-mode API tokens by id, with an index from the stored digest to
// the id, so that a presented secret is found by one lookup instead of a
// walk over every token. The writers that go through Put, Modify or the
// assignment of a whole map keep the index current. The mutable std::map
// accessors (for direct edits) may change a digest unseen: they mark the
// index stale, and lookups walk every token until a writer rebuilds it.
class APITokenMap {
 public:
  using Map = std::map<std::string, types::APIToken>;
  using mapped_type = Map::mapped_type;
  using const_iterator = Map::const_iterator;

  APITokenMap() = default;
  APITokenMap(const APITokenMap& o) : tokens_(o.tokens_), index_(o.index_), stale_(o.stale_.load()) {}
  APITokenMap(APITokenMap&& o) noexcept
      : tokens_(std::move(o.tokens_)), index_(std::move(o.index_)), stale_(o.stale_.load()) {}
  APITokenMap& operator=(const APITokenMap& o);
  APITokenMap& operator=(APITokenMap&& o) noexcept;
  // Replaces every token; the index is rebuilt.
  APITokenMap& operator=(Map tokens);

  const Map& all() const { return tokens_; }
  const_iterator begin() const { return tokens_.begin(); }
  const_iterator end() const { return tokens_.end(); }
  const_iterator find(const std::string& id) const { return tokens_.find(id); }
  bool contains(const std::string& id) const { return tokens_.contains(id); }
  size_t count(const std::string& id) const { return tokens_.count(id); }
  size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }

  // Direct edits: the index is stale until the next Put, Modify or whole
  // assignment.
  types::APIToken& operator[](const std::string& id);
  Map::iterator find(const std::string& id);
  Map::iterator begin();
  Map::iterator end();

  // Stores t under t.id (replacing any record of that id).
  void Put(types::APIToken t);
  // Applies edit to the record id; false when there is none.
  template <typename Edit>
  bool Modify(const std::string& id, Edit edit) {
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return false;
    std::string before = it->second.secret_hash;
    edit(it->second);
    Reindex(id, before, it->second.secret_hash);
    RebuildIfStale();
    return true;
  }

  // The record whose digest equals digest (the first by id when several
  // share it; compared in constant time); end() when none has it.
  const_iterator FindByDigest(std::string_view digest) const;
  // The same answer from a walk over every record, each compared in
  // constant time: the lookup while the index is stale, and the tests'
  // reference.
  const_iterator FindByDigestWalk(std::string_view digest) const;
  // Whether the index is current and matches the records (for tests).
  bool IndexConsistent() const;

 private:
  void Rebuild();
  void Reindex(const std::string& id, const std::string& before, const std::string& after);
  void RebuildIfStale();

  Map tokens_;
  // (digest, id) of every record with a digest.
  std::set<std::pair<std::string, std::string>> index_;
  std::atomic<bool> stale_{false};
};

struct CredentialsMemory {
  std::map<std::string, types::SetupKey> setup_keys;
  APITokenMap api_tokens;
};

struct CredentialsSnapshot {
  std::map<std::string, types::SetupKey> setup_keys;
  std::map<std::string, types::APIToken> api_tokens;
};
VELNOR_JSON(CredentialsSnapshot,
    F("setup_keys", &CredentialsSnapshot::setup_keys),
    F("api_tokens", &CredentialsSnapshot::api_tokens));

class CredentialsPart : public StorePart {
 public:
  // With PostgreSQL its members are the database's copy, which a start
  // does not restore (StoreSnapshot::skip_database_members).
  static constexpr bool kSnapshotMembersFromDatabase = true;
  using Memory = CredentialsMemory;
  using Snapshot = CredentialsSnapshot;
  std::string_view name() const override { return "credentials"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const PostgresStartStep> PostgresStartSteps() const override;
  void CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override;
  void MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const override;
  void RefreshDatabaseCopy(HybridStore& store, StoreSnapshot& kept, const Context&) const override;
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override
      REQUIRES(StoreMu(store));
  void RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const override REQUIRES(StoreMu(store));
  void RestoreTakingLocked(HybridStore& store, StoreSnapshot& snap, Time) const override REQUIRES(StoreMu(store));
};

}  // namespace velnor::store
