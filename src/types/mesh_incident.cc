/*
 * Holds the rules that derive an incident's key, severity, status, score and wording from plain
 * values, with no state kept between calls. Severity and status text is first normalised to the
 * known words, and ranking, titles and the automatic action check build on that result. Titles and
 * summaries pick their subject in the same order as the entity key: peer first, then address.
 */
#include "types/mesh_incident.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace velnor::types {

std::string IncidentEntityKey(std::string_view peer_id, std::string_view source_ip) {
  peer_id = TrimSpace(peer_id);
  if (!peer_id.empty()) return fmt::format("peer:{}", peer_id);
  source_ip = TrimSpace(source_ip);
  if (!source_ip.empty()) return fmt::format("ip:{}", source_ip);
  return "";
}

std::string NormalizeIncidentSeverity(std::string_view severity) {
  // The match is exact, without trimming or case folding, so "Threat" becomes "suspicious".
  if (severity == kIncidentThreat || severity == kIncidentDangerous) return std::string(severity);
  return std::string(kIncidentSuspicious);
}

std::string NormalizeIncidentStatus(std::string_view status) {
  for (std::string_view s : {kIncidentOpen, kIncidentAcknowledged, kIncidentActioned, kIncidentQuarantined,
                             kIncidentResolved, kIncidentSuppressed, kIncidentBenign}) {
    if (status == s) return std::string(s);
  }
  return std::string(kIncidentOpen);
}

// Compares the text as given: an unknown status is inactive here, but active once
// NormalizeIncidentStatus has turned it into "open".
bool IsActiveIncidentStatus(std::string_view status) {
  return status == kIncidentOpen || status == kIncidentAcknowledged || status == kIncidentActioned ||
         status == kIncidentQuarantined;
}

int IncidentSeverityRank(std::string_view severity) {
  std::string s = NormalizeIncidentSeverity(severity);
  if (s == kIncidentThreat) return 3;
  if (s == kIncidentDangerous) return 2;
  return 1;
}

std::string IncidentSeverityFromScore(int64_t score) {
  if (score >= 80) return std::string(kIncidentThreat);
  if (score >= 50) return std::string(kIncidentDangerous);
  return std::string(kIncidentSuspicious);
}

std::string MaxIncidentSeverity(std::string_view left, std::string_view right) {
  // A tie keeps the left side, which changes nothing, since equal ranks normalise to the same
  // word. For "x" and "dangerous" the ranks are 1 and 2, so the right side wins.
  if (IncidentSeverityRank(right) > IncidentSeverityRank(left)) return NormalizeIncidentSeverity(right);
  return NormalizeIncidentSeverity(left);
}

// Put through IncidentSeverityFromScore on its own, 90 gives "threat", 55 and 65 give "dangerous",
// and 25 and 20 give "suspicious".
int64_t IncidentSignalScore(std::string_view kind) {
  kind = TrimSpace(kind);
  if (kind == "port_scan") return 55;
  if (kind == "denied_burst") return 25;
  if (kind == "lateral_spread") return 65;
  if (kind == "confirmed_compromise") return 90;
  return 20;
}

std::string IncidentSignalLabel(std::string_view kind) {
  kind = TrimSpace(kind);
  if (kind == "port_scan") return "Port scan";
  if (kind == "denied_burst") return "Denied burst";
  if (kind == "lateral_spread") return "Lateral spread";
  if (kind == "confirmed_compromise") return "Confirmed compromise";
  return "Mesh signal";
}

bool IncidentEligibleForAutoAction(const Incident& incident) {
  if (NormalizeIncidentSeverity(incident.severity) != kIncidentThreat) return false;
  if (TrimSpace(incident.peer_id).empty()) return false;
  // Either flag is enough to refuse, so an attempt that did not succeed still rules out a second
  // one.
  if (incident.auto_action_attempted || incident.auto_actioned) return false;
  std::string status = NormalizeIncidentStatus(incident.status);
  // Narrower than IsActiveIncidentStatus: "actioned" and "quarantined" are active but not
  // eligible.
  return status == kIncidentOpen || status == kIncidentAcknowledged;
}

namespace {
// The result views the caller's text or a literal, so it must be used while the arguments are
// still alive.
std::string_view SubjectOf(std::string_view peer_id, std::string_view source_ip) {
  std::string_view s = TrimSpace(peer_id);
  if (s.empty()) s = TrimSpace(source_ip);
  if (s.empty()) s = "unknown source";
  return s;
}
}  // namespace

std::string IncidentTitle(std::string_view severity, std::string_view source_ip, std::string_view peer_id) {
  // SubjectOf takes the peer first, the reverse of this function's own parameters. Both are
  // string_views, so a swap would compile and silently prefer the address.
  std::string_view subject = SubjectOf(peer_id, source_ip);
  std::string s = NormalizeIncidentSeverity(severity);
  if (s == kIncidentThreat) return fmt::format("Threat activity from {}", subject);
  if (s == kIncidentDangerous) return fmt::format("Dangerous mesh activity from {}", subject);
  return fmt::format("Suspicious mesh activity from {}", subject);
}

std::string IncidentSummary(const IncidentSignal& signal) {
  return fmt::format("{} observed from {}", IncidentSignalLabel(signal.kind),
                     SubjectOf(signal.peer_id, signal.source_ip));
}

}  // namespace velnor::types
