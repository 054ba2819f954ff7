// The interfaces through which the middleware reaches the WAF's
// process-wide components: the cross-tenant object check, abuse pressure,
// the browser challenge and its clearance, the login brute-force detector,
// the block logger and the ban enforcer. The middleware uses the
// process-wide detectors and challenge manager unless another
// implementation is installed (tests do). Implementations are shared by
// every request thread and must be safe for concurrent use; none may
// throw.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/http.h"
#include "waf/pressure_records.h"
#include "waf/request_classes.h"
#include "waf/rule.h"

namespace velnor::waf {

struct RequestContext;

// The cross-tenant object check, consulted only when no rule matched.
class CrossTenantCheck {
 public:
  virtual ~CrossTenantCheck() = default;
  // A match (its rule's action "log") when the request reaches an object of
  // another tenant; nullopt otherwise.
  virtual std::optional<MatchResult> Check(const core::http::Request& r, const RequestContext& ctx) const = 0;
};

// The abuse-pressure detector.
class PressureControl {
 public:
  virtual ~PressureControl() = default;
  // Scores the request of client_ip; trusted tells (once computed) whether
  // it is trusted-internal.
  virtual PressureVerdict Evaluate(const core::http::Request& r, std::string_view client_ip,
                                   TrustedInternal& trusted) = 0;
  // Evaluate for a caller that reads the signals only of a verdict with a
  // score: they may be left out when no rule fires. Counts the same.
  virtual PressureVerdict Screen(const core::http::Request& r, std::string_view client_ip,
                                 TrustedInternal& trusted) {
    return Evaluate(r, client_ip, trusted);
  }
  // The subnet key of an address (the label of the rate-limit metric).
  virtual std::string SubnetKey(std::string_view client_ip) const = 0;
  // The path as pressure events name it.
  virtual std::string NormalizePath(std::string_view path) const = 0;
};

// The browser challenge and its clearance cookie.
class ChallengeControl {
 public:
  virtual ~ChallengeControl() = default;
  // Answers the challenge verification path; true when it wrote the answer.
  virtual bool HandleVerify(core::http::ResponseWriter& w, const core::http::Request& r) = 0;
  // Whether the client holds a valid clearance.
  virtual bool HasClearance(const core::http::Request& r, std::string_view client_ip) = 0;
  // Whether the request can complete a browser challenge.
  virtual bool EligibleRequest(const core::http::Request& r) = 0;
  // Serves the challenge page; difficulty 0 means the configured one.
  virtual void ServeChallenge(core::http::ResponseWriter& w, const core::http::Request& r, std::string_view message,
                              int difficulty) = 0;
};

// The login brute-force detector, fed after the response.
class BruteForceDetector {
 public:
  virtual ~BruteForceDetector() = default;
  struct Outcome {
    bool fired = false;
    bool escalate = false;
  };
  // Records a 401 answer to the normalised login path for client_ip.
  virtual Outcome RecordWithEscalation(std::string_view client_ip, std::string_view path, Time now) = 0;
  // The rule id and name reported for path.
  virtual std::pair<std::string, std::string> RuleFor(std::string_view path) const = 0;
};

// Receives the blocks the middleware answered. Must return at once.
class BlockLogger {
 public:
  virtual ~BlockLogger() = default;
  virtual void LogBlock(std::string_view client_ip, const Rule& rule, const core::http::Request& r) = 0;
};

// A block logger that also takes pressure events.
class PressureReporter {
 public:
  virtual ~PressureReporter() = default;
  virtual void ReportPressure(const PressureEvent& event) = 0;
};

// Host bans.
class BanEnforcer {
 public:
  virtual ~BanEnforcer() = default;
  virtual Status AddBan(std::string_view address, Duration duration, std::string_view reason) = 0;
};

// The components the middleware uses: the process-wide detectors and
// challenge manager (GetPressureDetector, GetChallengeManager,
// GetAuthPathDetector) unless another is installed; nullptr restores them.
// An installed object must outlive its use.
PressureControl& GetPressureControl();
void SetPressureControl(PressureControl* control);
ChallengeControl& GetChallengeControl();
void SetChallengeControl(ChallengeControl* control);
BruteForceDetector& GetBruteForceDetector();
void SetBruteForceDetector(BruteForceDetector* detector);

}  // namespace velnor::waf
