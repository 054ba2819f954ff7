#include "core/http_worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include <pthread.h>

#include "base/memory.h"

namespace velnor::core::http {

struct WorkerPool::State {
  // libstdc++'s semaphores spin with sched_yield before they sleep; a
  // condition variable on the pool's mutex sleeps at once.
  struct Worker {
    std::condition_variable cv;
    bool woken = false;
  };
  mutable std::mutex mu;
  // Workers are woken after the lock is let go, or the woken thread (on a
  // busy core it runs at once) would only wait for the lock again. Their
  // slots outlive the threads, so a late wake-up never reaches freed
  // memory: at worst a thread that took the slot since wakes spuriously.
  std::deque<Worker> slots;
  std::vector<Worker*> free_slots;
  mutable std::condition_variable threads_cv;
  // Requests (bounded) go before stream work (unbounded): thousands of
  // streams woken by one change must neither shed nor delay the requests
  // that arrive meanwhile.
  std::deque<std::function<void()>> queue;
  std::deque<std::function<void()>> later;
  std::vector<Worker*> idle;  // most recently idle last
  int threads = 0;
  // Threads started or woken for a queued task that have not looked at the
  // queue yet: their tasks do not count against the bound.
  size_t claimed = 0;
  bool stop = false;
  Options opts;
};

WorkerPool::WorkerPool(Options o) : st_(std::make_shared<State>()) {
  st_->opts = o;
  st_->opts.max_threads = std::max(1, o.max_threads);
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> fn) { return Push(std::move(fn), true); }
bool WorkerPool::Submit(std::function<void()> fn) { return Push(std::move(fn), false); }

bool WorkerPool::Push(std::function<void()> fn, bool bounded) {
  State::Worker* wake = nullptr;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stop) return false;
    if (!st_->idle.empty()) {
      wake = st_->idle.back();
      st_->idle.pop_back();
      ++st_->claimed;
    } else if (st_->threads < st_->opts.max_threads) {
      ++st_->threads;
      ++st_->claimed;
      std::thread([st = st_] { Loop(st); }).detach();
    } else if (bounded && st_->queue.size() >= st_->opts.max_queued + st_->claimed) {
      return false;
    }
    (bounded ? st_->queue : st_->later).push_back(std::move(fn));
    if (wake != nullptr) wake->woken = true;
  }
  if (wake != nullptr) wake->cv.notify_one();
  return true;
}

namespace {

// Nothing escapes a worker thread: what a task throws is logged once.
void Run(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: worker task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "http: worker task failed\n");
  }
}

}  // namespace

void WorkerPool::Loop(std::shared_ptr<State> st) {
  // Named so that a thread count can tell handler threads from the rest.
  pthread_setname_np(pthread_self(), "http-worker");
  std::function<void()> fn;
  const auto idle_for = std::chrono::nanoseconds(st->opts.idle_timeout.count());
  std::unique_lock lock(st->mu);
  State::Worker* slot;
  if (!st->free_slots.empty()) {
    slot = st->free_slots.back();
    st->free_slots.pop_back();
  } else {
    slot = &st->slots.emplace_back();
  }
  State::Worker& self = *slot;
  --st->claimed;
  bool retired = false;
  for (;;) {
    auto& q = !st->queue.empty() ? st->queue : st->later;
    if (!q.empty()) {
      fn = std::move(q.front());
      q.pop_front();
      lock.unlock();
      Run(fn);
      fn = nullptr;
      lock.lock();
      continue;
    }
    if (st->stop) break;
    st->idle.push_back(&self);
    self.woken = false;
    if (self.cv.wait_for(lock, idle_for, [&] { return self.woken; })) {
      --st->claimed;
      continue;
    }
    // Nobody chose this thread meanwhile: it retires.
    st->idle.erase(std::find(st->idle.begin(), st->idle.end(), &self));
    retired = true;
    break;
  }
  st->free_slots.push_back(slot);
  --st->threads;
  st->threads_cv.notify_all();
  lock.unlock();
  // Workers retire once a burst is over: what its handlers freed goes
  // back to the kernel, once for a wave of them.
  if (retired) ReturnFreedMemory();
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped, dropped_later;
  {
    std::lock_guard lock(st_->mu);
    st_->stop = true;
    for (State::Worker* w : st_->idle) {
      w->woken = true;
      w->cv.notify_one();
    }
    st_->claimed += st_->idle.size();
    st_->idle.clear();
    dropped.swap(st_->queue);
    dropped_later.swap(st_->later);
  }
  dropped.clear();
  dropped_later.clear();  // outside the lock: tasks may own things whose destructors submit
  WaitThreadsAtMost(0, Duration::Seconds(2));
}

int WorkerPool::threads() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(st_->mu);
  return st_->queue.size() - std::min(st_->queue.size(), st_->claimed);
}

bool WorkerPool::WaitThreadsAtMost(int n, Duration timeout) const {
  std::unique_lock lock(st_->mu);
  return st_->threads_cv.wait_for(lock, std::chrono::nanoseconds(timeout.count()),
                                  [&] { return st_->threads <= n; });
}

}  // namespace velnor::core::http
