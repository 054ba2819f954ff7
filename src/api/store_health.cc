// The store-health endpoints of the API object. They compute little: the
// store's figures and checks, a fallback when there is no store, and JSON.
// A store that cannot answer (a database that cannot be reached, a side
// store that cannot save) is answered 503 with "Retry-After", the body
// saying in this system's words what failed; a store that answers but
// holds bad records is a 200 that reports them.
#include "api/handler.h"
#include "base/json.h"
#include "core/http_json.h"
#include "store/parts/db_health_ops.h"
#include "store/parts/nodes_integrity.h"
#include "types/node_integrity.h"

namespace velnor::api {

namespace {

using core::http::Request;
using core::http::ResponseWriter;

// The two address fields are left out of the JSON when empty, so the fallbacks without
// hybrid_store_ send just the two database states.
struct DatabaseHealthResponse {
  std::string postgresql;
  std::string sqlite;
  std::string node_address_integrity;
  json::List<types::NodeAddressIssue> node_address_issues;
};
VELNOR_JSON(DatabaseHealthResponse, F("postgresql", &DatabaseHealthResponse::postgresql),
            F("sqlite", &DatabaseHealthResponse::sqlite),
            F("node_address_integrity", &DatabaseHealthResponse::node_address_integrity, kOmitEmpty),
            F("node_address_issues", &DatabaseHealthResponse::node_address_issues, kOmitEmpty))

bool OnlyGet(ResponseWriter& w, const Request& r) {
  if (r.method == "GET") return true;
  core::http::Error(w, "Method not allowed", 405);
  return false;
}

// The status went out before the body; a failed write can only be logged.
// A failing store is 503 with "Retry-After".
template <typename T>
void Answer(ResponseWriter& w, const T& body, core::StructuredLogger& log, std::string_view event,
            bool failing = false) {
  int status = failing ? 503 : 200;
  // Headers have to be in place before WriteHeader sends them.
  w.header().Set("Content-Type", "application/json");
  if (failing) w.header().Set("Retry-After", std::string(core::httpjson::kStoreRetryAfterSeconds));
  // The body is encoded whole before the status goes out, so a failed encoding never leaves half a
  // document: the caller gets the status with an empty body and the log gets the error.
  auto text = json::Encode(body);
  if (!text) {
    w.WriteHeader(status);
    log.Error(event, {{"error", text.error()}});
    return;
  }
  std::string out = std::move(*text);
  out += '\n';
  w.WriteHeader(status);
  if (w.Write(out) != out.size()) log.Error(event, {{"error", "short write"}});
}

// Built by hand for the case with neither store to inspect, in the same shape as a real report, so
// clients parse one format. The PostgreSQL checks are set false because nothing was verified.
types::NodeIntegrityReport UnavailableReport(Time now) {
  types::NodeIntegrityReport rep;
  rep.checked_at = now;
  rep.status = "error";
  rep.backend = "unavailable";
  rep.summary.postgres_index_ok = false;
  rep.summary.postgres_sequence_ok = false;
  types::NodeIntegrityIssue issue;
  issue.type = "store_unavailable";
  issue.severity = "error";
  issue.message = "coordinator store is unavailable";
  issue.recommendation = "Restart the coordinator and inspect startup logs before continuing live tests.";
  rep.issues.push_back(std::move(issue));
  rep.postgresql.configured = false;
  return rep;
}

}  // namespace

// Picks the fullest source at hand: the hybrid store, else the pool of store_, else bare
// "unavailable" states. No case passes a failing flag to Answer, so each one is answered 200.
void Handler::handleDatabaseMetrics(ResponseWriter& w, Request& r) const {
  if (!OnlyGet(w, r)) return;
  store::DatabaseMetricsResponse body;
  if (hybrid_store_) {
    body = store::GetDatabaseMetrics(*hybrid_store_).ToResponse();
  } else if (store_ && store_->HasPostgreSQL()) {
    // Only the pool is measured here; the SQLite counters passed in are empty placeholders.
    store::DatabaseMetrics m = store::GetDatabaseMetrics(store_->DB().get(), store::SQLiteOpCounters{});
    body = m.ToResponse();
    body.postgresql.status = "ok";
    // Replaces whatever ToResponse made of those placeholders, so the SQLite part shows default
    // figures marked "unavailable".
    body.sqlite = store::SQLiteMetricsResponse{};
    body.sqlite.status = "unavailable";
  } else {
    body.postgresql.status = "unavailable";
    body.sqlite.status = "unavailable";
  }
  Answer(w, body, *logger_, "database_metrics_encode_error");
}

// Gathers the states as words first and derives the HTTP status from them at the end, so the body
// says what failed even when the answer is 503.
void Handler::handleDatabaseHealth(ResponseWriter& w, Request& r) const {
  if (!OnlyGet(w, r)) return;
  DatabaseHealthResponse body;
  bool unreachable = false;
  if (hybrid_store_) {
    body.postgresql = store::CheckPostgreSQLHealth(*hybrid_store_);
    body.sqlite = store::CheckSQLiteHealth(*hybrid_store_);
    body.node_address_integrity = "ok";
    // Two separate results come back: the issues found, and through the pointer whether the store
    // could be reached. Issues alone turn the integrity field to "error" but leave the status 200.
    std::vector<types::NodeAddressIssue> issues = store::CheckNodeAddressIssues(hybrid_store_.get(), &unreachable);
    if (!issues.empty()) {
      body.node_address_integrity = "error";
      body.node_address_issues.assign(issues.begin(), issues.end());
    }
  } else if (store_ && store_->HasPostgreSQL()) {
    // The ping gets at most two seconds and also ends with the request's own context, so a hanging
    // database cannot hold the request for long.
    auto c = WithTimeout(r.context(), Duration::Seconds(2));
    body.postgresql = store_->DB()->Ping(c.ctx) ? "ok" : "error";
    c.cancel();
    body.sqlite = "unavailable";
  } else {
    body.postgresql = "unavailable";
    body.sqlite = "unavailable";
  }
  // "unavailable" is not a failure, since it means that no such store is set up here:
  // "unavailable" for both gives 200, while "circuit_open" for PostgreSQL or "error" for SQLite
  // gives 503.
  bool failing = unreachable || body.postgresql == "error" || body.postgresql == "circuit_open" ||
                 body.sqlite == "error";
  Answer(w, body, *logger_, "database_health_encode_error", failing);
}

void Handler::handleSystemIntegrity(ResponseWriter& w, Request& r) const {
  if (!OnlyGet(w, r)) return;
  types::NodeIntegrityReport rep;
  bool unreachable = false;
  // The hybrid store is preferred, and store_ still gives a real report without it. The hand-made
  // report leaves unreachable false.
  if (hybrid_store_) rep = store::InspectNodeIntegrity(hybrid_store_.get(), &unreachable);
  else if (store_) rep = store::InspectNodeIntegrity(store_.get(), &unreachable);
  else rep = UnavailableReport(SystemClock().Now().UTC());
  Answer(w, rep, *logger_, "system_integrity_encode_error", unreachable);
}

}  // namespace velnor::api
