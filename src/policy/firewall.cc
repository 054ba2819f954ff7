/*
 * Validates and stores packet-filter rules, bans outside addresses on this host and quarantines
 * mesh peers, with HTTP handlers on top. A rule request passes its own Validate in the handler,
 * then ValidateFirewallRule, which also fills in defaults, and then goes to the store. Bans pass
 * the protected-address checks before they reach the ban manager, while remediation orders are
 * routed either to that same path or to the quarantine. Events and log lines follow a successful
 * change only, so a refused or failed one leaves neither. The handlers share one object that holds
 * the service and the actor lookup.
 */
#include "policy/firewall.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "core/http_json.h"
#include "policy/handlers.h"
#include "types/addressing.h"
#include "types/unicode_lower.h"

namespace velnor::policy {

// The handlers recognise this error with Is and answer 404, so the service must return this very
// error for a missing rule and not a new one with the same text.
const Error ErrFirewallRuleNotFound("firewall rule not found");
const Error ErrNoBanManager("firewall ban manager is not available");

namespace {

using core::http::Request;
using core::http::ResponseWriter;
namespace httpjson = core::httpjson;

// Used when a ban request gives no positive duration: ten minutes.
constexpr Duration kDefaultBan = Duration::Seconds(600);

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<int64_t> Atoi(std::string_view s) {
  // std::from_chars takes no leading plus, so one is removed here. The next line refuses a second
  // sign, and a minus in any case, so "+80" gives 80 while "++80" and "-80" give nothing.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left over after the digits ("80x") fails, and so does a number too large for int64_t,
  // which from_chars reports through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes the optional straight from Atoi, so text that is no number counts as out of range.
bool InPortRange(std::optional<int64_t> v) { return v && *v >= 1 && *v <= 65535; }

// The prefix length of "address/len", or nullopt when text is not a CIDR
// block; ip receives the address.
std::optional<int> ParseCIDR(std::string_view text, std::optional<types::IP>* ip) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = types::IP::Parse(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // At most three digits keep n at 999 or below, so the sum in the loop cannot overflow before the
  // range check.
  if (!addr || len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > (addr->Is4() ? 32 : 128)) return std::nullopt;
  *ip = addr;
  return n;
}

// Compares the first bits of the two addresses one at a time. Addresses of different families
// never match, which lets callers test one address against a mixed list of blocks. A block that
// does not parse matches nothing.
bool InBlock(const types::IP& ip, std::string_view cidr) {
  std::optional<types::IP> net;
  auto bits = ParseCIDR(cidr, &net);
  if (!bits || net->Is4() != ip.Is4()) return false;
  int offset = ip.Is4() ? 96 : 0;
  for (int i = 0; i < *bits; i++) {
    int bit = offset + i;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((ip.bytes()[bit / 8] & mask) != (net->bytes()[bit / 8] & mask)) return false;
  }
  return true;
}

std::string ActorOf(std::string_view actor) { return actor.empty() ? "system" : std::string(actor); }

}  // namespace

// ------------------------------------------------------------ validation

Status ValidateFirewallAddress(std::string_view address) {
  // These mean everything and must be accepted before the prefix limits below, which would refuse
  // a /0.
  if (address.empty() || address == "any" || address == "0.0.0.0/0" || address == "::/0") return Ok();
  std::string lowered = types::ToLower(TrimSpace(address));
  std::string_view host = std::string_view(lowered).substr(0, lowered.find('/'));
  if (host.size() >= 7 && host.starts_with("::ffff:") && types::IP::Parse(host)) {
    return Fail(fmt::format("IPv4-mapped IPv6 addresses are not allowed: {} (use plain IPv4 instead)", address));
  }
  std::optional<types::IP> net;
  if (auto bits = ParseCIDR(address, &net)) {
    if (net->Is4() && *bits < 8) return Fail(fmt::format("IPv4 CIDR prefix length /{} is too broad (minimum /8)", *bits));
    if (!net->Is4() && *bits < 16) {
      return Fail(fmt::format("IPv6 CIDR prefix length /{} is too broad (minimum /16)", *bits));
    }
    return Ok();
  }
  if (!types::IP::Parse(address)) return Fail(fmt::format("invalid address: {}", address));
  return Ok();
}

Status ValidateFirewallPorts(std::string_view ports) {
  for (const std::string& raw : Split(TrimSpace(ports), ",")) {
    std::string_view item = TrimSpace(raw);
    // Stray commas are tolerated, so "80,,443" checks two ports.
    if (item.empty()) continue;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!InPortRange(Atoi(item))) return Fail(fmt::format("invalid port: {}", item));
      continue;
    }
    // The split is at the first dash and both halves are trimmed, so "80 - 90" is valid. "-80"
    // fails on its empty start, and "1-2-3" on its end, since "2-3" is no number.
    auto start = Atoi(TrimSpace(item.substr(0, dash)));
    if (!InPortRange(start)) return Fail(fmt::format("invalid port range start: {}", item));
    auto end = Atoi(TrimSpace(item.substr(dash + 1)));
    // The end is read only after the range check has shown that it holds a value. Equal ends are
    // allowed, so "80-80" is a range of one port.
    if (!InPortRange(end) || *end < *start) return Fail(fmt::format("invalid port range end: {}", item));
  }
  return Ok();
}

// Checks the fields in a fixed order and returns the first failure. Text is trimmed, and the
// direction, action and protocol lowered, before the comparison, so " TCP " is stored as "tcp".
Result<types::FirewallRule> ValidateFirewallRule(const types::FirewallRuleRequest& req) {
  types::FirewallRule r;
  r.name = std::string(TrimSpace(req.name));
  if (r.name.empty()) return Fail("name is empty");
  r.direction = types::ToLower(TrimSpace(req.direction));
  if (r.direction.empty()) r.direction = "inbound";
  if (r.direction != "inbound" && r.direction != "outbound" && r.direction != "both") {
    return Fail("direction is invalid, must be inbound, outbound, or both");
  }
  r.action = types::ToLower(TrimSpace(req.action));
  if (r.action.empty()) r.action = "allow";
  if (r.action != "allow" && r.action != "deny" && r.action != "drop") return Fail("action is invalid");
  r.protocol = types::ToLower(TrimSpace(req.protocol));
  if (r.protocol.empty()) r.protocol = "tcp";
  // "any" is only an alias; the stored rule has the single spelling "all", which the port check
  // below relies on.
  if (r.protocol == "any") r.protocol = "all";
  if (r.protocol != "tcp" && r.protocol != "udp" && r.protocol != "icmp" && r.protocol != "all") {
    return Fail("protocol is invalid");
  }
  r.source = std::string(TrimSpace(req.source));
  VELNOR_RETURN_IF_ERROR(ValidateFirewallAddress(r.source));
  r.destination = std::string(TrimSpace(req.destination));
  VELNOR_RETURN_IF_ERROR(ValidateFirewallAddress(r.destination));
  r.ports = std::string(TrimSpace(req.ports));
  if (!r.ports.empty()) {
    // Ports mean nothing without tcp or udp. A request that gives ports but no protocol still
    // passes, because the protocol has become "tcp" by now.
    if (r.protocol == "icmp" || r.protocol == "all") {
      return Fail(fmt::format("ports are not valid for protocol {}", r.protocol));
    }
    VELNOR_RETURN_IF_ERROR(ValidateFirewallPorts(r.ports));
  }
  r.enabled = req.enabled.value_or(true);
  r.priority = req.priority.value_or(100);
  if (r.priority < 1 || r.priority > 65535) return Fail("priority is invalid");
  r.interface = std::string(TrimSpace(req.interface));
  return r;
}

// AddBan asks this before every ban, so that a ban cannot cut off internal traffic. Some blocks
// repeat what the IP predicates cover; the answer is yes as soon as one test matches.
bool IsProtectedAddress(const types::IP& ip) {
  static const types::IP kZero4 = *types::IP::Parse("0.0.0.0");
  static const types::IP kZero6 = *types::IP::Parse("::");
  if (ip == kZero4 || ip == kZero6) return true;
  if (ip.IsLoopback() || ip.IsPrivate() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast()) return true;
  if (ip.Is4() ? InBlock(ip, "224.0.0.0/4") : InBlock(ip, "ff00::/8")) return true;
  for (std::string_view block : {"100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "255.255.255.255/32", "::1/128",
                                 "fe80::/10", "fc00::/7"}) {
    if (InBlock(ip, block)) return true;
  }
  return false;
}

// --------------------------------------------------------------- service

Result<std::shared_ptr<FirewallService>> FirewallService::New(FirewallServiceOptions options) {
  if (!options.store) return Fail("firewall: store is nil");
  if (options.clock == nullptr) options.clock = &SystemClock();
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<FirewallService>(new FirewallService(std::move(options)));
}

void FirewallService::Event(std::string_view type, std::string_view severity, std::string_view actor,
                            std::string_view resource, std::string_view detail) const {
  if (o_.events) o_.events(type, severity, ActorOf(actor), resource, detail);
}

Result<std::vector<types::FirewallRule>> FirewallService::ListFirewallRules() { return o_.store->ListFirewallRules(); }

Result<std::optional<types::FirewallRule>> FirewallService::GetFirewallRule(std::string_view id) {
  return o_.store->GetFirewallRule(id);
}

Result<types::FirewallRule> FirewallService::CreateFirewallRule(const types::FirewallRuleRequest& req,
                                                                std::string_view actor) {
  VELNOR_ASSIGN_OR_RETURN(types::FirewallRule rule, ValidateFirewallRule(req));
  // The stored rule is used from here on, because the event and the log need the id that the
  // validated rule does not have yet.
  VELNOR_ASSIGN_OR_RETURN(types::FirewallRule stored, o_.store->CreateFirewallRule(rule));
  Event("firewall.rule_created", "info", actor, stored.id, stored.name);
  if (o_.logger) o_.logger->Info("firewall_rule_created", {{"rule_id", stored.id}, {"name", stored.name}});
  return stored;
}

Result<types::FirewallRule> FirewallService::UpdateFirewallRule(std::string_view id,
                                                                const types::FirewallRuleRequest& req,
                                                                std::string_view actor) {
  VELNOR_ASSIGN_OR_RETURN(types::FirewallRule rule, ValidateFirewallRule(req));
  VELNOR_ASSIGN_OR_RETURN(std::optional<types::FirewallRule> stored, o_.store->UpdateFirewallRule(id, rule));
  // The store reports a missing id as an empty optional, not as an error; it becomes the not-found
  // error here, before an event is recorded.
  if (!stored) return Fail(ErrFirewallRuleNotFound);
  Event("firewall.rule_updated", "info", actor, stored->id, stored->name);
  if (o_.logger) o_.logger->Info("firewall_rule_updated", {{"rule_id", stored->id}, {"name", stored->name}});
  return *stored;
}

Status FirewallService::DeleteFirewallRule(std::string_view id, std::string_view actor) {
  VELNOR_ASSIGN_OR_RETURN(bool deleted, o_.store->DeleteFirewallRule(id));
  if (!deleted) return Fail(ErrFirewallRuleNotFound);
  Event("firewall.rule_deleted", "warning", actor, id, "");
  if (o_.logger) o_.logger->Info("firewall_rule_deleted", {{"rule_id", id}});
  return Ok();
}

Result<types::FirewallSyncResponse> FirewallService::SyncRules() {
  types::FirewallSyncResponse out;
  // An error from either read ends the call, so a caller never gets rules without their update
  // time.
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::FirewallRule> rules, o_.store->ListEnabledFirewallRules());
  VELNOR_ASSIGN_OR_RETURN(out.updated_at, o_.store->FirewallUpdatedAt());
  out.rules = json::List<types::FirewallRule>(std::move(rules));
  return out;
}

bool FirewallService::IsHostAddress(const types::IP& ip) const {
  if (!o_.host_addresses) return false;
  // Asked afresh at each call, so a change in the host's addresses counts from the next ban on.
  auto own = o_.host_addresses();
  if (!own) {
    // The other protections still hold; a ban is not refused for this.
    if (o_.logger) o_.logger->Warn("firewall_host_addresses_unavailable", {{"error", own.error()}});
    return false;
  }
  return std::find(own->begin(), own->end(), ip) != own->end();
}

json::List<types::BanEntry> FirewallService::ListBans() {
  if (!o_.bans) return json::List<types::BanEntry>::Empty();
  auto bans = o_.bans->ListBans();
  if (!bans) {
    if (o_.logger) o_.logger->Error("firewall_ban_list_unavailable", {{"error", bans.error()}});
    return json::List<types::BanEntry>::Empty();
  }
  // Ban sets that are empty or missing hold no list at all.
  if (bans->empty()) return {};
  return json::List<types::BanEntry>(std::move(*bans));
}

Status FirewallService::AddBan(const types::FirewallBanRequest& req, std::string_view actor) {
  if (!o_.bans) return Fail(ErrNoBanManager);
  if (req.ip.empty()) return Fail("ip is required");
  auto ip = types::IP::Parse(TrimSpace(req.ip));
  if (!ip) return Fail(fmt::format("invalid IP address: {}", req.ip));
  // The ban manager, the event and the log all get this parsed form, so different spellings of an
  // address are banned as one. The error above quotes the text as received.
  std::string canonical = ip->String();
  if (IsProtectedAddress(*ip) || IsHostAddress(*ip)) {
    return Fail(fmt::format("refusing to ban protected/internal address: {}", canonical));
  }
  // A count from the client: held at the longest duration, never wrapped.
  Duration duration = req.duration_seconds > 0 ? Duration::SecondsSat(req.duration_seconds) : kDefaultBan;
  std::string reason = req.reason.empty() ? "manual" : req.reason;
  VELNOR_RETURN_IF_ERROR(o_.bans->AddBan(canonical, duration, reason));
  Event("firewall.ban_added", "warning", actor, canonical, reason);
  if (o_.logger) {
    o_.logger->Info("firewall_ban_added",
                    {{"ip", canonical}, {"duration_seconds", duration.count() / 1000000000}, {"reason", reason}});
  }
  return Ok();
}

Status FirewallService::RemoveBan(std::string_view address, std::string_view actor, std::string_view reason) {
  if (!o_.bans) return Fail(ErrNoBanManager);
  if (address.empty()) return Fail("ip is required");
  VELNOR_RETURN_IF_ERROR(o_.bans->RemoveBan(address));
  // The reason goes to the event and the log only; the ban manager is not given it. Unlike in
  // AddBan, an empty reason stays empty.
  std::string why(TrimSpace(reason));
  Event("firewall.ban_removed", "info", actor, address, why);
  if (o_.logger) o_.logger->Info("firewall_ban_removed", {{"ip", address}, {"reason", why}});
  return Ok();
}

// Sends an order down one of two paths. Quarantine defaults to 1800 seconds when the peer is named
// directly and to 900 when a ban order turns out to hit a mesh address.
Status FirewallService::ExecuteRemediation(const types::RemediationRequest& req, std::string_view actor) {
  if (req.action == "quarantine_peer") return Contain(req, actor, 1800);
  if (req.action != "ban_ip" && req.action != "temporary_block") return Ok();
  auto ip = types::IP::Parse(TrimSpace(req.subject.ip));
  // Has to come before AddBan, which refuses mesh addresses as protected. An address that does not
  // parse falls through, and AddBan then reports it.
  if (ip && types::IsMeshAddress(*ip)) return Contain(req, actor, 900);
  types::FirewallBanRequest ban;
  ban.ip = req.subject.ip;
  ban.duration_seconds = req.duration_seconds;
  ban.reason = req.reason;
  return AddBan(ban, actor);
}

// Checks the order in steps (peer id, address ownership, quarantine available) before it builds
// the entry, so a refused order changes nothing.
Status FirewallService::Contain(const types::RemediationRequest& req, std::string_view actor,
                                int64_t default_seconds) {
  if (req.subject.peer_id.empty()) {
    return Fail(fmt::format("peer_id is required for mesh containment of {}", req.subject.ip));
  }
  // The order names both the peer and its address; an address that is
  // not the peer's own would quarantine a peer for another's traffic.
  if (!TrimSpace(req.subject.ip).empty() && o_.nodes) {
    VELNOR_ASSIGN_OR_RETURN(std::optional<types::Node> node, o_.nodes(req.subject.peer_id));
    auto ip = types::IP::Parse(TrimSpace(req.subject.ip));
    // Stays false when the peer is unknown or the address does not parse, so both cases are
    // refused below.
    bool owns = false;
    if (node && ip) {
      for (std::string_view own : {std::string_view(node->mesh_ip), std::string_view(node->mesh_ipv6)}) {
        auto mine = types::IP::Parse(TrimSpace(own));
        // Compares parsed addresses and not text, so two spellings of one IPv6 address are equal.
        // A mesh address of the node that does not parse is passed over.
        owns = owns || (mine && *mine == *ip);
      }
    }
    if (!owns) {
      return Fail(fmt::format("mesh address {} is not the address of peer {}", req.subject.ip, req.subject.peer_id));
    }
  }
  if (!o_.quarantine) return Fail("mesh quarantine is not available");
  int64_t seconds = req.duration_seconds > 0 ? req.duration_seconds : default_seconds;
  types::QuarantineEntry entry;
  entry.peer_id = req.subject.peer_id;
  entry.mesh_ip = req.subject.ip;
  entry.reason = req.reason;
  entry.created_at = o_.clock->Now().UTC();
  // A huge count is held at the longest duration. An order to quarantine a peer that gives no
  // duration expires 1800 seconds after created_at.
  Duration duration = Duration::SecondsSat(seconds);
  entry.expires_at = entry.created_at.Add(duration);
  entry.source_event = req.correlation_id;
  VELNOR_RETURN_IF_ERROR(o_.quarantine->Contain(entry));
  Event("mesh_firewall.peer_contained", "warning", actor, entry.peer_id, entry.reason);
  if (o_.logger) {
    o_.logger->Info("mesh_firewall_peer_contained", {{"peer_id", entry.peer_id},
                                                     {"mesh_ip", entry.mesh_ip},
                                                     {"duration_seconds", duration.WholeSeconds()},
                                                     {"action", req.action},
                                                     {"reason", entry.reason},
                                                     {"correlation_id", req.correlation_id}});
  }
  return Ok();
}

// -------------------------------------------------------------- handlers

namespace {

// Answers with the status alone, for replies that carry no body.
void BareStatus(ResponseWriter& w, int status) { w.WriteHeader(status); }

template <typename T>
void WriteJSON(ResponseWriter& w, int status, const T& v) {
  // Encodes before the writer is touched, so a failure can still be answered with a clean 500.
  auto body = json::Encode(v);
  if (!body) return httpjson::SendError(w, 500, "failed to encode response");
  core::http::WriteJSONText(w, status, *body);
}

// Turns requests into service calls and results into status codes. It holds no state of its own
// per request, so one object serves every route.
class FirewallImpl {
 public:
  FirewallImpl(std::shared_ptr<FirewallService> s, std::function<std::string(const Request&)> actor)
      : s_(std::move(s)), actor_(std::move(actor)) {}

  std::string Actor(const Request& r) const { return actor_ ? actor_(r) : std::string(); }

  void Rules(ResponseWriter& w, Request& r) {
    if (r.method == "GET") {
      auto rules = s_->ListFirewallRules();
      if (!rules) return SendServiceError(w, rules.error(), 400);
      return WriteJSON(w, 200, json::List<types::FirewallRule>(std::move(*rules)));
    }
    if (r.method != "POST") return BareStatus(w, 405);
    types::FirewallRuleRequest req;
    // A false return ends the handler with nothing more written here, so the reply to a bad body
    // is left to DecodeBody.
    if (!httpjson::DecodeBody(w, r, req, kMaxBodyBytes)) return;
    if (auto errs = req.Validate()) return httpjson::SendError(w, 400, errs->Error());
    auto rule = s_->CreateFirewallRule(req, Actor(r));
    if (!rule) return SendServiceError(w, rule.error(), 400);
    WriteJSON(w, 201, *rule);
  }

  void RuleItem(ResponseWriter& w, Request& r) {
    std::string id = httpjson::ItemID(r, "/v1/firewall-rules/");
    // "sync" sits under the same path prefix but belongs to RulesSync, so it must not be looked up
    // as a rule id.
    if (id.empty() || id == "sync") return BareStatus(w, 404);
    if (r.method == "GET") {
      auto rule = s_->GetFirewallRule(id);
      if (!rule) return SendServiceError(w, rule.error(), 400);
      // The result holds an optional: the line above handles a failed read, this one a read that
      // found no rule.
      if (!*rule) return BareStatus(w, 404);
      return WriteJSON(w, 200, **rule);
    }
    if (r.method == "PUT") {
      types::FirewallRuleRequest req;
      if (!httpjson::DecodeBody(w, r, req, kMaxBodyBytes)) return;
      if (auto errs = req.Validate()) return httpjson::SendError(w, 400, errs->Error());
      auto rule = s_->UpdateFirewallRule(id, req, Actor(r));
      // Must be tested before the general error reply. An update of a missing rule answers 404
      // with the message, while the read above and the delete below answer a 404 without a body.
      if (!rule && Is(rule.error(), ErrFirewallRuleNotFound)) return httpjson::SendError(w, 404, rule.error().message());
      if (!rule) return SendServiceError(w, rule.error(), 400);
      return WriteJSON(w, 200, *rule);
    }
    if (r.method != "DELETE") return BareStatus(w, 405);
    Status st = s_->DeleteFirewallRule(id, Actor(r));
    if (!st && Is(st.error(), ErrFirewallRuleNotFound)) return BareStatus(w, 404);
    if (!st) return SendServiceError(w, st.error(), 400);
    BareStatus(w, 204);
  }

  void RulesSync(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return BareStatus(w, 405);
    auto sync = s_->SyncRules();
    if (!sync) return SendServiceError(w, sync.error(), 400);
    WriteJSON(w, 200, *sync);
  }

  void Bans(ResponseWriter& w, Request& r) {
    // ListBans has no error result, so an unreadable ban list still answers 200, with an empty
    // list.
    if (r.method == "GET") return WriteJSON(w, 200, s_->ListBans());
    if (r.method != "POST") return BareStatus(w, 405);
    types::FirewallBanRequest req;
    if (!httpjson::DecodeBody(w, r, req, kMaxBodyBytes)) return;
    // There is no separate Validate step for bans; AddBan makes the checks itself, and each of its
    // failures is answered with 400.
    Status st = s_->AddBan(req, Actor(r));
    if (!st) return httpjson::SendError(w, 400, st.error().message());
    BareStatus(w, 201);
  }

  void BanItem(ResponseWriter& w, Request& r) {
    std::string address = httpjson::ItemID(r, "/v1/firewall-bans/");
    if (address.empty()) return BareStatus(w, 404);
    if (r.method != "DELETE") return BareStatus(w, 405);
    // The reason comes from the query string, as no body is read for a DELETE.
    Status st = s_->RemoveBan(address, Actor(r), TrimSpace(r.QueryValue("reason")));
    if (!st) return httpjson::SendError(w, 400, st.error().message());
    BareStatus(w, 204);
  }

 private:
  std::shared_ptr<FirewallService> s_;
  std::function<std::string(const Request&)> actor_;
};

}  // namespace

FirewallHandlers NewFirewallHandlers(std::shared_ptr<FirewallService> service,
                                     std::function<std::string(const core::http::Request&)> actor) {
  auto impl = std::make_shared<FirewallImpl>(std::move(service), std::move(actor));
  // Each handler captures the shared pointer, so the object and its service live as long as one
  // handler does. The member pointer picks the method to run, inside the Guarded wrapper.
  auto bind = [impl](void (FirewallImpl::*m)(ResponseWriter&, Request&)) {
    return httpjson::Guarded([impl, m](ResponseWriter& w, Request& r) { (impl.get()->*m)(w, r); });
  };
  // The handlers are filled in by position and have the same type, so the order must follow the
  // fields of FirewallHandlers; a swap would compile and serve the wrong route.
  return FirewallHandlers{bind(&FirewallImpl::Rules), bind(&FirewallImpl::RuleItem), bind(&FirewallImpl::RulesSync),
                          bind(&FirewallImpl::Bans), bind(&FirewallImpl::BanItem)};
}

}  // namespace velnor::policy
