/*
 * Answers the authentication routes and carries a password login from request body to session
 * cookie. HandleLogin checks the body, asks the throttle and fills a LoginAttempt, which owns what
 * the rest needs once the handler has returned. The attempt's Run looks the user up and moves to
 * the hashing pool, where Verify checks the password and writes a session or a refusal through a
 * StreamWriter. A progressive delay puts a timer in front, and the lookup then happens on the pool
 * too. An allowed attempt holds its place in the throttle from Begin until Settle, or until its
 * last reference goes.
 */
#include "auth/handlers.h"

#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/service.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "hostfw/security_event.h"
#include "metrics/recorders.h"

namespace velnor::auth {

namespace {

struct LoginRequest {
  std::string email;
  std::string password;
};
VELNOR_JSON(LoginRequest, F("email", &LoginRequest::email), F("password", &LoginRequest::password))

// A response finished later from another thread through its detached
// stream. Buffers the answer and hands it over in one piece.
class StreamWriter : public core::http::ResponseWriter {
 public:
  explicit StreamWriter(std::shared_ptr<core::http::ResponseStream> s) : s_(std::move(s)) {}
  // Leaving scope sends the answer, so OnStream needs no explicit finish on its normal path or
  // after a caught exception.
  ~StreamWriter() override { Finish(); }
  core::http::Header& header() override { return s_->header(); }
  void WriteHeader(int status) override {
    // The first status wins: after WriteHeader(401), a later WriteHeader(500) changes nothing.
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
  }
  size_t Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    body_.append(data);
    return data.size();
  }
  // Nothing can go out early, because the status and body leave together in Finish.
  void Flush() override {}
  // The stream is detached already, so there is none left to give. Run returns on a null stream,
  // which is why it must be called with on_pool true when it is handed this writer.
  std::shared_ptr<core::http::ResponseStream> Detach() override { return nullptr; }
  bool wrote() const { return wrote_; }
  // Sends status, body and close in that order, once; the flag makes the destructor's call a no-op
  // after an explicit one. If nothing was written, a bare 200 goes out.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    s_->WriteHeader(status_);
    if (!body_.empty()) s_->Write(std::move(body_));
    s_->Close();
  }

 private:
  std::shared_ptr<core::http::ResponseStream> s_;
  int status_ = 200;
  bool wrote_ = false;
  bool finished_ = false;
  std::string body_;
};

json::List<std::string> Copy(const Scopes& s) { return json::List<std::string>(std::vector<std::string>(s)); }

void WriteJSON(core::http::ResponseWriter& w, int status, const std::string& body) {
  core::http::WriteJSONText(w, status, body);
}

}  // namespace

UserResponse ToUserResponse(const User& u) {
  UserResponse r;
  r.id = u.id;
  r.email = u.email;
  r.name = u.name;
  r.display_name = u.name;
  r.role_ids = Copy(u.role_ids);
  r.team_ids = Copy(u.team_ids);
  r.disabled = u.disabled;
  r.must_change_password = u.must_change_password;
  // Only the fact that a PIN hash exists leaves the server, not the hash.
  r.supervisor_pin_set = !u.supervisor_pin_hash.empty();
  r.supervisor_pin_at = u.supervisor_pin_at;
  r.last_login = u.last_login;
  r.created_at = u.created_at;
  r.updated_at = u.updated_at;
  return r;
}

// Takes the e-mail apart from the user because a login for an unknown account passes User{}; the
// typed address is then what names the account. Does nothing when no signal function is set.
void AuthHandlers::EmitAuthSecuritySignal(std::string_view kind, const User& user, std::string_view email,
                                          const core::http::Request& r) {
  if (service_ == nullptr || !service_->auth_security_signal) return;
  AuthSecuritySignal s;
  s.kind = std::string(kind);
  s.user_id = user.id;
  s.email = std::string(TrimSpace(email));
  s.client_ip = ClientKey(r);
  s.user_agent = std::string(TrimSpace(r.header.Get("User-Agent")));
  service_->auth_security_signal(s);
}

// The hash an unknown or disabled account's password is checked against,
// at the cost of real ones: such a login then takes as long as a wrong
// password, and its answer's timing does not tell which accounts exist.
// Nobody knows a password that matches it, and none would count.
constexpr std::string_view kDummyPasswordHash = "$2b$10$JOC7GtexRF1PD2LWmy5rR.63aSrmsXzppbIA9/K5qU54Iep1LKC0W";
// Each bcrypt cost step doubles the work: real hashes at cost 12 would take four times as long as
// this one at 10, and the gap would show which accounts exist. Changing kBcryptCost therefore
// stops the build until the dummy hash is replaced too.
static_assert(kBcryptCost == 10 && kDummyPasswordHash.starts_with("$2b$10$"),
              "the dummy hash must have the cost of the hashes HashPassword makes");

// One login after the throttle let it through: the user lookup, the
// password check on the hashing pool, and the answer. Shared by the
// handler and the tasks that finish a detached answer. The attempt holds
// its place in the throttle's count until it settles; one that never does
// (the pool was full) gives it back when it goes.
struct LoginAttempt : std::enable_shared_from_this<LoginAttempt> {
  // Shared ownership keeps the service alive while a timer or pool task still holds the attempt.
  // It stays null until the throttle has allowed the login.
  std::shared_ptr<AuthService> svc;
  core::http::Request req;  // a copy: it outlives the handler
  std::string email;        // trimmed, as typed
  std::string password;
  std::string client_key;
  // Null until the response is detached; OnStream may run only after that.
  std::shared_ptr<core::http::ResponseStream> stream;
  bool settled = false;

  ~LoginAttempt() {
    // Besides a full pool, this covers a Detach that yields no stream and an exception thrown
    // before the password check was decided.
    Settle(LoginOutcome::kAbandoned);
    // Best effort: the plain password should not linger in freed memory.
    std::fill(password.begin(), password.end(), '\0');
  }

  Logger* log() const { return svc->logger(); }

  // Reports one outcome to the throttle. The first call wins, so the destructor's kAbandoned
  // cannot replace a success or a failure. With svc null the attempt was never let in and has no
  // place to give back.
  void Settle(LoginOutcome outcome) {
    if (settled || !svc) return;
    settled = true;
    svc->throttle().Settle(email, client_key, outcome);
  }

  void Record(std::string_view reason) const {
    if (svc->metrics_recorder) svc->metrics_recorder(reason);
  }

  // Runs the rest of the login; on_pool says whether this thread may hash.
  void Run(core::http::ResponseWriter& w, bool on_pool) {
    std::optional<User> user;
    if (svc->get_user) user = svc->get_user(email);
    // A disabled account, or one without an id, counts as not found from here on, so Verify gives
    // it the dummy check and the same 401.
    if (user && (user->id.empty() || user->disabled)) user.reset();
    if (!on_pool) {
      std::shared_ptr<core::http::ResponseStream> s = w.Detach();
      if (!s) return;
      stream = std::move(s);
      auto self = shared_from_this();
      // The captured self keeps the attempt alive after the handler returns. The lambda is mutable
      // because Verify takes the user by non-const reference and may replace it with the updated
      // record.
      if (!svc->hash_runner().Submit([self, u = std::move(user)]() mutable {
            self->OnStream([&](core::http::ResponseWriter& sw) { self->Verify(sw, u); });
          })) {
        // The response is already detached, so the refusal has to go through the stream and not
        // through w.
        OnStream([&](core::http::ResponseWriter& sw) { Busy(sw); });
      }
      return;
    }
    // This thread belongs to the pool already, so the check runs in place.
    Verify(w, user);
  }

  // Runs fn over the detached stream and finishes it; a failure inside is
  // answered 500 rather than leaving the client waiting.
  template <typename F>
  void OnStream(F&& fn) {
    // Declared outside the try block so that it outlives the catch, which may still write the 500;
    // the destructor then sends whichever answer was buffered.
    StreamWriter sw(stream);
    try {
      fn(sw);
    } catch (...) {
      // An answer that has its status keeps it: if fn throws after writing a 200, that 200 is what
      // goes out.
      if (!sw.wrote()) SendError(sw, 500, "internal server error");
    }
  }

  // After the throttle's delay, on the hashing pool.
  void RunDelayed() {
    // The user is looked up only now, so an account disabled during the delay is refused.
    OnStream([&](core::http::ResponseWriter& sw) { Run(sw, true); });
  }

  // Leaves the attempt unsettled on purpose: a full pool says nothing about the password, so it
  // must count neither as a failure nor as a success.
  void Busy(core::http::ResponseWriter& w) {
    w.header().Set("Retry-After", "1");
    SendError(w, 503, "login temporarily unavailable");
  }

  // user: the enabled account of the e-mail, or none.
  void Verify(core::http::ResponseWriter& w, std::optional<User>& user) {
    if (!user) {
      (void)CheckPassword(kDummyPasswordHash, password);
      // The reason reaches the log, the metrics and the security line only. The client gets the
      // same 401 text as for a wrong password.
      Failed(w, "user_not_found", User{});
      return;
    }
    if (!CheckPassword(user->password, password)) {
      Failed(w, "invalid_password", *user);
      return;
    }
    // The password was right whatever follows: it clears the failures.
    Settle(LoginOutcome::kSucceeded);
    // Computed before the session is created, because the session stores them. Without the
    // callback the session holds no scopes.
    Scopes scopes = svc->compute_user_scopes ? svc->compute_user_scopes(*user) : Scopes{};
    CreatedSession created = CreateInteractiveSession(user->id, scopes);
    if (created.blocked) {
      EmitConcurrentLoginBlocked(*user);
      Record("active_session_exists");
      metrics::RecordAuthMetrics(false, "active_session_exists");
      WriteJSON(w, 409, "{\"code\":\"ACTIVE_SESSION\",\"message\":\"another active session exists for this user\"}");
      return;
    }
    // A service without a session store ends here as well, since CreateInteractiveSession then
    // returns an empty value.
    if (created.token.empty()) {
      if (log()) log()->Error("session_creation_failed", {{"user_id", user->id}});
      metrics::RecordAuthMetrics(false, "session_creation_failed");
      SendError(w, 400, "token error");
      return;
    }
    if (log()) log()->Info("login_success", {{"user_id", user->id}, {"email", email}});
    metrics::RecordAuthMetrics(true, "");
    // When the callback returns an updated user, the answer shows that record. Otherwise the copy
    // from the lookup is sent and the login still succeeds.
    if (svc->set_user_last_login) {
      if (auto updated = svc->set_user_last_login(user->id, svc->clock().Now().UTC())) user = std::move(*updated);
    }
    // Reads the attempt's own copy of the request, as the handler that received it has returned by
    // now.
    SetSessionCookie(w, req, created.token, created.expires_at, IsSecureRequest(req));
    std::string body;
    json::Writer jw(&body);
    jw.BeginObject();
    json::WriteMember(jw, "token", created.token);
    json::WriteMember(jw, "expires_at", created.expires_at);
    json::WriteMember(jw, "user", ToUserResponse(*user));
    json::WriteMember(jw, "scopes", Copy(scopes));
    json::WriteMember(jw, "must_change_password", user->must_change_password);
    jw.EndObject();
    WriteJSON(w, 200, body);
  }

  // Leaves the one-session rule to the store: CreateExclusive reports another live session through
  // blocked, which Verify turns into the 409.
  CreatedSession CreateInteractiveSession(const std::string& user_id, const Scopes& scopes) {
    SessionStore* store = svc->sessions();
    if (store == nullptr) return {};
    SessionMetadata meta{client_key, std::string(TrimSpace(req.header.Get("User-Agent"))), "password"};
    return store->CreateExclusive(user_id, scopes, kSessionTTL, meta);
  }

  // Tells the signal function, the log and the event callback, skipping whichever is unset. It
  // passes the account's stored e-mail, whereas Failed passes the typed one.
  void EmitConcurrentLoginBlocked(const User& user) {
    std::string ua(TrimSpace(req.header.Get("User-Agent")));
    svc->handlers().EmitAuthSecuritySignal(kSignalConcurrentLoginBlocked, user, user.email, req);
    if (log()) {
      log()->Warn("auth_concurrent_login_blocked",
                  {{"user_id", user.id}, {"client_ip", client_key}, {"user_agent", ua}});
      hostfw::LogSecurityEvent(log(), "auth_concurrent_login_blocked", client_key, "coordinator",
                       {{"user_id", user.id}, {"client_ip", client_key}, {"user_agent", ua}});
    }
    if (svc->add_event) {
      std::string detail = "Valid credentials were presented while an admin session was already active";
      if (!client_key.empty()) detail += " from " + client_key;
      svc->add_event("auth.concurrent_login_blocked", "warning", user.id, user.id, detail);
    }
  }

  void Failed(core::http::ResponseWriter& w, std::string_view reason, const User& user) {
    // Settled first, so the failure is counted even if one of the callbacks below throws and
    // OnStream answers 500.
    Settle(LoginOutcome::kFailed);
    svc->handlers().EmitAuthSecuritySignal(kSignalLoginFailure, user, email, req);
    Record(reason);
    metrics::RecordAuthMetrics(false, reason);
    if (log()) {
      log()->Info("login_failed", {{"reason", reason}, {"email", email}});
      hostfw::LogSecurityEvent(log(), "auth_failure", client_key, "coordinator", {{"user", email}, {"reason", reason}});
    }
    SendError(w, 401, "invalid credentials");
  }
};

// Checks the method, the body and the input before asking the throttle, so a malformed request
// takes no place in its count.
void AuthHandlers::HandleLogin(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  Logger* log = service_->logger();
  LoginRequest body;
  // A failed read and a failed decode end in the same Status, so both are answered "invalid json".
  // The limit passed to ReadAll is 1 << 20, or 1,048,576 bytes.
  Status decoded = Ok();
  auto raw = core::http::ReadAll(r.body.get(), kMaxLoginBodyBytes);
  if (!raw) {
    decoded = Fail(raw.error());
  } else {
    decoded = json::Decode(*raw, body);
  }
  if (!decoded) {
    if (log) {
      log->Error("login_json_decode_error", {{"error", decoded.error().message()},
                                             {"content_type", r.header.Get("Content-Type")},
                                             {"content_len", r.content_length}});
    }
    SendError(w, 400, "invalid json");
    return;
  }
  auto attempt = std::make_shared<LoginAttempt>();
  attempt->email = std::string(TrimSpace(body.email));
  // Kept exactly as typed, unlike the e-mail, because leading or trailing spaces may belong to the
  // password.
  attempt->password = std::move(body.password);
  // Only an '@' somewhere is asked for: "a@" goes on to the throttle, while "   " was trimmed to
  // nothing and stops here.
  if (attempt->email.empty() || attempt->email.find('@') == std::string::npos || attempt->password.empty()) {
    if (log) {
      // Logs lengths and flags only, so neither the e-mail nor the password text is written here.
      log->Info("login_invalid_input", {{"email_len", attempt->email.size()},
                                        {"has_at", attempt->email.find('@') != std::string::npos},
                                        {"password_len", attempt->password.size()},
                                        {"content_type", r.header.Get("Content-Type")},
                                        {"has_auth_hdr", r.header.Has("Authorization")}});
    }
    if (service_->metrics_recorder) service_->metrics_recorder("invalid_input");
    metrics::RecordAuthMetrics(false, "invalid_input");
    SendError(w, 400, "invalid credentials");
    return;
  }
  attempt->client_key = ClientKey(r);
  // Settle later passes these same two strings, so neither may change after this call, or the
  // outcome would be booked under another key.
  LoginDecision d = service_->throttle().Begin(attempt->email, attempt->client_key);
  // svc is still null on this path, so dropping the attempt settles nothing.
  if (!d.allowed) {
    if (log) {
      log->Warn("account_locked",
                {{"email", attempt->email}, {"ip", attempt->client_key}, {"delay", d.delay.String()}});
    }
    SendError(w, 429, "account temporarily locked. Try again later");
    return;
  }
  // From here on the attempt settles its place in the throttle.
  attempt->svc = service_->shared_from_this();
  attempt->req = r;
  if (d.delay > Duration()) {
    if (log) {
      log->Info("login_progressive_delay",
                {{"email", attempt->email}, {"ip", attempt->client_key}, {"delay", d.delay.String()}});
    }
    attempt->stream = w.Detach();
    if (!attempt->stream) return;
    // The timer callback only submits to the pool, so no hashing runs on the timer's thread. Its
    // copy of attempt keeps the login alive through the delay; if the pool is full by then, the
    // detached client still gets the 503.
    service_->delay_scheduler()(d.delay, [attempt] {
      if (!attempt->svc->hash_runner().Submit([attempt] { attempt->RunDelayed(); })) {
        attempt->OnStream([&](core::http::ResponseWriter& sw) { attempt->Busy(sw); });
      }
    });
    return;
  }
  attempt->Run(w, false);
}

void AuthHandlers::HandleSession(core::http::ResponseWriter& w, core::http::Request& r) {
  std::optional<Session> s = service_->middleware().SessionFromRequest(r);
  if (!s) {
    w.WriteHeader(401);
    return;
  }
  Logger* log = service_->logger();
  std::optional<User> user;
  if (service_->get_user_by_id) user = service_->get_user_by_id(s->user_id);
  if (!user) {
    // Both conditions are needed: a session of this identity from a remote peer, or with the
    // bypass off, gets the 401 below. The user is made up on the spot because none is stored.
    if (s->user_id == kDevAdminIdentity && IsLocalDevAuthBypass(r)) {
      User dev;
      dev.id = std::string(kDevAdminIdentity);
      dev.name = "Local Dev Admin";
      dev.email = "dev-admin@localhost";
      dev.role_ids = {"admin"};
      dev.created_at = dev.updated_at = service_->clock().Now().UTC();
      user = std::move(dev);
    } else {
      if (log) log->Info("session_user_not_found", {{"user_id", s->user_id}});
      w.WriteHeader(401);
      return;
    }
  }
  // Checked against the user just fetched, so a session that is still live gives nothing once its
  // account is disabled.
  if (user->disabled) {
    if (log) log->Info("session_user_disabled", {{"user_id", s->user_id}});
    w.WriteHeader(401);
    return;
  }
  if (log) log->Info("session_validated", {{"user_id", s->user_id}});
  // Worked out afresh from the user, so a role change shows without a new login; the scopes stored
  // in the session serve only when no callback is set.
  Scopes scopes = service_->compute_user_scopes ? service_->compute_user_scopes(*user) : s->scopes;
  std::string body;
  json::Writer jw(&body);
  jw.BeginObject();
  json::WriteMember(jw, "expires_at", s->expires_at);
  json::WriteMember(jw, "user", ToUserResponse(*user));
  json::WriteMember(jw, "scopes", Copy(scopes));
  json::WriteMember(jw, "session_version", s->version);
  json::WriteMember(jw, "csrf_token", s->csrf_token);
  jw.EndObject();
  WriteJSON(w, 200, body);
}

void AuthHandlers::HandleSessionVersions(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "GET") {
    w.WriteHeader(405);
    return;
  }
  // Written by hand because the user ids are the keys. User "u1" at version 3 gives {"u1":3}, and
  // a service without a store gives {}.
  std::string body = "{";
  if (SessionStore* store = service_->sessions()) {
    bool first = true;
    for (const auto& [user, version] : store->SessionVersions()) {
      if (!first) body += ',';
      first = false;
      json::AppendQuoted(body, user);
      body += ':';
      body += std::to_string(version);
    }
  }
  body += '}';
  WriteJSON(w, 200, body);
}

void AuthHandlers::HandleLogout(core::http::ResponseWriter& w, core::http::Request& r) {
  // Under the bypass logout succeeds without touching the store or the cookie.
  if (IsLocalDevAuthBypass(r)) {
    w.WriteHeader(204);
    return;
  }
  AuthMiddleware::Credential cred = AuthMiddleware::RequestAuthHeader(r);
  SessionStore* store = service_->sessions();
  if (cred.text.empty() || store == nullptr || !store->DeleteFromHeader(cred.text)) {
    w.WriteHeader(401);
    return;
  }
  // Must come before WriteHeader, since the cookie is cleared through a response header. A caller
  // whose credential came from elsewhere has no cookie cleared.
  if (cred.from_cookie) ClearSessionCookie(w, r, IsSecureRequest(r));
  w.WriteHeader(204);
}

}  // namespace velnor::auth
