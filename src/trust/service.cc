/*
 * Keeps a trust registry in step with its sources and answers questions from it. A refresh copies
 * authority identities, rotation numbers and setup-key health from the inputs into the registry,
 * while heartbeats add what nodes report about themselves. The janitor pass and the HTTP route
 * both refresh before they read, so alerts and the served view are judged against the authorities
 * as they stand at that moment. The policy test at the top holds no state and works only on the
 * teams and rules passed to it.
 */
#include "trust/service.h"

#include <set>

#include "base/strings.h"
#include "core/pem.h"

namespace velnor::trust {

bool PairHasPolicyRelationship(const std::vector<types::Team>& teams, const std::vector<types::ACLRule>& rules,
                               std::string_view a, std::string_view b) {
  // A node may sit in several teams, so each side is a set and one matching team is enough.
  std::set<std::string, std::less<>> teams_a, teams_b;
  for (const auto& t : teams) {
    for (const auto& peer : t.peer_ids) {
      if (peer == a) teams_a.insert(t.id);
      if (peer == b) teams_b.insert(t.id);
    }
  }
  if (teams_a.empty() || teams_b.empty()) return false;
  auto any_in = [](const json::List<std::string>& groups, const std::set<std::string, std::less<>>& set) {
    for (const auto& g : groups) {
      if (set.contains(g)) return true;
    }
    return false;
  };
  for (const auto& r : rules) {
    if (!r.enabled) continue;
    if (any_in(r.source_groups, teams_a) && any_in(r.dest_groups, teams_b)) return true;
    if (r.bidirectional && any_in(r.source_groups, teams_b) && any_in(r.dest_groups, teams_a)) return true;
  }
  return false;
}

// Members initialise in declaration order, so clock_ must stay declared before registry_, which is
// built from it. A null clock falls back to the system clock.
TrustHealthService::TrustHealthService(TrustInputs inputs, const Clock* clock)
    : in_(std::move(inputs)), clock_(clock ? clock : &SystemClock()), registry_(clock_) {
  Refresh();
}

void TrustHealthService::Refresh() {
  Time now = clock_->Now();
  // Both are passed on even when empty, so a previous authority that is no longer handed out gets
  // replaced by "" at the next refresh.
  std::string current, prev;
  Time grace_until;
  if (in_.mesh_ca && in_.mesh_ca->ca()) {
    current = core::CAIdentityFromPEM(in_.mesh_ca->ca()->ca_cert_pem());
    // Only while the authority still hands the previous certificate out.
    if (auto bundle = in_.mesh_ca->GetCertRenewResponseWithPrev(); bundle && !bundle->ca_cert_prev.empty()) {
      prev = core::CAIdentityFromPEM(bundle->ca_cert_prev);
      grace_until = bundle->grace_until;
    }
  }
  bool stored = in_.store && in_.records;
  int64_t ssh_rotation = stored ? in_.records->GetSSHCARotationID(*in_.store) : 0;
  registry_.SetCAState(current, prev, grace_until, ssh_rotation);
  registry_.SetSSHCAKeyID(in_.sshca_key_id);
  // The authority state and SSH key id are already set by now because they do not depend on the
  // store.
  if (!stored) return;
  registry_.SetEpochState(in_.records->GetMeshCARotationSeq(*in_.store),
                          in_.records->TrustRemediationUntil(*in_.store));
  if (!in_.setup_keys) return;
  auto keys = in_.setup_keys();
  // No list and an empty list differ: nullopt leaves the registry's keys untouched, an empty
  // vector is handed over as a list with no keys.
  if (!keys) return;
  std::vector<SetupKeyHealth> health;
  health.reserve(keys->size());
  for (const auto& k : *keys) health.push_back(ProjectSetupKeyHealth(k.id, k.name, k.expires_at, k.revoked_at, now));
  registry_.SetSetupKeys(std::move(health));
}

// The id is trimmed for the lookup only; the registry gets it as passed. An unknown node is still
// ingested, with empty name and kind.
void TrustHealthService::IngestHeartbeat(std::string_view node_id, const types::TrustHealthReport* report) {
  std::string name, kind;
  if (in_.node_lookup) {
    if (auto node = in_.node_lookup(TrimSpace(node_id))) {
      name = node->name;
      kind = node->kind;
    }
  }
  registry_.Ingest(node_id, report, name, kind);
}

void TrustHealthService::IngestHeartbeat(std::string_view node_id, const types::TrustHealthReport* report,
                                         std::string_view name, std::string_view kind) {
  registry_.Ingest(node_id, report, name, kind);
}

void TrustHealthService::ObserveMeshRoute(std::string_view node_id, std::string_view path, std::string_view peer_id,
                                          const std::function<void(const types::MonitoringEvent&)>& record) {
  if (path != "direct" || TrimSpace(peer_id).empty()) return;
  // Without a relation test nothing can be judged unrelated.
  auto related = in_.related ? in_.related : [](std::string_view, std::string_view) { return true; };
  registry_.ObserveDirectPair(node_id, peer_id, related, record);
}

void TrustHealthService::RunJanitorPass(const std::function<void(const types::MonitoringEvent&)>& record) {
  Refresh();
  std::vector<types::MonitoringEvent> events = registry_.EvaluateAlerts();
  // Evaluation has already run, so a null record only discards the events.
  if (!record) return;
  for (const auto& e : events) record(e);
}

void TrustHealthService::HandleTrustHealth(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "GET") {
    core::http::Error(w, "Method not allowed", 405);
    return;
  }
  Refresh();
  std::function<std::string(std::string_view)> version;
  if (in_.node_lookup) {
    version = [this](std::string_view id) {
      auto node = in_.node_lookup(id);
      return node ? node->agent_version : std::string();
    };
  }
  auto body = json::Encode(registry_.Snapshot(version));
  // The whole body is encoded before anything is written, so a failure can still be answered with
  // a clean 500.
  if (!body) {
    if (in_.logger) in_.logger->Error("trust_health_encode_error", {{"error", body.error()}});
    core::http::Error(w, "internal server error", 500);
    return;
  }
  core::http::WriteJSONText(w, 200, *body);
}

}  // namespace velnor::trust
