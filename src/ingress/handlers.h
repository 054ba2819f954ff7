// The publishing handler set: the console's routes for published services,
// domains and certificate records, and the ingress agents' routes (the
// configuration document and feeds, runtime status, protection state). Built
// once at composition; the route table puts authentication and permission
// checks in front of each handler.
//
// Answers are one JSON value and a line feed; errors {"error": text}. A
// store failure answers 503 {"error":"store unavailable"} (logged), never an
// empty list; a failure inside a handler answers 500 {"error":"internal
// server error"} (logged). Empty 404 and 405 answers carry no body.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "ingress/resolver.h"
#include "ingress/settings.h"
#include "ingress/store.h"

namespace velnor::ingress {

// The live ingress figures of GET "/v1/ingress/status".
struct IngressStatusSnapshot {
  int64_t active_connections = 0;
  int64_t requests_per_second = 0;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  int64_t uptime_seconds = 0;
  bool operator==(const IngressStatusSnapshot&) const = default;
};
VELNOR_JSON(IngressStatusSnapshot,
            F("active_connections", &IngressStatusSnapshot::active_connections),
            F("requests_per_second", &IngressStatusSnapshot::requests_per_second),
            F("bytes_in", &IngressStatusSnapshot::bytes_in),
            F("bytes_out", &IngressStatusSnapshot::bytes_out),
            F("uptime_seconds", &IngressStatusSnapshot::uptime_seconds))

// What a node token left on a request.
struct NodeCaller {
  std::string node_id;   // trimmed
  bool present = false;  // the request came with a node token
  bool valid = true;     // false for a node token whose id is blank
};

// Hashes a protection secret (bcrypt, cost 10 in production).
using SecretHash = std::function<Result<std::string>(std::string_view secret)>;

struct HandlerOptions {
  std::shared_ptr<Store> store;  // required
  // The acting identity of a request ("" when none).
  std::function<std::string(const core::http::Request&)> acting_identity;
  // The wildcard DNS test's lookups and interface addresses (empty: the
  // system's).
  std::shared_ptr<Resolver> resolver;
  InterfaceLister interfaces;
  // The environment the settings are read from at each request (empty:
  // the process's).
  EnvLookup env;
  const Clock* clock = nullptr;  // null: the system clock
  std::shared_ptr<core::StructuredLogger> logger;  // may be null
  // Hashing of service and path-rule secrets (empty: every secret fails
  // to hash), and where it runs: run_slow queues work off the request
  // threads and returns false when it cannot (empty: in place).
  SecretHash hash;
  std::function<bool(std::function<void()>)> run_slow;
  // Users and teams that session protection names (null: ids are only
  // cleaned, not checked).
  std::shared_ptr<AccessReferences> references;
  // Whether the request presents a static token allowed scope (empty:
  // never).
  std::function<bool(const core::http::Request&, std::string_view scope)> has_scope;
  // The node token of a request (empty: none).
  std::function<NodeCaller(const core::http::Request&)> node_caller;
  // The live figures (empty: all zero).
  std::function<Result<IngressStatusSnapshot>(const Context&)> status_provider;
};

struct Handlers {
  core::http::Handler Services;                  // "/v1/ingress/services"
  core::http::Handler ServiceItem;               // "/v1/ingress/services/"
  core::http::Handler Domains;                   // "/v1/domains"
  core::http::Handler DomainItem;                // "/v1/domains/"
  core::http::Handler Certificates;              // "/v1/certificates"
  core::http::Handler IngressCertificateReport;  // "/v1/ingress/certificates/report"
  core::http::Handler IngressProtectionState;    // "/v1/ingress/protection/state"
  core::http::Handler IngressConfig;             // "/v1/ingress/config"
  core::http::Handler IngressConfigSummary;      // "/v1/ingress/config/summary"
  core::http::Handler IngressStatus;             // "/v1/ingress/status"
  core::http::Handler AgentIngressServices;      // "/v1/agent/ingress-services"
  // Whether the handler of the same name answers r from what it keeps,
  // reading nothing; then ctx carries what it saw, and the handler, given
  // that context, answers from it.
  std::function<bool(const core::http::Request& r, Context& ctx)> IngressConfigAtOnce;
  std::function<bool(const core::http::Request& r, Context& ctx)> AgentIngressServicesAtOnce;
};

Handlers NewHandlers(HandlerOptions opts);

}  // namespace velnor::ingress
