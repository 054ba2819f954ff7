/*
 * Starts the coordinator's long-lived components into one Components object and takes them down
 * again. The steps run one after another on the starting thread, and each fills fields that later
 * ones read: the firewall's ready flag feeds the ban detection, and the peer dialer goes into the
 * API. A failure that rules out service is fatal, while an optional part that isn't configured is
 * passed over. What must be closed after the server returns is added to the closing steps; the
 * destructor cancels the context and joins the remaining threads.
 */
#include "cmd/coordinator/components.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/strings.h"
#include "cmd/coordinator/components_steps.h"
#include "meshca/keywrap.h"

namespace velnor {

std::unique_ptr<Components> StartComponents(core::Logger& logger, const core::Config& cfg, const Context& ctx,
                                            ClosingSteps& closing, Dependencies deps) {
  auto c = std::make_unique<Components>();
  c->ctx = WithCancel(ctx);
  // Moved in before the first step, because the steps reach the subsystems through c->deps.
  c->deps = std::move(deps);
  const startup::Env env{logger, cfg, closing};
  // Each step needs the ones before it; the order is fixed.
  startup::StartWAFResolver(*c, env);
  startup::StartHostProtection(*c, env);
  startup::StartStore(*c, env);
  startup::StartRolloutWorker(*c, env);
  startup::StartSystemMetrics(*c, env);
  startup::StartDatabaseMetrics(*c, env);
  startup::StartNodeTokenAudit(*c, env);
  startup::StartInstallStateCleanup(*c, env);
  startup::StartObservability(*c, env);
  startup::StartHostTelemetry(*c, env);
  startup::DetectHostBanEnforcement(*c, env);
  startup::StartMeshDialer(*c, env);
  startup::BuildAPI(*c, env);
  startup::StartSTUN(*c, env);
  // Derivations started for the start that it did not take.
  meshca::DropV3Ahead();
  return c;
}

// Cancelling has to come first: joining a task that runs until the context ends would otherwise
// never return. The cancel function is empty if the object was never started.
Components::~Components() {
  if (ctx.cancel) ctx.cancel();
  tasks.clear();
  if (store_closer.joinable()) store_closer.join();
}

// Once joined, the thread is no longer joinable, so a second call, or the destructor afterwards,
// passes straight on.
void Components::AwaitStoreClosed() {
  if (store_closer.joinable()) store_closer.join();
}

namespace startup {

// One database is enough, and a path of blanks counts as none. NewResolver may fail, which is
// fatal, or succeed with a null resolver, which leaves c.resolver unset.
void StartWAFResolver(Components& c, const Env& env) {
  bool asn = !TrimSpace(env.cfg.waf_asn_db_path).empty();
  bool country = !TrimSpace(env.cfg.waf_country_db_path).empty();
  if (!asn && !country) return;
  auto resolver = c.deps.waf->NewResolver(env.logger, env.cfg.waf_asn_db_path, env.cfg.waf_country_db_path);
  if (!resolver) env.logger.Fatal("waf_resolver_init_failed", {{"error", resolver.error()}});
  if (!*resolver) return;  // no resolver in this build
  c.resolver = *resolver;
  c.deps.waf->SetResolver(c.resolver);
  env.closing.Add("reputation resolver", [r = c.resolver] { r->Close(); });
  env.logger.Info("waf_reputation_resolver_enabled", {{"asn_db", asn}, {"country_db", country}});
}

// The ready flag ends up true only if the bootstrap succeeded and the mode is nftables, so "
// NFTables " qualifies after trimming and lowering. Unavailable protection only warns; another
// error ends the start.
void StartHostProtection(Components& c, const Env& env) {
  c.host_firewall_mode = AsciiLower(TrimSpace(env.cfg.firewall_mode));
  Status st = c.deps.host_firewall->Bootstrap(c.ctx.ctx, env.logger, env.cfg.firewall_mode);
  if (!st) {
    if (!st.error().Is(ErrHostProtectionUnavailable)) {
      env.logger.Fatal("firewall_bootstrap_error", {{"error", st.error()}});
    }
    env.logger.Warn("firewall_bootstrap_unavailable",
                    {{"error", st.error()},
                     {"impact", "host firewall enforcement disabled; coordinator API will continue"}});
    c.host_firewall_ready = false;
    return;
  }
  c.host_firewall_ready = c.host_firewall_mode == "nftables";
}

// Has to run after StartHostProtection, whose ready flag it passes on.
void DetectHostBanEnforcement(Components& c, const Env&) {
  c.host_ban_enforcement = c.deps.host_firewall->DetectHostBanEnforcement(c.ctx.ctx, c.host_firewall_ready);
}

void StartMeshDialer(Components& c, const Env& env) {
  c.mesh_dialer = c.deps.mesh->NewDialer(env.cfg, c.store, env.logger, *c.metric_set);
  if (!c.mesh_dialer) return;
  // The lambda holds its own shared pointer, so the dialer lives as long as any copy of
  // peer_dialer.
  c.peer_dialer = [d = c.mesh_dialer](const Context& ctx, const types::Node& node, std::string_view service_id,
                                      std::string_view family) { return d->Dial(ctx, node, service_id, family); };
  env.closing.Add("mesh dialer", [d = c.mesh_dialer] { d->Close().IgnoreError("shutting down: the dialer's own log tells"); });
  c.mesh_dialer->Start(c.ctx.ctx);
}

void StartSTUN(Components& c, const Env& env) {
  if (env.cfg.stun_listen.empty()) return;
  auto fd = core::stun::ListenUDP(env.cfg.stun_listen);
  if (!fd) env.logger.Fatal("stun_listen_failed", {{"address", env.cfg.stun_listen}, {"error", fd.error()}});
  int type = 0;
  socklen_t len = sizeof(type);
  // The server below expects datagrams, so a socket of another type stops the start here.
  if (getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) {
    env.logger.Fatal("stun_listen_wrong_type");
  }
  c.stun = std::make_unique<core::stun::Server>(*fd, env.logger);
  // The callbacks run after this step has returned, when env, a local of StartComponents, may be
  // gone; they capture the logger itself instead.
  core::Logger& logger = env.logger;
  c.stun->Start([&logger](const Error& err) { logger.Warn("stun_server_exited", {{"error", err}}); });
  // Holds a plain pointer: c.stun must still own the server when the closing steps run.
  env.closing.Add("stun responder", [server = c.stun.get(), &logger] {
    if (auto st = server->Shutdown(); !st) logger.Warn("stun_shutdown", {{"error", st.error()}});
  });
}

}  // namespace startup
}  // namespace velnor
