/*
 * Tests ACME, then TLS, then plain HTTP, and the first match wins.
 */
#include "cmd/coordinator/server_choice.h"

#include "base/strings.h"

namespace velnor {

std::vector<std::string> ParseDomains(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& item : Split(value, ",")) {
    std::string_view host = TrimSpace(item);
    if (!host.empty()) out.emplace_back(host);
  }
  return out;
}

ServerVariant ChooseServerVariant(const core::Config& cfg) {
  // Asks the parsed list rather than the raw setting, so " , " names no host and falls through to
  // TLS.
  if (!ParseDomains(cfg.acme_domains).empty()) return ServerVariant::kACME;
  if (!cfg.tls_cert.empty() && !cfg.tls_key.empty()) return ServerVariant::kTLS;
  if (cfg.allow_insecure_http) return ServerVariant::kPlain;
  return ServerVariant::kNone;
}

}  // namespace velnor
