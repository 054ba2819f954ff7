/*
 * Turns environment variables into one IngressConfig and logs the complaints gathered on the way.
 * LoadIngressConfig starts from the defaults and passes each variable through a small reader that
 * overwrites a field only when the value is present and, where it is parsed, valid. Rejected
 * values become texts in config_warnings instead of errors, so loading finishes whatever the
 * variables hold. Logging is a separate later step, and its record of texts already seen is the
 * one state that outlives a call.
 */
#include "ingress/settings.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"

namespace velnor::ingress {

EnvLookup ProcessEnv() {
  // The name is copied into a string because getenv needs a terminating zero, which a string_view
  // does not promise. The result is copied too, so callers hold no pointer into the environment.
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv is safe beside other getenv calls; nothing in the process sets
    // variables once requests are served.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string NetPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

// Splits at the first slash, so a second one lands in the length and fails the digit check. The
// address is then masked in its 16-byte form, which lets one loop serve both families.
std::optional<NetPrefix> ParseNetPrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr_text = text.substr(0, slash);
  std::string_view len_text = text.substr(slash + 1);
  auto addr = types::IP::Parse(addr_text);
  // At most three digits means bits stays at or below 999 and cannot overflow before the range
  // check. Leading zeros pass: "/08" is 8.
  if (!addr || len_text.empty() || len_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // A dotted quad counts its length in IPv4 bits; an IPv6 text (mapped
  // forms included) in IPv6 bits.
  bool v4_text = addr_text.find(':') == std::string_view::npos;
  int max = v4_text ? 32 : 128;
  if (bits > max) return std::nullopt;
  // An IPv4 address sits in the last 4 of the 16 bytes, so its length is shifted by 96 bits: /12
  // becomes 108.
  int bits16 = v4_text ? bits + 96 : bits;
  types::IP::Bytes16 b = addr->bytes();
  for (int i = 0; i < 16; ++i) {
    int keep = bits16 - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  NetPrefix p;
  p.addr = types::IP::From16(b);
  p.bits = bits;
  return p;
}

IngressConfig DefaultIngressConfig() { return IngressConfig{}; }

namespace {

// The value of name unless it is absent or empty.
std::optional<std::string> Present(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool TruthyFlag(std::string_view v) { return AsciiLower(v) == "true" || v == "1"; }

// field is a member of cfg, so the warning can quote the default still in it. It is assigned only
// after a successful parse.
void ReadDuration(const EnvLookup& env, std::string_view name, Duration& field, IngressConfig& cfg) {
  auto v = Present(env, name);
  if (!v) return;
  auto d = ParseDuration(*v);
  if (!d) {
    cfg.config_warnings.push_back(
        fmt::format("{}={}: {} (using default {})", name, Quote(*v), d.error().message(), field.String()));
    return;
  }
  field = *d;
}

void ReadInt(const EnvLookup& env, std::string_view name, int64_t& field, IngressConfig& cfg) {
  auto v = Present(env, name);
  if (!v) return;
  auto n = ParseInt(*v);
  if (!n) {
    cfg.config_warnings.push_back(
        fmt::format("{}={}: {} (using default {})", name, Quote(*v), n.error().message(), field));
    return;
  }
  field = *n;
}

void ReadText(const EnvLookup& env, std::string_view name, std::string& field) {
  if (auto v = Present(env, name)) field = *v;
}

// Blank items are dropped, so "a, ,b," yields a and b, and "," yields an empty list.
std::vector<std::string> ParseList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& item : Split(text, ",")) {
    std::string_view t = TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Valid items are appended to what field already holds, and one bad item costs only itself, not
// the rest of the list.
void ReadPrefixes(const EnvLookup& env, std::string_view name, std::vector<NetPrefix>& field, IngressConfig& cfg) {
  auto v = Present(env, name);
  if (!v) return;
  for (const std::string& item : ParseList(*v)) {
    if (auto p = ParseNetPrefix(item)) {
      field.push_back(*p);
    } else {
      cfg.config_warnings.push_back(fmt::format("{}: invalid CIDR {} skipped", name, Quote(item)));
    }
  }
}

}  // namespace

// env must hold a callable, since an empty std::function throws when the first variable is read.
IngressConfig LoadIngressConfig(const EnvLookup& env) {
  IngressConfig cfg = DefaultIngressConfig();
  ReadDuration(env, "VELNOR_INGRESS_DEFAULT_DIAL_TIMEOUT", cfg.default_dial_timeout, cfg);
  ReadDuration(env, "VELNOR_INGRESS_DEFAULT_RESPONSE_TIMEOUT", cfg.default_response_header_timeout, cfg);
  ReadDuration(env, "VELNOR_INGRESS_DEFAULT_IDLE_TIMEOUT", cfg.default_idle_conn_timeout, cfg);
  ReadDuration(env, "VELNOR_INGRESS_MAX_DIAL_TIMEOUT", cfg.max_dial_timeout, cfg);
  ReadDuration(env, "VELNOR_INGRESS_MAX_RESPONSE_HEADER_TIMEOUT", cfg.max_response_header_timeout, cfg);
  ReadInt(env, "VELNOR_INGRESS_MAX_REQUEST_BODY_SIZE", cfg.default_max_request_body_size, cfg);
  ReadInt(env, "VELNOR_INGRESS_MAX_RESPONSE_BODY_SIZE", cfg.default_max_response_body_size, cfg);
  ReadText(env, "VELNOR_INGRESS_ACME_EAB_KEY_ID", cfg.acme_eab_kid);
  ReadText(env, "VELNOR_INGRESS_ACME_EAB_HMAC_KEY", cfg.acme_eab_hmac_key);
  // Any present value other than "true" in any case or "1" turns the flag off without a warning,
  // so "yes" disables HTTP/2 although it is on by default.
  if (auto v = Present(env, "VELNOR_INGRESS_HTTP2_ENABLED")) cfg.http2_enabled = TruthyFlag(*v);
  if (auto v = Present(env, "VELNOR_INGRESS_PUBLIC_ADDRESSES")) cfg.public_addresses = ParseList(*v);
  ReadPrefixes(env, "VELNOR_INGRESS_TRUSTED_PROXIES", cfg.trusted_proxies, cfg);
  if (auto v = Present(env, "VELNOR_INGRESS_PROXY_PROTOCOL")) cfg.proxy_protocol_enabled = TruthyFlag(*v);
  ReadPrefixes(env, "VELNOR_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS", cfg.proxy_protocol_allowed_cidrs, cfg);
  // Must come after both reads above. A list whose items were all invalid also ends up empty here,
  // so it adds this warning to the one for each item.
  if (cfg.proxy_protocol_enabled && cfg.proxy_protocol_allowed_cidrs.empty()) {
    cfg.config_warnings.push_back(
        "VELNOR_INGRESS_PROXY_PROTOCOL enabled without trusted CIDRs; PROXY headers will be ignored");
  }
  if (auto v = Present(env, "VELNOR_INGRESS_ACME_CHALLENGE_TYPE")) {
    // The trimmed, lowercased form is what gets compared, stored and quoted in the warning, so "
    // HTTP-01 " is accepted as "http-01".
    std::string t = AsciiLower(TrimSpace(*v));
    if (t == "http-01" || t == "tls-alpn-01") {
      cfg.acme_challenge_type = t;
    } else {
      cfg.config_warnings.push_back(fmt::format("VELNOR_INGRESS_ACME_CHALLENGE_TYPE={}: invalid, using {}", Quote(t),
                                                Quote(cfg.acme_challenge_type)));
    }
  }
  if (auto v = Present(env, "VELNOR_INGRESS_ACME_STAGING")) {
    auto b = ParseBool(TrimSpace(*v));
    if (b) {
      cfg.acme_staging = *b;
    } else {
      cfg.config_warnings.push_back(fmt::format("VELNOR_INGRESS_ACME_STAGING={}: invalid bool, using false", Quote(*v)));
    }
  }
  if (auto v = Present(env, "VELNOR_INGRESS_ACME_FORCE_RENEW_TOKEN")) {
    cfg.acme_force_renew_token = std::string(TrimSpace(*v));
  }
  ReadDuration(env, "VELNOR_INGRESS_CERT_WATCH_INTERVAL", cfg.cert_watch_interval, cfg);
  ReadText(env, "VELNOR_INGRESS_CERT_FILE_PATH", cfg.cert_file_path);
  ReadText(env, "VELNOR_INGRESS_KEY_FILE_PATH", cfg.key_file_path);
  ReadInt(env, "VELNOR_INGRESS_DEFAULT_RATE_LIMIT_RPS", cfg.default_rate_limit_rps, cfg);
  ReadInt(env, "VELNOR_INGRESS_DEFAULT_RATE_LIMIT_BURST", cfg.default_rate_limit_burst, cfg);
  ReadInt(env, "VELNOR_INGRESS_DEFAULT_RETRY_ATTEMPTS", cfg.default_retry_attempts, cfg);
  ReadText(env, "VELNOR_INGRESS_HEALTH_CHECK_PATH", cfg.health_check_path);
  ReadDuration(env, "VELNOR_INGRESS_SESSION_IDLE_TIMEOUT", cfg.session_idle_timeout, cfg);
  return cfg;
}

void LogIngressConfigWarningsOnce(const IngressConfig& cfg, const std::function<void(const std::string&)>& log) {
  // Without a log function nothing is marked as seen, so a later call that has one still reports
  // these warnings.
  if (cfg.config_warnings.empty() || !log) return;
  static std::mutex mu;
  // Allocated once and not destroyed, so calls made while the process shuts down still find a
  // valid set.
  static std::set<std::string>* seen = new std::set<std::string>();
  std::vector<std::string> fresh;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& w : cfg.config_warnings) {
      // Bounded: a process sees few distinct settings texts.
      if (seen->size() < 1024 && seen->insert(w).second) fresh.push_back(w);
    }
  }
  // Runs after the lock is released, so a slow log does not block other threads and one that calls
  // back in here does not deadlock.
  for (const std::string& w : fresh) log(w);
}

}  // namespace velnor::ingress
