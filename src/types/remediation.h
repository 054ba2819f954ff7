// The operator's remediation policy (how long automatic bans, blocks and
// quarantines last and with what confidence they are filed) and the two
// planners that turn a WAF escalation or a mesh threat event into a
// remediation plan under it. Everything here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace velnor::types {

inline constexpr std::string_view kRemediationPolicyKey = "remediation_policy_settings";

struct WAFRemediationPolicySettings {
  int64_t default_ban_seconds = 0;
  std::string default_confidence;
};
VELNOR_JSON_SHARED(WAFRemediationPolicySettings,
            F("default_ban_seconds", &WAFRemediationPolicySettings::default_ban_seconds),
            F("default_confidence", &WAFRemediationPolicySettings::default_confidence))

struct MeshRemediationPolicySettings {
  int64_t port_scan_block_seconds = 0;
  std::string port_scan_confidence;
  int64_t lateral_spread_quarantine_seconds = 0;
  int64_t lateral_spread_fallback_block_seconds = 0;
  std::string lateral_spread_confidence;
};
VELNOR_JSON_SHARED(MeshRemediationPolicySettings,
            F("port_scan_block_seconds", &MeshRemediationPolicySettings::port_scan_block_seconds),
            F("port_scan_confidence", &MeshRemediationPolicySettings::port_scan_confidence),
            F("lateral_spread_quarantine_seconds", &MeshRemediationPolicySettings::lateral_spread_quarantine_seconds),
            F("lateral_spread_fallback_block_seconds",
              &MeshRemediationPolicySettings::lateral_spread_fallback_block_seconds),
            F("lateral_spread_confidence", &MeshRemediationPolicySettings::lateral_spread_confidence))

struct RemediationPolicySettings {
  WAFRemediationPolicySettings waf;
  MeshRemediationPolicySettings mesh;
  bool operator==(const RemediationPolicySettings&) const;
};
VELNOR_JSON_SHARED(RemediationPolicySettings,
            F("waf", &RemediationPolicySettings::waf),
            F("mesh", &RemediationPolicySettings::mesh))

// WAF 600 s "medium"; port scan 900 s "high"; confirmed-compromise
// quarantine 1800 s, fallback block 900 s, "high".
RemediationPolicySettings DefaultRemediationPolicySettings();
// Each field on its own: a duration of 0 or less, or a confidence other
// than exactly "low", "medium" or "high", takes its default.
RemediationPolicySettings NormalizeRemediationPolicySettings(RemediationPolicySettings s);
// value when it is exactly "low", "medium" or "high", else fallback.
std::string NormalizeConfidence(std::string_view value, std::string_view fallback);
// Decodes a policy document (member names without regard to case, unknown
// members ignored) and normalises it. Errors: not JSON, a member of the
// wrong type (a string or a fraction for a duration, a number for a
// confidence). "null" is the zero record.
Result<RemediationPolicySettings> ParseRemediationPolicySettingsJSON(std::string_view text);
// The compact JSON of the normalised record.
std::string SerializeRemediationPolicySettings(const RemediationPolicySettings& s);
// "label: before -> after" for each field that differs, in the fixed
// order, joined by " | "; "" when nothing changed.
std::string RemediationPolicyChangeSummary(const RemediationPolicySettings& before,
                                           const RemediationPolicySettings& after);
// "0m", "10m", "1h", "1h 30m" (leftover seconds dropped).
std::string FormatPolicyMinutes(int64_t seconds);

struct RemediationPlan {
  std::string action;      // "ban_ip", "temporary_block", "quarantine_peer", "notify"
  std::string confidence;  // "low", "medium", "high"
  int64_t duration_seconds = 0;
  bool operator==(const RemediationPlan&) const = default;
};

// "critical"/"high" give "high", "warning"/"medium" "medium", anything else
// "low" (exact).
std::string ConfidenceForSeverity(std::string_view severity);
// The plan for a mesh threat event (kind compared exactly).
RemediationPlan PlanMeshThreatRemediationWithSettings(const RemediationPolicySettings& settings,
                                                      std::string_view kind, std::string_view severity,
                                                      bool peer_resolved);
// "ban_ip" with the WAF confidence, for explicit_seconds when above 0,
// else the policy's default ban.
RemediationPlan PlanWAFBlockEscalationWithSettings(const RemediationPolicySettings& settings,
                                                   int64_t explicit_seconds);

}  // namespace velnor::types
