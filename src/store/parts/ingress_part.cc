#include "store/parts/ingress_part.h"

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
  FillByID(store, hooks.list_domains, snap.domains);
  FillByID(store, hooks.list_certificates, snap.certs);
}

}  // namespace velnor::store
