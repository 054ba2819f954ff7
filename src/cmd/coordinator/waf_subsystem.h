// The WAF engine as the start-up wires it (src/waf). The reputation
// resolver and the block logger are not built yet: NewResolver and
// NewCallbackBlockLogger make none.
#pragma once

#include "cmd/coordinator/subsystems.h"

namespace velnor {

class WAFSubsystem : public WAFEngine {
 public:
  bool Guards() const override { return true; }
  Result<std::shared_ptr<ReputationResolver>> NewResolver(core::StructuredLogger& logger, std::string_view asn_db_path,
                                                          std::string_view country_db_path) override;
  void SetResolver(std::shared_ptr<ReputationResolver> resolver) override;
  std::shared_ptr<BlockLogger> NewCallbackBlockLogger(Duration interval, BlockCallback callback) override;
  core::http::Handler Middleware(core::StructuredLogger& logger, std::shared_ptr<BlockLogger> block_logger,
                                 core::http::Handler next, const WAFMiddlewareOptions& options) override;
  void SetInternalCredentialCheck(std::function<bool(const core::http::Request&)> check) override;
};

}  // namespace velnor
