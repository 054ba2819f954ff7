/*
 * Adapts api::Handler to the APIHandler interface that the start-up works with. NewHandler fills
 * in the optional services, builds the handler from the inputs and wraps it in an APIObject. That
 * object owns the handler and forwards calls to it, adding no state of its own.
 */
#include "cmd/coordinator/api_subsystem.h"

#include "api/handler.h"
#include "auth/middleware.h"
#include "cmd/coordinator/readiness.h"

namespace velnor {

namespace {

class APIObject : public APIHandler {
 public:
  explicit APIObject(std::unique_ptr<api::Handler> h) : h_(std::move(h)) {}
  std::shared_ptr<core::http::Mux> Mux() const override { return h_->Mux(); }
  void HandleLocalWAFBlock(const api::BlockRecord& block) override { h_->HandleLocalWAFBlock(block); }
  bool AcceptsCredential(const core::http::Request& r) const override {
    return h_->auth_service().middleware().AcceptsCredential(r);
  }
  bool AnswersAtOnce(core::http::Request& r) const override { return h_->AnswersAtOnce(r); }
  void SetMonitoringHistory(store::MetricsHistoryReader* reader) override { h_->SetMonitoringHistory(reader); }
  void SetHostTelemetry(metrics::Collector* collector) override { h_->SetHostTelemetry(collector); }
  void SetObservabilityStorage(metrics::HistoryStorage* storage) override { h_->SetObservabilityStorage(storage); }

 private:
  // Must not be null: the forwarding methods use it unchecked.
  std::unique_ptr<api::Handler> h_;
};

}  // namespace

std::unique_ptr<APIHandler> APISubsystem::NewHandler(APIInputs in) {
  api::HandlerServices services;
  // A readiness given by the caller wins; the store-based one is only the fallback.
  services.readiness = in.readiness ? in.readiness : CoordinatorReadiness(in.store);
  // An empty address leaves the field at its default instead of overwriting it.
  if (!in.bootstrap_admin_email.empty()) services.bootstrap_admin_email = in.bootstrap_admin_email;
  return std::make_unique<APIObject>(api::NewHandlerWithOptions(
      in.store, in.api_token, in.api_tokens, std::move(in.relays), in.metrics, in.logger, in.bootstrap_token_ttl,
      std::move(in.options), std::move(services)));
}

}  // namespace velnor
