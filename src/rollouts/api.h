// The HTTP face of update groups, rollouts and their events:
// "/v1/update-groups" and "/v1/rollouts" with everything below them, behind
// the route table's by-method permission guards.
//
//   GET    /v1/update-groups                      200 {"groups": [...]}
//   POST   /v1/update-groups                      201 the group
//   GET    /v1/update-groups/{id}                 200 the group (404)
//   PUT    /v1/update-groups/{id}                 200 the group (400)
//   DELETE /v1/update-groups/{id}                 204 (409)
//   any    /v1/update-groups/{id}/peers           200 {"peers": [...]}
//   POST   /v1/update-groups/{id}/peers/{peer}    204 (400)
//   DELETE /v1/update-groups/{id}/peers/{peer}    204 (400)
//   GET    /v1/rollouts?limit=N                   200 {"rollouts": [...]}
//   POST   /v1/rollouts                           201 the rollout (400)
//   GET    /v1/rollouts/active                    200 {"rollout": ... or null}
//   GET    /v1/rollouts/{id}                      200 the rollout (404)
//   POST   /v1/rollouts/{id}/{pause|resume|abort|rollback}  200 the rollout (400)
//   POST   /v1/rollouts/{id}/events               200 {"events": [...]}
//
// Errors are plain text (the message and a line feed, "nosniff"): the
// store's refusal with the status shown, 405 "method not allowed", 404
// "404 page not found", 400 "invalid JSON body"; a store outage is 503
// "store unavailable" wherever it happens. Bodies are read up to 1 MiB.
#pragma once

#include <functional>
#include <memory>

#include "core/http.h"
#include "rollouts/store.h"

namespace velnor::rollouts {

// Who sends a request: the acting identity and the client address, as the
// composition determines them.
using ActorOf = std::function<Actor(const core::http::Request&)>;

inline constexpr int64_t kMaxBodyBytes = 1 << 20;

class RolloutAPI {
 public:
  RolloutAPI(std::shared_ptr<Store> store, ActorOf actor_of);

  void handleUpdateGroupsCollection(core::http::ResponseWriter& w, core::http::Request& r) const;
  void handleRolloutsCollection(core::http::ResponseWriter& w, core::http::Request& r) const;

 private:
  std::shared_ptr<Store> store_;
  ActorOf actor_of_;
};

// The path after prefix (when the path starts with it) without slashes at
// either end, split at every "/"; no segments for an empty rest.
std::vector<std::string> PathSegments(std::string_view path, std::string_view prefix);

// The leading decimal integer of text (leading blanks and a sign allowed,
// the rest ignored); fallback when there is none, it is out of range or it
// is not positive.
int64_t LeadingPositiveInt(std::string_view text, int64_t fallback);

}  // namespace velnor::rollouts
