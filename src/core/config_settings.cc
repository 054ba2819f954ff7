/*
 * Holds the table that ties each setting's flag, environment key, type, Config field, default and
 * help text together, and the functions that work out defaults which depend on the program. A row
 * may name such a function; it gets the Program, with the service name, the caller's listen
 * address and the environment lookups, and answers nullopt to let the row's own default stand.
 * Path defaults read the environment through the passed lookup, not from the process directly, so
 * a caller can replace it. The functions at the end give access to the rows, build a row's
 * environment variable name and normalise node kinds.
 */
#include "core/config_settings.h"

#include "base/filepath.h"
#include "base/strings.h"
#include "core/client_address.h"

namespace velnor::core {

namespace {

// The user's configuration directory as Go's os.UserConfigDir finds it.
std::optional<std::string> UserConfigDir(const LoadEnvironment& env) {
  // An unset variable and an empty one are treated alike: both become "" here and lead on to HOME.
  // lookup is called without a test, so the LoadEnvironment must have it set.
  std::string dir = env.lookup("XDG_CONFIG_HOME").value_or("");
  if (dir.empty()) {
    // HOME=/home/op gives /home/op/.config. HOME is read only when XDG_CONFIG_HOME has no text.
    std::string home = env.lookup("HOME").value_or("");
    // With neither variable there is no configuration directory, as can happen for a service
    // started with a bare environment. DefaultPath then uses its relative name.
    if (home.empty()) return std::nullopt;
    dir = home + "/.config";
  } else if (dir[0] != '/') {
    // A relative XDG_CONFIG_HOME is refused and not replaced by HOME: with XDG_CONFIG_HOME=conf
    // and HOME=/root the answer is nullopt, not /root/.config.
    return std::nullopt;
  }
  return dir;
}

// A file in the user's configuration directory, or bare (relative to the
// working directory) without one.
std::string DefaultPath(const LoadEnvironment& env, std::string_view file, std::string_view bare) {
  auto dir = UserConfigDir(env);
  // UserConfigDir returns either nullopt or a text that is not empty, so the second test is only a
  // further guard. bare is a separate argument because no "velnor" directory surrounds the file in
  // this case; the callers therefore pass a name that carries the prefix itself, such as
  // velnor_acme for acme.
  if (!dir || dir->empty()) return std::string(bare);
  // XDG_CONFIG_HOME=/srv/conf and file "acme" give /srv/conf/velnor/acme. Only the text is built
  // here; the directory is neither created nor checked for existence.
  return filepath::Join({*dir, "velnor", file});
}

// The file has the same name in both places, since it already carries the prefix. IdentityPath
// takes the directory of this path for the ingress too, so a change of directory here moves the
// default identity file of both programs.
std::string DefaultIdentityPath(const LoadEnvironment& env) {
  return DefaultPath(env, "velnor_agent_identity.json", "velnor_agent_identity.json");
}

// Program defaults: nullopt where the row's own default holds.
using Defaulted = std::optional<std::string>;

// Answers with a value for each program, so the empty default in the listen row is not what a
// program ends up with. An empty default_listen is passed on as it is, and Load reports it as
// "listen address is empty" when neither flag nor environment supplies one.
Defaulted CallerListen(const Program& p) { return std::string(p.default_listen); }
Defaulted AgentHostName(const Program& p) {
  // Service names are compared exactly, case included, here and in the functions below. A name
  // such as "Agent" would miss the agent's defaults, although EnvironmentVariable would still
  // build the agent's variable names for it.
  if (p.service != "agent") return std::nullopt;
  // hostname may be left unset in a LoadEnvironment, and calling an empty std::function throws,
  // hence the test. An agent whose host name can't be read gets an empty node name, not an error
  // at this point.
  return p.env.hostname ? p.env.hostname().value_or("") : "";
}
// The ingress defaults to "platform"; the other programs keep the row's "peer". The text is
// already in the form NormalizeNodeKind returns, so normalising it changes nothing. One arm is
// written as Defaulted because a plain string literal and nullopt have no common type.
Defaulted IngressPlatform(const Program& p) { return p.service == "ingress" ? Defaulted("platform") : std::nullopt; }
// Has an answer for each service name, so the row's empty default is not used. The coordinator and
// the ingress have files of their own; any other name, relay and dashboard included, gets the
// agent's path.
Defaulted IdentityPath(const Program& p) {
  // A fixed path: unlike the other identity defaults, it doesn't change with HOME or
  // XDG_CONFIG_HOME, so it is the same whichever user starts the coordinator.
  if (p.service == "coordinator") return "/var/lib/velnor/coordinator/remote_ssh_mesh_identity.json";
  if (p.service == "ingress") {
    // Puts the ingress file beside the agent's by swapping the last path element: with HOME=/root,
    // /root/.config/velnor/velnor_agent_identity.json leads to
    // /root/.config/velnor/ingress_identity.json. The separate name keeps an agent and an ingress
    // run by the same user from sharing one identity file.
    return filepath::Join({filepath::Dir(DefaultIdentityPath(p.env)), "ingress_identity.json"});
  }
  return DefaultIdentityPath(p.env);
}
Defaulted CoordinatorStorePath(const Program& p) {
  // The other programs keep the row's empty path.
  if (p.service != "coordinator") return std::nullopt;
  // HOME=/root gives /root/.config/velnor/coordinator_store.json. Without a configuration
  // directory the file is velnor_coordinator_store.json in the working directory, so starting the
  // coordinator from another directory then means another store.
  return DefaultPath(p.env, "coordinator_store.json", "velnor_coordinator_store.json");
}
// Has no service test, so each program is given a cache path, whether or not it has ACME domains
// set. With HOME=/root it is /root/.config/velnor/acme.
Defaulted ACMECachePath(const Program& p) { return DefaultPath(p.env, "acme", "velnor_acme"); }
Defaulted QUICListen(const Program& p) {
  if (p.service == "agent") return "0.0.0.0:4242";
  if (p.service == "relay") return "0.0.0.0:4243";
  // Leaves the coordinator, the ingress, the dashboard and unknown names with the row's empty
  // address.
  return std::nullopt;
}
// Makes one default function per text, with the same signature as the functions above, so that a
// row can name it directly. A string literal can't be a template argument of type const char*; it
// takes the address of an object with static storage, which is why the texts are named arrays.
template <const char* kValue>
Defaulted ForAgent(const Program& p) {
  // The answer is text even where the setting is typed, in keeping with the rows' own defaults
  // such as "1433" or "10s". Programs other than the agent fall back to the row.
  return p.service == "agent" ? Defaulted(kValue) : std::nullopt;
}
// This array and the five after it each serve as the ForAgent argument of one row. Turning one
// into a std::string_view, like kManagementRemoved, would no longer compile there.
constexpr char kAgentCompatibilityReport[] = "/var/lib/velnor/agent/install_compatibility.json";
// A loopback address, so the resolver answers only programs on the same host. 53 is the standard
// DNS port; on Linux, binding a port below 1024 normally takes root or the matching capability.
constexpr char kAgentMagicDNSAddr[] = "127.0.0.1:53";
constexpr char kAgentMagicDNSDomain[] = "velnor.mesh";
// The row's help says that an empty address disables the stub, so this default is what switches it
// on for an agent, while other programs keep the empty one. It has to stay a loopback address, as
// the same help text demands.
constexpr char kAgentDoHAddr[] = "127.0.0.1:8853";
// Turns remote-ssh-enabled on for an agent, where the row itself says "false". Changing only the
// row's default would therefore leave agents as they are.
constexpr char kTrue[] = "true";
// Stands for the regular users without root, which has to be listed by name. Its row is the only
// one with blank_env_takes_program_default set, so look at that mark as well when changing how an
// agent's allowed users are chosen.
constexpr char kAllUsers[] = "*";

// Shared by the three management-* rows. Their flags stay defined because FlagSet::Parse rejects
// an unknown flag: without the rows, an old command line that still has one of them would fail
// with "flag provided but not defined".
constexpr std::string_view kManagementRemoved =
    "deprecated: dashboard native management gateway was removed; use velnor-ingress";

using T = SettingType;
using C = Config;

// Texts first (their environment values cannot fail), in field order; then
// the typed settings in the order their environment values are parsed.
const Setting kSettings[] = {
    {.flag = "listen", .env_key = "LISTEN", .type = T::kText, .field = &C::listen_addr, .def = "",
     .help = "host:port of the HTTP listener", .program_default = CallerListen},
    {.flag = "stun-listen", .env_key = "STUN_LISTEN", .type = T::kText, .field = &C::stun_listen, .def = "",
     .help = "UDP listen address of the STUN responder (e.g. 0.0.0.0:3478); empty disables it"},
    {.flag = "coordinator-url", .env_key = "COORDINATOR_URL", .type = T::kText, .field = &C::coordinator_url,
     .def = "", .help = "base URL of the coordinator, for the programs that call it"},
    {.flag = "token", .env_key = "TOKEN", .type = T::kText, .field = &C::enrollment_token, .def = "",
     .help = "enrollment token of an agent", .secret = true},
    {.flag = "api-token", .env_key = "API_TOKEN", .type = T::kText, .field = &C::api_token, .def = "",
     .help = "primary static API token", .secret = true},
    {.flag = "api-tokens", .env_key = "API_TOKENS", .type = T::kText, .field = &C::api_tokens, .def = "",
     .help = "further static API tokens, comma-separated (each optionally scoped: scope+scope:token)",
     .secret = true},
    {.flag = "bootstrap-admin-email", .env_key = "BOOTSTRAP_ADMIN_EMAIL", .type = T::kText,
     .field = &C::bootstrap_admin_email, .def = "admin@velnor.local",
     .help = "e-mail of the administrator account the bootstrap token is prepared for"},
    {.flag = "supervisor-approval-secret", .env_key = "SUPERVISOR_APPROVAL_SECRET", .type = T::kText,
     .field = &C::supervisor_approval_secret, .def = "",
     .help = "seed of the supervisor approval-token key when no API token is set; empty = a random one per start "
             "(approval tokens then end with the process)",
     .secret = true},
    {.flag = "auth-key", .env_key = "AUTH_KEY", .type = T::kText, .field = &C::auth_key, .def = "",
     .help = "one-time enrollment auth key (60s lifetime) for the second confirmation of /v1/enroll",
     .secret = true},
    {.flag = "session-id", .env_key = "SESSION_ID", .type = T::kText, .field = &C::session_id, .def = "",
     .help = "install session id reported to /v1/install/complete after a successful enrollment", .secret = true},
    {.flag = "runtime-mode", .env_key = "RUNTIME_MODE", .type = T::kText, .field = &C::agent_runtime_mode,
     .def = "", .help = "agent runtime mode: host"},
    {.flag = "compatibility-report", .env_key = "COMPATIBILITY_REPORT", .type = T::kText,
     .field = &C::agent_compatibility_report_path, .def = "", .help = "path to installer compatibility report JSON",
     .program_default = ForAgent<kAgentCompatibilityReport>},
    {.flag = "name", .env_key = "NAME", .type = T::kText, .field = &C::node_name, .def = "",
     .help = "node name (an agent defaults to the host name)", .program_default = AgentHostName},
    {.flag = "node-kind", .env_key = "NODE_KIND", .type = T::kText, .field = &C::node_kind, .def = "peer",
     .help = "mesh node kind: peer or platform", .program_default = IngressPlatform,
     .normalize = NormalizeNodeKind},
    {.flag = "quic-listen", .env_key = "QUIC_LISTEN", .type = T::kText, .field = &C::quic_listen_addr, .def = "",
     .help = "QUIC listen address", .program_default = QUICListen},
    {.flag = "quic-public-addr", .env_key = "QUIC_PUBLIC_ADDR", .type = T::kText, .field = &C::quic_public_addr,
     .def = "", .help = "publicly reachable QUIC address"},
    {.flag = "stun-servers", .env_key = "STUN_SERVERS", .type = T::kText, .field = &C::agent_stun_servers,
     .def = "", .help = "comma-separated STUN servers for public address discovery; empty disables STUN"},
    {.flag = "quic-peer", .env_key = "QUIC_PEER", .type = T::kText, .field = &C::quic_peer_addr, .def = "",
     .help = "address of a static QUIC peer (static peer mode)"},
    {.flag = "quic-peer-id", .env_key = "QUIC_PEER_ID", .type = T::kText, .field = &C::quic_peer_id, .def = "",
     .help = "expected node ID of the static QUIC peer (required with -quic-peer)"},
    {.flag = "tun", .env_key = "TUN", .type = T::kText, .field = &C::tun_name, .def = "",
     .help = "tunnel interface name"},
    {.flag = "iface", .env_key = "IFACE", .type = T::kText, .field = &C::interface, .def = "",
     .help = "network interface"},
    {.flag = "peer-mac", .env_key = "PEER_MAC", .type = T::kText, .field = &C::peer_mac, .def = "",
     .help = "peer MAC address"},
    {.flag = "xdp-acl-iface", .env_key = "XDP_ACL_IFACE", .type = T::kText, .field = &C::xdp_acl_interface,
     .def = "", .help = "interface of the XDP access list"},
    {.flag = "store", .env_key = "STORE", .type = T::kText, .field = &C::store_path, .def = "",
     .help = "the SQLite side-store file", .program_default = CoordinatorStorePath},
    {.flag = "db-url", .env_key = "DB_URL", .type = T::kText, .field = &C::db_url, .def = "",
     .help = "PostgreSQL connection URL; empty = no PostgreSQL", .secret = true},
    {.flag = "identity", .env_key = "IDENTITY", .type = T::kText, .field = &C::identity_path, .def = "",
     .help = "this program's own mesh identity file", .program_default = IdentityPath},
    {.flag = "mesh-ca-cert", .env_key = "MESH_CA_CERT", .type = T::kText, .field = &C::mesh_ca_cert, .def = "",
     .help = "CA certificate file that HTTPS serving verifies client certificates against"},
    {.flag = "mesh-ca-key", .env_key = "MESH_CA_KEY", .type = T::kText, .field = &C::mesh_ca_key, .def = "",
     .help = "key file paired with -mesh-ca-cert"},
    {.flag = "ca-kek", .env_key = "CA_KEK", .type = T::kText, .field = &C::ca_kek, .def = "",
     .help = "Key Encryption Key for MeshCA (base64-encoded 32-byte key)", .secret = true},
    {.flag = "mesh-cert", .env_key = "MESH_CERT", .type = T::kText, .field = &C::mesh_cert, .def = "",
     .help = "this program's mesh certificate file"},
    {.flag = "mesh-key", .env_key = "MESH_KEY", .type = T::kText, .field = &C::mesh_key, .def = "",
     .help = "key file of -mesh-cert"},
    {.flag = "tls-cert", .env_key = "TLS_CERT", .type = T::kText, .field = &C::tls_cert, .def = "",
     .help = "HTTPS certificate file (with -tls-key)"},
    {.flag = "tls-key", .env_key = "TLS_KEY", .type = T::kText, .field = &C::tls_key, .def = "",
     .help = "HTTPS key file (with -tls-cert)"},
    {.flag = "metrics-allowed-ips", .env_key = "METRICS_ALLOWED_IPS", .type = T::kText,
     .field = &C::metrics_allowed_ips, .def = "", .help = "comma-separated list of IPs/CIDRs allowed to access /metrics"},
    {.flag = "trusted-proxies", .env_key = "TRUSTED_PROXIES", .type = T::kText, .field = &C::trusted_proxies,
     .def = http::kDefaultTrustedProxies,
     .help = "comma-separated IPs/CIDRs of the reverse proxies whose X-Forwarded-For is believed; empty = none"},
    {.flag = "acme-domains", .env_key = "ACME_DOMAINS", .type = T::kText, .field = &C::acme_domains, .def = "",
     .help = "comma-separated domains for automatic certificates"},
    {.flag = "acme-email", .env_key = "ACME_EMAIL", .type = T::kText, .field = &C::acme_email, .def = "",
     .help = "contact address of the ACME account; required with -acme-domains"},
    {.flag = "acme-cache", .env_key = "ACME_CACHE", .type = T::kText, .field = &C::acme_cache_dir, .def = "",
     .help = "certificate cache directory", .program_default = ACMECachePath},
    {.flag = "acme-http-addr", .env_key = "ACME_HTTP", .type = T::kText, .field = &C::acme_http_addr,
     .def = "0.0.0.0:80", .help = "listen address of the ACME HTTP-01 challenge listener"},
    {.flag = "management-https-listen", .env_key = "MANAGEMENT_HTTPS_LISTEN", .type = T::kText,
     .field = &C::management_https_listen, .def = "", .help = kManagementRemoved},
    {.flag = "management-http-redirect-listen", .env_key = "MANAGEMENT_HTTP_REDIRECT_LISTEN", .type = T::kText,
     .field = &C::management_http_redirect_listen, .def = "", .help = kManagementRemoved},
    {.flag = "management-public-host", .env_key = "MANAGEMENT_PUBLIC_HOST", .type = T::kText,
     .field = &C::management_public_host, .def = "", .help = kManagementRemoved},
    {.flag = "relays", .env_key = "RELAYS", .type = T::kText, .field = &C::relay_addrs, .def = "",
     .help = "comma-separated relay addresses"},
    {.flag = "magic-dns-addr", .env_key = "MAGIC_DNS_ADDR", .type = T::kText, .field = &C::magic_dns_addr,
     .def = "", .help = "listen address of the local mesh DNS resolver", .program_default = ForAgent<kAgentMagicDNSAddr>},
    {.flag = "magic-dns-domain", .env_key = "MAGIC_DNS_DOMAIN", .type = T::kText, .field = &C::magic_dns_domain,
     .def = "", .help = "mesh DNS domain", .program_default = ForAgent<kAgentMagicDNSDomain>},
    {.flag = "magic-dns-upstreams", .env_key = "MAGIC_DNS_UPSTREAMS", .type = T::kText,
     .field = &C::magic_dns_upstreams, .def = "",
     .help = "comma-separated explicit upstream DNS servers (host:port); empty = use /etc/resolv.conf hosts, "
             "fail-closed with REFUSED when none"},
    {.flag = "magic-dns-doh-addr", .env_key = "MAGIC_DNS_DOH_ADDR", .type = T::kText,
     .field = &C::magic_dns_doh_addr, .def = "",
     .help = "loopback-only local DoH stub listen address for managed browsers; empty disables",
     .program_default = ForAgent<kAgentDoHAddr>},
    {.flag = "firewall-mode", .env_key = "FIREWALL_MODE", .type = T::kText, .field = &C::firewall_mode,
     .def = "off", .help = "host firewall mode: off, iptables or nftables"},
    {.flag = "firewall-chain", .env_key = "FIREWALL_CHAIN", .type = T::kText, .field = &C::firewall_chain,
     .def = "VELNOR", .help = "firewall chain name"},
    {.flag = "firewall-state-dir", .env_key = "FIREWALL_STATE_DIR", .type = T::kText, .field = &C::firewall_state,
     .def = "/var/lib/velnor/firewall", .help = "firewall state directory"},
    {.flag = "waf-asn-db", .env_key = "WAF_ASN_DB", .type = T::kText, .field = &C::waf_asn_db_path, .def = "",
     .help = "path to MaxMind GeoLite2 ASN .mmdb file"},
    {.flag = "waf-country-db", .env_key = "WAF_COUNTRY_DB", .type = T::kText, .field = &C::waf_country_db_path,
     .def = "", .help = "path to MaxMind GeoLite2 Country .mmdb file"},
    {.flag = "remote-ssh-allowed-users", .env_key = "REMOTE_SSH_ALLOWED_USERS", .type = T::kList,
     .field = &C::remote_ssh_allowed_users, .def = "",
     .help = "comma-separated local OS users allowed for platform remote SSH; use * for non-root regular users and "
             "add root explicitly when needed",
     .program_default = ForAgent<kAllUsers>, .blank_env_takes_program_default = true},
    {.flag = "relay-state", .env_key = "RELAY_STATE", .type = T::kText, .field = &C::relay_state_path,
     .def = "/var/lib/velnor/relay.state", .help = "path to relay state file"},
    {.flag = "relay-reg-token", .env_key = "RELAY_TOKEN", .type = T::kText, .field = &C::relay_reg_token, .def = "",
     .help = "token for relay registration", .secret = true},
    {.flag = "relay-region", .env_key = "RELAY_REGION", .type = T::kText, .field = &C::relay_region, .def = "",
     .help = "region for this relay"},

    // Typed settings, in parse order.
    {.flag = "mtu", .env_key = "MTU", .type = T::kInteger, .field = &C::mtu, .def = "1433",
     .help = "tunnel MTU (576 to 9000)", .what = "mtu"},
    {.flag = "magic-dns-ttl", .env_key = "MAGIC_DNS_TTL", .type = T::kInteger, .field = &C::magic_dns_ttl,
     .def = "30", .help = "TTL of mesh DNS answers", .what = "magic dns ttl"},
    {.flag = "magic-dns-refresh", .env_key = "MAGIC_DNS_REFRESH", .type = T::kInteger,
     .field = &C::magic_dns_refresh, .def = "30", .help = "mesh DNS refresh interval", .what = "magic dns refresh"},
    {.flag = "magic-dns-ipv6", .env_key = "MAGIC_DNS_IPV6", .type = T::kBoolean, .field = &C::magic_dns_ipv6,
     .def = "false", .help = "advertise mesh IPv6 addresses through Magic DNS", .what = "magic dns ipv6"},
    {.flag = "firewall-poll", .env_key = "FIREWALL_POLL", .type = T::kDuration, .field = &C::firewall_poll,
     .def = "10s", .help = "firewall poll interval", .what = "firewall poll"},
    {.flag = "rate-limit-rpm", .env_key = "RATE_LIMIT_RPM", .type = T::kInteger, .field = &C::rate_limit_rpm,
     .def = "0", .help = "sustained per-IP request rate (RPM) for ingress rate limiter; 0 = package default (100)",
     .what = "rate limit rpm"},
    {.flag = "rate-limit-burst", .env_key = "RATE_LIMIT_BURST", .type = T::kInteger, .field = &C::rate_limit_burst,
     .def = "0", .help = "per-IP burst budget for ingress rate limiter; 0 = 2x RPM/min", .what = "rate limit burst"},
    {.flag = "rate-limit-enabled", .env_key = "RATE_LIMIT_ENABLED", .type = T::kSwitch, .field = &C::rate_limit_on,
     .def = "true", .help = "enable per-IP rate limiter at the ingress (default true)"},
    {.flag = "trust-mesh-ca", .env_key = "TRUST_MESH_CA", .type = T::kOnOff, .field = &C::trust_mesh_ca,
     .def = "true",
     .help = "install the mesh CA into OS + browser trust stores (default true; VELNOR_AGENT_TRUST_MESH_CA=off to "
             "disable)",
     .what = "trust mesh ca"},
    {.flag = "trust-mesh-ca-users", .env_key = "TRUST_USERS", .type = T::kText, .field = &C::trust_mesh_ca_users,
     .def = "", .help = "comma-separated usernames for browser trust install; empty = all local interactive users",
     .trim_env = true},
    {.flag = "auto-update", .env_key = "AUTO_UPDATE", .type = T::kOnOff, .field = &C::auto_update_enabled,
     .def = "true",
     .help = "allow dpkg-based self-update when the operator opts this peer in (default true; containers set "
             "VELNOR_AGENT_AUTO_UPDATE=off)",
     .what = "auto update"},
    {.flag = "update-manifest-url", .env_key = "UPDATE_MANIFEST_URL", .type = T::kText,
     .field = &C::update_manifest_url, .def = "https://releases.velnor.io/mesh/version.json",
     .help = "HTTPS address of the release manifest that the system update status compares the installed version "
             "with", .trim_env = true},
    {.flag = "rate-limit-auth-rpm", .env_key = "RATE_LIMIT_AUTH_RPM", .type = T::kInteger,
     .field = &C::rate_limit_auth_rpm, .def = "0",
     .help = "sustained per-IP request rate (RPM) for /v1/auth/* endpoints; 0 = package default (10)",
     .what = "auth rate limit rpm"},
    {.flag = "rate-limit-auth-burst", .env_key = "RATE_LIMIT_AUTH_BURST", .type = T::kInteger,
     .field = &C::rate_limit_auth_burst, .def = "0",
     .help = "per-IP burst budget for /v1/auth/* endpoints; clamped to >= 3 (default 3)",
     .what = "auth rate limit burst"},
    {.flag = "remote-ssh-enabled", .env_key = "REMOTE_SSH_ENABLED", .type = T::kBoolean,
     .field = &C::remote_ssh_enabled, .def = "false",
     .help = "enable audited platform-initiated remote SSH sessions on this agent", .what = "remote ssh enabled",
     .program_default = ForAgent<kTrue>},
    {.flag = "remote-ssh-require-supervisor-approval", .env_key = "REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL",
     .type = T::kBoolean, .field = &C::remote_ssh_require_supervisor_approval, .def = "true",
     .help = "require a supervisor PIN or approval token before starting a remote SSH session (default true; only "
             "the coordinator enforces this)",
     .what = "remote ssh require supervisor approval"},
    {.flag = "rate-limit", .env_key = "RATE_LIMIT", .type = T::kInteger, .field = &C::relay_rate_limit,
     .def = "1000", .help = "relay rate limit", .what = "rate limit"},
    {.flag = "rate-burst", .env_key = "RATE_BURST", .type = T::kInteger, .field = &C::relay_rate_burst,
     .def = "200", .help = "relay rate burst", .what = "rate burst"},
    {.flag = "max-connections", .env_key = "MAX_CONNECTIONS", .type = T::kInteger, .field = &C::relay_max_conns,
     .def = "10000", .help = "relay connection limit", .what = "max connections"},
    {.flag = "queue", .env_key = "QUEUE", .type = T::kInteger, .field = &C::queue_id, .def = "0",
     .help = "queue number", .what = "queue"},
    {.flag = "zero-copy", .env_key = "ZERO_COPY", .type = T::kBoolean, .field = &C::zero_copy, .def = "false",
     .help = "enable zero-copy", .what = "zero-copy"},
    {.flag = "insecure-http", .env_key = "INSECURE_HTTP", .type = T::kBoolean, .field = &C::allow_insecure_http,
     .def = "false", .help = "permit plain HTTP when neither ACME domains nor a certificate are configured",
     .what = "insecure http"},
    {.flag = "metrics-public", .env_key = "METRICS_PUBLIC", .type = T::kBoolean, .field = &C::metrics_public,
     .def = "false", .help = "serve /metrics to every client", .what = "metrics public"},
    {.flag = "exit-node", .env_key = "EXIT_NODE", .type = T::kBoolean, .field = &C::exit_node_intent,
     .def = "false", .help = "request exit-node provider role during enrollment", .what = "exit node intent"},
    {.flag = "require-ca-kek", .env_key = "REQUIRE_CA_KEK", .type = T::kBoolean, .field = &C::require_ca_kek,
     .def = "false", .help = "refuse to start while -ca-kek is empty (no plaintext CA keys on disk)",
     .what = "require ca kek"},
    {.flag = "bootstrap-token-ttl", .env_key = "BOOTSTRAP_TOKEN_TTL", .type = T::kDuration,
     .field = &C::bootstrap_token_ttl, .def = "24h", .help = "lifetime of the one-shot bootstrap token (at most 168h)",
     .what = "bootstrap token ttl"},
};

}  // namespace

// The span refers to static storage and stays valid for the whole run. A row's type has to suit
// its field: kText a string, kList a string list, kInteger an int64_t, kDuration a Duration, and
// kBoolean, kSwitch and kOnOff a bool. Keep the order of the typed rows, since their environment
// values are parsed in it; two text rows, trust-mesh-ca-users and update-manifest-url, stand among
// them.
std::span<const Setting> Settings() { return kSettings; }

// Takes the flag's name without hyphens and matches it exactly, so "mtu" finds a row and "-mtu" or
// "MTU" does not. The pointer leads into the table: it stays valid, and the caller must not free
// it.
const Setting* FindSetting(std::string_view flag) {
  // The first match wins. Flag names have to be unique anyway, because defining the same name
  // twice in one FlagSet throws.
  for (const Setting& s : kSettings) {
    if (s.flag == flag) return &s;
  }
  // An unknown name is not an error here; the caller has to test for null.
  return nullptr;
}

// The service is part of the name, so programs on one host can be set apart: mtu is
// VELNOR_AGENT_MTU for the agent and VELNOR_RELAY_MTU for the relay.
std::string EnvironmentVariable(std::string_view service, const Setting& setting) {
  // Uses the row's env_key and not the flag, because the two can differ: acme-http-addr has the
  // key ACME_HTTP, relay-reg-token has RELAY_TOKEN and trust-mesh-ca-users has TRUST_USERS. The
  // key is added unchanged, so a row must spell it in capitals.
  return "VELNOR_" + AsciiUpper(service) + "_" + std::string(setting.env_key);
}

// Maps any text to "core", "platform" or "peer" and can't fail. Each result maps to itself, so
// normalising a value twice does no harm.
std::string NormalizeNodeKind(std::string_view kind) {
  // Blanks around the text and letter case don't matter: " Platform " is read as "platform".
  std::string k = AsciiLower(TrimSpace(kind));
  if (k == "core") return "core";
  // "system" is a second spelling of "platform" and doesn't survive normalising, so code that
  // reads the result need not look for it.
  if (k == "platform" || k == "system") return "platform";
  // Everything else ends here without a message, the empty text and misspellings included:
  // "platfrom" becomes "peer". A new kind needs its own line above, or it would be turned into a
  // peer too.
  return "peer";
}

}  // namespace velnor::core
