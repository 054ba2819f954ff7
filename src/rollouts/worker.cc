#include "rollouts/worker.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace velnor::rollouts {

namespace {
const Actor kWorker{"rollout_worker", ""};
}  // namespace

Worker::Worker(std::shared_ptr<Store> store, WorkerOptions options)
    : store_(std::move(store)), options_(options) {
  if (options_.full_pass_every <= 0) options_.full_pass_every = 1;
  if (options_.list_limit <= 0) options_.list_limit = 500;
}

Worker::~Worker() { Stop(); }

void Worker::Start(std::shared_ptr<StopSignal> stop) {
  if (started_) return;
  started_ = true;
  if (stop) stop_reg_ = stop->OnFire([own = own_stop_] { own->Fire(); });
  thread_ = std::thread([this] {
    // A pass that overran the period is followed by the next one a period
    // later, so passes never pile up.
    while (!own_stop_->WaitFor(options_.period)) {
      try {
        tickRollouts();
      } catch (...) {
        // A pass never ends the worker; the next one tries again.
      }
    }
  });
}

void Worker::Stop() {
  own_stop_->Fire();
  if (thread_.joinable()) thread_.join();
  stop_reg_.Cancel();
}

void Worker::Apply(const std::string& id, uint64_t changes) {
  if (store_->ApplyRolloutToPeers(id)) applied_[id] = changes;
}

void Worker::tickRollouts() {
  passes_++;
  const bool full = passes_ % options_.full_pass_every == 0;
  // Read before the list: a change made meanwhile moves the count past it,
  // so the next pass looks again.
  const uint64_t changes = store_->RolloutChangeCount();
  auto list = store_->ListRollouts(options_.list_limit);
  if (!list) return;
  // The rollouts this pass applies; only they keep their change counts.
  std::vector<std::string_view> live;
  for (const types::Rollout& r : *list) {
    if (r.status == types::kRolloutPending) {
      if (store_->TransitionRollout(r.id, types::kRolloutActive, kWorker)) Apply(r.id, changes);
      live.push_back(r.id);
      continue;
    }
    if (r.status != types::kRolloutActive) continue;
    live.push_back(r.id);
    auto it = applied_.find(r.id);
    if (full || it == applied_.end() || it->second != changes) Apply(r.id, changes);
    const int64_t finished = r.succeeded + r.failed + r.skipped + r.rolled_back_count;
    if (r.total_peers > 0 && r.in_progress == 0 && finished >= r.total_peers) {
      store_->TransitionRollout(r.id, types::kRolloutCompleted, kWorker)
          .IgnoreError("a failed completion is tried again on the next pass");
    }
  }
  std::erase_if(applied_, [&](const auto& kv) { return std::find(live.begin(), live.end(), kv.first) == live.end(); });
}

}  // namespace velnor::rollouts
