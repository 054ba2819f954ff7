#include "store/parts/site_gateway_part.h"

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

constexpr std::string_view kSiteGatewayConfigKey = "site_gateway.v1.state";

json::RawMessage StoredSiteGatewayLocked(HybridStore& store, const Context& ctx) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return {};
  auto row = db->QueryRow(ctx, "SELECT value FROM config WHERE key = ?", {kSiteGatewayConfigKey});
  if (!row) return {};
  auto text = row->Text(0);
  if (!text || TrimSpace(*text).empty()) return {};
  auto parsed = json::Parse(*text);
  if (!parsed) return {};
  json::RawMessage out;
  if (!json::FromValue(*parsed, out)) return {};
  return out;
}

}  // namespace

void SiteGatewayPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context& ctx, Time now) const {
  const auto& sg = store.hooks().site_gateway;
  snap.site_gateway = sg ? sg->StateForSnapshotLocked(store, now) : StoredSiteGatewayLocked(store, ctx);
}

Status SiteGatewayPart::ImportLocked(HybridStore& store, SQLiteTx& tx, const StoreSnapshot& snap, Time now) const {
  const auto& sg = store.hooks().site_gateway;
  if (!sg) return Ok();
  return sg->WriteStateForSnapshotLocked(store, tx, snap.site_gateway, now);
}

void SiteGatewayPart::SideStoreReplacedLocked(HybridStore& store) const {
  if (const auto& sg = store.hooks().site_gateway) sg->SideStoreReplaced();
}

}  // namespace velnor::store
