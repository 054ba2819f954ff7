#include "waf/seams.h"

#include <atomic>

namespace velnor::waf {
namespace {

class NoPressure : public PressureControl {
 public:
  PressureVerdict Evaluate(const core::http::Request&, std::string_view, TrustedInternal&) override { return {}; }
  std::string SubnetKey(std::string_view client_ip) const override { return std::string(client_ip); }
  std::string NormalizePath(std::string_view path) const override { return std::string(path); }
};

class NoChallenge : public ChallengeControl {
 public:
  bool HandleVerify(core::http::ResponseWriter&, const core::http::Request&) override { return false; }
  bool HasClearance(const core::http::Request&, std::string_view) override { return false; }
  bool EligibleRequest(const core::http::Request&) override { return false; }
  void ServeChallenge(core::http::ResponseWriter& w, const core::http::Request&, std::string_view, int) override {
    core::http::Error(w, "Forbidden", 403);
  }
};

class NoBruteForce : public BruteForceDetector {
 public:
  Outcome RecordWithEscalation(std::string_view, std::string_view, Time) override { return {}; }
  std::pair<std::string, std::string> RuleFor(std::string_view) const override { return {}; }
};

std::atomic<PressureControl*> g_pressure{nullptr};
std::atomic<ChallengeControl*> g_challenge{nullptr};
std::atomic<BruteForceDetector*> g_brute_force{nullptr};

}  // namespace

PressureControl& DefaultPressureControl() {
  static NoPressure* v = new NoPressure();
  return *v;
}
ChallengeControl& DefaultChallengeControl() {
  static NoChallenge* v = new NoChallenge();
  return *v;
}
BruteForceDetector& DefaultBruteForceDetector() {
  static NoBruteForce* v = new NoBruteForce();
  return *v;
}

PressureControl& GetPressureControl() {
  PressureControl* p = g_pressure.load(std::memory_order_acquire);
  return p != nullptr ? *p : DefaultPressureControl();
}
void SetPressureControl(PressureControl* control) { g_pressure.store(control, std::memory_order_release); }
ChallengeControl& GetChallengeControl() {
  ChallengeControl* p = g_challenge.load(std::memory_order_acquire);
  return p != nullptr ? *p : DefaultChallengeControl();
}
void SetChallengeControl(ChallengeControl* control) { g_challenge.store(control, std::memory_order_release); }
BruteForceDetector& GetBruteForceDetector() {
  BruteForceDetector* p = g_brute_force.load(std::memory_order_acquire);
  return p != nullptr ? *p : DefaultBruteForceDetector();
}
void SetBruteForceDetector(BruteForceDetector* detector) {
  g_brute_force.store(detector, std::memory_order_release);
}

}  // namespace velnor::waf
