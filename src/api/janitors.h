// The API object's background janitors: each runs one task every period on
// a thread of its own until the stop signal fires.
//
// The first run comes one full period after start. A task never runs twice
// at once; one that overruns its period delays the next run (ticks missed
// meanwhile are dropped). A task that throws is logged as
// "janitor_task_error" with "janitor" and "error", and the loop goes on.
// When the stop signal and a tick are due together either may win, so a
// task can run once more after the signal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/signal.h"
#include "base/time.h"
#include "core/log.h"
#include "metrics/loop.h"

namespace velnor::api {

// What the device-auth janitor sweeps: the authentication service's
// device requests, unless HandlerServices hands in another.
class DeviceAuthorizations {
 public:
  virtual ~DeviceAuthorizations() = default;
  // Drops every device request whose expiry has passed.
  virtual void Cleanup() = 0;
};

// Paces the janitors: a ticker for a period. Tests hand in manual ones.
using JanitorTickerFactory = std::function<std::unique_ptr<metrics::Ticker>(Duration period)>;

class Janitor {
 public:
  // Starts the loop. stop must not be null; log may be.
  Janitor(std::string name, Duration period, std::function<void()> task, std::shared_ptr<StopSignal> stop,
          const JanitorTickerFactory& tickers, core::StructuredLogger* log);
  // Waits for the loop to end: fire the stop signal first.
  ~Janitor();
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

 private:
  std::thread thread_;
};

}  // namespace velnor::api
