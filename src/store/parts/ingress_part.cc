/*
 * Connects the ingress tables to the store's sweep and its snapshots. The sweep step deletes ended
 * protection counters and logs the outcome. For a snapshot, services, path rules, domains and
 * certificates are read in turn and filed by id; a failed read is logged and named in
 * snap.unreadable, and the remaining reads still run. Services must be read before the rules,
 * which are kept only for services already in the snapshot.
 */
#include "store/parts/ingress_part.h"

#include "store/parts/ingress_ops.h"

#include "store/hybrid_store.h"
#include "store/snapshot.h"

namespace velnor::store {

namespace {

// Counters whose window and block have both ended count nothing more.
void SweepProtectionState(HybridStore& store, const SweepContext& sweep) {
  // The cutoff is the window of a default-built rule, 60 seconds, so it fits counters recorded
  // with that window.
  auto n = SweepIngressProtectionState(store, sweep.now, ProtectionRule{}.window);
  if (!n) {
    store.logger().Warn("ingress_protection_sweep_failed", {{"error", n.error()}});
  } else if (*n > 0) {
    store.logger().Info("ingress_protection_swept", {{"deleted", *n}});
  }
}

constexpr SweepStep kSweepSteps[] = {
    {"ingress.protection_state", &SweepProtectionState},
};

}  // namespace

std::span<const SweepStep> IngressPart::SweepSteps() const { return kSweepSteps; }

// With PostgreSQL every member of the part is the database's.
void IngressPart::MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const {
  // The casts pick out the ingress base of each snapshot, so only its maps are moved and the other
  // parts' members stay where they are.
  static_cast<IngressSnapshot&>(to) = std::move(static_cast<IngressSnapshot&>(from));
}

void IngressPart::CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (!store.HasPostgreSQL()) return;
  // The copy is what PostgreSQL holds; a failed read fails the save or
  // export rather than keep the member empty.
  if (auto services = ListServices(store)) {
    for (types::ServiceRecord& s : *services) snap.services.insert_or_assign(s.id, std::move(s));
  } else {
    store.logger().Warn("snapshot_copy_failed", {{"member", "services"}, {"error", services.error()}});
    snap.unreadable.emplace_back("services");
  }
  if (auto rules = ListAllServicePathRules(store)) {
    for (auto& [id, list] : *rules) {
      // Services and rules come from separate reads, so a list may belong to a service the first
      // read did not return; such a list is dropped.
      if (snap.services.contains(id) && !list.empty()) snap.service_path_rules[id] = std::move(list);
    }
  } else {
    store.logger().Warn("snapshot_copy_failed", {{"member", "service_path_rules"}, {"error", rules.error()}});
    snap.unreadable.emplace_back("service_path_rules");
  }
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
