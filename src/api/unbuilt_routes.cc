// The routes whose handlers belong to areas not built yet. Each answers
// 501 {"error":"not implemented"} behind its guard. When an area lands, its
// issue hands the handler to the route table (routes.cc) and deletes the
// pattern here; the table refuses to build when the two disagree.
#include "api/routes.h"

#include "core/http.h"

namespace velnor::api {

// Every route has its handler now: the list is empty, and the table's
// check that the two agree stays for the next area.
std::span<const std::string_view> UnbuiltRoutes() { return {}; }

void NotImplemented(core::http::ResponseWriter& w, core::http::Request&) {
  core::http::WriteJSONText(w, 501, "{\"error\":\"not implemented\"}");
}

}  // namespace velnor::api
