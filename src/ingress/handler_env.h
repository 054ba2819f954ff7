// What the publishing handlers share: their options with the defaults
// filled in, the JSON and error answers, and the detached completion of
// answers that wait for DNS.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/http.h"
#include "core/http_json.h"
#include "ingress/domains.h"
#include "ingress/handlers.h"
#include "types/store_error.h"
#include "types/validation.h"

namespace velnor::ingress::internal {

inline constexpr int64_t kMaxBody = 1048576;

struct Env {
  HandlerOptions o;
  Time Now() const { return o.clock->Now().UTC(); }
  std::string Actor(const core::http::Request& r) const;  // "system" when none
  std::string Setting(std::string_view name) const;       // "" when unset
  void Event(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
             std::string_view detail) const {
    o.store->AddEvent(type, severity, actor, resource, detail);
  }
  // Answers a store failure: 503 {"error":"store unavailable"}, logged.
  void StoreFailure(core::http::ResponseWriter& w, std::string_view op, const Error& err) const;
  void LogFailure(std::string_view where) const;
};

void SendError(core::http::ResponseWriter& w, int status, std::string_view text);
void Empty(core::http::ResponseWriter& w, int status);

template <typename T>
void SendJSON(core::http::ResponseWriter& w, int status, const T& v) {
  auto body = json::Encode(v);
  if (!body) return SendError(w, 500, "internal server error");
  core::http::WriteOwnedJSONText(w, status, std::move(*body));
}

// Decodes at most 1 MiB of the body into v; false with 400 "invalid json"
// sent when that is not one value of its shape.
template <typename T>
bool DecodeBody(core::http::ResponseWriter& w, core::http::Request& r, T& v) {
  if (json::Decode(core::httpjson::ReadBodyPrefix(r.body.get(), kMaxBody), v)) return true;
  SendError(w, 400, "invalid json");
  return false;
}

// DecodeBody for a body whose texts all go to the store: one holding a NUL
// character or bytes that are not UTF-8 anywhere answers 400 ("validation
// failed: <path>: ...") before a store refuses it.
template <typename T>
bool DecodeStoredBody(core::http::ResponseWriter& w, core::http::Request& r, T& v) {
  types::ValidationError problem;
  switch (types::DecodeStoredBody(core::httpjson::ReadBodyPrefix(r.body.get(), kMaxBody), v, &problem)) {
    case types::StoredBody::kOk:
      return true;
    case types::StoredBody::kUnstorable:
      SendError(w, 400, "validation failed: " + problem.Error());
      return false;
    case types::StoredBody::kInvalid:
      break;
  }
  SendError(w, 400, "invalid json");
  return false;
}

// h with a failure inside it answered 500 and logged once.
core::http::Handler Guard(std::shared_ptr<const Env> env, core::http::Handler h);

// Runs fn once names are looked up. While the lookups wait, the response is
// detached: no worker is held, and fn runs on a worker afterwards (on the
// calling thread at once when there is nothing to look up).
void WithLookups(const std::shared_ptr<const Env>& env, core::http::ResponseWriter& w, std::vector<std::string> names,
                 std::function<void(core::http::ResponseWriter&, const SyncLookup&)> fn);

// Runs fn on the slow-work runner with the response detached (in place
// when there is no runner or the response cannot detach); a runner that
// refuses answers 503 with "Retry-After".
void OnSlowPool(const std::shared_ptr<const Env>& env, core::http::ResponseWriter& w,
                std::function<void(core::http::ResponseWriter&)> fn);

Handlers DomainHandlers(std::shared_ptr<const Env> env);
Handlers CertificateHandlers(std::shared_ptr<const Env> env);
Handlers ServiceHandlers(std::shared_ptr<const Env> env);
Handlers ConfigHandlers(std::shared_ptr<const Env> env);
core::http::Handler ProtectionStateHandler(std::shared_ptr<const Env> env);
core::http::Handler StatusHandler(std::shared_ptr<const Env> env);

}  // namespace velnor::ingress::internal
