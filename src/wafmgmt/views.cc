/*
 * Answers HTTP requests about WAF blocks, bans, audit events, abuse pressure and ASN reputation. A
 * handler refuses a wrong method first, then turns its parameters or body into typed values, asks
 * the store or the pressure detector, and writes JSON or an error. The store may be null, so the
 * handlers that use it test it before they dereference it; the two pressure handlers work without
 * one. The dependencies in d_ are settled in the constructor and only read afterwards. Query
 * numbers are read in two ways, through LeadingOr or through WholeInt, and the handlers differ in
 * whether they clamp an out-of-range number or replace it with a default.
 */
#include "wafmgmt/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "auth/identity.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "core/http_json.h"
#include "store/hybrid_store.h"
#include "store/parts/store_outage.h"
#include "store/parts/waf_audit_ops.h"
#include "store/parts/waf_blocks_ops.h"
#include "types/ip.h"
#include "wafmgmt/answers.h"

namespace velnor::wafmgmt {

namespace {

using core::http::Request;
using core::http::ResponseWriter;

// 30 days of 86400 seconds. It caps the window of ListAuditEvents and AuditEventStats;
// TopAuditEventRules has its own cap of one day.
constexpr int64_t kMaxWindowSeconds = 2592000;
constexpr std::string_view kBansNote =
    "Active bans as tracked in coordinator database. Kernel-level nft set on ingress host is the source of truth for "
    "the actual drop rules. Use this endpoint for operator-facing unban workflow; use fail2ban-client / nft on the "
    "ingress host to verify the live state.";

using answers::JSON;
using answers::Text;

// 503 for an outage, else 500 with message.
void StoreFailure(ResponseWriter& w, const Error& err, std::string_view message) {
  answers::StoreFailure(w, err, 500, message);
}

// Lenient reading: "25abc" counts as 25, while "abc" or an empty value gives the fallback. No
// range is applied here, so a caller that needs one clamps the result itself.
int64_t LeadingOr(const Request& r, std::string_view key, int64_t fallback) {
  return LeadingInt(r.QueryValue(key)).value_or(fallback);
}
// Hands the whole value to ParseInt and drops the reason for a failure, so callers cannot tell a
// missing number from a malformed one and use one default for both.
std::optional<int64_t> WholeInt(const Request& r, std::string_view key) {
  auto v = ParseInt(r.QueryValue(key));
  if (!v) return std::nullopt;
  return *v;
}

// Reads at most limit bytes; nullopt when the body is longer.
std::optional<std::string> ReadBounded(Request& r, int64_t limit) {
  // One byte more than the limit is asked for, so that a body of exactly limit bytes passes and a
  // longer one shows itself by its size, without being read to its end.
  std::string body = core::httpjson::ReadBodyPrefix(r.body.get(), limit + 1);
  if (static_cast<int64_t>(body.size()) > limit) return std::nullopt;
  return body;
}

// Keeps "not given" apart from a text: a value of blanks alone becomes nullopt, and " a " becomes
// "a".
std::optional<std::string> Present(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Takes the injected clock rather than the system time, so a test can fix the stamp.
std::string AsOf(const Clock* clock) { return clock->Now().UTC().FormatRFC3339(); }

// The reply of ListBans. count is the number of bans in this reply, which was fetched with a
// limit, and not a total of what is stored.
struct BansAnswer {
  json::List<store::WAFBlock> bans = json::List<store::WAFBlock>::Empty();
  int64_t count = 0;
  std::string as_of;
  std::string note;
};
VELNOR_JSON(BansAnswer,
    F("bans", &BansAnswer::bans),
    F("count", &BansAnswer::count),
    F("as_of", &BansAnswer::as_of),
    F("note", &BansAnswer::note));

// The reply of a successful Unban. Nothing sets unbanned to false, because failures are answered
// as plain text; rows carries the count that the store call returned.
struct UnbanAnswer {
  bool unbanned = true;
  std::string client_ip;
  std::string actor;
  int64_t rows = 0;
  std::string as_of;
  std::string next_steps;
};
VELNOR_JSON(UnbanAnswer,
    F("unbanned", &UnbanAnswer::unbanned),
    F("client_ip", &UnbanAnswer::client_ip),
    F("actor", &UnbanAnswer::actor),
    F("rows", &UnbanAnswer::rows),
    F("as_of", &UnbanAnswer::as_of),
    F("next_steps", &UnbanAnswer::next_steps));

// The reply of TopAuditEventRules. It repeats the window, action and limit actually used, after
// defaults and caps, so the reader sees what the ranking covers.
struct TopRulesAnswer {
  json::List<store::RuleCount> top_rules = json::List<store::RuleCount>::Empty();
  int64_t window_seconds = 0;
  std::string action;
  int64_t limit = 0;
  Time generated_at;
};
VELNOR_JSON(TopRulesAnswer,
    F("top_rules", &TopRulesAnswer::top_rules),
    F("window_seconds", &TopRulesAnswer::window_seconds),
    F("action", &TopRulesAnswer::action),
    F("limit", &TopRulesAnswer::limit),
    F("generated_at", &TopRulesAnswer::generated_at));

}  // namespace

// Reads a run of digits after optional blanks and one sign, and ignores what follows it: " -12x"
// gives -12. Both the query parameters read through LeadingOr and the ASN in the path go through
// here.
std::optional<int64_t> LeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t start = i;
  uint64_t v = 0;
  const uint64_t bound = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > bound) return std::nullopt;
  }
  // No digit was consumed, as in "", "+" or "abc". Without this test such a text would read as 0.
  if (i == start) return std::nullopt;
  // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  if (negative) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// The caller passes now in, so IngestAuditEvents can give one stamp to all events of a batch that
// carry no time of their own. The action is a plain string in the stored form, while the other
// texts go through Present and can be absent.
store::WAFAuditEvent BuildWAFAuditEvent(const WAFAuditEventIngestRequest& req, Time now) {
  store::WAFAuditEvent e;
  e.event_at = req.event_at.IsZero() ? now.UTC() : req.event_at.UTC();
  e.action = std::string(TrimSpace(req.action));
  e.host = Present(req.host);
  e.vhost = Present(req.vhost);
  e.client_ip = Present(req.client_ip);
  e.method = Present(req.method);
  e.path = Present(req.path);
  e.user_agent = Present(req.user_agent);
  e.rule_id = Present(req.rule_id);
  e.rule_name = Present(req.rule_name);
  e.reason = Present(req.reason);
  e.country = Present(req.country);
  if (req.status > 0) e.status = req.status;
  e.host_ban = req.host_ban;
  return e;
}

// Replaces a null clock once, so the handlers can use d_.clock without a test. The logger gets no
// such default and must be given.
WAFViews::WAFViews(ViewsDeps d) : d_(std::move(d)) {
  if (d_.clock == nullptr) d_.clock = &SystemClock();
}

// Snapshot and ingest both go through here, so they work on the same detector whether it was
// injected or is the process-wide one.
waf::PressureDetector& WAFViews::pressure() const {
  return d_.pressure != nullptr ? *d_.pressure : waf::GetPressureDetector();
}

void WAFViews::ListBlocks(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  // The store takes any limit; a page is capped so a request cannot size it.
  int64_t limit = std::min(LeadingOr(r, "limit", 100), kMaxBlockListLimit);
  auto blocks = store::ListWAFBlocks(*d_.store, limit, LeadingOr(r, "offset", 0));
  if (!blocks) {
    d_.logger->Error("waf_blocks_query_failed", {{"error", blocks.error()}});
    return StoreFailure(w, blocks.error(), "Internal server error");
  }
  JSON(w, 200, json::List<store::WAFBlock>(std::move(*blocks)));
}

void WAFViews::BlockStats(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  auto stats = store::GetWAFBlockStats(*d_.store, r.context());
  if (!stats) return StoreFailure(w, stats.error(), "Failed to read block statistics");
  JSON(w, 200, *stats);
}

// A limit outside 1 to 1000 is replaced, not clamped: 5000 gives 100, as 0 or an unreadable number
// does.
void WAFViews::ListBans(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  int64_t limit = WholeInt(r, "limit").value_or(100);
  if (limit < 1 || limit > 1000) limit = 100;
  auto bans = store::ListActiveWAFBans(*d_.store, limit);
  if (!bans) {
    d_.logger->Error("waf_bans_list_failed", {{"error", bans.error()}});
    return StoreFailure(w, bans.error(), "Failed to list bans");
  }
  BansAnswer a;
  // The size has to be taken before the next line moves the list away.
  a.count = static_cast<int64_t>(bans->size());
  a.bans = json::List<store::WAFBlock>(std::move(*bans));
  a.as_of = AsOf(d_.clock);
  a.note = std::string(kBansNote);
  JSON(w, 200, a);
}

// Checks the address before it looks at the store, so a bad request gets its 400 even when no
// store is there. Only stored rows change; the commands in next_steps are what clears the ban on
// the ingress host.
void WAFViews::Unban(ResponseWriter& w, Request& r) const {
  if (r.method != "DELETE") return Text(w, 405, "Method not allowed");
  const std::string query = r.QueryValue("ip");
  std::string_view given = TrimSpace(query);
  if (given.empty()) return Text(w, 400, "Missing 'ip' query parameter");
  // The address is pasted into a shell command line for the operator: only
  // an IP literal, in its canonical text, may reach it.
  auto ip = types::IP::Parse(given);
  if (!ip) return Text(w, 400, "Invalid 'ip' query parameter");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  // From here on the canonical text is used for the store, the logs and the reply, not the text
  // the client typed.
  const std::string address = ip->String();
  std::string actor(TrimSpace(auth::SessionUserID(r)));
  // A request without a session user still needs a name for the stored change and the logs.
  if (actor.empty()) actor = "operator";
  auto rows = store::UnbanWAFBan(*d_.store, address, actor);
  if (!rows) {
    d_.logger->Error("waf_ban_unban_failed", {{"ip", address}, {"actor", actor}, {"error", rows.error()}});
    return StoreFailure(w, rows.error(), "Failed to unban");
  }
  d_.logger->Info("waf_ban_unbanned", {{"ip", address}, {"actor", actor}, {"rows", *rows}});
  UnbanAnswer a;
  a.client_ip = address;
  a.actor = actor;
  a.rows = *rows;
  a.as_of = AsOf(d_.clock);
  // The doubled braces are fmt's escape for the literal braces of nft's set syntax; the single
  // pairs take the address, once for nft and once for fail2ban-client.
  a.next_steps = fmt::format(
      "To clear the kernel-level nft set, run on the ingress host: nft delete element inet velnor f2b_bans {{ {} }} "
      "&& fail2ban-client set velnor-ingress-waf unbanip {}",
      address, address);
  JSON(w, 200, a);
}

void WAFViews::PressureSnapshot(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  JSON(w, 200, pressure().Snapshot());
}

// Needs no store, since the event goes to the detector. An event without a client address or an
// action is refused before it can reach the counts, and success is a bare 201.
void WAFViews::IngestPressureEvent(ResponseWriter& w, Request& r) const {
  if (r.method != "POST") return Text(w, 405, "Method not allowed");
  auto body = ReadBounded(r, kIngestBodyLimit);
  if (!body) return Text(w, 413, "Request body too large");
  waf::PressureEvent ev;
  if (!json::Decode(*body, ev)) return Text(w, 400, "Invalid request body");
  if (ev.client_ip.empty() || ev.action.empty()) return Text(w, 400, "Missing required fields");
  pressure().IngestEvent(ev);
  w.WriteHeader(201);
}

// Collects the query into a filter. Limit and window are clamped to the nearest bound, so
// limit=5000 gives 1000 and limit=0 gives 1, while the offset is passed on as read. Texts are
// trimmed, and a filter that was not sent stays empty.
void WAFViews::ListAuditEvents(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return Text(w, 503, "Service unavailable");
  store::WAFAuditEventFilter f;
  f.limit = std::clamp<int64_t>(LeadingOr(r, "limit", 100), 1, 1000);
  f.offset = LeadingOr(r, "offset", 0);
  f.since_seconds = std::clamp<int64_t>(LeadingOr(r, "since_seconds", 86400), 1, kMaxWindowSeconds);
  f.action = std::string(TrimSpace(r.QueryValue("action")));
  f.vhost = std::string(TrimSpace(r.QueryValue("vhost")));
  f.client_ip = std::string(TrimSpace(r.QueryValue("client_ip")));
  f.rule_id = std::string(TrimSpace(r.QueryValue("rule_id")));
  // The database compares the filter as an address; a text that is none is
  // the client's mistake, not a failed query.
  if (!f.client_ip.empty() && !types::IP::Parse(f.client_ip) && !types::IP::ParseCIDRAddress(f.client_ip)) {
    return Text(w, 400, "Invalid client_ip");
  }
  auto events = store::ListWAFAuditEvents(*d_.store, f);
  if (!events) {
    d_.logger->Error("waf_audit_events_query_failed", {{"error", events.error()}});
    return StoreFailure(w, events.error(), "Internal server error");
  }
  JSON(w, 200, json::List<store::WAFAuditEvent>(std::move(*events)));
}

void WAFViews::AuditEventStats(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return Text(w, 503, "Service unavailable");
  int64_t window = std::clamp<int64_t>(LeadingOr(r, "since_seconds", 3600), 1, kMaxWindowSeconds);
  auto stats = store::GetWAFAuditEventStats(*d_.store, window);
  if (!stats) {
    d_.logger->Error("waf_audit_event_stats_failed", {{"error", stats.error()}});
    return StoreFailure(w, stats.error(), "Internal server error");
  }
  // The window and time are filled in here, after the query: the reply shows the clamped window,
  // so since_seconds=0 is reported as 1.
  stats->window_seconds = window;
  stats->generated_at = d_.clock->Now().UTC();
  JSON(w, 200, *stats);
}

// Zero and negative numbers mean the default here, unlike the clamping in AuditEventStats:
// since_seconds=0 gives 3600 and limit=-5 gives 10. Large ones are cut, so 100000 seconds become
// 86400 and a limit of 200 becomes 50.
void WAFViews::TopAuditEventRules(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return Text(w, 503, "Service unavailable");
  int64_t window = WholeInt(r, "since_seconds").value_or(0);
  if (window <= 0) window = 3600;
  window = std::min<int64_t>(window, 86400);
  int64_t limit = WholeInt(r, "limit").value_or(0);
  if (limit <= 0) limit = 10;
  limit = std::min<int64_t>(limit, 50);
  std::string action(TrimSpace(r.QueryValue("action")));
  auto rules = store::TopWAFAuditEventRules(*d_.store, window, action, limit);
  if (!rules) {
    d_.logger->Error("waf_top_rules_query_failed",
                     {{"error", rules.error()}, {"since_seconds", window}, {"action", action}, {"limit", limit}});
    return StoreFailure(w, rules.error(), "Top-rules query failed");
  }
  TopRulesAnswer a;
  for (auto& rc : *rules) a.top_rules.push_back(std::move(rc));
  a.window_seconds = window;
  a.action = action;
  a.limit = limit;
  a.generated_at = d_.clock->Now().UTC();
  JSON(w, 200, a);
}

// Accepts one event or an array of them and stores them one by one, so a failing row does not stop
// the ones after it. One stored row is enough for a 201; the sender is not told how many were left
// out.
void WAFViews::IngestAuditEvents(ResponseWriter& w, Request& r) const {
  if (r.method != "POST") return Text(w, 405, "Method not allowed");
  if (!d_.store) return Text(w, 503, "Service unavailable");
  auto body = ReadBounded(r, kIngestBodyLimit);
  if (!body) return Text(w, 413, "Request body too large");
  std::string_view text = TrimSpace(*body);
  // Also guards the front() below, which has no defined result on an empty view.
  if (text.empty()) return Text(w, 400, "Empty body");
  std::vector<WAFAuditEventIngestRequest> events;
  if (text.front() == '[') {
    if (!json::Decode(text, events)) return Text(w, 400, "Invalid request body");
    if (events.empty()) return Text(w, 400, "No events in body");
  } else {
    WAFAuditEventIngestRequest one;
    if (!json::Decode(text, one)) return Text(w, 400, "Invalid request body");
    events.push_back(std::move(one));
  }
  // Read once before the loop, so events without a time share the same stamp.
  const Time now = d_.clock->Now().UTC();
  int64_t inserted = 0;
  std::optional<Error> outage;
  for (const auto& req : events) {
    // Skipped events are neither logged nor counted; a batch of nothing but these ends in the 400
    // at the bottom.
    if (req.action.empty()) continue;
    Status st = store::InsertWAFAuditEvent(*d_.store, BuildWAFAuditEvent(req, now));
    if (!st) {
      d_.logger->Error("waf_audit_event_ingest_row_failed", {{"error", st.error()}});
      // Remembered rather than answered at once, because other rows may still be stored and those
      // decide the status first.
      if (store::IsStoreOutage(st.error())) outage = st.error();
      continue;
    }
    inserted++;
  }
  if (inserted > 0) {
    w.WriteHeader(201);
    return;
  }
  // Refused rows are the sender's; an unreachable store is not.
  if (outage) return core::httpjson::SendUnavailable(w);
  Text(w, 400, "No events inserted");
}

void WAFViews::ListASNReputation(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  // The callback logs errors the store reports during the listing; the result tested below stands
  // for the call as a whole.
  auto rows = store::ListASNReputation(*d_.store, r.context(), [this](const Error& e) {
    d_.logger->Error("asn_reputation_scan_failed", {{"error", e}});
  });
  if (!rows) {
    d_.logger->Error("asn_reputation_query_failed", {{"error", rows.error()}});
    return StoreFailure(w, rows.error(), "Internal server error");
  }
  JSON(w, 200, json::List<store::ASReputation>(std::move(*rows)));
}

// Refuses a malformed number before it looks at the store. A missing path value is treated as an
// empty text and so becomes the same 400. Without PostgreSQL the answer is 501, which tells a
// lacking feature from an ASN that is not listed.
void WAFViews::GetASNReputation(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  auto it = r.path_values.find("asn");
  auto asn = LeadingInt(it == r.path_values.end() ? std::string_view() : std::string_view(it->second));
  if (!asn) return Text(w, 400, "Invalid ASN");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  if (!d_.store->HasPostgreSQL()) return Text(w, 501, "WAF database is not available in this environment");
  auto row = store::GetASNReputation(*d_.store, r.context(), *asn);
  if (!row) {
    if (store::IsStoreOutage(row.error())) return core::httpjson::SendUnavailable(w);
    return Text(w, 404, "ASN not found");
  }
  // The call can succeed and still carry no row, hence a second test before the double
  // dereference.
  if (!*row) return Text(w, 404, "ASN not found");
  JSON(w, 200, **row);
}

}  // namespace velnor::wafmgmt
