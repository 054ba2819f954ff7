#include "cmd/coordinator/waf_subsystem.h"

#include "waf/middleware.h"
#include "waf/request_classes.h"

namespace velnor {

Result<std::shared_ptr<ReputationResolver>> WAFSubsystem::NewResolver(core::StructuredLogger&, std::string_view,
                                                                       std::string_view) {
  return std::shared_ptr<ReputationResolver>();
}

void WAFSubsystem::SetResolver(std::shared_ptr<ReputationResolver>) {}

std::shared_ptr<BlockLogger> WAFSubsystem::NewCallbackBlockLogger(Duration, BlockCallback) { return nullptr; }

core::http::Handler WAFSubsystem::Middleware(core::StructuredLogger& logger, std::shared_ptr<BlockLogger> block_logger,
                                             core::http::Handler next, const WAFMiddlewareOptions& options) {
  waf::MiddlewareOptions opts;
  opts.bypass_dashboard_api = options.bypass_dashboard_api;
  opts.bypass_coordinator_internal_api = options.bypass_coordinator_internal_api;
  return waf::MiddlewareWithOptions(&logger, std::dynamic_pointer_cast<waf::BlockLogger>(block_logger),
                                    std::move(next), std::move(opts));
}

void WAFSubsystem::SetInternalCredentialCheck(std::function<bool(const core::http::Request&)> check) {
  waf::SetInternalCredentialCheck(std::move(check));
}

}  // namespace velnor
