#include "waf/pressure.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "types/ip.h"

namespace velnor::waf {
namespace {

std::string JoinReasons(const std::vector<std::string>& reasons) { return Join(reasons, ", "); }

// The verdict of a score; ip_10s above 160 blocks whatever the score.
std::string PressureAction(int64_t score, bool ip_flood) {
  if (ip_flood || score >= 7) return "block";
  if (score == 6) return "throttle";
  if (score >= 3) return "challenge";
  return "allow";
}

std::string Joined(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a).push_back('|');
  s.append(b);
  return s;
}

}  // namespace

PressureDetector::PressureDetector(const Clock* clock) : clock_(clock) {}

void PressureDetector::AddTotal(std::string_view action) {
  MutexLock lock(mu_);
  if (action == "challenge") ++total_challenges_;
  if (action == "throttle") ++total_throttles_;
  if (action == "block") ++total_blocks_;
}

void PressureDetector::ScoreAuth(std::string_view client_ip, int64_t now, PressureVerdict& v,
                                 std::vector<std::string>& reasons) const {
  WindowCounts concurrent = auth_concurrent_.Count(client_ip, now, {300, 900});
  WindowCounts failure = auth_failure_counter_.Count(client_ip, now, {300, 900});
  v.signals["auth_concurrent_300s"] = concurrent[0];
  v.signals["auth_concurrent_900s"] = concurrent[1];
  v.signals["auth_failure_300s"] = failure[0];
  v.signals["auth_failure_900s"] = failure[1];
  if (concurrent[0] >= 2) {
    v.score += 3;
    reasons.push_back(fmt::format("concurrent admin login attempts {}/300s", concurrent[0]));
  }
  if (concurrent[0] >= 3) v.score += 4;
  if (failure[0] >= 5) {
    v.score += 2;
    reasons.push_back(fmt::format("auth failures {}/300s", failure[0]));
  }
  if (failure[1] >= 10) {
    v.score += 4;
    reasons.push_back(fmt::format("auth failures {}/900s", failure[1]));
  }
  if (concurrent[0] >= 2 && failure[0] >= 3) {
    v.score += 4;
    reasons.push_back("concurrent login block correlated with failed credentials");
  }
}

PressureVerdict PressureDetector::Evaluate(const core::http::Request& r, std::string_view client_ip,
                                           TrustedInternal& trusted) {
  PressureVerdict v;
  if (trusted.Get()) return v;
  int64_t now = clock_->Now().Unix();
  std::string path = NormalizePressurePath(r.path);
  std::string subnet = IPSubnetKey(client_ip);
  std::string agent = NormalizePressureUserAgent(r.header.Get("User-Agent"));
  const std::vector<std::string>& cookies = r.header.Values("Cookie");
  bool has_cookies = !cookies.empty() && !TrimSpace(cookies.front()).empty();

  WindowCounts ip = ip_counter_.AddAndCount(client_ip, now, {10, 60});
  int64_t subnet_10 = subnet_counter_.AddAndCount(subnet, now, {10})[0];
  int64_t path_10 = path_counter_.AddAndCount(path, now, {10})[0];
  int64_t ip_path_10 = ip_path_counter_.AddAndCount(Joined(client_ip, path), now, {10})[0];
  int64_t ua_path_10 = user_agent_path_.AddAndCount(Joined(agent, path), now, {10})[0];
  int64_t no_cookie_10 = has_cookies ? 0 : no_cookie_path_counter_.AddAndCount(path, now, {10})[0];

  v.signals["ip_10s"] = ip[0];
  v.signals["ip_60s"] = ip[1];
  v.signals["subnet_10s"] = subnet_10;
  v.signals["path_10s"] = path_10;
  v.signals["ip_path_10s"] = ip_path_10;
  v.signals["ua_path_10s"] = ua_path_10;
  if (!has_cookies) v.signals["no_cookie_path_10s"] = no_cookie_10;

  std::vector<std::string> reasons;
  auto rule = [&](bool fires, int points, std::string reason) {
    if (!fires) return;
    v.score += points;
    reasons.push_back(std::move(reason));
  };
  rule(ip[0] > 80, 2, fmt::format("ip burst {}/10s", ip[0]));
  rule(ip[1] > 400, 2, fmt::format("ip sustained {}/60s", ip[1]));
  rule(ip_path_10 > 40, 2, fmt::format("same ip/path {}/10s", ip_path_10));
  rule(path_10 > 250, 1, fmt::format("path concentration {}/10s", path_10));
  rule(subnet_10 > 180, 1, fmt::format("subnet burst {}/10s", subnet_10));
  rule(ua_path_10 > 120, 2, fmt::format("same ua/path {}/10s", ua_path_10));
  rule(!has_cookies && no_cookie_10 > 80, 1, fmt::format("no-cookie path burst {}/10s", no_cookie_10));
  if (path == "/v1/auth/login") ScoreAuth(client_ip, now, v, reasons);

  v.reason = JoinReasons(reasons);
  v.action = PressureAction(v.score, ip[0] > 160);
  if (v.action != "allow") AddTotal(v.action);
  return v;
}

AuthSignalResult PressureDetector::RecordAuthSignal(std::string_view client_ip, std::string_view,
                                                    std::string_view kind) {
  AuthSignalResult v;
  std::string ip(TrimSpace(client_ip));
  if (ip.empty()) ip = "unknown";
  if (IsLoopbackIP(ip)) return v;
  int64_t now = clock_->Now().Unix();
  if (kind == kAuthLoginFailure) {
    auth_failure_counter_.AddAndCount(ip, now, {300, 900});
  } else if (kind == kAuthConcurrentLoginBlocked) {
    auth_concurrent_.AddAndCount(ip, now, {300, 900});
  } else {
    return v;
  }
  std::vector<std::string> reasons;
  ScoreAuth(ip, now, v, reasons);
  v.reason = JoinReasons(reasons);
  v.action = PressureAction(v.score, false);
  if (v.action != "allow") AddTotal(v.action);
  return v;
}

void PressureDetector::IngestEvent(const PressureEvent& e) {
  MutexLock lock(mu_);
  if (e.action == "challenge") ++total_challenges_;
  if (e.action == "throttle") ++total_throttles_;
  if (e.action == "block") ++total_blocks_;
  // An event is counted no later than now, and the sweep goes by this
  // clock alone: a future timestamp would otherwise age out every live
  // key and leave counts that never expire.
  int64_t now = clock_->Now().Unix();
  int64_t at = e.timestamp.Unix();
  ip_counter_.AddAt(e.client_ip, at, now);
  subnet_counter_.AddAt(e.subnet, at, now);
  path_counter_.AddAt(e.path, at, now);
  ip_path_counter_.AddAt(Joined(e.client_ip, e.path), at, now);
  user_agent_path_.AddAt(Joined(e.user_agent, e.path), at, now);
}

PressureSnapshot PressureDetector::Snapshot() const {
  PressureSnapshot s;
  {
    MutexLock lock(mu_);
    s.total_challenges = total_challenges_;
    s.total_throttles = total_throttles_;
    s.total_blocks = total_blocks_;
  }
  Time t = clock_->Now();
  int64_t now = t.Unix();
  s.active_ips = ip_counter_.ActiveKeys(60, now);
  s.active_subnets = subnet_counter_.ActiveKeys(60, now);
  s.active_paths = path_counter_.ActiveKeys(60, now);
  s.active_user_agents = user_agent_path_.ActiveKeys(60, now);
  s.top_ips = ip_counter_.Snapshot(60, now, 10);
  s.top_subnets = subnet_counter_.Snapshot(60, now, 10);
  s.top_paths = path_counter_.Snapshot(60, now, 10);
  s.top_user_agents = user_agent_path_.Snapshot(60, now, 10);
  s.generated_at = t.UTC();
  return s;
}

std::string PressureDetector::SubnetKey(std::string_view client_ip) const { return IPSubnetKey(client_ip); }

std::string PressureDetector::NormalizePath(std::string_view path) const { return NormalizePressurePath(path); }

PressureDetector& GetPressureDetector() {
  static PressureDetector* d = new PressureDetector();
  return *d;
}

std::string NormalizePressurePath(std::string_view path) {
  std::string p = AsciiLower(TrimSpace(path));
  return p.empty() ? "/" : p;
}

std::string NormalizePressureUserAgent(std::string_view user_agent) {
  std::string a = AsciiLower(TrimSpace(user_agent));
  if (a.empty()) return "unknown";
  if (a.size() > 96) a.resize(96);
  return a;
}

std::string IPSubnetKey(std::string_view address) {
  auto ip = types::IP::Parse(TrimSpace(address));
  if (!ip) return "unknown";
  if (ip->Is4()) {
    auto b = ip->V4();
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  const auto& b = ip->bytes();
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3], (b[4] << 8) | b[5],
                     (b[6] << 8) | b[7]);
}

bool IsLoopbackIP(std::string_view address) {
  auto ip = types::IP::Parse(TrimSpace(address));
  return ip && ip->IsLoopback();
}

int PressureActionStatus(std::string_view action) {
  if (action == "block") return 403;
  if (action == "throttle") return 429;
  if (action == "challenge") return 401;
  return 200;
}

}  // namespace velnor::waf
