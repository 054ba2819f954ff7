#include "core/config.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/strconv.h"
#include "base/strings.h"
#include "core/config_flags.h"
#include "core/config_list.h"

namespace velnor::core {

namespace {

// filepath.Clean for "/"-separated paths.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// The user's configuration directory as Go's os.UserConfigDir finds it.
std::optional<std::string> UserConfigDir(const LoadEnvironment& env) {
  std::string dir = env.lookup("XDG_CONFIG_HOME").value_or("");
  if (dir.empty()) {
    std::string home = env.lookup("HOME").value_or("");
    if (home.empty()) return std::nullopt;
    dir = home + "/.config";
  } else if (dir[0] != '/') {
    return std::nullopt;
  }
  return dir;
}

std::string DefaultPath(const LoadEnvironment& env, std::string_view file, std::string_view bare) {
  auto dir = UserConfigDir(env);
  if (!dir || dir->empty()) return std::string(bare);
  return JoinPath({*dir, "velnor", file});
}

std::string DefaultIdentityPath(const LoadEnvironment& env) {
  return DefaultPath(env, "velnor_agent_identity.json", "velnor_agent_identity.json");
}
std::string DefaultStorePath(const LoadEnvironment& env) {
  return DefaultPath(env, "coordinator_store.json", "velnor_coordinator_store.json");
}
std::string DefaultACMECachePath(const LoadEnvironment& env) { return DefaultPath(env, "acme", "velnor_acme"); }

std::string NormalizeNodeKind(std::string_view kind) {
  std::string k = AsciiLower(TrimSpace(kind));
  if (k == "core") return "core";
  if (k == "platform" || k == "system") return "platform";
  return "peer";
}

// Reads the environment of one service; unset and empty count as absent.
class Env {
 public:
  Env(const LoadEnvironment& env, std::string_view service)
      : env_(env), prefix_("VELNOR_" + AsciiUpper(service) + "_") {}

  std::optional<std::string> Get(std::string_view key) const {
    auto v = env_.lookup(prefix_ + std::string(key));
    if (!v || v->empty()) return std::nullopt;
    return v;
  }
  std::string Text(std::string_view key, std::string_view def) const {
    return Get(key).value_or(std::string(def));
  }

  Result<int64_t> Int(std::string_view key, int64_t def) const {
    auto v = Get(key);
    if (!v) return def;
    return ParseInt(*v, 10);
  }
  Result<bool> Bool(std::string_view key, bool def) const {
    auto v = Get(key);
    if (!v) return def;
    return ParseBool(*v);
  }
  Result<Duration> Dur(std::string_view key, Duration def) const {
    auto v = Get(key);
    if (!v) return def;
    return ParseDuration(*v);
  }
  // On/off words; blank means on.
  Result<bool> OnOff(std::string_view key, std::string_view what) const {
    const std::string raw = Get(key).value_or("");
    std::string_view v = TrimSpace(raw);
    if (v.empty()) return true;
    std::string lower = AsciiLower(v);
    if (lower == "off" || lower == "no" || lower == "false" || lower == "0") return false;
    if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") return true;
    return Fail(Errorf("parse {}: invalid value {} (want on/off/true/false/1/0/yes/no)", what, Quote(v)));
  }
  // Only the exact words false, 0 and no switch the limiter off.
  bool RateLimitSwitch(std::string_view key) const {
    auto v = Get(key);
    if (!v || TrimSpace(*v).empty()) return true;
    return !(*v == "false" || *v == "0" || *v == "no");
  }

 private:
  const LoadEnvironment& env_;
  std::string prefix_;
};

#define VELNOR_ENV_OR_FAIL(dst, expr, what)                          \
  do {                                                               \
    auto velnor_v_ = (expr);                                         \
    if (!velnor_v_) return Fail(Wrap(velnor_v_.error(), (what)));    \
    (dst) = *velnor_v_;                                              \
  } while (0)

// Steps 1 to 4: the defaults each flag starts from.
Result<Config> EnvironmentDefaults(std::string_view service, std::string_view default_listen,
                                   const LoadEnvironment& environment, std::string* ssh_users) {
  const Env env(environment, service);
  const bool agent = service == "agent";
  const bool coordinator = service == "coordinator";
  const bool ingress = service == "ingress";
  const bool relay = service == "relay";
  Config d;

  d.listen_addr = env.Text("LISTEN", default_listen);
  d.stun_listen = env.Text("STUN_LISTEN", "");
  d.coordinator_url = env.Text("COORDINATOR_URL", "");
  d.enrollment_token = env.Text("TOKEN", "");
  d.api_token = env.Text("API_TOKEN", "");
  d.api_tokens = env.Text("API_TOKENS", "");
  d.auth_key = env.Text("AUTH_KEY", "");
  d.session_id = env.Text("SESSION_ID", "");
  d.agent_runtime_mode = env.Text("RUNTIME_MODE", "");
  d.agent_compatibility_report_path =
      env.Text("COMPATIBILITY_REPORT", agent ? "/var/lib/velnor/agent/install_compatibility.json" : "");
  if (auto name = env.Get("NAME")) {
    d.node_name = *name;
  } else if (agent && environment.hostname) {
    d.node_name = environment.hostname().value_or("");
  }
  d.node_kind = env.Text("NODE_KIND", ingress ? "platform" : "peer");
  d.quic_listen_addr = env.Text("QUIC_LISTEN", agent ? "0.0.0.0:4242" : relay ? "0.0.0.0:4243" : "");
  d.quic_public_addr = env.Text("QUIC_PUBLIC_ADDR", "");
  d.agent_stun_servers = env.Text("STUN_SERVERS", "");
  d.quic_peer_addr = env.Text("QUIC_PEER", "");
  d.quic_peer_id = env.Text("QUIC_PEER_ID", "");
  d.tun_name = env.Text("TUN", "");
  d.interface = env.Text("IFACE", "");
  d.peer_mac = env.Text("PEER_MAC", "");
  d.xdp_acl_interface = env.Text("XDP_ACL_IFACE", "");
  if (auto store = env.Get("STORE")) {
    d.store_path = *store;
  } else if (coordinator) {
    d.store_path = DefaultStorePath(environment);
  }
  d.db_url = env.Text("DB_URL", "");
  if (auto identity = env.Get("IDENTITY")) {
    d.identity_path = *identity;
  } else if (coordinator) {
    d.identity_path = "/var/lib/velnor/coordinator/remote_ssh_mesh_identity.json";
  } else if (ingress) {
    d.identity_path = JoinPath({DirOf(DefaultIdentityPath(environment)), "ingress_identity.json"});
  } else {
    d.identity_path = DefaultIdentityPath(environment);
  }
  d.mesh_ca_cert = env.Text("MESH_CA_CERT", "");
  d.mesh_ca_key = env.Text("MESH_CA_KEY", "");
  d.ca_kek = env.Text("CA_KEK", "");
  d.mesh_cert = env.Text("MESH_CERT", "");
  d.mesh_key = env.Text("MESH_KEY", "");
  d.tls_cert = env.Text("TLS_CERT", "");
  d.tls_key = env.Text("TLS_KEY", "");
  d.metrics_allowed_ips = env.Text("METRICS_ALLOWED_IPS", "");
  d.acme_domains = env.Text("ACME_DOMAINS", "");
  d.acme_email = env.Text("ACME_EMAIL", "");
  if (auto cache = env.Get("ACME_CACHE")) {
    d.acme_cache_dir = *cache;
  } else {
    d.acme_cache_dir = DefaultACMECachePath(environment);
  }
  d.acme_http_addr = env.Text("ACME_HTTP", "0.0.0.0:80");
  d.management_https_listen = env.Text("MANAGEMENT_HTTPS_LISTEN", "");
  d.management_http_redirect_listen = env.Text("MANAGEMENT_HTTP_REDIRECT_LISTEN", "");
  d.management_public_host = env.Text("MANAGEMENT_PUBLIC_HOST", "");
  d.relay_addrs = env.Text("RELAYS", "");
  d.magic_dns_addr = env.Text("MAGIC_DNS_ADDR", agent ? "127.0.0.1:53" : "");
  d.magic_dns_domain = env.Text("MAGIC_DNS_DOMAIN", agent ? "velnor.mesh" : "");
  d.magic_dns_upstreams = env.Text("MAGIC_DNS_UPSTREAMS", "");
  d.magic_dns_doh_addr = env.Text("MAGIC_DNS_DOH_ADDR", agent ? "127.0.0.1:8853" : "");
  d.firewall_mode = env.Text("FIREWALL_MODE", "off");
  d.firewall_chain = env.Text("FIREWALL_CHAIN", "VELNOR");
  d.firewall_state = env.Text("FIREWALL_STATE_DIR", "/var/lib/velnor/firewall");
  d.waf_asn_db_path = env.Text("WAF_ASN_DB", "");
  d.waf_country_db_path = env.Text("WAF_COUNTRY_DB", "");
  d.relay_state_path = env.Text("RELAY_STATE", "/var/lib/velnor/relay.state");
  d.relay_reg_token = env.Text("RELAY_TOKEN", "");
  d.relay_region = env.Text("RELAY_REGION", "");

  // Typed values, in a fixed order: the first bad one is the one reported.
  VELNOR_ENV_OR_FAIL(d.mtu, env.Int("MTU", kDefaultConfiguredMTU), "parse mtu");
  VELNOR_ENV_OR_FAIL(d.magic_dns_ttl, env.Int("MAGIC_DNS_TTL", 30), "parse magic dns ttl");
  VELNOR_ENV_OR_FAIL(d.magic_dns_refresh, env.Int("MAGIC_DNS_REFRESH", 30), "parse magic dns refresh");
  VELNOR_ENV_OR_FAIL(d.magic_dns_ipv6, env.Bool("MAGIC_DNS_IPV6", false), "parse magic dns ipv6");
  VELNOR_ENV_OR_FAIL(d.firewall_poll, env.Dur("FIREWALL_POLL", Duration::Seconds(10)), "parse firewall poll");
  VELNOR_ENV_OR_FAIL(d.rate_limit_rpm, env.Int("RATE_LIMIT_RPM", 0), "parse rate limit rpm");
  VELNOR_ENV_OR_FAIL(d.rate_limit_burst, env.Int("RATE_LIMIT_BURST", 0), "parse rate limit burst");
  d.rate_limit_on = env.RateLimitSwitch("RATE_LIMIT_ENABLED");
  {
    auto v = env.OnOff("TRUST_MESH_CA", "trust mesh ca");
    if (!v) return Fail(v.error());
    d.trust_mesh_ca = *v;
  }
  d.trust_mesh_ca_users = std::string(TrimSpace(env.Text("TRUST_USERS", "")));
  {
    auto v = env.OnOff("AUTO_UPDATE", "auto update");
    if (!v) return Fail(v.error());
    d.auto_update_enabled = *v;
  }
  VELNOR_ENV_OR_FAIL(d.rate_limit_auth_rpm, env.Int("RATE_LIMIT_AUTH_RPM", 0), "parse auth rate limit rpm");
  VELNOR_ENV_OR_FAIL(d.rate_limit_auth_burst, env.Int("RATE_LIMIT_AUTH_BURST", 0), "parse auth rate limit burst");
  bool ssh_enabled_default = false;
  *ssh_users = env.Text("REMOTE_SSH_ALLOWED_USERS", "");
  if (agent) {
    ssh_enabled_default = true;
    if (TrimSpace(*ssh_users).empty()) *ssh_users = "*";
  }
  VELNOR_ENV_OR_FAIL(d.remote_ssh_enabled, env.Bool("REMOTE_SSH_ENABLED", ssh_enabled_default),
                     "parse remote ssh enabled");
  VELNOR_ENV_OR_FAIL(d.remote_ssh_require_supervisor_approval,
                     env.Bool("REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL", true),
                     "parse remote ssh require supervisor approval");
  VELNOR_ENV_OR_FAIL(d.relay_rate_limit, env.Int("RATE_LIMIT", 1000), "parse rate limit");
  VELNOR_ENV_OR_FAIL(d.relay_rate_burst, env.Int("RATE_BURST", 200), "parse rate burst");
  VELNOR_ENV_OR_FAIL(d.relay_max_conns, env.Int("MAX_CONNECTIONS", 10000), "parse max connections");
  VELNOR_ENV_OR_FAIL(d.queue_id, env.Int("QUEUE", 0), "parse queue");
  VELNOR_ENV_OR_FAIL(d.zero_copy, env.Bool("ZERO_COPY", false), "parse zero-copy");
  VELNOR_ENV_OR_FAIL(d.allow_insecure_http, env.Bool("INSECURE_HTTP", false), "parse insecure http");
  VELNOR_ENV_OR_FAIL(d.metrics_public, env.Bool("METRICS_PUBLIC", false), "parse metrics public");
  VELNOR_ENV_OR_FAIL(d.exit_node_intent, env.Bool("EXIT_NODE", false), "parse exit node intent");
  VELNOR_ENV_OR_FAIL(d.require_ca_kek, env.Bool("REQUIRE_CA_KEK", false), "parse require ca kek");
  VELNOR_ENV_OR_FAIL(d.bootstrap_token_ttl, env.Dur("BOOTSTRAP_TOKEN_TTL", Duration::Hours(24)),
                     "parse bootstrap token ttl");
  return d;
}

#undef VELNOR_ENV_OR_FAIL

// Step 5: one flag per setting, starting from the environment's values.
void DefineFlags(FlagSet& fs, Config& c, const Config& d, std::string* ssh_users, const std::string& ssh_def) {
  fs.String("listen", &c.listen_addr, d.listen_addr, "");
  fs.String("stun-listen", &c.stun_listen, d.stun_listen,
            "UDP listen address of the STUN responder (e.g. 0.0.0.0:3478); empty disables it");
  fs.String("coordinator-url", &c.coordinator_url, d.coordinator_url, "");
  fs.String("token", &c.enrollment_token, d.enrollment_token, "");
  fs.String("api-token", &c.api_token, d.api_token, "");
  fs.String("api-tokens", &c.api_tokens, d.api_tokens, "");
  fs.String("auth-key", &c.auth_key, d.auth_key,
            "one-time enrollment auth key (60s lifetime) for the second confirmation of /v1/enroll");
  fs.String("session-id", &c.session_id, d.session_id,
            "install session id reported to /v1/install/complete after a successful enrollment");
  fs.Bool("exit-node", &c.exit_node_intent, d.exit_node_intent, "request exit-node provider role during enrollment");
  fs.String("runtime-mode", &c.agent_runtime_mode, d.agent_runtime_mode, "agent runtime mode: host");
  fs.String("compatibility-report", &c.agent_compatibility_report_path, d.agent_compatibility_report_path,
            "path to installer compatibility report JSON");
  fs.String("name", &c.node_name, d.node_name, "");
  fs.String("node-kind", &c.node_kind, d.node_kind, "mesh node kind: peer or platform");
  fs.Int64("mtu", &c.mtu, d.mtu, "");
  fs.String("quic-listen", &c.quic_listen_addr, d.quic_listen_addr, "");
  fs.String("quic-public-addr", &c.quic_public_addr, d.quic_public_addr, "");
  fs.String("stun-servers", &c.agent_stun_servers, d.agent_stun_servers,
            "comma-separated STUN servers for public address discovery; empty disables STUN");
  fs.String("quic-peer", &c.quic_peer_addr, d.quic_peer_addr, "");
  fs.String("quic-peer-id", &c.quic_peer_id, d.quic_peer_id,
            "expected node ID of the static QUIC peer (required with -quic-peer)");
  fs.String("tun", &c.tun_name, d.tun_name, "");
  fs.String("iface", &c.interface, d.interface, "");
  fs.String("peer-mac", &c.peer_mac, d.peer_mac, "");
  fs.Int64("queue", &c.queue_id, d.queue_id, "");
  fs.Bool("zero-copy", &c.zero_copy, d.zero_copy, "");
  fs.String("xdp-acl-iface", &c.xdp_acl_interface, d.xdp_acl_interface, "");
  fs.String("store", &c.store_path, d.store_path, "");
  fs.String("db-url", &c.db_url, d.db_url, "");
  fs.String("identity", &c.identity_path, d.identity_path, "");
  fs.String("mesh-ca-cert", &c.mesh_ca_cert, d.mesh_ca_cert, "");
  fs.String("mesh-ca-key", &c.mesh_ca_key, d.mesh_ca_key, "");
  fs.String("ca-kek", &c.ca_kek, d.ca_kek, "Key Encryption Key for MeshCA (base64-encoded 32-byte key)");
  fs.Bool("require-ca-kek", &c.require_ca_kek, d.require_ca_kek,
          "refuse to start while -ca-kek is empty (no plaintext CA keys on disk)");
  fs.String("mesh-cert", &c.mesh_cert, d.mesh_cert, "");
  fs.String("mesh-key", &c.mesh_key, d.mesh_key, "");
  fs.String("tls-cert", &c.tls_cert, d.tls_cert, "");
  fs.String("tls-key", &c.tls_key, d.tls_key, "");
  fs.Bool("insecure-http", &c.allow_insecure_http, d.allow_insecure_http, "");
  fs.Bool("metrics-public", &c.metrics_public, d.metrics_public, "");
  fs.String("metrics-allowed-ips", &c.metrics_allowed_ips, d.metrics_allowed_ips,
            "comma-separated list of IPs/CIDRs allowed to access /metrics");
  fs.Duration("bootstrap-token-ttl", &c.bootstrap_token_ttl, d.bootstrap_token_ttl, "");
  fs.String("acme-domains", &c.acme_domains, d.acme_domains, "");
  fs.String("acme-email", &c.acme_email, d.acme_email, "");
  fs.String("acme-cache", &c.acme_cache_dir, d.acme_cache_dir, "");
  fs.String("acme-http-addr", &c.acme_http_addr, d.acme_http_addr, "");
  constexpr std::string_view kManagementRemoved =
      "deprecated: dashboard native management gateway was removed; use velnor-ingress";
  fs.String("management-https-listen", &c.management_https_listen, d.management_https_listen, kManagementRemoved);
  fs.String("management-http-redirect-listen", &c.management_http_redirect_listen,
            d.management_http_redirect_listen, kManagementRemoved);
  fs.String("management-public-host", &c.management_public_host, d.management_public_host, kManagementRemoved);
  fs.String("relays", &c.relay_addrs, d.relay_addrs, "");
  fs.String("magic-dns-addr", &c.magic_dns_addr, d.magic_dns_addr, "");
  fs.String("magic-dns-domain", &c.magic_dns_domain, d.magic_dns_domain, "");
  fs.Int64("magic-dns-ttl", &c.magic_dns_ttl, d.magic_dns_ttl, "");
  fs.Int64("magic-dns-refresh", &c.magic_dns_refresh, d.magic_dns_refresh, "");
  fs.Bool("magic-dns-ipv6", &c.magic_dns_ipv6, d.magic_dns_ipv6, "advertise mesh IPv6 addresses through Magic DNS");
  fs.String("magic-dns-upstreams", &c.magic_dns_upstreams, d.magic_dns_upstreams,
            "comma-separated explicit upstream DNS servers (host:port); empty = use /etc/resolv.conf hosts, "
            "fail-closed with REFUSED when none");
  fs.String("magic-dns-doh-addr", &c.magic_dns_doh_addr, d.magic_dns_doh_addr,
            "loopback-only local DoH stub listen address for managed browsers; empty disables");
  fs.String("firewall-mode", &c.firewall_mode, d.firewall_mode, "");
  fs.Bool("auto-update", &c.auto_update_enabled, d.auto_update_enabled,
          "allow dpkg-based self-update when the operator opts this peer in (default true; containers set "
          "VELNOR_AGENT_AUTO_UPDATE=off)");
  fs.Bool("trust-mesh-ca", &c.trust_mesh_ca, d.trust_mesh_ca,
          "install the mesh CA into OS + browser trust stores (default true; VELNOR_AGENT_TRUST_MESH_CA=off to "
          "disable)");
  fs.String("trust-mesh-ca-users", &c.trust_mesh_ca_users, d.trust_mesh_ca_users,
            "comma-separated usernames for browser trust install; empty = all local interactive users");
  fs.Duration("firewall-poll", &c.firewall_poll, d.firewall_poll, "");
  fs.String("firewall-chain", &c.firewall_chain, d.firewall_chain, "");
  fs.String("firewall-state-dir", &c.firewall_state, d.firewall_state, "");
  fs.Int64("rate-limit-rpm", &c.rate_limit_rpm, d.rate_limit_rpm,
           "sustained per-IP request rate (RPM) for ingress rate limiter; 0 = package default (100)");
  fs.Int64("rate-limit-burst", &c.rate_limit_burst, d.rate_limit_burst,
           "per-IP burst budget for ingress rate limiter; 0 = 2x RPM/min");
  fs.Bool("rate-limit-enabled", &c.rate_limit_on, d.rate_limit_on,
          "enable per-IP rate limiter at the ingress (default true)");
  fs.Int64("rate-limit-auth-rpm", &c.rate_limit_auth_rpm, d.rate_limit_auth_rpm,
           "sustained per-IP request rate (RPM) for /v1/auth/* endpoints; 0 = package default (10)");
  fs.Int64("rate-limit-auth-burst", &c.rate_limit_auth_burst, d.rate_limit_auth_burst,
           "per-IP burst budget for /v1/auth/* endpoints; clamped to >= 3 (default 3)");
  fs.String("waf-asn-db", &c.waf_asn_db_path, d.waf_asn_db_path, "path to MaxMind GeoLite2 ASN .mmdb file");
  fs.String("waf-country-db", &c.waf_country_db_path, d.waf_country_db_path,
            "path to MaxMind GeoLite2 Country .mmdb file");
  fs.Bool("remote-ssh-enabled", &c.remote_ssh_enabled, d.remote_ssh_enabled,
          "enable audited platform-initiated remote SSH sessions on this agent");
  fs.String("remote-ssh-allowed-users", ssh_users, ssh_def,
            "comma-separated local OS users allowed for platform remote SSH; use * for non-root regular users and "
            "add root explicitly when needed");
  fs.Bool("remote-ssh-require-supervisor-approval", &c.remote_ssh_require_supervisor_approval,
          d.remote_ssh_require_supervisor_approval,
          "require a supervisor PIN or approval token before starting a remote SSH session (default true; only the "
          "coordinator enforces this)");
  fs.Int64("rate-limit", &c.relay_rate_limit, d.relay_rate_limit, "");
  fs.Int64("rate-burst", &c.relay_rate_burst, d.relay_rate_burst, "");
  fs.Int64("max-connections", &c.relay_max_conns, d.relay_max_conns, "");
  fs.String("relay-state", &c.relay_state_path, d.relay_state_path, "path to relay state file");
  fs.String("relay-reg-token", &c.relay_reg_token, d.relay_reg_token, "token for relay registration");
  fs.String("relay-region", &c.relay_region, d.relay_region, "region for this relay");

  // The flag list is printed on errors and -h; these values stay out of it.
  for (auto name : {"token", "api-token", "api-tokens", "auth-key", "session-id", "db-url", "ca-kek",
                    "relay-reg-token"}) {
    fs.MarkSecret(name);
  }
}

}  // namespace

LoadEnvironment LoadEnvironment::Process() {
  LoadEnvironment env;
  env.lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.hostname = []() -> std::optional<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
    return std::string(buf);
  };
  env.output = [](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
  return env;
}

Result<Config> Load(std::string_view service, std::string_view default_listen,
                    const std::vector<std::string>& args) {
  return Load(service, default_listen, args, LoadEnvironment::Process());
}

Result<Config> Load(std::string_view service, std::string_view default_listen,
                    const std::vector<std::string>& args, const LoadEnvironment& env) {
  std::string ssh_users_default;
  VELNOR_ASSIGN_OR_RETURN(Config defaults, EnvironmentDefaults(service, default_listen, env, &ssh_users_default));

  Config cfg;
  std::string ssh_users;
  FlagSet fs{std::string(service)};
  if (env.output) fs.SetOutput(env.output);
  DefineFlags(fs, cfg, defaults, &ssh_users, ssh_users_default);
  if (auto st = fs.Parse(args); !st) return Fail(Wrap(st.error(), "parse flags"));

  if (cfg.listen_addr.empty()) return Fail("listen address is empty");
  cfg.node_kind = NormalizeNodeKind(cfg.node_kind);
  cfg.remote_ssh_allowed_users = ParseList(ssh_users);
  return cfg;
}

}  // namespace velnor::core
