/*
 * Turns heartbeat ages and connection counts into relay states, and moves nodes between relays
 * accordingly. A health check classifies each listed relay, writes its health flag to the store
 * when needed and, when one newly turns offline, requests a rebalance. That request wakes a worker
 * thread, which reads the relays again from the store and moves nodes towards the least-loaded
 * candidate of the same region. Two locks split the rebalancer's work: one serializes whole
 * passes, the other guards only the request state, so a request needn't wait for a pass to end.
 */
#include "relays/health.h"

#include <algorithm>
#include <cmath>

namespace velnor::relays {
namespace {

constexpr int64_t kDegradedAfterSec = 90;
constexpr int64_t kOfflineAfterSec = 300;

// Callers must ensure max_connections is above 0; UsableRelays filters for that before sorting.
// Both sides are cast because integer division would turn 50 of 100 into 0.
double Load(const types::Relay& r) {
  return static_cast<double>(r.connections) / static_cast<double>(r.max_connections);
}

void SortByLoad(std::vector<types::Relay>& relays) {
  std::stable_sort(relays.begin(), relays.end(),
                   [](const types::Relay& a, const types::Relay& b) { return Load(a) < Load(b); });
}

}  // namespace

std::string RelayStatus(const types::Relay& relay, Time now) {
  // Tested before the age, since a relay that was never seen would otherwise be aged from the zero
  // time.
  if (relay.last_seen.IsZero()) return "unknown";
  Duration age = now.Sub(relay.last_seen);
  // Both bounds are exclusive: 89 s is healthy, 90 s degraded, 299 s still degraded and 300 s
  // offline.
  if (age < Duration::Seconds(kDegradedAfterSec)) return "healthy";
  if (age < Duration::Seconds(kOfflineAfterSec)) return "degraded";
  return "offline";
}

std::vector<types::Relay> UsableRelays(const std::vector<types::Relay>& relays,
                                       const std::function<bool(const std::string&)>& pending) {
  std::vector<types::Relay> out;
  for (const auto& r : relays) {
    if (!r.healthy || r.max_connections <= 0) continue;
    // An empty function means no pending check at all.
    if (pending && pending(r.id)) continue;
    out.push_back(r);
  }
  SortByLoad(out);
  return out;
}

types::RelayAssignResponse AssignRelays(const std::vector<types::Relay>& usable,
                                        const std::optional<types::Relay>& primary) {
  types::RelayAssignResponse out;
  // Set explicitly so that a response without backups carries an empty list, not a null one.
  out.backups = json::List<types::Relay>::Empty();
  if (primary) {
    // Taken as given even if it isn't among the usable relays, so a node can keep a primary that
    // takes no new nodes.
    out.primary = *primary;
  } else if (!usable.empty()) {
    out.primary = usable.front();
  }
  for (const auto& r : usable) {
    if (!out.primary.id.empty() && r.id == out.primary.id) continue;
    out.backups.push_back(r);
  }
  return out;
}

// -------------------------------------------------------------- Rebalancer

Rebalancer::Rebalancer(std::shared_ptr<Store> store, core::StructuredLogger* logger, const Clock* clock)
    : store_(std::move(store)), logger_(logger), clock_(clock != nullptr ? clock : &SystemClock()) {}

Rebalancer::~Rebalancer() {
  std::thread worker;
  {
    MutexLock lock(queue_mu_);
    stopping_ = true;
    queue_cv_.SignalAll();
    // The thread is moved out under the lock but joined after its release: Worker needs queue_mu_
    // to see stopping_ and return, so joining while holding it would deadlock. A pass already
    // running is waited for.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void Rebalancer::RequestRebalance() {
  MutexLock lock(queue_mu_);
  // A worker started after this point would have nobody to join it.
  if (stopping_) return;
  pending_ = true;
  if (!worker_.joinable()) worker_ = std::thread([this] { Worker(); });
  queue_cv_.SignalAll();
}

void Rebalancer::Drain() {
  // Worker clears pending_ and sets running_ under one hold of the lock, so no waiter can find
  // both false between a request and its pass.
  MutexLock lock(queue_mu_);
  while ((pending_ || running_) && !stopping_) queue_cv_.Wait(queue_mu_);
}

// Counts passes of the worker, including those that ended in a caught exception; direct calls of
// Rebalance() don't add to it.
int64_t Rebalancer::completed() const {
  MutexLock lock(queue_mu_);
  return completed_;
}

void Rebalancer::Worker() {
  MutexLock lock(queue_mu_);
  while (true) {
    while (!pending_ && !stopping_) queue_cv_.Wait(queue_mu_);
    if (stopping_) break;
    // Cleared before the pass, not after, so a request arriving while it runs sets the flag again
    // and gets a pass of its own.
    pending_ = false;
    running_ = true;
    lock.Unlock();
    // An exception leaving a thread's function would terminate the process.
    try {
      Rebalance();
    } catch (const std::exception& e) {
      if (logger_) logger_->Error("relay_rebalance_failed", {{"error", std::string_view(e.what())}});
    }
    lock.Lock();
    running_ = false;
    completed_++;
    queue_cv_.SignalAll();
  }
  running_ = false;
  queue_cv_.SignalAll();
}

void Rebalancer::Rebalance() {
  MutexLock lock(mu_);
  // An unreadable list skips this pass; the next one tries again.
  std::vector<types::Relay> relays = store_->ListRelays().value_or(std::vector<types::Relay>{});
  if (relays.empty()) return;
  std::map<std::string, bool> pending;
  // Asked once per relay, so the choice of targets and the skipping of sources below rest on the
  // same answers.
  for (const auto& r : relays) pending[r.id] = store_->IsRelayPendingDelete(r.id);
  std::vector<types::Relay> candidates =
      UsableRelays(relays, [&](const std::string& id) { return pending[id]; });

  int64_t unhealthy = 0, overloaded = 0;
  Time now = clock_->Now().UTC();
  for (const auto& source : relays) {
    if (pending[source.id]) continue;
    if (!source.healthy) {
      if (logger_) {
        logger_->Info("relay_unhealthy",
                      {{"relay_id", source.id}, {"status", RelayStatus(source, now)}, {"last_seen", source.last_seen}});
      }
      unhealthy++;
    }
    // Truncated to a whole count: capacity 1000 gives 800, capacity 7 gives 5. The comparison is
    // strict, so exactly 800 of 1000 isn't overloaded.
    auto threshold = static_cast<int64_t>(0.8 * static_cast<double>(source.max_connections));
    bool over = source.max_connections > 0 && source.connections > threshold;
    if (over) {
      if (logger_) {
        logger_->Info("relay_overloaded",
                      {{"relay_id", source.id},
                       {"connections", source.connections},
                       {"max", source.max_connections},
                       {"load_pct", static_cast<int64_t>(static_cast<double>(source.connections) /
                                                         static_cast<double>(source.max_connections) * 100)}});
      }
      overloaded++;
    }
    if (source.healthy && !over) continue;
    auto listed = store_->ListAgentsOnRelay(source.id);
    if (!listed || listed->empty()) continue;
    std::vector<std::string>& agents = *listed;
    // The candidates are sorted by load, so the first match is the least loaded. An overloaded but
    // healthy source can be a candidate itself, hence the id test.
    auto target = std::find_if(candidates.begin(), candidates.end(), [&](const types::Relay& c) {
      return c.id != source.id && c.region == source.region;
    });
    if (target == candidates.end()) continue;
    int64_t n = static_cast<int64_t>(agents.size());
    // A healthy source sheds only its excess: 900 connections against 800 moves 100 nodes, or all
    // of them if it has fewer. An unhealthy one gives up every node.
    if (source.healthy) n = std::min(n, std::max<int64_t>(source.connections - threshold, 0));
    if (n == 0) continue;
    agents.resize(static_cast<size_t>(n));
    // One step for all of them: a rebalance of thousands of nodes is a few
    // statements, not three per node.
    store_->MoveAgents(source.id, agents, target->id, target->public_addr);
    // Copied because the sort below reorders the elements, after which target may refer to another
    // relay.
    std::string target_id = target->id;
    // Only the local copy is raised, so later sources in this pass see the new load and don't all
    // pile onto one target.
    target->connections += n;
    SortByLoad(candidates);
    if (logger_) {
      logger_->Info("relay_agents_rebalanced",
                    {{"source_relay_id", source.id}, {"target_relay_id", target_id}, {"migrated_agents", n}});
    }
  }
  if ((unhealthy > 0 || overloaded > 0) && logger_) {
    auto total = static_cast<int64_t>(relays.size());
    logger_->Info("rebalance_summary", {{"total_relays", total},
                                        {"unhealthy", unhealthy},
                                        {"overloaded", overloaded},
                                        {"healthy", total - unhealthy}});
  }
}

// ----------------------------------------------------------- HealthChecker

HealthChecker::HealthChecker(std::shared_ptr<Store> store, core::StructuredLogger* logger,
                             std::shared_ptr<Rebalancer> rebalancer, const Clock* clock)
    : store_(std::move(store)),
      logger_(logger),
      rebalancer_(std::move(rebalancer)),
      clock_(clock != nullptr ? clock : &SystemClock()) {}

void HealthChecker::CheckHealth() {
  MutexLock lock(mu_);
  // An unreadable list skips this pass; the next one tries again.
  std::vector<types::Relay> relays = store_->ListRelays().value_or(std::vector<types::Relay>{});
  if (relays.empty()) return;
  Time now = clock_->Now().UTC();
  int64_t healthy = 0, degraded = 0, offline = 0;
  for (const auto& r : relays) {
    std::string status = RelayStatus(r, now);
    std::optional<std::string> prev;
    // The previous status must be read before it is overwritten; it stays empty on the first check
    // of a relay.
    if (auto it = last_status_.find(r.id); it != last_status_.end()) prev = it->second;
    last_status_[r.id] = status;
    bool is_healthy = status == "healthy";
    // Written on the first check and when the status crosses between healthy and anything else.
    // Going from degraded to offline leaves the flag alone, as it is already false.
    if (!prev || (*prev == "healthy") != is_healthy) {
      if (store_->SetRelayHealthy(r.id, is_healthy) && logger_) {
        logger_->Info("relay_healthy_flag_updated",
                      {{"relay_id", r.id}, {"healthy", is_healthy}, {"prev", prev.value_or("")}, {"status", status}});
      }
    }
    Time success;
    // Read before the update below, so the log shows the last earlier healthy check, or the zero
    // time if there was none.
    if (auto it = last_success_.find(r.id); it != last_success_.end()) success = it->second;
    auto log_age = [&](std::string_view event, bool error) {
      if (!logger_) return;
      auto age = static_cast<int64_t>(now.Sub(r.last_seen).WholeSeconds());
      core::LogFields fields = {{"relay_id", r.id},
                                {"public_addr", r.public_addr},
                                {"last_seen", r.last_seen},
                                {"age_seconds", age},
                                {"last_success", success}};
      if (error) {
        logger_->Error(event, fields);
      } else {
        logger_->Info(event, fields);
      }
    };
    if (status == "healthy") {
      last_success_[r.id] = now;
      healthy++;
    } else if (status == "offline") {
      log_age("relay_offline", true);
      // Only the step into offline asks for a rebalance, not each check that finds the relay still
      // there. A relay that is offline at its first check counts as such a step.
      if ((!prev || *prev != "offline") && rebalancer_) {
        if (logger_) logger_->Warn("relay_offline_triggering_rebalance", {{"relay_id", r.id}});
        rebalancer_->RequestRebalance();
      }
      offline++;
    } else if (status == "degraded") {
      log_age("relay_degraded", false);
      degraded++;
    }
  }
  if (!logger_) return;
  auto total = static_cast<int64_t>(relays.size());
  // Relays of status "unknown" appear in the total only, so the three counts may add up to less.
  core::LogFields fields = {
      {"total_relays", total}, {"healthy", healthy}, {"degraded", degraded}, {"offline", offline}};
  if (degraded > 0 || offline > 0) {
    logger_->Error("health_check_summary", fields);
  } else if (clock_->Now().Minute() % 5 == 0) {
    // With nothing degraded or offline, the summary is limited to minutes divisible by 5.
    logger_->Info("health_check_summary", fields);
  }
}

}  // namespace velnor::relays
