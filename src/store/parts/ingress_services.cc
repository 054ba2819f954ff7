// Published services (tables services, service_access and
// service_path_rules) and the narration memory of their runtime status
// (ingress_runtime_event_state).
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "store/parts/ingress_ops.h"
#include "store/parts/ingress_sql.h"
#include "store/row_mapping.h"

namespace velnor::store {
namespace {

using ingress_sql::Conn;

// Services and path rules draw their ids from this one sequence and differ by the prefix given to
// NextDBID, "resource" or "pathrule".
constexpr std::string_view kSequence = "coordinator_service_seq";
// ScanEventState reads the columns in this order, and the upsert binds $1 to $5 in it, so a change
// here has to be made in all three places.
constexpr std::string_view kEventStateColumns =
    "resource_id, last_bucket, last_emitted_at, last_transition_at, maintenance_at";

// The column list is shared by the SELECT, the INSERT and the RETURNING clauses, so
// ScanServiceRecord meets the same column order wherever a service row is read.
const std::string kSelectService = fmt::format("SELECT {} FROM services", kServiceColumns);
const std::string kSelectRule = fmt::format("SELECT {} FROM service_path_rules", kPathRuleColumns);

// "$1,$2,...,$n".
std::string NumberedPlaceholders(int n) {
  // With n = 3 the result is "$1,$2,$3". Numbering starts at 1 as Postgres requires, and for n
  // below 1 the loop adds nothing.
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    out += fmt::format("${}", i);
  }
  return out;
}

// The 44 has to equal the number of names in kServiceColumns and of values from
// ServiceRecordInsertArgs; a new column means raising it. The SQLite services table has exactly 44
// columns, and the Postgres one has owner_id on top.
const std::string kInsertService =
    fmt::format("INSERT INTO services ({}) VALUES ({})", kServiceColumns, NumberedPlaceholders(44));
// Built from kInsertService, so it must stay below it: constants in one source file are
// initialised from top to bottom. id and created_at are passed as exceptions to the update list,
// so an existing service keeps its creation time, and RETURNING hands back the stored one.
const std::string kUpsertService =
    fmt::format("{} ON CONFLICT (id) DO UPDATE SET {} RETURNING {}", kInsertService,
                BuildExcludedUpdateSet(kServiceColumns, {"id", "created_at"}), kServiceColumns);
// Twelve matches the columns of service_path_rules, and RulesWhere relies on the same number when
// it rereads a row.
const std::string kInsertRule =
    fmt::format("INSERT INTO service_path_rules ({}) VALUES ({})", kPathRuleColumns, NumberedPlaceholders(12));

// Blank and repeated entries dropped, first occurrences kept in order; a
// list that was never set stays so.
json::List<std::string> Cleaned(const json::List<std::string>& in) {
  // Null and empty are different states of the list: a null input comes back null, while a list
  // holding only blanks comes back empty but set.
  if (in.IsNull()) return {};
  auto out = json::List<std::string>::Empty();
  for (const std::string& v : in) {
    // Trimming is used only for the blank test, and the value is stored as given. So "a", " ",
    // "b", "a" becomes "a", "b", but " a" and "a" both stay.
    if (TrimSpace(v).empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(v);
  }
  return out;
}

// Runs before the service row and its access rows are written, so both are built from the same
// cleaned lists.
void CleanLists(types::ServiceRecord& r) {
  r.allowed_user_ids = Cleaned(r.allowed_user_ids);
  r.allowed_team_ids = Cleaned(r.allowed_team_ids);
  r.clear_response_headers = Cleaned(r.clear_response_headers);
}

// Removes the old grants and writes one row per user and one per team, with the other column NULL,
// which meets the table's CHECK. It has to run inside a transaction: a failure between the DELETE
// and the last INSERT would otherwise leave the service with only part of its grants.
Status ReplaceAccessTx(Conn& c, const std::string& id, const types::ServiceRecord& r) {
  VELNOR_RETURN_IF_ERROR(c.Exec("DELETE FROM service_access WHERE service_id = $1", {id}));
  for (const std::string& u : r.allowed_user_ids) {
    VELNOR_RETURN_IF_ERROR(c.Exec(
        "INSERT INTO service_access (service_id, user_id, team_id) VALUES ($1, $2, NULL) ON CONFLICT DO NOTHING",
        {id, u}));
  }
  for (const std::string& t : r.allowed_team_ids) {
    VELNOR_RETURN_IF_ERROR(c.Exec(
        "INSERT INTO service_access (service_id, user_id, team_id) VALUES ($1, NULL, $2) ON CONFLICT DO NOTHING",
        {id, t}));
  }
  return Ok();
}

Status ReplaceRulesTx(HybridStore& store, Conn& c, const std::string& id,
                      const std::vector<types::PathProtectionRule>& rules) {
  VELNOR_RETURN_IF_ERROR(c.Exec("DELETE FROM service_path_rules WHERE service_id = $1", {id}));
  // One instant serves all rules of the call. It is passed for both times, so a rule that is kept
  // under its id does not carry over its earlier creation time.
  Time now = store.clock().Now().UTC();
  // Each rule is copied because a missing id is filled in below; the caller's vector does not
  // receive the new ids.
  for (types::PathProtectionRule rule : rules) {
    if (rule.id.empty()) {
      VELNOR_ASSIGN_OR_RETURN(rule.id, store.NextDBID(c.ctx(), c.pg(), kSequence, "pathrule"));
    }
    VELNOR_RETURN_IF_ERROR(c.Exec(kInsertRule, PathRuleInsertArgs(id, now, now, rule)));
  }
  return Ok();
}

// The service's allowed users and teams as its access rows hold them.
Status LoadAccess(Conn& c, const std::string& id, types::ServiceRecord& r) {
  // Starting from Empty() makes a service without grants return set but empty lists, not null
  // ones.
  auto users = json::List<std::string>::Empty();
  auto teams = json::List<std::string>::Empty();
  VELNOR_RETURN_IF_ERROR(c.Query("SELECT user_id, team_id FROM service_access WHERE service_id = $1", {id},
                                 [&](RowSource& row) -> Status {
                                   std::optional<std::string> u, t;
                                   VELNOR_RETURN_IF_ERROR(row.ScanAll(&u, &t));
                                   // Each access row normally fills just one of the two columns,
                                   // so a NULL on the other side is expected and skipped.
                                   if (u && !u->empty()) users.push_back(*u);
                                   if (t && !t->empty()) teams.push_back(*t);
                                   return Ok();
                                 }));
  r.allowed_user_ids = std::move(users);
  r.allowed_team_ids = std::move(teams);
  return Ok();
}

Result<std::vector<types::ServiceRecord>> ListWhere(HybridStore& store, std::string_view op, std::string_view where,
                                                    const SqlArgs& args) {
  std::vector<types::ServiceRecord> out;
  // The where text is pasted into the statement, so it must begin with a space and carry values
  // only as placeholders bound through args. LoadAccess is not called here, unlike in GetService.
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, false, [&](Conn& c, bool&) -> Status {
    return c.Query(
        kSelectService + std::string(where) + " ORDER BY id", args,
        [&](RowSource& row) -> Status {
          auto s = ScanServiceRecord(row);
          if (!s) {
            // One unreadable row is logged and left out so that the other services are still
            // listed; the caller sees a shorter list, not an error.
            store.logger().Warn("scan_row_skipped", {{"op", op}, {"error", s.error()}});
            return Ok();
          }
          out.push_back(std::move(*s));
          return Ok();
        },
        // Records are large: moving them as the list grows costs more than
        // sizing it once.
        [&](size_t rows) { out.reserve(rows); });
  }));
  return out;
}

// A rule that cannot be read empties its service's list.
Result<std::map<std::string, std::vector<types::PathProtectionRule>>> RulesWhere(HybridStore& store,
                                                                                std::string_view where,
                                                                                const SqlArgs& args) {
  std::map<std::string, std::vector<types::PathProtectionRule>> out;
  // Ids are collected first and applied after the query, since readable rules of the same service
  // may come before or after the broken one.
  std::set<std::string> broken;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, false, [&](Conn& c, bool&) -> Status {
    return c.Query(kSelectRule + std::string(where) + " ORDER BY service_id, path, id", args,
                   [&](RowSource& row) -> Status {
                     auto r = ScanPathRule(row);
                     if (!r) {
                       std::string sid;
                       // Second attempt on the same row, reading nothing but service_id at index 1
                       // and discarding the other eleven columns, so that the column that failed
                       // does not matter.
                       std::vector<SqlDest> only_service(12, ScanDiscard());
                       only_service[1] = SqlDest(&sid);
                       if (row.Scan(only_service)) broken.insert(sid);
                       return Ok();
                     }
                     out[r->second].push_back(std::move(r->first));
                     return Ok();
                   });
  }));
  // Drops the readable rules too, so a caller gets either the full set of a service or none of it.
  for (const std::string& id : broken) out.erase(id);
  return out;
}

Result<types::IngressRuntimeEventState> ScanEventState(RowSource& row) {
  types::IngressRuntimeEventState s;
  std::optional<Time> emitted, transition, maintenance;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&s.resource_id, &s.last_bucket, &emitted, &transition, &maintenance));
  // NULL becomes the zero Time; Nullable turns it back into NULL on the way in.
  s.last_emitted_at = emitted.value_or(Time());
  s.last_transition = transition.value_or(Time());
  s.maintenance_at = maintenance.value_or(Time());
  return s;
}

std::optional<Time> Nullable(Time t) {
  if (t.IsZero()) return std::nullopt;
  return t;
}

}  // namespace

Result<std::vector<types::ServiceRecord>> ListServices(HybridStore& store) {
  return ListWhere(store, "ListServices", "", {});
}

Result<std::vector<types::ServiceRecord>> ListServicesForPeer(HybridStore& store, std::string_view peer_id) {
  return ListWhere(store, "ListServicesForPeer", " WHERE target_peer_id = $1", {std::string(peer_id)});
}

Result<std::optional<types::ServiceRecord>> GetService(HybridStore& store, std::string_view id) {
  std::optional<types::ServiceRecord> out;
  std::string key(id);
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, false, [&](Conn& c, bool&) -> Status {
    std::optional<types::ServiceRecord> found;
    bool unreadable = false;
    VELNOR_RETURN_IF_ERROR(c.Query(kSelectService + " WHERE id = $1", {key}, [&](RowSource& row) -> Status {
      auto s = ScanServiceRecord(row);
      if (!s) unreadable = true;
      else found = std::move(*s);
      return Ok();
    }));
    // The row callback reports no error for an unreadable row, so the caller gets the same empty
    // result as for an unknown id.
    if (!found || unreadable) return Ok();
    VELNOR_RETURN_IF_ERROR(LoadAccess(c, key, *found));
    out = std::move(found);
    return Ok();
  }));
  return out;
}

Result<std::vector<types::PathProtectionRule>> ListServicePathRules(HybridStore& store, std::string_view service_id) {
  VELNOR_ASSIGN_OR_RETURN(auto by_service, RulesWhere(store, " WHERE service_id = $1", {std::string(service_id)}));
  auto it = by_service.find(std::string(service_id));
  // Reached both when the service has no rules and when RulesWhere dropped them.
  if (it == by_service.end()) return std::vector<types::PathProtectionRule>{};
  return std::move(it->second);
}

Result<std::map<std::string, std::vector<types::PathProtectionRule>>> ListAllServicePathRules(HybridStore& store) {
  return RulesWhere(store, "", {});
}

Result<types::ServiceRecord> CreateService(HybridStore& store, const types::ServiceRecord& r,
                                           const std::vector<types::PathProtectionRule>* rules) {
  types::ServiceRecord out = r;
  Status st = ingress_sql::RunTx(store, [&](Conn& c, bool& changed) -> Status {
    // The id in the given record is ignored; a new one is always drawn.
    VELNOR_ASSIGN_OR_RETURN(out.id, store.NextDBID(c.ctx(), c.pg(), kSequence, "resource"));
    CleanLists(out);
    if (out.path.empty()) out.path = "/";
    if (out.status.empty()) out.status = "unknown";
    out.status_checked = out.created_at = out.updated_at = store.clock().Now().UTC();
    VELNOR_RETURN_IF_ERROR(c.Exec(kInsertService, ServiceRecordInsertArgs(out)));
    VELNOR_RETURN_IF_ERROR(ReplaceAccessTx(c, out.id, out));
    // For a new service, a null pointer and an empty vector have the same result: no rules.
    if (rules != nullptr) VELNOR_RETURN_IF_ERROR(ReplaceRulesTx(store, c, out.id, *rules));
    changed = true;
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Derived from the hashes after the transaction has succeeded, as this record was never read
  // back through ScanServiceRecord.
  out.has_password_secret = !out.password_hash.empty();
  out.has_pin_secret = !out.pin_hash.empty();
  return out;
}

Result<types::ServiceRecord> UpdateService(HybridStore& store, std::string_view id, const types::ServiceRecord& r,
                                           const std::vector<types::PathProtectionRule>* rules) {
  types::ServiceRecord in = r;
  std::optional<types::ServiceRecord> out;
  Status st = ingress_sql::RunTx(store, [&](Conn& c, bool& changed) -> Status {
    CleanLists(in);
    in.id = std::string(id);
    in.updated_at = store.clock().Now().UTC();
    if (in.path.empty()) in.path = "/";
    // This is an upsert: an id that does not exist yet creates the service, so there is no "not
    // found" result.
    VELNOR_ASSIGN_OR_RETURN(out, c.One<types::ServiceRecord>(kUpsertService, ServiceRecordInsertArgs(in),
                                                             ScanServiceRecord));
    if (!out) return Fail("the service row was not written");
    out->id = in.id;
    VELNOR_RETURN_IF_ERROR(ReplaceAccessTx(c, in.id, in));
    // A null pointer leaves the stored rules alone, while an empty vector deletes them all.
    if (rules != nullptr) VELNOR_RETURN_IF_ERROR(ReplaceRulesTx(store, c, in.id, *rules));
    // The cleaned input lists are what ReplaceAccessTx has just written, so they stand in for
    // another read of the access rows.
    out->allowed_user_ids = in.allowed_user_ids;
    out->allowed_team_ids = in.allowed_team_ids;
    changed = true;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return std::move(*out);
}

Result<std::optional<types::ServiceRecord>> UpdateServiceStatus(HybridStore& store, std::string_view id,
                                                               std::string_view status, std::string_view message,
                                                               Time checked_at) {
  std::optional<types::ServiceRecord> out;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, true, [&](Conn& c, bool& changed) -> Status {
    // Only the status columns: a change made meanwhile through the API
    // stays, and a deleted service does not come back.
    VELNOR_ASSIGN_OR_RETURN(
        out, c.One<types::ServiceRecord>(
                 fmt::format("UPDATE services SET status = $2, status_message = $3, status_checked = $4, "
                             "updated_at = $5 WHERE id = $1 RETURNING {}",
                             kServiceColumns),
                 {std::string(id), std::string(status), std::string(message), checked_at,
                  store.clock().Now().UTC()},
                 ScanServiceRecord));
    // No row comes back for an unknown id, so nothing is marked as changed and the caller gets an
    // empty optional.
    changed = out.has_value();
    return Ok();
  }));
  return out;
}

Result<bool> DeleteService(HybridStore& store, std::string_view id) {
  bool deleted = false;
  std::string key(id);
  VELNOR_RETURN_IF_ERROR(ingress_sql::RunTx(store, [&](Conn& c, bool& changed) -> Status {
    // Dependent rows go first: the SQLite tables have no cascade, and this order also suits the
    // foreign keys on Postgres.
    VELNOR_RETURN_IF_ERROR(c.Exec("DELETE FROM service_access WHERE service_id = $1", {key}));
    VELNOR_RETURN_IF_ERROR(c.Exec("DELETE FROM service_path_rules WHERE service_id = $1", {key}));
    VELNOR_ASSIGN_OR_RETURN(int64_t n, c.Exec("DELETE FROM services WHERE id = $1", {key}));
    // Only the services row counts, so deleting an unknown id returns false.
    deleted = changed = n > 0;
    return Ok();
  }));
  return deleted;
}

Status ReplaceServicePathRules(HybridStore& store, std::string_view service_id,
                               const std::vector<types::PathProtectionRule>& rules) {
  return ingress_sql::RunTx(store, [&](Conn& c, bool& changed) -> Status {
    // The new rules replace the whole set; an empty vector removes the service's rules.
    VELNOR_RETURN_IF_ERROR(ReplaceRulesTx(store, c, std::string(service_id), rules));
    changed = true;
    return Ok();
  });
}

Result<std::optional<types::IngressRuntimeEventState>> GetIngressRuntimeEventState(HybridStore& store,
                                                                                   std::string_view resource_id) {
  std::string id(TrimSpace(resource_id));
  std::optional<types::IngressRuntimeEventState> out;
  // A blank id is answered without asking the database, matching the upsert, which never stores
  // one.
  if (id.empty()) return out;
  VELNOR_RETURN_IF_ERROR(ingress_sql::Run(store, false, [&](Conn& c, bool&) -> Status {
    VELNOR_ASSIGN_OR_RETURN(
        out, c.One<types::IngressRuntimeEventState>(
                 fmt::format("SELECT {} FROM ingress_runtime_event_state WHERE resource_id = $1", kEventStateColumns),
                 {id}, ScanEventState));
    return Ok();
  }));
  return out;
}

Status UpsertIngressRuntimeEventState(HybridStore& store, const types::IngressRuntimeEventState& s) {
  std::string id(TrimSpace(s.resource_id));
  if (id.empty()) return Ok();
  // A missing transition time becomes the current time, whereas the other two times are stored as
  // NULL when zero.
  Time transition = s.last_transition.IsZero() ? store.clock().Now().UTC() : s.last_transition;
  return ingress_sql::Run(store, true, [&](Conn& c, bool& changed) -> Status {
    // This is SQL text, not a bound value: it is formatted into the statement twice, for the
    // insert and for the update branch.
    std::string now(ingress_sql::DBNow(c));
    VELNOR_RETURN_IF_ERROR(c.Exec(
        fmt::format("INSERT INTO ingress_runtime_event_state ({}, updated_at) VALUES ($1,$2,$3,$4,$5,{}) "
                    "ON CONFLICT (resource_id) DO UPDATE SET last_bucket = excluded.last_bucket, "
                    "last_emitted_at = excluded.last_emitted_at, last_transition_at = excluded.last_transition_at, "
                    "maintenance_at = excluded.maintenance_at, updated_at = {}",
                    kEventStateColumns, now, now),
        {id, std::string(TrimSpace(s.last_bucket)), Nullable(s.last_emitted_at), transition,
         Nullable(s.maintenance_at)}));
    changed = true;
    return Ok();
  });
}

}  // namespace velnor::store
