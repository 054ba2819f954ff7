/*
 * Enrols nodes by two routes that share one core. Both Enroll and DeviceEnroll go through Commit,
 * which draws the token secret and hands the store the node, its token and the keys to spend as
 * one grant, and then through Certify, which asks the mesh CA for a certificate. Nothing after
 * Commit can fail the enrolment: later problems are at most logged and the result is returned with
 * what there is. Enroll adds role checks before the commit, and group and exit-route steps for
 * peers after it.
 */
#include "api/agent_wiring.h"

#include "auth/node_token.h"
#include "base/strings.h"
#include "store/parts/auth_keys.h"
#include "store/parts/nodes_ops.h"
#include "types/node.h"

namespace velnor::api {

Status StoreAuthKeys::ConsumeAuthKey(std::string_view key, std::string_view consumer_id) {
  return store::ConsumeAuthKey(*store_, key, consumer_id);
}

Result<types::MintedAuthKey> StoreAuthKeys::MintAuthKey(std::string_view purpose, Duration lifetime,
                                                        std::string_view created_by, std::string_view created_via) {
  return store::CreateAuthKey(*store_, purpose, lifetime, created_by, created_via);
}

Result<types::MintedAuthKey> StoreAuthKeys::ValidateAuthKey(std::string_view key) {
  return store::ValidateAuthKey(*store_, key);
}

// Fills in the default secret generator, so Commit can call random_token without a check. A caller
// may supply its own source in Deps.
EnrollmentTransaction::EnrollmentTransaction(Deps deps) : d_(std::move(deps)) {
  if (!d_.random_token) d_.random_token = auth::NewNodeTokenSecret;
}

// Best effort: the node is already committed when this runs, so each failure returns what has been
// filled in so far instead of an error. The device flag picks the log, process_log for device
// enrolment and logger otherwise; either may be unset.
EnrollmentTransaction::Certs EnrollmentTransaction::Certify(const types::Node& node, bool device) {
  Certs out;
  // Both the getter and the service it returns may be absent. The CA is fetched anew on each call
  // rather than kept, so a later enrolment can find one that an earlier one did not.
  std::shared_ptr<meshca::MeshCAService> ca = d_.mesh_ca ? d_.mesh_ca() : nullptr;
  if (!ca || !ca->Ready()) {
    if (device && d_.process_log != nullptr) {
      d_.process_log->Warn("enroll_mesh_ca_not_ready", {{"has_mesh_ca", ca != nullptr}, {"node_id", node.id}});
    }
    return out;
  }
  auto issued = ca->IssueNodeCertDualStack(node.id, node.mesh_ip, node.mesh_ipv6);
  if (!issued) {
    if (device && d_.process_log != nullptr) {
      d_.process_log->Error("enroll_cert_issuance_failed", {{"node_id", node.id},
                                                            {"mesh_ip", node.mesh_ip},
                                                            {"mesh_ipv6", node.mesh_ipv6},
                                                            {"error", issued.error()}});
    } else if (!device && d_.logger) {
      d_.logger->Error("enroll_cert_issuance_failed", {{"error", issued.error()},
                                                       {"node_id", node.id},
                                                       {"mesh_ip", node.mesh_ip},
                                                       {"mesh_ipv6", node.mesh_ipv6}});
    }
    return out;
  }
  out.cert = issued->cert_pem;
  out.key = issued->key_pem;
  out.ca = issued->ca_cert_pem;
  // The certificate, key and current CA are already in the result, so failing to load the previous
  // CA costs only ca_prev and a warning.
  auto prev = ca->GetCertRenewResponseWithPrev();
  if (prev) {
    out.ca_prev = prev->ca_cert_prev;
  } else if (device && d_.process_log != nullptr) {
    d_.process_log->Warn("device_auth_enroll_prev_ca_load_failed", {{"node_id", node.id}, {"error", prev.error()}});
  } else if (!device && d_.logger) {
    d_.logger->Warn("enroll_prev_ca_load_failed", {{"node_id", node.id}, {"error", prev.error()}});
  }
  return out;
}

// Hands the plain token secret back through the secret parameter. It is set before the store is
// called, so it holds a value even when the enrolment fails; use it only after success.
Result<types::Node> EnrollmentTransaction::Commit(std::string_view name, std::string_view e2e_public_key,
                                                  std::string_view os, std::string_view env, std::string_view kind,
                                                  bool exit_node, std::string_view setup_key_id,
                                                  std::string_view auth_key, std::string_view created_by,
                                                  std::string& secret) {
  auto drawn = d_.random_token();
  // Checked before the store is touched, so a failed draw spends neither the setup key nor the
  // auth key.
  if (!drawn) return Fail("token generation failed");
  secret = std::move(*drawn);
  NodeStore::EnrollmentGrant grant;
  grant.exit_node = exit_node;
  grant.token_secret = secret;
  grant.token_scopes = {"heartbeat", "read"};
  grant.token_expires_at = d_.clock->Now().UTC().Add(auth::kNodeTokenLifetime);
  grant.token_created_by = std::string(created_by);
  grant.setup_key_id = std::string(setup_key_id);
  grant.auth_key = std::string(auth_key);
  // The grant travels with the node in one call, so that node, token and key use are not written
  // by separate steps here that could stop halfway.
  auto created = d_.nodes->EnrollWithGrant(name, e2e_public_key, os, env, kind, grant);
  if (!created) {
    // Only this error becomes an EnrollRefusal, which marks the request as turned down. Others,
    // such as a failed write, pass through unchanged so callers can tell the two apart.
    if (created.error().Is(store::ErrSetupKeyUnavailable)) {
      return Fail(agent::EnrollRefusal(std::string(store::ErrSetupKeyUnavailable.message())));
    }
    return Fail(created.error());
  }
  return created;
}

Result<agent::EnrollResult> EnrollmentTransaction::Enroll(std::string_view name, std::string_view e2e_public_key,
                                                          std::string_view os, std::string_view env,
                                                          std::string_view kind_in, std::string_view setup_key_id,
                                                          bool exit_node, std::string_view auth_key) {
  // Normalised first, because the checks and branches below compare the kind with the exact text
  // "peer".
  std::string kind = types::NormalizeNodeKind(kind_in);
  // Refused before anything is made: the role follows from what the node
  // says of itself.
  if (exit_node && kind != "peer") return Fail(agent::EnrollRefusal("platform identities cannot serve as exit nodes"));
  // Both values must match exactly: "linux" with "server" passes, while "linux" with "desktop" or
  // "Linux" with "server" is refused. Without exit_node neither value is checked here.
  if (exit_node && !(os == "linux" && env == "server")) {
    return Fail(agent::EnrollRefusal("peer is not eligible to serve as an exit node"));
  }
  std::string secret;
  auto created = Commit(name, e2e_public_key, os, env, kind, exit_node, setup_key_id, auth_key, "system:enroll", secret);
  if (!created) return Fail(created.error());
  types::Node node = std::move(*created);

  if (kind == "peer") {
    // The call always runs; only the warning depends on a logger. A failure leaves the peer
    // enrolled but outside the group.
    if (Status st = d_.node_ops->AddPeerToAllGroup(node.id); !st && d_.logger) {
      d_.logger->Warn("enroll_all_group_failed", {{"node_id", node.id}, {"error", st.error()}});
    }
    if (!setup_key_id.empty()) {
      // Looks the key up whether or not it is still usable. A key with one use left was used up by
      // the commit above, and a lookup of valid keys would miss it and lose its groups.
      std::optional<types::SetupKey> key = d_.credentials->GetSetupKey(setup_key_id);
      if (key && !key->auto_group_ids.empty()) {
        // The node, its token and the spent keys are committed: deleting
        // the node now would leave the one-time auth key spent for nothing.
        // The node stays without those groups (it gains no access), and the
        // log names what to add.
        if (Status st = d_.node_ops->AddPeerToGroups(node.id, key->auto_group_ids); !st && d_.logger) {
          d_.logger->Error("enroll_auto_group_failed", {{"node_id", node.id},
                                                        {"setup_key_id", std::string(setup_key_id)},
                                                        {"group_ids", Join(key->auto_group_ids, ",")},
                                                        {"error", st.error()}});
        }
      }
    }
    // Takes the node as it stands after the route was applied. On nullopt the copy from the commit
    // is kept, so the result is still filled.
    if (auto refreshed = d_.node_ops->RefreshNodeExitRouteAssignment(node.id, true)) node = *refreshed;
  } else if (auto again = d_.nodes->GetNode(node.id); again && *again) {
    node = **again;
  }
  // Comes last so that the certificate is issued for the addresses in the newest copy of the node,
  // the same ones the result reports.
  Certs certs = Certify(node, false);
  return agent::EnrollResult{node.id,  node.name, node.mesh_ip, node.mesh_ipv6, node.dns_name,  node.kind,
                             node.e2e_public_key, secret, certs.ca, certs.ca_prev, certs.cert, certs.key};
}

// The device route: the kind is fixed to "peer", the exit role is off and no setup key is named,
// so the role checks in Enroll have nothing to test. It skips the group and exit-route steps and
// answers from the node as committed.
Result<auth::EnrollResult> EnrollmentTransaction::DeviceEnroll(std::string_view name, std::string_view e2e_public_key,
                                                               std::string_view os, std::string_view env,
                                                               std::string_view auth_key) {
  std::string secret;
  auto created = Commit(name, e2e_public_key, os, env, "peer", false, "", auth_key, "system:device-auth", secret);
  if (!created) return Fail(created.error());
  const types::Node& node = *created;
  // True sends certificate problems to process_log, and also logs a CA that is absent or not
  // ready, which Enroll passes over silently.
  Certs certs = Certify(node, true);
  return auth::EnrollResult{node.id,  node.name, node.mesh_ip, node.mesh_ipv6, node.dns_name,
                            secret,   certs.ca,  certs.ca_prev, certs.cert,    certs.key};
}

}  // namespace velnor::api
