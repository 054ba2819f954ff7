/*
 * Helpers for JSON handlers: bounded body reads and error replies built as text, with AppendQuoted
 * escaping the variable parts, then sent through WriteJSONText.
 */
#include "core/http_json.h"

#include <algorithm>
#include <utility>

#include "base/json_writer.h"

namespace velnor::core::httpjson {

using http::Body;
using http::Handler;
using http::Request;
using http::ResponseWriter;

std::string ReadBodyPrefix(Body* body, int64_t max) {
  std::string out;
  if (body == nullptr) return out;
  char buf[8192];
  while (static_cast<int64_t>(out.size()) < max) {
    // The last read shrinks to what is left: with max 10000 the reads ask for 8192 and then, if
    // that came in full, 1808 bytes. A read of 0 ends the loop, and a max of 0 or less gives an
    // empty string.
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, max - static_cast<int64_t>(out.size())));
    size_t n = body->Read(buf, want);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void SendError(ResponseWriter& w, int status, std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendQuoted(body, message);
  body += "}";
  http::WriteJSONText(w, status, body);
}

std::string CodedErrorBody(std::string_view message, std::string_view code) {
  std::string body = "{\"code\":";
  json::AppendQuoted(body, code);
  body += ",\"error\":";
  json::AppendQuoted(body, message);
  body += ",\"message\":";
  json::AppendQuoted(body, message);
  body += "}";
  return body;
}

void SendCodedError(ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  http::WriteJSONText(w, status, CodedErrorBody(message, code));
}

void SendUnavailable(ResponseWriter& w, std::string_view message) {
  // Set before the reply goes out: ServerWriter::WriteHeader puts 1 into a 503 that has no
  // Retry-After yet, and the wait meant here would be lost.
  w.header().Set("Retry-After", std::string(kStoreRetryAfterSeconds));
  SendError(w, 503, message);
}

Handler Guarded(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    try {
      h(w, r);
    } catch (...) {
      SendError(w, 500, "internal server error");
    }
  };
}

std::string ItemID(const Request& r, std::string_view prefix) {
  std::string_view p = r.path;
  if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
  return std::string(p);
}

}  // namespace velnor::core::httpjson
