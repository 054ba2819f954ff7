/*
 * Sets up the host firewall at start and reports which mechanism enforces bans.
 * BootstrapHostProtection builds a short-lived Manager, whose Initialize applies the base table
 * and then deploys the fail2ban files, with both steps sharing one runner that limits each
 * command's time. DetectWAFHostBanEnforcement is independent of this and only probes files, nft
 * and fail2ban.
 */
#include "hostfw/bootstrap.h"

#include <sys/stat.h>

#include "base/strings.h"

namespace velnor::hostfw {

const Error ErrHostProtectionUnavailable("host firewall protection unavailable");

namespace {

// Bounds each command by d within the caller's context.
class BoundedRunner : public CommandRunner {
 public:
  BoundedRunner(std::shared_ptr<CommandRunner> inner, Duration d) : inner_(std::move(inner)), d_(d) {}
  CommandOutput Run(const Context& ctx, std::string_view name, const std::optional<std::string>& stdin_text,
                    const std::vector<std::string>& args) override {
    // The caller's context is the parent, so whichever ends first, its deadline or d_, bounds the
    // command.
    auto bounded = WithTimeout(ctx, d_);
    CommandOutput out = inner_->Run(bounded.ctx, name, stdin_text, args);
    bounded.cancel();
    return out;
  }

 private:
  std::shared_ptr<CommandRunner> inner_;
  Duration d_;
};

}  // namespace

Manager::Manager(core::StructuredLogger* logger, std::optional<Config> config, HostEnv env)
    : logger_(logger), config_(config.value_or(Config())), env_(std::move(env)) {
  // Must exist before the executor and the factory below take it, or their commands would lack the
  // time limit.
  runner_ = std::make_shared<BoundedRunner>(env_.runner ? env_.runner : NewRealCommandRunner(),
                                            config_.command_timeout);
  executor_ = std::make_unique<NftablesExecutor>(logger_);
  executor_->SetCommandRunner(runner_);
  fail2ban_ = [dir = env_.fail2ban_dir, runner = runner_](core::StructuredLogger* log) {
    auto g = std::make_unique<Fail2banGenerator>(log);
    g->SetConfigDir(dir);
    g->SetCommandRunner(runner);
    return g;
  };
  if (logger_ != nullptr) {
    logger_->Info("firewall_manager_initialized", {{"table_name", config_.table_name},
                                                   {"family", config_.family},
                                                   {"sync_interval", config_.sync_interval.String()},
                                                   {"command_timeout", config_.command_timeout.String()}});
  }
}

Status Manager::Initialize(const Context& ctx) {
  if (logger_ != nullptr) {
    logger_->Info("firewall_initialize_start", {{"table", config_.table_name}, {"family", config_.family}});
  }
  NftablesConfig base = executor_->BuildBaseTable(config_.table_name, config_.family);
  // The table goes first because the default fail2ban action adds elements to its sets; if this
  // fails, nothing is deployed.
  Status st = executor_->ApplyRuleset(ctx, base);
  if (!st) return Fail(Wrap(st.error(), "failed to initialize base table"));
  if (config_.enable_fail2ban && fail2ban_) {
    if (std::unique_ptr<Fail2banGenerator> g = fail2ban_(logger_)) {
      g->LoadDefaults();
      Status d = g->Deploy(ctx);
      if (!d) {
        if (logger_ != nullptr) logger_->Warn("fail2ban_deploy_degraded", {{"error", d.error().message()}});
        // Initialize goes on and can still succeed, since the base table is already in place.
        RecordError("fail2ban deploy degraded: " + d.error().message());
      }
    }
  }
  if (config_.enable_xdp && !config_.xdp_program_path.empty() && logger_ != nullptr) {
    // The access list is never enabled by the coordinator's own settings.
    logger_->Error("firewall_xdp_load_failed",
                   {{"error", "xdp acl is not enabled in this build"}, {"path", config_.xdp_program_path}});
  }
  if (logger_ != nullptr) logger_->Info("firewall_initialize_complete");
  return Ok();
}

void Manager::RecordError(std::string text) {
  MutexLock l(health_mu_);
  errors_.push_back(std::move(text));
  // Erases from the front, so an eleventh text drops the oldest and leaves ten.
  if (errors_.size() > max_errors_) errors_.erase(errors_.begin(), errors_.end() - static_cast<long>(max_errors_));
}

std::vector<std::string> Manager::ErrorHistory() const {
  MutexLock l(health_mu_);
  return errors_;
}

Status BootstrapHostProtection(const Context& ctx, core::StructuredLogger* logger, std::string_view mode,
                               const HostEnv& env) {
  // " NFTables " passes this test; for other modes no Manager is built and no command runs.
  if (AsciiLower(TrimSpace(mode)) != "nftables") return Ok();
  Manager m(logger, Config(), env);
  Status st = m.Initialize(ctx);
  if (st) return Ok();
  // Only this kind of error gets the wrapper, so a caller can tell a host without usable nftables
  // from other failures, which are returned as they came.
  if (IsNftablesUnavailableError(&st.error())) {
    return Fail(WrapWith(ErrHostProtectionUnavailable,
                         ErrHostProtectionUnavailable.message() + ": " + st.error().message()));
  }
  return st;
}

bool CommandSucceeds(const Context& ctx, CommandRunner& runner, Duration timeout, std::string_view name,
                     const std::vector<std::string>& args) {
  auto bounded = WithTimeout(ctx, timeout);
  CommandOutput out = runner.Run(bounded.ctx, name, std::nullopt, args);
  bounded.cancel();
  return !out.error;
}

HostBanDetection DetectWAFHostBanEnforcement(const Context& ctx, bool direct_ready, const DetectionEnv& env) {
  HostBanDetection d;
  d.direct_host_firewall = direct_ready;
  auto runner = env.runner ? env.runner : NewRealCommandRunner();
  // Returns why external enforcement isn't ready, or empty text when it is. The checks stop at the
  // first obstacle, and a stat that fails for whatever cause, a denied permission included, counts
  // as a missing file.
  auto external = [&]() -> std::string {
    for (const std::string& p : env.probe_paths) {
      struct stat st {};
      if (stat(p.c_str(), &st) != 0) {
        d.missing_path = p;
        return "fail2ban_config_missing";
      }
    }
    if (!LookPath("nft")) return "nft_missing";
    if (CommandSucceeds(ctx, *runner, env.probe_timeout, "systemctl", {"is-active", "--quiet", "fail2ban"})) return "";
    // A second chance when systemctl reports no active unit or can't run: a server that answers
    // its own client counts as active. Each probe has its own limit, so at the default of 2
    // seconds both may take about 4.
    if (CommandSucceeds(ctx, *runner, env.probe_timeout, "fail2ban-client", {"status"})) return "";
    return "fail2ban_inactive";
  };
  d.external_enforcer_reason = external();
  d.external_ready = d.external_enforcer_reason.empty();
  // Direct control wins even when fail2ban is ready too, but the external fields are filled in
  // either way because external() has already run.
  d.enforcement = direct_ready ? "direct_nftables" : d.external_ready ? d.external_mode : "detect_only";
  return d;
}

}  // namespace velnor::hostfw
