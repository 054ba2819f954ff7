// What the relay handlers share inside the area.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "core/http.h"
#include "core/http_json.h"
#include "relays/handlers.h"
#include "types/store_error.h"

namespace velnor::relays::internal {

inline constexpr int64_t kMaxBodyBytes = 1 << 20;
inline constexpr int64_t kMaxExchangeBodyBytes = 16 << 10;
inline constexpr int64_t kDefaultCapacity = 10000;

inline void Bare(core::http::ResponseWriter& w, int status) { w.WriteHeader(status); }

inline void SendError(core::http::ResponseWriter& w, int status, std::string_view message) {
  core::httpjson::SendError(w, status, message);
}

// A store that cannot answer now: 503 with "Retry-After", never a refusal.
inline void SendUnavailable(core::http::ResponseWriter& w) { core::httpjson::SendUnavailable(w); }

// Whether err is the store's outage (answered with SendUnavailable).
inline bool IsOutage(const Error& err) { return types::IsStoreUnavailable(err); }

// The refusal of a failed AuthenticateRelayRequest.
inline void SendRefusal(core::http::ResponseWriter& w, const RelayAuth& auth) {
  if (auth.status == 503) return SendUnavailable(w);
  SendError(w, auth.status, auth.message);
}

template <typename T>
void SendJSON(core::http::ResponseWriter& w, int status, const T& v) {
  auto body = json::Encode(v);
  if (!body) return SendError(w, 500, "internal server error");
  core::http::WriteJSONText(w, status, *body);
}

// The options with their defaults filled in.
HandlerOptions Normalize(HandlerOptions o);

// 32 random bytes as 64 lowercase hex characters.
Result<std::string> NewSecret(const HandlerOptions& o);

// The relay id path part: the path after "/v1/relays/" without suffix.
std::string RelayIDFromPath(const core::http::Request& r, std::string_view suffix);

inline void Log(core::StructuredLogger* l, std::string_view level, std::string_view event, core::LogFields f) {
  if (l == nullptr) return;
  if (level == "error") l->Error(event, f);
  else if (level == "warn") l->Warn(event, f);
  else l->Info(event, f);
}

// The handlers of each file, over normalized options.
core::http::Handler RegisterHandler(HandlerOptions o);
core::http::Handler HeartbeatHandler(HandlerOptions o);
core::http::Handler RenewCertHandler(HandlerOptions o);
core::http::Handler ListHandler(HandlerOptions o);
core::http::Handler ListAgentsHandler(HandlerOptions o);
core::http::Handler RebalanceHandler(HandlerOptions o);
core::http::Handler DeleteHandler(HandlerOptions o);
core::http::Handler UpdateHandler(HandlerOptions o);
core::http::Handler TokensHandler(HandlerOptions o);
core::http::Handler PeersHandler(HandlerOptions o);
core::http::Handler TelemetryHandler(HandlerOptions o);
core::http::Handler HistoryHandler(HandlerOptions o);

}  // namespace velnor::relays::internal
