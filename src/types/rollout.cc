/*
 * Maps free-form update settings, rollout states and agent reports onto fixed sets of words. No
 * state is kept between calls: the caller passes the current value in and acts on the answer.
 * Unknown settings and reports get a fallback instead of an error.
 */
#include "types/rollout.h"

#include "base/encoding.h"
#include "core/crypto.h"

namespace velnor::types {

namespace {

bool Digit(char c, char hi) { return c >= '0' && c <= hi; }

// "HH:MM" with hours 00-23 and minutes 00-59, at s[0..5).
bool ClockTime(std::string_view s) {
  // The length test comes first, so the indexes 0 to 4 below exist.
  if (s.size() != 5 || s[2] != ':') return false;
  // The limit of the second digit depends on the first: "19" passes on the left, "23" on the
  // right, "24" on neither side.
  bool hour = (Digit(s[0], '1') && Digit(s[1], '9')) || (s[0] == '2' && Digit(s[1], '3'));
  return hour && Digit(s[3], '5') && Digit(s[4], '9');
}

}  // namespace

std::string NormalizeAutoUpdateStrategy(std::string_view strategy) {
  if (strategy == "manual" || strategy == "staged" || strategy == "immediate" || strategy == "scheduled") {
    return std::string(strategy);
  }
  return std::string(kDefaultAutoUpdateStrategy);
}

std::string NormalizeAutoUpdateWindow(std::string_view window) {
  size_t b = window.find_first_not_of(" \t");
  // Without this return, b would be npos and substr would throw.
  if (b == std::string_view::npos) return "";
  size_t e = window.find_last_not_of(" \t");
  window = window.substr(b, e - b + 1);
  // 11 is 5 + 1 + 5; the length test also guards window[5].
  if (window.size() == 11 && window[5] == '-' && ClockTime(window.substr(0, 5)) && ClockTime(window.substr(6))) {
    return std::string(window);
  }
  return std::string(kDefaultAutoUpdateWindow);
}

bool IsLiveRolloutStatus(std::string_view status) {
  return status == kRolloutPending || status == kRolloutActive || status == kRolloutPaused;
}

bool RolloutEdgeAllowed(std::string_view from, std::string_view to) {
  if (from == kRolloutPending) return to == kRolloutActive || to == kRolloutPaused || to == kRolloutAborted;
  if (from == kRolloutActive) {
    return to == kRolloutPaused || to == kRolloutCompleted || to == kRolloutAborted || to == kRolloutRolledBack;
  }
  if (from == kRolloutPaused) return to == kRolloutActive || to == kRolloutAborted || to == kRolloutRolledBack;
  // The three finished states have no way out, and no state has an edge to itself.
  return false;
}

Result<std::string> NewRandomID(std::string_view prefix) {
  VELNOR_ASSIGN_OR_RETURN(std::string bytes, core::RandomBytes(16));
  return std::string(prefix) + HexEncode(bytes);
}

std::string_view RolloutEventStatusForReport(std::string_view reported) {
  // The result may view the caller's text, so it must not outlive it.
  if (reported == "success" || reported == "failed" || reported == "rolled_back") return reported;
  if (reported == "dry_run" || reported.starts_with("skipped_")) return "skipped";
  return "in_progress";
}

bool IsFinalRolloutEventStatus(std::string_view status) {
  return status == "success" || status == "failed" || status == "skipped" || status == "rolled_back";
}

std::string UpdateEventTime(const Time& t) { return t.UTC().FormatRFC3339(); }

}  // namespace velnor::types
