/*
 * Runs a periodic task on its own thread, turning the stop signal into the cancellation of the
 * context its ticker waits on.
 */
#include "api/janitors.h"

#include <exception>

namespace velnor::api {

Janitor::Janitor(std::string name, Duration period, std::function<void()> task, std::shared_ptr<StopSignal> stop,
                 const JanitorTickerFactory& tickers, core::StructuredLogger* log) {
  // Made on the calling thread, so the factory need not outlive the constructor.
  std::unique_ptr<metrics::Ticker> ticker = tickers ? tickers(period) : metrics::NewTicker(period);
  thread_ = std::thread([name = std::move(name), task = std::move(task), stop = std::move(stop),
                         ticker = std::move(ticker), log] {
    CancelableContext c = WithCancel(Context::Background());
    Registration on_stop = stop->OnFire([cancel = c.cancel] { cancel(); });
    while (ticker->Wait(c.ctx)) {
      try {
        // An exception that left the thread function would end the whole process.
        task();
      } catch (const std::exception& e) {
        if (log) log->Error("janitor_task_error", {{"janitor", name}, {"error", e.what()}});
      } catch (...) {
        if (log) log->Error("janitor_task_error", {{"janitor", name}, {"error", "unknown exception"}});
      }
    }
    c.cancel();
  });
}

Janitor::~Janitor() {
  // Waits out a task still running.
  if (thread_.joinable()) thread_.join();
}

}  // namespace velnor::api
