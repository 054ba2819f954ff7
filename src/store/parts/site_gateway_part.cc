/*
 * Carries the site-gateway document in and out of store snapshots. With the service hooked in, a
 * copy prepares a function under the store lock and FinishCopy runs it later to fill the snapshot;
 * without it, the stored JSON is read directly from the config table. Import writes through the
 * service only.
 */
#include "store/parts/site_gateway_part.h"

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

constexpr std::string_view kSiteGatewayConfigKey = "site_gateway.v1.state";
constexpr std::string_view kSiteGatewayRowPrefix = "site_gateway.v1.state/";
// The character 0 directly follows the slash in ASCII, so the half-open range from the prefix to
// this key covers exactly the keys that start with the prefix.
constexpr std::string_view kSiteGatewayRowEnd = "site_gateway.v1.state0";

json::RawMessage StoredSiteGatewayLocked(HybridStore& store, const Context& ctx) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return {};
  auto row = db->QueryRow(ctx, "SELECT value FROM config WHERE key = ?", {kSiteGatewayConfigKey});
  if (!row) return {};
  auto text = row->Text(0);
  if (!text || TrimSpace(*text).empty()) return {};
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  // A head in rows: each row is one entry of the map its key names.
  auto& doc = parsed->as_object();
  // A string "layout" marks a document split into rows. It is removed because it describes the
  // storage, and the rows are then merged into the same object.
  if (const auto* layout = doc.if_contains("layout"); layout != nullptr && layout->is_string()) {
    doc.erase("layout");
    auto rows = db->Query(ctx, "SELECT key, value FROM config WHERE key >= ? AND key < ?",
                          {kSiteGatewayRowPrefix, kSiteGatewayRowEnd});
    // One failed or unreadable row empties the whole result, so a partial document is not passed
    // off as complete.
    if (!rows) return {};
    for (const auto& r : *rows) {
      auto key = r.Text(0);
      auto value = r.Text(1);
      if (!key || !value) return {};
      // "gateway/<gateway id>/<section>" or "<section>/<id>".
      std::string_view k = std::string_view(*key).substr(kSiteGatewayRowPrefix.size());
      bool by_gateway = k.starts_with("gateway/");
      if (by_gateway) k.remove_prefix(std::string_view("gateway/").size());
      // Section names hold no slash, but ids may. "gateway/g1/x" splits at the last slash into
      // doc["x"]["g1"], and "x/p1" at the first into doc["x"]["p1"].
      size_t slash = by_gateway ? k.rfind('/') : k.find('/');
      auto entry = json::Parse(*value);
      if (slash == std::string_view::npos || !entry) return {};
      auto& section = doc[by_gateway ? k.substr(slash + 1) : k.substr(0, slash)];
      if (!section.is_object()) section.emplace_object();
      section.as_object()[by_gateway ? k.substr(0, slash) : k.substr(slash + 1)] = std::move(*entry);
    }
  }
  json::RawMessage out;
  if (!json::FromValue(*parsed, out)) return {};
  return out;
}

}  // namespace

void SiteGatewayPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context& ctx, Time now) const {
  const auto& sg = store.hooks().site_gateway;
  if (!sg) {
    snap.site_gateway = StoredSiteGatewayLocked(store, ctx);
    return;
  }
  // sg keeps the service that make calls into alive until it has run.
  snap.copied_site_gateway = [sg, make = sg->StateForSnapshotLocked(store, now)] { return make(); };
}

void SiteGatewayPart::FinishCopy(StoreSnapshot& snap) const {
  // Without the service CopyLocked has already filled site_gateway, and it must not be
  // overwritten.
  if (!snap.copied_site_gateway) return;
  snap.site_gateway = snap.copied_site_gateway();
  snap.copied_site_gateway = nullptr;
}

Status SiteGatewayPart::ImportLocked(HybridStore& store, SQLiteTx& tx, const StoreSnapshot& snap, Time now) const {
  const auto& sg = store.hooks().site_gateway;
  // Without the service the imported document is skipped and the import still succeeds.
  if (!sg) return Ok();
  return sg->WriteStateForSnapshotLocked(store, tx, snap.site_gateway, now);
}

void SiteGatewayPart::SideStoreReplacedLocked(HybridStore& store) const {
  if (const auto& sg = store.hooks().site_gateway) sg->SideStoreReplaced();
}

}  // namespace velnor::store
