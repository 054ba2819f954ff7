#include "auth/task_runner.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "base/timer.h"

namespace velnor::auth {

BoundedPool::BoundedPool(size_t threads, size_t queue_capacity) : capacity_(std::max<size_t>(1, queue_capacity)) {
  threads = std::max<size_t>(1, threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { Loop(); });
}

BoundedPool::~BoundedPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool BoundedPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void BoundedPool::Loop() {
  // Linux keeps a nice value per thread; raising it needs no privilege.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Tasks answer their own failures; a thread must never die of one.
    }
  }
}

std::shared_ptr<TaskRunner> DefaultHashRunner() {
  static auto* runner = new std::shared_ptr<TaskRunner>(
      std::make_shared<BoundedPool>(std::max(1u, std::thread::hardware_concurrency() / 4), 1024));
  return *runner;
}

DelayScheduler DefaultDelayScheduler() {
  return [](Duration delay, std::function<void()> fn) {
    // The wait is never cut short, also when the client goes away.
    RunAfter(delay, std::move(fn)).Release();
  };
}

}  // namespace velnor::auth
