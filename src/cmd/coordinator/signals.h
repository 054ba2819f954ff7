// Shutdown signals: the first SIGINT or SIGTERM cancels the process context;
// later ones are absorbed so that a shutdown in progress runs to its end.
//
// Signals are taken by a dedicated thread with sigwait, so no code runs in
// an asynchronous signal handler.
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"

namespace velnor {

class ShutdownSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so in every thread it
  // starts later, and starts the watcher. Call before any other thread
  // exists: a thread started earlier would still take the default action.
  static std::unique_ptr<ShutdownSignals> Install(const Context& parent = Context::Background());
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Cancelled by the first signal.
  const Context& context() const { return ctx_.ctx; }
  // Signals taken so far.
  int received() const { return received_.load(); }

  // Stops the watcher, drops signals that arrived since, and restores the
  // calling thread's signal mask, so the default action applies again.
  // Idempotent; call from the thread that installed.
  void Restore();

 private:
  explicit ShutdownSignals(const Context& parent);
  void Watch();

  CancelableContext ctx_;
  sigset_t set_{};
  sigset_t old_mask_{};
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
  bool restored_ = false;
};

}  // namespace velnor
