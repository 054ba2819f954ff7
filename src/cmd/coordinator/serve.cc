#include "cmd/coordinator/serve.h"

#include "core/health.h"
#include "core/http_server.h"
#include "core/middleware.h"

namespace velnor {

namespace http = core::http;

http::Handler BuildAPIHandler(const core::Config&, core::Logger& logger) {
  // The route table adds the API routes to this mux (and "/metrics" behind
  // its guard); readiness will come from the store.
  std::shared_ptr<http::Mux> mux = http::NewMuxWithReady("coordinator", nullptr);
  http::Handler routes = http::MuxHandler(mux);
  // Innermost to outermost. The request-metrics wrapper goes around routes,
  // and the WAF outside recovery, once those exist.
  http::Handler chain = http::WrapHandlerWithLogging(&logger, std::move(routes));
  chain = http::WrapHandlerWithSecurityHeaders(std::move(chain));
  chain = http::WrapHandlerWithRecovery(&logger, std::move(chain));
  return chain;
}

Status RunPlain(const Context& ctx, std::string_view service, std::string_view addr, http::Handler handler,
                core::Logger& logger) {
  return http::Run(ctx, service, addr, std::move(handler), &logger);
}

Status RunTLS(const Context& ctx, std::string_view service, std::string_view addr, http::Handler handler,
              core::Logger& logger, std::string_view cert_file, std::string_view key_file, std::string_view ca_file) {
  return http::RunTLS(ctx, service, addr, std::move(handler), &logger, std::string(cert_file), std::string(key_file),
                      std::string(ca_file));
}

Status RunACME(const Context& ctx, std::string_view service, std::string_view https_addr,
               std::string_view challenge_addr, std::vector<std::string> hostnames, std::string_view cache_dir,
               std::string_view email, http::Handler handler, core::Logger& logger, std::string_view ca_file) {
  return http::RunACME(ctx, service, https_addr, challenge_addr, hostnames, std::string(cache_dir),
                       std::string(email), std::move(handler), &logger, std::string(ca_file));
}

}  // namespace velnor
