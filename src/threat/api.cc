/*
 * Serves the HTTP endpoints through which nodes report mesh traffic and the remediation policy is
 * read and changed. A report is first bound to the node of its token, then charged to that node's
 * rate limit, then processed: the detector turns it into threat events, each is stored as an
 * incident signal, and a grave enough one may quarantine the peer. Planning takes its settings
 * from RemediationPolicyCache, which the settings endpoint also updates, so a stored change
 * applies from the next event on. The binding has to come first, because the limiter is keyed by
 * the node id it yields.
 */
#include "threat/api.h"

#include <fmt/format.h>

#include "auth/identity.h"
#include "base/strings.h"
#include "core/http_json.h"
#include "store/hybrid_store.h"
#include "store/parts/mesh_incidents_ops.h"
#include "store/parts/nodes_ops.h"
#include "types/ip.h"

namespace velnor::threat {

using core::http::Request;
using core::http::ResponseWriter;

// ------------------------------------------------------------ policy cache

types::RemediationPolicySettings RemediationPolicyCache::Get() {
  // The store is read with mu_ released, so a slow read holds up no other caller. The generation
  // tells whether a Put came in between: if it was 3 before the read and is 4 after, the loaded
  // record may be old and is not cached. A failed read yields the defaults without caching them,
  // so the next call tries the store again.
  uint64_t generation = 0;
  {
    MutexLock lock(mu_);
    if (cached_) return *cached_;
    generation = generation_;
  }
  if (!store_) return types::DefaultRemediationPolicySettings();
  auto loaded = store::LoadRemediationPolicySettings(*store_);
  if (!loaded) return types::DefaultRemediationPolicySettings();
  MutexLock lock(mu_);
  // A PUT that finished meanwhile has the newer record.
  if (generation_ == generation && !cached_) cached_ = *loaded;
  // Prefers what another thread cached in the meantime over the record loaded here.
  return cached_ ? *cached_ : *loaded;
}

Result<types::RemediationPolicySettings> RemediationPolicyCache::Put(const types::RemediationPolicySettings& s) {
  if (!store_) return Fail("store unavailable");
  // Held across the store write and the cache update, so that two Puts cannot store in one order
  // and cache in the other. Get does not take this lock and goes on answering from the cache
  // during the write. Where both are held, put_mu_ is taken before mu_.
  MutexLock order(put_mu_);
  // On an error this returns at once, with the cache and the generation as they were.
  VELNOR_ASSIGN_OR_RETURN(types::RemediationPolicySettings stored, store::UpdateRemediationPolicySettings(*store_, s));
  MutexLock lock(mu_);
  cached_ = stored;
  // Makes a Get that began its load before this point discard what it read.
  generation_++;
  return stored;
}

// ------------------------------------------------------------ helpers

namespace {

struct ObserveBatchRequest {
  json::List<MeshTrafficObservation> observations;
};
VELNOR_JSON(ObserveBatchRequest, F("observations", &ObserveBatchRequest::observations))

struct ObserveBatchResult {
  int64_t index = 0;
  json::List<MeshThreatEvent> events;  // null for a failed item
  std::string error;
};
VELNOR_JSON(ObserveBatchResult,
            F("index", &ObserveBatchResult::index),
            F("events", &ObserveBatchResult::events),
            F("error", &ObserveBatchResult::error, kOmitEmpty))

struct ObserveBatchResponse {
  json::List<ObserveBatchResult> results = json::List<ObserveBatchResult>::Empty();
};
VELNOR_JSON(ObserveBatchResponse, F("results", &ObserveBatchResponse::results))

constexpr std::string_view kTooMany = "Too many mesh observations from this node";
constexpr std::string_view kMeshIPRequired = "observation must include the authenticated node mesh IP";

// Encodes before anything is written, so a failure can still be answered with a 500.
template <typename T>
void SendJSON(ResponseWriter& w, const T& v) {
  auto body = json::Encode(v);
  if (!body) return core::http::Error(w, "Internal server error", 500);
  core::http::WriteJSONText(w, 200, *body);
}

// The body when it fits in limit bytes; nullopt when it is longer.
std::optional<std::string> ReadBounded(Request& r, int64_t limit) {
  // One byte beyond the limit is enough to tell a body of exactly limit bytes, which is accepted,
  // from a longer one.
  std::string body = core::httpjson::ReadBodyPrefix(r.body.get(), limit + 1);
  if (static_cast<int64_t>(body.size()) > limit) return std::nullopt;
  return body;
}

// Either end will do: a node may report flows it sent as well as flows it received.
bool References(const MeshTrafficObservation& obs, std::string_view ip) {
  return MeshIPMatches(obs.source_ip, ip) || MeshIPMatches(obs.dest_ip, ip);
}

// The shared answer for a store that cannot be used; Retry-After asks the client to wait 5
// seconds.
void StoreUnavailable(ResponseWriter& w) {
  w.header().Set("Retry-After", "5");
  core::http::Error(w, "Store unavailable", 503);
}

}  // namespace

// Compares parsed addresses, so that different spellings of one IPv6 address are equal. If either
// side does not parse, the trimmed texts must be identical. An empty side matches nothing, not
// even another empty one, so a missing address cannot pass for a node's own.
bool MeshIPMatches(std::string_view left, std::string_view right) {
  left = TrimSpace(left);
  right = TrimSpace(right);
  if (left.empty() || right.empty()) return false;
  auto a = types::IP::Parse(left);
  auto b = types::IP::Parse(right);
  if (!a || !b) return left == right;
  return *a == *b;
}

void ObservationAPI::LogError(std::string_view event, core::LogFields fields) const {
  if (d_.logger) d_.logger->Error(event, fields);
}

// ------------------------------------------------------------ binding

ObservationAPI::Binding ObservationAPI::Bind(const Request& r, MeshTrafficObservation& obs) const {
  // Ties the observation to the node of the token. Status 0 means accepted; otherwise status and
  // error hold the refusal, and node_id stays empty. On success obs.node_id has been overwritten
  // with the token's node, so later steps need not consult what the client wrote.
  Binding b;
  auto refuse = [&b](int status, std::string_view text) {
    b.status = status;
    b.error = std::string(text);
    return b;
  };
  auth::NodeIdentity who = auth::NodeIDFromContext(r.context());
  if (!who.present) return refuse(403, "node token required for mesh observation reporting");
  if (!who.valid || who.node_id.empty()) return refuse(403, "invalid node token");
  // A view into obs.node_id, so it must not be used once that field is assigned below.
  std::string_view reported = TrimSpace(obs.node_id);
  if (!reported.empty() && reported != who.node_id) return refuse(403, "token not authorized for reported node_id");
  obs.node_id = who.node_id;
  // Without a store there is no address to compare with, and own stays empty.
  if (d_.store) {
    auto node = store::GetNode(*d_.store, who.node_id);
    // Two different outcomes: a failed read is a 503 that may pass, while a read that finds no
    // such node is a 403.
    if (!node) return refuse(503, "Store unavailable");
    if (!*node) return refuse(403, "authenticated node not found");
    std::string_view v4 = TrimSpace((*node)->mesh_ip);
    // A node without a mesh IPv4 address is held to its IPv6 one: skipping
    // the check would let it report flows between any two other peers.
    std::string_view own = v4.empty() ? TrimSpace((*node)->mesh_ipv6) : v4;
    if (own.empty() || !References(obs, own)) return refuse(403, kMeshIPRequired);
    // Copied, as the view refers to the node record, which ends with this block.
    b.own = std::string(own);
  }
  b.node_id = who.node_id;
  return b;
}

// Checks a further observation of a batch against the identity and address that Bind found for the
// first one. This costs no store read, so a batch looks its node up once, and the only refusal
// possible here is a 403.
ObservationAPI::Binding ObservationAPI::Rebind(const Binding& bound, MeshTrafficObservation& obs) const {
  Binding b;
  auto refuse = [&b](int status, std::string_view text) {
    b.status = status;
    b.error = std::string(text);
    return b;
  };
  std::string_view reported = TrimSpace(obs.node_id);
  if (!reported.empty() && reported != bound.node_id) return refuse(403, "token not authorized for reported node_id");
  obs.node_id = bound.node_id;
  if (d_.store && !References(obs, bound.own)) return refuse(403, kMeshIPRequired);
  b.node_id = bound.node_id;
  b.own = bound.own;
  return b;
}

// ------------------------------------------------------------ processing

Result<types::Incident> ObservationAPI::AutoQuarantine(const types::Incident& incident, const MeshThreatEvent& ev,
                                                       const types::RemediationPlan& plan) const {
  // Carries out the planned action first and records its outcome afterwards. The action record is
  // filled in as a success and corrected if the execution fails, so the incident's history shows
  // failed attempts too.
  Time now = d_.clock->Now().UTC();
  types::IncidentAction action;
  action.incident_id = incident.id;
  action.action = plan.action;
  action.status = std::string(types::kActionExecuted);
  action.actor = std::string(kMeshFirewallActor);
  action.reason = "mesh_" + ev.kind;
  action.created_at = now;
  action.executed_at = now;
  action.evidence = json::Map<std::string>{};
  action.evidence["correlation_id"] = ev.id;
  action.evidence["confidence"] = plan.confidence;
  action.evidence["suggested_duration_seconds"] = std::to_string(plan.duration_seconds);

  types::RemediationRequest req;
  req.source_domain = "mesh_firewall";
  req.action = plan.action;
  req.subject = {incident.source_ip, incident.peer_id, incident.node_id};
  req.duration_seconds = plan.duration_seconds;
  req.confidence = plan.confidence;
  req.reason = action.reason;
  req.correlation_id = ev.id;
  // A missing executor is handled like a failed execution, so the attempt is still recorded, with
  // this text as its error.
  Status done = d_.execute ? d_.execute(req, kMeshFirewallActor) : Status(Fail("firewall service is not available"));
  std::string status = std::string(types::kIncidentQuarantined);
  if (!done) {
    action.status = std::string(types::kActionFailed);
    action.error = done.error().message();
    // Back to the zero time, since nothing was executed.
    action.executed_at = Time();
    action.evidence["error"] = action.error;
    status = std::string(types::kIncidentOpen);
  }
  if (!d_.store) return Fail("store unavailable");
  auto recorded = store::RecordMeshIncidentAction(*d_.store, action, status, true, done.has_value());
  if (!recorded) {
    if (!done) {
      // Both steps failed: the execution error stays the main one, and the recording error is
      // added as context.
      return Fail(Wrap(done.error(), fmt::format("additionally failed to record action: {}", recorded.error().message())));
    }
    return Fail(recorded.error());
  }
  // Recording a failed attempt does not make it a success; the caller must not report the action
  // as executed.
  if (!done) return Fail(done.error());
  return recorded->incident;
}

// Runs one bound observation through detection, planning, recording and possibly quarantine.
// Traffic that is not between mesh peers gives an empty list, not an error. If a signal cannot be
// stored the whole call fails, although signals of earlier events from the same observation are
// already recorded.
Result<std::vector<MeshThreatEvent>> ObservationAPI::Process(const MeshTrafficObservation& obs) const {
  std::vector<MeshThreatEvent> out;
  if (!IsMeshPeerObservation(obs)) return out;
  std::vector<MeshThreatEvent> events = d_.detector->Observe(obs);
  for (MeshThreatEvent& ev : events) {
    std::string peer_id;
    if (d_.store) {
      // A failed lookup leaves peer_id empty, just as an unknown address does. The plan is then
      // made for an unknown peer, and no automatic quarantine follows.
      if (auto id = store::FindNodeIDByMeshIP(*d_.store, ev.source_ip)) peer_id = std::move(*id);
    }
    // Read anew for each event, so a policy change takes effect even between two events of one
    // observation.
    types::RemediationPolicySettings settings =
        d_.policy ? d_.policy->Get() : types::DefaultRemediationPolicySettings();
    types::RemediationPlan plan =
        types::PlanMeshThreatRemediationWithSettings(settings, ev.kind, ev.severity, !peer_id.empty());

    // Used twice: copied into the signal here, and into the security event below, which adds the
    // incident's details.
    std::map<std::string, std::string> evidence = {
        {"count", std::to_string(ev.count)},
        {"unique_ports", std::to_string(ev.unique_ports)},
        {"unique_targets", std::to_string(ev.unique_targets)},
        {"unique_policies", std::to_string(ev.unique_policies)},
        {"unique_contexts", std::to_string(ev.unique_contexts)},
        {"confidence", plan.confidence},
        {"suggested_duration_seconds", std::to_string(plan.duration_seconds)},
    };
    types::IncidentSignal signal;
    signal.event_id = ev.id;
    signal.node_id = ev.node_id;
    signal.source_ip = ev.source_ip;
    signal.kind = ev.kind;
    signal.severity = ev.severity;
    signal.count = ev.count;
    signal.unique_ports = ev.unique_ports;
    signal.unique_targets = ev.unique_targets;
    signal.unique_policies = ev.unique_policies;
    signal.unique_contexts = ev.unique_contexts;
    signal.peer_id = peer_id;
    signal.confidence = plan.confidence;
    signal.suggested_action = plan.action;
    signal.suggested_duration_seconds = plan.duration_seconds;
    signal.score_delta = types::IncidentSignalScore(ev.kind);
    signal.evidence = json::Map<std::string>{};
    for (const auto& [k, v] : evidence) signal.evidence[k] = v;
    signal.observed_at = ev.triggered_at;

    // A missing store counts as a failed write, because an event must not be reported without its
    // incident.
    Result<store::RecordedSignal> recorded =
        d_.store ? store::RecordMeshIncidentSignal(*d_.store, signal) : Result<store::RecordedSignal>(Fail("store unavailable"));
    if (!recorded) {
      LogError("mesh_incident_persist_failed",
               {{"event_id", ev.id}, {"source", ev.source_ip}, {"error", recorded.error().message()}});
      return Fail(Wrap(recorded.error(), "persist mesh incident"));
    }
    const types::Incident& incident = recorded->incident;
    // Set only now, since the incident id comes from the recorded signal.
    ev.incident_id = incident.id;
    ev.confidence = plan.confidence;
    ev.suggested_duration_seconds = plan.duration_seconds;

    std::string executed;
    // All three must hold: the plan asks for quarantine, the source address belongs to a known
    // node, and the incident qualifies for automatic action.
    if (plan.action == "quarantine_peer" && !peer_id.empty() && types::IncidentEligibleForAutoAction(incident)) {
      if (auto q = AutoQuarantine(incident, ev, plan)) {
        executed = "quarantine_peer";
      } else {
        // A failed quarantine is logged and processing goes on. The incident is already stored,
        // and the event is still reported, with an empty executed action.
        LogError("mesh_incident_auto_quarantine_failed", {{"incident_id", incident.id},
                                                          {"peer_id", incident.peer_id},
                                                          {"source_ip", incident.source_ip},
                                                          {"error", q.error().message()}});
      }
    }

    SecurityEvent se;
    se.id = ev.id;
    se.domain = "mesh_firewall";
    se.kind = ev.kind;
    se.severity = ev.severity;
    se.summary = fmt::format("{} from {}", ev.kind, ev.source_ip);
    se.subject = {ev.source_ip, peer_id, ev.node_id};
    se.evidence = evidence;
    // These four describe the incident as it stood when the signal was recorded, before any
    // quarantine.
    se.evidence["incident_id"] = incident.id;
    se.evidence["incident_severity"] = incident.severity;
    se.evidence["incident_status"] = incident.status;
    se.evidence["incident_score"] = std::to_string(incident.score);
    se.suggested_action = plan.action;
    se.executed_action = executed;
    se.timestamp = ev.triggered_at;
    if (d_.record) d_.record(se, kMeshFirewallActor);
    // Must stay the last use of ev, which is moved from here.
    out.push_back(std::move(ev));
  }
  return out;
}

// ------------------------------------------------------------ handlers

void ObservationAPI::Observe(ResponseWriter& w, Request& r) const {
  // Checks run from cheap to costly: method, size and form of the body, identity, rate limit, and
  // then the processing that writes to the store.
  if (r.method != "POST") return core::http::Error(w, "Method not allowed", 405);
  // A single flow is small; a longer body is refused, never truncated.
  auto body = ReadBounded(r, kObserveBodyLimit);
  MeshTrafficObservation obs;
  if (!body || !json::Decode(*body, obs)) return core::http::Error(w, "Invalid request body", 400);
  if (TrimSpace(obs.source_ip).empty()) return core::http::Error(w, "Missing source_ip", 400);
  Binding b = Bind(r, obs);
  // Handled apart from the other refusals so that the reply carries Retry-After.
  if (b.status == 503) return StoreUnavailable(w);
  if (b.status != 0) return core::http::Error(w, b.error, b.status);
  // Comes after the binding, so the allowance used is that of the authenticated node, and a
  // refused report uses none.
  if (!d_.limiter->Allow(b.node_id)) return core::http::Error(w, kTooMany, 429);
  auto events = Process(obs);
  if (!events) {
    w.header().Set("Retry-After", "5");
    return core::http::Error(w, "Failed to persist mesh incident", 503);
  }
  SendJSON(w, json::List<MeshThreatEvent>(std::move(*events)));
}

// Handles many observations of one node under a single binding and a single rate check. Problems
// with the request as a whole get an error status; those of a later item are put in its own
// result, and the reply is still a 200.
void ObservationAPI::ObserveBatch(ResponseWriter& w, Request& r) const {
  if (r.method != "POST") return core::http::Error(w, "Method not allowed", 405);
  auto body = ReadBounded(r, kObserveBatchBodyLimit);
  ObserveBatchRequest req;
  if (!body || !json::Decode(*body, req)) return core::http::Error(w, "Invalid request body", 400);
  if (req.observations.empty()) return core::http::Error(w, "Missing observations", 400);
  if (req.observations.size() > kObserveBatchMaxSize) {
    return core::http::Error(w, "Too many observations in batch", 400);
  }
  // The first observation stands for the whole batch: if it is refused, no item is processed.
  Binding first = Bind(r, req.observations[0]);
  if (first.status == 503) return StoreUnavailable(w);
  if (first.status != 0) return core::http::Error(w, first.error, first.status);
  // Charges the full batch at once, including items that Rebind may refuse later. A batch of 20
  // asks for 20, and a refusal turns all of them away.
  if (!d_.limiter->AllowN(first.node_id, static_cast<int64_t>(req.observations.size()))) {
    return core::http::Error(w, kTooMany, 429);
  }
  ObserveBatchResponse resp;
  for (size_t i = 0; i < req.observations.size(); ++i) {
    ObserveBatchResult item;
    item.index = static_cast<int64_t>(i);
    MeshTrafficObservation& obs = req.observations[i];
    // Item 0 was already bound above.
    if (i > 0) {
      Binding b = Rebind(first, obs);
      if (b.status != 0) {
        // The events stay null, which sets a refused item apart from one that was processed and
        // raised no event.
        item.error = b.error;
        resp.results.push_back(std::move(item));
        continue;
      }
    }
    auto events = Process(obs);
    if (!events) {
      // The store's own text went to the log.
      item.error = "Failed to persist mesh incident";
    } else {
      item.events = json::List<MeshThreatEvent>(std::move(*events));
    }
    resp.results.push_back(std::move(item));
  }
  SendJSON(w, resp);
}

// GET returns the policy in force and PUT replaces it, answering with the record as stored. Both
// need the store and the cache, which are checked before the method.
void ObservationAPI::RemediationSettings(ResponseWriter& w, Request& r) const {
  if (!d_.store || !d_.policy) return StoreUnavailable(w);
  auto send = [&w](const types::RemediationPolicySettings& s) {
    std::string text = types::SerializeRemediationPolicySettings(s);
    text += '\n';
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(text);
  };
  if (r.method == "GET") return send(d_.policy->Get());
  if (r.method != "PUT") return core::http::Error(w, "Method not allowed", 405);
  auto body = ReadBounded(r, kObserveBodyLimit);
  if (!body || TrimSpace(*body).empty()) return core::http::Error(w, "Invalid request body", 400);
  auto decoded = types::ParseRemediationPolicySettingsJSON(*body);
  if (!decoded) return core::http::Error(w, "Invalid request body", 400);
  // Has to be read before Put, which replaces the cached record; the summary below compares the
  // two.
  types::RemediationPolicySettings previous = d_.policy->Get();
  auto current = d_.policy->Put(*decoded);
  if (!current) {
    // The record was not stored: no success, and no change to announce.
    LogError("failed_to_update_remediation_policy_settings", {{"error", current.error().message()}});
    return core::http::Error(w, "Failed to update remediation policy", 500);
  }
  // Compares with what the store returned, not with what the client sent. An empty summary means
  // there is no change to announce, so a PUT of the same settings adds no event.
  std::string summary = types::RemediationPolicyChangeSummary(previous, *current);
  if (!summary.empty() && d_.add_event) {
    d_.add_event(types::NewMonitoringEvent("security.remediation_policy_updated", "info", auth::SessionUserID(r),
                                           "security-remediation-policy", summary));
  }
  send(*current);
}

}  // namespace velnor::threat
