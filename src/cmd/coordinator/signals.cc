/*
 * A watcher thread takes the blocked signals and cancels the context on the first; Restore ends it
 * before the old mask returns.
 */
#include "cmd/coordinator/signals.h"

#include <pthread.h>

namespace velnor {

std::unique_ptr<ShutdownSignals> ShutdownSignals::Install(const Context& parent) {
  return std::unique_ptr<ShutdownSignals>(new ShutdownSignals(parent));
}

ShutdownSignals::ShutdownSignals(const Context& parent) : ctx_(WithCancel(parent)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // Must precede the thread's start, so that the watcher inherits the blocked mask sigwait relies
  // on.
  pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
  thread_ = std::thread([this] { Watch(); });
}

ShutdownSignals::~ShutdownSignals() {
  Restore();
  ctx_.cancel();
}

void ShutdownSignals::Watch() {
  while (true) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (received_.fetch_add(1) == 0) ctx_.cancel();
  }
}

void ShutdownSignals::Restore() {
  if (restored_) return;
  restored_ = true;
  // Set before the wake-up signal; otherwise the watcher would count that SIGTERM as a shutdown
  // request and wait again.
  stopping_.store(true);
  // A signal aimed at the watcher itself wakes its sigwait.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  // Absorbed signals still pending must not fire once unblocked.
  const timespec zero{0, 0};
  while (sigtimedwait(&set_, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace velnor
