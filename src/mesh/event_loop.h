// One thread that waits on epoll for readable sockets and runs timers from a
// heap: the loop every QUIC connection of the process shares, so that
// connections cost memory, not threads.
//
// Thread safety: Post, AddTimer and CancelTimer may be called from any
// thread; socket callbacks, timers and posted functions all run on the loop
// thread, one at a time, and must not block (never call a blocking stream
// or dial function from them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

struct epoll_event;

namespace velnor::mesh {

class EventLoop {
 public:
  // The process-wide loop, started on first use and never stopped.
  static EventLoop& Shared();

  // A loop with its own thread (tests and tools); the destructor stops it
  // and joins the thread. Errors: "epoll: <reason>", "eventfd: <reason>".
  static Result<std::unique_ptr<EventLoop>> Start();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs fn on the loop thread soon.
  void Post(std::function<void()> fn);

  // Calls on_readable on the loop thread whenever fd is readable, until
  // RemoveFd. The caller keeps owning fd and closes it after RemoveFd.
  // Loop thread only.
  Status AddFd(int fd, std::function<void()> on_readable);
  void RemoveFd(int fd);

  // Runs fn once on the loop thread at the MonotonicNanos() instant
  // mono_ns. Returns a nonzero id for CancelTimer. Any thread.
  uint64_t AddTimer(int64_t mono_ns, std::function<void()> fn);
  // Forgets a timer that has not run; unknown ids are ignored. Any thread.
  void CancelTimer(uint64_t id);

  bool InLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // The loop's thread id, for tests that check no thread was added.
  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  EventLoop() = default;
  void Run();
  // epoll_wait for at most wait_ns (-1: until an event).
  int Wait(std::vector<epoll_event>& events, int64_t wait_ns);
  void Wake();
  int64_t NextTimerLocked() REQUIRES(mu_);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;

  Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  struct TimerEntry {
    int64_t when;
    uint64_t id;
    bool operator>(const TimerEntry& o) const { return when != o.when ? when > o.when : id > o.id; }
  };
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<TimerEntry>> heap_ GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> timers_ GUARDED_BY(mu_);
  uint64_t next_timer_id_ GUARDED_BY(mu_) = 1;

  // Loop thread only.
  std::map<int, std::function<void()>> fds_;
  bool precise_wait_ = true;
};

}  // namespace velnor::mesh
