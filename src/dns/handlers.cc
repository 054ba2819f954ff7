/*
 * Turns HTTP requests for DNS zones, records, forwarders, node sync and exit routes into store
 * calls and JSON replies. NewHandlers puts the options into one shared API object and binds its
 * methods as handlers. Creating or updating a zone or forwarder follows one path: decode the body,
 * validate, look for a domain already in use, call the store, record an event, reply. Input that
 * fails validation gets a 400, while a store failure is logged and answered as unavailable.
 * SyncAtOnce and Sync work as a pair: the first may leave a version in the context, from which the
 * second answers without reading the document.
 */
#include "dns/handlers.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "core/http_json.h"

namespace velnor::dns {

// Handlers match these errors with Is and turn them into client errors. A store must return them,
// or errors that wrap them, for these cases; otherwise the request is answered as a store failure.
const Error ErrZoneNotFound("zone not found");
const Error ErrDomainTaken("domain is taken");
// Separates a failing store from a rejected exit route update: with this error the client gets the
// unavailable reply, with another one a 400 carrying the error's text.
const Error ErrExitRouteStore("exit route store failure");

namespace {

using core::http::Request;
using core::http::ResponseWriter;
using core::httpjson::SendError;

// The version SyncAtOnce found unchanged.
const ContextKey<int64_t> kKeptSyncVersionKey("dns_kept_sync_version");

// A missing, malformed, zero or negative since_version all give 0, which SyncAtOnce treats as a
// client that holds no version yet.
int64_t SinceVersion(const Request& r) {
  if (auto n = ParseInt(TrimSpace(r.QueryValue("since_version")), 10); n && *n > 0) return *n;
  return 0;
}

// Shared by POST and PUT. The optional flag and the nullable list let PUT tell a field that was
// left out from one that was sent.
struct ZoneBody {
  std::string domain;
  json::List<std::string> team_ids;
  std::optional<bool> enabled;
};
VELNOR_JSON(ZoneBody, F("domain", &ZoneBody::domain), F("team_ids", &ZoneBody::team_ids),
            F("enabled", &ZoneBody::enabled))

struct RecordBody {
  std::string name;
  std::string type;
  std::string content;
  int64_t ttl = 0;
};
VELNOR_JSON(RecordBody, F("name", &RecordBody::name), F("type", &RecordBody::type),
            F("content", &RecordBody::content), F("ttl", &RecordBody::ttl))

struct ForwarderBody {
  // Also used by both POST and PUT. POST validates domain, targets and via as they come; PUT
  // checks just those that carry a value and keeps the stored ones for the rest.
  std::string domain;
  json::List<std::string> targets;
  std::string via;
  json::List<std::string> team_ids;
  std::optional<bool> enabled;
};
VELNOR_JSON(ForwarderBody, F("domain", &ForwarderBody::domain), F("targets", &ForwarderBody::targets),
            F("via", &ForwarderBody::via), F("team_ids", &ForwarderBody::team_ids),
            F("enabled", &ForwarderBody::enabled))

constexpr std::string_view kZonesPrefix = "/v1/dns-zones/";
constexpr std::string_view kForwardersPrefix = "/v1/dns-forwarders/";
// Has no trailing slash, unlike the two prefixes above, because one handler serves both the
// collection and the single route.
constexpr std::string_view kExitRoutesPrefix = "/v1/exit-routes";

// Returns a view into the same text, so the caller's string must outlive the result. "//z1/" gives
// "z1".
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A path without the prefix comes back whole, so callers that need the prefix check for it first.
std::string_view After(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

// The item id below prefix: trimmed of slashes, non-empty, one segment.
std::optional<std::string> ItemID(std::string_view path, std::string_view prefix) {
  // With the zones prefix, "/v1/dns-zones/z1/" gives "z1", while "/v1/dns-zones/z1/x" gives
  // nothing because a slash remains inside.
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view id = TrimSlashes(After(path, prefix));
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// For "/v1/dns-zones/z1/records" the rest is "z1/records"; cutting the 8 characters of "/records"
// leaves "z1". The same rule as in ItemID then demands a single non-empty segment.
std::optional<std::string> ZoneIDFromRecordsPath(std::string_view path) {
  if (!path.starts_with(kZonesPrefix)) return std::nullopt;
  std::string_view rest = After(path, kZonesPrefix);
  if (!rest.ends_with("/records")) return std::nullopt;
  rest.remove_suffix(8);
  std::string_view id = TrimSlashes(rest);
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// Expects exactly three parts after the prefix: "z1/records/r9" gives the pair z1 and r9. No
// slashes are trimmed here, unlike in the two functions above.
std::optional<std::pair<std::string, std::string>> ZoneAndRecordFromPath(std::string_view path) {
  if (!path.starts_with(kZonesPrefix)) return std::nullopt;
  std::vector<std::string> parts = Split(After(path, kZonesPrefix), "/");
  if (parts.size() != 3 || parts[1] != "records" || parts[0].empty() || parts[2].empty()) return std::nullopt;
  return std::make_pair(parts[0], parts[2]);
}

// Encodes before anything is sent, so a failed encoding can still be answered with a 500.
template <typename T>
void Reply(ResponseWriter& w, int status, const T& v) {
  auto body = json::Encode(v);
  if (!body) return SendError(w, 500, "internal server error");
  core::http::WriteJSONText(w, status, *body);
}

void NoBody(ResponseWriter& w, int status) { w.WriteHeader(status); }

// At most kMaxBodyBytes of body decoded into v; false with 400 "invalid
// json" sent for a longer or malformed body.
template <typename T>
bool ReadBody(ResponseWriter& w, Request& r, T& v) {
  // A request without a body is treated as empty text and goes through the decoder like other
  // input. Once this function returns false the reply has been sent, so the caller must just
  // return.
  auto text = r.body ? core::http::ReadAll(r.body.get(), kMaxBodyBytes) : Result<std::string>(std::string());
  if (!text || !json::Decode(*text, v)) {
    SendError(w, 400, "invalid json");
    return false;
  }
  return true;
}

// The store keeps id and target lists as JSON text in a single string field. Two ids a and b are
// stored as ["a","b"]; if encoding fails the text is an empty JSON array.
std::string ListText(const std::vector<std::string>& ids) {
  auto text = json::Encode(ids);
  return text ? *text : "[]";
}

// Holds nothing but the options. The request methods are const and keep their working data in
// locals, so one object can back all the handlers.
class API {
 public:
  explicit API(HandlerOptions o) : o_(std::move(o)) {}

  // Events name "system" as the actor when no identity callback is set or when it yields an empty
  // name.
  std::string Actor(const Request& r) const {
    std::string a = o_.acting_identity ? o_.acting_identity(r) : std::string();
    return a.empty() ? "system" : a;
  }
  // Writes to the DNS store. Exit route changes do not come through here; they record their event
  // in the exit route store.
  void Event(const Request& r, std::string_view type, std::string_view severity, std::string_view resource,
             std::string_view detail) const {
    o_.store->AddEvent(type, severity, Actor(r), resource, detail);
  }
  // The cause goes to the log with the name of the failed operation; the client is told no more
  // than that the service is unavailable.
  void StoreFailure(ResponseWriter& w, std::string_view op, const Error& err) const {
    if (o_.logger) o_.logger->Warn("dns_store_error", {{"op", op}, {"error", err}});
    core::httpjson::SendUnavailable(w);
  }

  // ------------------------------------------------------------ zones

  void Zones(ResponseWriter& w, Request& r) const {
    // Reads the records zone by zone, one store call for each. A single failed read gives up the
    // whole list, so a client does not get zones with records silently left out.
    if (r.method == "GET") {
      auto zones = o_.store->ListDNSZones();
      if (!zones) return StoreFailure(w, "list_zones", zones.error());
      json::List<types::DNSZoneWithRecords> out = json::List<types::DNSZoneWithRecords>::Empty();
      for (auto& z : *zones) {
        auto records = o_.store->ListDNSRecords(z.id);
        if (!records) return StoreFailure(w, "list_records", records.error());
        // The zone is moved away here, so its id must have been used for the record lookup before
        // this line.
        out.push_back(types::DNSZoneWithRecords{std::move(z), json::List<types::DNSRecord>(std::move(*records))});
      }
      return Reply(w, 200, out);
    }
    if (r.method != "POST") return NoBody(w, 405);
    ZoneBody body;
    if (!ReadBody(w, r, body)) return;
    // Validation runs on the text as sent; the normalized form is then used for the duplicate
    // check and for storage.
    if (Status st = types::ValidateDNSZoneDomain(body.domain); !st) return SendError(w, 400, st.error().message());
    types::DNSZone z;
    z.domain = types::NormalizeDNSZoneDomain(body.domain);
    auto dup = ZoneTaken(z.domain, "");
    if (!dup) return StoreFailure(w, "list_zones", dup.error());
    if (*dup) return SendError(w, 400, "zone already exists");
    z.enabled = body.enabled.value_or(true);
    z.team_ids = ListText(body.team_ids);
    auto created = o_.store->CreateDNSZone(z);
    if (!created) {
      // The check above and this create are separate store calls, so another request can take the
      // domain between them. The store's own error then gives the same answer as the check.
      if (Is(created.error(), ErrDomainTaken)) return SendError(w, 400, "zone already exists");
      return StoreFailure(w, "create_zone", created.error());
    }
    Event(r, "dns.zone.created", "info", created->id, created->domain);
    Reply(w, 201, *created);
  }

  // The order of the tests matters. DELETE is kept out of the first one so that a record whose id
  // is "records" can be removed: "z1/records/records" ends in "/records" but must reach
  // RecordItem. A DELETE of "z1/records" ends in ZoneItem, where ItemID refuses the slash and the
  // answer is 404.
  void ZonesSub(ResponseWriter& w, Request& r) const {
    std::string_view rest = After(r.path, kZonesPrefix);
    if (rest.ends_with("/records") && r.method != "DELETE") return ZoneRecords(w, r);
    if (rest.find("/records/") != std::string_view::npos) return RecordItem(w, r);
    ZoneItem(w, r);
  }

  // GET and DELETE are finished first; what follows the method check is the PUT path.
  void ZoneItem(ResponseWriter& w, Request& r) const {
    auto id = ItemID(r.path, kZonesPrefix);
    if (!id) return SendError(w, 404, "not found");
    if (r.method == "GET") {
      // The result has two layers: the outer one tells of a failed store call, the inner one is
      // empty when the zone does not exist. They must be tested in this order, as the inner one
      // can be read only after success.
      auto z = o_.store->GetDNSZone(*id);
      if (!z) return StoreFailure(w, "get_zone", z.error());
      if (!*z) return SendError(w, 404, "zone not found");
      auto records = o_.store->ListDNSRecords(*id);
      if (!records) return StoreFailure(w, "list_records", records.error());
      return Reply(w, 200, types::DNSZoneWithRecords{std::move(**z), json::List<types::DNSRecord>(std::move(*records))});
    }
    if (r.method == "DELETE") {
      auto deleted = o_.store->DeleteDNSZone(*id);
      if (!deleted) return StoreFailure(w, "delete_zone", deleted.error());
      if (!*deleted) return SendError(w, 404, "zone not found");
      Event(r, "dns.zone.deleted", "warning", *id, "");
      return NoBody(w, 204);
    }
    if (r.method != "PUT") return NoBody(w, 405);
    ZoneBody body;
    // The body is read before the zone is looked up, so malformed JSON gives a 400 even when the
    // id is unknown.
    if (!ReadBody(w, r, body)) return;
    auto cur = o_.store->GetDNSZone(*id);
    if (!cur) return StoreFailure(w, "get_zone", cur.error());
    if (!*cur) return SendError(w, 404, "zone not found");
    // Starts from a copy of the stored zone, so a blank domain or an omitted enabled flag keeps
    // its present value.
    types::DNSZone z = **cur;
    if (!TrimSpace(body.domain).empty()) {
      if (Status st = types::ValidateDNSZoneDomain(body.domain); !st) return SendError(w, 400, st.error().message());
      std::string d = types::NormalizeDNSZoneDomain(body.domain);
      // Leaves this zone out of the comparison; otherwise a PUT that repeats the zone's own domain
      // would be refused as a duplicate.
      auto dup = ZoneTaken(d, *id);
      if (!dup) return StoreFailure(w, "list_zones", dup.error());
      if (*dup) return SendError(w, 400, "zone already exists");
      z.domain = d;
    }
    if (body.enabled) z.enabled = *body.enabled;
    // Unlike domain and enabled, this field is overwritten in both cases: a null list does not
    // keep the text copied from the stored zone.
    z.team_ids = body.team_ids.IsNull() ? "" : ListText(body.team_ids);
    auto updated = o_.store->UpdateDNSZone(*id, z);
    if (!updated) {
      if (Is(updated.error(), ErrDomainTaken)) return SendError(w, 400, "zone already exists");
      return StoreFailure(w, "update_zone", updated.error());
    }
    // The zone was there a moment ago but may have been deleted since, so the update can still
    // find nothing.
    if (!*updated) return SendError(w, 404, "zone not found");
    Event(r, "dns.zone.updated", "info", *id, (*updated)->domain);
    Reply(w, 200, **updated);
  }

  // The zone is looked up before the method is checked, so an unsupported method on an unknown
  // zone gets 404, and on a known one 405.
  void ZoneRecords(ResponseWriter& w, Request& r) const {
    auto id = ZoneIDFromRecordsPath(r.path);
    if (!id) return SendError(w, 404, "not found");
    auto z = o_.store->GetDNSZone(*id);
    if (!z) return StoreFailure(w, "get_zone", z.error());
    if (!*z) return SendError(w, 404, "zone not found");
    if (r.method == "GET") {
      auto records = o_.store->ListDNSRecords(*id);
      if (!records) return StoreFailure(w, "list_records", records.error());
      return Reply(w, 200, json::List<types::DNSRecord>(std::move(*records)));
    }
    if (r.method != "POST") return NoBody(w, 405);
    RecordBody body;
    if (!ReadBody(w, r, body)) return;
    // Must come before validation, which is given the final value. A ttl left out and a ttl sent
    // as 0 look alike here, and both become 30 seconds.
    if (body.ttl == 0) body.ttl = 30;
    if (Status st = types::ValidateDNSRecord(body.name, body.type, body.content, body.ttl); !st) {
      return SendError(w, 400, st.error().message());
    }
    types::DNSRecord rec;
    rec.zone_id = *id;
    // Validation saw the text as sent; what is stored is trimmed, and the type is put in upper
    // case, so "a" is kept as "A".
    rec.name = std::string(TrimSpace(body.name));
    rec.type = AsciiUpper(TrimSpace(body.type));
    rec.content = std::string(TrimSpace(body.content));
    rec.ttl = body.ttl;
    rec.enabled = true;
    auto created = o_.store->CreateDNSRecord(rec);
    if (!created) {
      // The zone can be deleted between the lookup above and this call. That case is answered with
      // 400, whereas the lookup itself answers 404.
      if (Is(created.error(), ErrZoneNotFound)) return SendError(w, 400, "zone not found");
      return StoreFailure(w, "create_record", created.error());
    }
    // For record events the resource is the record's id and the detail is the zone's id.
    Event(r, "dns.record.created", "info", created->id, *id);
    Reply(w, 201, *created);
  }

  // The path is parsed before the method is looked at, so a malformed path gives 404 for any
  // method. The zone id goes to the store along with the record id, and a false result becomes
  // "record not found".
  void RecordItem(ResponseWriter& w, Request& r) const {
    auto ids = ZoneAndRecordFromPath(r.path);
    if (!ids) return SendError(w, 404, "not found");
    if (r.method != "DELETE") return NoBody(w, 405);
    auto deleted = o_.store->DeleteDNSRecord(ids->first, ids->second);
    if (!deleted) return StoreFailure(w, "delete_record", deleted.error());
    if (!*deleted) return SendError(w, 404, "record not found");
    Event(r, "dns.record.deleted", "info", ids->second, ids->first);
    NoBody(w, 204);
  }

  // ------------------------------------------------------------ forwarders

  void Forwarders(ResponseWriter& w, Request& r) const {
    if (r.method == "GET") {
      auto list = o_.store->ListDNSForwarders();
      if (!list) return StoreFailure(w, "list_forwarders", list.error());
      return Reply(w, 200, json::List<types::DNSForwarder>(std::move(*list)));
    }
    if (r.method != "POST") return NoBody(w, 405);
    ForwarderBody body;
    if (!ReadBody(w, r, body)) return;
    // The three validations come before the store is read, so invalid input costs no query. The
    // first one that fails decides the message.
    if (Status st = types::ValidateDNSZoneDomain(body.domain); !st) return SendError(w, 400, st.error().message());
    if (Status st = types::ValidateDNSForwarderTargets(body.targets); !st) {
      return SendError(w, 400, st.error().message());
    }
    if (Status st = types::ValidateDNSForwarderVia(body.via); !st) return SendError(w, 400, st.error().message());
    types::DNSForwarder f;
    f.domain = types::NormalizeDNSZoneDomain(body.domain);
    auto dup = ForwarderTaken(f.domain, "");
    if (!dup) return StoreFailure(w, "list_forwarders", dup.error());
    if (*dup) return SendError(w, 400, "forwarder already exists");
    f.targets = ListText(body.targets);
    f.via = std::string(TrimSpace(body.via));
    // A via that is missing or blank is stored as "direct", so later readers do not have to handle
    // an empty value.
    if (f.via.empty()) f.via = "direct";
    f.team_ids = ListText(body.team_ids);
    f.enabled = body.enabled.value_or(true);
    auto created = o_.store->CreateDNSForwarder(f);
    if (!created) {
      // Covers a domain taken by another request after the check above, with the same message.
      if (Is(created.error(), ErrDomainTaken)) return SendError(w, 400, "forwarder already exists");
      return StoreFailure(w, "create_forwarder", created.error());
    }
    Event(r, "dns.forwarder.created", "info", created->id, created->domain);
    Reply(w, 201, *created);
  }

  // GET and PUT find the forwarder by searching the full list. PUT uses that same list for its
  // duplicate check, so it needs no second read.
  void ForwarderItem(ResponseWriter& w, Request& r) const {
    auto id = ItemID(r.path, kForwardersPrefix);
    if (!id) return SendError(w, 404, "not found");
    if (r.method == "DELETE") {
      auto deleted = o_.store->DeleteDNSForwarder(*id);
      if (!deleted) return StoreFailure(w, "delete_forwarder", deleted.error());
      if (!*deleted) return SendError(w, 404, "forwarder not found");
      Event(r, "dns.forwarder.deleted", "warning", *id, "");
      return NoBody(w, 204);
    }
    if (r.method != "GET" && r.method != "PUT") return NoBody(w, 405);
    ForwarderBody body;
    // GET has no body to decode. For PUT the body is read ahead of the store, so malformed JSON is
    // refused without a query.
    if (r.method == "PUT" && !ReadBody(w, r, body)) return;
    auto list = o_.store->ListDNSForwarders();
    if (!list) return StoreFailure(w, "list_forwarders", list.error());
    auto it = std::find_if(list->begin(), list->end(), [&](const types::DNSForwarder& f) { return f.id == *id; });
    if (it == list->end()) return SendError(w, 404, "forwarder not found");
    if (r.method == "GET") return Reply(w, 200, *it);
    types::DNSForwarder f = *it;
    if (!TrimSpace(body.domain).empty()) {
      if (Status st = types::ValidateDNSZoneDomain(body.domain); !st) return SendError(w, 400, st.error().message());
      std::string d = types::NormalizeDNSZoneDomain(body.domain);
      // Compares without regard to ASCII case and skips the forwarder being changed, so sending
      // its present domain again is accepted.
      bool taken = std::any_of(list->begin(), list->end(), [&](const types::DNSForwarder& o) {
        return o.id != *id && EqualFoldAscii(o.domain, d);
      });
      if (taken) return SendError(w, 400, "forwarder already exists");
      f.domain = d;
    }
    // A null list keeps the stored targets. An empty but present list does not count as null and
    // is put to the validator.
    if (!body.targets.IsNull()) {
      if (Status st = types::ValidateDNSForwarderTargets(body.targets); !st) {
        return SendError(w, 400, st.error().message());
      }
      f.targets = ListText(body.targets);
    }
    if (!TrimSpace(body.via).empty()) {
      if (Status st = types::ValidateDNSForwarderVia(body.via); !st) return SendError(w, 400, st.error().message());
      f.via = std::string(TrimSpace(body.via));
    }
    if (body.enabled) f.enabled = *body.enabled;
    // As with zones, a null list does not preserve the teams copied from the stored forwarder.
    f.team_ids = body.team_ids.IsNull() ? "" : ListText(body.team_ids);
    auto updated = o_.store->UpdateDNSForwarder(*id, f);
    if (!updated) {
      if (Is(updated.error(), ErrDomainTaken)) return SendError(w, 400, "forwarder already exists");
      return StoreFailure(w, "update_forwarder", updated.error());
    }
    if (!*updated) return SendError(w, 404, "forwarder not found");
    Event(r, "dns.forwarder.updated", "info", *id, (*updated)->domain);
    Reply(w, 200, **updated);
  }

  // ------------------------------------------------------------ sync

  bool SyncAtOnce(const Request& r, Context& ctx) const {
    // Tells the caller whether Sync can answer without reading the document. It needs a GET, a
    // store, a client version of at least 1 and a known kept version no newer than the client's.
    // With a kept version of 7, since_version 7 or 8 gives true and 6 gives false. ctx is changed
    // only when the result is true.
    if (r.method != "GET" || !o_.store) return false;
    int64_t since = SinceVersion(r);
    // A client without a version needs the full document anyway, so the store is not asked.
    std::optional<int64_t> v = since >= 1 ? o_.store->KeptSyncVersion() : std::nullopt;
    if (!v || *v < 1 || since < *v) return false;
    // Hands the version on to Sync, which must run with this context. Reading it again there could
    // give a newer version than the one compared here, and the client would take the empty answer
    // as that version's content.
    ctx = ctx.WithValue(kKeptSyncVersionKey, *v);
    return true;
  }

  void Sync(ResponseWriter& w, Request& r) const {
    if (r.method != "GET") return NoBody(w, 405);
    int64_t since = SinceVersion(r);
    Result<types::DNSSyncResponse> doc = types::DNSSyncResponse();
    // The kept version yields a document with no zones, forwarders or tombstones, carrying that
    // version number; the store is not read. Otherwise the store builds the answer for the
    // client's version.
    if (const int64_t* kept = r.context().Value(kKeptSyncVersionKey)) {
      doc->version = *kept;
    } else {
      doc = o_.store->ListDNSSync(since);
    }
    if (!doc) return StoreFailure(w, "dns_sync", doc.error());
    // The node id decides which teams count as visible. When no callback is set or the id is
    // blank, the filter below does not run.
    std::string node = o_.node_id ? std::string(TrimSpace(o_.node_id(r))) : std::string();
    // An unchanged document carries nothing to filter: its answer costs no
    // read of the teams.
    if (!node.empty() && (!doc->zones.empty() || !doc->forwarders.empty())) {
      auto teams = o_.store->ListTeams();
      if (!teams) return StoreFailure(w, "list_teams", teams.error());
      // Collects the ids of the teams that list this node among their peers.
      std::set<std::string> visible;
      for (const auto& t : *teams) {
        if (std::find(t.peer_ids.begin(), t.peer_ids.end(), node) != t.peer_ids.end()) visible.insert(t.id);
      }
      // An item without team ids is visible to all nodes; otherwise one shared team is enough. For
      // a node in t1 alone, teams t1 and t2 keep the item, t2 alone drops it, and an empty list
      // keeps it.
      auto sees = [&](std::string_view team_ids) {
        auto ids = types::ParseJSONTeamIDs(team_ids);
        return ids.empty() || std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return visible.count(id) > 0; });
      };
      // Zones and forwarders are filtered by their own teams, and a dropped zone takes its records
      // with it. Tombstones stay as the store gave them.
      std::erase_if(doc->zones, [&](const types::DNSZoneWithRecords& z) { return !sees(z.zone.team_ids); });
      std::erase_if(doc->forwarders, [&](const types::DNSForwarder& f) { return !sees(f.team_ids); });
    }
    // On the kept-version path these lists were never filled, and the filter can empty them on the
    // other path, so they are marked after filtering and just before encoding.
    doc->zones.MarkSet();
    doc->forwarders.MarkSet();
    doc->tombstones.MarkSet();
    Reply(w, 200, *doc);
  }

  // ------------------------------------------------------------ exit routes

  void ExitRoutes(ResponseWriter& w, Request& r) const {
    // The exit route store is optional; without it each method gets the unavailable reply.
    if (!o_.exit_routes) {
      return core::httpjson::SendUnavailable(w);
    }
    // "/v1/exit-routes" and "/v1/exit-routes/" both give an empty id, which means the collection.
    // Anything further is taken as the id of a route.
    std::string id(TrimSlashes(After(r.path, kExitRoutesPrefix)));
    if (r.method == "GET") {
      if (!id.empty() && id != types::kDefaultExitRouteID) return SendError(w, 404, "exit route not found");
      auto route = o_.exit_routes->DefaultExitRoute();
      if (!route) return ExitStoreFailure(w, route.error());
      // The collection always holds exactly one route, the default one; the same route is sent
      // bare when it is asked for by id.
      if (id.empty()) return Reply(w, 200, std::vector<types::ExitRoute>{*route});
      return Reply(w, 200, *route);
    }
    if (r.method != "PUT") return NoBody(w, 405);
    if (id != types::kDefaultExitRouteID) return SendError(w, 404, "exit route not found");
    // Reads the text itself instead of using ReadBody, because it is examined twice: first for
    // retired fields, then by the decoder.
    auto text = r.body ? core::http::ReadAll(r.body.get(), kMaxBodyBytes) : Result<std::string>(std::string());
    if (!text) return SendError(w, 400, "invalid json");
    // Names a retired field in the error before the normal decoding. The mere presence of the key
    // is enough, whatever its value. Text that is not a JSON object passes through here and is
    // left for the decoder below to judge.
    if (std::string_view t = TrimSpace(*text); t.starts_with("{")) {
      if (auto v = json::Parse(t); v && v->is_object()) {
        for (std::string_view key : {"router_exit_pool_mode", "router_exit_peer_ids", "router_exit_group_ids",
                                     "router_exit_weights"}) {
          if (v->get_object().contains(key)) {
            return SendError(w, 400,
                             "router-exit V2 (smart exit) contract is retired; field \"" + std::string(key) +
                                 "\" is not accepted");
          }
        }
      }
    }
    types::ExitRouteUpdateRequest req;
    if (!json::Decode(*text, req)) return SendError(w, 400, "invalid json");
    auto route = o_.exit_routes->ApplyDefaultExitRoute(req);
    if (!route) {
      // Errors other than a store failure are taken as the client's fault and their text is sent
      // as is, so ApplyDefaultExitRoute must word them for the client.
      if (Is(route.error(), ErrExitRouteStore)) return ExitStoreFailure(w, route.error());
      return SendError(w, 400, route.error().message());
    }
    // Recorded after the update has succeeded, with the resulting status as the detail.
    o_.exit_routes->AddEvent("exit_route.updated", "info", Actor(r), types::kDefaultExitRouteID, route->status);
    Reply(w, 200, *route);
  }

 private:
  // Counterpart of StoreFailure with its own log event, so that failures of the two stores can be
  // told apart in the log.
  void ExitStoreFailure(ResponseWriter& w, const Error& err) const {
    if (o_.logger) o_.logger->Warn("exit_route_store_error", {{"error", err}});
    core::httpjson::SendUnavailable(w);
  }

  // Reads all zones and compares domains without regard to ASCII case, passing over the zone whose
  // id is except. The answer can be out of date by the time of the write, so callers also handle
  // ErrDomainTaken.
  Result<bool> ZoneTaken(std::string_view domain, std::string_view except) const {
    VELNOR_ASSIGN_OR_RETURN(auto zones, o_.store->ListDNSZones());
    return std::any_of(zones.begin(), zones.end(),
                       [&](const types::DNSZone& z) { return z.id != except && EqualFoldAscii(z.domain, domain); });
  }
  // The same check for forwarders. Zones are not consulted, so a zone and a forwarder may share a
  // domain as far as this check goes.
  Result<bool> ForwarderTaken(std::string_view domain, std::string_view except) const {
    VELNOR_ASSIGN_OR_RETURN(auto list, o_.store->ListDNSForwarders());
    return std::any_of(list.begin(), list.end(),
                       [&](const types::DNSForwarder& f) { return f.id != except && EqualFoldAscii(f.domain, domain); });
  }

  HandlerOptions o_;
};

}  // namespace

Handlers NewHandlers(HandlerOptions options) {
  // Each handler captures this shared pointer, so the object lives until the last handler is gone
  // and the caller need not keep it.
  auto api = std::make_shared<const API>(std::move(options));
  auto bind = [api](void (API::*fn)(ResponseWriter&, Request&) const) -> core::http::Handler {
    return core::httpjson::Guarded([api, fn](ResponseWriter& w, Request& r) { ((*api).*fn)(w, r); });
  };
  Handlers h;
  h.Zones = bind(&API::Zones);
  h.ZonesSub = bind(&API::ZonesSub);
  h.Forwarders = bind(&API::Forwarders);
  h.ForwarderItem = bind(&API::ForwarderItem);
  h.Sync = bind(&API::Sync);
  // Bound without Guarded, since it writes no response: it returns a bool and may replace the
  // context.
  h.SyncAtOnce = [api](const Request& r, Context& ctx) { return api->SyncAtOnce(r, ctx); };
  h.ExitRoutes = bind(&API::ExitRoutes);
  return h;
}

}  // namespace velnor::dns
