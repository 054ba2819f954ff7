// Writes that other processes make to the relational data the views kept
// in memory show (the peer lists, the access documents, the ingress
// document). Such writes move no change count of this process, so with
// PostgreSQL a probe reads one row of fingerprints of those tables, at most
// once a second (less often where the tables are large) and only while
// views ask: a changed fingerprint raises the generation, which the views
// count as a change. The columns that
// heartbeats write (last seen, endpoints, statistics, inventory, platform
// facts, version) are left out: they change every second, and heartbeats
// are this process's alone (one coordinator serves a store's nodes).
// Without PostgreSQL no other process can open the store, and the
// generation stays 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.h"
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

  // The generation as of at most a period ago: the caller that finds the
  // last probe due probes first, the others take the generation as it is.
  // A failed probe changes nothing (the views' own reads report the
  // outage). Thread-safe.
  uint64_t Generation(HybridStore& store) EXCLUDES(mu_);
  // Generation when no probe is due, so that it reads nothing; nullopt
  // when one is.
  std::optional<uint64_t> KeptGeneration(HybridStore& store) const;

  // How many probes were sent.
  uint64_t probes() const { return probes_.load(); }

 private:
  void Probe(HybridStore& store, int64_t now) REQUIRES(mu_);

  std::atomic<int64_t> next_probe_ns_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> probes_{0};
  Mutex mu_;  // one probe at a time
  std::string fingerprint_ GUARDED_BY(mu_);
};

// store's own probe (kept with its hooks); 0 without PostgreSQL.
uint64_t ForeignWriteGeneration(HybridStore& store);
// The same from memory alone (ForeignWrites::KeptGeneration).
std::optional<uint64_t> KeptForeignWriteGeneration(HybridStore& store);

}  // namespace velnor::store
