#include "store/parts/site_gateway_state.h"

#include <mutex>
#include <vector>

#include "base/strings.h"
#include "store/hybrid_store_lock.h"
#include "store/parts/store_outage.h"
#include "store/sqlite_db.h"
#include "types/store_error.h"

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

// The first key after every row: '0' follows '/'.
constexpr std::string_view kRowEnd = "site_gateway.v1.state0";
constexpr std::string_view kRowsLayout = "rows";
const std::set<std::pair<SiteGatewaySection, std::string>> kNothingTouched;

// The head of the stored document in rows.
struct StoredHead {
  std::string layout;
  int64_t next_resource_id = 0;
  Time updated_at;
};
VELNOR_JSON(StoredHead,
            F("layout", &StoredHead::layout),
            F("next_resource_id", &StoredHead::next_resource_id),
            F("updated_at", &StoredHead::updated_at))

// Calls f(section, name, map) for each map of the document, in the
// document's order.
template <typename S, typename F>
void ForEachSection(S& s, F&& f) {
  f(SiteGatewaySection::kGateways, std::string_view("gateways"), s.gateways);
  f(SiteGatewaySection::kNetworks, std::string_view("networks"), s.networks);
  f(SiteGatewaySection::kDevices, std::string_view("devices"), s.devices);
  f(SiteGatewaySection::kResources, std::string_view("resources"), s.resources);
  f(SiteGatewaySection::kPolicyStatuses, std::string_view("policy_statuses"), s.policy_statuses);
  f(SiteGatewaySection::kExitAccess, std::string_view("exit_access"), s.exit_access);
  f(SiteGatewaySection::kExitStatuses, std::string_view("exit_statuses"), s.exit_statuses);
  f(SiteGatewaySection::kPolicyVersions, std::string_view("policy_versions"), s.policy_versions);
  f(SiteGatewaySection::kPairings, std::string_view("pairings"), s.pairings);
}

// The maps keyed by gateway id: their entries of one gateway are rows
// next to each other ("gateway/<id>/<section>"), so that a report's write
// touches few pages of the table.
bool ByGateway(SiteGatewaySection s) {
  return s != SiteGatewaySection::kResources && s != SiteGatewaySection::kPairings;
}

std::string RowKey(SiteGatewaySection section, std::string_view name, std::string_view id) {
  std::string k(kSiteGatewayRowPrefix);
  if (ByGateway(section)) {
    k.append("gateway/").append(id).push_back('/');
    k.append(name);
  } else {
    k.append(name).push_back('/');
    k.append(id);
  }
  return k;
}

// Decodes one row over the document; false when its key names no section
// or its value does not decode.
bool DecodeRow(std::string_view key, std::string_view text, SiteGatewayState& s) {
  key.remove_prefix(kSiteGatewayRowPrefix.size());
  bool by_gateway = key.starts_with("gateway/");
  if (by_gateway) key.remove_prefix(std::string_view("gateway/").size());
  size_t slash = by_gateway ? key.rfind('/') : key.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view section = by_gateway ? key.substr(slash + 1) : key.substr(0, slash);
  std::string_view id = by_gateway ? key.substr(0, slash) : key.substr(slash + 1);
  bool ok = false, found = false;
  ForEachSection(s, [&](SiteGatewaySection sec, std::string_view name, auto& m) {
    if (found || name != section || ByGateway(sec) != by_gateway) return;
    found = true;
    typename std::remove_reference_t<decltype(m)>::mapped_type v{};
    ok = static_cast<bool>(json::Decode(text, v));
    if (ok) m[std::string(id)] = std::move(v);
  });
  return ok;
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

// A row of the document that does not decode: its key and text.
struct DamagedRow {
  std::string key;
  std::string text;
};

// Moves each damaged row out of the document's rows, to a key of its own
// that names it ("site_gateway.v1.state.damaged/<UTC time>/<its place>"),
// in one transaction per row, and logs each once by name; the rest of the
// document stays as it is. A row that cannot be moved stays where it is
// (the document is read without it) and is tried again at the next read.
void SetDamagedRowsAside(HybridStore& store, SQLiteDB& db, const Context& ctx, const std::vector<DamagedRow>& rows)
    REQUIRES(StoreMu(store)) {
  std::string at = store.clock().Now().UTC().FormatRFC3339();
  for (const DamagedRow& row : rows) {
    std::string place = row.key.substr(kSiteGatewayRowPrefix.size());
    std::string kept_as = std::string(kSiteGatewayDamagedKey) + "/" + at + "/" + place;
    Status moved = [&]() -> Status {
      VELNOR_ASSIGN_OR_RETURN(SQLiteTx tx, db.Begin(ctx));
      VELNOR_ASSIGN_OR_RETURN(ExecResult put, tx.Exec(ctx,
                                                       "INSERT INTO config (key, value, updated_at) VALUES ($1, $2, "
                                                       "datetime('now')) ON CONFLICT(key) DO NOTHING",
                                                       {kept_as, row.text}));
      if (put.rows_affected != 1) return Fail("a row is already kept under that key");
      VELNOR_RETURN_IF_ERROR(tx.Exec(ctx, "DELETE FROM config WHERE key = $1", {row.key}));
      return tx.Commit();
    }();
    if (!moved) {
      store.logger().Warn("site_gateway_state_keep_failed", {{"key", row.key}, {"error", moved.error()}});
      continue;
    }
    store.sqlite_write_ops().fetch_add(1);
    store.logger().Warn("site_gateway_row_set_aside", {{"key", row.key},
                                                       {"bytes", static_cast<int64_t>(row.text.size())},
                                                       {"kept_as", kept_as},
                                                       {"remedy", "see the README: a set-aside site-gateway row"}});
  }
}

}  // namespace

SiteGatewayOpError SiteGatewayOpErrorOf(const Error& err) {
  // A disk that refused the write is no fault of the document.
  if (Is(err, ErrSiteGatewayStoreUnavailable) || IsStoreOutage(err)) {
    return {503, "STORE_UNAVAILABLE", "store unavailable"};
  }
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

namespace {

// The stored texts of the document as they are: its head (empty when
// none is stored) and every row, read whether or not the head names the
// rows layout, so that the decoding can wait until the store lock is
// released. The caller holds the store lock.
struct StoredTexts {
  std::string head;
  std::vector<std::pair<std::string, std::string>> rows;
};

Result<StoredTexts> ReadStoredTexts(HybridStore& store, SQLiteDB& db, const Context& ctx)
    REQUIRES_SHARED(StoreMu(store)) {
  StoredTexts out;
  auto row = db.QueryRow(ctx, "SELECT value FROM config WHERE key = $1", {kSiteGatewayStateKey});
  if (!row) {
    if (Is(row.error(), ErrNoRows)) return out;
    store.logger().Warn("site_gateway_state_read_failed", {{"error", row.error()}});
    if (IsStoreOutage(row.error())) return Fail(types::StoreUnavailable(row.error()));
    return Fail(WrapWith(ErrSiteGatewayStateUnreadable, "site-gateway state cannot be read"));
  }
  out.head = row->TakeNullableText(0).value_or("");
  if (TrimSpace(out.head).empty()) return out;
  auto entries = db.Query(ctx, "SELECT key, value FROM config WHERE key >= $1 AND key < $2",
                          {kSiteGatewayRowPrefix, kRowEnd});
  if (!entries) {
    store.logger().Warn("site_gateway_state_read_failed", {{"error", entries.error()}});
    if (IsStoreOutage(entries.error())) return Fail(types::StoreUnavailable(entries.error()));
    return Fail(WrapWith(ErrSiteGatewayStateUnreadable, "site-gateway state cannot be read"));
  }
  out.rows.reserve(entries->size());
  for (auto& e : *entries) out.rows.emplace_back(e.NullableText(0).value_or(""), e.TakeNullableText(1).value_or(""));
  return out;
}

// The document of texts (empty when none is stored), and whether it is in
// rows; a damaged head fails it and is returned in damaged, a damaged row
// is left out of it and returned in damaged_rows (when given).
Result<SiteGatewayState> DecodeStoredTexts(StoredTexts& t, Time now, bool* rows, std::string* damaged,
                                           std::vector<DamagedRow>* damaged_rows = nullptr) {
  *rows = false;
  if (TrimSpace(t.head).empty()) return EmptySiteGatewayState(now);
  StoredHead head;
  SiteGatewayState s;
  if (!json::Decode(t.head, head) || !DecodeState(t.head, s, now)) {
    *damaged = std::move(t.head);
    return Fail(WrapWith(ErrSiteGatewayStateUnreadable, "site-gateway state is damaged"));
  }
  if (head.layout != kRowsLayout) return s;
  *rows = true;
  for (auto& [key, value] : t.rows) {
    // One entry that does not decode costs that entry, not the document.
    if (!DecodeRow(key, value, s) && damaged_rows != nullptr) {
      damaged_rows->push_back({std::move(key), std::move(value)});
    }
  }
  // The rows' maps are complete: the head's rule for derived lists and the
  // counter applies to them as well.
  NormalizeSiteGatewayState(s, now);
  return s;
}

// The stored document (empty when none is stored), and whether it is in
// rows. The caller holds the store lock; a damaged head is returned in
// damaged, damaged rows in damaged_rows (the caller keeps them aside, with
// the write lock).
Result<SiteGatewayState> LoadStored(HybridStore& store, SQLiteDB& db, const Context& ctx, Time now, bool* rows,
                                    std::string* damaged, std::vector<DamagedRow>* damaged_rows)
    REQUIRES_SHARED(StoreMu(store)) {
  *rows = false;
  VELNOR_ASSIGN_OR_RETURN(StoredTexts t, ReadStoredTexts(store, db, ctx));
  return DecodeStoredTexts(t, now, rows, damaged, damaged_rows);
}

Result<SiteGatewayState> ReadStored(HybridStore& store, Time now, bool* rows) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return Fail(ErrSiteGatewayStoreUnavailable);
  StoreReadLock lock(store.mu());
  auto c = HybridStore::DBContext();
  std::string damaged;
  std::vector<DamagedRow> damaged_rows;
  auto s = LoadStored(store, *db, c.ctx, now, rows, &damaged, &damaged_rows);
  if (damaged.empty() && damaged_rows.empty()) return s;
  lock.Unlock();
  StoreWriteLock write(store.mu());
  if (!damaged.empty()) KeepDamagedAside(store, *db, c.ctx, damaged);
  SetDamagedRowsAside(store, *db, c.ctx, damaged_rows);
  return s;
}

// Stores the head and the entries (the touched ones, or all of them after
// removing every row) through tx.
Status WriteRows(SQLiteTx& tx, const Context& ctx, const SiteGatewayState& s,
                 const std::set<std::pair<SiteGatewaySection, std::string>>* touched) {
  StoredHead head{std::string(kRowsLayout), s.next_resource_id, s.updated_at};
  VELNOR_ASSIGN_OR_RETURN(std::string head_text, json::Encode(head));
  if (auto r = tx.Exec(ctx, kUpsert, {kSiteGatewayStateKey, head_text}); !r) return Fail(r.error());
  if (touched == nullptr) {
    auto r = tx.Exec(ctx, "DELETE FROM config WHERE key >= $1 AND key < $2", {kSiteGatewayRowPrefix, kRowEnd});
    if (!r) return Fail(r.error());
  }
  Status st = Ok();
  ForEachSection(s, [&](SiteGatewaySection section, std::string_view name, const auto& m) {
    auto put = [&](const std::string& id, const auto& v) {
      if (!st) return;
      auto text = json::Encode(v);
      if (!text) {
        st = Fail(text.error());
        return;
      }
      auto r = tx.Exec(ctx, touched == nullptr ? std::string_view("INSERT INTO config (key, value, updated_at) "
                                                                  "VALUES ($1, $2, datetime('now'))")
                                               : kUpsert,
                       {RowKey(section, name, id), *text});
      if (!r) st = Fail(r.error());
    };
    if (touched == nullptr) {
      for (const auto& [id, v] : m) put(id, v);
      return;
    }
    for (auto it = touched->lower_bound({section, std::string()}); it != touched->end() && it->first == section;
         ++it) {
      if (!st) return;
      if (auto e = m.find(it->second); e != m.end()) {
        put(e->first, e->second);
      } else if (auto r = tx.Exec(ctx, "DELETE FROM config WHERE key = $1", {RowKey(section, name, it->second)});
                 !r) {
        st = Fail(r.error());
      }
    }
  });
  return st;
}

}  // namespace

Result<SiteGatewayState> ReadSiteGatewayStateLocked(HybridStore& store, Time now) {
  bool rows = false;
  return ReadStored(store, now, &rows);
}

namespace {

SiteGatewayDocument* KeptDocument(HybridStore& store) {
  return dynamic_cast<SiteGatewayDocument*>(store.hooks().site_gateway.get());
}

}  // namespace

SiteGatewayDocument* SiteGatewayKeeper(HybridStore& store) { return KeptDocument(store); }

Status WriteSiteGatewayStateLocked(HybridStore& store, SiteGatewayState& s) {
  return WriteSiteGatewayRowsLocked(store, s, nullptr);
}

Status WriteSiteGatewayRowsLocked(HybridStore& store, SiteGatewayState& s,
                                  const std::set<std::pair<SiteGatewaySection, std::string>>* touched) {
  Time now = store.clock().Now().UTC();
  if (touched == nullptr) {
    NormalizeSiteGatewayState(s, now);
  } else {
    // The normal form of what is written (the head and the touched
    // entries), without a pass over the whole document.
    ForEachSection(s, [](SiteGatewaySection, std::string_view, auto& m) { Present(m); });
    if (s.updated_at.IsZero()) s.updated_at = now;
    if (s.next_resource_id < static_cast<int64_t>(s.resources.size())) {
      s.next_resource_id = static_cast<int64_t>(s.resources.size());
    }
    for (auto it = touched->lower_bound({SiteGatewaySection::kResources, std::string()});
         it != touched->end() && it->first == SiteGatewaySection::kResources; ++it) {
      if (auto r = s.resources.find(it->second); r != s.resources.end()) {
        r->second.allowed_group_ids.SetNull();
        r->second.policy_ids.SetNull();
      }
    }
  }
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return Fail(ErrSiteGatewayStoreUnavailable);
  // Whatever the outcome, the kept document may no longer be the stored one.
  SiteGatewayDocument* keeper = KeptDocument(store);
  if (keeper != nullptr) {
    keeper->writes_.fetch_add(1);
    if (touched == nullptr) keeper->whole_writes_++;
    for (const auto& [section, id] : touched != nullptr ? *touched : kNothingTouched) {
      if (section != SiteGatewaySection::kResources) {
        keeper->gateway_writes_[id]++;
      } else if (auto r = s.resources.find(id); r != s.resources.end()) {
        keeper->gateway_writes_[r->second.router_gateway_id]++;
      } else {
        // A removed resource's gateway is no longer known.
        keeper->whole_writes_++;
      }
    }
  }
  if (keeper != nullptr && keeper->kept_ && &*keeper->kept_ != &s) keeper->kept_.reset();
  uint64_t epoch = keeper != nullptr ? keeper->epoch_.load() : 0;
  StoreWriteLock lock(store.mu());
  auto c = HybridStore::DBContext();
  auto tx = db->Begin(c.ctx);
  if (!tx) return Fail(tx.error());
  VELNOR_RETURN_IF_ERROR(WriteRows(*tx, c.ctx, s, touched));
  VELNOR_RETURN_IF_ERROR(tx->Commit());
  if (keeper != nullptr) {
    keeper->commits_.fetch_add(1);
    keeper->Publish(s, epoch);
  }
  store.sqlite_write_ops().fetch_add(1);
  if (keeper != nullptr && keeper->kept_ && &*keeper->kept_ == &s) keeper->kept_rows_ = true;
  // The peer views show the gateways' linked peers.
  store.NotifyLocked(HybridStore::kSiteGateway);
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
  bool rows = false;
  VELNOR_ASSIGN_OR_RETURN(SiteGatewayState s, ReadStored(store, now, &rows));
  if (doc.kept_ != nullptr) doc.kept_->Publish(s, epoch);
  if (doc.kept_ != nullptr) {
    doc.kept_->kept_ = std::move(s);
    doc.kept_->kept_epoch_ = epoch;
    doc.kept_->kept_rows_ = rows;
    doc.state_ = &*doc.kept_->kept_;
  } else {
    doc.own_ = std::move(s);
    doc.own_rows_ = rows;
    doc.state_ = &*doc.own_;
  }
  return doc;
}

SiteGatewayDoc::SiteGatewayDoc(SiteGatewayDoc&& o) noexcept
    : store_(o.store_),
      kept_(o.kept_),
      own_(std::move(o.own_)),
      state_(o.state_),
      own_rows_(o.own_rows_),
      touched_(std::move(o.touched_)),
      done_(o.done_) {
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

void SiteGatewayDoc::Touch(SiteGatewaySection section, std::string_view id) { touched_.emplace(section, id); }

Status SiteGatewayDoc::CommitTouched() {
  bool rows = own_ ? own_rows_ : (kept_ != nullptr && kept_->kept_rows_);
  Status st = WriteSiteGatewayRowsLocked(*store_, *state_, rows ? &touched_ : nullptr);
  if (st && own_) own_rows_ = true;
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

void SiteGatewayDocument::Publish(const SiteGatewayState& s, uint64_t epoch) {
  auto linked = std::make_shared<const std::set<std::string>>(SiteGatewayLinkedPeerIDsFromState(s));
  MutexLock l(published_mu_);
  published_ = std::move(linked);
  published_epoch_ = epoch;
}

std::shared_ptr<const std::set<std::string>> SiteGatewayDocument::PublishedLinkedPeers() const {
  MutexLock l(published_mu_);
  if (published_epoch_ != epoch_.load()) return nullptr;
  return published_;
}

Status CheckSiteGatewayDocument(HybridStore& store) {
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  VELNOR_ASSIGN_OR_RETURN(SiteGatewayDoc doc, OpenSiteGatewayDocLocked(store, store.clock().Now().UTC()));
  doc.Unchanged();
  return Ok();
}

Result<std::set<std::string>> SiteGatewayLinkedPeerIDs(HybridStore& store) {
  if (SiteGatewayDocument* keeper = KeptDocument(store); keeper != nullptr) {
    if (auto linked = keeper->PublishedLinkedPeers()) return *linked;
  }
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  VELNOR_ASSIGN_OR_RETURN(SiteGatewayDoc doc, OpenSiteGatewayDocLocked(store, store.clock().Now().UTC()));
  doc.Unchanged();
  return SiteGatewayLinkedPeerIDsFromState(doc.state());
}

std::function<json::RawMessage()> SiteGatewayDocument::StateForSnapshotLocked(HybridStore& store, Time now) {
  const std::pair<uint64_t, uint64_t> at{epoch_.load(), commits_.load()};
  {
    MutexLock l(snapshot_mu_);
    if (snapshot_at_ == at) return [text = snapshot_text_] { return json::RawMessage{*text}; };
  }
  auto encode = [this, at, now](StoredTexts& t) -> json::RawMessage {
    bool rows = false;
    std::string damaged;
    // A damaged document is not carried as an empty one: the snapshot
    // then holds none, and a restore leaves the stored text alone.
    auto s = DecodeStoredTexts(t, now, &rows, &damaged);
    if (!s) return {};
    auto text = json::Encode(*s);
    if (!text) return {};
    // Only rows as writes leave them: an empty document is stamped with
    // the time of its read.
    if (rows) {
      auto kept = std::make_shared<const std::string>(*text);
      MutexLock l(snapshot_mu_);
      snapshot_at_ = at;
      snapshot_text_ = std::move(kept);
    }
    return json::RawMessage{std::move(*text)};
  };
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return [encode, t = StoredTexts{}]() mutable { return encode(t); };
  auto c = HybridStore::DBContext();
  auto texts = ReadStoredTexts(store, *db, c.ctx);
  if (!texts) return [] { return json::RawMessage{}; };
  // Only the texts are read with the store locked; decoding and encoding
  // every row waits for the copy's completion after the lock.
  return [encode, t = std::move(*texts)]() mutable { return encode(t); };
}

Status SiteGatewayDocument::WriteStateForSnapshotLocked(HybridStore& store, SQLiteTx& tx, const json::RawMessage& doc,
                                                        Time now) {
  // The transaction may still roll back: the next operation reads again.
  epoch_.fetch_add(1);
  if (doc.text.empty()) return Ok();
  SiteGatewayState s;
  if (!DecodeState(doc.text, s, now)) return Fail("site-gateway state in the snapshot does not decode");
  auto c = HybridStore::DBContext();
  (void)store;
  return WriteRows(tx, c.ctx, s, nullptr);
}

}  // namespace velnor::store
