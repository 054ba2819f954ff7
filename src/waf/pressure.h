// The abuse-pressure detector: counts how hard single clients, their
// subnets, single paths and single user agents press on the API in sliding
// windows of whole seconds, and turns the counts into a score and a
// verdict ("allow", "challenge", "throttle", "block") by fixed thresholds.
// It has three feeds (requests through Evaluate, failed and refused logins
// through RecordAuthSignal, edge events through IngestEvent) and one
// reader (Snapshot). Everything lives in memory; a restart starts from
// empty counters. Safe from any thread; nothing fails or throws.
//
// Lock order: the detector's mutex (the totals) before a counter's; only
// IngestEvent holds both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/time.h"
#include "core/http.h"
#include "waf/pressure_records.h"
#include "waf/seams.h"
#include "waf/window_counter.h"

namespace velnor::waf {

inline constexpr std::string_view kAuthLoginFailure = "login_failure";
inline constexpr std::string_view kAuthConcurrentLoginBlocked = "concurrent_login_blocked";

class PressureDetector : public PressureControl {
 public:
  // clock gives the seconds of every count; it must outlive the detector.
  explicit PressureDetector(const Clock* clock = &SystemClock());

  // Counts the request of client_ip and scores it. A trusted-internal
  // request is not counted and gets "allow" without signals.
  PressureVerdict Evaluate(const core::http::Request& r, std::string_view client_ip,
                           TrustedInternal& trusted) override;
  // Evaluate without the signals when no rule fires (score 0, "allow").
  PressureVerdict Screen(const core::http::Request& r, std::string_view client_ip,
                         TrustedInternal& trusted) override;
  // Counts one "login_failure" or "concurrent_login_blocked" signal of the
  // address and scores the address's auth pressure. A loopback address and
  // any other kind are not counted ("allow" without signals). The user
  // agent takes no part.
  AuthSignalResult RecordAuthSignal(std::string_view client_ip, std::string_view user_agent, std::string_view kind);
  // Counts an event reported by an ingress node, with its fields as sent,
  // at the earlier of its timestamp and this detector's clock; its action
  // adds to the matching total.
  void IngestEvent(const PressureEvent& event);
  // The active counts, totals and top lists of the last 60 seconds.
  PressureSnapshot Snapshot() const;

  std::string SubnetKey(std::string_view client_ip) const override;
  std::string NormalizePath(std::string_view path) const override;

 private:
  PressureVerdict Score(const core::http::Request& r, std::string_view client_ip, TrustedInternal& trusted,
                        bool all_signals);
  void AddTotal(std::string_view action);
  // Adds the four auth signals of the address, and their score and
  // reasons, to v.
  void ScoreAuth(std::string_view client_ip, int64_t now, PressureVerdict& v) const;

  const Clock* clock_;
  WindowCounter ip_counter_{60};
  WindowCounter subnet_counter_{10};
  WindowCounter path_counter_{10};
  WindowCounter ip_path_counter_{10};
  WindowCounter user_agent_path_{10};
  WindowCounter no_cookie_path_counter_{10};
  WindowCounter auth_failure_counter_{900};
  WindowCounter auth_concurrent_{900};

  mutable Mutex mu_;
  uint64_t total_challenges_ GUARDED_BY(mu_) = 0;
  uint64_t total_throttles_ GUARDED_BY(mu_) = 0;
  uint64_t total_blocks_ GUARDED_BY(mu_) = 0;
};

// The process-wide detector, made on first use; safe from any thread.
PressureDetector& GetPressureDetector();

// The path in lower case without surrounding white space; "/" when that
// leaves nothing.
std::string NormalizePressurePath(std::string_view path);
// Lower case without surrounding white space, at most its first 96 bytes;
// "unknown" when empty.
std::string NormalizePressureUserAgent(std::string_view user_agent);
// "a.b.c.0/24" for an IPv4 address (IPv4-mapped too), the first four
// groups and "::/64" for other IPv6 addresses, "unknown" for other text.
std::string IPSubnetKey(std::string_view address);
// The trimmed text is an address in 127.0.0.0/8 (IPv4-mapped too) or ::1.
bool IsLoopbackIP(std::string_view address);
// 403 for "block", 429 for "throttle", 401 for "challenge", else 200.
int PressureActionStatus(std::string_view action);

}  // namespace velnor::waf
