// The rollout worker of the start-up: one rollouts::Worker per store over
// the API's store adapter, started once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "cmd/coordinator/subsystems.h"
#include "rollouts/worker.h"

namespace velnor {

class RolloutWorkerSubsystem : public RolloutWorker {
 public:
  // Starts the store's worker unless one was started for it already (with
  // any signal); it ends once stop fires. Thread-safe.
  void Start(store::HybridStore& store, std::shared_ptr<StopSignal> stop) override;
  // Stops and waits for the workers.
  ~RolloutWorkerSubsystem() override;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<rollouts::Worker>> workers_;
};

}  // namespace velnor
