/*
 * Serves the stored telemetry retention over HTTP. A read returns the stored number of days, while
 * a write passes through the store, the metric history and the sweeps in that order, and a failure
 * in either of the first two ends the request. Past the store, the steps use the value the store
 * returned, not the one the client sent. One object holds the options for the handler's lifetime
 * and keeps no state between requests.
 */
#include "monitoring/telemetry_settings.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/json.h"
#include "base/json_writer.h"
#include "core/http_json.h"
#include "monitoring/handlers.h"
#include "types/store_error.h"

namespace velnor::monitoring {
namespace {

using core::http::Request;
using core::http::ResponseWriter;

void SendSettingsError(ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  std::string body = "{\"error\":";
  json::AppendQuoted(body, core::http::StatusText(status));
  body += ",\"message\":";
  json::AppendQuoted(body, message);
  body += ",\"code\":";
  json::AppendQuoted(body, code);
  body += '}';
  core::http::WriteJSONText(w, status, body);
}

class Settings {
 public:
  // A null clock is replaced here so that Put can use it unchecked. The logger may stay null and
  // is tested before each use.
  explicit Settings(TelemetrySettingsOptions o) : o_(std::move(o)) {
    if (o_.clock == nullptr) o_.clock = &SystemClock();
  }

  void Serve(ResponseWriter& w, Request& r) {
    if (r.method == "GET") return Get(w);
    if (r.method == "PUT") return Put(w, r);
    w.WriteHeader(405);
  }

 private:
  void Get(ResponseWriter& w) {
    auto settings = o_.store->GetTelemetrySettings();
    if (!settings) return Unavailable(w);
    Reply(w, settings->retention_days);
  }

  // A store that cannot answer now: the client is told when to come back.
  static void Unavailable(ResponseWriter& w) {
    w.header().Set("Retry-After", std::string(core::httpjson::kStoreRetryAfterSeconds));
    SendSettingsError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
  }

  void Put(ResponseWriter& w, Request& r) {
    types::TelemetrySettings in;
    // A body cut off at the limit is decoded as far as it was read, so an object that starts
    // beyond the limit counts as invalid JSON.
    if (!json::Decode(core::httpjson::ReadBodyPrefix(r.body.get(), kMaxBodyBytes), in)) {
      return SendSettingsError(w, 400, "invalid json", "INVALID_JSON");
    }
    // Nothing is swept under a retention that was not stored.
    auto stored = o_.store->UpdateTelemetrySettings(in.retention_days);
    if (!stored) {
      if (o_.logger) o_.logger->Error("failed_to_update_telemetry_settings", {{"error", stored.error()}});
      if (types::IsStoreUnavailable(stored.error())) return Unavailable(w);
      return SendSettingsError(w, 500, "failed to update telemetry settings", "TELEMETRY_SETTINGS_UPDATE_FAILED");
    }
    int64_t days = stored->retention_days;
    if (o_.apply_history_retention) {
      // The store already holds the new value and is not rolled back on failure, so a later GET
      // reports it even though this PUT answers an error.
      if (Status st = o_.apply_history_retention(days); !st) {
        if (o_.logger) {
          o_.logger->Warn("telemetry_retention_update_failed", {{"error", st.error()}, {"retention_days", days}});
        }
        if (types::IsStoreUnavailable(st.error())) return Unavailable(w);
        return SendSettingsError(w, 500, "failed to apply telemetry retention", "TELEMETRY_RETENTION_UPDATE_FAILED");
      }
    }
    // The time is read once, so all sweeps measure the retention from the same moment however long
    // the earlier ones take.
    Time now = o_.clock->Now().UTC();
    for (const RetentionSweep& sweep : o_.sweeps) {
      Result<int64_t> n = sweep.run(now, days);
      // This test comes after the run because a sweep must do its work even when there is no
      // logger.
      if (o_.logger == nullptr) continue;
      if (!n) {
        if (!sweep.failed_event.empty()) {
          o_.logger->Warn(sweep.failed_event, {{"error", n.error()}, {"retention_days", days}});
        }
      } else if (*n > 0 && !sweep.complete_event.empty()) {
        o_.logger->Info(sweep.complete_event, {{"affected", *n}, {"retention_days", days}});
      }
    }
    Reply(w, days);
  }

  void Reply(ResponseWriter& w, int64_t days) {
    core::http::WriteJSONText(w, 200, fmt::format("{{\"retention_days\":{}}}", days));
  }

  TelemetrySettingsOptions o_;
};

}  // namespace

core::http::Handler NewTelemetrySettingsHandler(TelemetrySettingsOptions options) {
  // The lambda shares ownership, which keeps the settings object alive as long as the handler that
  // calls it.
  auto s = std::make_shared<Settings>(std::move(options));
  return core::httpjson::Guarded([s](ResponseWriter& w, Request& r) { s->Serve(w, r); });
}

}  // namespace velnor::monitoring
