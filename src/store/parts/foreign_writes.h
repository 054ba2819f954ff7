// Writes that other processes make to the relational data the views kept
// in memory show (the peer lists, the access documents, the ingress
// document). Such writes move no change count of this process. With
// PostgreSQL the tables' triggers notify the store's listener of every
// change (store/parts/row_change_triggers.h); one committed by another
// process raises the change count of every scope but those counted apart
// (HybridStore::kOtherProcess) and wakes the subscribers, so every kept view
// and stream follows it within the notification's delay. Changes of this
// process's own connections are left out: its operations signalled them.
// While the listener is not listening (its connection lost, the triggers
// failed), a probe reads one row of fingerprints of those tables instead,
// at most once a second (less often where the tables are large) and only
// while views ask: a changed fingerprint raises the generation, which the
// views count as a change. The columns that heartbeats write (last seen,
// endpoints, statistics, inventory, platform facts, version) are left out
// of both: they change every second, and heartbeats are this process's
// alone (one coordinator serves a store's nodes). Without PostgreSQL no
// other process can open the store, and the generation stays 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/time.h"

namespace velnor::store {

class HybridStore;

class ForeignWrites {
 public:
  // Probes are a period apart, or kBudget times as long as the last one
  // took when that is longer (about 10 s at 50,000 nodes), so that they
  // take at most a hundredth of the database's time.
  static constexpr Duration kPeriod = Duration::Seconds(1);
  static constexpr int64_t kBudget = 100;

  // The tables the views read that triggers watch whole (nodes has its own
  // per row).
  static constexpr std::string_view kWatchedTables[] = {"group_peers", "teams",   "acls",
                                                        "services",    "domains", "service_path_rules"};

  // The generation: unchanged while the store hears the tables' changes,
  // else as of at most a period ago (the caller that finds the last probe
  // due probes first, the others take the generation as it is). A failed
  // probe changes nothing (the views' own reads report the outage). The
  // first call starts following the notifications. Thread-safe.
  uint64_t Generation(HybridStore& store) EXCLUDES(mu_);
  // Generation when it needs no probe, so that it reads nothing; nullopt
  // when a probe is due or the notifications are not followed yet.
  std::optional<uint64_t> KeptGeneration(HybridStore& store) const;

  // How many probes were sent.
  uint64_t probes() const { return probes_.load(); }
  // Probes wait at least wait apart, as a large mesh makes them wait; for
  // tests. Thread-safe.
  void ForceBackOff(Duration wait) { min_wait_ns_.store(wait.count()); }

 private:
  void Probe(HybridStore& store, int64_t now) REQUIRES(mu_);
  bool Due(int64_t now) const;
  void Follow(HybridStore& store);

  std::once_flag follow_once_;
  Registration follow_;
  std::atomic<bool> following_{false};
  std::atomic<int64_t> min_wait_ns_{0};

  std::atomic<int64_t> next_probe_ns_{0};
  std::atomic<int64_t> last_probe_ns_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> probes_{0};
  Mutex mu_;  // one probe at a time
  std::string fingerprint_ GUARDED_BY(mu_);
};

// store's own probe (kept with its hooks); 0 without PostgreSQL.
uint64_t ForeignWriteGeneration(HybridStore& store);
// The same from memory alone (ForeignWrites::KeptGeneration).
std::optional<uint64_t> KeptForeignWriteGeneration(HybridStore& store);

// Installs the triggers of kWatchedTables (a start step with PostgreSQL).
Status InstallViewTableTriggers(HybridStore& store);

}  // namespace velnor::store
