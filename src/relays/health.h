// Relay health and placement: the status of a relay by the age of its last
// heartbeat, the health checker that keeps the store's health flag in step
// with it, the rebalancer that moves nodes off unhealthy and overloaded
// relays, and the choice of relays for a node.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "core/log.h"
#include "relays/store.h"
#include "types/relay.h"

namespace velnor::relays {

// "unknown" (never seen), "healthy" (< 90 s since last seen), "degraded"
// (< 300 s) or "offline".
std::string RelayStatus(const types::Relay& relay, Time now);

// Relays that may take nodes: health flag set, capacity above 0, and not
// pending deletion (pending(id) true), ordered by load (connections over
// capacity), lowest first; equal loads keep the list's order.
std::vector<types::Relay> UsableRelays(const std::vector<types::Relay>& relays,
                                       const std::function<bool(const std::string&)>& pending);

// primary: the given one (or the first usable one when absent); backups:
// the other usable relays in order.
types::RelayAssignResponse AssignRelays(const std::vector<types::Relay>& usable,
                                        const std::optional<types::Relay>& primary);

// Moves nodes off relays that are unhealthy or loaded above 80 % onto the
// least-loaded usable relay of the same region, one rebalance at a time.
// Requested rebalances run on one worker thread of its own, started on
// first use; a request made while one is waiting is merged into it (each
// rebalance reads the relays afresh). Thread-safe.
class Rebalancer {
 public:
  // store must outlive the rebalancer; logger and clock may be null (no
  // log; the system clock).
  Rebalancer(std::shared_ptr<Store> store, core::StructuredLogger* logger, const Clock* clock = nullptr);
  ~Rebalancer();
  Rebalancer(const Rebalancer&) = delete;
  Rebalancer& operator=(const Rebalancer&) = delete;

  // One rebalance of all relays, in the calling thread; waits for any
  // other rebalance to finish first.
  void Rebalance() EXCLUDES(mu_);
  // Schedules a rebalance on the worker and returns at once.
  void RequestRebalance() EXCLUDES(queue_mu_);
  // Waits until every requested rebalance has run (for tests).
  void Drain() EXCLUDES(queue_mu_);
  // Requests and completed rebalances so far.
  int64_t completed() const EXCLUDES(queue_mu_);

 private:
  void Worker();

  std::shared_ptr<Store> store_;
  core::StructuredLogger* logger_;
  const Clock* clock_;
  Mutex mu_;  // held for one whole rebalance

  mutable Mutex queue_mu_;
  CondVar queue_cv_;
  bool pending_ GUARDED_BY(queue_mu_) = false;
  bool running_ GUARDED_BY(queue_mu_) = false;
  bool stopping_ GUARDED_BY(queue_mu_) = false;
  int64_t completed_ GUARDED_BY(queue_mu_) = 0;
  std::thread worker_;  // started under queue_mu_, joined by the destructor
};

// Classifies every relay at each check, writes the health flag on a change
// of status and asks for a rebalance when a relay goes offline.
// Thread-safe; one check at a time.
class HealthChecker {
 public:
  // rebalancer and logger may be null; clock null is the system clock.
  HealthChecker(std::shared_ptr<Store> store, core::StructuredLogger* logger, std::shared_ptr<Rebalancer> rebalancer,
                const Clock* clock = nullptr);
  // One check of all relays.
  void CheckHealth() EXCLUDES(mu_);

 private:
  std::shared_ptr<Store> store_;
  core::StructuredLogger* logger_;
  std::shared_ptr<Rebalancer> rebalancer_;
  const Clock* clock_;
  Mutex mu_;
  std::map<std::string, Time> last_success_ GUARDED_BY(mu_);
  std::map<std::string, std::string> last_status_ GUARDED_BY(mu_);
};

}  // namespace velnor::relays
