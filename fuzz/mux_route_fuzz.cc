// Routes arbitrary request targets through a router holding exact,
// method, wildcard and subtree patterns: the path cleaning, the redirects,
// the wildcard match and the lookup. Must never crash or throw, and a
// wildcard value is always one whole, non-empty path segment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/http_testing.h"
#include "core/mux.h"

using velnor::core::http::Mux;
using velnor::core::http::Request;
using velnor::core::http::ResponseWriter;

namespace {

void Check(ResponseWriter& w, Request& r) {
  for (const auto& [name, value] : r.path_values) {
    if (value.empty() || value.find('/') != std::string::npos) __builtin_trap();
  }
  w.WriteHeader(204);
}

const Mux& Router() {
  static Mux* mux = [] {
    auto* m = new Mux();
    for (const char* p : {"/", "/v1/nodes", "/v1/nodes/", "/v1/nodes/{id}", "/v1/nodes/{id}/routes",
                          "POST /v1/peers/{id}", "GET /v1/peers/{id}", "/v1/a/{x}/b", "/v1/a/c/{y}", "/v1/t/"}) {
      m->Handle(p, Check);
    }
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "DELETE", "CONNECT", "OPTIONS", "PATCH", "BREW"};
  std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);
  Request r = velnor::core::http::testing::NewRequest("GET", "/");
  r.method = kMethods[data[0] % 8];
  r.path = r.raw_path = r.request_uri = std::string(path);
  if (data[0] & 0x80) r.raw_query = "q=1";
  velnor::core::http::testing::ResponseRecorder w;
  Router().ServeHTTP(w, r);
  (void)Router().Lookup(r.method, path);
  return 0;
}
