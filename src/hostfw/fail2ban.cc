#include "hostfw/fail2ban.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/atomic_file.h"

namespace velnor::hostfw {

namespace {

constexpr const char* kAction = "nftables-velnor-ban";
constexpr const char* kWAFIgnore =
    "127.0.0.1/8 ::1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 100.64.0.0/10 169.254.0.0/16 fc00::/7 fe80::/10";

JailConfig Jail(std::string name, std::string port, std::string filter, std::string unit, int64_t max_retry,
                int64_t find_time, int64_t ban_time) {
  JailConfig j;
  j.name = std::move(name);
  j.enabled = true;
  j.port = std::move(port);
  j.filter = std::move(filter);
  j.backend = "systemd";
  j.journal_match = "_SYSTEMD_UNIT=" + unit + ".service + SYSLOG_IDENTIFIER=" + unit;
  j.max_retry = max_retry;
  j.find_time = find_time;
  j.ban_time = ban_time;
  j.action = kAction;
  return j;
}

// "name = first\n" with further values lined up under the first.
std::string Option(std::string_view name, const std::vector<std::string>& values) {
  std::string trimmed(name);
  if (trimmed.find_first_not_of(" \t") == std::string::npos) return "";
  if (values.empty()) return std::string(name) + " =\n";
  std::string out = std::string(name) + " = " + values[0] + "\n";
  std::string indent(name.size() + 3, ' ');
  for (size_t i = 1; i < values.size(); ++i) out += indent + values[i] + "\n";
  return out;
}

constexpr const char* kHeadComment = "# Generated automatically - DO NOT EDIT MANUALLY\n\n";

}  // namespace

std::vector<JailConfig> DefaultJails() {
  std::vector<JailConfig> j = {
      Jail("velnor-relay-flood", "443,udp", "velnor-relay-flood", "velnor-relay", 50, 10, 600),
      Jail("velnor-relay-unauth", "443,udp", "velnor-relay-unauth", "velnor-relay", 5, 600, 3600),
      Jail("velnor-agent-quic", "443,udp", "velnor-agent-quic", "velnor-agent", 30, 10, 600),
      Jail("velnor-agent-peer", "all", "velnor-agent-peer", "velnor-agent", 3, 3600, 3600),
      Jail("velnor-ingress-auth", "http,https", "velnor-ingress-auth", "velnor-ingress", 5, 600, 600),
      Jail("velnor-ingress-ratelimit", "http,https", "velnor-ingress-ratelimit", "velnor-ingress", 10, 60, 3600),
      Jail("velnor-dashboard-login", "http,https", "velnor-dashboard-login", "velnor-dashboard", 5, 900, 600),
      Jail("velnor-coordinator-enroll", "https", "velnor-coordinator-enroll", "velnor-coordinator", 3, 3600, 3600),
      Jail("velnor-coordinator-api", "https", "velnor-coordinator-api", "velnor-coordinator", 100, 60, 600),
      Jail("velnor-coordinator-waf", "http,https", "velnor-waf", "velnor-coordinator", 1, 600, 86400),
      Jail("velnor-dashboard-waf", "http,https", "velnor-waf", "velnor-dashboard", 1, 600, 86400),
      Jail("velnor-ingress-waf", "http,https", "velnor-waf", "velnor-ingress", 1, 600, 86400),
  };
  for (JailConfig& w : j) {
    if (w.filter == "velnor-waf") w.ignore_ip = kWAFIgnore;
  }
  JailConfig recidive;
  recidive.name = "velnor-recidive";
  recidive.enabled = true;
  recidive.port = "all";
  recidive.filter = "velnor-recidive";
  recidive.log_path = "/var/log/fail2ban.log";
  recidive.max_retry = 4;
  recidive.find_time = 2592000;
  recidive.ban_time = -1;
  recidive.action = kAction;
  j.push_back(recidive);
  return j;
}

std::string SecurityEventFailRegex(std::string_view event, std::string_view component, std::string_view with) {
  // A field: a blank and text without blank, quote or backslash (every
  // value of the line is escaped so).
  constexpr std::string_view kFields = "(?: [^ \"\\\\]+)*";
  std::string re = fmt::format(
      R"(^%(__prefix_line)s\{{"error":"","level":"warn","msg":"security_event event={} ip=<ADDR>{})", event, kFields);
  if (!with.empty()) re += fmt::format(" {}{}", with, kFields);
  re += fmt::format(R"( component={}")", component);
  return re;
}

// The logger's own time stamp: the "ts" member (common.conf looks for a
// time at the start of a line only), never a time a client put in a value.
constexpr std::string_view kLogTimePattern = R"("ts":"%%Y-%%m-%%dT%%H:%%M:%%S(?:\.\d+)?%%z")";

std::vector<FilterConfig> DefaultFilters() {
  auto f = [](std::string name, std::vector<std::string> re) {
    return FilterConfig{std::move(name), std::move(re), {}, "common.conf", std::string(kLogTimePattern)};
  };
  auto line = [](std::string_view event, std::string_view component, std::string_view with = "") {
    return SecurityEventFailRegex(event, component, with);
  };
  return {
      f("velnor-relay-flood", {line("connection_flood", "relay")}),
      f("velnor-relay-unauth", {line("auth_failure", "relay")}),
      f("velnor-agent-quic", {line("connection_flood", "agent")}),
      f("velnor-agent-peer", {line("peer_unauthorized", "agent"), line("peer_blocked", "agent")}),
      f("velnor-ingress-auth", {line("auth_failure", "ingress"), line("login_failure", "ingress")}),
      f("velnor-ingress-ratelimit", {line("rate_limit", "ingress")}),
      f("velnor-dashboard-login", {line("login_failure", "dashboard")}),
      f("velnor-coordinator-enroll", {line("enrollment_abuse", "coordinator")}),
      f("velnor-coordinator-api", {line("api_abuse", "coordinator")}),
      f("velnor-waf", {line("waf_block", "waf", "host_ban=true"), line("waf_pressure_block", "waf")}),
      // fail2ban's own ban lines, from the start: "fail2ban.actions [pid]:
      // NOTICE [jail] Ban <address>" after the time stamp.
      FilterConfig{"velnor-recidive",
                   {R"(^\s*fail2ban\.actions\s*\[\d+\]:\s+NOTICE\s+\[[^\]\s]+\]\s+Ban\s+<ADDR>\s*$)"},
                   {},
                   "",
                   ""},
  };
}

ActionConfig DefaultAction() { return {kAction, "velnor", "f2b_bans", "f2b_bans6"}; }

std::string RenderJail(const JailConfig& j) {
  std::string s = "# Velnor Fail2ban Jail Configuration\n";
  s += kHeadComment;
  s += "[" + j.name + "]\n";
  s += std::string("enabled = ") + (j.enabled ? "true" : "false") + "\n";
  s += "port = " + j.port + "\n";
  s += "filter = " + j.filter + "\n";
  if (!j.backend.empty()) s += "backend = " + j.backend + "\n";
  if (!j.log_path.empty()) s += "logpath = " + j.log_path + "\n";
  if (!j.journal_match.empty()) s += "journalmatch = " + j.journal_match + "\n";
  s += fmt::format("maxretry = {}\n", j.max_retry);
  s += fmt::format("findtime = {}\n", j.find_time);
  s += fmt::format("bantime = {}\n", j.ban_time != 0 ? j.ban_time : -1);
  if (!j.ignore_ip.empty()) s += "ignoreip = " + j.ignore_ip + "\n";
  s += "action = " + j.action + "\n";
  return s;
}

std::string RenderFilter(const FilterConfig& f) {
  std::string s = "# Velnor Fail2ban Filter Configuration\n";
  s += kHeadComment;
  if (!f.include_before.empty()) s += "[INCLUDES]\nbefore = " + f.include_before + "\n\n";
  s += "[Definition]\n";
  s += Option("failregex", f.fail_regex);
  s += Option("ignoreregex", f.ignore_regex);
  if (!f.date_pattern.empty()) s += "datepattern = " + f.date_pattern + "\n";
  return s;
}

std::string RenderAction(const ActionConfig& a) {
  // One ban command for both families: fail2ban reads the [Init] section
  // of the address's family, so IPv6 addresses go to the IPv6 set. A ban
  // time of zero or less (a permanent ban) gets no nft timeout; nft's
  // errors fail the action, which fail2ban reports.
  std::string element = "inet " + a.table + " <set> { <ip>";
  std::string s = "# Velnor Fail2ban Action Configuration\n";
  s += kHeadComment;
  s += "[Definition]\n";
  s += "actionstart = \n";
  s += "actionstop = \n";
  s += "actioncheck = \n";
  s += "actionban = if [ <bantime> -gt 0 ]; then nft add element " + element +
       " timeout <bantime>s }; else nft add element " + element + " }; fi\n";
  s += "actionunban = nft delete element " + element + " }\n";
  s += "\n";
  s += "[Init]\n";
  s += "set = " + a.set4 + "\n";
  s += "\n";
  s += "[Init?family=inet6]\n";
  s += "set = " + a.set6 + "\n";
  return s;
}

Fail2banGenerator::Fail2banGenerator(core::StructuredLogger* logger)
    : logger_(logger), runner_(NewRealCommandRunner()) {}

void Fail2banGenerator::LoadDefaults() {
  jails_ = DefaultJails();
  filters_ = DefaultFilters();
  actions_ = {DefaultAction()};
}

Result<std::map<std::string, std::string>> Fail2banGenerator::GenerateJails() const {
  std::map<std::string, std::string> out;
  for (const JailConfig& j : jails_) {
    if (j.name.empty()) return Fail("failed to execute jail template for : empty name");
    out[j.name] = RenderJail(j);
  }
  return out;
}

Result<std::map<std::string, std::string>> Fail2banGenerator::GenerateFilters() const {
  std::map<std::string, std::string> out;
  for (const FilterConfig& f : filters_) {
    if (f.name.empty()) return Fail("failed to execute filter template for : empty name");
    out[f.name] = RenderFilter(f);
  }
  return out;
}

Result<std::map<std::string, std::string>> Fail2banGenerator::GenerateActions() const {
  std::map<std::string, std::string> out;
  for (const ActionConfig& a : actions_) {
    if (a.name.empty()) return Fail("failed to execute action template for : empty name");
    out[a.name] = RenderAction(a);
  }
  return out;
}

Status Fail2banGenerator::Deploy(const Context& ctx) {
  auto jails = GenerateJails();
  if (!jails) return Fail(Wrap(jails.error(), "failed to generate jails"));
  auto filters = GenerateFilters();
  if (!filters) return Fail(Wrap(filters.error(), "failed to generate filters"));
  auto actions = GenerateActions();
  if (!actions) return Fail(Wrap(actions.error(), "failed to generate actions"));

  std::string jail_dir = config_dir_ + "/jail.d", filter_dir = config_dir_ + "/filter.d",
              action_dir = config_dir_ + "/action.d";
  for (const std::string& dir : {jail_dir, filter_dir, action_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) chmod(dir.c_str(), 0755);
    if (ec) return Fail(fmt::format("failed to create directory {}: {}", dir, ec.message()));
  }
  struct Kind {
    const std::map<std::string, std::string>& files;
    const std::string& dir;
    const char* what;
    const char* event;
  };
  for (const Kind& k : {Kind{*jails, jail_dir, "jail", "fail2ban_jail_written"},
                        Kind{*filters, filter_dir, "filter", "fail2ban_filter_written"},
                        Kind{*actions, action_dir, "action", "fail2ban_action_written"}}) {
    for (const auto& [name, text] : k.files) {
      std::string path = k.dir + "/" + name + ".conf";
      Status st = WriteFileAtomic(path, text, 0644);
      if (!st) return Fail(Wrap(st.error(), fmt::format("failed to write {} file {}", k.what, path)));
      if (logger_ != nullptr) logger_->Info(k.event, {{k.what, name}, {"path", path}});
    }
  }
  Status st = Reload(ctx);
  if (!st) return Fail(Wrap(st.error(), "failed to reload fail2ban"));
  if (logger_ != nullptr) {
    logger_->Info("fail2ban_deploy_complete", {{"jails", static_cast<int64_t>(jails->size())},
                                               {"filters", static_cast<int64_t>(filters->size())},
                                               {"actions", static_cast<int64_t>(actions->size())}});
  }
  return Ok();
}

Status Fail2banGenerator::Reload(const Context& ctx) {
  // "-t" tests the configuration, filters included ("-d" only prints it
  // and succeeds on a broken failregex).
  CommandOutput check = runner_->Run(ctx, "fail2ban-client", std::nullopt, {"-c", config_dir_, "-t"});
  if (check.error) {
    return Fail(WrapWith(*check.error, fmt::format("fail2ban configuration validation failed: {}: {}",
                                                   check.stderr_text, check.error->message())));
  }
  CommandOutput reload = runner_->Run(ctx, "fail2ban-client", std::nullopt, {"-c", config_dir_, "reload"});
  if (!reload.error) return Ok();
  if (reload.stderr_text.find("not running") != std::string::npos ||
      reload.stderr_text.find("Failed to access") != std::string::npos) {
    CommandOutput restart = runner_->Run(ctx, "systemctl", std::nullopt, {"restart", "fail2ban"});
    if (restart.error) {
      return Fail(WrapWith(*restart.error, fmt::format("failed to start fail2ban: {} (reload error: {})",
                                                       restart.error->message(), reload.stderr_text)));
    }
    return Ok();
  }
  return Fail(WrapWith(*reload.error, fmt::format("{}: {}", reload.stderr_text, reload.error->message())));
}

}  // namespace velnor::hostfw
