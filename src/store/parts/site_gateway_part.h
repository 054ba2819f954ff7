// Site gateways' part of the store: the "site_gateway" member of the
// snapshot. The document itself lives in the side store's configuration
// table under "site_gateway.v1.state"; the site-gateway subsystem owns its
// form, so the store carries it as JSON text.
#pragma once

#include <functional>
#include <memory>

#include "base/json.h"
#include "base/time.h"
#include "store/store_part.h"

namespace velnor::store {

// The site-gateway subsystem's services. The document is passed as its
// JSON text.
class SiteGatewayHooks {
 public:
  virtual ~SiteGatewayHooks() = default;
  // What makes the normalised site-gateway document for the snapshot at
  // now: it reads the stored document now, with the store lock held, and
  // may leave decoding and encoding to its call, made after the lock.
  virtual std::function<json::RawMessage()> StateForSnapshotLocked(HybridStore& store, Time now)
      REQUIRES_SHARED(StoreMu(store)) = 0;
  // Normalises doc at now and stores it as the current document, through tx
  // (the import's side-store transaction).
  virtual Status WriteStateForSnapshotLocked(HybridStore& store, SQLiteTx& tx, const json::RawMessage& doc,
                                             Time now) REQUIRES(StoreMu(store)) = 0;
  // The side store's file was replaced (a backup restore).
  virtual void SideStoreReplaced() {}
};

struct SiteGatewaySnapshot {
  json::RawMessage site_gateway;
  // Set under the store lock by a copy and turned into `site_gateway`
  // after it; never encoded.
  std::function<json::RawMessage()> copied_site_gateway;
};
VELNOR_JSON(SiteGatewaySnapshot, F("site_gateway", &SiteGatewaySnapshot::site_gateway));

struct SiteGatewayStoreHooks {
  std::shared_ptr<SiteGatewayHooks> site_gateway;
};

class SiteGatewayPart : public StorePart {
 public:
  using Snapshot = SiteGatewaySnapshot;
  using Hooks = SiteGatewayStoreHooks;
  std::string_view name() const override { return "site_gateway"; }
  // Without the service: the stored document as it is (when it is JSON).
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context& ctx, Time now) const override
      REQUIRES(StoreMu(store));
  void FinishCopy(StoreSnapshot& snap) const override;
  Status ImportLocked(HybridStore& store, SQLiteTx& tx, const StoreSnapshot& snap, Time now) const override
      REQUIRES(StoreMu(store));
  void SideStoreReplacedLocked(HybridStore& store) const override REQUIRES(StoreMu(store));
};

}  // namespace velnor::store
