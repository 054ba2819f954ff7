/*
 * Turns single mesh flows into threat events by counting denials, distinct ports and distinct
 * destinations per source address. Observe normalises the flow's time, sweeps a few idle sources
 * away, finds or adds the source, cuts its old seconds, records the flow and, if it was denied,
 * holds the counts against the thresholds. Sources live in numbered slots found through index_,
 * and freed slots are reused, so the sweep and Snapshot can walk them by number. Counting windows
 * follow the flow's own time, while idleness and the summary follow the clock.
 */
#include "threat/detector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "types/addressing.h"
#include "types/ip.h"

namespace velnor::threat {
namespace {

constexpr Duration kMaxFutureSkew = Duration::Minutes(2);
constexpr Duration kMaxPastSkew = Duration::Minutes(15);
// Must stay at least as long as kCountSeconds and kPortSeconds: Retain drops buckets at this age,
// so a longer counting window would miss flows.
constexpr int64_t kWindowSeconds = 300;
constexpr int64_t kCountSeconds = 60;
constexpr int64_t kPortSeconds = 120;
// A source whose cooldowns are all older than this is an unknown one.
constexpr Duration kIdleCooldown = Duration::Seconds(1800);
// Sources looked at for dropping per Observe, and when room is needed.
constexpr size_t kSweepPerObserve = 2;
constexpr size_t kSweepForRoom = 64;
// Sources summarised per hold of the mutex.
constexpr size_t kSnapshotChunk = 32;

// What the last-seen map tracks; the first two count denied flows only.
enum Key : uint8_t { kDeniedPortKey, kDeniedTargetKey, kPortKey, kTargetKey, kPolicyKey, kContextKey, kKeyKinds };

// Snapshot matches the action texts "quarantine_peer" and "temporary_block", so an action renamed
// here alone would drop out of the summary's totals.
struct KindInfo {
  std::string_view kind, severity, action;
};
constexpr KindInfo kBurstInfo{kDeniedBurst, "medium", "notify"};
constexpr KindInfo kScanInfo{kPortScan, "high", "temporary_block"};
constexpr KindInfo kSpreadInfo{kLateralSpread, "high", "temporary_block"};
constexpr KindInfo kConfirmedInfo{kConfirmedCompromise, "critical", "quarantine_peer"};

}  // namespace

// One source address. Buckets are the seconds that hold flows, ascending;
// `last` maps a tagged key to the latest second it was seen in (among the
// retained flows), and each bucket counts the keys whose latest second it
// is, listing them so they can be dropped with it.
struct MeshThreatDetector::Source {
  struct Bucket {
    int64_t sec = 0;
    uint32_t denied = 0;
    uint32_t allowed = 0;
    // A key counts in one bucket at a time, so summing this over buckets gives distinct keys
    // without building a set.
    std::array<uint32_t, kKeyKinds> latest{};
    std::vector<std::string> keys;  // may hold keys that moved on since
  };
  std::string address;
  std::deque<Bucket> buckets;
  std::unordered_map<std::string, int64_t> last;
  std::array<int64_t, kKeyKinds> keys_of_kind{};
  Time last_burst, last_scan, last_spread, last_confirmed;

  // Keeps the buckets in the order Find's binary search needs. A late flow is inserted in the
  // middle, which invalidates references into the deque, so no Bucket& may be held across another
  // At.
  Bucket& At(int64_t sec) {
    if (buckets.empty() || buckets.back().sec < sec) {
      buckets.emplace_back().sec = sec;
      return buckets.back();
    }
    auto it = Find(sec);
    if (it != buckets.end() && it->sec == sec) return *it;
    Bucket b;
    b.sec = sec;
    return *buckets.insert(it, std::move(b));
  }
  std::deque<Bucket>::iterator Find(int64_t sec) {
    return std::lower_bound(buckets.begin(), buckets.end(), sec,
                            [](const Bucket& b, int64_t s) { return b.sec < s; });
  }

  // Drops the buckets of seconds at or before cutoff with their keys.
  void Retain(int64_t cutoff) {
    while (!buckets.empty() && buckets.front().sec <= cutoff) {
      Bucket& b = buckets.front();
      for (const std::string& key : b.keys) {
        auto it = last.find(key);
        // A key seen again has moved to a later bucket but is still listed here. A port seen at
        // seconds 10 and 50 survives the drop of bucket 10 and goes with bucket 50.
        if (it != last.end() && it->second == b.sec) {
          keys_of_kind[static_cast<uint8_t>(key[0])]--;
          last.erase(it);
        }
      }
      buckets.pop_front();
    }
  }

  // Moves the key's one count to the newest second it was seen in. The leading kind byte lets one
  // map hold port 22 both as a port and as a denied port, and tells Retain which total to lower.
  void See(Key kind, std::string_view text, Bucket& b) {
    std::string key;
    key.reserve(text.size() + 1);
    key.push_back(static_cast<char>(kind));
    key.append(text);
    auto [it, added] = last.try_emplace(key, b.sec);
    if (added) {
      keys_of_kind[kind]++;
    } else {
      // The key already counts at this second or a newer one. Returning here also keeps a bucket
      // from listing the same key twice.
      if (it->second >= b.sec) return;
      auto old = Find(it->second);
      if (old != buckets.end() && old->sec == it->second) old->latest[kind]--;
      it->second = b.sec;
    }
    b.latest[kind]++;
    b.keys.push_back(std::move(key));
  }

  // Denials in seconds after from, and keys of kind last seen after from.
  int64_t DeniedAfter(int64_t from) const {
    int64_t n = 0;
    for (auto it = buckets.rbegin(); it != buckets.rend() && it->sec > from; ++it) n += it->denied;
    return n;
  }
  int64_t KeysAfter(Key kind, int64_t from) const {
    int64_t n = 0;
    for (auto it = buckets.rbegin(); it != buckets.rend() && it->sec > from; ++it) n += it->latest[kind];
    return n;
  }

  // Nothing in the window before now and no cooldown that still matters:
  // the source behaves exactly as one never seen.
  bool Idle(Time now) const {
    if (!buckets.empty() && buckets.back().sec > now.Unix() - kWindowSeconds) return false;
    for (const Time& t : {last_burst, last_scan, last_spread, last_confirmed}) {
      // At exactly 1800 s the confirmed compromise cooldown still blocks, as Observe asks for more
      // than that, so the source has to be kept at that age.
      if (!t.IsZero() && now.Sub(t) <= kIdleCooldown) return false;
    }
    return true;
  }
};

Time MeshTrafficObservation::timestamp(Time now) const {
  if (!observed_at.IsZero()) return observed_at;
  if (!denied_at.IsZero()) return denied_at;
  return now;
}

bool IsMeshIPString(std::string_view text) {
  auto ip = types::IP::Parse(text);
  if (!ip) return false;
  if (ip->Is4()) return types::ParseMeshIP(ip->String()).has_value();
  return types::IsMeshIPv6(ip);
}

bool IsMeshPeerObservation(const MeshTrafficObservation& obs) {
  return IsMeshIPString(obs.source_ip) && IsMeshIPString(obs.dest_ip);
}

bool ObservationTimestampOutsideSkew(Time ts, Time now) {
  return ts.After(now.Add(kMaxFutureSkew)) || ts.Before(now.Add(-kMaxPastSkew));
}

// A set observed_at decides alone. For a denied flow with observed_at 20 minutes and denied_at 1
// minute behind, observed_at becomes now and denied_at stays as it was.
void NormalizeObservationTimestamp(MeshTrafficObservation& obs, Time now) {
  Time candidate = obs.observed_at.IsZero() ? obs.denied_at : obs.observed_at;
  if (candidate.IsZero() || ObservationTimestampOutsideSkew(candidate, now)) candidate = now;
  obs.observed_at = candidate;
  if (obs.allowed) {
    obs.denied_at = Time();
  } else if (obs.denied_at.IsZero() || ObservationTimestampOutsideSkew(obs.denied_at, now)) {
    obs.denied_at = obs.observed_at;
  }
}

MeshThreatDetector::MeshThreatDetector(const Clock* clock, size_t max_sources)
    : clock_(clock), max_sources_(max_sources == 0 ? 1 : max_sources) {}

// Defined here because destroying slots_ needs the full Source type, which the header only
// declares.
MeshThreatDetector::~MeshThreatDetector() = default;

size_t MeshThreatDetector::SourceCount() const {
  MutexLock lock(mu_);
  return index_.size();
}

void MeshThreatDetector::DropLocked(uint32_t slot) {
  // Has to come before the reset, since the address used as the key belongs to the source being
  // destroyed.
  index_.erase(slots_[slot]->address);
  slots_[slot].reset();
  free_.push_back(slot);
}

// Goes round the slots from where the last sweep stopped. Empty slots use up the budget too, which
// bounds the work done under the mutex.
void MeshThreatDetector::SweepIdleLocked(Time now, size_t slots) {
  for (size_t i = 0; i < slots && !slots_.empty(); i++) {
    if (sweep_cursor_ >= slots_.size()) sweep_cursor_ = 0;
    uint32_t slot = static_cast<uint32_t>(sweep_cursor_++);
    if (slots_[slot] && slots_[slot]->Idle(now)) DropLocked(slot);
  }
}

MeshThreatDetector::Source* MeshThreatDetector::FindOrAddLocked(const std::string& source, Time now) {
  if (auto it = index_.find(source); it != index_.end()) return slots_[it->second].get();
  if (index_.size() >= max_sources_) {
    SweepIdleLocked(now, kSweepForRoom);
    if (index_.size() >= max_sources_) return nullptr;
  }
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    // slots_ grows but never shrinks, so the numbers in index_ stay valid and Snapshot can go on
    // by number after letting go of the mutex.
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[slot] = std::make_unique<Source>();
  slots_[slot]->address = source;
  index_.emplace(source, slot);
  return slots_[slot].get();
}

std::vector<MeshThreatEvent> MeshThreatDetector::Observe(MeshTrafficObservation obs) {
  if (obs.source_ip.empty() || !IsMeshPeerObservation(obs)) return {};
  const Time now = clock_->Now().UTC();
  NormalizeObservationTimestamp(obs, now);
  const Time at = obs.observed_at;
  const int64_t sec = at.Unix();

  MutexLock lock(mu_);
  // Done before the lookup, as a sweep after it could drop the very source s points to.
  SweepIdleLocked(now, kSweepPerObserve);
  Source* s = FindOrAddLocked(obs.source_ip, now);
  if (s == nullptr) return {};

  // The cutoff lies 300 s before this flow, so the flow's own bucket is never cut. b stays valid
  // to the end because none of the calls after At adds or drops a bucket.
  s->Retain(sec - kWindowSeconds);
  Source::Bucket& b = s->At(sec);
  if (obs.allowed) {
    b.allowed++;
  } else {
    b.denied++;
  }
  std::string port = obs.port > 0 ? std::to_string(obs.port) : std::string();
  if (!port.empty()) s->See(kPortKey, port, b);
  if (!obs.dest_ip.empty()) s->See(kTargetKey, obs.dest_ip, b);
  if (!obs.policy_id.empty()) s->See(kPolicyKey, obs.policy_id, b);
  if (!obs.context_id.empty()) s->See(kContextKey, obs.context_id, b);
  if (obs.allowed) return {};
  if (!port.empty()) s->See(kDeniedPortKey, port, b);
  if (!obs.dest_ip.empty()) s->See(kDeniedTargetKey, obs.dest_ip, b);

  // The start second is left out: for a newest flow at second 100, the denials of seconds 41 to
  // 100 count, which makes 60 seconds.
  const int64_t count = s->DeniedAfter(sec - kCountSeconds);
  const int64_t ports = s->KeysAfter(kDeniedPortKey, sec - kPortSeconds);
  const int64_t targets = s->keys_of_kind[kDeniedTargetKey];

  // A cooldown time never set always passes; an older flow never does.
  auto cooled = [&](const Time& last, int64_t seconds) {
    return last.IsZero() || at.Sub(last) > Duration::Seconds(seconds);
  };
  std::vector<MeshThreatEvent> raised;
  // Ids are given below, under the lock the analysis sees.
  auto raise = [&](const KindInfo& info) {
    MeshThreatEvent e;
    e.node_id = obs.node_id;
    e.kind = info.kind;
    e.severity = info.severity;
    e.source_ip = obs.source_ip;
    e.count = count;
    e.unique_ports = ports;
    e.unique_targets = targets;
    e.suggested_action = info.action;
    e.triggered_at = at;
    raised.push_back(std::move(e));
  };
  if (count >= 10 && cooled(s->last_burst, 300)) {
    s->last_burst = at;
    raise(kBurstInfo);
  }
  bool scanned = false, spread = false;
  if (ports >= 6 && cooled(s->last_scan, 600)) {
    s->last_scan = at;
    scanned = true;
    raise(kScanInfo);
  }
  if (targets >= 5 && count >= 8 && cooled(s->last_spread, 600)) {
    s->last_spread = at;
    spread = true;
    raise(kSpreadInfo);
  }
  auto recent = [&](const Time& t) { return !t.IsZero() && at.Sub(t) <= Duration::Seconds(900); };
  // Needs a scan or spread raised by this very flow, with the other at most 900 s back. A scan at
  // 5 s and a spread at 7 s confirm at 7 s; a burst plays no part.
  if ((scanned || spread) && cooled(s->last_confirmed, 1800) && recent(s->last_scan) && recent(s->last_spread)) {
    s->last_confirmed = at;
    raise(kConfirmedInfo);
  }
  for (MeshThreatEvent& e : raised) {
    e.id = fmt::format("mesh-threat-{}", next_id_++);
    events_.push_back(e);
  }
  while (events_.size() > kRetainedEvents) events_.pop_front();
  return raised;
}

MeshThreatSummary MeshThreatDetector::Snapshot() {
  const Time now = clock_->Now().UTC();
  const Time cutoff = now.Add(-Duration::Seconds(kWindowSeconds));
  // Buckets of the cutoff's own second count, as the flows in it are not
  // before the cutoff to the second.
  const int64_t from = cutoff.Unix() - 1;
  MeshThreatSummary out;
  std::vector<MeshSourceScore> top;
  auto better = [](const MeshSourceScore& a, const MeshSourceScore& b) {
    if (a.denied_count != b.denied_count) return a.denied_count > b.denied_count;
    return a.unique_targets > b.unique_targets;
  };
  {
    MutexLock lock(mu_);
    for (const MeshThreatEvent& e : events_) {
      // Skips instead of stopping, because events_ is in order of raising while triggered_at is
      // the flow's time, so an old event can follow a newer one.
      if (e.triggered_at.Before(cutoff)) continue;
      out.total_threat_events++;
      if (e.suggested_action == "quarantine_peer") out.suggested_quarantines++;
      if (e.suggested_action == "temporary_block") out.suggested_blocks++;
    }
  }
  // Letting go of the mutex between chunks gives Observe a turn. The slot count is read anew each
  // time, as slots may have been added.
  for (size_t start = 0;; start += kSnapshotChunk) {
    MutexLock lock(mu_);
    if (start >= slots_.size()) break;
    size_t end = std::min(slots_.size(), start + kSnapshotChunk);
    for (size_t i = start; i < end; i++) {
      const Source* s = slots_[i].get();
      if (s == nullptr) continue;
      MeshSourceScore score;
      for (auto it = s->buckets.rbegin(); it != s->buckets.rend() && it->sec > from; ++it) {
        score.allowed_count += it->allowed;
        score.denied_count += it->denied;
        score.unique_ports += it->latest[kPortKey];
        score.unique_targets += it->latest[kTargetKey];
        score.unique_policies += it->latest[kPolicyKey];
        score.unique_contexts += it->latest[kContextKey];
      }
      int64_t n = score.allowed_count + score.denied_count;
      if (n == 0) continue;
      out.active_sources++;
      out.total_observations += n;
      out.total_allowed += score.allowed_count;
      out.total_denied += score.denied_count;
      // Once ten are held, a source that does not beat the last is skipped before its address is
      // copied; the totals above already include it.
      if (top.size() == 10 && !better(score, top.back())) continue;
      score.source_ip = s->address;
      top.insert(std::upper_bound(top.begin(), top.end(), score, better), std::move(score));
      if (top.size() > 10) top.pop_back();
    }
  }
  out.top_sources = std::move(top);
  return out;
}

}  // namespace velnor::threat
