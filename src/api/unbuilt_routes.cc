// The routes whose handlers belong to areas not built yet. Each answers
// 501 {"error":"not implemented"} behind its guard. When an area lands, its
// issue hands the handler to the route table (routes.cc) and deletes the
// pattern here; the table refuses to build when the two disagree.
#include "api/routes.h"

#include "core/http.h"

namespace velnor::api {

namespace {

constexpr std::string_view kUnbuilt[] = {
    // LAN resources, the overview and router exit access; the gateway
    // dispatcher's "/exit-access" and "/exit-status" branches.
    "/v1/network-resources",
    "/v1/network-resources/resources",
    "/v1/network-resources/resources/",
    "/v1/network-resources/gateways/",
};

}  // namespace

std::span<const std::string_view> UnbuiltRoutes() { return kUnbuilt; }

void NotImplemented(core::http::ResponseWriter& w, core::http::Request&) {
  core::http::WriteJSONText(w, 501, "{\"error\":\"not implemented\"}");
}

}  // namespace velnor::api
