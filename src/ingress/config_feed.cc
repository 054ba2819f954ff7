#include "ingress/config_feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "ingress/services.h"

namespace velnor::ingress {
namespace {

// The settings fields of a document, each with its length, so that no two
// differing settings give the same text.
std::string SettingsKey(const IngressConfig& cfg, std::string_view public_addresses_setting) {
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

void IndexNodes(std::vector<types::Node>& nodes, NodeIndex& index) {
  for (types::Node& n : nodes) {
    std::string id = n.id;
    index.insert_or_assign(std::move(id), std::move(n));
  }
}

std::optional<std::pair<std::string, std::string>> AddressesOf(const NodeIndex& nodes, const std::string& id) {
  auto it = nodes.find(id);
  if (it == nodes.end()) return std::nullopt;
  return std::make_pair(std::string(TrimSpace(it->second.mesh_ip)), ActiveMeshIPv6(it->second));
}

}  // namespace

std::optional<DocumentFault> LoadDocumentInputs(Store& store, DocumentInputs& in) {
  if (in.services.empty()) return std::nullopt;
  auto nodes = store.ListNodes();
  if (!nodes) return DocumentFault{"ListNodes", nodes.error()};
  IndexNodes(*nodes, in.nodes);
  bool any_domain = false;
  for (const types::ServiceRecord& s : in.services) any_domain = any_domain || !s.domain_id.empty();
  if (any_domain) {
    auto domains = store.ListDomains();
    if (!domains) return DocumentFault{"ListDomains", domains.error()};
    for (types::Domain& d : *domains) {
      std::string id = d.id;
      in.domains.insert_or_assign(std::move(id), std::move(d));
    }
  }
  auto rules = store.ListAllServicePathRules();
  if (!rules) return DocumentFault{"ListAllServicePathRules", rules.error()};
  for (auto& [id, list] : *rules) in.rules.insert_or_assign(id, std::move(list));
  return std::nullopt;
}

ConfigFeed::ConfigFeed(std::shared_ptr<Store> store, const Clock* clock,
                       std::function<bool(std::function<void()>)> run, Duration max_age)
    : store_(std::move(store)),
      clock_(clock ? clock : &SystemClock()),
      run_(std::move(run)),
      max_age_(max_age),
      shared_(store_->SharedWithOtherProcesses()) {}

std::shared_ptr<const ConfigFeed::Kept> ConfigFeed::Current() {
  MutexLock lock(mu_);
  return kept_;
}

bool ConfigFeed::Aged(const Kept& k, Time now) const {
  return now.Before(k.read_at) || (shared_ && now.Sub(k.read_at) >= max_age_);
}

bool ConfigFeed::Fresh(const Kept& k, const ChangeCounts& counts, std::string_view settings, Time now) const {
  return k.counts == counts && k.settings == settings && !Aged(k, now);
}

// Only the peers the services name: the resolution looks up no other node.
ConfigFeed::PeerAddresses ConfigFeed::PeersOf(const std::vector<types::ServiceRecord>& services,
                                              const NodeIndex& nodes) {
  PeerAddresses out;
  for (const types::ServiceRecord& s : services) {
    if (TrimSpace(s.target_peer_id).empty() || out.contains(s.target_peer_id)) continue;
    out.emplace(s.target_peer_id, AddressesOf(nodes, s.target_peer_id));
  }
  return out;
}

std::expected<std::shared_ptr<const std::string>, DocumentFault> ConfigFeed::Body(
    const IngressConfig& cfg, std::string_view public_addresses_setting) {
  std::string settings = SettingsKey(cfg, public_addresses_setting);
  // The counts are read before the records: records read later can only be
  // newer than the counts they are filed under, never older.
  std::optional<ChangeCounts> counts = store_->DocumentChangeCounts();
  if (!counts) return Build(cfg, public_addresses_setting, std::move(settings), std::nullopt, clock_->Now());
  if (auto k = Current(); k) {
    Time now = clock_->Now();
    if (Fresh(*k, *counts, settings, now)) {
      if (shared_ && run_ && now.Sub(k->read_at) >= max_age_ / 2) Refresh(cfg, public_addresses_setting);
      return k->body;
    }
  }

  MutexLock build(build_mu_);
  counts = store_->DocumentChangeCounts();
  Time now = clock_->Now();
  std::shared_ptr<const Kept> old = Current();
  if (old && Fresh(*old, *counts, settings, now)) return old->body;
  // Only heartbeats since: when every target peer resolves as before, the
  // bytes stand.
  if (old && old->counts.records == counts->records && old->settings == settings && !Aged(*old, now)) {
    auto nodes = store_->ListNodes();
    if (!nodes) return std::unexpected(DocumentFault{"ListNodes", nodes.error()});
    NodeIndex index;
    IndexNodes(*nodes, index);
    bool same = std::all_of(old->peers.begin(), old->peers.end(),
                            [&](const auto& p) { return AddressesOf(index, p.first) == p.second; });
    if (same) {
      auto k = std::make_shared<Kept>(*old);
      k->counts = *counts;  // read_at stays: the records are as old as they were
      MutexLock lock(mu_);
      kept_ = std::move(k);
      return old->body;
    }
  }
  return Build(cfg, public_addresses_setting, std::move(settings), counts, now);
}

void ConfigFeed::Refresh(const IngressConfig& cfg, std::string_view public_addresses_setting) {
  if (refreshing_.exchange(true)) return;
  std::weak_ptr<ConfigFeed> weak = weak_from_this();
  bool queued = run_([weak, cfg, addrs = std::string(public_addresses_setting)] {
    auto self = weak.lock();
    if (!self) return;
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
  if (!queued) refreshing_ = false;
}

std::expected<std::shared_ptr<const std::string>, DocumentFault> ConfigFeed::Build(
    const IngressConfig& cfg, std::string_view public_addresses_setting, std::string settings,
    std::optional<ChangeCounts> counts, Time now) {
  DocumentInputs in;
  auto services = store_->ListServices();
  if (!services) return std::unexpected(DocumentFault{"ListServices", services.error()});
  in.services = std::move(*services);
  if (auto fault = LoadDocumentInputs(*store_, in)) return std::unexpected(std::move(*fault));
  auto k = std::make_shared<Kept>();
  k->read_at = now;
  k->settings = std::move(settings);
  k->peers = PeersOf(in.services, in.nodes);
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

}  // namespace velnor::ingress
