/*
 * Wraps a handler so that a request under /v1/ whose path or query is not storable text gets a 400
 * and never reaches it. The path is tested as it stands; the query is cut at each '&' and its
 * parts are unescaped first, since a NUL can hide behind %00. Other paths pass untested.
 */
#include "api/input_guard.h"

#include "core/http_json.h"
#include "types/stored_text.h"

namespace velnor::api {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a query part stands for ('+' a blank); a malformed escape is
// kept as written, as the query reader keeps it.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // Two characters must follow the '%': "%41" becomes "A", while a cut-off "%4" is kept as
    // written.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

bool QueryStorable(std::string_view q) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (!types::IsStorableText(Unescape(part))) return false;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return true;
}

}  // namespace

core::http::Handler RefuseUnstorableIDs(core::http::Handler next) {
  return [next = std::move(next)](core::http::ResponseWriter& w, core::http::Request& r) {
    if (r.path.starts_with("/v1/") && (!types::IsStorableText(r.path) || !QueryStorable(r.raw_query))) {
      return core::httpjson::SendError(w, 400, "invalid id: the path and query must be valid UTF-8 without NUL");
    }
    next(w, r);
  };
}

}  // namespace velnor::api
