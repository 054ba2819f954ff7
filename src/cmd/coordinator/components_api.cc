// The API object, its route table with "/metrics", and the handler chain.
#include <poll.h>
#include <unistd.h>

#include "api/input_guard.h"
#include "auth/middleware.h"
#include "auth/token_auth.h"
#include "base/strings.h"
#include "cmd/coordinator/components_steps.h"
#include "cmd/coordinator/readiness.h"
#include "core/config_list.h"
#include "core/health.h"
#include "core/middleware.h"
#include "store/metrics_history.h"

namespace velnor::startup {
namespace {

// The process logs to standard output, one write(2) per line: into a full
// pipe that write would wait.
bool StdoutTakesALine() {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

void LogWAFEnabled(core::Logger& logger, const HostBanEnforcement& e) {
  constexpr std::string_view kEvent = "waf_enabled";
#define VELNOR_WAF_ENABLED_FIELDS                                                                      \
  {"status", "active"}, {"logging", "coordinator_store_and_enforcement"}, {"enforcement", e.enforcement}, \
      {"interval", "5s"}, {"direct_host_firewall", e.direct_host_firewall},                             \
      {"external_host_firewall", e.external_host_firewall}, {"external_enforcer", e.external_enforcer}, \
      {"external_enforcer_ready", e.external_enforcer_ready}
  if (e.external_enforcer_reason.empty()) {
    logger.Info(kEvent, {VELNOR_WAF_ENABLED_FIELDS});
  } else if (e.missing_path.empty()) {
    logger.Info(kEvent, {VELNOR_WAF_ENABLED_FIELDS, {"external_enforcer_reason", e.external_enforcer_reason}});
  } else {
    logger.Info(kEvent, {VELNOR_WAF_ENABLED_FIELDS,
                         {"external_enforcer_reason", e.external_enforcer_reason},
                         {"missing_path", e.missing_path}});
  }
#undef VELNOR_WAF_ENABLED_FIELDS
}

}  // namespace

void BuildAPI(Components& c, const Env& env) {
  const core::Config& cfg = env.cfg;
  APIInputs in;
  in.store = c.store;
  in.api_token = cfg.api_token;
  in.api_tokens = cfg.api_tokens;
  in.relays = Split(cfg.relay_addrs, ",");  // the API object normalises them
  in.metrics = c.metric_set.get();
  in.logger = &env.logger;
  in.bootstrap_token_ttl = cfg.bootstrap_token_ttl;
  in.bootstrap_admin_email = cfg.bootstrap_admin_email;
  api::HandlerOptions& options = in.options;
  options.host_firewall_mode = c.host_firewall_mode;
  options.host_firewall_ready = c.host_firewall_ready;
  options.external_host_ban_mode = c.host_ban_enforcement.external_mode;
  options.external_host_ban_ready = c.host_ban_enforcement.external_ready;
  options.remote_ssh_peer_dialer = c.peer_dialer;
  options.remote_ssh_require_supervisor_approval = cfg.remote_ssh_require_supervisor_approval;
  options.require_ca_kek = cfg.require_ca_kek;
  options.supervisor_approval_secret = cfg.supervisor_approval_secret;
  options.update_manifest_url = cfg.update_manifest_url;
  in.readiness = CoordinatorReadiness(c.store);
  core::http::ReadinessFunc readiness = in.readiness;
  c.api = c.deps.api->NewHandler(std::move(in));
  // The probes, and polls that the API answers from memory while their log
  // lines can be written at once, run on the I/O thread; everything else on
  // a worker (a poll refused for its log alone answers there from what the
  // API found).
  c.run_inline = [probes = core::http::ProbesAnswerInline(std::move(readiness)),
                  api = c.api.get()](core::http::Request& r) {
    return probes(r) || (api->AnswersAtOnce(r) && StdoutTakesALine());
  };
  c.api->SetMonitoringHistory(c.history_reader);
  c.api->SetHostTelemetry(c.host_telemetry.get());
  c.api->SetObservabilityStorage(c.observability->Storage.get());

  c.routes = c.api->Mux();
  // The primary token may carry its scopes ("admin+supervisor:<token>"):
  // its token part opens "/metrics" as on every other route, and so does
  // the whole entry, as before.
  std::vector<std::string> metrics_tokens = {cfg.api_token};
  if (std::string part = auth::ParseTokenScopes(cfg.api_token).token; part != cfg.api_token) {
    metrics_tokens.push_back(std::move(part));
  }
  c.routes->Handle("/metrics", core::http::ProtectMetricsWithIPAllowlist(c.metric_set->Handler(), metrics_tokens,
                                                                          cfg.metrics_public,
                                                                          core::ParseList(cfg.metrics_allowed_ips)));

  // Inside out: a request meets the WAF, recovery, security headers, the
  // request log, the write gate of a store that cannot save, request
  // metrics, the guard against unstorable ids and then the route table.
  // The metrics wrapper sits right on the mux: it reads the pattern the mux
  // matched.
  core::http::Handler chain =
      c.metric_set->WrapHandler(api::RefuseUnstorableIDs(core::http::MuxHandler(c.routes)));
  chain = RefuseWritesWhileSavesFail(c.store, std::move(chain));
  chain = core::http::WrapHandlerWithLogging(&env.logger, std::move(chain));
  chain = core::http::WrapHandlerWithSecurityHeaders(std::move(chain));
  chain = core::http::WrapHandlerWithRecovery(&env.logger, std::move(chain));
  WAFMiddlewareOptions waf_options;
  waf_options.bypass_dashboard_api = true;
  waf_options.bypass_coordinator_internal_api = true;
  APIHandler* handler = c.api.get();
  auto block_logger = c.deps.waf->NewCallbackBlockLogger(
      Duration::Seconds(5), [handler](const api::BlockRecord& b) { handler->HandleLocalWAFBlock(b); });
  // Outside the WAF: the stored-token lookup of its trusted-internal test
  // is the one authentication reuses further in.
  c.chain = auth::WithCredentialMemo(
      c.deps.waf->Middleware(env.logger, std::move(block_logger), std::move(chain), waf_options));
  c.deps.waf->SetInternalCredentialCheck(
      [handler](const core::http::Request& r) { return handler->AcceptsCredential(r); });

  if (c.deps.waf->Guards()) LogWAFEnabled(env.logger, c.host_ban_enforcement);
}

}  // namespace velnor::startup
