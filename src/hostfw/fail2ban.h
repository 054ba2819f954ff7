// The fail2ban configuration of the mesh's programs on this host: jails
// over each program's journal, filters for the security-event lines, and
// one action that puts an offending address into the nft ban sets. The
// coordinator only writes the files and runs fail2ban's client; fail2ban
// counts and bans.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/log.h"
#include "hostfw/runner.h"

namespace velnor::hostfw {

struct JailConfig {
  std::string name;
  bool enabled = false;
  std::string port, filter, log_path, backend, journal_match;
  int64_t max_retry = 0, find_time = 0, ban_time = 0;  // seconds
  std::string action, ignore_ip;
};

struct FilterConfig {
  std::string name;
  std::vector<std::string> fail_regex, ignore_regex;
  // The fail2ban file read before this one (its [INCLUDES] "before"), whose
  // definitions the expressions use; empty for none.
  std::string include_before;
  // Where a line's time stands ("datepattern"); empty: fail2ban's default.
  std::string date_pattern;
};

// One ban action over the two sets of table: fail2ban picks the IPv4 or
// IPv6 set by the address's family.
struct ActionConfig {
  std::string name;
  std::string table;
  std::string set4, set6;
};

std::vector<JailConfig> DefaultJails();
std::vector<FilterConfig> DefaultFilters();

// The failregex for the security-event lines of event and component, and
// only for them: the JSON log line that LogSecurityEvent writes through the
// shared logger, from the start of the line (after the journal's host and
// program, fail2ban's "__prefix_line" of common.conf): "error" empty,
// level "warn", the message starting with the event, the address in its
// own "ip=" field, then fields (among them with, when given) and the
// component last. A client's text inside another field or another line
// cannot take that place: the logger escapes its quotes and never writes
// the head "security_event " in a field value.
std::string SecurityEventFailRegex(std::string_view event, std::string_view component, std::string_view with = "");
ActionConfig DefaultAction();

// The file texts (see the .cc for their shapes).
std::string RenderJail(const JailConfig& jail);
std::string RenderFilter(const FilterConfig& filter);
std::string RenderAction(const ActionConfig& action);

class Fail2banGenerator {
 public:
  // logger may be null. Writes under /etc/fail2ban, runs the real
  // programs.
  explicit Fail2banGenerator(core::StructuredLogger* logger);

  // Replaces the three lists by the defaults.
  void LoadDefaults();

  // Name -> file text. Errors only for a nameless entry
  // ("failed to execute jail template for : ...").
  Result<std::map<std::string, std::string>> GenerateJails() const;
  Result<std::map<std::string, std::string>> GenerateFilters() const;
  Result<std::map<std::string, std::string>> GenerateActions() const;

  // Renders everything, writes the files (folders 0755, files 0644) and
  // has fail2ban check its configuration and reload; a server that is not
  // running is restarted through systemctl. Stops at the first failure,
  // leaving what was written. Runs under ctx.
  Status Deploy(const Context& ctx);

  // The configuration folder (default /etc/fail2ban): jail.d, filter.d and
  // action.d below it, and "-c <dir>" for fail2ban-client.
  void SetConfigDir(std::string dir) { config_dir_ = std::move(dir); }
  const std::string& config_dir() const { return config_dir_; }
  void SetCommandRunner(std::shared_ptr<CommandRunner> runner) { runner_ = std::move(runner); }
  std::vector<JailConfig>& jails() { return jails_; }
  std::vector<FilterConfig>& filters() { return filters_; }

 private:
  Status Reload(const Context& ctx);

  core::StructuredLogger* logger_;
  std::string config_dir_ = "/etc/fail2ban";
  std::vector<JailConfig> jails_;
  std::vector<FilterConfig> filters_;
  std::vector<ActionConfig> actions_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace velnor::hostfw
