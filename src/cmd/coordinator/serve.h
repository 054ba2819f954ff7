// The API server variants the entry chooses from. Each call blocks while the
// server serves and returns once ctx is cancelled and the graceful shutdown
// has ended: Ok, also when open requests outlived the 30-second shutdown
// wait (that failure is only logged); or the error that stopped serving (a
// listener that cannot open, bad TLS files). The handler is shared by every
// connection and must be thread-safe. Past max_connections open connections
// (0: no limit) requests are answered 503 and their connections closed.
// Requests run_inline accepts run on an I/O thread (see
// core::http::ServerOptions::run_inline).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/config.h"
#include "core/http.h"
#include "core/log.h"

namespace velnor {

// Plain HTTP on addr.
Status RunPlain(const Context& ctx, std::string_view service, std::string_view addr, core::http::Handler handler,
                core::Logger& logger, int64_t max_connections = 0, std::function<bool(core::http::Request&)> run_inline = nullptr);

// HTTPS on addr from certificate and key files; with ca_file set, client
// certificates are verified against that CA.
Status RunTLS(const Context& ctx, std::string_view service, std::string_view addr, core::http::Handler handler,
              core::Logger& logger, std::string_view cert_file, std::string_view key_file, std::string_view ca_file,
              int64_t max_connections = 0, std::function<bool(core::http::Request&)> run_inline = nullptr);

// HTTPS on https_addr with certificates for hostnames obtained over ACME
// (HTTP-01 answered on challenge_addr), cached in cache_dir.
Status RunACME(const Context& ctx, std::string_view service, std::string_view https_addr,
               std::string_view challenge_addr, std::vector<std::string> hostnames, std::string_view cache_dir,
               std::string_view email, core::http::Handler handler, core::Logger& logger, std::string_view ca_file,
               int64_t max_connections = 0, std::function<bool(core::http::Request&)> run_inline = nullptr);

}  // namespace velnor
