// The login brute-force detector: watches the 401 answers of the two
// credential routes. Ten or more within 60 seconds from one address fire
// its per-client rule (password brute force on the login route, session
// enumeration on the session route); thirty or more within 60 seconds from
// one subnet fire the credential-stuffing rule. An address whose
// per-client rule fires three times within 900 seconds is escalated, but
// only when an escalation hook is installed. The detector only decides:
// it reports fires to its caller and to the optional hooks. Safe from any
// thread; nothing fails or throws.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"
#include "waf/seams.h"
#include "waf/window_counter.h"

namespace velnor::waf {

inline constexpr std::string_view kAuthLoginPath = "/v1/auth/login";
inline constexpr std::string_view kAuthSessionPath = "/v1/auth/session";
inline constexpr Duration kAuthBruteForceBanDuration = Duration::Minutes(30);

class AuthPathDetector : public BruteForceDetector {
 public:
  // Called for every fire with client address, path, rule id and rule name.
  using FireHook = std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)>;
  // Called on escalation with the client address.
  using EscalateHook = std::function<void(std::string_view)>;

  AuthPathDetector() = default;

  // Counts one 401 answer of client_ip on path (one of the two credential
  // paths; any other path counts nothing) at now. fired: a rule fired on
  // this call; escalate: the address was escalated on this call. The hooks
  // run after the detector's lock is released.
  Outcome RecordWithEscalation(std::string_view client_ip, std::string_view path, Time now) override;
  // The per-client rule of path; both empty for any other path.
  std::pair<std::string, std::string> RuleFor(std::string_view path) const override;

  // Install before the detector is used; either may be empty.
  void SetHooks(FireHook on_fire, EscalateHook on_escalate);

 private:
  WindowCounter counter_{60};
  WindowCounter subnet_counter_{60};
  Mutex mu_;
  // Fed only under mu_, so fires and their count move together.
  WindowCounter escalation_ct_{900};
  std::unordered_map<std::string, int64_t> last_fired_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> last_subnet_fire_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> last_escalated_ GUARDED_BY(mu_);
  FireHook on_fire_;
  EscalateHook on_escalate_;
};

// The process-wide detector, made on first use without hooks.
AuthPathDetector& GetAuthPathDetector();

// Spaces, tabs, line feeds and carriage returns removed from both ends,
// ASCII capitals lowered; other bytes unchanged.
std::string TrimSpaceLower(std::string_view s);

}  // namespace velnor::waf
