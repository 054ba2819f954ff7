// The settings of the mesh's programs: one Config record loaded from the
// environment and the command line, and the checks run on it before use.
//
// Each setting has a field here and one row in the settings table
// (config_settings.h) with its flag, environment key, type, default, help
// text and secrecy. The environment variable is "VELNOR_" + upper-cased
// service + "_" + key. Precedence: flag, environment, program default,
// built-in default. Every program's settings are carried; the coordinator
// acts on a few and only checks or carries the others.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace velnor::core {

inline constexpr int64_t kDefaultConfiguredMTU = 1433;
inline constexpr int64_t kMinConfiguredMTU = 576;
inline constexpr int64_t kMaxConfiguredMTU = 9000;

// Field order is part of the record's contract; comments name the flag.
struct Config {
  std::string listen_addr;                       // listen
  std::string stun_listen;                       // stun-listen; empty disables STUN
  std::string coordinator_url;                   // coordinator-url
  std::string enrollment_token;                  // token (secret)
  std::string api_token;                         // api-token (secret)
  std::string api_tokens;                        // api-tokens, comma list (secret)
  std::string auth_key;                          // auth-key (secret)
  std::string session_id;                        // session-id (secret)
  bool exit_node_intent = false;                 // exit-node
  std::string agent_runtime_mode;                // runtime-mode
  std::string agent_compatibility_report_path;   // compatibility-report
  std::string node_name;                         // name
  std::string node_kind;                         // node-kind, normalised: "core", "platform" or "peer"
  int64_t mtu = 0;                               // mtu
  std::string quic_listen_addr;                  // quic-listen
  std::string quic_public_addr;                  // quic-public-addr
  std::string agent_stun_servers;                // stun-servers
  std::string quic_peer_addr;                    // quic-peer
  std::string quic_peer_id;                      // quic-peer-id
  std::string tun_name;                          // tun
  std::string interface;                         // iface
  std::string peer_mac;                          // peer-mac
  int64_t queue_id = 0;                          // queue
  bool zero_copy = false;                        // zero-copy
  std::string xdp_acl_interface;                 // xdp-acl-iface
  std::string store_path;                        // store: the SQLite side-store file
  std::string db_url;                            // db-url; empty means no PostgreSQL (secret)
  std::string identity_path;                     // identity
  std::string mesh_ca_cert;                      // mesh-ca-cert
  std::string mesh_ca_key;                       // mesh-ca-key
  std::string ca_kek;                            // ca-kek: base64 of 32 bytes (secret)
  bool require_ca_kek = false;                   // require-ca-kek
  std::string mesh_cert;                         // mesh-cert
  std::string mesh_key;                          // mesh-key
  std::string tls_cert;                          // tls-cert
  std::string tls_key;                           // tls-key
  bool allow_insecure_http = false;              // insecure-http
  bool metrics_public = false;                   // metrics-public
  std::string metrics_allowed_ips;               // metrics-allowed-ips, comma list
  std::string trusted_proxies;                   // trusted-proxies, comma list of addresses and networks
  Duration bootstrap_token_ttl;                  // bootstrap-token-ttl
  std::string acme_domains;                      // acme-domains, comma list
  std::string acme_email;                        // acme-email
  std::string acme_cache_dir;                    // acme-cache
  std::string acme_http_addr;                    // acme-http-addr
  std::string management_https_listen;           // management-https-listen (deprecated)
  std::string management_http_redirect_listen;   // management-http-redirect-listen (deprecated)
  std::string management_public_host;            // management-public-host (deprecated)
  std::string relay_addrs;                       // relays, comma list
  std::string magic_dns_addr;                    // magic-dns-addr
  std::string magic_dns_domain;                  // magic-dns-domain
  int64_t magic_dns_ttl = 0;                     // magic-dns-ttl
  int64_t magic_dns_refresh = 0;                 // magic-dns-refresh
  bool magic_dns_ipv6 = false;                   // magic-dns-ipv6
  std::string magic_dns_upstreams;               // magic-dns-upstreams, comma list
  std::string magic_dns_doh_addr;                // magic-dns-doh-addr
  std::string firewall_mode;                     // firewall-mode
  bool auto_update_enabled = false;              // auto-update (on/off)
  std::string update_manifest_url;               // update-manifest-url
  bool trust_mesh_ca = false;                    // trust-mesh-ca (on/off)
  std::string trust_mesh_ca_users;               // trust-mesh-ca-users, comma list
  Duration firewall_poll;                        // firewall-poll
  std::string firewall_chain;                    // firewall-chain
  std::string firewall_state;                    // firewall-state-dir
  int64_t rate_limit_rpm = 0;                    // rate-limit-rpm
  int64_t rate_limit_burst = 0;                  // rate-limit-burst
  bool rate_limit_on = false;                    // rate-limit-enabled
  int64_t rate_limit_auth_rpm = 0;               // rate-limit-auth-rpm
  int64_t rate_limit_auth_burst = 0;             // rate-limit-auth-burst
  std::string waf_asn_db_path;                   // waf-asn-db
  std::string waf_country_db_path;               // waf-country-db
  bool remote_ssh_enabled = false;               // remote-ssh-enabled
  json::List<std::string> remote_ssh_allowed_users;  // remote-ssh-allowed-users
  bool remote_ssh_require_supervisor_approval = false;  // remote-ssh-require-supervisor-approval
  int64_t relay_rate_limit = 0;                  // rate-limit
  int64_t relay_rate_burst = 0;                  // rate-burst
  int64_t relay_max_conns = 0;                   // max-connections
  std::string relay_state_path;                  // relay-state
  std::string relay_reg_token;                   // relay-reg-token (secret)
  std::string relay_region;                      // relay-region
  std::string bootstrap_admin_email;             // bootstrap-admin-email
  std::string supervisor_approval_secret;        // supervisor-approval-secret (secret)
};

// What Load reads besides its arguments. The defaults read the process.
struct LoadEnvironment {
  // An environment variable; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> lookup;
  // The host name (the agent's default node name); nullopt when unreadable.
  std::function<std::optional<std::string>()> hostname;
  // Receives the flag parser's message and flag list (standard error).
  std::function<void(std::string_view)> output;

  static LoadEnvironment Process();
};

// Builds the Config of program service ("coordinator", "agent", "relay",
// "ingress", "dashboard"; other names get only the unmarked defaults).
// default_listen is used when neither flag nor environment sets listen; args
// are the arguments after the program name. Environment values are parsed
// before the flags, so a bad one fails even when its flag is given.
// Errors: "parse <setting>: <cause>" for environment values, "parse flags:
// <cause>" (after writing the flag list; secrets' defaults are not shown),
// "listen address is empty".
Result<Config> Load(std::string_view service, std::string_view default_listen,
                    const std::vector<std::string>& args);
Result<Config> Load(std::string_view service, std::string_view default_listen,
                    const std::vector<std::string>& args, const LoadEnvironment& env);

// Checks cfg for program service. Returns Ok when every rule passes, else
// one error "configuration validation failed:\n  - <line>\n  - <line>..."
// with one line per failed rule, in rule order. Pure; thread-safe.
Status Validate(const Config& cfg, std::string_view service);

}  // namespace velnor::core
