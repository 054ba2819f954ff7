/*
 * Keeps closing steps on a mutex-guarded stack and pops them one at a time, newest first.
 */
#include "cmd/coordinator/closing.h"

namespace velnor {

void ClosingSteps::Add(std::string name, std::function<void()> step) {
  std::lock_guard lock(mu_);
  steps_.emplace_back(std::move(name), std::move(step));
}

void ClosingSteps::RunAll() {
  while (true) {
    std::function<void()> step;
    {
      std::lock_guard lock(mu_);
      if (steps_.empty()) return;
      step = std::move(steps_.back().second);
      steps_.pop_back();
    }
    // Called with mu_ free, so a step may itself call Add.
    step();
  }
}

size_t ClosingSteps::size() {
  std::lock_guard lock(mu_);
  return steps_.size();
}

}  // namespace velnor
