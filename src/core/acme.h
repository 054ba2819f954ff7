// Automatic certificates from an ACME authority (RFC 8555) with HTTP-01
// and TLS-ALPN-01 (RFC 8737) challenges, for a fixed list of host names.
// Certificates and the account key are cached in a directory; certificates
// are obtained at start for every name and renewed before they expire.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "core/tls.h"

namespace velnor::core::acme {

inline constexpr std::string_view kLetsEncryptURL = "https://acme-v02.api.letsencrypt.org/directory";

struct ManagerOptions {
  std::vector<std::string> hostnames;  // the only names certificates are issued for
  std::string cache_dir;               // empty: nothing is cached
  std::string email;                   // contact; may be empty
  std::string directory_url = std::string(kLetsEncryptURL);
  // PEM file trusted (instead of the system store) for the authority's own
  // HTTPS; for test authorities.
  std::string extra_root_file;
  std::vector<std::string> challenges = {"tls-alpn-01", "http-01"};
  Duration renew_before = Duration::Hours(24 * 30);
  Duration check_interval = Duration::Hours(1);
  Duration retry_after_failure = Duration::Minutes(1);
  StructuredLogger* log = nullptr;
  const Clock* clock = &SystemClock();
};

// The certificate manager. Thread-safe.
class Manager {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager();  // stops the background task
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // nullptr when name is not listed (or, for an acme-tls/1 handshake, has
  // no pending challenge) or has no certificate yet.
  std::shared_ptr<const tls::CertifiedKey> GetCertificate(std::string_view name, bool acme_alpn);

  // Answers "/.well-known/acme-challenge/<token>" (403 with the policy
  // error for a host that is not listed, 404 for an unknown token) and hands
  // every other request to fallback.
  http::Handler HTTPHandler(http::Handler fallback);

  // Error "acme/autocert: host %q not configured in HostWhitelist" for a
  // name that is not listed.
  Status HostPolicy(std::string_view host) const;

  // Starts the task that loads, obtains and renews the certificates.
  void Start();
  // Loads from the cache or obtains every certificate that is missing or
  // due, now, on the calling thread.
  Status Refresh(const Context& ctx);

  struct Account;

 private:
  Status Obtain(const Context& ctx, const std::string& name);
  Result<std::shared_ptr<const tls::CertifiedKey>> LoadCached(const std::string& name);
  bool Due(const tls::CertifiedKey& ck) const;

  ManagerOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const tls::CertifiedKey>> certs_;
  std::map<std::string, std::string> http_tokens_;  // token -> key authorization
  std::map<std::string, std::shared_ptr<const tls::CertifiedKey>> alpn_certs_;
  std::unique_ptr<Account> account_;
  std::mutex obtain_mu_;
  CancelableContext stop_ = WithCancel(Context::Background());
  std::thread task_;
};

// Strips the port from a Host value ("h:443" -> "h", "[::1]:80" -> "::1").
std::string StripPort(std::string_view host);

// The challenge listener's handler for requests that are not challenges:
// GET and HEAD are redirected with 302 to https://<host without port><uri>;
// anything else gets 400 "Use HTTPS".
void RedirectToHTTPS(http::ResponseWriter& w, http::Request& r);

}  // namespace velnor::core::acme
