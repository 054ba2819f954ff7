// The answers every WAF management handler writes: plain-text errors, JSON
// values, and a store failure (503 for an outage, else the given answer).
#pragma once

#include <string_view>

#include "base/json.h"
#include "core/http.h"
#include "core/http_json.h"
#include "store/parts/store_outage.h"

namespace velnor::wafmgmt::answers {

inline void Text(core::http::ResponseWriter& w, int status, std::string_view message) {
  core::http::Error(w, message, status);
}

template <typename T>
void JSON(core::http::ResponseWriter& w, int status, const T& v) {
  auto body = json::Encode(v);
  if (!body) return Text(w, 500, "Internal server error");
  core::http::WriteJSONText(w, status, *body);
}

inline void StoreFailure(core::http::ResponseWriter& w, const Error& err, int status, std::string_view message) {
  if (store::IsStoreOutage(err)) return core::httpjson::SendUnavailable(w);
  Text(w, status, message);
}

}  // namespace velnor::wafmgmt::answers
