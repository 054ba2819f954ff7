// The set of contained mesh peers, one entry per peer id (matched exactly),
// each with an optional expiry. The access documents read it, the store
// persists it (mesh_quarantine_store.h) and the state snapshot carries it.
// It never touches storage and runs no timer: an expired entry disappears
// the next time Active or Snapshot meets it. An entry is still active at
// the very instant of its expires_at; a zero expires_at never expires.
//
// Thread safety: one mutex, held for each whole operation; nothing outside
// the registry is called while it is held. The store calls it under its own
// lock, so the order is always the store lock first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "types/policy.h"

namespace velnor::threat {

class QuarantineRegistry {
 public:
  explicit QuarantineRegistry(const Clock* clock = &SystemClock()) : clock_(clock) {}

  // Stores entry under its peer id, replacing the peer's earlier entry
  // whatever its times (an expired entry is stored too); an empty peer id
  // is ignored and a zero created_at becomes now.
  void Add(types::QuarantineEntry entry) EXCLUDES(mu_);
  void Remove(std::string_view peer_id) EXCLUDES(mu_);
  // The whole content becomes entries, in order (a later entry of a peer
  // wins), without those with an empty peer id or expired at now.
  void Replace(const std::vector<types::QuarantineEntry>& entries, Time now) EXCLUDES(mu_);
  // The peer's entry when it is active at now; an expired one is dropped.
  std::optional<types::QuarantineEntry> Active(std::string_view peer_id, Time now) EXCLUDES(mu_);
  // The entries active at now, newest created_at first; expired ones are
  // dropped.
  std::vector<types::QuarantineEntry> Snapshot(Time now) EXCLUDES(mu_);

  static bool Expired(const types::QuarantineEntry& e, Time now) {
    return !e.expires_at.IsZero() && now.After(e.expires_at);
  }

 private:
  types::QuarantineEntry Normalize(types::QuarantineEntry e) const;

  const Clock* clock_;
  Mutex mu_;
  std::map<std::string, types::QuarantineEntry, std::less<>> entries_ GUARDED_BY(mu_);
};

// The process-wide registry every caller uses.
QuarantineRegistry& GlobalQuarantineRegistry();

}  // namespace velnor::threat
