// The route table's guard against ids no store can hold: a "/v1/" request
// whose decoded path, or a decoded query key or value, is not valid UTF-8
// or holds NUL (%00, %ff, ...) is answered 400 before any handler runs, in
// both store modes, and no store error text can follow from it.
#pragma once

#include "core/http.h"

namespace velnor::api {

core::http::Handler RefuseUnstorableIDs(core::http::Handler next);

}  // namespace velnor::api
