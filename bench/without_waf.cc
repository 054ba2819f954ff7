// The coordinator binary with its chain as built, minus the WAF: the
// reference of the WAF's CPU-per-request figure (bench/waf_cpu.sh). The
// link wraps CoordinatorDependencies (-Wl,--wrap) so that the start-up gets
// every real subsystem except the WAF, which hands requests straight on.
#include "cmd/coordinator/subsystems.h"

namespace {

class PassThroughWAF : public velnor::WAFEngine {
 public:
  bool Guards() const override { return false; }
  velnor::Result<std::shared_ptr<velnor::ReputationResolver>> NewResolver(velnor::core::StructuredLogger&,
                                                                          std::string_view,
                                                                          std::string_view) override {
    return std::shared_ptr<velnor::ReputationResolver>();
  }
  void SetResolver(std::shared_ptr<velnor::ReputationResolver>) override {}
  std::shared_ptr<velnor::BlockLogger> NewCallbackBlockLogger(velnor::Duration, velnor::BlockCallback) override {
    return nullptr;
  }
  velnor::core::http::Handler Middleware(velnor::core::StructuredLogger&, std::shared_ptr<velnor::BlockLogger>,
                                         velnor::core::http::Handler next,
                                         const velnor::WAFMiddlewareOptions&) override {
    return next;
  }
  void SetInternalCredentialCheck(std::function<bool(const velnor::core::http::Request&)>) override {}
};

}  // namespace

extern "C" velnor::Dependencies __real__ZN6velnor23CoordinatorDependenciesEv();

extern "C" velnor::Dependencies __wrap__ZN6velnor23CoordinatorDependenciesEv() {
  velnor::Dependencies deps = __real__ZN6velnor23CoordinatorDependenciesEv();
  deps.waf = std::make_shared<PassThroughWAF>();
  return deps;
}
