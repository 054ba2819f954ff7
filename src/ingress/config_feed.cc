/*
 * Serves the ingress config as one encoded JSON body, and agents' shares of it as structs, from
 * copies kept in memory. A kept copy is handed out while the store's change counts, and for the
 * body also the settings and target addresses, match what it was built from; otherwise the records
 * are read again. Both feeds read the counts before the records and rebuild kept copies under
 * build_mu_, while mu_ guards just the swap of the kept pointer and the notes of heard nodes. Node
 * records told by the store can make the body stale between requests.
 */
#include "ingress/config_feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "ingress/services.h"

namespace velnor::ingress {
namespace {

// The settings fields of a document, each with its length, so that no two
// differing settings give the same text.
std::string SettingsKey(const IngressConfig& cfg, std::string_view public_addresses_setting) {
  // The key is taken from the summary, so it compares settings as that presents them. The lengths
  // keep boundaries apart: "ab","c" gives "2:ab;1:c;" but "a","bc" gives "1:a;2:bc;". The leading
  // count keeps an address from passing for the challenge type.
  IngressConfigResponse s = BuildIngressConfigSummary(cfg, public_addresses_setting);
  std::string key;
  auto add = [&](std::string_view v) { fmt::format_to(std::back_inserter(key), "{}:{};", v.size(), v); };
  key += fmt::format("{};", s.public_addresses.size());
  for (const std::string& a : s.public_addresses) add(a);
  add(s.acme_challenge_type);
  add(s.cert_watch_interval);
  key += s.cert_hot_reload_enabled ? '1' : '0';
  key += s.acme_eab_configured ? '1' : '0';
  return key;
}

std::pair<std::string, std::string> AddressesOf(const types::Node& n) {
  return std::make_pair(std::string(TrimSpace(n.mesh_ip)), ActiveMeshIPv6(n));
}

// A node that is absent gives nullopt, which differs from a pair of empty strings, so a node
// appearing or vanishing counts as a change.
std::optional<std::pair<std::string, std::string>> AddressesOf(const NodeIndex& nodes, const std::string& id) {
  auto it = nodes.find(id);
  if (it == nodes.end()) return std::nullopt;
  return AddressesOf(it->second);
}

}  // namespace

// Expects in.services to be filled already and adds what those services refer to. With no services
// it reads nothing. The first failing read ends it, leaving in partly filled.
std::optional<DocumentFault> LoadDocumentInputs(Store& store, DocumentInputs& in, bool with_nodes) {
  if (in.services.empty()) return std::nullopt;
  // Only the nodes the services name, one lookup each: a document costs
  // what it shows, not the size of the mesh.
  std::set<std::string, std::less<>> looked_up;
  for (size_t i = 0; with_nodes && i < in.services.size(); i++) {
    const types::ServiceRecord& s = in.services[i];
    // The id goes into the set before the lookup, so a node that is not found is also asked for
    // just once. The blank test trims, but the lookup uses the id as stored.
    if (TrimSpace(s.target_peer_id).empty() || !looked_up.insert(s.target_peer_id).second) continue;
    auto node = store.GetNode(s.target_peer_id);
    if (!node) return DocumentFault{"GetNode", node.error()};
    if (*node) in.nodes.insert_or_assign(s.target_peer_id, std::move(**node));
  }
  bool any_domain = false;
  for (const types::ServiceRecord& s : in.services) any_domain = any_domain || !s.domain_id.empty();
  // The domain list is read whole, but only when some service names a domain.
  if (any_domain) {
    auto domains = store.ListDomains();
    if (!domains) return DocumentFault{"ListDomains", domains.error()};
    for (types::Domain& d : *domains) {
      // Copied out first, since moving d takes its id along.
      std::string id = d.id;
      in.domains.insert_or_assign(std::move(id), std::move(d));
    }
  }
  auto rules = store.ListAllServicePathRules();
  if (!rules) return DocumentFault{"ListAllServicePathRules", rules.error()};
  for (auto& [id, list] : *rules) in.rules.insert_or_assign(id, std::move(list));
  return std::nullopt;
}

// shared_ asks the member store_, as the parameter has been moved from by then; store_ must
// therefore stay declared before shared_.
ConfigFeed::ConfigFeed(std::shared_ptr<Store> store, const Clock* clock,
                       std::function<bool(std::function<void()>)> run, Duration max_age)
    : store_(std::move(store)),
      clock_(clock ? clock : &SystemClock()),
      run_(std::move(run)),
      max_age_(max_age),
      shared_(store_->SharedWithOtherProcesses()) {}

// Hands out its own reference, so a caller can go on using the body after kept_ is replaced.
std::shared_ptr<const ConfigFeed::Kept> ConfigFeed::Current() {
  MutexLock lock(mu_);
  return kept_;
}

// A clock that went backwards makes the body aged in any case. The age limit applies only to a
// store shared with other processes: with max_age_ at 10 s, a body read exactly 10 s ago is aged.
bool ConfigFeed::Aged(const Kept& k, Time now) const {
  return now.Before(k.read_at) || (shared_ && now.Sub(k.read_at) >= max_age_);
}

bool ConfigFeed::Fresh(const Kept& k, const ChangeCounts& counts, std::string_view settings, Time now) const {
  // Told of every heartbeat's record, the feed counts only those that move
  // a target's addresses.
  bool same = listening_.load() ? k.counts.records == counts.records && k.heard == heard_.load() : k.counts == counts;
  return same && k.settings == settings && !Aged(k, now);
}

// Tried once per feed: when no shared_ptr owns the feed or the store gives no registration,
// listening_ stays false for good and Fresh compares the full counts instead. The callback holds a
// weak pointer, so the registration does not keep the feed alive.
void ConfigFeed::Listen() {
  std::call_once(listen_once_, [&] {
    std::weak_ptr<ConfigFeed> weak = weak_from_this();
    if (weak.expired()) return;
    auto reg = store_->OnNodeRecorded([weak](const types::Node& node) {
      if (auto self = weak.lock()) self->Heard(node);
    });
    if (!reg) return;
    heard_reg_ = std::move(*reg);
    // Set last, so Fresh relies on heard_ only once the registration is held.
    listening_.store(true);
  });
}

void ConfigFeed::Heard(const types::Node& node) {
  MutexLock lock(mu_);
  // During a build the new set of peers is not known yet, so every record is noted and Build sorts
  // them out afterwards.
  if (building_) heard_while_building_.emplace_back(node.id, AddressesOf(node));
  if (!kept_) return;
  auto it = kept_->peers.find(node.id);
  // A peer kept as nullopt differs from any pair, so the first record of a node that was missing
  // counts as a move.
  if (it != kept_->peers.end() && it->second != AddressesOf(node)) heard_.fetch_add(1);
}

// Only the peers the services name: the resolution looks up no other node.
ConfigFeed::PeerAddresses ConfigFeed::PeersOf(const std::vector<types::ServiceRecord>& services,
                                              const NodeIndex& nodes) {
  // A named peer without a node keeps an entry holding nullopt, which lets Heard and Body notice
  // when it turns up.
  PeerAddresses out;
  for (const types::ServiceRecord& s : services) {
    if (TrimSpace(s.target_peer_id).empty() || out.contains(s.target_peer_id)) continue;
    out.emplace(s.target_peer_id, AddressesOf(nodes, s.target_peer_id));
  }
  return out;
}

std::expected<std::shared_ptr<const std::string>, DocumentFault> ConfigFeed::Body(
    const IngressConfig& cfg, std::string_view public_addresses_setting) {
  // The counts are read before the records: records read later can only be
  // newer than the counts they are filed under, never older.
  Listen();
  // If a write moves the count from 7 to 8 during the read, the body is filed under 7 and the next
  // request reads again. The reverse order could file old records under 8 and keep serving them.
  std::optional<ChangeCounts> counts = store_->DocumentChangeCounts();
  if (auto kept = FreshBody(cfg, public_addresses_setting, counts)) return kept;
  std::string settings = SettingsKey(cfg, public_addresses_setting);
  // Without counts a later request could not check the body, so it is built for this caller alone
  // and not kept.
  if (!counts) return Build(cfg, public_addresses_setting, std::move(settings), std::nullopt, clock_->Now());

  // Readers who waited here take the counts again and usually find the body the first one built.
  // The order is build_mu_, then mu_; mu_ is not held across a store call, because Heard takes it
  // too.
  MutexLock build(build_mu_);
  counts = store_->DocumentChangeCounts();
  Time now = clock_->Now();
  std::shared_ptr<const Kept> old = Current();
  if (old && Fresh(*old, *counts, settings, now)) return old->body;
  // Only heartbeats since, of a store that does not tell their records:
  // when every target peer resolves as before, the bytes stand.
  if (!listening_.load() && old && old->counts.records == counts->records && old->settings == settings &&
      !Aged(*old, now)) {
    // A node no longer found is left out of the index and so compares as nullopt.
    NodeIndex index;
    for (const auto& [id, addresses] : old->peers) {
      auto node = store_->GetNode(id);
      if (!node) return std::unexpected(DocumentFault{"GetNode", node.error()});
      if (*node) index.insert_or_assign(id, std::move(**node));
    }
    bool same = std::all_of(old->peers.begin(), old->peers.end(),
                            [&](const auto& p) { return AddressesOf(index, p.first) == p.second; });
    if (same) {
      // Readers may hold the old record, which is const, so a copy with the new counts replaces
      // it; the body itself is shared, not copied.
      auto k = std::make_shared<Kept>(*old);
      k->counts = *counts;  // read_at stays: the records are as old as they were
      MutexLock lock(mu_);
      kept_ = std::move(k);
      return old->body;
    }
  }
  return Build(cfg, public_addresses_setting, std::move(settings), counts, now);
}

// Never builds on the caller's thread by itself: it gives null unless the kept body is fresh by
// the counts the store has kept.
std::shared_ptr<const std::string> ConfigFeed::KeptBody(const IngressConfig& cfg,
                                                      std::string_view public_addresses_setting) {
  return FreshBody(cfg, public_addresses_setting, store_->KeptDocumentChangeCounts());
}

std::shared_ptr<const std::string> ConfigFeed::FreshBody(const IngressConfig& cfg,
                                                       std::string_view public_addresses_setting,
                                                       const std::optional<ChangeCounts>& counts) {
  std::shared_ptr<const Kept> k = Current();
  if (!counts || !k) return nullptr;
  Time now = clock_->Now();
  if (!Fresh(*k, *counts, SettingsKey(cfg, public_addresses_setting), now)) return nullptr;
  // Renews ahead of the limit: with max_age_ at 10 s, a body 5 s old is still returned while a
  // refresh is queued, so readers need not wait for a read at 10 s.
  if (shared_ && run_ && now.Sub(k->read_at) >= max_age_ / 2) Refresh(cfg, public_addresses_setting);
  return k->body;
}

void ConfigFeed::Refresh(const IngressConfig& cfg, std::string_view public_addresses_setting) {
  // One refresh at a time; the flag is cleared by the job's Done, or below when the job was not
  // queued.
  if (refreshing_.exchange(true)) return;
  std::weak_ptr<ConfigFeed> weak = weak_from_this();
  // The job may run after this call returns, so it owns copies of the settings; a string_view
  // could dangle.
  bool queued = run_([weak, cfg, addrs = std::string(public_addresses_setting)] {
    auto self = weak.lock();
    if (!self) return;
    // Clears the flag on every way out of the job. It is declared after self, so it is destroyed
    // first, while the feed that owns the flag still exists.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{self->refreshing_};
    {
      MutexLock build(self->build_mu_);
      std::optional<ChangeCounts> counts = self->store_->DocumentChangeCounts();
      Time now = self->clock_->Now();
      std::string settings = SettingsKey(cfg, addrs);
      auto old = self->Current();
      // A reader may have read it meanwhile; a failed read keeps the old
      // one until it is too old, when a reader meets the failure.
      if (counts && (!old || old->counts != *counts || old->settings != settings ||
                     now.Before(old->read_at) || now.Sub(old->read_at) >= self->max_age_ / 2)) {
        (void)self->Build(cfg, addrs, std::move(settings), counts, now);
      }
    }
  });
  // A job that was refused never reaches Done, and without this no later refresh would start.
  if (!queued) refreshing_ = false;
}

// Reads the records, encodes them and, when counts are given, keeps the result. A fault returns
// before kept_ is touched, so the previous body stays.
std::expected<std::shared_ptr<const std::string>, DocumentFault> ConfigFeed::Build(
    const IngressConfig& cfg, std::string_view public_addresses_setting, std::string settings,
    std::optional<ChangeCounts> counts, Time now) {
  DocumentInputs in;
  // Taken before the read, so an address change counted meanwhile leaves this body stale.
  uint64_t heard = heard_.load();
  {
    MutexLock lock(mu_);
    building_ = true;
    heard_while_building_.clear();
  }
  // Wrapped in a lambda so that a failed read also passes through the reset of building_ below.
  auto read = [&]() -> std::optional<DocumentFault> {
    auto services = store_->ListServices();
    if (!services) return DocumentFault{"ListServices", services.error()};
    in.services = std::move(*services);
    return LoadDocumentInputs(*store_, in);
  };
  std::optional<DocumentFault> fault = read();
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> heard_while;
  {
    MutexLock lock(mu_);
    building_ = false;
    heard_while.swap(heard_while_building_);
  }
  if (fault) return std::unexpected(std::move(*fault));
  auto k = std::make_shared<Kept>();
  k->read_at = now;
  k->settings = std::move(settings);
  // Must come before the document is built, which moves in away.
  k->peers = PeersOf(in.services, in.nodes);
  k->heard = heard;
  // A record heard during the read that the read may not show: the next
  // request reads again.
  for (const auto& [id, addresses] : heard_while) {
    auto it = k->peers.find(id);
    if (it != k->peers.end() && it->second != addresses) {
      // With k->heard at 4 this makes heard_ 5, so Fresh fails for this body. One step is enough,
      // hence the break.
      heard_.fetch_add(1);
      break;
    }
  }
  auto body = json::Encode(BuildIngressConfigDocument(std::move(in), cfg, public_addresses_setting));
  if (!body) return std::unexpected(DocumentFault{"encode", body.error(), true});
  body->push_back('\n');
  encodings_.fetch_add(1);
  k->body = std::make_shared<const std::string>(std::move(*body));
  if (!counts) return k->body;
  k->counts = *counts;
  MutexLock lock(mu_);
  kept_ = k;
  return k->body;
}

// --------------------------------------------------------- agent feed

struct AgentFeed::Index {
  // Unset when the store gave no counts; Fresh then refuses the index and the next request reads
  // again.
  std::optional<ChangeCounts> counts;
  Time read_at;
  DocumentInputs in;  // every service, its domains and rules; no nodes
  // Positions in in.services of each target peer's services.
  std::map<std::string, std::vector<size_t>, std::less<>> by_peer;
  bool reads_targets = false;  // some feed must read a target node
};

namespace {

// The feed shows a target's address only beside a local forward that does
// not parse and no target IP; every other mesh target goes to the agent as
// its peer id.
bool ShowsTargetAddress(const types::ServiceRecord& s) {
  std::string_view forward = TrimSpace(s.local_forward);
  return !forward.empty() && !ParseLocalForwardEndpoint(forward) && TrimSpace(s.target_ip).empty() &&
         !TrimSpace(s.target_peer_id).empty();
}

}  // namespace

AgentFeed::AgentFeed(std::shared_ptr<Store> store, const Clock* clock)
    : store_(std::move(store)), clock_(clock ? clock : &SystemClock()), shared_(store_->SharedWithOtherProcesses()) {}

// Only the records count is compared: the index holds no nodes, and Feed reads the few it needs at
// request time. With a shared store an index also lapses once it is one second old.
bool AgentFeed::Fresh(const std::shared_ptr<const Index>& i, const std::optional<ChangeCounts>& counts,
                      Time now) const {
  if (!i || !counts || !i->counts || i->counts->records != counts->records || now.Before(i->read_at)) return false;
  return !shared_ || now.Sub(i->read_at) < Duration::Seconds(1);
}

std::shared_ptr<const AgentFeed::Index> AgentFeed::Kept() {
  MutexLock lock(mu_);
  return index_;
}

// Gives null when some feed would need a target node, so Feed called with a snapshot from here
// makes no store call.
AgentFeed::Snapshot AgentFeed::KeptSnapshot() {
  std::optional<ChangeCounts> counts = store_->KeptDocumentChangeCounts();
  std::shared_ptr<const Index> i = Kept();
  if (!Fresh(i, counts, clock_->Now()) || i->reads_targets) return nullptr;
  return i;
}

std::expected<std::shared_ptr<const AgentFeed::Index>, DocumentFault> AgentFeed::Current() {
  // The counts are read before the records: records read later can only be
  // newer than the counts they are filed under.
  std::optional<ChangeCounts> counts = store_->DocumentChangeCounts();
  if (auto i = Kept(); Fresh(i, counts, clock_->Now())) return i;
  MutexLock build(build_mu_);
  counts = store_->DocumentChangeCounts();
  Time now = clock_->Now();
  // Checked again under the lock, as another caller may have built the index while this one
  // waited.
  if (auto i = Kept(); Fresh(i, counts, now)) return i;
  auto next = std::make_shared<Index>();
  next->counts = counts;
  next->read_at = now;
  auto services = store_->ListServices();
  if (!services) return std::unexpected(DocumentFault{"ListServices", services.error()});
  next->in.services = std::move(*services);
  if (auto fault = LoadDocumentInputs(*store_, next->in, false)) return std::unexpected(std::move(*fault));
  for (size_t i = 0; i < next->in.services.size(); i++) {
    const types::ServiceRecord& service = next->in.services[i];
    // Positions are pushed in ascending order, so a node's feed keeps the order of the service
    // list. Services without a target gather under "", which Feed does not look up, since an empty
    // node id selects everything.
    next->by_peer[service.target_peer_id].push_back(i);
    next->reads_targets = next->reads_targets || ShowsTargetAddress(service);
  }
  reads_.fetch_add(1);
  MutexLock lock(mu_);
  index_ = next;
  return std::shared_ptr<const Index>(next);
}

// Works from the given snapshot, or from Current when it is null. An empty node_id selects all
// services; an id no service targets yields a feed built from no services.
std::expected<IngressConfigResponse, DocumentFault> AgentFeed::Feed(std::string_view node_id, Snapshot kept) {
  std::expected<std::shared_ptr<const Index>, DocumentFault> index = kept;
  if (!kept) index = Current();
  if (!index) return std::unexpected(std::move(index.error()));
  const DocumentInputs& all = (*index)->in;
  DocumentInputs in;
  // Copies out of the shared index, because building the feed consumes its input. A domain used by
  // several services is inserted once; later inserts do nothing.
  auto take = [&](const types::ServiceRecord& s) {
    in.services.push_back(s);
    if (auto r = all.rules.find(s.id); r != all.rules.end()) in.rules.insert(*r);
    if (auto d = all.domains.find(s.domain_id); d != all.domains.end()) in.domains.insert(*d);
  };
  if (node_id.empty()) {
    for (const auto& s : all.services) take(s);
  } else if (auto it = (*index)->by_peer.find(node_id); it != (*index)->by_peer.end()) {
    for (size_t i : it->second) take(all.services[i]);
  }
  std::set<std::string, std::less<>> looked_up;
  for (const types::ServiceRecord& s : in.services) {
    if (!ShowsTargetAddress(s) || !looked_up.insert(s.target_peer_id).second) continue;
    // Read for each feed rather than kept, so the address shown is not as old as the index.
    auto node = store_->GetNode(s.target_peer_id);
    if (!node) return std::unexpected(DocumentFault{"GetNode", node.error()});
    if (*node) in.nodes.insert_or_assign(s.target_peer_id, std::move(**node));
  }
  IngressConfigResponse out = BuildAgentFeed(std::move(in));
  if (node_id.empty()) out.updated_at = clock_->Now().UTC();
  return out;
}

}  // namespace velnor::ingress
