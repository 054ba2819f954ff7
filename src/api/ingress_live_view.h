// The ingress's live view as the API object reads it (the monitoring
// provider of telemetry.h implements it).
//
// Every implementation must be safe to call from many threads at once and
// must not call back into the API object.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "policy/access.h"
#include "types/monitoring.h"
#include "types/policy.h"
#include "types/relay.h"

namespace velnor::api {


// The monitoring area's live view of the ingress.
class IngressLiveView {
 public:
  virtual ~IngressLiveView() = default;
  // The view's details ("active_connections", "requests_per_second", ...).
  virtual std::map<std::string, double> IngressDetails(const Context& ctx) = 0;
};

}  // namespace velnor::api
