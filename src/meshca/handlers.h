// The endpoint "/v1/mesh-ca": GET reads the authority's certificate, POST
// issues a node or relay certificate by hand. The route table checks the
// caller (GET, HEAD, OPTIONS need "system:read"; POST the supervisor
// scope and approval) before HandleMeshCA runs; the handler itself checks
// only the method. It never writes to the store and logs nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "core/http.h"
#include "meshca/service.h"

namespace velnor::meshca {

// The largest request body accepted.
inline constexpr int64_t kMaxBodyBytes = 1 << 20;

class Handlers {
 public:
  // service may be null (its construction failed): GET and POST then answer
  // 503 "mesh ca not available".
  explicit Handlers(std::shared_ptr<const MeshCAService> service) : service_(std::move(service)) {}

  // GET: 200 with {"ca_cert", "cert": "", "key": ""}. POST: a CertRequest
  // body (at most 1 MiB of JSON, else 400 "invalid json"); 200 with the
  // issued certificate, 500 "cert issue failed" on any issuance error.
  // Every other method: 405 without a body. Errors are {"error": text}.
  void HandleMeshCA(core::http::ResponseWriter& w, core::http::Request& r) const;

 private:
  void HandleGet(core::http::ResponseWriter& w) const;
  void HandlePost(core::http::ResponseWriter& w, core::http::Request& r) const;

  std::shared_ptr<const MeshCAService> service_;
};

// A JSON error answer: {"error": message} and a line feed.
void SendErrorJSON(core::http::ResponseWriter& w, int status, std::string_view message);

}  // namespace velnor::meshca
