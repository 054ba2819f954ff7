/*
 * Keeps one process-wide override pointer per component and resolves it on each getter call: an
 * installed object wins, and null falls back to the built-in detector or manager.
 */
#include "waf/seams.h"

#include <atomic>

#include "waf/auth_path.h"
#include "waf/challenge.h"
#include "waf/pressure.h"

namespace velnor::waf {
namespace {

// Not owned: replacing a pointer deletes nothing, and a reference a getter already returned still
// names the old object.
std::atomic<PressureControl*> g_pressure{nullptr};
std::atomic<ChallengeControl*> g_challenge{nullptr};
std::atomic<BruteForceDetector*> g_brute_force{nullptr};

}  // namespace

PressureControl& GetPressureControl() {
  // Acquire pairs with the setter's release store, so a thread that sees the pointer also sees
  // what was written to the object before it was installed.
  PressureControl* p = g_pressure.load(std::memory_order_acquire);
  return p != nullptr ? *p : GetPressureDetector();
}
void SetPressureControl(PressureControl* control) { g_pressure.store(control, std::memory_order_release); }
ChallengeControl& GetChallengeControl() {
  ChallengeControl* p = g_challenge.load(std::memory_order_acquire);
  return p != nullptr ? *p : GetChallengeManager();
}
void SetChallengeControl(ChallengeControl* control) { g_challenge.store(control, std::memory_order_release); }
BruteForceDetector& GetBruteForceDetector() {
  BruteForceDetector* p = g_brute_force.load(std::memory_order_acquire);
  return p != nullptr ? *p : GetAuthPathDetector();
}
void SetBruteForceDetector(BruteForceDetector* detector) {
  g_brute_force.store(detector, std::memory_order_release);
}

}  // namespace velnor::waf
