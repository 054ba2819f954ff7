/*
 * Keeps the contained peers in a map guarded by one mutex. Entries come in one by one through Add
 * or all at once through Replace, and the two reading methods drop expired entries as they meet
 * them, which is why they need the lock as writers do.
 */
#include "threat/quarantine.h"

#include <algorithm>

namespace velnor::threat {

types::QuarantineEntry QuarantineRegistry::Normalize(types::QuarantineEntry e) const {
  if (e.created_at.IsZero()) e.created_at = clock_->Now().UTC();
  return e;
}

void QuarantineRegistry::Add(types::QuarantineEntry entry) {
  if (entry.peer_id.empty()) return;
  entry = Normalize(std::move(entry));
  MutexLock lock(mu_);
  // The key is copied first, because entry is moved from in the same call that needs its peer id.
  std::string key = entry.peer_id;
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

void QuarantineRegistry::Remove(std::string_view peer_id) {
  MutexLock lock(mu_);
  if (auto it = entries_.find(peer_id); it != entries_.end()) entries_.erase(it);
}

void QuarantineRegistry::Replace(const std::vector<types::QuarantineEntry>& entries, Time now) {
  // Built before the lock is taken, so readers see either the whole old set or the whole new one.
  std::map<std::string, types::QuarantineEntry, std::less<>> next;
  for (const auto& e : entries) {
    if (e.peer_id.empty()) continue;
    types::QuarantineEntry n = Normalize(e);
    if (Expired(n, now)) continue;
    next.insert_or_assign(n.peer_id, std::move(n));
  }
  MutexLock lock(mu_);
  entries_.swap(next);
}

std::optional<types::QuarantineEntry> QuarantineRegistry::Active(std::string_view peer_id, Time now) {
  MutexLock lock(mu_);
  auto it = entries_.find(peer_id);
  if (it == entries_.end()) return std::nullopt;
  if (Expired(it->second, now)) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::vector<types::QuarantineEntry> QuarantineRegistry::Snapshot(Time now) {
  std::vector<types::QuarantineEntry> out;
  {
    MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (Expired(it->second, now)) {
        it = entries_.erase(it);
        continue;
      }
      out.push_back(it->second);
      ++it;
    }
  }
  // The map yields peers in id order and the sort is stable, so entries with equal times stay
  // ordered by peer id.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at.After(b.created_at); });
  return out;
}

QuarantineRegistry& GlobalQuarantineRegistry() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static QuarantineRegistry* r = new QuarantineRegistry();
  return *r;
}

}  // namespace velnor::threat
