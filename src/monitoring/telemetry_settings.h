// "/v1/settings/telemetry": the stored telemetry retention (1 to 365 days,
// default 30). GET answers {"retention_days": N}. PUT stores the value
// brought into range, applies it to the metric history, then runs the
// retention sweeps with it at once, and answers the stored value. Other
// methods: 405 without a body. The route's guards decide who may call.
//
// Errors are {"error": reason phrase, "message": ..., "code": ...}:
//   400 "invalid json" INVALID_JSON: the body (read up to 1 MiB) is not one
//       JSON object with an integer "retention_days" (absent means 30)
//   500 "failed to update telemetry settings"
//       TELEMETRY_SETTINGS_UPDATE_FAILED: the value was not stored; no
//       sweep runs
//   500 "failed to apply telemetry retention"
//       TELEMETRY_RETENTION_UPDATE_FAILED: stored, but the metric history
//       refused it; no sweep runs
//   503 "store unavailable" STORE_UNAVAILABLE, with "Retry-After": GET
//       could not read the store, or PUT met a store that cannot answer
//       now (an error marked types::ErrStoreUnavailable)
// A failing sweep is logged and changes neither the others nor the reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "types/monitoring.h"

namespace velnor::monitoring {

// The stored setting. Both methods may be called from many threads.
class TelemetrySettingsStore {
 public:
  virtual ~TelemetrySettingsStore() = default;
  // The stored value in range; an error only when the store cannot be read.
  virtual Result<types::TelemetrySettings> GetTelemetrySettings() = 0;
  // Stores the value brought into range and returns it; the error when it
  // was not stored.
  virtual Result<types::TelemetrySettings> UpdateTelemetrySettings(int64_t retention_days) = 0;
};

// One sweep the PUT runs: it deletes what is older than now minus the
// retention and returns how many records went. The log events name its
// outcome: `failed_event` at warn with "error" and "retention_days",
// `complete_event` at info with "affected" and "retention_days" when
// records went. Empty names: the sweep is not logged.
struct RetentionSweep {
  std::string_view failed_event;
  std::string_view complete_event;
  std::function<Result<int64_t>(Time now, int64_t retention_days)> run;
};

struct TelemetrySettingsOptions {
  std::shared_ptr<TelemetrySettingsStore> store;  // required
  // Applies a new retention to the metric history; empty when there is no
  // history (no PostgreSQL).
  std::function<Status(int64_t retention_days)> apply_history_retention;
  // The sweeps, in the order they run.
  std::vector<RetentionSweep> sweeps;
  const Clock* clock = nullptr;                // null: the system clock
  core::StructuredLogger* logger = nullptr;    // null: nothing is logged
};

core::http::Handler NewTelemetrySettingsHandler(TelemetrySettingsOptions options);

}  // namespace velnor::monitoring
