// The routes whose handlers belong to areas not built yet. Each answers
// 501 {"error":"not implemented"} behind its guard. When an area lands, its
// issue hands the handler to the route table (routes.cc) and deletes the
// pattern here; the table refuses to build when the two disagree.
#include "api/routes.h"

#include "core/http.h"

namespace velnor::api {

namespace {

constexpr std::string_view kUnbuilt[] = {
    // Mesh threat detection and incidents.
    "/v1/firewall/mesh/events",
    "/v1/firewall/mesh/summary",
    "/v1/firewall/mesh/incidents",
    "/v1/firewall/mesh/incidents/",
    "/v1/firewall/mesh/quarantine",
    "/v1/firewall/mesh/quarantine/",
    // WAF management.
    "/v1/waf/blocks",
    "/v1/waf/bans",
    "/v1/waf/bans/unban",
    "/v1/waf/pressure/events/ingest",
    "/v1/waf/blocks/stats",
    "/v1/waf/pressure",
    "/v1/waf/audit-events",
    "/v1/waf/audit-events/stats",
    "/v1/waf/audit-events/top-rules",
    "/v1/waf/audit-events/ingest",
    "/v1/waf/intel/asn-reputation",
    "/v1/waf/intel/asn-reputation/{asn}",
};

}  // namespace

std::span<const std::string_view> UnbuiltRoutes() { return kUnbuilt; }

void NotImplemented(core::http::ResponseWriter& w, core::http::Request&) {
  core::http::WriteJSONText(w, 501, "{\"error\":\"not implemented\"}");
}

}  // namespace velnor::api
