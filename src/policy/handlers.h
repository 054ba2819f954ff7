// The HTTP handlers of ACL rules ("/v1/acls", "/v1/acls/<id>",
// "/v1/acls/sync") and teams ("/v1/teams", "/v1/teams/<id>").
//
// The route table's guards decide who may call; inside, only
// "/v1/acls/sync" looks at the caller: a node token gets its own access
// document, any other caller every rule. Bodies are read through 1 MiB.
// Errors are {"error": text} with a line feed, "application/json"; 404 and
// 405 carry no body. A refusal answers 400 (team deletions 409), a store
// outage 503 "store unavailable", a write the database refused 500, and a
// failure inside a handler 500 "internal server error". Safe for
// concurrent requests.
#pragma once

#include <memory>

#include "core/http.h"
#include "core/log.h"
#include "policy/service.h"

namespace velnor::policy {

inline constexpr int64_t kMaxBodyBytes = 1 << 20;

struct Handlers {
  core::http::Handler ACLs;     // GET list, POST create
  core::http::Handler ACLItem;  // PUT, DELETE
  core::http::Handler ACLSync;  // GET
  core::http::Handler Teams;     // GET list, POST create
  core::http::Handler TeamItem;  // GET, PUT, DELETE
};

// logger receives "acl_created" and "acl_deleted"; it may be null.
Handlers NewHandlers(std::shared_ptr<Service> service, core::StructuredLogger* logger);

// The answer of a failed service call: 503 for an outage, 500 for a
// refused write, else status with the error's message.
void SendServiceError(core::http::ResponseWriter& w, const Error& err, int status);

}  // namespace velnor::policy
