/*
 * Groups signals about a peer or address into scored incidents, records the actions taken on them,
 * and reads, exports and imports the result. SQLite holds these records; writers take the store's
 * write lock, change incident and child rows in one transaction and notify before unlocking.
 * RecordMeshIncidentSignal and RecordMeshIncidentAction then copy the incident to PostgreSQL
 * outside the lock. Functions ending in Locked expect the caller to hold the lock, and those
 * ending in Tx leave the commit to the caller. Remediation settings and the lookup of a node by
 * mesh address are here too.
 */
#include "store/parts/mesh_incidents_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/config_part.h"
#include "store/parts/remote_ssh_part.h"
#include "store/sqlite_db.h"

namespace velnor::store {

// Returned when the signal has no entity key of its own and none could be derived from its peer
// and source address.
const Error ErrMeshIncidentEntityKey("mesh incident entity key is required");

namespace {

using types::Incident;
using types::IncidentAction;
using types::IncidentSignal;

// The order is a contract: IncidentArgs, the placeholders in UpdateMeshIncidentTx and the column
// numbers in ScanIncidentRow all follow these 22 columns. A new column has to be added in each of
// those places.
constexpr std::string_view kIncidentColumns =
    "id, entity_key, node_id, peer_id, source_ip, severity, status, score, signal_count, title, summary, "
    "suggested_action, suggested_duration_seconds, confidence, last_signal_kind, auto_action_eligible, "
    "auto_action_attempted, auto_actioned, evidence, first_seen, last_seen, updated_at";
// InsertMeshIncidentSignalTx binds its 20 values in this order, and ScanSignalRow reads them by
// the same positions, counted from 0.
constexpr std::string_view kSignalColumns =
    "id, incident_id, event_id, entity_key, node_id, peer_id, source_ip, kind, severity, confidence, "
    "suggested_action, suggested_duration_seconds, score_delta, count, unique_ports, unique_targets, "
    "unique_policies, unique_contexts, evidence, observed_at";
constexpr std::string_view kActionColumns =
    "id, incident_id, action, status, actor, reason, error, evidence, created_at, executed_at";
// New signals merge only into incidents with one of these statuses, and lists that leave out
// inactive incidents show only these.
constexpr std::string_view kActiveStatuses = "('open', 'acknowledged', 'actioned', 'quarantined')";

// Used for stored times and for the time bound in RecordMeshIncidentSignal, so both sides of that
// comparison have the same text form.
std::string TimeText(const Time& t) { return SQLiteTimeText(t); }

// The store's 30-second deadline for one operation, ended with it.
class SQLDeadline {
 public:
  SQLDeadline() : c_(HybridStore::DBContext()) {}
  ~SQLDeadline() { c_.cancel(); }
  // The reference points into this object, so the deadline must outlive each statement that uses
  // it.
  const Context& ctx() const { return c_.ctx; }

 private:
  CancelableContext c_;
};

// The evidence column: a JSON object, or null for an empty map.
std::string EvidenceText(const json::Map<std::string>& m) {
  if (m.empty()) return "null";
  auto text = json::Encode(m);
  return text ? *text : std::string("null");
}
// A NULL column, empty text and text that does not decode all give an empty map. Damaged evidence
// therefore never makes a row unreadable, and anything decoded before the failure is dropped.
json::Map<std::string> EvidenceOf(std::optional<std::string_view> text) {
  json::Map<std::string> m;
  if (!text || text->empty()) return m;
  if (!json::Decode(*text, m)) m.clear();
  return m;
}

// Zero or a negative limit means the default of 100, and larger requests are capped: 0 gives 100,
// 50 stays 50 and 500 gives 200.
int64_t NormalizeListLimit(int64_t limit) {
  if (limit <= 0) return 100;
  return std::min<int64_t>(limit, 200);
}

// Values for $1 to $22 in the order of kIncidentColumns, shared by the insert and the update.
// Flags are written as 1 or 0 because ScanIncidentRow takes only 1 as true.
SqlArgs IncidentArgs(const Incident& i) {
  return {i.id,
          i.entity_key,
          i.node_id,
          i.peer_id,
          i.source_ip,
          i.severity,
          i.status,
          i.score,
          i.signal_count,
          i.title,
          i.summary,
          i.suggested_action,
          i.suggested_duration_seconds,
          i.confidence,
          i.last_signal_kind,
          i.auto_action_eligible ? 1 : 0,
          i.auto_action_attempted ? 1 : 0,
          i.auto_actioned ? 1 : 0,
          EvidenceText(i.evidence),
          TimeText(i.first_seen),
          TimeText(i.last_seen),
          TimeText(i.updated_at)};
}

// Writes the columns after id and entity_key, which only select the row. Callers pass an incident
// they read in the same transaction, since each column is overwritten with the value held in i.
Status UpdateMeshIncidentTx(SQLiteTx& tx, const Context& ctx, const Incident& i) {
  auto r = tx.Exec(ctx,
                   "UPDATE mesh_incidents SET node_id = $3, peer_id = $4, source_ip = $5, severity = $6, status = $7, "
                   "score = $8, signal_count = $9, title = $10, summary = $11, suggested_action = $12, "
                   "suggested_duration_seconds = $13, confidence = $14, last_signal_kind = $15, "
                   "auto_action_eligible = $16, auto_action_attempted = $17, auto_actioned = $18, evidence = $19, "
                   "first_seen = $20, last_seen = $21, updated_at = $22 WHERE id = $1 AND entity_key = $2",
                   IncidentArgs(i));
  if (!r) return Fail(r.error());
  return Ok();
}

// Ranks without regard to case or surrounding spaces. Unknown or empty text ranks 0, below "low",
// so it can never displace a known level.
int ConfidenceRank(std::string_view c) {
  std::string l = AsciiLower(TrimSpace(c));
  if (l == "high") return 3;
  if (l == "medium") return 2;
  if (l == "low") return 1;
  return 0;
}
// A tie keeps the current text. For example, "medium" followed by "High" gives "High" as it was
// spelled, while "high" followed by "HIGH" stays "high".
std::string StrongerConfidence(const std::string& current, const std::string& incoming) {
  return ConfidenceRank(incoming) > ConfidenceRank(current) ? incoming : current;
}

// Opens an incident from its first signal, which must already be normalized so that it has an
// entity key, a time and a score. Severity comes from the capped score, and the title is built
// from that severity, so the order of these lines matters.
Incident NewIncidentFromSignal(const IncidentSignal& s, Time now) {
  Incident i;
  i.id = MeshRecordID("mesh-inc", now);
  i.entity_key = s.entity_key;
  i.node_id = s.node_id;
  i.peer_id = s.peer_id;
  i.source_ip = s.source_ip;
  // Scores stay at or below 100: a delta of 250 starts the incident at 100.
  i.score = std::min<int64_t>(s.score_delta, 100);
  i.signal_count = 1;
  i.status = std::string(types::kIncidentOpen);
  i.severity = types::IncidentSeverityFromScore(i.score);
  i.title = types::IncidentTitle(i.severity, i.source_ip, i.peer_id);
  i.summary = types::IncidentSummary(s);
  i.suggested_action = std::string(TrimSpace(s.suggested_action));
  i.confidence = std::string(TrimSpace(s.confidence));
  i.suggested_duration_seconds = s.suggested_duration_seconds;
  i.last_signal_kind = s.kind;
  // The three times are the signal's own observation time and not the clock, so a signal reported
  // late is dated to when it was seen.
  i.first_seen = i.last_seen = i.updated_at = s.observed_at;
  i.evidence = s.evidence;
  // Must come last, because the eligibility check is given the whole incident.
  i.auto_action_eligible = types::IncidentEligibleForAutoAction(i);
  return i;
}

// Folds one more signal into an active incident. Severity can rise but never fall. The summary,
// suggestion and evidence follow the new signal unless it is milder than the incident was before.
void MergeMeshIncident(Incident& i, const IncidentSignal& s) {
  const std::string incoming = types::IncidentSeverityFromScore(s.score_delta);
  // Taken before severity is raised below, because the comparison further down needs the level
  // from before this signal.
  const std::string previous = i.severity;
  // A signal that lacks one of these fields must not erase what earlier signals supplied.
  if (!s.node_id.empty()) i.node_id = s.node_id;
  if (!s.peer_id.empty()) i.peer_id = s.peer_id;
  if (!s.source_ip.empty()) i.source_ip = s.source_ip;
  // Deltas are positive and below 2^62 after normalisation; the cap keeps
  // the sum small.
  i.score = std::min<int64_t>(i.score + std::min<int64_t>(s.score_delta, 100), 100);
  i.signal_count++;
  i.last_seen = i.updated_at = s.observed_at;
  i.severity = types::MaxIncidentSeverity(i.severity, types::IncidentSeverityFromScore(i.score));
  i.title = types::IncidentTitle(i.severity, i.source_ip, i.peer_id);
  // A milder signal only adds evidence keys that are not there yet, so it cannot replace the
  // account of a worse one. An incident without a summary takes the new signal's text whatever its
  // rank.
  if (types::IncidentSeverityRank(incoming) < types::IncidentSeverityRank(previous) && !i.summary.empty()) {
    for (const auto& [k, v] : s.evidence) i.evidence.try_emplace(k, v);
  } else {
    i.summary = types::IncidentSummary(s);
    if (!s.suggested_action.empty()) i.suggested_action = s.suggested_action;
    if (s.suggested_duration_seconds > 0) i.suggested_duration_seconds = s.suggested_duration_seconds;
    // Here the newer value wins for a key that both hold, and keys found only in the old evidence
    // remain.
    for (const auto& [k, v] : s.evidence) i.evidence.insert_or_assign(k, v);
  }
  i.confidence = StrongerConfidence(i.confidence, s.confidence);
  i.last_signal_kind = s.kind;
  // Recomputed after score, severity and confidence have settled, since the check reads the merged
  // incident.
  i.auto_action_eligible = types::IncidentEligibleForAutoAction(i);
}

// The mirror copy, after the side store committed and its lock was
// released; never fails the caller.
void MirrorMeshIncident(HybridStore& store, const Incident& i) {
  if (!store.HasPostgreSQL() || i.id.empty()) return;
  auto payload = json::Encode(i);
  if (!payload) return;
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  // An upsert by id, so repeated copies of one incident keep a single row. The full record goes
  // into payload, and the other columns repeat selected fields of it.
  auto r = store.DB()->Exec(
      ctx,
      "INSERT INTO mesh_incidents_mirror (id, kind, severity, status, peer_id, source_ip, score, updated_at, payload) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, now(), $8::jsonb) ON CONFLICT (id) DO UPDATE SET kind = EXCLUDED.kind, "
      "severity = EXCLUDED.severity, status = EXCLUDED.status, peer_id = EXCLUDED.peer_id, "
      "source_ip = EXCLUDED.source_ip, score = EXCLUDED.score, updated_at = now(), payload = EXCLUDED.payload",
      {i.id, i.last_signal_kind, i.severity, i.status, i.peer_id, i.source_ip, i.score, *payload});
  // A failure is only logged, because the SQLite commit has already happened and the caller's
  // result stands.
  if (!r) store.logger().Warn("mesh_incident_mirror_failed", {{"incident_id", i.id}, {"error", r.error()}});
}

// Rows that do not decode are skipped, so one damaged row does not hide the rest of a list. The
// result can therefore be shorter than the query's limit. The parameter type picks the SQLRow
// overload of the scanner.
template <typename T>
std::vector<T> ScanRows(const std::vector<SQLRow>& rows, Result<T> (*scan)(const SQLRow&)) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const SQLRow& row : rows) {
    auto v = scan(row);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// Returns the newest signals of one incident, oldest first. The query sorts newest first so that
// LIMIT keeps the latest ones, and the reversal restores time order. A limit of 0 or less means no
// limit, and a positive one is capped at 200. The caller holds the store lock.
Result<std::vector<IncidentSignal>> SignalsOfLocked(SQLiteDB& db, const Context& ctx, std::string_view id,
                                                    int64_t limit) {
  std::string sql = fmt::format(
      "SELECT {} FROM mesh_incident_signals WHERE incident_id = $1 ORDER BY observed_at DESC{}", kSignalColumns,
      limit > 0 ? fmt::format(" LIMIT {}", std::min<int64_t>(limit, 200)) : std::string());
  VELNOR_ASSIGN_OR_RETURN(std::vector<SQLRow> rows, db.Query(ctx, sql, {id}));
  auto out = ScanRows<IncidentSignal>(rows, ScanMeshIncidentSignal);
  std::reverse(out.begin(), out.end());
  return out;
}

// Works as SignalsOfLocked does, but orders by created_at.
Result<std::vector<IncidentAction>> ActionsOfLocked(SQLiteDB& db, const Context& ctx, std::string_view id,
                                                    int64_t limit) {
  std::string sql = fmt::format(
      "SELECT {} FROM mesh_incident_actions WHERE incident_id = $1 ORDER BY created_at DESC{}", kActionColumns,
      limit > 0 ? fmt::format(" LIMIT {}", std::min<int64_t>(limit, 200)) : std::string());
  VELNOR_ASSIGN_OR_RETURN(std::vector<SQLRow> rows, db.Query(ctx, sql, {id}));
  auto out = ScanRows<IncidentAction>(rows, ScanMeshIncidentAction);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Makes an id from the prefix and a nanosecond count that strictly increases within the process,
// across all prefixes. If the last number was 1000 and the clock says 1000 or less, the next is
// 1001; if it says 5000, the next is 5000. This keeps ids distinct when several records share one
// time.
std::string MeshRecordID(std::string_view prefix, Time now) {
  static std::atomic<int64_t> last{0};
  int64_t n = now.UnixNano();
  int64_t prev = last.load();
  int64_t next;
  do {
    next = std::max(n, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return fmt::format("{}-{}", prefix, next);
}

// Fills in what a signal may lack: id, entity key, time and score. Values that are given stay,
// apart from trimming and a score that is zero or negative, which is replaced by the score for the
// signal's kind.
IncidentSignal NormalizeMeshIncidentSignal(IncidentSignal s, Time now) {
  if (s.id.empty()) s.id = MeshRecordID("mesh-signal", now);
  for (std::string* f : {&s.kind, &s.severity, &s.event_id, &s.node_id, &s.peer_id, &s.source_ip, &s.entity_key}) {
    *f = std::string(TrimSpace(*f));
  }
  // Runs after trimming, so a key of only spaces counts as missing and the derived key is built
  // from clean parts.
  if (s.entity_key.empty()) s.entity_key = types::IncidentEntityKey(s.peer_id, s.source_ip);
  if (s.observed_at.IsZero()) s.observed_at = now;
  if (s.score_delta <= 0) s.score_delta = types::IncidentSignalScore(s.kind);
  return s;
}

// Fills in the id and creation time and derives a missing status from the error text: no error
// means executed, any error means failed.
IncidentAction NormalizeMeshIncidentAction(IncidentAction a, Time now) {
  if (a.id.empty()) a.id = MeshRecordID("mesh-action", now);
  for (std::string* f : {&a.incident_id, &a.action, &a.actor, &a.reason, &a.error}) *f = std::string(TrimSpace(*f));
  if (a.created_at.IsZero()) a.created_at = now;
  // Depends on the trimming above: an error of only spaces counts as no error.
  if (a.status.empty()) a.status = std::string(a.error.empty() ? types::kActionExecuted : types::kActionFailed);
  return a;
}

// Inserts the incident exactly as given, without normalizing it. The statement gets its own
// deadline, because only the transaction is passed in.
Status InsertMeshIncidentTx(SQLiteTx& tx, const Incident& i) {
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  auto r = tx.Exec(ctx,
                   fmt::format("INSERT INTO mesh_incidents ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                               "$12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22)",
                               kIncidentColumns),
                   IncidentArgs(i));
  if (!r) return Fail(r.error());
  return Ok();
}

// Expects a normalized signal whose incident_id is already set. Nothing is filled in here.
Status InsertMeshIncidentSignalTx(SQLiteTx& tx, const IncidentSignal& s) {
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  auto r = tx.Exec(ctx,
                   fmt::format("INSERT INTO mesh_incident_signals ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
                               "$10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20)",
                               kSignalColumns),
                   {s.id, s.incident_id, s.event_id, s.entity_key, s.node_id, s.peer_id, s.source_ip, s.kind,
                    s.severity, s.confidence, s.suggested_action, s.suggested_duration_seconds, s.score_delta,
                    s.count, s.unique_ports, s.unique_targets, s.unique_policies, s.unique_contexts,
                    EvidenceText(s.evidence), TimeText(s.observed_at)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status InsertMeshIncidentActionTx(SQLiteTx& tx, const IncidentAction& a) {
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  // An action that has not run yet is stored with NULL, and ScanActionRow then leaves executed_at
  // at its zero value.
  SqlValue executed = a.executed_at.IsZero() ? SqlValue() : SqlValue(TimeText(a.executed_at));
  auto r = tx.Exec(ctx,
                   fmt::format("INSERT INTO mesh_incident_actions ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
                               "$10)",
                               kActionColumns),
                   {a.id, a.incident_id, a.action, a.status, a.actor, a.reason, a.error, EvidenceText(a.evidence),
                    TimeText(a.created_at), executed});
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {

// The scanners over both row kinds: the same conversions, so the export
// (streamed) and the API reads (rows) decode a row alike.
template <typename Row>
Time TimeColumn(const Row& row, size_t c, std::string& scratch) {
  return ParseSQLiteTimestamp(row.NullableTextView(c, scratch).value_or(""));
}

// Reads by position in the order of kIncidentColumns. The size check comes first, so a short row
// is an error and not a read past its end. A text or number that cannot be read fails the row,
// while unreadable evidence or flags fall back to empty and false.
template <typename Row>
Result<Incident> ScanIncidentRow(const Row& row) {
  if (row.size() < 22) return Fail("mesh incident row: too few columns");
  Incident i;
  std::string* texts[] = {&i.id,    &i.entity_key, &i.node_id, &i.peer_id, &i.source_ip,
                          &i.severity, &i.status};
  for (size_t c = 0; c < 7; c++) {
    VELNOR_ASSIGN_OR_RETURN(*texts[c], row.Text(c));
  }
  // Severity and status are normalized on reading, so the rest of the code compares only
  // normalized values whatever the row holds.
  i.severity = types::NormalizeIncidentSeverity(i.severity);
  i.status = types::NormalizeIncidentStatus(i.status);
  VELNOR_ASSIGN_OR_RETURN(i.score, row.Int(7));
  VELNOR_ASSIGN_OR_RETURN(i.signal_count, row.Int(8));
  VELNOR_ASSIGN_OR_RETURN(i.title, row.Text(9));
  VELNOR_ASSIGN_OR_RETURN(i.summary, row.Text(10));
  VELNOR_ASSIGN_OR_RETURN(i.suggested_action, row.Text(11));
  VELNOR_ASSIGN_OR_RETURN(i.suggested_duration_seconds, row.Int(12));
  VELNOR_ASSIGN_OR_RETURN(i.confidence, row.Text(13));
  VELNOR_ASSIGN_OR_RETURN(i.last_signal_kind, row.Text(14));
  // Only 1 counts as set. Another number, or a value that cannot be read as one, gives false.
  auto flag = [&](size_t c) { return row.Int(c).value_or(0) == 1; };
  i.auto_action_eligible = flag(15);
  i.auto_action_attempted = flag(16);
  i.auto_actioned = flag(17);
  std::string scratch;
  i.evidence = EvidenceOf(row.NullableTextView(18, scratch));
  i.first_seen = TimeColumn(row, 19, scratch);
  i.last_seen = TimeColumn(row, 20, scratch);
  i.updated_at = TimeColumn(row, 21, scratch);
  return i;
}

// Columns 0 to 10 are text, 11 to 17 are numbers, 18 is the evidence and 19 the time. The two
// pointer arrays must keep the order of kSignalColumns.
template <typename Row>
Result<IncidentSignal> ScanSignalRow(const Row& row) {
  if (row.size() < 20) return Fail("mesh incident signal row: too few columns");
  IncidentSignal s;
  std::string* texts[] = {&s.id,        &s.incident_id, &s.event_id,   &s.entity_key,       &s.node_id, &s.peer_id,
                          &s.source_ip, &s.kind,        &s.severity,   &s.confidence,       &s.suggested_action};
  for (size_t c = 0; c < 11; c++) {
    VELNOR_ASSIGN_OR_RETURN(*texts[c], row.Text(c));
  }
  int64_t* ints[] = {&s.suggested_duration_seconds, &s.score_delta,    &s.count,          &s.unique_ports,
                     &s.unique_targets,             &s.unique_policies, &s.unique_contexts};
  for (size_t c = 0; c < 7; c++) {
    VELNOR_ASSIGN_OR_RETURN(*ints[c], row.Int(11 + c));
  }
  std::string scratch;
  s.evidence = EvidenceOf(row.NullableTextView(18, scratch));
  s.observed_at = TimeColumn(row, 19, scratch);
  return s;
}

template <typename Row>
Result<IncidentAction> ScanActionRow(const Row& row) {
  if (row.size() < 10) return Fail("mesh incident action row: too few columns");
  IncidentAction a;
  std::string* texts[] = {&a.id, &a.incident_id, &a.action, &a.status, &a.actor, &a.reason, &a.error};
  for (size_t c = 0; c < 7; c++) {
    VELNOR_ASSIGN_OR_RETURN(*texts[c], row.Text(c));
  }
  std::string scratch;
  a.evidence = EvidenceOf(row.NullableTextView(7, scratch));
  a.created_at = TimeColumn(row, 8, scratch);
  // A NULL leaves executed_at zero, which is how an action that has not run is told apart.
  if (auto t = row.NullableTextView(9, scratch)) a.executed_at = ParseSQLiteTimestamp(*t);
  return a;
}

}  // namespace

Result<Incident> ScanMeshIncident(const SQLRow& row) { return ScanIncidentRow(row); }
Result<Incident> ScanMeshIncident(const SQLiteRowView& row) { return ScanIncidentRow(row); }
Result<IncidentSignal> ScanMeshIncidentSignal(const SQLRow& row) { return ScanSignalRow(row); }
Result<IncidentSignal> ScanMeshIncidentSignal(const SQLiteRowView& row) { return ScanSignalRow(row); }
Result<IncidentAction> ScanMeshIncidentAction(const SQLRow& row) { return ScanActionRow(row); }
Result<IncidentAction> ScanMeshIncidentAction(const SQLiteRowView& row) { return ScanActionRow(row); }

// Adds the signal to a recent active incident of the same entity, or opens a new one, and stores
// the signal under it. Finding the incident and writing it happen under one write lock, so two
// signals for the same entity cannot both miss and open two incidents.
Result<RecordedSignal> RecordMeshIncidentSignal(HybridStore& store, IncidentSignal signal) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  RecordedSignal out;
  {
    StoreWriteLock lock(store.mu());
    const Time now = store.clock().Now().UTC();
    signal = NormalizeMeshIncidentSignal(std::move(signal), now);
    // Checked only after normalization, which may have derived the key from the peer and source
    // address.
    if (signal.entity_key.empty()) return Fail(ErrMeshIncidentEntityKey);
    // Declared before the transaction, so it is destroyed after it and the context stays valid for
    // the transaction's whole life.
    SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
    VELNOR_ASSIGN_OR_RETURN(SQLiteTx tx, db->Begin(ctx));
    // The window is 30 minutes back from the signal's own time. For a signal seen at 12:00, an
    // incident last seen at 11:30 is continued, while one last seen at 11:29 is left alone and a
    // new one opens. If several qualify, the one seen last is taken.
    auto rows = tx.Query(ctx,
                         fmt::format("SELECT {} FROM mesh_incidents WHERE entity_key = $1 AND status IN {} AND "
                                     "last_seen >= $2 ORDER BY last_seen DESC LIMIT 1",
                                     kIncidentColumns, kActiveStatuses),
                         {signal.entity_key, TimeText(signal.observed_at.Add(-Duration::Minutes(30)))});
    if (!rows) return Fail(rows.error());
    std::optional<Incident> found;
    if (!rows->empty()) {
      VELNOR_ASSIGN_OR_RETURN(Incident i, ScanMeshIncident(rows->front()));
      found = std::move(i);
    }
    if (found) {
      MergeMeshIncident(*found, signal);
      VELNOR_RETURN_IF_ERROR(UpdateMeshIncidentTx(tx, ctx, *found));
      out.incident = std::move(*found);
    } else {
      out.incident = NewIncidentFromSignal(signal, now);
      VELNOR_RETURN_IF_ERROR(InsertMeshIncidentTx(tx, out.incident));
    }
    // The id is known only now, because a new incident gets it in NewIncidentFromSignal.
    signal.incident_id = out.incident.id;
    VELNOR_RETURN_IF_ERROR(InsertMeshIncidentSignalTx(tx, signal));
    VELNOR_RETURN_IF_ERROR(tx.Commit());
    store.sqlite_write_ops().fetch_add(1);
    // Called after the commit and while the write lock is still held.
    store.NotifyLocked();
  }
  out.signal = std::move(signal);
  // Runs outside the locked block, so a slow PostgreSQL server does not hold up other users of the
  // store.
  MirrorMeshIncident(store, out.incident);
  return out;
}

// Stores the action and applies its outcome to the incident in one transaction. The incident's new
// status is the caller's argument, separate from the status of the action itself.
Result<RecordedAction> RecordMeshIncidentAction(HybridStore& store, IncidentAction action, std::string_view status,
                                                bool auto_attempted, bool auto_actioned) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  RecordedAction out;
  {
    StoreWriteLock lock(store.mu());
    action = NormalizeMeshIncidentAction(std::move(action), store.clock().Now().UTC());
    if (action.incident_id.empty()) return Fail("incident_id is required");
    SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
    VELNOR_ASSIGN_OR_RETURN(SQLiteTx tx, db->Begin(ctx));
    // The incident is read before anything is written, so a failed lookup ends the call without
    // storing an action that belongs to nothing.
    VELNOR_ASSIGN_OR_RETURN(
        SQLRow row,
        tx.QueryRow(ctx, fmt::format("SELECT {} FROM mesh_incidents WHERE id = $1", kIncidentColumns),
                    {action.incident_id}));
    VELNOR_ASSIGN_OR_RETURN(Incident i, ScanMeshIncident(row));
    i.status = types::NormalizeIncidentStatus(status);
    // Takes the action's time, which is the store's current time when the caller gave none.
    i.updated_at = action.created_at;
    // last_seen only moves forward: an action executed earlier than the last sighting leaves it as
    // it is.
    if (!action.executed_at.IsZero() && action.executed_at.After(i.last_seen)) i.last_seen = action.executed_at;
    // Both flags are sticky. Once an incident is marked, a later action that passes false does not
    // clear the mark.
    i.auto_action_attempted = i.auto_action_attempted || auto_attempted;
    i.auto_actioned = i.auto_actioned || auto_actioned;
    // Follows the changes to status and flags, so eligibility is judged on the incident as it will
    // be stored.
    i.auto_action_eligible = types::IncidentEligibleForAutoAction(i);
    VELNOR_RETURN_IF_ERROR(InsertMeshIncidentActionTx(tx, action));
    VELNOR_RETURN_IF_ERROR(UpdateMeshIncidentTx(tx, ctx, i));
    VELNOR_RETURN_IF_ERROR(tx.Commit());
    store.sqlite_write_ops().fetch_add(1);
    store.NotifyLocked();
    out.incident = std::move(i);
  }
  out.action = std::move(action);
  MirrorMeshIncident(store, out.incident);
  return out;
}

// Resolves the quarantined incidents of one peer and records a release action for each, in a
// single transaction: an error on one of them ends the call before the commit. A peer without such
// incidents is a success with empty lists.
Result<ReleasedIncidents> RecordMeshQuarantineRelease(HybridStore& store, std::string_view peer_id,
                                                      std::string_view actor, std::string_view reason, Time now) {
  std::string peer(TrimSpace(peer_id));
  std::string who(TrimSpace(actor));
  std::string why(TrimSpace(reason));
  if (peer.empty()) return Fail("peer_id is required");
  if (who.empty()) who = "system";
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreWriteLock lock(store.mu());
  // A zero time means the current one. The same value then stamps the incidents and actions of
  // this release.
  if (now.IsZero()) now = store.clock().Now().UTC();
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  VELNOR_ASSIGN_OR_RETURN(SQLiteTx tx, db->Begin(ctx));
  VELNOR_ASSIGN_OR_RETURN(
      std::vector<SQLRow> rows,
      tx.Query(ctx,
               fmt::format("SELECT {} FROM mesh_incidents WHERE peer_id = $1 AND status = 'quarantined' "
                           "ORDER BY last_seen DESC",
                           kIncidentColumns),
               {peer}));
  ReleasedIncidents out;
  for (const SQLRow& row : rows) {
    VELNOR_ASSIGN_OR_RETURN(Incident i, ScanMeshIncident(row));
    IncidentAction a;
    a.action = "release_quarantine";
    a.status = std::string(types::kActionExecuted);
    a.incident_id = i.id;
    a.actor = who;
    a.reason = why;
    a.created_at = a.executed_at = now;
    a.evidence = json::Map<std::string>{{"peer_id", peer}};
    // Mainly supplies the id, since status and times are set above. The actions share one time,
    // and MeshRecordID still gives them different ids.
    a = NormalizeMeshIncidentAction(std::move(a), now);
    VELNOR_RETURN_IF_ERROR(InsertMeshIncidentActionTx(tx, a));
    i.status = std::string(types::kIncidentResolved);
    i.updated_at = now;
    if (now.After(i.last_seen)) i.last_seen = now;
    i.auto_action_eligible = types::IncidentEligibleForAutoAction(i);
    VELNOR_RETURN_IF_ERROR(UpdateMeshIncidentTx(tx, ctx, i));
    // Both lists grow together, so the action at a given index belongs to the incident at the same
    // index.
    out.incidents.push_back(std::move(i));
    out.actions.push_back(std::move(a));
  }
  VELNOR_RETURN_IF_ERROR(tx.Commit());
  // With nothing released no row changed, so neither the write count nor the listeners are
  // touched.
  if (!out.incidents.empty()) {
    store.sqlite_write_ops().fetch_add(1);
    store.NotifyLocked();
  }
  return out;
}

// Returns incidents by last sighting, newest first, without their signals and actions, which
// GetMeshIncidentDetail adds for a single incident.
Result<std::vector<Incident>> ListMeshIncidents(HybridStore& store, int64_t limit, bool include_inactive) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreReadLock lock(store.mu());
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  std::string sql = fmt::format("SELECT {} FROM mesh_incidents{} ORDER BY last_seen DESC LIMIT {}", kIncidentColumns,
                                include_inactive ? "" : fmt::format(" WHERE status IN {}", kActiveStatuses),
                                NormalizeListLimit(limit));
  VELNOR_ASSIGN_OR_RETURN(std::vector<SQLRow> rows, db->Query(ctx, sql));
  store.sqlite_read_ops().fetch_add(1);
  return ScanRows<Incident>(rows, ScanMeshIncident);
}

Result<std::optional<Incident>> GetMeshIncident(HybridStore& store, std::string_view id) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreReadLock lock(store.mu());
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  auto row = db->QueryRow(ctx, fmt::format("SELECT {} FROM mesh_incidents WHERE id = $1", kIncidentColumns), {id});
  store.sqlite_read_ops().fetch_add(1);
  // "No such row" becomes an empty result, while other database errors are passed on.
  if (!row) {
    if (Is(row.error(), ErrNoRows)) return std::optional<Incident>();
    return Fail(row.error());
  }
  auto i = ScanMeshIncident(*row);
  // A row that does not decode is reported as absent, in line with the lists, which leave such
  // rows out.
  if (!i) return std::optional<Incident>();
  return std::optional<Incident>(std::move(*i));
}

// Adds up to 50 of the latest signals and 50 of the latest actions, each oldest first.
// GetMeshIncident takes and releases the read lock itself, so the lock here is taken only after it
// returns.
Result<std::optional<Incident>> GetMeshIncidentDetail(HybridStore& store, std::string_view id) {
  VELNOR_ASSIGN_OR_RETURN(std::optional<Incident> i, GetMeshIncident(store, id));
  if (!i) return i;
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreReadLock lock(store.mu());
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  VELNOR_ASSIGN_OR_RETURN(i->signals, SignalsOfLocked(*db, ctx, i->id, 50));
  VELNOR_ASSIGN_OR_RETURN(i->actions, ActionsOfLocked(*db, ctx, i->id, 50));
  return i;
}

// Selects the newest signals across incidents and returns them oldest first: of five signals with
// a limit of 3, the result is the third, fourth and fifth.
Result<std::vector<IncidentSignal>> ListRecentMeshIncidentSignals(HybridStore& store, int64_t limit) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreReadLock lock(store.mu());
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  VELNOR_ASSIGN_OR_RETURN(
      std::vector<SQLRow> rows,
      db->Query(ctx, fmt::format("SELECT {} FROM mesh_incident_signals ORDER BY observed_at DESC LIMIT {}",
                                 kSignalColumns, NormalizeListLimit(limit))));
  auto out = ScanRows<IncidentSignal>(rows, ScanMeshIncidentSignal);
  std::reverse(out.begin(), out.end());
  return out;
}

// Reads incidents with their complete signal and action lists, without the limits of the other
// reads. Three streamed queries run in turn, and the map from id to position hands each child row
// to its incident.
Result<std::vector<Incident>> ListAllMeshIncidentDetailsLocked(HybridStore& store, bool include_inactive) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  // The rows are streamed: each value is copied once, from SQLite's buffer
  // into its record (the whole export runs under the store lock).
  const std::string only_active = include_inactive ? "" : fmt::format(" WHERE status IN {}", kActiveStatuses);
  std::vector<Incident> out;
  auto incidents = db->QueryEach(
      ctx, fmt::format("SELECT {} FROM mesh_incidents{} ORDER BY last_seen DESC", kIncidentColumns, only_active), {},
      [&](const SQLiteRowView& row) {
        // A row that does not decode is skipped and the stream goes on. Its signals and actions
        // then find no entry in the map and are skipped too.
        if (auto i = ScanMeshIncident(row)) out.push_back(std::move(*i));
        return Ok();
      });
  if (!incidents) return std::unexpected(incidents.error());
  // The keys are views of the ids inside out, so out must not grow or be reordered from here on.
  // Adding to an incident's signals or actions does not move its id.
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(out.size());
  for (size_t i = 0; i < out.size(); i++) at.emplace(out[i].id, i);
  // One read per list for all incidents (not one per incident).
  const std::string scope =
      include_inactive ? "" : fmt::format(" WHERE incident_id IN (SELECT id FROM mesh_incidents{})", only_active);
  // Oldest first, with rowid deciding between equal times so that the order is the same on each
  // export.
  auto signals = db->QueryEach(
      ctx, fmt::format("SELECT {} FROM mesh_incident_signals{} ORDER BY observed_at, rowid", kSignalColumns, scope),
      {}, [&](const SQLiteRowView& row) {
        auto s = ScanMeshIncidentSignal(row);
        if (!s) return Ok();
        auto it = at.find(s->incident_id);
        if (it != at.end()) out[it->second].signals.push_back(std::move(*s));
        return Ok();
      });
  if (!signals) return std::unexpected(signals.error());
  auto actions = db->QueryEach(
      ctx, fmt::format("SELECT {} FROM mesh_incident_actions{} ORDER BY created_at, rowid", kActionColumns, scope),
      {}, [&](const SQLiteRowView& row) {
        auto a = ScanMeshIncidentAction(row);
        if (!a) return Ok();
        auto it = at.find(a->incident_id);
        if (it != at.end()) out[it->second].actions.push_back(std::move(*a));
        return Ok();
      });
  if (!actions) return std::unexpected(actions.error());
  store.sqlite_read_ops().fetch_add(1);
  return out;
}

namespace {

// What the schema would refuse, found before any write: the document is the
// client's, so its faults are named here, not as database errors.
Status CheckImportedIncidents(const std::vector<Incident>& incidents) {
  // The sets hold views into the incidents passed in, which outlive this check.
  std::set<std::string_view> ids, signal_ids, action_ids;
  // Ids are collected in a pass of their own, so a signal or action may name an incident that
  // stands later in the document. Two incidents with empty ids count as duplicates.
  for (const Incident& i : incidents) {
    if (!ids.insert(i.id).second) return Fail(fmt::format("duplicate mesh incident id {}", Quote(i.id)));
  }
  for (const Incident& i : incidents) {
    for (const IncidentSignal& s : i.signals) {
      if (!s.incident_id.empty() && !ids.contains(s.incident_id)) {
        return Fail(fmt::format("mesh incident signal of unknown incident {}", Quote(s.incident_id)));
      }
      // Empty ids are allowed more than once, because normalization gives each such signal its own
      // id on import.
      if (!s.id.empty() && !signal_ids.insert(s.id).second) {
        return Fail(fmt::format("duplicate mesh incident signal id {}", Quote(s.id)));
      }
    }
    for (const IncidentAction& a : i.actions) {
      if (!a.incident_id.empty() && !ids.contains(a.incident_id)) {
        return Fail(fmt::format("mesh incident action of unknown incident {}", Quote(a.incident_id)));
      }
      if (!a.id.empty() && !action_ids.insert(a.id).second) {
        return Fail(fmt::format("duplicate mesh incident action id {}", Quote(a.id)));
      }
    }
  }
  return Ok();
}

}  // namespace

// Replaces the stored incidents with the given ones inside the caller's transaction. The caller
// holds the store lock, commits, and notifies listeners. Validation comes before the deletes, so a
// rejected document changes nothing.
Status ReplaceMeshIncidentsLocked(HybridStore& store, SQLiteTx& tx, const std::vector<Incident>& incidents) {
  if (auto st = CheckImportedIncidents(incidents); !st) return Fail(Wrap(st.error(), "snapshot validation failed"));
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  // Child tables are emptied before the incidents they refer to, and below each incident is
  // inserted before its own children.
  for (std::string_view table : {"mesh_incident_actions", "mesh_incident_signals", "mesh_incidents"}) {
    auto r = tx.Exec(ctx, fmt::format("DELETE FROM {}", table));
    if (!r) return Fail(r.error());
  }
  const Time now = store.clock().Now().UTC();
  for (const Incident& i : incidents) {
    VELNOR_RETURN_IF_ERROR(InsertMeshIncidentTx(tx, i));
    for (IncidentSignal s : i.signals) {
      // Filled in before normalization, which would otherwise derive an entity key from the
      // signal's peer and address instead of taking the incident's.
      if (s.incident_id.empty()) s.incident_id = i.id;
      if (s.entity_key.empty()) s.entity_key = i.entity_key;
      VELNOR_RETURN_IF_ERROR(InsertMeshIncidentSignalTx(tx, NormalizeMeshIncidentSignal(std::move(s), now)));
    }
    for (IncidentAction a : i.actions) {
      if (a.incident_id.empty()) a.incident_id = i.id;
      VELNOR_RETURN_IF_ERROR(InsertMeshIncidentActionTx(tx, NormalizeMeshIncidentAction(std::move(a), now)));
    }
  }
  store.sqlite_write_ops().fetch_add(1);
  return Ok();
}

// A missing row and text that does not parse both give the default settings. Only a database error
// other than "no row" fails the call.
Result<types::RemediationPolicySettings> LoadRemediationPolicySettings(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreReadLock lock(store.mu());
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  auto row = db->QueryRow(ctx, "SELECT value FROM config WHERE key = $1", {types::kRemediationPolicyKey});
  store.sqlite_read_ops().fetch_add(1);
  if (!row) {
    if (Is(row.error(), ErrNoRows)) return types::DefaultRemediationPolicySettings();
    return Fail(row.error());
  }
  auto text = row->NullableText(0);
  auto parsed = types::ParseRemediationPolicySettingsJSON(text.value_or(""));
  return parsed ? *parsed : types::DefaultRemediationPolicySettings();
}

// Stores the normalized settings and returns them, so the caller sees what took effect and not
// what it sent. Normalizing and serializing need no store data and are done before the lock is
// taken.
Result<types::RemediationPolicySettings> UpdateRemediationPolicySettings(HybridStore& store,
                                                                         const types::RemediationPolicySettings& s) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  types::RemediationPolicySettings normalized = types::NormalizeRemediationPolicySettings(s);
  std::string value = types::SerializeRemediationPolicySettings(normalized);
  StoreWriteLock lock(store.mu());
  SQLDeadline deadline;
  const Context& ctx = deadline.ctx();
  auto r = db->Exec(ctx,
                    "INSERT INTO config (key, value, updated_at) VALUES ($1, $2, datetime('now')) "
                    "ON CONFLICT(key) DO UPDATE SET value = $2, updated_at = datetime('now')",
                    {types::kRemediationPolicyKey, value});
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  store.NotifyLocked();
  return normalized;
}

namespace {

// The indexed node of ip, when it still holds that address.
std::optional<std::string> MeshAddressHit(MeshAddressIndex& idx, const NodeMap& nodes, const std::string& ip)
    REQUIRES(idx.mu) {
  auto it = idx.ids.find(ip);
  if (it == idx.ids.end()) return std::nullopt;
  auto n = nodes.find(it->second);
  if (n == nodes.end() || TrimSpace(n->second->mesh_ip) != ip) return std::nullopt;
  return it->second;
}

}  // namespace

// Returns the id of the node with this mesh address, or an empty string when the address is blank
// or unknown. PostgreSQL is asked directly; otherwise an index over the nodes in memory answers
// and is rebuilt only when a miss might be out of date.
Result<std::string> FindNodeIDByMeshIP(HybridStore& store, std::string_view mesh_ip) {
  std::string ip(TrimSpace(mesh_ip));
  if (ip.empty()) return std::string();
  if (store.HasPostgreSQL()) {
    SQLDeadline deadline;
    const Context& ctx = deadline.ctx();
    VELNOR_ASSIGN_OR_RETURN(PgResult r, store.DB()->Exec(ctx, "SELECT id FROM nodes WHERE mesh_ip = $1 LIMIT 1", {ip}));
    if (r.Rows() == 0) return std::string();
    return std::string(r.Text(0, 0));
  }
  StoreReadLock lock(store.mu());
  const NodesMemory& m = store.MemoryLocked();
  MeshAddressIndex& idx = *m.mesh_addresses;
  // The store lock is held only for reading, so several lookups can be here at once. This mutex
  // keeps them from rebuilding the index at the same time.
  MutexLock held(idx.mu);
  // A hit needs no stamp check, because MeshAddressHit has compared it with the node itself.
  if (auto id = MeshAddressHit(idx, m.nodes, ip)) return *id;
  uint64_t stamp = store.snapshot_book().changes.load();
  // A miss is final only if nothing changed since the index was built. Built at stamp 7 and still
  // at 7, the address is unknown; if the counter has reached 8, a node may have gained the
  // address, so the index is rebuilt.
  if (idx.built && idx.stamp == stamp) return std::string();
  idx.ids.clear();
  for (const auto& [id, node] : m.nodes) {
    std::string_view own = TrimSpace(node->mesh_ip);
    // emplace keeps the first entry, so if two nodes share an address the one met first in the
    // map's order is found. Nodes without an address are left out.
    if (!own.empty()) idx.ids.emplace(std::string(own), id);
  }
  idx.built = true;
  idx.stamp = stamp;
  if (auto id = MeshAddressHit(idx, m.nodes, ip)) return *id;
  return std::string();
}

}  // namespace velnor::store
