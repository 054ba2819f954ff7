// The rollout worker: one background task that, every period, starts
// pending rollouts, writes active ones into their group members' node
// records and completes those whose counters show every peer finished.
//
// A pass reads the 500 newest rollouts and works from that list: a pending
// one is moved to "active" and applied; an active one is applied and, when
// its counters (as read) show total_peers > 0, in_progress 0 and the final
// results at least total_peers, moved to "completed". Moves act as
// "rollout_worker" with an empty address. Applying writes only while the
// rollout is still active and only nodes that lack it (the store checks
// both with the write), so a rollout an operator ends between the list and
// the write is not written again.
//
// An active rollout that was applied in full is applied again only after
// the store's change count moved (a member added, a rollout moved, the node
// map restored) or on every full_pass_every-th pass, which also catches
// writers the count cannot see. So a steady pass costs one list query.
//
// Failures are skipped until the next pass; nothing is logged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/signal.h"
#include "base/time.h"
#include "rollouts/store.h"

namespace velnor::rollouts {

struct WorkerOptions {
  Duration period = Duration::Seconds(5);
  int64_t full_pass_every = 12;  // passes (a minute at the default period)
  int64_t list_limit = 500;
};

class Worker {
 public:
  explicit Worker(std::shared_ptr<Store> store, WorkerOptions options = {});
  // Stops and waits for the loop when it runs.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs passes on a thread of its own, the first one period after the
  // start, until stop fires (or Stop). Once per worker; later calls do
  // nothing.
  void Start(std::shared_ptr<StopSignal> stop);
  // Ends the loop and waits for it.
  void Stop();

  // One pass, on the calling thread. Not concurrently with itself (the
  // loop is the only caller once started).
  void tickRollouts();

  int64_t passes() const { return passes_; }

 private:
  void Apply(const std::string& id, uint64_t changes);

  std::shared_ptr<Store> store_;
  WorkerOptions options_;
  int64_t passes_ = 0;
  // The change count at each rollout's last complete apply.
  std::map<std::string, uint64_t> applied_;
  std::shared_ptr<StopSignal> own_stop_ = std::make_shared<StopSignal>();
  Registration stop_reg_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace velnor::rollouts
