/*
 * Adapts the waf library to the WAFEngine interface. Objects made by the library are wrapped in
 * local classes that callers hold through base pointers; when one is handed back, a dynamic cast
 * recovers the library side of it. A block travels from the middleware to CallbackBlockLogger,
 * through the library's logger, and reaches the caller's callback as an api::BlockRecord. The
 * resolver and the credential check are installed through waf functions and not kept in
 * WAFSubsystem.
 */
#include "cmd/coordinator/waf_subsystem.h"

#include "waf/block_logger.h"
#include "waf/middleware.h"
#include "waf/reputation.h"
#include "waf/request_classes.h"

namespace velnor {
namespace {

class Resolver : public ReputationResolver {
 public:
  explicit Resolver(std::shared_ptr<waf::Resolver> r) : r_(std::move(r)) {}
  void Close() override { r_->Close(); }
  const std::shared_ptr<waf::Resolver>& get() const { return r_; }

 private:
  std::shared_ptr<waf::Resolver> r_;
};

// The composition's handle on the WAF's block logger; the middleware
// reaches the logger through its waf::BlockLogger side.
class CallbackBlockLogger : public BlockLogger, public waf::BlockLogger {
 public:
  explicit CallbackBlockLogger(std::shared_ptr<waf::CallbackBlockLogger> l) : l_(std::move(l)) {}
  void LogBlock(std::string_view client_ip, const waf::Rule& rule, const core::http::Request& r) override {
    l_->LogBlock(client_ip, rule, r);
  }

 private:
  std::shared_ptr<waf::CallbackBlockLogger> l_;
};

}  // namespace

// Copies field by field because the two record types are separate; a field added to both reaches
// WAF management only once it has a line here.
api::BlockRecord ToAPIBlockRecord(const waf::BlockRecord& b) {
  api::BlockRecord out;
  out.client_ip = b.client_ip;
  out.rule = {.id = b.rule.id,
              .name = b.rule.name,
              .category = b.rule.category,
              .description = b.rule.description,
              .severity = b.rule.severity,
              .action = b.rule.action,
              .priority = b.rule.priority};
  out.request_uri = b.request_uri;
  out.request_method = b.request_method;
  out.user_agent = b.user_agent;
  out.asn = b.asn;
  out.isp = b.isp;
  out.country = b.country;
  return out;
}

Result<std::shared_ptr<ReputationResolver>> WAFSubsystem::NewResolver(core::StructuredLogger&,
                                                                       std::string_view asn_db_path,
                                                                       std::string_view country_db_path) {
  auto r = waf::Resolver::Open(asn_db_path, country_db_path);
  if (!r) return Fail(r.error());
  return std::shared_ptr<ReputationResolver>(std::make_shared<Resolver>(std::move(*r)));
}

void WAFSubsystem::SetResolver(std::shared_ptr<ReputationResolver> resolver) {
  // The cast gives null both for a null resolver and for one not made by NewResolver; either way a
  // null library resolver is installed.
  auto* r = dynamic_cast<Resolver*>(resolver.get());
  waf::SetResolver(r != nullptr ? r->get() : nullptr);
}

std::shared_ptr<BlockLogger> WAFSubsystem::NewCallbackBlockLogger(Duration interval, BlockCallback callback) {
  // An empty std::function would throw when called, so no logger is made for it.
  if (!callback) return nullptr;
  auto logger = waf::NewCallbackBlockLogger(
      interval, [cb = std::move(callback)](const waf::BlockRecord& b) { cb(ToAPIBlockRecord(b)); });
  return std::make_shared<CallbackBlockLogger>(std::move(logger));
}

core::http::Handler WAFSubsystem::Middleware(core::StructuredLogger& logger, std::shared_ptr<BlockLogger> block_logger,
                                             core::http::Handler next, const WAFMiddlewareOptions& options) {
  waf::MiddlewareOptions opts;
  opts.bypass_dashboard_api = options.bypass_dashboard_api;
  opts.bypass_coordinator_internal_api = options.bypass_coordinator_internal_api;
  // A cross-cast from one base of CallbackBlockLogger to the other that shares ownership with
  // block_logger. It gives null when block_logger is null or has no waf::BlockLogger side.
  return waf::MiddlewareWithOptions(&logger, std::dynamic_pointer_cast<waf::BlockLogger>(block_logger),
                                    std::move(next), std::move(opts));
}

void WAFSubsystem::SetInternalCredentialCheck(std::function<bool(const core::http::Request&)> check) {
  waf::SetInternalCredentialCheck(std::move(check));
}

}  // namespace velnor
