// Which API server variant a configuration selects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace velnor {

// The comma-separated domain setting as host names: items trimmed, empty
// ones dropped, order kept.
std::vector<std::string> ParseDomains(std::string_view value);

enum class ServerVariant {
  kACME,   // acme-domains names at least one host
  kTLS,    // else both tls-cert and tls-key are set
  kPlain,  // else insecure-http permits plain HTTP
  kNone,   // else nothing may serve: TLS is required
};

ServerVariant ChooseServerVariant(const core::Config& cfg);

}  // namespace velnor
