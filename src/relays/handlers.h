// The relay handler set: the HTTP handlers of the relay wire protocol
// ("/v1/relay/register", "/v1/relay/enroll-exchange", "/v1/relay/heartbeat",
// "/v1/relay/cert-renew"), of relay administration ("/v1/relays" and its
// item paths, "/v1/relay-tokens") and of the relay telemetry views.
//
// The wire routes carry no route-level authentication: registration takes a
// one-time token or the relay's id and secret, the exchange an auth key,
// and every later request a verified client certificate whose subject
// common name is the relay id, or the relay id with the header
// "X-Velnor-Relay-Secret". The administration routes sit behind the route
// table's permission checks. Errors are {"error": text} with a line feed,
// "application/json"; a wrong method is 405 with an empty body; a failure
// inside a handler is 500 "internal server error". Safe for concurrent
// requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "relays/health.h"
#include "relays/store.h"
#include "types/relay.h"

namespace velnor::relays {

// A relay's public address whose host is an address the mesh gives its
// nodes: a certificate for it would pass as that node's.
extern const Error ErrMeshPublicAddr;
// The refusal's text.
inline constexpr std::string_view kMeshPublicAddrRefusal =
    "public_addr must not be a mesh address (100.64.0.0/10, fd76:656c:6e6f::/48)";
// True when the host of public_addr ("host:port", "[v6]:port" or a bare
// host, trimmed) is an IP address inside the mesh IPv4 pool or IPv6 prefix.
bool IsMeshPublicAddr(std::string_view public_addr);

// The prefix of every relay registration token.
inline constexpr std::string_view kRelayTokenPrefix = "vrly_";
inline constexpr std::string_view kRelaySecretHeader = "X-Velnor-Relay-Secret";

struct Handlers {
  core::http::Handler Register;        // POST /v1/relay/register
  core::http::Handler Heartbeat;       // POST /v1/relay/heartbeat
  core::http::Handler RenewCert;       // POST /v1/relay/cert-renew
  core::http::Handler List;            // GET /v1/relays
  core::http::Handler ListAgents;      // GET /v1/relays/{id}/agents
  core::http::Handler Rebalance;       // POST /v1/relays/{id}/rebalance
  core::http::Handler Delete;          // DELETE /v1/relays/{id}
  core::http::Handler Update;          // PUT /v1/relays/{id}
  core::http::Handler Tokens;          // /v1/relay-tokens
  core::http::Handler Peers;           // GET /v1/relays/{id}/peers
  core::http::Handler Telemetry;       // GET /v1/relays/{id}/telemetry
  core::http::Handler History;         // GET /v1/relays/{id}/history
  core::http::Handler EnrollExchange;  // POST /v1/relay/enroll-exchange
};

// A relay's certificate for its stored public address, with the CA
// certificates; its error text is for the log only.
using CertIssuer = std::function<Result<types::RelayRenewCertResponse>(std::string_view relay_id)>;

struct HandlerOptions {
  std::shared_ptr<Store> store;            // required
  std::shared_ptr<Rebalancer> rebalancer;  // the manual rebalance's; may be null (then it moves nothing)
  CertIssuer issue_cert;                   // empty: renewal answers 503
  std::function<std::string()> current_ca_cert;  // empty or "": heartbeats carry none
  // The acting identity of a request ("" records "system").
  std::function<std::string(const core::http::Request&)> acting_identity;
  // The stored metric history, asked at each history request (null: none).
  std::function<std::shared_ptr<HistoryReader>()> history;
  core::StructuredLogger* logger = nullptr;  // may be null
  const Clock* clock = nullptr;              // null: the system clock
  // The secure random source of secrets and tokens (empty: the system's).
  std::function<Result<std::string>(size_t n)> random;
};

// Every member but EnrollExchange filled.
Handlers NewHandlers(HandlerOptions opts);

// The enrolment exchange over the auth keys (null: it answers 503 "relay
// enrollment is not configured").
core::http::Handler NewEnrollExchangeHandler(std::shared_ptr<AuthKeyMinter> minter, HandlerOptions opts);

// True when addr is host:port (IPv6 hosts in brackets) with a non-empty
// host and a decimal port from 1 to 65535.
bool IsValidEnrollPublicAddr(std::string_view addr);

// The subject common name of a DER certificate; nullopt when it does not
// parse.
std::optional<std::string> CertificateCommonName(std::string_view der);

// The relay's authentication: the relay id it proved, or the status (401 or
// 403) and message of the refusal; 503 when the store could not be read.
struct RelayAuth {
  std::string relay_id;
  int status = 0;
  std::string message;
  bool ok() const { return status == 0; }
};
RelayAuth AuthenticateRelayRequest(const core::http::Request& r, std::string_view relay_id, Store& store);

// The history buckets' range in hours: "range" as a decimal integer, 24
// when missing, not a number or below 1, at most 8760.
int64_t HistoryRangeHours(std::string_view range);

}  // namespace velnor::relays
