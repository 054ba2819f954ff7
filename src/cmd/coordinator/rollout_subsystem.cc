/*
 * Claims the store before building a worker, so a repeated start returns early, and keeps each
 * worker until destruction.
 */
#include "cmd/coordinator/rollout_subsystem.h"

#include "api/rollout_store_adapter.h"
#include "store/parts/rollouts_ops.h"

namespace velnor {

void RolloutWorkerSubsystem::Start(store::HybridStore& store, std::shared_ptr<StopSignal> stop) {
  if (!store::ClaimRolloutWorker(store)) return;
  // shared_from_this needs the store to be owned by a shared_ptr already.
  auto worker = std::make_unique<rollouts::Worker>(std::make_shared<api::RolloutStoreAdapter>(store.shared_from_this()));
  worker->Start(std::move(stop));
  std::lock_guard lock(mu_);
  workers_.push_back(std::move(worker));
}

RolloutWorkerSubsystem::~RolloutWorkerSubsystem() {
  std::lock_guard lock(mu_);
  workers_.clear();
}

}  // namespace velnor
