// The three ways the coordinator serves, and their graceful shutdown.
#include <openssl/ssl.h>

#include <thread>

#include "base/strings.h"
#include "core/http_server.h"
#include "core/tls.h"

namespace velnor::core::http {

std::vector<std::string> ParseDomains(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : Split(text, ",")) {
    std::string_view t = TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

namespace internal {

// Serves srv (already listening) until ctx is cancelled, then shuts it
// down under a fresh deadline. on_shutdown runs on the watcher thread with
// the shutdown result.
Status ServeUntilCancelled(const Context& ctx, Server& srv, Duration shutdown_timeout,
                           const std::function<void()>& before_shutdown,
                           const std::function<void(const Status&)>& on_shutdown) {
  StopSignal serving_ended;
  StopSignal wake;
  Registration on_cancel = ctx.OnDone([&wake] { wake.Fire(); });
  Registration on_end = serving_ended.OnFire([&wake] { wake.Fire(); });
  std::thread watcher([&] {
    wake.Wait();
    if (serving_ended.Fired() && !ctx.Done()) return;
    if (before_shutdown) before_shutdown();
    Status st = srv.Shutdown(shutdown_timeout);
    if (on_shutdown) on_shutdown(st);
  });
  Status served = srv.Serve();
  serving_ended.Fire();
  watcher.join();
  on_cancel.Cancel();
  on_end.Cancel();
  if (!served && served.error().Is(ErrServerClosed)) return Ok();
  return served;
}

}  // namespace internal

namespace {

void LogShutdown(StructuredLogger* log, const Status& st, std::string_view addr, bool acme) {
  if (log == nullptr) return;
  if (acme) {
    if (st) {
      log->Info("acme_graceful_shutdown_complete");
    } else {
      log->Error("acme_graceful_shutdown_failed", {{"error", st.error()}});
    }
    return;
  }
  if (st) {
    log->Info("graceful_shutdown_complete", {{"addr", addr}});
  } else {
    log->Error("graceful_shutdown_failed", {{"error", st.error()}, {"addr", addr}});
  }
}

}  // namespace

Status Run(const Context& ctx, std::string_view, std::string_view addr, Handler handler, StructuredLogger* log,
           const RunOptions& opts) {
  Server srv(std::move(handler), opts.server);
  if (log != nullptr) log->Info("http_listening", {{"addr", addr}});
  VELNOR_RETURN_IF_ERROR(srv.Listen(addr));
  if (opts.on_listening) opts.on_listening(srv.Addr());
  std::string a(addr);
  return internal::ServeUntilCancelled(ctx, srv, opts.shutdown_timeout, nullptr,
                                       [&](const Status& st) { LogShutdown(log, st, a, false); });
}

Status RunTLS(const Context& ctx, std::string_view, std::string_view addr, Handler handler, StructuredLogger* log,
              const std::string& cert_file, const std::string& key_file, const std::string& ca_file,
              const RunOptions& opts) {
  tls::ServerOptions to;
  to.client_ca_file = ca_file;
  to.alpn = {"http/1.1"};
  // The CA file is checked before anything listens.
  if (!ca_file.empty()) {
    VELNOR_ASSIGN_OR_RETURN(SSL_CTX * probe, tls::NewServerContext(to));
    SSL_CTX_free(probe);
  }
  if (log != nullptr) log->Info("https_listening", {{"addr", addr}, {"mtls", !ca_file.empty()}});
  VELNOR_ASSIGN_OR_RETURN(to.certificate, tls::CertifiedKey::FromFiles(cert_file, key_file));
  VELNOR_ASSIGN_OR_RETURN(SSL_CTX * sctx, tls::NewServerContext(to));
  Server srv(std::move(handler), opts.server, sctx);
  SSL_CTX_free(sctx);
  VELNOR_RETURN_IF_ERROR(srv.Listen(addr));
  if (opts.on_listening) opts.on_listening(srv.Addr());
  std::string a(addr);
  return internal::ServeUntilCancelled(ctx, srv, opts.shutdown_timeout, nullptr,
                                       [&](const Status& st) { LogShutdown(log, st, a, false); });
}

Status RunACME(const Context&, std::string_view, std::string_view, std::string_view,
               const std::vector<std::string>& hostnames, const std::string&, const std::string&, Handler,
               StructuredLogger*, const std::string&, const RunOptions&) {
  std::vector<std::string> names;
  for (const auto& h : hostnames) {
    std::string_view t = TrimSpace(h);
    if (!t.empty()) names.emplace_back(t);
  }
  if (names.empty()) return Fail("acme hostnames are empty");
  return Fail("automatic certificates are not available in this build");
}

}  // namespace velnor::core::http
