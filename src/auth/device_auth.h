// The device authorisation flow: a node without an enrolment credential
// asks for a pair of codes, shows the short user code to a person and
// polls with the long device code; an operator approves the user code
// with a one-time auth key, which enrols the node, and the device's next
// poll collects the enrolment exactly once.
//
// Everything lives in memory (DeviceAuthStore) and ends with the process
// or 10 minutes after creation. Because the request and poll endpoints take
// no credential, open requests are capped per client address and in total,
// their fields are bounded, and a new user code never replaces an open one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/callbacks.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/http.h"

namespace velnor::auth {

class AuthService;

inline constexpr Duration kDeviceCodeTTL = Duration::Minutes(10);
inline constexpr int64_t kDeviceCodePollSec = 5;
inline constexpr int64_t kMaxDeviceBodyBytes = 1 << 20;
// Bounds of the unauthenticated request.
inline constexpr size_t kMaxOpenDeviceRequests = 10000;
inline constexpr size_t kMaxOpenDeviceRequestsPerClient = 5;
inline constexpr size_t kMaxDeviceNodeNameBytes = 253;
inline constexpr size_t kMaxDevicePublicKeyBytes = 1024;
inline constexpr size_t kMaxDevicePlatformBytes = 64;  // "os" and "env"

// What the device collects.
struct DeviceAuthEnrollment {
  std::string id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string dns_name;
  std::string token;
  std::string mesh_ca_cert;
  std::string mesh_ca_cert_prev;
  std::string mesh_cert;
  std::string mesh_key;
  std::string sshca_pubkey;
};
VELNOR_JSON(DeviceAuthEnrollment, F("id", &DeviceAuthEnrollment::id), F("name", &DeviceAuthEnrollment::name),
            F("mesh_ip", &DeviceAuthEnrollment::mesh_ip),
            F("mesh_ipv6", &DeviceAuthEnrollment::mesh_ipv6, kOmitEmpty),
            F("dns_name", &DeviceAuthEnrollment::dns_name), F("token", &DeviceAuthEnrollment::token),
            F("mesh_ca_cert", &DeviceAuthEnrollment::mesh_ca_cert, kOmitEmpty),
            F("mesh_ca_cert_prev", &DeviceAuthEnrollment::mesh_ca_cert_prev, kOmitEmpty),
            F("mesh_cert", &DeviceAuthEnrollment::mesh_cert, kOmitEmpty),
            F("mesh_key", &DeviceAuthEnrollment::mesh_key, kOmitEmpty),
            F("sshca_pubkey", &DeviceAuthEnrollment::sshca_pubkey, kOmitEmpty))

struct DeviceAuthRequest {
  std::string device_code;  // 64 hex digits
  std::string user_code;    // "ABCD-1234"
  Time expires_at;
  int64_t interval = kDeviceCodePollSec;
  bool approved = false;
  std::string approved_by;
  Time approved_at;
  std::string node_name;
  std::string e2e_public_key;
  std::string os;
  std::string env;
  std::string client;  // the requesting client's address, for the cap
  std::shared_ptr<const DeviceAuthEnrollment> enrollment;
};

enum class DeviceApprovalState { kOK, kNotFound, kExpired, kAlreadyApproved };

// "too many pending device requests": a cap of CreateRequest was reached.
extern const Error ErrDeviceAuthLimit;

// 64 lower-case hex digits of 32 random bytes.
Result<std::string> GenerateDeviceCode();
// Four letters of A-Z without I and O, "-", four digits, each uniform.
Result<std::string> GenerateUserCode();

// The open requests, filed by device code and by upper-cased user code.
// Every operation holds the one mutex for its whole body and calls out to
// nothing. Thread-safe.
class DeviceAuthStore {
 public:
  using CodeSource = std::function<Result<std::string>()>;
  // user_codes draws user codes (empty: GenerateUserCode).
  explicit DeviceAuthStore(const Clock* clock = &SystemClock(), CodeSource user_codes = {})
      : clock_(clock), user_codes_(user_codes ? std::move(user_codes) : CodeSource(GenerateUserCode)) {}

  // A new request with fresh codes; a drawn code that an open request
  // holds is drawn again. Errors: ErrDeviceAuthLimit (client already holds
  // kMaxOpenDeviceRequestsPerClient open requests, or kMaxOpenDeviceRequests
  // are open), the random source's error, "user code space exhausted".
  Result<DeviceAuthRequest> CreateRequest(std::string_view node_name, std::string_view e2e_public_key,
                                          std::string_view os, std::string_view env, std::string_view client);
  // The open request; an expired one is removed and not found.
  std::optional<DeviceAuthRequest> GetByDeviceCode(std::string_view device_code);
  std::optional<DeviceAuthRequest> GetByUserCode(std::string_view user_code);
  // Approves the open, unapproved request of user_code: exactly one of
  // concurrent approvals gets kOK (and the request's copy).
  std::pair<DeviceAuthRequest, DeviceApprovalState> BeginApproval(std::string_view user_code,
                                                                  std::string_view approver);
  // Undoes an approval that could not stand: the request is open again.
  void CancelApproval(std::string_view device_code);
  void SetEnrollmentResult(std::string_view device_code, DeviceAuthEnrollment enrollment);
  // The enrollment of an approved request that has one; the request is
  // gone afterwards. nullopt otherwise (an expired request is removed).
  std::optional<DeviceAuthEnrollment> ConsumeIfReady(std::string_view device_code);
  void Consume(std::string_view device_code);
  // Removes every expired request.
  void Cleanup();
  // Copies of the unapproved, unexpired requests.
  std::vector<DeviceAuthRequest> Pending();
  size_t Size();

 private:
  void RemoveLocked(const std::string& device_code);

  const Clock* clock_;
  CodeSource user_codes_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DeviceAuthRequest>, std::less<>> requests_;
  std::map<std::string, std::shared_ptr<DeviceAuthRequest>, std::less<>> by_user_;
  std::map<std::string, size_t, std::less<>> per_client_;
};


// The four endpoints over the service's DeviceAuth store, enrolment
// function, group, event and SSH key callbacks and auth-key minter. An
// approval enrols the device, then spends the auth key; when the key was
// spent meanwhile (a racing approval with the same key), the node is
// removed again and the approval answered as the key's refusal, so one key
// enrols one node.
class DeviceAuthHandlers {
 public:
  explicit DeviceAuthHandlers(AuthService* service) : service_(service) {}
  void HandleDeviceRequest(core::http::ResponseWriter& w, core::http::Request& r);
  void HandleDevicePoll(core::http::ResponseWriter& w, core::http::Request& r);
  void HandleDeviceApprove(core::http::ResponseWriter& w, core::http::Request& r);
  void HandleDevicePending(core::http::ResponseWriter& w, core::http::Request& r);

 private:
  AuthService* service_;
};

}  // namespace velnor::auth
