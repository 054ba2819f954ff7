// What the JSON API handlers share: reading a bounded body, decoding it,
// the {"error": ...} reply and the guard that keeps a failure inside the
// handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/http.h"

// Not in core::http, so that argument-dependent lookup of an http type
// never meets these names beside an area's own SendError or Guarded.
namespace velnor::core::httpjson {

// The first max bytes of a request body (all of a shorter one): a JSON
// value that does not end within them then fails to parse.
std::string ReadBodyPrefix(http::Body* body, int64_t max);

// {"error": message} and a line feed, "application/json", with status.
void SendError(http::ResponseWriter& w, int status, std::string_view message);

// {"code": code, "error": message, "message": message} (in that order), as
// text without a line feed, and the same sent with status.
std::string CodedErrorBody(std::string_view message, std::string_view code);
void SendCodedError(http::ResponseWriter& w, int status, std::string_view message, std::string_view code);

// How long a client is asked to wait before it tries again after a store
// outage, in seconds (the "Retry-After" value).
inline constexpr std::string_view kStoreRetryAfterSeconds = "5";

// 503 {"error": message} with "Retry-After": the store cannot answer now.
// Never 401 or 404 for that: a node would take its token for revoked.
void SendUnavailable(http::ResponseWriter& w, std::string_view message = "store unavailable");

// h, with a failure inside it answered 500 {"error":"internal server
// error"}, never passed to the server.
http::Handler Guarded(http::Handler h);

// The request path after prefix (all of it when it does not start so).
std::string ItemID(const http::Request& r, std::string_view prefix);

// Decodes the first max bytes of the body into v; false, with 400
// {"error":"invalid json"} sent, when they are not one JSON value of its
// shape.
template <typename T>
bool DecodeBody(http::ResponseWriter& w, http::Request& r, T& v, int64_t max) {
  if (json::Decode(ReadBodyPrefix(r.body.get(), max), v)) return true;
  SendError(w, 400, "invalid json");
  return false;
}

}  // namespace velnor::core::httpjson
