// The monitoring handler set: the event feed, the notification
// acknowledgements and the intelligence views, built once at composition.
//
// Views (GET only, else 405 without a body):
//   "/v1/monitoring/events"       the newest events, or those after ?cursor=
//   "/v1/intelligence/events"     the same, with ?severity= (or "all")
//   "/v1/intelligence/status"     health status and score of the last 200
//   "/v1/intelligence/incidents"  error and critical events as incidents
//   "/v1/intelligence/compliance" the score as three control statuses
// Acknowledgements (POST only, else 405 without a body), body
// {"notification_ids": [...]} of at most 1 MiB:
//   "/v1/notifications/ack", "/v1/notifications/clear"
//
// Replies are one JSON object and a line feed, "application/json". Errors
// are {"error": text}: 400 "invalid request body", 503 "store unavailable"
// when the store cannot be read, 500 for a failed acknowledgement write or
// a failure inside a handler ("internal server error"). No reply carries
// the store's own error text. Safe for concurrent requests; the handlers
// keep nothing between requests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "core/http.h"
#include "monitoring/store.h"

namespace velnor::monitoring {

// The largest request body the area's routes read.
inline constexpr int64_t kMaxBodyBytes = 1 << 20;
// How many of the latest events the intelligence views look at.
inline constexpr int64_t kIntelligenceWindow = 200;

struct Handlers {
  // The telemetry views; empty until they are built (the route table then
  // answers 501 for them).
  core::http::Handler Summary;
  core::http::Handler Series;
  core::http::Handler Events;
  core::http::Handler ServerLive;
  core::http::Handler CoordinatorLive;
  core::http::Handler IngressLive;
  core::http::Handler RelayLive;
  core::http::Handler NotificationsAck;
  core::http::Handler NotificationsClear;
  core::http::Handler IntStatus;
  core::http::Handler IntEvents;
  core::http::Handler IntIncidents;
  core::http::Handler IntCompliance;
};

struct HandlerOptions {
  std::shared_ptr<Store> store;  // required
  // The acting identity of a request ("" when it has none, which records
  // "system"); empty: always "system".
  std::function<std::string(const core::http::Request&)> acting_identity;
  const Clock* clock = nullptr;  // null: the system clock
};

Handlers NewHandlers(HandlerOptions options);

}  // namespace velnor::monitoring
