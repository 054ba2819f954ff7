// The site-gateway document: everything the coordinator keeps of router
// site gateways, in the side store's configuration table (with or without
// PostgreSQL). Every site-gateway operation holds the site-gateway mutex
// (HybridStore::site_gateway_mu(), taken before the store lock) from its
// read to its write, and works on the decoded document kept in memory.
//
// Stored layout: "site_gateway.v1.state" holds the head
// {"layout":"rows","next_resource_id":N,"updated_at":T}, and each entry of
// the document's maps is a row of its own (section: the map's key in the
// document): "site_gateway.v1.state/gateway/<gateway id>/<section>" for
// the maps keyed by gateway id, "site_gateway.v1.state/<section>/<id>" for
// "resources" and "pairings". A write stores only what it changed, so its
// cost does not grow with the inventory. A head without "layout" is an earlier single
// document holding every map; it is read as it is, and the first write
// stores it in rows (in one transaction).
//
// The stored text is encoded exactly: map keys sorted, the records' omit
// rules, zero times written as 0001-01-01T00:00:00Z. A read that fails
// fails the operation (503 when the side store cannot answer, else 500
// "SITE_GATEWAY_ERROR"). A row that does not decode costs its own entry
// only: the read moves it to "site_gateway.v1.state.damaged/<UTC
// time>/<its place>" (so it is logged once, by name, and never overwritten)
// and goes on without it. A head that does not decode fails the operation:
// its text is logged, kept aside under "site_gateway.v1.state.damaged"
// and never overwritten by an operation.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "store/hybrid_store.h"
#include "store/parts/site_gateway_part.h"
#include "types/exit_route.h"
#include "types/pairing.h"
#include "types/site_gateway.h"

namespace velnor::store {

struct SiteGatewayPolicyContext;
struct GatewayPolicyBuild;

inline constexpr std::string_view kSiteGatewayStateKey = "site_gateway.v1.state";
inline constexpr std::string_view kSiteGatewayDamagedKey = "site_gateway.v1.state.damaged";
// The rows of the document's entries: the prefix, then the entry's place.
inline constexpr std::string_view kSiteGatewayRowPrefix = "site_gateway.v1.state/";

struct SiteGatewayState {
  json::Map<types::RouterGateway> gateways;
  json::Map<json::List<types::RouterGatewayNetwork>> networks;
  json::Map<json::List<types::RouterGatewayDevice>> devices;
  json::Map<types::LANResourceSummary> resources;
  json::Map<types::RouterGatewayPolicyStatus> policy_statuses;
  json::Map<types::RouterExitAccessConfig> exit_access;
  json::Map<types::RouterExitPolicyStatus> exit_statuses;
  json::Map<int64_t> policy_versions;
  json::Map<types::RouterGatewayPairing> pairings;
  int64_t next_resource_id = 0;
  Time updated_at;
};
VELNOR_JSON(SiteGatewayState,
            F("gateways", &SiteGatewayState::gateways),
            F("networks", &SiteGatewayState::networks),
            F("devices", &SiteGatewayState::devices),
            F("resources", &SiteGatewayState::resources),
            F("policy_statuses", &SiteGatewayState::policy_statuses),
            F("exit_access", &SiteGatewayState::exit_access, kOmitEmpty),
            F("exit_statuses", &SiteGatewayState::exit_statuses, kOmitEmpty),
            F("policy_versions", &SiteGatewayState::policy_versions),
            F("pairings", &SiteGatewayState::pairings, kOmitEmpty),
            F("next_resource_id", &SiteGatewayState::next_resource_id),
            F("updated_at", &SiteGatewayState::updated_at))

// The document's maps, each stored as rows of its own.
enum class SiteGatewaySection {
  kGateways,
  kNetworks,
  kDevices,
  kResources,
  kPolicyStatuses,
  kExitAccess,
  kExitStatuses,
  kPolicyVersions,
  kPairings,
};

// The refusal record of every site-gateway operation.
using SiteGatewayOpError = types::SiteGatewayOpError;
// 503 "STORE_UNAVAILABLE" "store unavailable".
extern const Error ErrSiteGatewayStoreUnavailable;
// The stored document could not be read or decoded.
extern const Error ErrSiteGatewayStateUnreadable;
// The record an error answers with: its own for the named errors above (a
// store outage, a full disk included, as ErrSiteGatewayStoreUnavailable),
// else 500 "SITE_GATEWAY_ERROR" with the error's text.
SiteGatewayOpError SiteGatewayOpErrorOf(const Error& err);

// Every map present, a zero update time set to now, the resource counter
// at least the number of resources, the resources' derived lists emptied.
void NormalizeSiteGatewayState(SiteGatewayState& s, Time now);
// An independent deep copy (an empty document when encoding fails).
SiteGatewayState CloneSiteGatewayState(const SiteGatewayState& s, Time now);
// An empty normalised document stamped now.
SiteGatewayState EmptySiteGatewayState(Time now);

// The current document, normalised (empty when none is stored). The caller
// holds site_gateway_mu(); the store lock is taken inside.
Result<SiteGatewayState> ReadSiteGatewayStateLocked(HybridStore& store, Time now);
// Normalises s (in place) and stores it whole (in rows, one transaction),
// without the change signal. The caller holds site_gateway_mu().
Status WriteSiteGatewayStateLocked(HybridStore& store, SiteGatewayState& s);
// Normalises s and stores the head and the touched entries (all of them
// when touched is null). The caller holds site_gateway_mu().
Status WriteSiteGatewayRowsLocked(HybridStore& store, SiteGatewayState& s,
                                  const std::set<std::pair<SiteGatewaySection, std::string>>* touched);

// Reads the stored document once, as every operation does (setting its
// damaged rows aside), so that damage is found and logged when the
// coordinator starts rather than by the first request that needs it. The
// caller holds neither the site-gateway mutex nor the store lock.
Status CheckSiteGatewayDocument(HybridStore& store);

// The linked peers (trimmed, non-empty) of the document's gateways.
std::set<std::string> SiteGatewayLinkedPeerIDsFromState(const SiteGatewayState& s);
// The same, of the stored document: as last read or written, else read
// under the site-gateway mutex. The caller holds neither that mutex nor
// the store lock.
Result<std::set<std::string>> SiteGatewayLinkedPeerIDs(HybridStore& store);

// The snapshot services of the document (the store part's hooks), and the
// decoded document kept between operations: an operation starts from it
// instead of decoding the stored text, so its cost does not grow with the
// inventory. The kept document is the stored one: every write through
// WriteSiteGatewayStateLocked replaces it, an operation that fails after a
// change drops it, and a snapshot import or a replaced side store drops it.
class SiteGatewayDocument : public SiteGatewayHooks {
 public:
  std::function<json::RawMessage()> StateForSnapshotLocked(HybridStore& store, Time now) override
      REQUIRES_SHARED(StoreMu(store));
  Status WriteStateForSnapshotLocked(HybridStore& store, SQLiteTx& tx, const json::RawMessage& doc, Time now) override
      REQUIRES(StoreMu(store));
  void SideStoreReplaced() override { epoch_.fetch_add(1); }
  // Raised by every write of the document and every replacement of the
  // side store: equal values mean the stored document is unchanged.
  uint64_t Generation() const { return writes_.load() + epoch_.load(); }
  // What a gateway's policy is built from (its entries, the resources on
  // it) is unchanged while this pair is: raised by every replacement and
  // whole write, and by each write that touched an entry of the gateway or
  // a resource on it. Guarded by the store's site-gateway mutex.
  std::pair<uint64_t, uint64_t> GatewayGeneration(std::string_view gateway_id) const {
    auto it = gateway_writes_.find(gateway_id);
    return {epoch_.load() + whole_writes_, it == gateway_writes_.end() ? 0 : it->second};
  }

  // The linked peers of the stored document as last read or written, for
  // readers that do not take the site-gateway mutex; null when unknown
  // (never read, or the side store was replaced since).
  std::shared_ptr<const std::set<std::string>> PublishedLinkedPeers() const;

  // What a read of router exit access keeps for the next one
  // (site_gateway_exit.cc). Guarded by the store's site-gateway mutex.
  struct ExitCache;
  std::shared_ptr<ExitCache> exit_cache;

  // Each gateway's policy as last built (site_gateway_policy.cc), valid
  // while the gateway's generation and the shared policy context are
  // those it was built from. It is kept only once the gateway's entries
  // agree with it (refreshed and stored), so a valid memo is the answer.
  // Guarded by the store's site-gateway mutex.
  struct PolicyMemo {
    std::pair<uint64_t, uint64_t> generation;
    std::shared_ptr<const SiteGatewayPolicyContext> ctx;
    std::shared_ptr<const GatewayPolicyBuild> build;
  };
  std::map<std::string, PolicyMemo, std::less<>> policy_memo;

  // The last policy context built (SharedSiteGatewayPolicyContext) and the
  // store's change count it was built at.
  Mutex policy_ctx_mu;
  std::shared_ptr<const SiteGatewayPolicyContext> policy_ctx GUARDED_BY(policy_ctx_mu);
  uint64_t policy_ctx_changes GUARDED_BY(policy_ctx_mu) = 0;

 private:
  friend class SiteGatewayDoc;
  void Publish(const SiteGatewayState& s, uint64_t epoch);
  friend Status WriteSiteGatewayStateLocked(HybridStore& store, SiteGatewayState& s);
  friend Status WriteSiteGatewayRowsLocked(HybridStore& store, SiteGatewayState& s,
                                           const std::set<std::pair<SiteGatewaySection, std::string>>* touched);
  // Guarded by the store's site-gateway mutex; valid while kept_epoch_
  // equals epoch_.
  std::optional<SiteGatewayState> kept_;
  uint64_t kept_epoch_ = 0;
  // The stored document of kept_ is in rows.
  bool kept_rows_ = false;
  // Guarded by the store's site-gateway mutex (GatewayGeneration).
  uint64_t whole_writes_ = 0;
  std::map<std::string, uint64_t, std::less<>> gateway_writes_;
  std::atomic<uint64_t> epoch_{1};
  // Raised under the store's write lock after each commit of the rows.
  std::atomic<uint64_t> commits_{0};
  // The last snapshot encoding of the stored rows and the (epoch_, commits_)
  // it was read at, both taken under the store lock: while they hold, a
  // save copies the text instead of decoding and encoding every row with
  // the store locked.
  Mutex snapshot_mu_;
  std::optional<std::pair<uint64_t, uint64_t>> snapshot_at_ GUARDED_BY(snapshot_mu_);
  std::shared_ptr<const std::string> snapshot_text_ GUARDED_BY(snapshot_mu_);
  mutable Mutex published_mu_;
  std::shared_ptr<const std::set<std::string>> published_ GUARDED_BY(published_mu_);
  uint64_t published_epoch_ GUARDED_BY(published_mu_) = 0;
  std::atomic<uint64_t> writes_{0};
};
// The store's document keeper; null when the store has none.
SiteGatewayDocument* SiteGatewayKeeper(HybridStore& store);

// The document one operation works on, with site_gateway_mu() held: the
// kept document of the store's SiteGatewayDocument when there is one (no
// decoding), else one read for this operation. Changes reach the store
// only through Commit; a handle destroyed after changes without a
// successful Commit drops the kept document, so the next operation reads
// the stored one again (after a failed Commit too: the state stays readable
// until the handle goes). Call Unchanged when nothing was changed.
class SiteGatewayDoc {
 public:
  SiteGatewayDoc(SiteGatewayDoc&&) noexcept;
  SiteGatewayDoc& operator=(SiteGatewayDoc&&) = delete;
  ~SiteGatewayDoc();
  SiteGatewayState& state() { return *state_; }
  // Normalises and stores the whole document (WriteSiteGatewayStateLocked).
  Status Commit();
  // Marks the entry (present: stored, absent: removed) for CommitTouched.
  void Touch(SiteGatewaySection section, std::string_view id);
  // Normalises the document and stores its head and the touched entries
  // only, in one transaction; the whole document when the stored one is
  // not yet in rows. Only for operations that changed nothing but the
  // touched entries and the head.
  Status CommitTouched();
  void Unchanged() { done_ = true; }

 private:
  friend Result<SiteGatewayDoc> OpenSiteGatewayDocLocked(HybridStore& store, Time now);
  static Result<SiteGatewayDoc> Open(HybridStore& store, Time now);
  SiteGatewayDoc(HybridStore& store, SiteGatewayDocument* kept) : store_(&store), kept_(kept) {}
  HybridStore* store_;
  SiteGatewayDocument* kept_;
  std::optional<SiteGatewayState> own_;
  SiteGatewayState* state_ = nullptr;
  // Whether the stored document is in rows (of own_; the keeper keeps its
  // own flag).
  bool own_rows_ = false;
  std::set<std::pair<SiteGatewaySection, std::string>> touched_;
  bool done_ = false;
};
// The caller holds site_gateway_mu(). Errors: those of
// ReadSiteGatewayStateLocked.
Result<SiteGatewayDoc> OpenSiteGatewayDocLocked(HybridStore& store, Time now);

}  // namespace velnor::store
