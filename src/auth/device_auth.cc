/*
 * Enrols a device once an operator approves the short code it shows. The device asks for a pair of
 * codes and polls with the long one, while the operator submits the short one. DeviceAuthStore
 * holds the open requests in memory, indexed by both codes and counted per client, under one
 * mutex. Approval first claims the request, then enrols the device without holding that mutex and
 * stores the result, which one later poll collects, removing the request.
 */
#include "auth/device_auth.h"

#include "auth/auth_key.h"
#include "auth/identity.h"
#include "auth/service.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"

namespace velnor::auth {

const Error ErrDeviceAuthLimit("too many pending device requests");

namespace {

// Enough draws that a collision with one of 10,000 open codes out of
// 3.3e9 is never the reason a request fails.
constexpr int kCodeDraws = 16;

// A uniform integer below n (n <= 256) from the secure random source.
Result<unsigned> UniformBelow(unsigned n) {
  // Bytes at or above the largest multiple of n are drawn again, since a plain remainder would
  // favour small values. For n = 24 the limit is 256 - 16 = 240, so each result comes from exactly
  // 10 byte values; for n = 10 it is 250. n must not be 0.
  const unsigned limit = 256 - (256 % n);
  for (;;) {
    auto b = core::RandomBytes(1);
    if (!b) return Fail(b.error());
    unsigned v = static_cast<unsigned char>((*b)[0]);
    if (v < limit) return v % n;
  }
}

}  // namespace

// 32 random bytes become 64 hex digits. Whoever presents this code to the poll handler receives
// the enrolment, so it has to be unguessable, unlike the short user code.
Result<std::string> GenerateDeviceCode() {
  auto raw = core::RandomBytes(32);
  if (!raw) return Fail(raw.error());
  return HexEncode(*raw);
}

Result<std::string> GenerateUserCode() {
  static constexpr std::string_view kLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    VELNOR_ASSIGN_OR_RETURN(unsigned v, UniformBelow(static_cast<unsigned>(kLetters.size())));
    out.push_back(kLetters[v]);
  }
  out.push_back('-');
  for (int i = 0; i < 4; ++i) {
    VELNOR_ASSIGN_OR_RETURN(unsigned v, UniformBelow(10));
    out.push_back(static_cast<char>('0' + v));
  }
  return out;
}

// ------------------------------------------------------------------ store

void DeviceAuthStore::RemoveLocked(const std::string& device_code) {
  // The caller must hold mu_. An unknown code is ignored, so removing twice does not lower the
  // client's count twice.
  auto it = requests_.find(device_code);
  if (it == requests_.end()) return;
  std::shared_ptr<DeviceAuthRequest> req = it->second;
  // Callers pass it->first, so device_code may refer to the very key erased here and must not be
  // read after this line. The req pointer taken above keeps the request alive for the two other
  // indexes.
  requests_.erase(it);
  auto u = by_user_.find(AsciiUpper(req->user_code));
  if (u != by_user_.end() && u->second == req) by_user_.erase(u);
  auto c = per_client_.find(req->client);
  // A count that reaches zero is dropped, so per_client_ holds entries only for clients with
  // stored requests and does not grow with every client ever seen.
  if (c != per_client_.end() && --c->second == 0) per_client_.erase(c);
}

Result<DeviceAuthRequest> DeviceAuthStore::CreateRequest(std::string_view node_name, std::string_view e2e_public_key,
                                                         std::string_view os, std::string_view env,
                                                         std::string_view client) {
  std::lock_guard lock(mu_);
  Time now = clock_->Now().UTC();
  // Expired requests still count until swept; sweep them now so a client
  // is never held back by requests that no longer exist.
  for (auto it = requests_.begin(); it != requests_.end();) {
    // RemoveLocked erases the element it points to, so the next position has to be taken first.
    auto next = std::next(it);
    if (now.After(it->second->expires_at)) RemoveLocked(it->first);
    it = next;
  }
  // Approved requests count as well until they are collected, dropped or expired. Both limits are
  // checked under the lock that also covers the insertion, so parallel calls cannot overshoot
  // them.
  if (requests_.size() >= kMaxOpenDeviceRequests) return Fail(ErrDeviceAuthLimit);
  auto pc = per_client_.find(client);
  if (pc != per_client_.end() && pc->second >= kMaxOpenDeviceRequestsPerClient) return Fail(ErrDeviceAuthLimit);
  // A code an open request holds is drawn again: replacing that request
  // would let an operator approve another device than the one in front.
  for (int i = 0;; ++i) {
    // Only a collision leads to another pass, and each pass draws both codes afresh. A failing
    // random source returns its error at once instead of using up the draws.
    if (i >= kCodeDraws) return Fail("user code space exhausted");
    auto device_code = GenerateDeviceCode();
    if (!device_code) return Fail(device_code.error());
    auto user_code = user_codes_();
    if (!user_code) return Fail(user_code.error());
    if (requests_.contains(*device_code) || by_user_.contains(AsciiUpper(*user_code))) continue;
    auto req = std::make_shared<DeviceAuthRequest>();
    req->device_code = std::move(*device_code);
    req->user_code = std::move(*user_code);
    req->expires_at = now.Add(kDeviceCodeTTL);
    req->node_name = std::string(node_name);
    req->e2e_public_key = std::string(e2e_public_key);
    req->os = std::string(os);
    req->env = std::string(env);
    req->client = std::string(client);
    // The two indexes and the client count change together here and are undone together in
    // RemoveLocked; a new index has to be added in both places.
    requests_[req->device_code] = req;
    by_user_[AsciiUpper(req->user_code)] = req;
    ++per_client_[req->client];
    // Callers get a copy, so they can read it without the lock and do not see later changes.
    return *req;
  }
}

std::optional<DeviceAuthRequest> DeviceAuthStore::GetByDeviceCode(std::string_view device_code) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(device_code);
  if (it == requests_.end()) return std::nullopt;
  // The comparison is strict: a request is still found at the exact instant of expires_at and
  // removed by the first lookup after it.
  if (clock_->Now().After(it->second->expires_at)) {
    RemoveLocked(it->first);
    return std::nullopt;
  }
  return *it->second;
}

std::optional<DeviceAuthRequest> DeviceAuthStore::GetByUserCode(std::string_view user_code) {
  std::lock_guard lock(mu_);
  // Codes are indexed in upper case, so "abcd-1234" finds "ABCD-1234". The hyphen is part of the
  // key and has to be given.
  auto it = by_user_.find(AsciiUpper(user_code));
  if (it == by_user_.end()) return std::nullopt;
  if (clock_->Now().After(it->second->expires_at)) {
    RemoveLocked(it->second->device_code);
    return std::nullopt;
  }
  return *it->second;
}

std::pair<DeviceAuthRequest, DeviceApprovalState> DeviceAuthStore::BeginApproval(std::string_view user_code,
                                                                                 std::string_view approver) {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(AsciiUpper(user_code));
  if (it == by_user_.end()) return {{}, DeviceApprovalState::kNotFound};
  std::shared_ptr<DeviceAuthRequest> req = it->second;
  Time now = clock_->Now().UTC();
  // Expiry is judged before approval, so an approved request past its time also reports kExpired.
  // It is removed here, and the next attempt with the code gets kNotFound.
  if (now.After(req->expires_at)) {
    RemoveLocked(req->device_code);
    return {{}, DeviceApprovalState::kExpired};
  }
  if (req->approved) return {{}, DeviceApprovalState::kAlreadyApproved};
  // Setting the flag under the lock is the claim: of two operators approving at once, one gets kOK
  // and the other kAlreadyApproved, so the device is enrolled once. The winner must follow up with
  // SetEnrollmentResult, CancelApproval or Consume.
  req->approved = true;
  req->approved_by = std::string(approver);
  req->approved_at = now;
  return {*req, DeviceApprovalState::kOK};
}

void DeviceAuthStore::CancelApproval(std::string_view device_code) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(device_code);
  if (it == requests_.end()) return;
  // Makes the request approvable and listed by Pending again, with its original expiry. The
  // request may have expired and been removed during the enrolment, hence the silent return above.
  it->second->approved = false;
  it->second->approved_by.clear();
  it->second->approved_at = Time();
}

void DeviceAuthStore::SetEnrollmentResult(std::string_view device_code, DeviceAuthEnrollment enrollment) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(device_code);
  if (it == requests_.end()) return;
  // The result is held as const because copies of the request returned by the getters share it
  // through the pointer. If the request is already gone, the result is dropped and the request is
  // not recreated.
  it->second->enrollment = std::make_shared<const DeviceAuthEnrollment>(std::move(enrollment));
}

std::optional<DeviceAuthEnrollment> DeviceAuthStore::ConsumeIfReady(std::string_view device_code) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(device_code);
  if (it == requests_.end()) return std::nullopt;
  if (clock_->Now().After(it->second->expires_at)) {
    RemoveLocked(it->first);
    return std::nullopt;
  }
  // Both conditions are needed: while the enrolment is running, approved is already true but there
  // is no result yet, and the device has to keep waiting.
  if (!it->second->approved || !it->second->enrollment) return std::nullopt;
  // The copy must come before RemoveLocked, which can free the request. Reading and removing under
  // one lock gives the result to one poll only, even when two arrive together.
  DeviceAuthEnrollment out = *it->second->enrollment;
  RemoveLocked(it->first);
  return out;
}

void DeviceAuthStore::Consume(std::string_view device_code) {
  std::lock_guard lock(mu_);
  RemoveLocked(std::string(device_code));
}

void DeviceAuthStore::Cleanup() {
  std::lock_guard lock(mu_);
  Time now = clock_->Now();
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto next = std::next(it);
    if (now.After(it->second->expires_at)) RemoveLocked(it->first);
    it = next;
  }
}

std::vector<DeviceAuthRequest> DeviceAuthStore::Pending() {
  std::lock_guard lock(mu_);
  std::vector<DeviceAuthRequest> out;
  Time now = clock_->Now();
  for (const auto& [code, req] : requests_) {
    // Expired requests are filtered here as well, so the list is right even when no Cleanup ran
    // before it. Approved ones are left out because they no longer wait for an operator.
    if (!req->approved && req->expires_at.After(now)) out.push_back(*req);
  }
  return out;
}

size_t DeviceAuthStore::Size() {
  std::lock_guard lock(mu_);
  // Counts approved requests and expired ones not yet swept, just as the overall limit does.
  return requests_.size();
}

// --------------------------------------------------------------- handlers

namespace {

struct DeviceRequestBody {
  std::string node_name;
  std::string e2e_public_key;
  std::string os;
  std::string env;
};
VELNOR_JSON(DeviceRequestBody, F("node_name", &DeviceRequestBody::node_name),
            F("e2e_public_key", &DeviceRequestBody::e2e_public_key), F("os", &DeviceRequestBody::os),
            F("env", &DeviceRequestBody::env))

struct DeviceRequestResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;
};
VELNOR_JSON(DeviceRequestResponse, F("device_code", &DeviceRequestResponse::device_code),
            F("user_code", &DeviceRequestResponse::user_code),
            F("verification_uri", &DeviceRequestResponse::verification_uri),
            F("verification_uri_complete", &DeviceRequestResponse::verification_uri_complete),
            F("expires_in", &DeviceRequestResponse::expires_in), F("interval", &DeviceRequestResponse::interval))

struct PollBody {
  std::string device_code;
};
VELNOR_JSON(PollBody, F("device_code", &PollBody::device_code))

struct ApproveBody {
  std::string user_code;
  std::string auth_key;
};
VELNOR_JSON(ApproveBody, F("user_code", &ApproveBody::user_code), F("auth_key", &ApproveBody::auth_key))

struct ApproveResponse {
  bool ok = true;
  std::string node_id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;
};
VELNOR_JSON(ApproveResponse, F("ok", &ApproveResponse::ok), F("node_id", &ApproveResponse::node_id),
            F("name", &ApproveResponse::name), F("mesh_ip", &ApproveResponse::mesh_ip),
            F("mesh_ipv6", &ApproveResponse::mesh_ipv6, kOmitEmpty))

struct PendingItem {
  std::string user_code;
  std::string node_name;
  Time expires_at;
};
VELNOR_JSON(PendingItem, F("user_code", &PendingItem::user_code), F("node_name", &PendingItem::node_name),
            F("expires_at", &PendingItem::expires_at))

template <typename T>
bool DecodeBody(core::http::Request& r, T& out) {
  auto raw = core::http::ReadAll(r.body.get(), kMaxDeviceBodyBytes);
  return raw && json::Decode(*raw, out);
}

template <typename T>
void WriteJSON(core::http::ResponseWriter& w, int status, const T& v) {
  auto text = json::Encode(v);
  // If encoding fails, the body falls back to an empty object and the status stays as given, so
  // the client still receives valid JSON.
  core::http::WriteJSONText(w, status, text ? *text : "{}");
}

}  // namespace

void DeviceAuthHandlers::HandleDeviceRequest(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") return w.WriteHeader(405);
  DeviceRequestBody body;
  if (!DecodeBody(r, body)) return SendError(w, 400, "invalid json");
  // These texts stay in memory until the request ends, so their length is bounded in bytes before
  // anything is stored.
  if (body.node_name.size() > kMaxDeviceNodeNameBytes) return SendError(w, 400, "node_name too long");
  if (body.e2e_public_key.size() > kMaxDevicePublicKeyBytes) return SendError(w, 400, "e2e_public_key too long");
  if (body.os.size() > kMaxDevicePlatformBytes) return SendError(w, 400, "os too long");
  if (body.env.size() > kMaxDevicePlatformBytes) return SendError(w, 400, "env too long");
  if (body.node_name.empty()) body.node_name = "node";
  auto req = service_->device_auth().CreateRequest(body.node_name, body.e2e_public_key, body.os, body.env,
                                                   ClientKey(r));
  if (!req) {
    // Only the two request limits answer 429 with a time to retry; a failed random source or
    // exhausted code draws give 500.
    if (req.error().Is(ErrDeviceAuthLimit)) {
      w.header().Set("Retry-After", "60");
      return SendError(w, 429, ErrDeviceAuthLimit.message());
    }
    return SendError(w, 500, "device auth failed");
  }
  DeviceRequestResponse resp;
  resp.device_code = req->device_code;
  resp.user_code = req->user_code;
  // Both addresses are paths without a host, so the device has to resolve them against the
  // coordinator it called.
  resp.verification_uri = "/auth/device";
  resp.verification_uri_complete = "/auth/device?code=" + req->user_code;
  // Measured from a new clock reading, so it can be slightly below the full lifetime.
  resp.expires_in = req->expires_at.Sub(service_->clock().Now()).WholeSeconds();
  resp.interval = req->interval;
  WriteJSON(w, 200, resp);
}

void DeviceAuthHandlers::HandleDevicePoll(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") return w.WriteHeader(405);
  PollBody body;
  if (!DecodeBody(r, body)) return SendError(w, 400, "invalid json");
  DeviceAuthStore& store = service_->device_auth();
  // ConsumeIfReady returns nothing both for a missing request and for a waiting one, so this
  // lookup tells them apart. A device that polls again after collecting its result gets
  // expired_token too.
  if (!store.GetByDeviceCode(body.device_code)) return SendError(w, 400, "expired_token");
  if (auto enrollment = store.ConsumeIfReady(body.device_code)) return WriteJSON(w, 200, *enrollment);
  // Waiting is answered with status 200, so the device must read the body to tell it from success.
  // A request that ends between the two calls also lands here, and the next poll reports
  // expired_token.
  SendError(w, 200, "authorization_pending");
}

void DeviceAuthHandlers::HandleDeviceApprove(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") return w.WriteHeader(405);
  ApproveBody body;
  if (!DecodeBody(r, body)) return SendError(w, 400, "invalid json");
  if (body.user_code.empty()) return SendError(w, 400, "user_code is required");
  Logger* log = service_->logger();
  AuthKeyMinter* minter = service_->auth_key_minter.get();
  std::optional<MintedAuthKey> key;
  // Without a minter no key is asked for and enroll receives an empty one. With a minter the key
  // is checked before the request is claimed, so a bad key leaves the request open for another
  // try.
  if (minter != nullptr) {
    if (body.auth_key.empty()) return SendError(w, 400, "auth_key is required");
    auto valid = minter->ValidateAuthKey(body.auth_key);
    if (!valid) {
      if (log != nullptr) {
        log->Warn("device_approve_authkey_invalid", {{"user_code", body.user_code}, {"error", valid.error()}});
      }
      return MapAuthKeyError(w, &valid.error());
    }
    key = *valid;
  }
  std::string actor = SessionUserID(r);
  if (actor.empty()) actor = "system";
  DeviceAuthStore& store = service_->device_auth();
  // From here the request is claimed, and each exit has to release, remove or complete it.
  // Otherwise it would stay approved without a result, and the device would be told to wait until
  // the request expires.
  auto [req, state] = store.BeginApproval(body.user_code, actor);
  if (state == DeviceApprovalState::kNotFound || state == DeviceApprovalState::kExpired) {
    return SendError(w, 404, "invalid or expired code");
  }
  if (state == DeviceApprovalState::kAlreadyApproved) return SendError(w, 409, "device request already approved");
  if (!service_->enroll) {
    store.Consume(req.device_code);
    return SendError(w, 500, "enrollment not configured");
  }
  // Runs without the store's mutex, so a slow enrolment does not hold up other devices; polls for
  // this one still answer pending. req is a copy and stays valid even if the stored request is
  // removed.
  auto result = service_->enroll(req.node_name, req.e2e_public_key, req.os, req.env,
                                 key ? std::string_view(body.auth_key) : "");
  if (!result && key && types::AsAuthKeyError(result.error())) {
    // Another approval spent the key meanwhile: nothing was made, and this
    // request may be approved again with another key.
    if (log != nullptr) {
      log->Warn("device_approve_authkey_consume_failed",
                {{"user_code", body.user_code}, {"key_id", key->key}, {"error", result.error()}});
    }
    store.CancelApproval(req.device_code);
    return MapAuthKeyError(w, &result.error());
  }
  if (!result) {
    if (log != nullptr) log->Info("device_enroll_failed", {{"user_code", body.user_code}, {"actor", actor}});
    // Other failures end the request: the device's next poll gets expired_token and it has to
    // start over with new codes.
    store.Consume(req.device_code);
    return SendError(w, 400, "enrollment failed");
  }
  // Called before the result is stored, so the call has returned by the time a poll can collect
  // the enrolment.
  if (service_->add_peer_to_all_group) service_->add_peer_to_all_group(result->node_id);
  // The values are matched to fields by position and are all strings, so swapping two would still
  // compile. Their order must follow the declaration of DeviceAuthEnrollment.
  DeviceAuthEnrollment e{result->node_id,      result->node_name, result->mesh_ip,
                         result->mesh_ipv6,    result->dns_name,  result->token,
                         result->mesh_ca_cert, result->mesh_ca_cert_prev, result->mesh_cert,
                         result->mesh_key,     service_->sshca_pubkey ? service_->sshca_pubkey() : std::string()};
  store.SetEnrollmentResult(req.device_code, std::move(e));
  if (service_->add_event) {
    service_->add_event("node.enrolled", "info", actor, result->node_id, result->node_name + " (device auth)");
  }
  if (log != nullptr) {
    // The log names the key by its id; the key text the operator sent is not written.
    if (key) {
      log->Info("device_enroll_success", {{"node_id", result->node_id},
                                          {"node_name", result->node_name},
                                          {"actor", actor},
                                          {"auth_key_id", key->key}});
    } else {
      log->Info("device_enroll_success",
                {{"node_id", result->node_id}, {"node_name", result->node_name}, {"actor", actor}});
    }
  }
  // The operator's answer leaves out the node token and mesh key, which go to the device through
  // its poll.
  WriteJSON(w, 200, ApproveResponse{true, result->node_id, result->node_name, result->mesh_ip, result->mesh_ipv6});
}

void DeviceAuthHandlers::HandleDevicePending(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "GET") return w.WriteHeader(405);
  DeviceAuthStore& store = service_->device_auth();
  store.Cleanup();
  auto items = json::List<PendingItem>::Empty();
  for (const DeviceAuthRequest& req : store.Pending()) {
    // The device code is left out of the list, since it alone is enough to collect the enrolment.
    items.push_back(PendingItem{req.user_code, req.node_name, req.expires_at.UTC()});
  }
  WriteJSON(w, 200, items);
}

}  // namespace velnor::auth
