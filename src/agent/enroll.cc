/*
 * Answers a node's enrolment request over HTTP, from the raw body to a 201 that carries the node's
 * identity, token and mesh keys. Handle parses and checks the fields, then tries the credential
 * sources in a fixed order until one passes, and records the outcome in a local Credential that
 * decides what the caller may enrol. Only then does it check the auth key, if a minter is set, and
 * call the enroll callback, whose errors are sorted into status codes. Handle is const and keeps
 * its working state in locals. The other collaborators may be unset and are tested before use, but
 * enroll is called without a test and must be set.
 */
#include "agent/enroll.h"

#include <algorithm>
#include <exception>

#include "auth/identity.h"
#include "auth/middleware.h"
#include "base/strings.h"
#include "core/log.h"
#include "types/node.h"
#include "types/node_registry.h"
#include "types/store_error.h"
#include "types/stored_text.h"

namespace velnor::agent {

// The mark by which Handle recognises a refusal whose text the client may read. It is matched with
// Is, so it still counts when wrapped.
const Error ErrEnrollRefused("enrollment refused");

// Wraps the text around ErrEnrollRefused, which makes Handle answer 400 with the error's message.
// Put nothing in it that the client should not see.
Error EnrollRefusal(std::string text) { return WrapWith(ErrEnrollRefused, std::move(text)); }

void SendError(core::http::ResponseWriter& w, int status, std::string_view message) {
  auth::SendError(w, status, message);
}

namespace {

// The named store refusals of node creation, which the client may see.
bool IsClientEnrollError(const Error& err) {
  // An error that matches none of these ends as a 500 with a fixed text, so adding one here
  // exposes its message to clients.
  return err.Is(ErrEnrollRefused) || err.Is(types::ErrMeshIPExhausted) || err.Is(types::ErrNodeAlreadyExists) ||
         err.Is(types::ErrNodeIDExhausted);
}

// What the accepted credential entitles its bearer to. This is separate from
// auth::AuthMiddleware::Credential, which Handle also uses and which holds what the request
// presented.
struct Credential {
  // Names who enrolled the node in the logs and the event, with a prefix for the source, such as
  // "session:" and the user id.
  std::string actor;
  // Set for setup keys and enroll tokens, empty for API tokens and sessions.
  std::string setup_key_id;
  // True for enroll tokens as well as setup keys; it limits both to kind "peer".
  bool setup_key_bound = false;
  // Tells the enroll callback which of the two kinds of id setup_key_id holds, since both share
  // that field.
  bool enroll_token = false;
};

}  // namespace

void EnrollHandler::Handle(core::http::ResponseWriter& w, core::http::Request& r) const {
  // May be null, hence the test before each log call.
  auth::Logger* log = logger.get();
  try {
    if (r.method != "POST") return w.WriteHeader(405);
    EnrollRequest req;
    if (auto st = json::Decode(ReadBodyPrefix(r.body.get(), kMaxAgentBodyBytes), req); !st) {
      if (log != nullptr) log->Error("enroll_bad_request", {{"error", st.error()}});
      return SendError(w, 400, "invalid json");
    }
    // Runs before any credential is looked at, so text that cannot be stored gets its 400 without
    // a store lookup.
    for (std::string_view text : {std::string_view(req.name), std::string_view(req.e2e_public_key),
                                  std::string_view(req.os), std::string_view(req.env), std::string_view(req.kind),
                                  std::string_view(req.auth_key)}) {
      if (!types::IsStorableText(text)) return SendError(w, 400, "fields must be valid UTF-8 without NUL");
    }

    auth::AuthMiddleware::Credential credential = auth::AuthMiddleware::RequestAuthHeader(r);
    // Two forms of the credential are in use from here: token_auth takes the whole text, while the
    // validators further down take only the bearer part. source refers into credential, which must
    // outlive it.
    const std::string& source = credential.text;
    std::string bearer = auth::BearerToken(source);
    if (log != nullptr) {
      // Records only whether a credential came and how long it is, never its text.
      log->Info("enroll_auth_debug", {{"has_header", !source.empty()},
                                      {"has_bearer", !bearer.empty()},
                                      {"bearer_len", static_cast<int64_t>(bearer.size())},
                                      {"has_tokenAuth", token_auth != nullptr},
                                      {"has_validator", static_cast<bool>(validate_api_token)}});
    }

    std::optional<Credential> cred;
    // A lookup the store could not make: 503 unless another credential
    // passes, never 401 (the client would take its credential for bad).
    bool unavailable = false;
    Context ctx = r.context();
    // The sources are tried in order and the first that passes wins: token_auth, session, API
    // token, enroll token, setup key. Each later step runs only while cred is still empty.
    if (token_auth != nullptr && token_auth->Allow(source, {"enroll", "admin"})) cred = Credential{"api_token", "", false, false};
    if (!cred && log != nullptr) {
      log->Info("enroll_auth_step1_skip", {{"has_tokenAuth", token_auth != nullptr}, {"has_bearer", !source.empty()}});
    }
    if (!cred && sessions != nullptr) {
      using Verdict = auth::AuthMiddleware::SessionVerdict;
      // A session may enrol with "write" as well, a scope the API token checks do not accept.
      auto check = sessions->CheckSession(r, credential, {"enroll", "write", "admin"});
      // The two CSRF verdicts end the request at once, even if a later source might have accepted
      // the bearer.
      if (check.verdict == Verdict::kOriginMismatch) {
        return auth::SendJSONError(w, 403, "csrf protection: origin mismatch");
      }
      if (check.verdict == Verdict::kBadCSRFToken) {
        return auth::SendJSONError(w, 403, "csrf protection: X-CSRF-Token missing or invalid");
      }
      if (check.verdict == Verdict::kAllowed) {
        cred = Credential{"session:" + check.session->user_id, "", false, false};
        // Only the enroll callback gets this enriched context; the request id is later read from
        // the request's own.
        ctx = auth::WithSessionUserID(ctx, check.session->user_id);
      }
      if (check.verdict == Verdict::kUnavailable) unavailable = true;
    }
    if (!cred && !bearer.empty()) {
      if (validate_api_token) {
        // The three validators share one convention: a failed result means the lookup could not be
        // made, an empty value means the token is unknown, and a filled one is a match.
        auto t = validate_api_token(bearer, {"enroll", "admin"});
        if (!t) {
          unavailable = true;
        } else if (*t) {
          cred = Credential{"api_token:" + (*t)->id, "", false, false};
        } else if (log != nullptr) {
          log->Info("enroll_auth_step3_fail", {{"token_len", static_cast<int64_t>(bearer.size())}});
        }
      }
      // Also reached when the API token lookup failed, so one failed lookup does not hide a token
      // that another validator can confirm.
      if (!cred && validate_enroll_token) {
        auto k = validate_enroll_token(bearer);
        if (!k) unavailable = true;
        else if (*k) cred = Credential{"enroll_token", (*k)->id, true, true};
      }
      if (!cred && validate_token) {
        auto k = validate_token(bearer);
        if (!k) unavailable = true;
        else if (*k) cred = Credential{"setup_key:" + (*k)->id, (*k)->id, true, false};
      }
    }
    // A failed lookup counts only when nothing passed. If the API token lookup fails and the setup
    // key matches, enrolment goes on; if the setup key is unknown too, the answer is 503.
    if (!cred && unavailable) {
      if (log != nullptr) log->Warn("enroll_store_unavailable", {{"remote_addr", r.remote_addr}});
      return core::httpjson::SendUnavailable(w);
    }
    if (!cred) {
      if (log != nullptr) {
        log->Error("enroll_unauthorized", {{"remote_addr", r.remote_addr}, {"has_bearer", !source.empty()}});
      }
      return SendError(w, 401, "unauthorized");
    }

    // The kind is normalised before the comparison, and the normalised form is what gets enrolled,
    // so the check and the stored kind cannot differ.
    std::string kind = types::NormalizeNodeKind(req.kind);
    if (cred->setup_key_bound && kind != "peer") {
      return SendError(w, 403, "setup keys cannot enroll platform identities");
    }
    // Stays false when no minter is set; an auth_key in the request is then ignored and enroll
    // receives an empty one.
    bool key_validated = false;
    if (auth_key_minter) {
      if (req.auth_key.empty()) {
        if (log != nullptr) log->Warn("enroll_authkey_missing", {{"actor", cred->actor}, {"node_name", req.name}});
        return SendError(w, 400, "auth_key is required");
      }
      // This only checks the key. It can still be spent or expire before enroll uses it, which is
      // why the same kind of error is handled again after that call.
      auto valid = auth_key_minter->ValidateAuthKey(req.auth_key);
      if (!valid) {
        if (log != nullptr) {
          log->Warn("enroll_authkey_invalid",
                    {{"actor", cred->actor}, {"node_name", req.name}, {"error", valid.error()}});
        }
        return auth::MapAuthKeyError(w, &valid.error());
      }
      key_validated = true;
    }

    auto result = enroll(ctx, req.name, req.e2e_public_key, req.os, req.env, kind, cred->setup_key_id,
                         cred->enroll_token, req.exit_node, key_validated ? std::string_view(req.auth_key) : "");
    if (!result) {
      // Tested first so that an unreachable store gives a 503, which invites a retry, before any
      // of the answers that blame the request.
      if (types::IsStoreUnavailable(result.error())) {
        if (log != nullptr) log->Warn("enroll_store_unavailable", {{"node_name", req.name}, {"error", result.error()}});
        return core::httpjson::SendUnavailable(w);
      }
      // The key was spent meanwhile (a racing enrolment with the same key),
      // or expired: nothing was made.
      if (key_validated && types::AsAuthKeyError(result.error())) {
        if (log != nullptr) {
          log->Warn("enroll_authkey_consume_failed", {{"node_name", req.name}, {"error", result.error()}});
        }
        return auth::MapAuthKeyError(w, &result.error());
      }
      // A conflict with an existing node's key gets its own 409, ahead of the general 400 for
      // refusals.
      if (result.error().Is(types::ErrE2EPublicKeyInUse)) return SendError(w, 409, result.error().message());
      if (IsClientEnrollError(result.error())) return SendError(w, 400, result.error().message());
      // A store or random-source failure is the server's; its text may
      // carry driver detail and stays in the log.
      if (log != nullptr) log->Error("enroll_failed", {{"actor", cred->actor}, {"node_name", req.name},
                                                       {"error", result.error()}});
      return SendError(w, 500, "enrollment failed");
    }

    // From here on the node exists, so the counter, the log lines and the event cover successful
    // enrolments only.
    if (metrics_enroll_inc) metrics_enroll_inc();
    std::string request_id = core::RequestIDFromContext(r.context());
    if (log != nullptr) {
      log->Info("enroll", {{"node_id", result->node_id},
                           {"node_name", result->node_name},
                           {"node_kind", result->kind},
                           {"mesh_ip", result->mesh_ip},
                           {"setup_key", cred->setup_key_id},
                           {"request_id", request_id}});
      // Enroll tokens are logged here too, because they also fill setup_key_id.
      if (!cred->setup_key_id.empty()) {
        log->Info("setup_key_used", {{"setup_key_id", cred->setup_key_id},
                                     {"node_id", result->node_id},
                                     {"node_name", result->node_name},
                                     {"mesh_ip", result->mesh_ip},
                                     {"request_id", request_id}});
      }
    }
    if (emit_event) emit_event("node.enrolled", "info", cred->actor, result->node_id, result->node_name);

    EnrollResponse resp;
    resp.id = result->node_id;
    resp.name = result->node_name;
    resp.mesh_ip = result->mesh_ip;
    resp.mesh_ipv6 = result->mesh_ipv6;
    resp.dns_name = result->dns_name;
    resp.kind = result->kind;
    resp.e2e_public_key = result->e2e_pub_key;
    // The token and mesh_key go to the client alone; the log lines and the event above leave them
    // out.
    resp.token = result->token;
    resp.mesh_ca_cert = result->mesh_ca_cert;
    resp.mesh_cert = result->mesh_cert;
    resp.mesh_key = result->mesh_key;
    // These three fields keep their defaults when the matching callback is unset.
    if (mesh_ca_prev) resp.mesh_ca_cert_prev = mesh_ca_prev();
    if (sshca_pubkey) resp.sshca_pubkey = sshca_pubkey();
    if (sshca_rotation_id) resp.sshca_rotation_id = sshca_rotation_id();
    auto text = json::Encode(resp);
    if (!text) return SendError(w, 500, "encode failed");
    core::http::WriteJSONText(w, 201, *text);
  } catch (const core::http::AbortHandler&) {
    // Passes the abort on to the server. Without this clause the catch-all below would swallow it
    // and answer 500.
    throw;
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets a bare 500.
    if (log != nullptr) log->Error("enroll_panic", {{"error", e.what()}});
    w.WriteHeader(500);
  } catch (...) {
    if (log != nullptr) log->Error("enroll_panic", {{"error", "unknown exception"}});
    w.WriteHeader(500);
  }
}

}  // namespace velnor::agent
