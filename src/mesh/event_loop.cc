#include "mesh/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/time.h"
#include "core/log.h"

namespace velnor::mesh {

namespace {

// No exception may end the loop thread: log it once per callback and go on.
void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    static core::Logger log("mesh");
    log.Error("mesh_loop_callback_failed", {{"error", e.what()}});
  } catch (...) {
    static core::Logger log("mesh");
    log.Error("mesh_loop_callback_failed", {{"error", "unknown exception"}});
  }
}

}  // namespace

EventLoop& EventLoop::Shared() {
  // Leaked on purpose: connections may outlive static destruction order.
  static EventLoop* loop = [] {
    auto r = Start();
    if (!r) std::abort();  // no epoll or eventfd: nothing can run
    return r->release();
  }();
  return *loop;
}

Result<std::unique_ptr<EventLoop>> EventLoop::Start() {
  std::unique_ptr<EventLoop> loop(new EventLoop());
  loop->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll_fd_ < 0) return Fail(Errorf("epoll: {}", std::strerror(errno)));
  loop->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd_ < 0) return Fail(Errorf("eventfd: {}", std::strerror(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = loop->wake_fd_;
  if (::epoll_ctl(loop->epoll_fd_, EPOLL_CTL_ADD, loop->wake_fd_, &ev) != 0) {
    return Fail(Errorf("epoll: {}", std::strerror(errno)));
  }
  loop->thread_ = std::thread([l = loop.get()] { l->Run(); });
  return loop;
}

EventLoop::~EventLoop() {
  {
    MutexLock l(mu_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void EventLoop::Wake() {
  uint64_t one = 1;
  // A full counter already means a pending wake-up.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void EventLoop::Post(std::function<void()> fn) {
  {
    MutexLock l(mu_);
    posted_.push_back(std::move(fn));
  }
  if (!InLoopThread()) Wake();
}

Status EventLoop::AddFd(int fd, std::function<void()> on_readable) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(Errorf("epoll: {}", std::strerror(errno)));
  fds_[fd] = std::move(on_readable);
  return Ok();
}

void EventLoop::RemoveFd(int fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  fds_.erase(fd);
}

uint64_t EventLoop::AddTimer(int64_t mono_ns, std::function<void()> fn) {
  uint64_t id;
  bool earliest;
  {
    MutexLock l(mu_);
    id = next_timer_id_++;
    earliest = heap_.empty() || mono_ns < heap_.top().when;
    heap_.push({mono_ns, id});
    timers_[id] = std::move(fn);
  }
  if (earliest && !InLoopThread()) Wake();
  return id;
}

void EventLoop::CancelTimer(uint64_t id) {
  MutexLock l(mu_);
  // The heap entry stays and is skipped when it comes up.
  timers_.erase(id);
}

int64_t EventLoop::NextTimerLocked() {
  while (!heap_.empty() && !timers_.contains(heap_.top().id)) heap_.pop();
  return heap_.empty() ? -1 : heap_.top().when;
}

int EventLoop::Wait(std::vector<epoll_event>& events, int64_t wait_ns) {
  int size = static_cast<int>(events.size());
  // Nanosecond waits: QUIC pacing asks for wake-ups far shorter than a
  // millisecond, and rounding them up caps a stream at one send quantum per
  // millisecond.
  if (precise_wait_) {
    timespec ts{wait_ns / 1000000000, wait_ns % 1000000000};
    int n = ::epoll_pwait2(epoll_fd_, events.data(), size, wait_ns < 0 ? nullptr : &ts, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    precise_wait_ = false;  // a kernel before 5.11
  }
  // Round up so that the timer has expired when we wake.
  int timeout_ms = wait_ns < 0 ? -1 : static_cast<int>((wait_ns + 999999) / 1000000);
  return ::epoll_wait(epoll_fd_, events.data(), size, timeout_ms);
}

void EventLoop::Run() {
  std::vector<epoll_event> events(64);
  std::vector<std::function<void()>> work;
  for (;;) {
    int64_t wait_ns;  // -1: no timer
    {
      MutexLock l(mu_);
      if (stopping_) return;
      int64_t next = NextTimerLocked();
      if (!posted_.empty()) {
        wait_ns = 0;
      } else if (next < 0) {
        wait_ns = -1;
      } else {
        wait_ns = std::clamp<int64_t>(next - MonotonicNanos(), 0, int64_t{60} * 1000000000);
      }
    }
    int n = Wait(events, wait_ns);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof(v));
        continue;
      }
      auto it = fds_.find(fd);
      if (it != fds_.end()) {
        auto fn = it->second;  // the callback may remove itself
        RunGuarded(fn);
      }
    }
    // Timers that are due, then posted work.
    int64_t now = MonotonicNanos();
    {
      MutexLock l(mu_);
      while (!heap_.empty() && heap_.top().when <= now) {
        uint64_t id = heap_.top().id;
        heap_.pop();
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        work.push_back(std::move(it->second));
        timers_.erase(it);
      }
      for (auto& fn : posted_) work.push_back(std::move(fn));
      posted_.clear();
    }
    for (auto& fn : work) RunGuarded(fn);
    work.clear();
  }
}

}  // namespace velnor::mesh
