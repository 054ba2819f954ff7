/*
 * Hands each server variant on to its core::http counterpart and returns that call's status
 * unchanged. The variants share one way of building their options, so the connection limit and the
 * inline rule mean the same whether the API is served plainly, over TLS or with ACME certificates.
 */
#include "cmd/coordinator/serve.h"

#include "core/http_server.h"

namespace velnor {

namespace http = core::http;

namespace {
// Sets just these two fields; the other options keep their defaults. A null run_inline is passed
// on as it is.
http::RunOptions Options(int64_t max_connections, std::function<bool(http::Request&)> run_inline) {
  http::RunOptions o;
  o.server.max_connections = max_connections;
  o.server.run_inline = std::move(run_inline);
  return o;
}
}  // namespace

Status RunPlain(const Context& ctx, std::string_view service, std::string_view addr, http::Handler handler,
                core::Logger& logger, int64_t max_connections,
                std::function<bool(http::Request&)> run_inline) {
  return http::Run(ctx, service, addr, std::move(handler), &logger, Options(max_connections, std::move(run_inline)));
}

Status RunTLS(const Context& ctx, std::string_view service, std::string_view addr, http::Handler handler,
              core::Logger& logger, std::string_view cert_file, std::string_view key_file, std::string_view ca_file,
              int64_t max_connections, std::function<bool(http::Request&)> run_inline) {
  // The file names are copied into strings of their own, so the views need not be null-terminated.
  return http::RunTLS(ctx, service, addr, std::move(handler), &logger, std::string(cert_file), std::string(key_file),
                      std::string(ca_file), Options(max_connections, std::move(run_inline)));
}

Status RunACME(const Context& ctx, std::string_view service, std::string_view https_addr,
               std::string_view challenge_addr, std::vector<std::string> hostnames, std::string_view cache_dir,
               std::string_view email, http::Handler handler, core::Logger& logger, std::string_view ca_file,
               int64_t max_connections, std::function<bool(http::Request&)> run_inline) {
  return http::RunACME(ctx, service, https_addr, challenge_addr, hostnames, std::string(cache_dir),
                       std::string(email), std::move(handler), &logger, std::string(ca_file),
                       Options(max_connections, std::move(run_inline)));
}

}  // namespace velnor
