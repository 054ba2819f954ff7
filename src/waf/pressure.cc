#include "waf/pressure.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "types/ip.h"

namespace velnor::waf {
namespace {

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

void AddReason(std::string& reasons, std::string_view reason) {
  if (!reasons.empty()) reasons.append(", ");
  reasons.append(reason);
}

// A key text built on the stack, on the heap only when it is long.
class KeyText {
 public:
  KeyText() = default;
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  void Append(std::string_view s) {
    if (heap_.empty() && size_ + s.size() <= sizeof buf_) {
      std::memcpy(buf_ + size_, s.data(), s.size());
      size_ += s.size();
      return;
    }
    if (heap_.empty()) heap_.assign(buf_, size_);
    heap_.append(s);
  }
  void Push(char c) { Append(std::string_view(&c, 1)); }
  // Appends s lower-cased (ASCII), at most limit bytes of it.
  void AppendLower(std::string_view s, size_t limit = std::string_view::npos) {
    s = s.substr(0, limit);
    char chunk[64];
    while (!s.empty()) {
      size_t n = std::min(s.size(), sizeof chunk);
      for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        chunk[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      Append(std::string_view(chunk, n));
      s.remove_prefix(n);
    }
  }
  std::string_view view() const { return heap_.empty() ? std::string_view(buf_, size_) : std::string_view(heap_); }

 private:
  char buf_[240];
  size_t size_ = 0;
  std::string heap_;  // holds everything once the text outgrows buf_
};

void PathKey(std::string_view path, KeyText& out) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) {
    out.Push('/');
  } else {
    out.AppendLower(p);
  }
}

void UserAgentKey(std::string_view agent, KeyText& out) {
  std::string_view a = TrimSpace(agent);
  if (a.empty()) {
    out.Append("unknown");
  } else {
    out.AppendLower(a, 96);
  }
}

// IPSubnetKey into out, without a heap string.
void SubnetKeyInto(std::string_view address, KeyText& out) {
  auto ip = types::IP::Parse(TrimSpace(address));
  if (!ip) {
    out.Append("unknown");
    return;
  }
  // Formats compiled in: every scored request writes one, and parsing the
  // format text was most of the cost.
  char buf[48];
  char* end = nullptr;
  if (ip->Is4()) {
    auto b = ip->V4();
    end = fmt::format_to(buf, FMT_COMPILE("{}.{}.{}.0/24"), b[0], b[1], b[2]);
  } else {
    const auto& b = ip->bytes();
    end = fmt::format_to(buf, FMT_COMPILE("{:x}:{:x}:{:x}:{:x}::/64"), (b[0] << 8) | b[1], (b[2] << 8) | b[3],
                         (b[4] << 8) | b[5], (b[6] << 8) | b[7]);
  }
  out.Append(std::string_view(buf, static_cast<size_t>(end - buf)));
}

}  // namespace

PressureDetector::PressureDetector(const Clock* clock) : clock_(clock) {}

void PressureDetector::AddTotal(std::string_view action) {
  MutexLock lock(mu_);
  if (action == "challenge") ++total_challenges_;
  if (action == "throttle") ++total_throttles_;
  if (action == "block") ++total_blocks_;
}

void PressureDetector::ScoreAuth(std::string_view client_ip, int64_t now, PressureVerdict& v) const {
  WindowCounts concurrent = auth_concurrent_.Count(client_ip, now, {300, 900});
  WindowCounts failure = auth_failure_counter_.Count(client_ip, now, {300, 900});
  v.signals["auth_concurrent_300s"] = concurrent[0];
  v.signals["auth_concurrent_900s"] = concurrent[1];
  v.signals["auth_failure_300s"] = failure[0];
  v.signals["auth_failure_900s"] = failure[1];
  if (concurrent[0] >= 2) {
    v.score += 3;
    AddReason(v.reason, fmt::format("concurrent admin login attempts {}/300s", concurrent[0]));
  }
  if (concurrent[0] >= 3) v.score += 4;
  if (failure[0] >= 5) {
    v.score += 2;
    AddReason(v.reason, fmt::format("auth failures {}/300s", failure[0]));
  }
  if (failure[1] >= 10) {
    v.score += 4;
    AddReason(v.reason, fmt::format("auth failures {}/900s", failure[1]));
  }
  if (concurrent[0] >= 2 && failure[0] >= 3) {
    v.score += 4;
    AddReason(v.reason, "concurrent login block correlated with failed credentials");
  }
}

PressureVerdict PressureDetector::Evaluate(const core::http::Request& r, std::string_view client_ip,
                                           TrustedInternal& trusted) {
  return Score(r, client_ip, trusted, true);
}

PressureVerdict PressureDetector::Screen(const core::http::Request& r, std::string_view client_ip,
                                         TrustedInternal& trusted) {
  return Score(r, client_ip, trusted, false);
}

PressureVerdict PressureDetector::Score(const core::http::Request& r, std::string_view client_ip,
                                        TrustedInternal& trusted, bool all_signals) {
  static const auto& kUserAgent = *new std::string("User-Agent");
  static const auto& kCookie = *new std::string("Cookie");
  PressureVerdict v;
  // The client's own two slots are the misses that cost (the other keys
  // are shared by many clients and mostly cached): their fetch starts
  // first, and the other key texts are built while the lines come. Each
  // key is hashed once; a prefetch is a hint and counts nothing, so the
  // address's may start before the trusted test. A client's address and
  // address|path keys mostly lie within their slots, so only the other
  // counters look their entries up ahead. The counters are independent,
  // so their order changes no count.
  WindowCounter::Key k_ip = WindowCounter::Hashed(client_ip);
  ip_counter_.Prefetch(k_ip);
  if (trusted.Get()) return v;
  int64_t now = clock_->Now().Unix();
  KeyText path, subnet, ip_path, agent_path;
  PathKey(r.path, path);
  ip_path.Append(client_ip);
  ip_path.Push('|');
  ip_path.Append(path.view());
  WindowCounter::Key k_ip_path = WindowCounter::Hashed(ip_path.view());
  ip_path_counter_.Prefetch(k_ip_path);
  SubnetKeyInto(client_ip, subnet);
  const std::vector<std::string>& agents = r.header.CanonicalValues(kUserAgent);
  UserAgentKey(agents.empty() ? std::string_view() : std::string_view(agents.front()), agent_path);
  agent_path.Push('|');
  agent_path.Append(path.view());
  const std::vector<std::string>& cookies = r.header.CanonicalValues(kCookie);
  bool has_cookies = !cookies.empty() && !TrimSpace(cookies.front()).empty();
  WindowCounter::Key k_subnet = WindowCounter::Hashed(subnet.view()), k_path = WindowCounter::Hashed(path.view()),
                     k_agent_path = WindowCounter::Hashed(agent_path.view());
  user_agent_path_.Prefetch(k_agent_path);
  subnet_counter_.Prefetch(k_subnet);
  path_counter_.Prefetch(k_path);

  int64_t path_10 = path_counter_.AddAndCount(k_path, now, {10})[0];
  int64_t no_cookie_10 = has_cookies ? 0 : no_cookie_path_counter_.AddAndCount(k_path, now, {10})[0];
  subnet_counter_.PrefetchEntry(k_subnet);
  user_agent_path_.PrefetchEntry(k_agent_path);

  WindowCounts ip = ip_counter_.AddAndCount(k_ip, now, {10, 60});
  int64_t ip_path_10 = ip_path_counter_.AddAndCount(k_ip_path, now, {10})[0];
  int64_t subnet_10 = subnet_counter_.AddAndCount(k_subnet, now, {10})[0];
  int64_t ua_path_10 = user_agent_path_.AddAndCount(k_agent_path, now, {10})[0];

  // A reason is written only when its rule fires.
  auto rule = [&](bool fires, int points, std::string_view before, int64_t n, std::string_view after) {
    if (!fires) return;
    v.score += points;
    if (!v.reason.empty()) v.reason.append(", ");
    v.reason.append(before).append(std::to_string(n)).append(after);
  };
  rule(ip[0] > 80, 2, "ip burst ", ip[0], "/10s");
  rule(ip[1] > 400, 2, "ip sustained ", ip[1], "/60s");
  rule(ip_path_10 > 40, 2, "same ip/path ", ip_path_10, "/10s");
  rule(path_10 > 250, 1, "path concentration ", path_10, "/10s");
  rule(subnet_10 > 180, 1, "subnet burst ", subnet_10, "/10s");
  rule(ua_path_10 > 120, 2, "same ua/path ", ua_path_10, "/10s");
  rule(!has_cookies && no_cookie_10 > 80, 1, "no-cookie path burst ", no_cookie_10, "/10s");
  if (path.view() == "/v1/auth/login") ScoreAuth(client_ip, now, v);

  // Without a score nothing fires and the map (seven allocations) would
  // only be thrown away by a caller that screens.
  auto& sig = v.signals;
  if (all_signals || v.score > 0) {
    // In key order, after any "auth_" ones, so each lands at the end.
    sig.emplace_hint(sig.end(), "ip_10s", ip[0]);
    sig.emplace_hint(sig.end(), "ip_60s", ip[1]);
    sig.emplace_hint(sig.end(), "ip_path_10s", ip_path_10);
    if (!has_cookies) sig.emplace_hint(sig.end(), "no_cookie_path_10s", no_cookie_10);
    sig.emplace_hint(sig.end(), "path_10s", path_10);
    sig.emplace_hint(sig.end(), "subnet_10s", subnet_10);
    sig.emplace_hint(sig.end(), "ua_path_10s", ua_path_10);
  } else {
    sig.clear();
  }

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
  ScoreAuth(ip, now, v);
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
  KeyText key;
  SubnetKeyInto(address, key);
  return std::string(key.view());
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
