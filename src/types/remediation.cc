/*
 * Every policy that is parsed, serialised or planned with first passes through
 * NormalizeRemediationPolicySettings, so a zero or partly filled record still yields positive
 * durations and a known confidence. The planners work on that normalised copy, choosing an action
 * by exact string comparison and taking its duration and confidence from the matching fields.
 * Equality and the change summary look at the records as given, so a caller who wants an unset
 * field to count as its default must normalise first. No function here keeps state between calls.
 */
#include "types/remediation.h"

#include <fmt/format.h>

#include <vector>

namespace velnor::types {

// Compares raw values: a zero record is unequal to the defaults although both lead to the same
// plans. The fields are listed by hand, so a new setting has to be added here or a change to it
// goes unnoticed.
bool RemediationPolicySettings::operator==(const RemediationPolicySettings& o) const {
  return waf.default_ban_seconds == o.waf.default_ban_seconds &&
         waf.default_confidence == o.waf.default_confidence &&
         mesh.port_scan_block_seconds == o.mesh.port_scan_block_seconds &&
         mesh.port_scan_confidence == o.mesh.port_scan_confidence &&
         mesh.lateral_spread_quarantine_seconds == o.mesh.lateral_spread_quarantine_seconds &&
         mesh.lateral_spread_fallback_block_seconds == o.mesh.lateral_spread_fallback_block_seconds &&
         mesh.lateral_spread_confidence == o.mesh.lateral_spread_confidence;
}

RemediationPolicySettings DefaultRemediationPolicySettings() {
  RemediationPolicySettings s;
  s.waf.default_ban_seconds = 600;
  s.waf.default_confidence = "medium";
  s.mesh.port_scan_block_seconds = 900;
  s.mesh.port_scan_confidence = "high";
  s.mesh.lateral_spread_quarantine_seconds = 1800;
  s.mesh.lateral_spread_fallback_block_seconds = 900;
  s.mesh.lateral_spread_confidence = "high";
  return s;
}

std::string NormalizeConfidence(std::string_view value, std::string_view fallback) {
  if (value == "low" || value == "medium" || value == "high") return std::string(value);
  return std::string(fallback);
}

RemediationPolicySettings NormalizeRemediationPolicySettings(RemediationPolicySettings s) {
  const RemediationPolicySettings d = DefaultRemediationPolicySettings();
  // Zero counts as unset, which is what a member absent from the JSON leaves behind. There is no
  // upper limit, so 31536000 stays as it is.
  auto seconds = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  seconds(s.waf.default_ban_seconds, d.waf.default_ban_seconds);
  // NormalizeConfidence does not check its fallback, so the defaults must themselves be one of the
  // three accepted words.
  s.waf.default_confidence = NormalizeConfidence(s.waf.default_confidence, d.waf.default_confidence);
  seconds(s.mesh.port_scan_block_seconds, d.mesh.port_scan_block_seconds);
  s.mesh.port_scan_confidence = NormalizeConfidence(s.mesh.port_scan_confidence, d.mesh.port_scan_confidence);
  seconds(s.mesh.lateral_spread_quarantine_seconds, d.mesh.lateral_spread_quarantine_seconds);
  seconds(s.mesh.lateral_spread_fallback_block_seconds, d.mesh.lateral_spread_fallback_block_seconds);
  s.mesh.lateral_spread_confidence =
      NormalizeConfidence(s.mesh.lateral_spread_confidence, d.mesh.lateral_spread_confidence);
  return s;
}

Result<RemediationPolicySettings> ParseRemediationPolicySettingsJSON(std::string_view text) {
  // Decoding starts from the zero record, not the defaults; normalisation fills the gaps
  // afterwards. A document holding only a WAF ban of 5400 thus keeps 5400 and gets "medium" and
  // the mesh defaults.
  RemediationPolicySettings s;
  // A decoding error leaves here, before normalisation could turn a malformed document into a
  // valid-looking default policy.
  VELNOR_RETURN_IF_ERROR(json::Decode(text, s));
  return NormalizeRemediationPolicySettings(std::move(s));
}

std::string SerializeRemediationPolicySettings(const RemediationPolicySettings& s) {
  auto text = json::Encode(NormalizeRemediationPolicySettings(s));
  // If encoding fails, the result is still a JSON object, one that parses back as the default
  // policy.
  return text ? *text : std::string("{}");
}

std::string FormatPolicyMinutes(int64_t seconds) {
  if (seconds <= 0) return "0m";
  // Integer division drops the rest: 5400 gives 1 hour and 1800 / 60 = 30 minutes, while 45 gives
  // "0m". Hours are not split into days, so 86400 is "24h".
  int64_t hours = seconds / 3600;
  int64_t minutes = (seconds % 3600) / 60;
  if (hours > 0 && minutes > 0) return fmt::format("{}h {}m", hours, minutes);
  if (hours > 0) return fmt::format("{}h", hours);
  return fmt::format("{}m", minutes);
}

std::string RemediationPolicyChangeSummary(const RemediationPolicySettings& a, const RemediationPolicySettings& b) {
  std::vector<std::string> items;
  auto dur = [&](std::string_view label, int64_t x, int64_t y) {
    // The test is on seconds but the text shows whole minutes, so a change from 600 to 630 is
    // listed as "10m -> 10m".
    if (x != y) items.push_back(fmt::format("{}: {} -> {}", label, FormatPolicyMinutes(x), FormatPolicyMinutes(y)));
  };
  auto conf = [&](std::string_view label, const std::string& x, const std::string& y) {
    if (x != y) items.push_back(fmt::format("{}: {} -> {}", label, x, y));
  };
  dur("waf_ban", a.waf.default_ban_seconds, b.waf.default_ban_seconds);
  conf("waf_confidence", a.waf.default_confidence, b.waf.default_confidence);
  dur("port_scan_block", a.mesh.port_scan_block_seconds, b.mesh.port_scan_block_seconds);
  conf("port_scan_confidence", a.mesh.port_scan_confidence, b.mesh.port_scan_confidence);
  // From here some labels differ from the field names: they name the threat for which the planner
  // uses the value.
  dur("confirmed_compromise_quarantine", a.mesh.lateral_spread_quarantine_seconds,
      b.mesh.lateral_spread_quarantine_seconds);
  dur("lateral_spread_block", a.mesh.lateral_spread_fallback_block_seconds,
      b.mesh.lateral_spread_fallback_block_seconds);
  conf("mesh_compromise_confidence", a.mesh.lateral_spread_confidence, b.mesh.lateral_spread_confidence);
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += " | ";
    out += items[i];
  }
  return out;
}

std::string ConfidenceForSeverity(std::string_view severity) {
  if (severity == "critical" || severity == "high") return "high";
  if (severity == "warning" || severity == "medium") return "medium";
  return "low";
}

RemediationPlan PlanMeshThreatRemediationWithSettings(const RemediationPolicySettings& settings,
                                                      std::string_view kind, std::string_view severity,
                                                      bool peer_resolved) {
  const MeshRemediationPolicySettings m = NormalizeRemediationPolicySettings(settings).mesh;
  if (kind == "port_scan") return {"temporary_block", m.port_scan_confidence, m.port_scan_block_seconds};
  if (kind == "lateral_spread") {
    // A lateral spread is blocked even when the peer is resolved; peer_resolved matters for a
    // confirmed compromise alone.
    return {"temporary_block", m.lateral_spread_confidence, m.lateral_spread_fallback_block_seconds};
  }
  if (kind == "confirmed_compromise") {
    // Quarantine needs a resolved peer. With the defaults that means 1800 seconds of quarantine,
    // against a 900 second block when the peer is unknown.
    if (peer_resolved) return {"quarantine_peer", m.lateral_spread_confidence, m.lateral_spread_quarantine_seconds};
    return {"temporary_block", m.lateral_spread_confidence, m.lateral_spread_fallback_block_seconds};
  }
  // Unrecognised kinds, including known ones in another case or with stray spaces, only notify.
  // This is the one branch that reads severity.
  return {"notify", ConfidenceForSeverity(severity), 0};
}

RemediationPlan PlanWAFBlockEscalationWithSettings(const RemediationPolicySettings& settings,
                                                   int64_t explicit_seconds) {
  const WAFRemediationPolicySettings w = NormalizeRemediationPolicySettings(settings).waf;
  // A positive explicit duration is used unchanged, with no cap; 0 or a negative one selects the
  // policy's ban.
  return {"ban_ip", w.default_confidence, explicit_seconds > 0 ? explicit_seconds : w.default_ban_seconds};
}

}  // namespace velnor::types
