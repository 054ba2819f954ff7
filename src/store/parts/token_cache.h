// What the credential checks keep in memory beside the store lock, one of
// each per store (HybridStore::PartState):
//
//  - TokenCopies: stored API tokens as PostgreSQL last gave them, by the
//    digest of their secret, so that a request's token check reads no
//    database. A copy is kept only while the store hears of every change
//    to api_tokens (HybridStore::RowChangesHeard), and dropped when one is
//    heard (the trigger's notification, or this process's own write right
//    after its commit).
//  - NodeTokenTimes copies: each node's rotation times of its node token
//    (read by every heartbeat), kept on the same terms from the nodes
//    table.
//  - TokenUseMarks: the uses that validations found and have not written
//    yet, by token id (the latest time of each). They are written at the
//    persistence loop's next save (at most once a second, all tokens in one
//    statement) and shown at once by this process's reads of the tokens.
//
// Both are safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/signal.h"
#include "base/time.h"
#include "types/node_registry.h"
#include "types/users.h"

namespace velnor::store {

class HybridStore;

// A stored token's use, found by a validation and not yet written.
struct TokenUse {
  std::string id;
  Time at;
};

class TokenCopies {
 public:
  using Token = std::shared_ptr<const types::APIToken>;

  // The kept copy of the token with digest; null when none is kept.
  Token Find(const std::string& digest) const EXCLUDES(mu_);
  // Taken before a database read whose row is then offered to Keep.
  uint64_t Generation() const EXCLUDES(mu_);
  // Keeps t (found by its digest) unless something was forgotten since
  // gen was taken: the row may then be older than the change that was.
  void Keep(uint64_t gen, types::APIToken t) EXCLUDES(mu_);
  // Drops the token with id, the tokens named name (exactly), or all.
  void ForgetID(std::string_view id) EXCLUDES(mu_);
  void ForgetName(std::string_view name) EXCLUDES(mu_);
  void ForgetAll() EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  void ForgetDigestLocked(const std::string& digest) REQUIRES(mu_);

  mutable Mutex mu_;
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, Token> by_digest_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> digest_of_id_ GUARDED_BY(mu_);
};

// The store's copies, listening to the store's row changes of api_tokens
// from the first call on.
TokenCopies& TokenCopiesOf(HybridStore& store);

// Copies of one value per key, read from a watched table: kept while the
// store hears of every change to it, dropped when one is heard.
template <typename V>
class KeptByKey {
 public:
  std::optional<V> Find(const std::string& key) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  uint64_t Generation() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return gen_;
  }
  // Keeps v unless something was forgotten since gen was taken.
  void Keep(uint64_t gen, std::string key, V v) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (gen == gen_) kept_.insert_or_assign(std::move(key), std::move(v));
  }
  void Forget(std::string_view key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    gen_++;
    kept_.erase(std::string(key));
  }
  void ForgetAll() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    gen_++;
    kept_.clear();
  }

 private:
  mutable Mutex mu_;
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, V> kept_ GUARDED_BY(mu_);
};

// The store's copies of the nodes' token times, listening to its row
// changes of nodes from the first call on.
KeptByKey<types::NodeTokenTimes>& NodeTokenTimesOf(HybridStore& store);

class TokenUseMarks {
 public:
  // Records a use (a later time replaces an earlier one). True when it is
  // the first since the last Take: the caller wakes the loop that writes.
  bool Record(const std::string& id, Time at) EXCLUDES(mu_);
  // Every recorded use, now the caller's to write.
  std::vector<TokenUse> Take() EXCLUDES(mu_);
  // Gives back uses a failed write left, unless a later one was recorded.
  void Restore(std::vector<TokenUse> uses) EXCLUDES(mu_);
  // Shows the recorded uses on tokens as they were read: a live token with
  // an earlier (or no) last use gets the recorded time as its last use (and
  // as its update time unless that is later), as the write will make it.
  void Overlay(types::APIToken& t) const EXCLUDES(mu_);
  void Overlay(std::vector<types::APIToken>& ts) const EXCLUDES(mu_);

 private:
  void OverlayLocked(types::APIToken& t) const REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<std::string, Time> pending_ GUARDED_BY(mu_);
};

TokenUseMarks& TokenUseMarksOf(HybridStore& store);

}  // namespace velnor::store
