// The ingress settings: how ingress agents serve traffic, read from the
// "VELNOR_INGRESS_" environment variables. The coordinator carries them in
// the ingress configuration document and acts only on the public addresses
// (the wildcard DNS test of publishing domains).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "types/ip.h"

namespace velnor::ingress {

// Reads one environment variable: nullopt when it is not set. Must be safe
// to call from any thread (the process environment, or a test's map).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read at each call.
EnvLookup ProcessEnv();

// A network prefix with its host bits cleared.
struct NetPrefix {
  types::IP addr;
  int bits = 0;
  // "10.0.0.0/8", "fd00::/8".
  std::string String() const;
  friend bool operator==(const NetPrefix&, const NetPrefix&) = default;
};
// "address/length" (IPv4 lengths 0..32, IPv6 0..128), nothing trimmed;
// nullopt for anything else.
std::optional<NetPrefix> ParseNetPrefix(std::string_view text);

struct IngressConfig {
  Duration default_dial_timeout = Duration::Seconds(30);
  Duration default_response_header_timeout = Duration::Seconds(60);
  Duration default_idle_conn_timeout = Duration::Seconds(90);
  Duration max_dial_timeout = Duration::Seconds(120);
  Duration max_response_header_timeout = Duration::Seconds(120);
  int64_t default_max_request_body_size = 104857600;
  int64_t default_max_response_body_size = 0;
  bool http2_enabled = true;
  std::string acme_eab_kid;
  std::string acme_eab_hmac_key;
  std::vector<NetPrefix> trusted_proxies;
  bool proxy_protocol_enabled = false;
  std::vector<NetPrefix> proxy_protocol_allowed_cidrs;
  std::string acme_challenge_type = "tls-alpn-01";
  bool acme_staging = false;
  std::string acme_force_renew_token;
  Duration cert_watch_interval;
  std::string cert_file_path;
  std::string key_file_path;
  int64_t default_rate_limit_rps = 0;
  int64_t default_rate_limit_burst = 0;
  int64_t default_retry_attempts = 0;
  std::string health_check_path;
  Duration session_idle_timeout = Duration::Seconds(300);
  // One text per value that could not be used (which kept its default).
  std::vector<std::string> config_warnings;
  std::vector<std::string> public_addresses;
};

// The defaults, without warnings.
IngressConfig DefaultIngressConfig();

// The settings as env gives them now. Never fails: an absent or empty
// variable keeps its default, an unusable value keeps it too and adds a
// warning. Keeps no state; safe from any thread.
IngressConfig LoadIngressConfig(const EnvLookup& env);

// Logs each warning text the first time this process sees it (later
// repeats of the same text are dropped), through log. Thread-safe.
void LogIngressConfigWarningsOnce(const IngressConfig& cfg, const std::function<void(const std::string&)>& log);

}  // namespace velnor::ingress
