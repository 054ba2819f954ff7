// "/v1/ingress/status": the ingress agents' runtime reports of published
// services (stored on the service and narrated as events) and the live
// ingress figures.
#include "base/strings.h"
#include "ingress/handler_env.h"
#include "ingress/runtime_events.h"

namespace velnor::ingress::internal {
namespace {

using core::http::Request;
using core::http::ResponseWriter;

struct IngressStatusItem {
  std::string id;
  std::string status;
  std::string status_message;
  Time status_checked;
};
VELNOR_JSON(IngressStatusItem,
            F("id", &IngressStatusItem::id),
            F("status", &IngressStatusItem::status),
            F("status_message", &IngressStatusItem::status_message),
            F("status_checked", &IngressStatusItem::status_checked))

struct IngressStatusRequest {
  json::List<IngressStatusItem> services;
};
VELNOR_JSON(IngressStatusRequest, F("services", &IngressStatusRequest::services))

class StatusRoutes {
 public:
  explicit StatusRoutes(std::shared_ptr<const Env> env) : env_(std::move(env)) {}

  // Methods other than GET and POST get an empty 405.
  void Serve(ResponseWriter& w, Request& r) const {
    if (r.method == "GET") return Get(w, r);
    if (r.method == "POST") return Post(w, r);
    Empty(w, 405);
  }

 private:
  void Get(ResponseWriter& w, Request& r) const {
    IngressStatusSnapshot s;
    // The provider is optional. Without one the answer is still 200, carrying a
    // default-constructed snapshot.
    if (env_->o.status_provider) {
      auto got = env_->o.status_provider(r.context());
      if (!got) return env_->StoreFailure(w, "IngressStatus", got.error());
      s = *got;
    }
    SendJSON(w, 200, s);
  }

  // Items are handled in order and each is stored on its own. A store failure ends the request at
  // that item: earlier ones stay stored and narrated, later ones are not touched.
  void Post(ResponseWriter& w, Request& r) const {
    IngressStatusRequest req;
    if (!DecodeBody(w, r, req)) return;
    Store& store = *env_->o.store;
    Time now = env_->Now();
    for (const IngressStatusItem& item : req.services) {
      std::string id(TrimSpace(item.id));
      if (id.empty()) continue;
      // Read before the update because Narrate needs the old status to detect a change.
      auto previous = store.GetService(id);
      if (!previous) return env_->StoreFailure(w, "GetService", previous.error());
      // An unknown service is skipped, not refused, so one stale id does not block the rest of the
      // report.
      if (!*previous) continue;
      std::string status = AsciiLower(TrimSpace(item.status));
      if (status.empty()) status = "unknown";
      // A report without a check time is stamped with the request's time, which is read once and
      // shared by its items.
      Time checked = item.status_checked.IsZero() ? now : item.status_checked;
      // The report is only answered as taken once it is stored.
      auto current = store.UpdateServiceStatus(id, status, TrimSpace(item.status_message), checked);
      if (!current) return env_->StoreFailure(w, "UpdateServiceStatus", current.error());
      // The service can vanish between the read and the update, and then there is nothing to
      // narrate.
      if (!*current) continue;
      Narrate(**previous, **current, now);
    }
    Empty(w, 204);
  }

  // A failed read of the memory counts as none and a failed write shows
  // only as a repeated event later.
  void Narrate(const types::ServiceRecord& previous, const types::ServiceRecord& current, Time now) const {
    // Buckets are compared, not status texts, so a change within one bucket causes no event and no
    // access to the event state.
    if (IngressRuntimeStatusBucket(previous.status) == IngressRuntimeStatusBucket(current.status)) return;
    Store& store = *env_->o.store;
    auto state = store.GetIngressRuntimeEventState(current.id);
    RuntimeNarration n =
        NarrateIngressRuntimeStatus(previous, current, state ? *state : std::nullopt, now);
    // The event goes out before the state is written, so a failed write cannot suppress it.
    if (n.event) env_->Event(n.event->type, n.event->severity, "ingress", current.id, n.event->detail);
    if (n.state) {
      if (auto st = store.UpsertIngressRuntimeEventState(*n.state); !st && env_->o.logger) {
        env_->o.logger->Warn("ingress_runtime_state_write_failed", {{"service", current.id}, {"error", st.error()}});
      }
    }
  }

  std::shared_ptr<const Env> env_;
};

}  // namespace

core::http::Handler StatusHandler(std::shared_ptr<const Env> env) {
  // The returned handler owns the routes through a shared pointer, so its copies share one object
  // and keep env alive.
  auto routes = std::make_shared<StatusRoutes>(std::move(env));
  return [routes](ResponseWriter& w, Request& r) { routes->Serve(w, r); };
}

}  // namespace velnor::ingress::internal
