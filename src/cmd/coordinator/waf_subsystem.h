// The WAF engine as the start-up wires it (src/waf): the reputation
// resolver over the two MaxMind databases, the block logger that hands
// blocks to WAF management, and the middleware.
#pragma once

#include "cmd/coordinator/subsystems.h"
#include "waf/block_logger.h"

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

// The block record as WAF management takes it.
api::BlockRecord ToAPIBlockRecord(const waf::BlockRecord& b);

}  // namespace velnor
