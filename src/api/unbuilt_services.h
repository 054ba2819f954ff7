// Sub-services of areas that are not built yet, as the API object uses
// them, and their stand-ins, gathered here. When an area lands it
// implements the interface (or replaces it with its own), fills the member
// of HandlerServices in DefaultServices, and deletes the stand-in.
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
