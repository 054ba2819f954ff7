// WAF management in the API object: the rules API and engine reload over
// the store, and the block path whose escalations go through the security
// events and the audited remediation orders of this handler.
#include "api/handler.h"

namespace velnor::api {

namespace {

// The WAF's blocks handed to WAF management.
class WAFBlockPath : public WAFBlockSink {
 public:
  explicit WAFBlockPath(std::shared_ptr<wafmgmt::WAFManagement> m) : m_(std::move(m)) {}
  void HandleLocalWAFBlock(const BlockRecord& b) override {
    m_->blocks().HandleLocalWAFBlock({.client_ip = b.client_ip,
                                      .rule_id = b.rule.id,
                                      .rule_name = b.rule.name,
                                      .rule_category = b.rule.category,
                                      .request_uri = b.request_uri,
                                      .request_method = b.request_method,
                                      .user_agent = b.user_agent,
                                      .asn = b.asn,
                                      .isp = b.isp,
                                      .country = b.country});
  }

 private:
  std::shared_ptr<wafmgmt::WAFManagement> m_;
};

}  // namespace

void Handler::InitWAF() {
  wafmgmt::Deps d;
  d.store = store_;
  d.engine = services_.waf_engine;
  d.logger = logger_;
  if (services_.waf_reload_pacing) d.pacing = *services_.waf_reload_pacing;
  wafmgmt::IngestionDeps& in = d.ingestion;
  in.host_firewall_ready = host_firewall_ready_;
  in.has_firewall = firewall_service_ != nullptr;
  if (remediation_policy_) in.policy = [p = remediation_policy_] { return p->Get(); };
  // Shutdown (in the destructor) ends every background call before this
  // object goes.
  in.record = [this](const threat::SecurityEvent& e, std::string_view actor) { recordSecurityEvent(e, actor); };
  in.execute = [this](const types::RemediationRequest& req, std::string_view actor) {
    return executeRemediationWithAudit(req, actor);
  };
  in.clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  waf_mgmt_ = std::make_shared<wafmgmt::WAFManagement>(std::move(d));
  waf_views_ = std::make_shared<wafmgmt::WAFViews>(wafmgmt::ViewsDeps{
      .store = store_,
      .pressure = services_.waf_pressure,
      .logger = logger_,
      .clock = services_.clock != nullptr ? services_.clock : &SystemClock()});
  if (!services_.waf_blocks) services_.waf_blocks = std::make_shared<WAFBlockPath>(waf_mgmt_);
}

}  // namespace velnor::api
