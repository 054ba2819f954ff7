// The server's own layers of the handler chain: panic recovery, security
// headers and the request log with its request id. Each layer keeps no
// shared state; all are safe for any number of concurrent requests.
#pragma once

#include <string>

#include "core/http.h"
#include "core/log.h"

namespace velnor::core::http {

// Calls next; an exception escaping it (other than AbortHandler, which is
// rethrown so the server drops the connection) is logged as error
// "panic_recovered" with "error", "method", "path" and "request_id" (when
// log is not null) and answered with a bare 500.
Handler WrapHandlerWithRecovery(StructuredLogger* log, Handler next);

// Sets "X-Content-Type-Options", "X-Frame-Options" and "Referrer-Policy"
// on every response and "Strict-Transport-Security" on requests that came
// over TLS, before next runs.
Handler WrapHandlerWithSecurityHeaders(Handler next);

// Gives each request an id ("X-Request-Id" as sent, or NewRequestID()),
// stores it in the request's context under kRequestIDKey, echoes it in the
// response header, and logs one info "http_request" line per request with
// "method", "path", "status", "latency_ms", "bytes_in", "bytes_out" and
// "request_id". A detached response is logged when its stream ends. With a
// null log it only calls next.
Handler WrapHandlerWithLogging(StructuredLogger* log, Handler next);

// 32 lower-case hex digits from the system's random source, or
// "fallback-<unix nanoseconds>" when that fails.
std::string NewRequestID();

}  // namespace velnor::core::http
