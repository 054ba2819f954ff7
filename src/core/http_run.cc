// The three ways the coordinator serves, and their graceful shutdown.
#include <openssl/ssl.h>

#include <thread>

#include "base/strings.h"
#include "core/acme.h"
#include "core/http_server.h"
#include "core/tls.h"

namespace velnor::core::http {

// Blank parts are dropped: "a, ,b" gives a and b. Text without a name gives an empty list; order
// and duplicates are kept.
std::vector<std::string> ParseDomains(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : Split(text, ",")) {
    std::string_view t = TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

namespace internal {

// Serves srv (already listening) until ctx is cancelled; then the watcher
// thread runs shutdown, which must shut srv down (under a deadline of its
// own, not derived from ctx).
Status ServeUntilCancelled(const Context& ctx, Server& srv, const std::function<void()>& shutdown) {
  // wake fires for either event, cancellation or the end of serving, so one Wait covers both;
  // serving_ended then helps tell them apart.
  StopSignal serving_ended;
  StopSignal wake;
  Registration on_cancel = ctx.OnDone([&wake] { wake.Fire(); });
  Registration on_end = serving_ended.OnFire([&wake] { wake.Fire(); });
  std::thread watcher([&] {
    wake.Wait();
    // If Serve ended by itself, shutdown is skipped; with ctx cancelled as well it still runs.
    if (serving_ended.Fired() && !ctx.Done()) return;
    shutdown();
  });
  Status served = srv.Serve();
  serving_ended.Fire();
  // Serve may return while shutdown is still running on the watcher; the join keeps srv and what
  // the callback refers to alive until it is done. The registrations refer to wake, so they are
  // cancelled before it goes away.
  watcher.join();
  on_cancel.Cancel();
  on_end.Cancel();
  // ErrServerClosed is the expected end after a shutdown, not a failure. The outcome of the
  // shutdown itself is not part of the result.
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
  return internal::ServeUntilCancelled(
      ctx, srv, [&] { LogShutdown(log, srv.Shutdown(opts.shutdown_timeout), a, false); });
}

Status RunTLS(const Context& ctx, std::string_view, std::string_view addr, Handler handler, StructuredLogger* log,
              const std::string& cert_file, const std::string& key_file, const std::string& ca_file,
              const RunOptions& opts) {
  tls::ServerOptions to;
  to.client_ca_file = ca_file;
  to.alpn = {"h2", "http/1.1"};
  // The CA file is checked before anything listens.
  if (!ca_file.empty()) {
    // This context has no certificate and serves only to check the CA file; a bad one thus fails
    // before the listening entry is logged and the key files are read.
    VELNOR_ASSIGN_OR_RETURN(SSL_CTX * probe, tls::NewServerContext(to));
    SSL_CTX_free(probe);
  }
  if (log != nullptr) log->Info("https_listening", {{"addr", addr}, {"mtls", !ca_file.empty()}});
  VELNOR_ASSIGN_OR_RETURN(to.certificate, tls::CertifiedKey::FromFiles(cert_file, key_file));
  VELNOR_ASSIGN_OR_RETURN(SSL_CTX * sctx, tls::NewServerContext(to));
  Server srv(std::move(handler), opts.server, sctx);
  // SSL_CTX is reference counted: this gives up the local reference and relies on srv holding its
  // own. Done before Listen, so that an early return there need not free it.
  SSL_CTX_free(sctx);
  VELNOR_RETURN_IF_ERROR(srv.Listen(addr));
  if (opts.on_listening) opts.on_listening(srv.Addr());
  std::string a(addr);
  return internal::ServeUntilCancelled(
      ctx, srv, [&] { LogShutdown(log, srv.Shutdown(opts.shutdown_timeout), a, false); });
}

Status RunACME(const Context& ctx, std::string_view service, std::string_view https_addr,
               std::string_view http_addr, const std::vector<std::string>& hostnames, const std::string& cache_dir,
               const std::string& email, Handler handler, StructuredLogger* log, const std::string& ca_file,
               const RunOptions& opts) {
  std::vector<std::string> names;
  for (const auto& h : hostnames) {
    std::string_view t = TrimSpace(h);
    if (!t.empty()) names.emplace_back(t);
  }
  // Fails before any thread or server exists, so a plain return is enough.
  if (names.empty()) return Fail("acme hostnames are empty");

  acme::ManagerOptions mo;
  mo.hostnames = names;
  mo.cache_dir = cache_dir;
  mo.email = std::string(TrimSpace(email));
  if (!opts.acme_directory_url.empty()) mo.directory_url = opts.acme_directory_url;
  mo.extra_root_file = opts.acme_extra_root_file;
  mo.challenges = opts.acme_challenges;
  mo.check_interval = opts.acme_check_interval;
  mo.log = log;
  auto manager = std::make_shared<acme::Manager>(std::move(mo));

  tls::ServerOptions to;
  to.client_ca_file = ca_file;
  // The callback owns a share of manager, which therefore lives as long as the TLS side may ask
  // for a certificate.
  to.selector = [manager](std::string_view name, bool acme_alpn) {
    return manager->GetCertificate(name, acme_alpn);
  };
  to.alpn = {"h2", "http/1.1", "acme-tls/1"};
  VELNOR_ASSIGN_OR_RETURN(SSL_CTX * sctx, tls::NewServerContext(to));

  Server challenge(manager->HTTPHandler(acme::RedirectToHTTPS), opts.server);
  Server https(std::move(handler), opts.server, sctx);
  SSL_CTX_free(sctx);

  std::string challenge_addr(http_addr);
  // A failure on the HTTP port is only logged, and HTTPS goes on without it. The thread uses
  // locals by reference, so it must be joined before this function returns.
  std::thread challenge_task([&] {
    if (log != nullptr) log->Info("acme_http_listening", {{"addr", challenge_addr}});
    Status st = challenge.Listen(challenge_addr);
    if (st) {
      if (opts.on_acme_http_listening) opts.on_acme_http_listening(challenge.Addr());
      st = challenge.Serve();
    }
    if (!st && !st.error().Is(ErrServerClosed) && log != nullptr) {
      log->Error("acme_http_error", {{"error", st.error()}});
    }
  });
  auto stop_challenge = [&] {
    // Close comes first to make Serve return; the join alone would keep waiting for it.
    challenge.Close();
    challenge_task.join();
  };

  if (log != nullptr) {
    if (cache_dir.empty()) {
      log->Info("acme_https_listening", {{"addr", https_addr}, {"service", service}, {"hostnames", names}});
    } else {
      log->Info("acme_https_listening",
                {{"addr", https_addr}, {"service", service}, {"hostnames", names}, {"cache_dir", cache_dir}});
    }
  }
  Status listening = https.Listen(https_addr);
  if (!listening) {
    stop_challenge();
    return listening;
  }
  if (opts.on_listening) opts.on_listening(https.Addr());
  // Started only once the HTTPS port is bound, so a failed Listen leaves just the challenge thread
  // to stop.
  manager->Start();

  Status served = internal::ServeUntilCancelled(ctx, https, [&] {
    // Both servers share one deadline: with a timeout of 10 s, if the challenge server takes 3 s,
    // HTTPS gets the remaining 7, and 0 when nothing is left.
    int64_t deadline = MonotonicNanos() + opts.shutdown_timeout.count();
    Status cs = challenge.Shutdown(opts.shutdown_timeout);
    if (!cs && log != nullptr) log->Error("acme_http_shutdown_failed", {{"error", cs.error()}});
    Duration left = Duration::Nanoseconds(std::max<int64_t>(0, deadline - MonotonicNanos()));
    LogShutdown(log, https.Shutdown(left), https_addr, true);
  });
  // Needed on this path too: when Serve fails by itself, the callback above is skipped and the
  // challenge thread has not been joined.
  stop_challenge();
  return served;
}

}  // namespace velnor::core::http
