/*
 * Turns service, node, domain and rule records that were already read into the full document, the
 * agent feed and the API view of a service. BuildDocument and BuildFeed each hand AppendTaken a
 * filter; it resolves a target for every service the filter takes and appends the service's entry,
 * followed by one per enabled rule. The two differ in filter, in resolver and in whether mesh
 * addresses are stripped. Const inputs are copied and given-up inputs are moved through the same
 * templates, so anything read from a record must be read before its entry is made.
 */
#include "ingress/document.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/hostport.h"
#include "base/strings.h"
#include "ingress/certificates.h"
#include "ingress/domains.h"
#include "ingress/services.h"

namespace velnor::ingress {
namespace {

// An empty list becomes a default-constructed one, which stands for null in the JSON. Others are
// copied or moved, as the caller forwards them.
template <typename L>
json::List<std::string> NullWhenEmpty(L&& l) {
  if (l.empty()) return {};
  return std::forward<L>(l);
}

// Takes digits only, so "+80" fails while "00080" gives 80. The limit of five characters keeps n
// at 99999 or less, so it cannot overflow before the range check. out is written only on success.
bool ParsePort(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 5) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  *out = n;
  return true;
}

// The record's fields are copied from a record that stays (const&) and
// moved from one the caller gives up (&&).
template <typename R>
IngressResource ServiceEntry(R&& s, const Endpoint& e) {
  IngressResource r;
  // Copied even from a record given up, because the same id is moved into bridge_service_id below.
  r.id = s.id;
  // A blank path becomes "/"; any other is kept as stored, untrimmed.
  r.path = TrimSpace(s.path).empty() ? "/" : std::forward<R>(s).path;
  r.path_match_type = "prefix";
  r.target_ip = e.host;
  r.target_port = e.port;
  r.mesh_address_family = types::NormalizeServiceMeshAddressFamily(s.mesh_address_family);
  r.pass_host_header = s.pass_host_header;
  r.rewrite_redirects = s.rewrite_redirects;
  r.dial_timeout = s.dial_timeout;
  r.response_header_timeout = s.response_header_timeout;
  r.idle_conn_timeout = s.idle_conn_timeout;
  r.max_request_body_size = s.max_request_body_size;
  r.updated_at = s.updated_at;
  // Each forward gives up just the one field it names, so the remaining fields stay valid. A field
  // must not be read again after its own line.
  r.bridge_service_id = std::forward<R>(s).id;
  r.name = std::forward<R>(s).name;
  r.public_host = std::forward<R>(s).public_host;
  r.target_peer_id = std::forward<R>(s).target_peer_id;
  r.local_forward = std::forward<R>(s).local_forward;
  r.type = std::forward<R>(s).type;
  r.protocol = std::forward<R>(s).protocol;
  r.protection_mode = std::forward<R>(s).protection_mode;
  r.password_hash = std::forward<R>(s).password_hash;
  r.pin_hash = std::forward<R>(s).pin_hash;
  r.allowed_user_ids = std::forward<R>(s).allowed_user_ids;
  r.allowed_team_ids = std::forward<R>(s).allowed_team_ids;
  r.load_balance = std::forward<R>(s).load_balance;
  r.backends = std::forward<R>(s).backends;
  r.sticky_cookie_name = std::forward<R>(s).sticky_cookie_name;
  r.set_request_headers = std::forward<R>(s).set_request_headers;
  r.set_response_headers = std::forward<R>(s).set_response_headers;
  r.clear_response_headers = std::forward<R>(s).clear_response_headers;
  r.allowed_methods = NullWhenEmpty(std::forward<R>(s).allowed_methods);
  r.allowed_content_types = NullWhenEmpty(std::forward<R>(s).allowed_content_types);
  r.suppressed_rules = NullWhenEmpty(std::forward<R>(s).suppressed_rules);
  r.rate_limit_per_second = s.rate_limit_per_second;
  r.rate_limit_burst = s.rate_limit_burst;
  r.anomaly_enabled = s.anomaly_enabled;
  r.country_allowlist = NullWhenEmpty(std::forward<R>(s).country_allowlist);
  r.country_denylist = NullWhenEmpty(std::forward<R>(s).country_denylist);
  return r;
}

// A rule's entry: the service's routing, the rule's protection, none of
// the service's request filters.
IngressResource RuleEntry(const IngressResource& service, const types::PathProtectionRule& rule) {
  // Starts from the whole service entry, so target, host, timeouts and header changes carry over,
  // and bridge_service_id still names the service while id becomes the rule's.
  IngressResource r = service;
  r.id = rule.id;
  r.name = service.name + " " + rule.path;
  r.path = rule.path;
  std::string_view match = TrimSpace(rule.path_match_type);
  r.path_match_type = match.empty() ? "prefix" : std::string(match);
  r.protection_mode = rule.mode;
  r.password_hash = rule.password_hash;
  r.pin_hash = rule.pin_hash;
  r.allowed_user_ids = rule.allowed_user_ids;
  r.allowed_team_ids = rule.allowed_team_ids;
  // These would otherwise be inherited through the copy above. A request filter newly added to
  // ServiceEntry needs clearing here too if rules are to stay free of it.
  r.allowed_methods = {};
  r.allowed_content_types = {};
  r.suppressed_rules = {};
  r.rate_limit_per_second = 0;
  r.rate_limit_burst = 0;
  r.anomaly_enabled = false;
  r.country_allowlist = {};
  r.country_denylist = {};
  return r;
}

// Whether the agent reaches the target through the peer itself: its
// entries then carry no target IP.
bool AgentResolvesMeshTarget(const types::ServiceRecord& s) {
  // A local forward that is present but does not parse makes this false, so the address resolved
  // from the peer stays in the entry.
  return !TrimSpace(s.target_peer_id).empty() && TrimSpace(s.target_ip).empty() && TrimSpace(s.local_forward).empty();
}

// Appends the service's entries to out (see BuildIngressResources).
template <typename R>
void AppendIngressResources(std::vector<IngressResource>& out, const NodeIndex& nodes,
                            const std::vector<types::PathProtectionRule>& rules, R&& s, bool agent) {
  // Without a target the service adds nothing, neither its own entry nor its rules' entries.
  auto e = agent ? ResolveAgentIngressEndpoint(nodes, s) : ResolveIngressEndpoint(nodes, s);
  if (!e) return;
  // Worked out before the push below, which may move away the texts it looks at.
  bool strip = agent && AgentResolvesMeshTarget(s);
  size_t first = out.size();
  out.push_back(ServiceEntry(std::forward<R>(s), *e));
  for (const types::PathProtectionRule& rule : rules) {
    // Built from the entry in out, since s may have been moved from. It is found by index because
    // push_back may reallocate and would leave a reference dangling.
    if (rule.enabled) out.push_back(RuleEntry(out[first], rule));
  }
  if (strip) {
    // Covers the rule entries as well: with two enabled rules, three entries lose their IP. The
    // port stays.
    for (size_t i = first; i < out.size(); ++i) out[i].target_ip.clear();
  }
}

void FillSettings(IngressConfigResponse& out, const IngressConfig& cfg, std::string_view setting) {
  if (auto addrs = IngressPublicAddressesForResponse(setting)) out.public_addresses = *addrs;
  out.acme_challenge_type = cfg.acme_challenge_type;
  out.cert_watch_interval = cfg.cert_watch_interval.String();
  // Needs a positive interval and both file paths; with any one of them missing it is false.
  out.cert_hot_reload_enabled = cfg.cert_watch_interval > Duration() && !TrimSpace(cfg.cert_file_path).empty() &&
                                !TrimSpace(cfg.key_file_path).empty();
  // Tells only whether both values are set; the values themselves stay out of the response.
  out.acme_eab_configured = !TrimSpace(cfg.acme_eab_kid).empty() && !TrimSpace(cfg.acme_eab_hmac_key).empty();
}

const std::vector<types::PathProtectionRule>& RulesOf(const DocumentInputs& in, const std::string& id) {
  // Static, so that the reference returned for a service without rules outlives the call.
  static const std::vector<types::PathProtectionRule> kNone;
  auto it = in.rules.find(id);
  return it == in.rules.end() ? kNone : it->second;
}

bool DomainReady(const DocumentInputs& in, const std::string& id) {
  // A domain that is not among the inputs counts as not ready, so a service naming one is held
  // back like one whose domain is pending.
  auto it = in.domains.find(id);
  return it != in.domains.end() && DomainReadyForIngress(it->second);
}

// The entries of the services keep takes, in order, moved out of services
// unless they are const.
template <typename Services, typename Keep>
void AppendTaken(IngressConfigResponse& out, const DocumentInputs& in, Services&& services, bool agent, Keep keep) {
  // One entry per service and one per rule is the upper bound when ids are distinct: 3 services
  // and 4 rules reserve 7. Services not taken and disabled rules just leave room unused.
  size_t bound = services.size();
  for (const auto& [id, list] : in.rules) bound += list.size();
  out.services.reserve(bound);
  for (auto& s : services) {
    if (!keep(s)) continue;
    // The newest time among the services taken, including one that then yields no entry for want
    // of a target. With none taken it keeps its default.
    if (s.updated_at.After(out.updated_at)) out.updated_at = s.updated_at;
    const auto& rules = RulesOf(in, s.id);
    // Constness decides between copying and moving, so a list passed in as non-const is emptied of
    // its texts. The filter, the time and the rule lookup above all come before the move.
    if constexpr (std::is_const_v<std::remove_reference_t<Services>>) {
      AppendIngressResources(out.services, in.nodes, rules, s, agent);
    } else {
      AppendIngressResources(out.services, in.nodes, rules, std::move(s), agent);
    }
  }
}

// Trims, drops blanks and sorts, so "b ", "" and "a" give "a,b". Duplicates stay.
std::string SortedStrings(const json::List<std::string>& l) {
  std::vector<std::string> v;
  for (const std::string& s : l) {
    if (std::string_view t = TrimSpace(s); !t.empty()) v.emplace_back(t);
  }
  std::sort(v.begin(), v.end());
  return Join(v, ",");
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::optional<Endpoint> ParseLocalForwardEndpoint(std::string_view text) {
  // Any failure here, a blank text included, is nullopt, which both resolvers take as no local
  // forward and move on to their next source.
  auto hp = SplitHostPort(TrimSpace(text));
  if (!hp) return std::nullopt;
  std::string host(TrimSpace(hp->host));
  int64_t port = 0;
  if (host.empty() || !ParsePort(TrimSpace(hp->port), &port)) return std::nullopt;
  return Endpoint{host, port};
}

std::string ResolveMeshPeerAddress(std::string_view family, const types::Node& n) {
  std::string v4(TrimSpace(n.mesh_ip));
  std::string v6 = ActiveMeshIPv6(n);
  std::string f = types::NormalizeServiceMeshAddressFamily(family);
  // For a node with only a usable IPv6 address, "auto" gives that address, while the IPv4 family
  // gives "" and the resolvers treat the peer as having no address.
  if (f == "auto") return !v4.empty() ? v4 : v6;
  if (f == "ipv6") return v6;
  return v4;
}

std::optional<Endpoint> ResolveIngressEndpoint(const NodeIndex& nodes, const types::ServiceRecord& s) {
  if (auto lf = ParseLocalForwardEndpoint(s.local_forward)) return lf;
  std::string_view peer = TrimSpace(s.target_peer_id);
  // Once a peer is named, this branch decides alone: an unknown node or one without a fitting
  // address drops the service from the document, even if target_ip is set.
  if (!peer.empty()) {
    auto it = nodes.find(s.target_peer_id);
    if (it == nodes.end()) return std::nullopt;
    std::string addr = ResolveMeshPeerAddress(s.mesh_address_family, it->second);
    if (addr.empty()) return std::nullopt;
    return Endpoint{addr, s.target_port};
  }
  if (std::string_view ip = TrimSpace(s.target_ip); !ip.empty()) return Endpoint{std::string(ip), s.target_port};
  return std::nullopt;
}

std::optional<Endpoint> ResolveAgentIngressEndpoint(const NodeIndex& nodes, const types::ServiceRecord& s) {
  if (auto lf = ParseLocalForwardEndpoint(s.local_forward)) return lf;
  // Comes before the peer, the reverse of ResolveIngressEndpoint: with both an IP and a peer set,
  // the feed shows the IP and the full document the peer's address.
  if (std::string_view ip = TrimSpace(s.target_ip); !ip.empty()) return Endpoint{std::string(ip), s.target_port};
  if (TrimSpace(s.target_peer_id).empty()) return std::nullopt;
  if (auto it = nodes.find(s.target_peer_id); it != nodes.end()) {
    std::string addr = ResolveMeshPeerAddress(s.mesh_address_family, it->second);
    if (!addr.empty()) return Endpoint{addr, s.target_port};
  }
  // Keeps the service in the feed when its node is unknown or has no fitting address. For a plain
  // mesh target AppendIngressResources clears this host again, and only the port goes out.
  return Endpoint{"127.0.0.1", s.target_port};
}

std::vector<IngressResource> BuildIngressResources(const NodeIndex& nodes,
                                                   const std::vector<types::PathProtectionRule>& rules,
                                                   const types::ServiceRecord& s, bool agent) {
  std::vector<IngressResource> out;
  AppendIngressResources(out, nodes, rules, s, agent);
  return out;
}

namespace {

template <typename In>
IngressConfigResponse BuildDocument(In&& in, const IngressConfig& cfg, std::string_view public_addresses_setting) {
  IngressConfigResponse out;
  // The forward gives up only the services. The nodes, rules and domains of in stay whole, and the
  // filter and the lookups use them during the loop.
  AppendTaken(out, in, std::forward<In>(in).services, false, [&](const types::ServiceRecord& s) {
    if (!s.enabled || s.public_host.empty()) return false;
    return s.domain_id.empty() || DomainReady(in, s.domain_id);
  });
  FillSettings(out, cfg, public_addresses_setting);
  return out;
}

template <typename In>
IngressConfigResponse BuildFeed(In&& in) {
  IngressConfigResponse out;
  AppendTaken(out, in, std::forward<In>(in).services, true, [&](const types::ServiceRecord& s) {
    if (!s.enabled) return false;
    // The domain matters only for a published host, so a service without a public host reaches the
    // agents while its domain is still pending; the full document leaves such a service out.
    return TrimSpace(s.public_host).empty() || TrimSpace(s.domain_id).empty() || DomainReady(in, s.domain_id);
  });
  return out;
}

}  // namespace

IngressConfigResponse BuildIngressConfigDocument(const DocumentInputs& in, const IngressConfig& cfg,
                                                 std::string_view public_addresses_setting) {
  return BuildDocument(in, cfg, public_addresses_setting);
}

IngressConfigResponse BuildIngressConfigDocument(DocumentInputs&& in, const IngressConfig& cfg,
                                                 std::string_view public_addresses_setting) {
  // in has a name and so is an lvalue here; without the move the copying path would be taken.
  return BuildDocument(std::move(in), cfg, public_addresses_setting);
}

IngressConfigResponse BuildIngressConfigSummary(const IngressConfig& cfg, std::string_view public_addresses_setting) {
  // services keeps its default, an empty list and not null, so the summary has the same shape as a
  // document without services.
  IngressConfigResponse out;
  FillSettings(out, cfg, public_addresses_setting);
  return out;
}

IngressConfigResponse BuildAgentFeed(const DocumentInputs& in) { return BuildFeed(in); }

IngressConfigResponse BuildAgentFeed(DocumentInputs&& in) { return BuildFeed(std::move(in)); }

void NormalizeServiceRuntimeStatus(types::Service* s) {
  if (s == nullptr) return;
  // Used for matching only. A word that none of the branches below knows leaves status and message
  // exactly as they were.
  std::string w = AsciiLower(TrimSpace(s->status));
  bool blank = TrimSpace(s->status_message).empty();
  // Fills in a message only where the record had none, so a stored one survives the change of
  // status: "Healthy" with a blank message becomes "active" with the standard text, and with a
  // message it keeps its own.
  auto set = [&](std::string status, std::string_view message) {
    s->status = std::move(status);
    if (blank && !message.empty()) s->status_message = std::string(message);
  };
  if (w.empty() || w == "active") set("active", "");
  else if (w == "healthy") set("active", "all configured backends are healthy");
  else if (w == "degraded") set("degraded", "backend pool is degraded");
  else if (w == "error" || w == "unhealthy") set("error", "all configured backends are unavailable");
  else if (w == "recovering") set("recovering", "mesh peer is reconnecting through relay");
}

types::Service BuildServiceResponse(const types::ServiceRecord& r, const std::vector<types::PathProtectionRule>& rules,
                                    const types::Domain* domain, const std::vector<types::Certificate>& certs,
                                    Time now) {
  types::Service s = r.ToService();
  if (!rules.empty()) s.path_rules = json::List<types::PathProtectionRule>(rules);
  // Runs before the domain and certificate checks, whose pending states then replace both status
  // and message, even those of an "error".
  NormalizeServiceRuntimeStatus(&s);
  // A service that names a domain for which none was passed keeps its runtime status.
  if (!r.domain_id.empty() && domain != nullptr) {
    if (!domain->verified || !domain->dns_ready) {
      s.status = "pending_domain";
      // When approval and DNS are both outstanding, the DNS message is the one shown.
      s.status_message = domain->dns_ready ? "domain approval is still pending" : "wildcard DNS readiness is still pending";
    } else {
      EffectiveCertificate e = EffectiveHostCertificate(certs, r.public_host, now);
      // With an effective certificate the runtime status stands. Without one, the word only
      // selects the message; the status is the same for each.
      if (!e.cert) {
        s.status = "pending_certificate";
        if (e.word == "failed") s.status_message = "tls certificate issuance failed for this host";
        else if (e.word == "expired") s.status_message = "tls certificate is expired for this host";
        else if (e.word == "pending") s.status_message = "tls certificate issuance is still pending for this host";
        else s.status_message = "tls certificate is not ready for this host";
      }
    }
  }
  return s;
}

std::string ProtectionSummary(const std::vector<types::PathProtectionRule>& rules, const types::ServiceRecord& s) {
  std::vector<std::string> parts;
  for (const types::PathProtectionRule& rule : rules) {
    std::string mode(TrimSpace(rule.mode));
    // Rules without effect are left out, so adding or editing a disabled one, or one with mode
    // "none", does not change the summary.
    if (!rule.enabled || mode.empty() || mode == "none") continue;
    std::string path;
    // Where the path does not normalize, its trimmed text stands in, and "/" for a blank one, so
    // the rule still shows up.
    if (auto p = NormalizeResourcePath(rule.path)) {
      path = *p;
    } else {
      path = std::string(TrimSpace(rule.path));
      if (path.empty()) path = "/";
    }
    std::string match = AsciiLower(TrimSpace(rule.path_match_type));
    // Any other word, a blank one included, is summed up as "prefix".
    if (match != "exact" && match != "regex") match = "prefix";
    // Hashes show only as true or false. A pin rule whose path comes out as "/a", for users b and
    // a, reads "/a|prefix|pin|password=false|pin=true|users=[a,b]|teams=[]".
    parts.push_back(path + "|" + match + "|" + mode + "|password=" + Bool(!TrimSpace(rule.password_hash).empty()) +
                    "|pin=" + Bool(!TrimSpace(rule.pin_hash).empty()) + "|users=[" +
                    SortedStrings(rule.allowed_user_ids) + "]|teams=[" + SortedStrings(rule.allowed_team_ids) + "]");
  }
  std::sort(parts.begin(), parts.end());
  return "mode=" + std::string(TrimSpace(s.protection_mode)) +
         " password=" + Bool(!TrimSpace(s.password_hash).empty()) + " pin=" + Bool(!TrimSpace(s.pin_hash).empty()) +
         " users=[" + SortedStrings(s.allowed_user_ids) + "] teams=[" + SortedStrings(s.allowed_team_ids) +
         "] rules=[" + Join(parts, ";") + "]";
}

}  // namespace velnor::ingress
