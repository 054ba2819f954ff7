/*
 * Keeps per-store copies of API tokens and node token times in memory, and collects token uses
 * until they are taken for writing. A reader notes Generation, loads the token row and hands both
 * to Keep, which refuses the copy if anything was forgotten in between. Row-change signals from
 * the store drop copies, by id or all at once. Use marks go from Record to Take, return through
 * Restore, and are laid over loaded tokens by Overlay meanwhile.
 */
#include "store/parts/token_cache.h"

#include <mutex>

#include "store/hybrid_store.h"

namespace velnor::store {

// ----------------------------------------------------------- token copies

TokenCopies::Token TokenCopies::Find(const std::string& digest) const {
  MutexLock lock(mu_);
  auto it = by_digest_.find(digest);
  return it == by_digest_.end() ? nullptr : it->second;
}

uint64_t TokenCopies::Generation() const {
  MutexLock lock(mu_);
  return gen_;
}

void TokenCopies::Keep(uint64_t gen, types::APIToken t) {
  if (t.secret_hash.empty()) return;
  auto kept = std::make_shared<const types::APIToken>(std::move(t));
  MutexLock lock(mu_);
  // If a reader noted generation 4 and ForgetID has since made it 5, the row may predate the
  // change and is dropped.
  if (gen != gen_) return;
  // The same id with a new secret: the old digest goes, so the old secret no longer finds a token.
  if (auto old = digest_of_id_.find(kept->id); old != digest_of_id_.end() && old->second != kept->secret_hash) {
    by_digest_.erase(old->second);
  }
  // This map is filled first because the next line moves kept away.
  digest_of_id_.insert_or_assign(kept->id, kept->secret_hash);
  by_digest_.insert_or_assign(kept->secret_hash, std::move(kept));
}

// The caller holds mu_. The id entry goes first, since its key is read from the digest entry.
void TokenCopies::ForgetDigestLocked(const std::string& digest) {
  auto it = by_digest_.find(digest);
  if (it == by_digest_.end()) return;
  digest_of_id_.erase(it->second->id);
  by_digest_.erase(it);
}

void TokenCopies::ForgetID(std::string_view id) {
  MutexLock lock(mu_);
  // Also when nothing is kept: a read in flight may hold the old row.
  gen_++;
  auto it = digest_of_id_.find(std::string(id));
  if (it == digest_of_id_.end()) return;
  // A copy, because the call below erases the entry that `it` points to.
  std::string digest = it->second;
  ForgetDigestLocked(digest);
}

void TokenCopies::ForgetName(std::string_view name) {
  MutexLock lock(mu_);
  gen_++;
  // A walk: revocations by name are rare (a rotation, a node's removal).
  for (auto it = by_digest_.begin(); it != by_digest_.end();) {
    if (it->second->name == name) {
      digest_of_id_.erase(it->second->id);
      it = by_digest_.erase(it);
    } else {
      ++it;
    }
  }
}

void TokenCopies::ForgetAll() {
  MutexLock lock(mu_);
  gen_++;
  by_digest_.clear();
  digest_of_id_.clear();
}

size_t TokenCopies::size() const {
  MutexLock lock(mu_);
  return by_digest_.size();
}

namespace {

struct TokenCopiesState {
  TokenCopies copies;
  std::once_flag attached;
  // Declared after copies and so destroyed before them; its callback points at copies.
  Registration watch;
};

}  // namespace

TokenCopies& TokenCopiesOf(HybridStore& store) {
  auto& s = store.PartState<TokenCopiesState>();
  // One registration per store, even when several threads ask first at once.
  std::call_once(s.attached, [&] {
    s.watch = store.OnRowChange([copies = &s.copies](std::string_view table, std::string_view id, bool) {
      // An empty table name, or this table with an empty id, names no single row, so every copy
      // goes.
      if (table.empty() || (table == "api_tokens" && id.empty())) {
        copies->ForgetAll();
      } else if (table == "api_tokens") {
        copies->ForgetID(id);
      }
    });
  });
  return s.copies;
}

namespace {

struct NodeTokenTimesState {
  KeptByKey<types::NodeTokenTimes> copies;
  std::once_flag attached;
  Registration watch;
};

}  // namespace

KeptByKey<types::NodeTokenTimes>& NodeTokenTimesOf(HybridStore& store) {
  auto& s = store.PartState<NodeTokenTimesState>();
  std::call_once(s.attached, [&] {
    s.watch = store.OnRowChange([copies = &s.copies](std::string_view table, std::string_view id, bool) {
      if (table.empty() || (table == "nodes" && id.empty())) {
        copies->ForgetAll();
      } else if (table == "nodes") {
        copies->Forget(id);
      }
    });
  });
  return s.copies;
}

// -------------------------------------------------------------- use marks

bool TokenUseMarks::Record(const std::string& id, Time at) {
  MutexLock lock(mu_);
  bool first = pending_.empty();
  auto [it, added] = pending_.try_emplace(id, at);
  if (!added && at.After(it->second)) it->second = at;
  return first;
}

std::vector<TokenUse> TokenUseMarks::Take() {
  std::unordered_map<std::string, Time> taken;
  {
    MutexLock lock(mu_);
    // The swap keeps the lock short; uses recorded from here on belong to the next batch.
    taken.swap(pending_);
  }
  std::vector<TokenUse> out;
  out.reserve(taken.size());
  for (auto& [id, at] : taken) out.push_back({id, at});
  return out;
}

void TokenUseMarks::Restore(std::vector<TokenUse> uses) {
  MutexLock lock(mu_);
  // try_emplace leaves a mark recorded since Take in place.
  for (auto& u : uses) pending_.try_emplace(std::move(u.id), u.at);
}

void TokenUseMarks::OverlayLocked(types::APIToken& t) const {
  // A revoked token is shown as stored, without pending uses.
  if (!t.revoked_at.IsZero()) return;
  auto it = pending_.find(t.id);
  if (it == pending_.end() || !it->second.After(t.last_used_at)) return;
  t.last_used_at = it->second;
  // An edit written after the use keeps its later update time.
  if (it->second.After(t.updated_at)) t.updated_at = it->second;
}

void TokenUseMarks::Overlay(types::APIToken& t) const {
  MutexLock lock(mu_);
  OverlayLocked(t);
}

void TokenUseMarks::Overlay(std::vector<types::APIToken>& ts) const {
  MutexLock lock(mu_);
  if (pending_.empty()) return;
  for (auto& t : ts) OverlayLocked(t);
}

TokenUseMarks& TokenUseMarksOf(HybridStore& store) { return store.PartState<TokenUseMarks>(); }

}  // namespace velnor::store
