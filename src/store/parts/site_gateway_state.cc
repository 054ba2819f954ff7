#include "store/parts/site_gateway_state.h"

#include <mutex>

#include "base/strings.h"
#include "store/hybrid_store_lock.h"
#include "store/sqlite_db.h"

namespace velnor::store {

const Error ErrSiteGatewayStoreUnavailable("store unavailable");
const Error ErrSiteGatewayStateUnreadable("site-gateway state cannot be read");

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO config (key, value, updated_at) VALUES ($1, $2, datetime('now')) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')";

template <typename M>
void Present(M& m) {
  m.MarkSet();
}

// Decodes text over an empty document; false when it is not one.
bool DecodeState(std::string_view text, SiteGatewayState& out, Time now) {
  out = EmptySiteGatewayState(now);
  out.updated_at = Time();
  if (!json::Decode(text, out)) return false;
  NormalizeSiteGatewayState(out, now);
  return true;
}

// Logs the damaged text's size (not its content) and keeps a copy aside,
// once: a damaged document is never replaced by a later write.
void KeepDamagedAside(HybridStore& store, SQLiteDB& db, const Context& ctx, const std::string& text)
    REQUIRES(StoreMu(store)) {
  store.logger().Warn("site_gateway_state_damaged", {{"key", kSiteGatewayStateKey},
                                                     {"bytes", static_cast<int64_t>(text.size())},
                                                     {"kept_as", kSiteGatewayDamagedKey}});
  auto kept = db.Exec(ctx, "INSERT INTO config (key, value, updated_at) VALUES ($1, $2, datetime('now')) "
                           "ON CONFLICT(key) DO NOTHING",
                      {kSiteGatewayDamagedKey, text});
  if (!kept) store.logger().Warn("site_gateway_state_keep_failed", {{"error", kept.error()}});
}

}  // namespace

SiteGatewayOpError SiteGatewayOpErrorOf(const Error& err) {
  if (Is(err, ErrSiteGatewayStoreUnavailable)) return {503, "STORE_UNAVAILABLE", "store unavailable"};
  return {500, "SITE_GATEWAY_ERROR", err.message()};
}

SiteGatewayState EmptySiteGatewayState(Time now) {
  SiteGatewayState s;
  s.updated_at = now;
  NormalizeSiteGatewayState(s, now);
  return s;
}

void NormalizeSiteGatewayState(SiteGatewayState& s, Time now) {
  Present(s.gateways);
  Present(s.networks);
  Present(s.devices);
  Present(s.resources);
  Present(s.policy_statuses);
  Present(s.exit_access);
  Present(s.exit_statuses);
  Present(s.policy_versions);
  Present(s.pairings);
  if (s.updated_at.IsZero()) s.updated_at = now;
  if (s.next_resource_id < static_cast<int64_t>(s.resources.size())) {
    s.next_resource_id = static_cast<int64_t>(s.resources.size());
  }
  for (auto& [id, r] : s.resources) {
    r.allowed_group_ids.SetNull();
    r.policy_ids.SetNull();
  }
}

SiteGatewayState CloneSiteGatewayState(const SiteGatewayState& s, Time now) {
  auto text = json::Encode(s);
  SiteGatewayState out;
  if (!text || !DecodeState(*text, out, now)) return EmptySiteGatewayState(now);
  return out;
}

Result<SiteGatewayState> ReadSiteGatewayStateLocked(HybridStore& store, Time now) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return Fail(ErrSiteGatewayStoreUnavailable);
  StoreReadLock lock(store.mu());
  auto c = HybridStore::DBContext();
  auto row = db->QueryRow(c.ctx, "SELECT value FROM config WHERE key = $1", {kSiteGatewayStateKey});
  if (!row) {
    if (Is(row.error(), ErrNoRows)) return EmptySiteGatewayState(now);
    store.logger().Warn("site_gateway_state_read_failed", {{"error", row.error()}});
    return Fail(WrapWith(ErrSiteGatewayStateUnreadable, "site-gateway state cannot be read"));
  }
  std::string text = row->NullableText(0).value_or("");
  if (TrimSpace(text).empty()) return EmptySiteGatewayState(now);
  SiteGatewayState s;
  if (!DecodeState(text, s, now)) {
    lock.Unlock();
    StoreWriteLock write(store.mu());
    KeepDamagedAside(store, *db, c.ctx, text);
    return Fail(WrapWith(ErrSiteGatewayStateUnreadable, "site-gateway state is damaged"));
  }
  return s;
}

namespace {

SiteGatewayDocument* KeptDocument(HybridStore& store) {
  return dynamic_cast<SiteGatewayDocument*>(store.hooks().site_gateway.get());
}

}  // namespace

SiteGatewayDocument* SiteGatewayKeeper(HybridStore& store) { return KeptDocument(store); }

Status WriteSiteGatewayStateLocked(HybridStore& store, SiteGatewayState& s) {
  NormalizeSiteGatewayState(s, store.clock().Now().UTC());
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return Fail(ErrSiteGatewayStoreUnavailable);
  // Whatever the outcome, the kept document may no longer be the stored one.
  SiteGatewayDocument* keeper = KeptDocument(store);
  if (keeper != nullptr) keeper->writes_.fetch_add(1);
  if (keeper != nullptr && keeper->kept_ && &*keeper->kept_ != &s) keeper->kept_.reset();
  VELNOR_ASSIGN_OR_RETURN(std::string text, json::Encode(s));
  StoreWriteLock lock(store.mu());
  auto c = HybridStore::DBContext();
  auto r = db->Exec(c.ctx, kUpsert, {kSiteGatewayStateKey, text});
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  // The peer views show the gateways' linked peers.
  store.NotifyLocked();
  return Ok();
}

Result<SiteGatewayDoc> OpenSiteGatewayDocLocked(HybridStore& store, Time now) {
  return SiteGatewayDoc::Open(store, now);
}

Result<SiteGatewayDoc> SiteGatewayDoc::Open(HybridStore& store, Time now) {
  SiteGatewayDoc doc(store, KeptDocument(store));
  if (doc.kept_ != nullptr && doc.kept_->kept_ && doc.kept_->kept_epoch_ == doc.kept_->epoch_.load()) {
    doc.state_ = &*doc.kept_->kept_;
    return doc;
  }
  uint64_t epoch = doc.kept_ != nullptr ? doc.kept_->epoch_.load() : 0;
  VELNOR_ASSIGN_OR_RETURN(SiteGatewayState s, ReadSiteGatewayStateLocked(store, now));
  if (doc.kept_ != nullptr) {
    doc.kept_->kept_ = std::move(s);
    doc.kept_->kept_epoch_ = epoch;
    doc.state_ = &*doc.kept_->kept_;
  } else {
    doc.own_ = std::move(s);
    doc.state_ = &*doc.own_;
  }
  return doc;
}

SiteGatewayDoc::SiteGatewayDoc(SiteGatewayDoc&& o) noexcept
    : store_(o.store_), kept_(o.kept_), own_(std::move(o.own_)), state_(o.state_), done_(o.done_) {
  if (own_) state_ = &*own_;
  o.done_ = true;
  o.kept_ = nullptr;
}

SiteGatewayDoc::~SiteGatewayDoc() {
  if (!done_ && kept_ != nullptr && state_ != nullptr && !own_) kept_->kept_.reset();
}

Status SiteGatewayDoc::Commit() {
  Status st = WriteSiteGatewayStateLocked(*store_, *state_);
  // After a failed write the kept document is not the stored one; the
  // destructor drops it, so the state stays readable until then.
  done_ = static_cast<bool>(st);
  return st;
}

std::set<std::string> SiteGatewayLinkedPeerIDsFromState(const SiteGatewayState& s) {
  std::set<std::string> out;
  for (const auto& [id, g] : s.gateways) {
    std::string_view peer = TrimSpace(g.linked_peer_id);
    if (!peer.empty()) out.emplace(peer);
  }
  return out;
}

Result<std::set<std::string>> SiteGatewayLinkedPeerIDs(HybridStore& store) {
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  VELNOR_ASSIGN_OR_RETURN(SiteGatewayDoc doc, OpenSiteGatewayDocLocked(store, store.clock().Now().UTC()));
  doc.Unchanged();
  return SiteGatewayLinkedPeerIDsFromState(doc.state());
}

json::RawMessage SiteGatewayDocument::StateForSnapshotLocked(HybridStore& store, Time now) {
  SiteGatewayState s = EmptySiteGatewayState(now);
  if (SQLiteDB* db = store.sqlite(); db != nullptr) {
    auto c = HybridStore::DBContext();
    auto row = db->QueryRow(c.ctx, "SELECT value FROM config WHERE key = $1", {kSiteGatewayStateKey});
    if (row) {
      std::string text = row->NullableText(0).value_or("");
      // A damaged document is not carried as an empty one: the snapshot
      // then holds none, and a restore leaves the stored text alone.
      if (!TrimSpace(text).empty() && !DecodeState(text, s, now)) return {};
    } else if (!Is(row.error(), ErrNoRows)) {
      return {};
    }
  }
  auto text = json::Encode(s);
  if (!text) return {};
  return json::RawMessage{std::move(*text)};
}

Status SiteGatewayDocument::WriteStateForSnapshotLocked(HybridStore& store, SQLiteTx& tx, const json::RawMessage& doc,
                                                        Time now) {
  // The transaction may still roll back: the next operation reads again.
  epoch_.fetch_add(1);
  if (doc.text.empty()) return Ok();
  SiteGatewayState s;
  if (!DecodeState(doc.text, s, now)) return Fail("site-gateway state in the snapshot does not decode");
  VELNOR_ASSIGN_OR_RETURN(std::string text, json::Encode(s));
  auto c = HybridStore::DBContext();
  auto r = tx.Exec(c.ctx, kUpsert, {kSiteGatewayStateKey, text});
  if (!r) return Fail(r.error());
  (void)store;
  return Ok();
}

}  // namespace velnor::store
