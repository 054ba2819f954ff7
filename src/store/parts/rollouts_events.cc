// Per-peer rollout events with the progress counters, and the nodes'
// auto-update settings and reports.
#include <algorithm>

#include "store/parts/credentials_ops.h"
#include "store/parts/rollouts_internal.h"
#include "store/pg_pool.h"
#include "types/node_registry.h"

namespace velnor::store {

namespace {

using namespace rollouts_internal;

// How one event moves a rollout's counters.
struct CounterMove {
  // Each is a change of -1, 0 or 1, not a total. ApplyMove adds them to a rollout in memory and
  // RecordPG adds them in SQL, so a new counter has to be handled in both.
  int64_t succeeded = 0, failed = 0, skipped = 0, rolled_back = 0, in_progress = 0, pending = 0;
};

// The status's counter rises; a final event lowers pending and, after the
// peer's "in_progress", in_progress, which so counts the peers between
// stages; "in_progress" leaves pending alone.
CounterMove MoveFor(std::string_view status, std::string_view previous) {
  // Take three peers, with pending at 3. One peer's "in_progress" makes in_progress 1 and leaves
  // pending at 3. Its "success", being final, then makes succeeded 1, in_progress 0 and pending 2.
  // A peer that goes straight to "success" raises succeeded and lowers pending, and in_progress
  // stays as it was.
  CounterMove m;
  if (status == "success") m.succeeded = 1;
  else if (status == "failed") m.failed = 1;
  else if (status == "skipped") m.skipped = 1;
  else if (status == "rolled_back") m.rolled_back = 1;
  else if (status == "in_progress") m.in_progress = 1;
  if (types::IsFinalRolloutEventStatus(status)) {
    m.pending = -1;
    // Only a peer whose last event was "in_progress" is still counted there. Lowering the counter
    // for any other peer would take away the place of one that is still under way.
    if (previous == "in_progress") m.in_progress = -1;
  }
  return m;
}

void ApplyMove(types::Rollout& r, const CounterMove& m, Time now) {
  r.succeeded += m.succeeded;
  r.failed += m.failed;
  r.skipped += m.skipped;
  r.rolled_back_count += m.rolled_back;
  // Stops at zero just as GREATEST does in RecordPG, so both stores arrive at the same number: a
  // counter at 0 that gets a move of -1 stays 0.
  r.in_progress = std::max<int64_t>(r.in_progress + m.in_progress, 0);
  r.pending_count = std::max<int64_t>(r.pending_count + m.pending, 0);
  // Both callers pass the event's own timestamp, so the rollout's updated_at equals the time of
  // the event that moved it.
  r.updated_at = now;
}

// Two statuses travel in one announcement: status is the peer's, from the event, while
// rollout_status is that of the rollout as a whole.
types::UpdateEvent EventAnnouncement(const types::RolloutEvent& e, const types::Rollout& r) {
  types::UpdateEvent u;
  u.peer_id = e.peer_id;
  u.from_version = e.from_version;
  u.to_version = e.to_version;
  u.status = e.status;
  u.detail = e.detail;
  u.timestamp = types::UpdateEventTime(e.timestamp);
  u.rollout_id = r.id;
  u.rollout_status = r.status;
  u.rollout_target = r.target_version;
  u.rollout_group = r.group_name;
  return u;
}

// Under the write side: stores the event and, when its rollout exists,
// moves the counters. The announcement to make afterwards, if any.
std::optional<types::UpdateEvent> RecordLocked(HybridStore& store, types::RolloutEvent e) REQUIRES(StoreMu(store)) {
  auto& m = store.MemoryLocked();
  // One counter serves the events of all rollouts, so ids rise in the order of recording.
  e.id = ++m.rollout_events_next;
  // The first event of a rollout creates its log here, even when no such rollout is stored.
  RolloutEventLog& log = m.rollout_events[e.rollout_id];
  std::string previous;
  // Has to be read before the next line overwrites it. Otherwise MoveFor would get the new status
  // as the previous one, and a peer leaving "in_progress" would stay counted there.
  if (auto it = log.last_status.find(e.peer_id); it != log.last_status.end()) previous = it->second;
  log.last_status[e.peer_id] = e.status;
  log.events.push_back(e);
  auto r = m.rollouts.find(e.rollout_id);
  // The event stays in the log although its rollout is unknown; there are just no counters to move
  // and nothing to announce.
  if (r == m.rollouts.end()) return std::nullopt;
  const types::Rollout& moved =
      EditRolloutLocked(r, [&](types::Rollout& edited) { ApplyMove(edited, MoveFor(e.status, previous), e.timestamp); });
  return EventAnnouncement(e, moved);
}

// Within tx, with the rollout row locked (rollout holds it as read): the
// peer's latest status in it, "" for none.
Result<std::string> LatestStatusPG(PgTx& tx, const Context& ctx, std::string_view rollout_id,
                                   std::string_view peer_id) {
  // The latest event is the one with the highest id, not the highest timestamp, so two events with
  // the same time still have a definite order.
  auto r = tx.Exec(ctx,
                   "SELECT status FROM rollout_events WHERE rollout_id = $1 AND peer_id = $2 ORDER BY id DESC LIMIT 1",
                   {std::string(rollout_id), std::string(peer_id)});
  if (!r) return Fail(r.error());
  // Being different from "in_progress", the empty string makes MoveFor leave in_progress alone for
  // a peer's first event.
  if (r->Rows() == 0) return std::string();
  return std::string(r->Text(0, 0));
}

// Within tx, with the rollout row locked: inserts the event and moves the
// counters; rollout (when the row exists) gets the moved counters.
Status RecordPG(PgTx& tx, const Context& ctx, types::RolloutEvent& e, std::string_view previous,
                std::optional<types::Rollout>& rollout) {
  // The caller has to fetch previous before this insert; a later query for the latest status would
  // find the event that is being added.
  auto ins = tx.Exec(ctx,
                     "INSERT INTO rollout_events (rollout_id, peer_id, from_version, to_version, status, detail, "
                     "timestamp) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
                     {e.rollout_id, e.peer_id, e.from_version, e.to_version, e.status, e.detail, e.timestamp});
  if (!ins) return Fail(Wrap(ins.error(), "insert rollout event"));
  if (auto row = ins->First(); row) {
    if (auto st = row->ScanAll(&e.id); !st) return Fail(Wrap(st.error(), "insert rollout event"));
  }
  CounterMove m = MoveFor(e.status, previous);
  // PostgreSQL adds the changes to the row's current values. When the rollout does not exist the
  // UPDATE matches no row, which is not an error.
  auto upd = tx.Exec(ctx,
                     "UPDATE rollouts SET succeeded = succeeded + $2, failed = failed + $3, skipped = skipped + $4, "
                     "rolled_back_count = rolled_back_count + $5, in_progress = GREATEST(in_progress + $6, 0), "
                     "pending_count = GREATEST(pending_count + $7, 0), updated_at = $8 WHERE id = $1",
                     {e.rollout_id, m.succeeded, m.failed, m.skipped, m.rolled_back, m.in_progress, m.pending,
                      e.timestamp});
  if (!upd) return Fail(Wrap(upd.error(), "update rollout counters"));
  // Repeats the arithmetic on the copy read under the same row lock, so it ends up with the
  // numbers just written and no second read is needed.
  if (rollout) ApplyMove(*rollout, m, e.timestamp);
  return Ok();
}

// The rollout row locked within tx; none when there is no such rollout.
Result<std::optional<types::Rollout>> LockRolloutPG(PgTx& tx, const Context& ctx, std::string_view id) {
  // OF r limits the lock to the rollout row: PostgreSQL refuses FOR UPDATE on the nullable side of
  // a LEFT JOIN, which is where the group is. The lock lasts until the transaction ends, so events
  // of one rollout are recorded one after the other.
  auto r = tx.Exec(ctx, std::string(kRolloutSelect) + " WHERE r.id = $1 FOR UPDATE OF r", {std::string(id)});
  if (!r) return Fail(r.error());
  if (r->Rows() == 0) return std::optional<types::Rollout>();
  auto row = r->At(0);
  VELNOR_ASSIGN_OR_RETURN(types::Rollout rollout, ScanRollout(row));
  return std::optional<types::Rollout>(std::move(rollout));
}

// The id is left unset: RecordLocked takes it from the counter in memory, RecordPG from the
// inserted row.
types::RolloutEvent NewEvent(HybridStore& store, std::string_view rollout_id, std::string_view peer_id,
                             std::string_view from, std::string_view to, std::string_view status,
                             std::string_view detail) {
  types::RolloutEvent e;
  e.rollout_id = std::string(rollout_id);
  e.peer_id = std::string(peer_id);
  e.from_version = std::string(from);
  e.to_version = std::string(to);
  e.status = std::string(status);
  e.detail = std::string(detail);
  e.timestamp = Now(store);
  return e;
}

Error NodeNotFound(std::string_view id) { return Errorf("node {} not found", id); }

}  // namespace

Status RecordRolloutEvent(HybridStore& store, std::string_view rollout_id, std::string_view peer_id,
                          std::string_view from_version, std::string_view to_version, std::string_view status,
                          std::string_view detail) {
  // Unlike AppendRolloutEventForResult, this does not ask whether the rollout is live or the
  // status a repeat; that is left to the caller. The timestamp is taken before any lock is waited
  // for, so events may be stored in a slightly different order than their times.
  types::RolloutEvent e = NewEvent(store, rollout_id, peer_id, from_version, to_version, status, detail);
  std::optional<types::UpdateEvent> announce;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto tx = store.DB()->Begin(c.ctx);
    // st holds the first failure and each later step runs only while it is Ok, so all paths meet
    // at the single cancel below.
    Status st = tx ? Ok() : Status(Fail(tx.error()));
    std::optional<types::Rollout> rollout;
    if (st) {
      // The row lock comes before the look at the peer's latest status. In the other order, two
      // reports for one peer could both read the same previous status and each move the counters
      // by it.
      auto locked = LockRolloutPG(*tx, c.ctx, rollout_id);
      if (!locked) st = Fail(locked.error());
      else rollout = std::move(*locked);
    }
    std::string previous;
    if (st) {
      auto latest = LatestStatusPG(*tx, c.ctx, rollout_id, peer_id);
      if (!latest) st = Fail(latest.error());
      else previous = std::move(*latest);
    }
    if (st) st = RecordPG(*tx, c.ctx, e, previous, rollout);
    if (st) st = tx->Commit(c.ctx);
    c.cancel();
    if (!st) return Fail(DBFailure("record rollout event", st.error()));
    if (rollout) announce = EventAnnouncement(e, *rollout);
  } else {
    StoreWriteLock lock(store.mu());
    announce = RecordLocked(store, std::move(e));
  }
  // By now the transaction is committed or the store lock released, so subscribers do not hear of
  // an event that failed to be stored, and publishing does not hold up the store.
  if (announce) PublishUpdateEvent(store, std::move(*announce));
  return Ok();
}

namespace {

// The peer's latest event in the rollout: a final one ends its events
// there, and a repeat of the same status adds nothing.
bool WantedAfter(std::string_view latest, std::string_view status) {
  // After "in_progress", a "success" is wanted and a second "in_progress" is not. With no event so
  // far latest is empty, and the peer's first status is wanted. After a final status nothing more
  // is, not even a different final one.
  return !types::IsFinalRolloutEventStatus(latest) && latest != status;
}

// Without PostgreSQL: the live rollout the node names, when the report
// (as its event status) would add an event there; "" otherwise.
std::string RolloutWantingEventLocked(HybridStore& store, std::string_view node_id, std::string_view status)
    REQUIRES_SHARED(StoreMu(store)) {
  auto& m = store.MemoryLocked();
  auto node = m.nodes.find(std::string(node_id));
  if (node == m.nodes.end() || node->second->current_rollout_id.empty()) return "";
  // Refers into the stored node, so it is good only while the lock is held; the return at the end
  // hands out a copy.
  const std::string& rollout_id = node->second->current_rollout_id;
  auto rollout = m.rollouts.find(rollout_id);
  if (rollout == m.rollouts.end() || !types::IsLiveRolloutStatus(rollout->second->status)) return "";
  // Stays empty when the rollout has no log or the peer no event in it, which WantedAfter takes as
  // nothing recorded yet.
  std::string_view latest;
  if (auto log = m.rollout_events.find(rollout_id); log != m.rollout_events.end()) {
    if (auto it = log->second.last_status.find(std::string(node_id)); it != log->second.last_status.end()) {
      latest = it->second;
    }
  }
  return WantedAfter(latest, status) ? rollout_id : "";
}

}  // namespace

void AppendRolloutEventForResult(HybridStore& store, std::string_view node_id, std::string_view reported,
                                 std::string_view detail) {
  // The reported word is translated first, because the latest status it is compared with is stored
  // as an event status.
  const std::string status(types::RolloutEventStatusForReport(reported));
  auto wanted = [&](std::string_view latest) { return WantedAfter(latest, status); };
  std::optional<types::UpdateEvent> announce;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    // Wrapped in a lambda so that the macros can return from any step, while the cancel and the
    // log line below still run for all of them.
    auto run = [&]() -> Status {
      VELNOR_ASSIGN_OR_RETURN(PgTx tx, store.DB()->Begin(c.ctx));
      VELNOR_ASSIGN_OR_RETURN(PgResult node,
                              tx.Exec(c.ctx, "SELECT COALESCE(current_rollout_id, '') FROM nodes WHERE id = $1",
                                      {std::string(node_id)}));
      // A node that is unknown or takes part in no rollout is an ordinary case, not a failure:
      // announce stays empty and nothing is logged.
      if (node.Rows() == 0 || node.Text(0, 0).empty()) return Ok();
      std::string rollout_id(node.Text(0, 0));
      VELNOR_ASSIGN_OR_RETURN(std::optional<types::Rollout> rollout, LockRolloutPG(tx, c.ctx, rollout_id));
      if (!rollout || !types::IsLiveRolloutStatus(rollout->status)) return Ok();
      // Read with the rollout row locked, so a report racing this one
      // waits and then sees this event.
      VELNOR_ASSIGN_OR_RETURN(std::string latest, LatestStatusPG(tx, c.ctx, rollout_id, node_id));
      if (!wanted(latest)) return Ok();
      // A report carries no versions, so both are left empty.
      types::RolloutEvent e = NewEvent(store, rollout_id, node_id, "", "", status, detail);
      VELNOR_RETURN_IF_ERROR(RecordPG(tx, c.ctx, e, latest, rollout));
      VELNOR_RETURN_IF_ERROR(tx.Commit(c.ctx));
      // Set only after the commit has succeeded; a failure before this point leaves nothing to
      // announce.
      announce = EventAnnouncement(e, *rollout);
      return Ok();
    };
    Status st = run();
    c.cancel();
    // The function returns nothing, so a failure ends in the log. RecordNodeUpdateResult has
    // stored the node's own result before it calls this, and that result stands.
    if (!st) store.logger().Warn("rollout_event_record_failed", {{"node_id", node_id}, {"error", st.error()}});
  } else {
    StoreWriteLock lock(store.mu());
    // Decided afresh even if RecordNodeUpdateResult has just looked, because another report may
    // have come in between the two holds of the lock. Check and record share this hold, so of two
    // equal reports only the first adds an event.
    const std::string rollout_id = RolloutWantingEventLocked(store, node_id, status);
    if (rollout_id.empty()) return;
    announce = RecordLocked(store, NewEvent(store, rollout_id, node_id, "", "", status, detail));
  }
  if (announce) PublishUpdateEvent(store, std::move(*announce));
}

Result<std::vector<types::RolloutEvent>> ListRolloutEvents(HybridStore& store, std::string_view rollout_id,
                                                           int64_t limit) {
  // Zero or a negative limit asks for the default of 200, whichever store is in use.
  if (limit <= 0) limit = 200;
  std::vector<types::RolloutEvent> out;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = store.DB()->Exec(c.ctx,
                              "SELECT id, rollout_id, peer_id, from_version, to_version, status, detail, timestamp "
                              "FROM rollout_events WHERE rollout_id = $1 ORDER BY timestamp DESC, id DESC LIMIT $2",
                              {std::string(rollout_id), limit});
    c.cancel();
    if (!r) return Fail(DBFailure("list rollout events", r.error()));
    out.reserve(r->Rows());
    for (auto row : *r) {
      types::RolloutEvent e;
      if (auto st = row.ScanAll(&e.id, &e.rollout_id, &e.peer_id, &e.from_version, &e.to_version, &e.status,
                                &e.detail, &e.timestamp);
          !st) {
        return Fail(DBFailure("scan rollout event", st.error()));
      }
      out.push_back(std::move(e));
    }
    return out;
  }
  StoreReadLock lock(store.mu());
  const auto& logs = store.MemoryLocked().rollout_events;
  auto log = logs.find(std::string(rollout_id));
  if (log == logs.end()) return out;
  // Newest recorded first; equal times keep that order.
  out.assign(log->second.events.rbegin(), log->second.events.rend());
  // Gives the order of the SQL above, timestamp and then id, both descending. Events A, B and C
  // recorded in that order with times 5, 3 and 5 are first reversed to C, B, A; the stable sort
  // then yields C, A, B, so the later of the two equal times comes first.
  std::stable_sort(out.begin(), out.end(), [](const types::RolloutEvent& a, const types::RolloutEvent& b) {
    return a.timestamp > b.timestamp;
  });
  // Cut only after sorting, since the newest by time need not be the last recorded.
  if (static_cast<int64_t>(out.size()) > limit) out.resize(limit);
  return out;
}

// ------------------------------------------------------ node auto-update

Status UpdateNodeAutoUpdateConfig(HybridStore& store, std::string_view node_id, bool enabled,
                                  std::string_view strategy, std::string_view window,
                                  std::string_view pinned_version, const AuditSource& who) {
  // Normalized once, ahead of the choice of store, so that the stored node, the audit entry and
  // the announcement show the same values. The pinned version is taken as given.
  std::string s = types::NormalizeAutoUpdateStrategy(strategy);
  std::string win = types::NormalizeAutoUpdateWindow(window);
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = store.DB()->Exec(c.ctx,
                              "UPDATE nodes SET auto_update_enabled = $2, auto_update_strategy = $3, "
                              "auto_update_window = $4, pinned_version = $5 WHERE id = $1",
                              {std::string(node_id), enabled, s, win, std::string(pinned_version)});
    c.cancel();
    if (!r) return Fail(DBFailure("update node auto_update config", r.error()));
    // PostgreSQL counts the rows matched, changed or not, so saving the same settings again is not
    // mistaken for an unknown node.
    if (r->RowsAffected() == 0) return Fail(NodeNotFound(node_id));
  } else {
    StoreWriteLock lock(store.mu());
    auto& nodes = store.MemoryLocked().nodes;
    auto it = nodes.find(std::string(node_id));
    if (it == nodes.end()) return Fail(NodeNotFound(node_id));
    MemoryNodeEdit edit(store);
    // The node is replaced by an edited copy rather than changed in place, so an object someone
    // obtained earlier is not altered under them.
    types::Node n = *it->second;
    n.auto_update_enabled = enabled;
    n.auto_update_strategy = s;
    n.auto_update_window = win;
    n.pinned_version = std::string(pinned_version);
    it->second = SharedNode(std::move(n));
    edit.changed = true;
    edit.Done(store);
  }
  std::string details = fmt::format("enabled={} strategy={} window={} pinned={}", enabled, s, win, pinned_version);
  Audit(store, "peer.auto_update.config_changed", who, node_id, "peer", details);
  types::UpdateEvent e;
  e.peer_id = std::string(node_id);
  e.status = "config_changed";
  // Moved out of details here, so the audit call that reads the same string has to stay above.
  e.detail = std::move(details);
  PublishUpdateEvent(store, std::move(e));
  return Ok();
}

NodeAutoUpdateConfig AutoUpdateConfigOf(const types::Node& node) {
  NodeAutoUpdateConfig c;
  c.enabled = node.auto_update_enabled;
  c.strategy = node.auto_update_strategy;
  c.window = node.auto_update_window;
  c.pinned_version = node.pinned_version;
  c.last_update_status = node.last_update_status;
  // A zero time means no result has been recorded yet; it is left unset rather than passed on as a
  // date.
  if (!node.last_update_at.IsZero()) c.last_update_at = node.last_update_at;
  return c;
}

Result<NodeAutoUpdateConfig> GetNodeAutoUpdateConfig(HybridStore& store, std::string_view node_id) {
  NodeAutoUpdateConfig out;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = store.DB()->Exec(c.ctx,
                              "SELECT auto_update_enabled, auto_update_strategy, auto_update_window, pinned_version, "
                              "last_update_status, last_update_at FROM nodes WHERE id = $1",
                              {std::string(node_id)});
    c.cancel();
    if (!r) return Fail(DBFailure("get node auto_update config", r.error()));
    // An unknown node gets the default settings, not an error, in both stores.
    // UpdateNodeAutoUpdateConfig, in contrast, fails for it.
    if (r->Rows() == 0) return out;
    // These columns may be NULL. A NULL strategy or window leaves the default that out started
    // with, while a NULL pinned version or status becomes an empty string.
    std::optional<std::string> strategy, window, pinned, status;
    auto row = r->At(0);
    if (auto st = row.ScanAll(&out.enabled, &strategy, &window, &pinned, &status, &out.last_update_at); !st) {
      return Fail(DBFailure("get node auto_update config", st.error()));
    }
    if (strategy) out.strategy = *strategy;
    if (window) out.window = *window;
    out.pinned_version = pinned.value_or("");
    out.last_update_status = status.value_or("");
    return out;
  }
  StoreReadLock lock(store.mu());
  const auto& nodes = store.MemoryLocked().nodes;
  auto it = nodes.find(std::string(node_id));
  if (it == nodes.end()) return out;
  return AutoUpdateConfigOf(*it->second);
}

Status RecordNodeUpdateResult(HybridStore& store, std::string_view node_id, std::string_view status,
                              std::string_view detail) {
  // Taken once, so the node's last_update_at and the announced event carry the same time.
  Time now = Now(store);
  // Remains true with PostgreSQL, where AppendRolloutEventForResult makes the decision itself
  // under the row lock; the memory branch narrows it down.
  bool rollout_event = true;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = store.DB()->Exec(c.ctx, "UPDATE nodes SET last_update_at = $2, last_update_status = $3 WHERE id = $1",
                              {std::string(node_id), now, std::string(status)});
    c.cancel();
    if (!r) return Fail(DBFailure("record node update result", r.error()));
    if (r->RowsAffected() == 0) return Fail(NodeNotFound(node_id));
  } else {
    StoreWriteLock lock(store.mu());
    auto& nodes = store.MemoryLocked().nodes;
    auto it = nodes.find(std::string(node_id));
    if (it == nodes.end()) return Fail(NodeNotFound(node_id));
    MemoryNodeEdit edit(store);
    types::Node n = *it->second;
    n.last_update_at = now;
    n.last_update_status = std::string(status);
    it->second = SharedNode(std::move(n));
    edit.changed = true;
    edit.Done(store);
    // Most reports add no rollout event: looked at in this hold, so that
    // only those that do take the lock once more (where it is decided).
    rollout_event = !RolloutWantingEventLocked(store, node_id, types::RolloutEventStatusForReport(status)).empty();
  }
  Audit(store, "peer.auto_update.result", AuditSource{"agent", "agent"}, node_id, "peer",
        fmt::format("status={} detail={}", status, detail));
  types::UpdateEvent e;
  e.peer_id = std::string(node_id);
  // Built from the word as reported, not from the event status it maps to: a report of "success"
  // is announced as "result_success".
  e.status = "result_" + std::string(status);
  e.detail = std::string(detail);
  e.timestamp = types::UpdateEventTime(now);
  PublishUpdateEvent(store, std::move(e));
  // Comes last because it depends on nothing above failing: the node's result is stored and
  // announced by now, and trouble with the rollout event does not turn the report into an error.
  if (rollout_event) AppendRolloutEventForResult(store, node_id, status, detail);
  return Ok();
}

}  // namespace velnor::store
