/*
 * Judges nodes and setup keys against the authorities and the clock, then reports the result
 * either as a view or as events. Setters and heartbeats only store what they are given;
 * classification happens when a snapshot or an alert pass reads it, so a node can turn stale by
 * time alone. Both readers share ClassifyTrustNode and so agree on a node's state. Alert passes
 * also compare with what earlier passes left behind, which is how a lasting condition is reported
 * once and a returning one again.
 */
#include "trust/registry.h"

#include <algorithm>
#include <mutex>

#include "base/strings.h"

namespace velnor::trust {

namespace {

// Compared with whole days, so a key with 13 days 23 hours left counts as 13 and is inside the
// window, while 14 days 1 hour is outside.
constexpr int64_t kWarningDays = 14;
// The silence must exceed this; exactly five minutes is not yet a gap.
constexpr Duration kHeartbeatGap = Duration::Minutes(5);
constexpr Duration kPairCooldown = Duration::Hours(6);

bool Contains(const json::List<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Go's Duration.Round(time.Minute): halves away from zero.
Duration RoundToMinute(Duration d) {
  // 6m30s gives m = 6 and a remainder of 30 seconds, which doubled reaches a minute, so the result
  // is 7 minutes; 74m29s stays at 74. The remainder takes the sign of ns, hence the flip before
  // the comparison.
  constexpr int64_t kMinute = Duration::Minutes(1).count();
  int64_t ns = d.count();
  int64_t m = ns / kMinute;
  int64_t r = ns % kMinute;
  if (r < 0) r = -r;
  if (r * 2 >= kMinute) m += ns < 0 ? -1 : 1;
  return Duration::Minutes(m);
}

// Sort key for the node list of Snapshot: the lower the rank, the earlier the node, with current
// nodes last.
int StateRank(std::string_view state) {
  if (state == kStateStale) return 0;
  if (state == kStateGrace) return 1;
  if (state == kStateUnknown) return 2;
  return 3;
}

}  // namespace

SetupKeyHealth ProjectSetupKeyHealth(std::string_view id, std::string_view name, Time expires_at, Time revoked_at,
                                     Time now) {
  SetupKeyHealth h;
  h.id = std::string(id);
  h.name = std::string(name);
  // A revocation time equal to now or still ahead leaves the key unrevoked.
  h.revoked = !revoked_at.IsZero() && revoked_at.Before(now);
  if (!expires_at.IsZero()) {
    h.expires_at = expires_at.UTC().FormatRFC3339();
    // Division drops the fraction, so a key that expired 12 hours ago shows 0, the same as one
    // with 12 hours left; usable tells them apart.
    h.days_remaining = expires_at.Sub(now).WholeHours() / 24;
    h.usable = !h.revoked && expires_at.After(now);
    h.in_warning_window = h.usable && h.days_remaining < kWarningDays;
  } else {
    // A key that expired a full day ago also gets -1 from the division above, so test expires_at
    // to recognise a key without expiry.
    h.days_remaining = -1;
    h.usable = !h.revoked;
    h.in_warning_window = false;
  }
  return h;
}

std::string_view ClassifyTrustNode(const TrustNodeReport* entry, std::string_view current_ca_id,
                                   std::string_view prev_ca_id, Time prev_grace_until, Time now) {
  // Without a current id there is nothing to measure against; going on would call nodes stale
  // merely because no bundle lists an empty id.
  if (entry == nullptr || !entry->report || current_ca_id.empty()) return kStateUnknown;
  const types::TrustHealthReport& r = *entry->report;
  // Tested before the issuer, so a node whose certificate comes from the current CA is still stale
  // while its bundle lacks that CA.
  if (!Contains(r.bundle_ca_ids, current_ca_id)) return kStateStale;
  if (r.cert_issuer_id == current_ca_id) return kStateCurrent;
  // The empty check keeps a report with an empty issuer from matching an unset previous id and
  // passing as grace.
  if (!prev_ca_id.empty() && r.cert_issuer_id == prev_ca_id && now.Before(prev_grace_until)) return kStateGrace;
  return kStateStale;
}

types::MonitoringEvent NewTrustEvent(std::string_view type, std::string_view severity, std::string_view resource,
                                     std::string_view detail) {
  return types::NewMonitoringEvent(type, severity, "system", resource, detail);
}

TrustHealthRegistry::TrustHealthRegistry(const Clock* clock) : clock_(clock ? clock : &SystemClock()) {}

void TrustHealthRegistry::Ingest(std::string_view node_id, const types::TrustHealthReport* report,
                                 std::string_view node_name, std::string_view kind) {
  std::string id(TrimSpace(node_id));
  if (id.empty()) return;
  Time now = clock_->Now().UTC();
  std::unique_lock lock(mu_);
  // Creates the entry on a node's first heartbeat; later ones update it in place, which is what
  // lets an earlier name and kind survive.
  TrustNodeReport& e = reports_[id];
  e.node_id = id;
  if (!node_name.empty()) e.node_name = std::string(node_name);
  if (!kind.empty()) e.kind = std::string(kind);
  if (report) {
    e.report = *report;
  } else {
    // A heartbeat without a report makes the node unknown instead of leaving it judged by its old
    // report.
    e.report.reset();
  }
  e.seen_at = now;
}

void TrustHealthRegistry::SetCAState(std::string_view current_ca_id, std::string_view prev_ca_id,
                                     Time prev_grace_until, int64_t sshca_rotation_id) {
  // The ids and the grace end change under one lock, so no reader can pair a new current CA with
  // an old grace window.
  std::unique_lock lock(mu_);
  current_ca_id_ = std::string(TrimSpace(current_ca_id));
  prev_ca_id_ = std::string(TrimSpace(prev_ca_id));
  prev_grace_until_ = prev_grace_until;
  sshca_rotation_ = sshca_rotation_id;
}

void TrustHealthRegistry::SetSSHCAKeyID(std::string_view key_id) {
  std::unique_lock lock(mu_);
  sshca_key_id_ = std::string(TrimSpace(key_id));
}

void TrustHealthRegistry::SetEpochState(int64_t ca_rotation_seq, Time trust_remediation_until) {
  std::unique_lock lock(mu_);
  ca_rotation_seq_ = ca_rotation_seq;
  trust_remediation_until_ = trust_remediation_until;
}

void TrustHealthRegistry::SetSetupKeys(std::vector<SetupKeyHealth> keys) {
  std::unique_lock lock(mu_);
  // Assigning even an empty vector fills the optional, which switches on the setup-key checks of
  // EvaluateAlerts.
  setup_keys_ = std::move(keys);
}

TrustHealthResponse TrustHealthRegistry::Snapshot(
    const std::function<std::string(std::string_view node_id)>& agent_version) const {
  Time now = clock_->Now();
  std::shared_lock lock(mu_);
  TrustHealthResponse out;
  out.current_ca_id = current_ca_id_;
  out.prev_ca_id = prev_ca_id_;
  out.sshca_rotation_id = sshca_rotation_;
  out.sshca_key_id = sshca_key_id_;
  out.ca_rotation_seq = ca_rotation_seq_;
  if (!prev_grace_until_.IsZero()) out.prev_grace_until = prev_grace_until_.UTC().FormatRFC3339();
  if (!trust_remediation_until_.IsZero() && now.Before(trust_remediation_until_)) {
    out.trust_remediation_until = trust_remediation_until_.UTC().FormatRFC3339();
  }

  const std::vector<SetupKeyHealth> none;
  const std::vector<SetupKeyHealth>& keys = setup_keys_ ? *setup_keys_ : none;
  if (!keys.empty()) {
    out.setup_keys = keys;
    // Usable keys come first, then keys with an expiry, then the fewest days, then the name; keys
    // equal in all of these keep the order they were given in.
    std::stable_sort(out.setup_keys.begin(), out.setup_keys.end(), [](const SetupKeyHealth& a, const SetupKeyHealth& b) {
      if (a.usable != b.usable) return a.usable;
      bool ae = !a.expires_at.empty(), be = !b.expires_at.empty();
      if (ae != be) return ae;
      if (a.days_remaining != b.days_remaining) return a.days_remaining < b.days_remaining;
      return a.name < b.name;
    });
  }
  out.setup_keys_empty = keys.empty();
  bool never_expires = false;
  std::optional<int64_t> fewest;
  for (const auto& k : keys) {
    if (!k.usable) continue;
    // One usable key without expiry decides the result, -1, whatever the others have left.
    // Otherwise usable keys with 9 and 4 days give 4, and no usable key gives 0.
    if (k.expires_at.empty()) never_expires = true;
    else if (!fewest || k.days_remaining < *fewest) fewest = k.days_remaining;
  }
  out.setup_key_days_remaining = never_expires ? -1 : fewest.value_or(0);

  bool any_stale = false, any_moved = false;
  for (const auto& [id, e] : reports_) {
    std::string_view state = ClassifyTrustNode(&e, current_ca_id_, prev_ca_id_, prev_grace_until_, now);
    if (state == kStateCurrent) out.summary.current++;
    else if (state == kStateGrace) out.summary.grace++;
    else if (state == kStateStale) out.summary.stale++;
    else out.summary.unknown++;
    any_stale = any_stale || state == kStateStale;
    // Unknown nodes count neither way: they do not block convergence, but a mesh of nothing but
    // unknown nodes has not converged.
    any_moved = any_moved || state == kStateCurrent || state == kStateGrace;
    TrustHealthNode n;
    n.node_id = e.node_id;
    n.name = e.node_name;
    n.kind = e.kind;
    n.state = std::string(state);
    if (e.report) {
      n.cert_issuer_id = e.report->cert_issuer_id;
      n.bundle_has_current_ca = !current_ca_id_.empty() && Contains(e.report->bundle_ca_ids, current_ca_id_);
      n.sshca_pin_rotation_id = e.report->sshca_pin_rotation_id;
      // A pin newer than the known rotation counts as current; while the rotation is below 1, no
      // pin does.
      n.sshca_pin_current = sshca_rotation_ >= 1 && e.report->sshca_pin_rotation_id >= sshca_rotation_;
      if (!e.seen_at.IsZero()) n.reported_at = e.seen_at.UTC().FormatRFC3339();
    }
    // The callback must not call back into the registry, since this thread already holds mu_ and
    // the mutex is not recursive.
    if (agent_version) n.agent_version = agent_version(e.node_id);
    out.nodes.push_back(std::move(n));
  }
  out.converged = !any_stale && any_moved;
  std::sort(out.nodes.begin(), out.nodes.end(), [](const TrustHealthNode& a, const TrustHealthNode& b) {
    int ra = StateRank(a.state), rb = StateRank(b.state);
    if (ra != rb) return ra < rb;
    return a.node_id < b.node_id;
  });
  return out;
}

// The caller must hold mu_, shared or exclusive. A node that has not heartbeated, or gave no name,
// goes by its id.
std::string TrustHealthRegistry::NameLocked(const std::string& id) const {
  auto it = reports_.find(id);
  return it != reports_.end() && !it->second.node_name.empty() ? it->second.node_name : id;
}

// Conditions are tested and the memory of past alerts updated under one exclusive lock, so two
// concurrent calls cannot both report the same episode.
std::vector<types::MonitoringEvent> TrustHealthRegistry::EvaluateAlerts() {
  std::vector<types::MonitoringEvent> events;
  Time now = clock_->Now().UTC();
  std::unique_lock lock(mu_);

  // 1. Nodes left on retired trust material: once per distinct set.
  std::set<std::string> stale;
  for (const auto& [id, e] : reports_) {
    if (ClassifyTrustNode(&e, current_ca_id_, prev_ca_id_, prev_grace_until_, now) == kStateStale) stale.insert(id);
  }
  // Ids are compared, not names, so a rename raises nothing, while a set that shrinks from two
  // nodes to one is reported again.
  if (!stale.empty() && (!last_alert_stale_set_ || stale != *last_alert_stale_set_)) {
    std::vector<std::string> names;
    for (const auto& id : stale) names.push_back(NameLocked(id));
    std::sort(names.begin(), names.end());
    events.push_back(NewTrustEvent(kEventStaleNodes, types::kSeverityCritical, "mesh-trust",
                                   "Nodes holding retired-CA trust material: " + Join(names, ", ")));
  }
  // Stored even when empty, so that the same nodes going stale later count as a new set.
  last_alert_stale_set_ = std::move(stale);

  // 2. The grace window ended while nodes still hold the previous CA's
  // certificates.
  bool expired = !prev_grace_until_.IsZero() && now.After(prev_grace_until_);
  int64_t on_prev = 0;
  if (!prev_ca_id_.empty()) {
    for (const auto& [id, e] : reports_) {
      if (e.report && e.report->cert_issuer_id == prev_ca_id_) on_prev++;
    }
  }
  if (expired && on_prev > 0) {
    if (!last_grace_expiry_fired_) {
      events.push_back(NewTrustEvent(kEventGraceExpiry, types::kSeverityCritical, "mesh-trust",
                                     "CA grace window expired while nodes still hold previous-CA certificates"));
      last_grace_expiry_fired_ = true;
    }
  } else {
    // Rearmed as soon as either half of the condition ends: a new grace end lies ahead, or the
    // last node leaves the previous CA.
    last_grace_expiry_fired_ = false;
  }

  // 3. Silent nodes: once per silence.
  for (const auto& [id, e] : reports_) {
    Duration since = now.Sub(e.seen_at);
    if (since > kHeartbeatGap) {
      // insert reports true only for an id not yet in the set, so a continuing silence adds no
      // second event.
      if (gap_episodes_.insert(id).second) {
        std::string name = e.node_name.empty() ? id : e.node_name;
        events.push_back(NewTrustEvent(kEventHeartbeatGap, types::kSeverityWarning, id,
                                       "Trust reporting stopped: " + name + " has not heartbeated for " +
                                           RoundToMinute(since).String()));
      }
    } else {
      gap_episodes_.erase(id);
    }
  }

  // Skipped until a first list arrives; otherwise a fresh start would report that no key is
  // usable.
  if (setup_keys_) {
    // 4. Keys entering their warning window: once per stay in it.
    std::set<std::string> noted;
    bool any_usable = false;
    for (const auto& k : *setup_keys_) {
      any_usable = any_usable || k.usable;
      if (!k.usable || !k.in_warning_window) continue;
      noted.insert(k.id);
      if (!expiring_fired_.contains(k.id)) {
        events.push_back(NewTrustEvent(
            kEventSetupKeyExpiring, types::kSeverityWarning, k.id,
            fmt::format("Setup key {} expires in {} days — extend it or create a replacement before new-peer "
                        "enrollment breaks",
                        Quote(k.name), k.days_remaining)));
      }
    }
    // Holds just the keys in the window during this pass, so a key that left it is reported again
    // on its return.
    expiring_fired_ = std::move(noted);

    // 5. No usable key at all.
    if (!any_usable && !last_no_active_fired_) {
      events.push_back(NewTrustEvent(
          kEventNoActiveSetupKey, types::kSeverityCritical, "setup-keys",
          "No active setup keys: new-peer enrollment is impossible (extend or create one on the Setup keys page)"));
    }
    last_no_active_fired_ = !any_usable;
  }
  return events;
}

void TrustHealthRegistry::ObserveDirectPair(std::string_view a, std::string_view b,
                                            const std::function<bool(std::string_view, std::string_view)>& related,
                                            const std::function<void(const types::MonitoringEvent&)>& sink) {
  std::string x(TrimSpace(a)), y(TrimSpace(b));
  if (x.empty() || y.empty() || x == y || !sink) return;
  // Ordering the ids gives (a, b) and (b, a) one cooldown key and one argument order for related.
  const std::string& low = std::min(x, y);
  const std::string& high = std::max(x, y);
  std::string key = low + "|" + high;
  Time now = clock_->Now();
  {
    std::unique_lock lock(mu_);
    auto it = pair_cooldowns_.find(key);
    // At exactly six hours Before is false and the pair is tested again.
    if (it != pair_cooldowns_.end() && now.Before(it->second)) return;
    // Armed before the test: the test reads every team and rule.
    pair_cooldowns_[key] = now.Add(kPairCooldown);
  }
  if (related && related(low, high)) return;
  std::string low_name, high_name;
  {
    std::shared_lock lock(mu_);
    low_name = NameLocked(low);
    high_name = NameLocked(high);
  }
  sink(NewTrustEvent(kEventDirectPairNoPolicy, types::kSeverityWarning, key,
                     "Direct mesh connectivity with no ACL policy relationship: " + low_name + " ↔ " + high_name));
}

}  // namespace velnor::trust
