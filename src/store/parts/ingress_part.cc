#include "store/parts/ingress_part.h"

#include "store/parts/ingress_ops.h"

#include "store/hybrid_store.h"
#include "store/parts/part_util.h"
#include "store/snapshot.h"

namespace velnor::store {

void IngressPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (!store.HasPostgreSQL()) return;
  const IngressHooks& hooks = store.hooks();
  FillByID(store, hooks.list_services, snap.services);
  if (hooks.list_service_path_rules) {
    for (const auto& [id, svc] : snap.services) {
      auto rules = hooks.list_service_path_rules(store, id);
      if (!rules.empty()) snap.service_path_rules[id] = std::move(rules);
    }
  }
  // The copy is what PostgreSQL holds; a failed read fails the save or
  // export rather than keep the member empty.
  if (auto domains = ListDomains(store)) {
    for (types::Domain& d : *domains) snap.domains.insert_or_assign(d.id, std::move(d));
  } else {
    store.logger().Warn("snapshot_copy_failed", {{"member", "domains"}, {"error", domains.error()}});
    snap.unreadable.emplace_back("domains");
  }
  if (auto certs = ListCertificates(store)) {
    for (types::Certificate& c : *certs) snap.certs.insert_or_assign(c.id, std::move(c));
  } else {
    store.logger().Warn("snapshot_copy_failed", {{"member", "certs"}, {"error", certs.error()}});
    snap.unreadable.emplace_back("certs");
  }
}

}  // namespace velnor::store
