// Host protection at start-up. In mode "nftables" the coordinator installs
// the base table inet velnor (both ban sets, the base chains) and writes
// and reloads the fail2ban jails; other modes leave the host alone. A host
// that cannot run nftables only costs a warning; any other failure is
// fatal to the caller. Later the start works out how WAF host bans are
// enforced: directly, by an external fail2ban with nftables, or not at all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "core/log.h"
#include "hostfw/fail2ban.h"
#include "hostfw/nftables.h"
#include "hostfw/runner.h"

namespace velnor::hostfw {

// "host firewall protection unavailable": nftables cannot be used here.
extern const Error ErrHostProtectionUnavailable;

struct Config {
  std::string table_name = "velnor";
  std::string family = "inet";
  Duration sync_interval = Duration::Seconds(10);   // only logged
  Duration command_timeout = Duration::Seconds(10);  // each command's bound
  bool enable_xdp = false;
  std::string xdp_program_path;
  std::vector<std::string> protected_sets;
  bool dry_run_only = false;
  bool enable_fail2ban = true;
};

// What tests replace: the programs run and the fail2ban folder.
struct HostEnv {
  std::shared_ptr<CommandRunner> runner;  // null: the real one
  std::string fail2ban_dir = "/etc/fail2ban";
};

class Manager {
 public:
  // logger may be null. Every command runs under the caller's context and
  // at most config.command_timeout.
  Manager(core::StructuredLogger* logger, std::optional<Config> config, HostEnv env = {});

  // Applies the base table (an error: "failed to initialize base table:
  // ..."), then deploys fail2ban when enabled; a failed deploy is logged
  // ("fail2ban_deploy_degraded") and recorded, not returned.
  Status Initialize(const Context& ctx);

  // Keeps the newest 10 texts.
  void RecordError(std::string text);
  std::vector<std::string> ErrorHistory() const;

  // Makes the generator Initialize deploys; null skips fail2ban.
  using Fail2banFactory = std::function<std::unique_ptr<Fail2banGenerator>(core::StructuredLogger*)>;
  void SetFail2banFactory(Fail2banFactory f) { fail2ban_ = std::move(f); }
  NftablesExecutor& executor() { return *executor_; }

 private:
  core::StructuredLogger* logger_;
  Config config_;
  HostEnv env_;
  std::shared_ptr<CommandRunner> runner_;
  std::unique_ptr<NftablesExecutor> executor_;
  Fail2banFactory fail2ban_;
  mutable Mutex health_mu_;
  std::vector<std::string> errors_ GUARDED_BY(health_mu_);
  size_t max_errors_ = 10;
};

// The start-up step for mode (trimmed, any case): nothing unless
// "nftables"; then a Manager's Initialize. An error that says nftables is
// unusable here wraps ErrHostProtectionUnavailable ("host firewall
// protection unavailable: <error>").
Status BootstrapHostProtection(const Context& ctx, core::StructuredLogger* logger, std::string_view mode,
                               const HostEnv& env = {});

// How WAF host bans are enforced, and the fields the start logs.
struct HostBanDetection {
  std::string enforcement;  // "direct_nftables", "fail2ban_nftables" or "detect_only"
  std::string external_mode = "fail2ban_nftables";
  bool external_ready = false;
  bool direct_host_firewall = false;
  std::string external_enforcer = "fail2ban_nftables";
  std::string external_enforcer_reason;  // empty when ready
  std::string missing_path;              // with "fail2ban_config_missing"
};

struct DetectionEnv {
  std::shared_ptr<CommandRunner> runner;  // null: the real one
  // Tested in order; the first missing one ends the detection.
  std::vector<std::string> probe_paths = {"/etc/fail2ban/action.d/nftables-velnor-ban.conf",
                                          "/etc/fail2ban/filter.d/velnor-waf.conf",
                                          "/etc/fail2ban/jail.d/velnor-waf.local"};
  Duration probe_timeout = Duration::Seconds(2);
};

HostBanDetection DetectWAFHostBanEnforcement(const Context& ctx, bool direct_ready, const DetectionEnv& env = {});

// Whether name ran and exited 0 within timeout (output discarded).
bool CommandSucceeds(const Context& ctx, CommandRunner& runner, Duration timeout, std::string_view name,
                     const std::vector<std::string>& args);

}  // namespace velnor::hostfw
