// The certificate-authority and trust-health routes with their guards,
// until the route table registers every route.
#include "api/handler.h"
#include "auth/middleware.h"
#include "users/permissions.h"

namespace velnor::api {

using core::http::Request;
using core::http::ResponseWriter;

// Builds each guard chain once, at registration. Requests then only pick a chain, and the captured
// objects must live as long as the mux.
void RegisterTrustRoutes(Handler& h, core::http::Mux& mux) {
  const auth::AuthMiddleware& mw = h.auth_service().middleware();

  // The handler set is kept alive by the route: it outlives no request.
  std::shared_ptr<const meshca::Handlers> mesh = h.meshCAHandlersPtr();
  core::http::Handler serve_mesh = [mesh](ResponseWriter& w, Request& r) { mesh->HandleMeshCA(w, r); };
  core::http::Handler mesh_read = mw.RequireAuth(users::permissionScopes("system:read"), serve_mesh);
  // RequireAuth is the outer wrapper, so the caller's scopes are checked before supervisor
  // approval is considered.
  core::http::Handler mesh_post = mw.RequireAuth({"supervisor"}, h.requireSupervisorApproval("supervisor", serve_mesh));
  // Serves every method that is neither a read nor POST, unknown ones included, so a new method
  // falls under the delete guard and its approval by default.
  core::http::Handler mesh_other = mw.RequireAuth(users::permissionScopes("system:delete"),
                                                  h.requireSupervisorApproval("system:delete", serve_mesh));
  mux.Handle("/v1/mesh-ca", [mesh_read, mesh_post, mesh_other](ResponseWriter& w, Request& r) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") mesh_read(w, r);
    else if (r.method == "POST") mesh_post(w, r);
    else mesh_other(w, r);
  });

  // The route's own shared pointer keeps the CA alive behind the raw pointer passed on each
  // request.
  std::shared_ptr<const sshca::SSHCA> ssh = h.sshca().ca;
  mux.Handle("/v1/system/sshca-pubkey", mw.RequireAuth({"heartbeat", "read", "admin"}, [ssh](ResponseWriter& w,
                                                                                          Request& r) {
               sshca::HandleSSHCAPubkey(ssh.get(), w, r);
             }));

  // Captured by plain address, unlike the two objects above, so the service must outlive the mux.
  trust::TrustHealthService* trust = &h.trustHealth();
  mux.Handle("/v1/security/trust-health",
             mw.RequireAuth(users::permissionScopes("firewall:read"),
                            [trust](ResponseWriter& w, Request& r) { trust->HandleTrustHealth(w, r); }));
}

}  // namespace velnor::api
