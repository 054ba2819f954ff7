#include "meshca/handlers.h"

#include "meshca/validate.h"
#include "types/addressing.h"
#include "types/ip.h"

namespace velnor::meshca {

namespace {

struct ErrorBody {
  std::string error;
};
VELNOR_JSON(ErrorBody, F("error", &ErrorBody::error));

void WriteResponse(core::http::ResponseWriter& w, const NodeCertResponse& resp) {
  auto body = json::Encode(resp);
  if (!body) {
    SendErrorJSON(w, 500, "failed to encode response");
    return;
  }
  core::http::WriteJSONText(w, 200, *body);
}

// What is wrong with a request, checked as the authority checks it, so
// that a bad name or address is the client's 400 and only a failure of the
// authority itself is a 5xx. "" when nothing is.
std::string RequestProblem(const CertRequest& req) {
  if (auto st = types::ValidateNodeID(req.name); !st) return "invalid node name: " + st.error().message();
  if (auto st = ValidateNodeID(req.name); !st) return "invalid node name: " + st.error().message();
  if (req.public_ip) {
    if (req.ip.empty()) return "public IP is required for relay/public cert";
    if (!types::IP::Parse(req.ip)) return "invalid public IP";
    return "";
  }
  if (auto st = ValidateMeshIP(req.ip); !st) return "invalid IP: " + st.error().message();
  const std::string& v6 = req.mesh_ipv6.empty() ? req.ipv6 : req.mesh_ipv6;
  if (!v6.empty()) {
    if (auto st = ValidateMeshIPv6(v6); !st) return "invalid IPv6: " + st.error().message();
  }
  return "";
}

}  // namespace

void SendErrorJSON(core::http::ResponseWriter& w, int status, std::string_view message) {
  auto body = json::Encode(ErrorBody{std::string(message)});
  core::http::WriteJSONText(w, status, body ? *body : R"({"error":""})");
}

void Handlers::HandleMeshCA(core::http::ResponseWriter& w, core::http::Request& r) const {
  if (r.method == "GET") {
    HandleGet(w);
  } else if (r.method == "POST") {
    HandlePost(w, r);
  } else {
    w.WriteHeader(405);
  }
}

void Handlers::HandleGet(core::http::ResponseWriter& w) const {
  auto resp = service_ ? service_->GetCACertResponse() : Result<NodeCertResponse>(Fail("no service"));
  if (!resp) {
    SendErrorJSON(w, 503, "mesh ca not available");
    return;
  }
  WriteResponse(w, *resp);
}

void Handlers::HandlePost(core::http::ResponseWriter& w, core::http::Request& r) const {
  if (!service_) {
    SendErrorJSON(w, 503, "mesh ca not available");
    return;
  }
  auto body = r.body ? core::http::ReadAll(r.body.get(), kMaxBodyBytes) : Result<std::string>("");
  CertRequest req;
  if (!body || !json::Decode(*body, req)) {
    SendErrorJSON(w, 400, "invalid json");
    return;
  }
  if (std::string problem = RequestProblem(req); !problem.empty()) {
    SendErrorJSON(w, 400, problem);
    return;
  }
  auto resp = service_->IssueCert(req);
  if (!resp) {
    SendErrorJSON(w, 500, "cert issue failed");
    return;
  }
  WriteResponse(w, *resp);
}

}  // namespace velnor::meshca
