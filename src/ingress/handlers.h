// The publishing handler set: the console's routes for published services,
// domains and certificate records, and the ingress agents' routes. Built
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

#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "ingress/resolver.h"
#include "ingress/settings.h"
#include "ingress/store.h"

namespace velnor::ingress {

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
};

struct Handlers {
  core::http::Handler Domains;                   // "/v1/domains"
  core::http::Handler DomainItem;                // "/v1/domains/"
  core::http::Handler Certificates;              // "/v1/certificates"
  core::http::Handler IngressCertificateReport;  // "/v1/ingress/certificates/report"
  core::http::Handler IngressProtectionState;    // "/v1/ingress/protection/state"
};

Handlers NewHandlers(HandlerOptions opts);

}  // namespace velnor::ingress
