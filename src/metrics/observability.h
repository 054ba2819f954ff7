// The observability bundle: the process's one metric registry and, with a
// PostgreSQL address, the started metric-history store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "core/log.h"
#include "metrics/registry.h"

namespace velnor::metrics {

struct Config {
  std::string Service;      // service name of the registry and of history rows
  std::string PostgresDSN;  // empty: no history
  Duration FlushInterval;
  int64_t RetentionDays = 0;
};

// The metric-history store as the bundle sees it.
class HistoryStorage {
 public:
  virtual ~HistoryStorage() = default;
  // Starts the store's own work (schema, flush loop). Error on failure.
  virtual Status Start() = 0;
  // Stops it after a final flush; returns the failure, if any.
  virtual Status Stop() = 0;
};

// Makes (but does not start) the history store over registry; the store
// registers its own metrics there. Called only with a PostgreSQL address.
using HistoryStorageFactory = std::function<Result<std::unique_ptr<HistoryStorage>>(
    const Config& config, MetricsRegistry& registry, core::StructuredLogger* logger)>;

class Observability {
 public:
  // The registry named config.Service and, when config.PostgresDSN is set,
  // the store made by make_storage and started. Fails with "failed to
  // initialize PostgreSQL storage: <cause>" (also when no factory is given)
  // or "failed to start storage: <cause>". Logs "observability_initialized"
  // at info when logger is set (not owned; may be nullptr).
  static Result<std::unique_ptr<Observability>> New(const Config& config, core::StructuredLogger* logger,
                                                    HistoryStorageFactory make_storage = nullptr,
                                                    const Clock& clock = SystemClock());

  Observability(const Observability&) = delete;
  Observability& operator=(const Observability&) = delete;

  // Stops the store when there is one and returns its error.
  Status Shutdown();

  const std::string& service() const { return service_; }
  Time start_time() const { return start_time_; }

  MetricsRegistry Registry;
  std::unique_ptr<HistoryStorage> Storage;  // nullptr without PostgreSQL
  core::StructuredLogger* Logger = nullptr;

 private:
  explicit Observability(const std::string& service) : Registry(service), service_(service) {}

  std::string service_;
  Time start_time_;
};

}  // namespace velnor::metrics
