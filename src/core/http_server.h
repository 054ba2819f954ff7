// The HTTP server: HTTP/1.1 over TCP, and over TLS also HTTP/2 (chosen by
// ALPN), with a bounded pool of worker threads for handlers and detachable
// responses (streams) that hold no thread while idle. Run, RunTLS and
// RunACME are the three ways the coordinator serves; Server is the building
// block under them.
//
// Handlers run on the worker pool and may block (database, bcrypt). A
// response that must wait or stream is detached (ResponseWriter::Detach) and
// completed later from any thread; it holds no worker meanwhile. A client
// that goes away cancels its request's context and ends its stream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace velnor::core::http {

// "http: Server closed": what Serve returns after Shutdown or Close.
extern const ::velnor::Error ErrServerClosed;

struct ServerOptions {
  Duration read_header_timeout = Duration::Seconds(5);
  Duration read_timeout = Duration::Seconds(30);   // whole request, header and body
  Duration write_timeout = Duration::Seconds(30);  // one response; streams clear it
  Duration idle_timeout = Duration::Seconds(60);   // between requests on a kept-alive connection
  int64_t max_body_bytes = 64 << 20;               // larger bodies get 413
  uint32_t max_header_bytes = 1 << 20;             // larger headers get 431
  int io_threads = 0;                              // 0: min(4, cores)
  int max_workers = 64;                            // handlers running at once (threads made on demand)
  // Requests it accepts run their handler on the connection's I/O thread,
  // without the hop to a worker and back (HTTP/1.1 only): for handlers that
  // never block, such as probes answering from kept state. It may add
  // context values for the handler. Empty: every handler runs on a worker.
  std::function<bool(Request&)> run_inline;
  // Requests waiting for a worker; beyond, 503 with "Retry-After".
  size_t max_queued_requests = 1024;
  Duration worker_idle_timeout = Duration::Seconds(30);  // an idle worker thread ends after this
  // Open connections; beyond, a request gets 503 with "Retry-After" and the
  // connection closes. 0: no limit.
  int64_t max_connections = 0;
  // Request bodies held in memory per connection (HTTP/2 streams together)
  // and for the whole server; beyond, the request gets 503 (HTTP/2: its
  // stream is refused).
  int64_t max_conn_body_bytes = 64 << 20;
  int64_t max_server_body_bytes = int64_t{512} << 20;
  // A stream whose unsent data would exceed this is ended; a piece queued
  // when nothing is unsent is taken whatever its size.
  size_t stream_buffer_bytes = 1 << 20;
  // Default limit for writing one queued piece of a stream.
  Duration stream_write_timeout = Duration::Seconds(30);
};

// Figures of one moment, for tests and benchmarks.
struct ServerStats {
  size_t connections = 0;  // open
  int workers = 0;         // handler threads alive
  size_t queued = 0;       // requests waiting for a worker
  int64_t body_bytes = 0;  // request body bytes held in memory
};

// One server over one listening socket. Thread-safe.
class Server {
 public:
  // tls may be null (plain HTTP); the server takes a reference of its own.
  Server(Handler handler, ServerOptions opts = {}, SSL_CTX* tls = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket ("host:port", ":port", "[v6]:port"; port 0
  // picks a free one). Errors read like "listen tcp ADDR: bind: address
  // already in use".
  Status Listen(std::string_view addr);
  // The bound address ("127.0.0.1:41234") after Listen.
  std::string Addr() const;
  // Accepts and serves until Shutdown or Close, then returns ErrServerClosed
  // (at once when one of them came first).
  Status Serve();
  // Stops accepting, closes idle connections, ends streams, and waits up to
  // timeout for running requests; ErrDeadlineExceeded when some remain.
  // Serve returns once this has started.
  Status Shutdown(Duration timeout);
  // Closes every connection at once.
  void Close();

  // Open connections right now (for tests and benchmarks).
  size_t ConnectionCount() const;
  ServerStats Stats() const;
  // Waits until at most n worker threads remain (idle ones end after
  // worker_idle_timeout); false when timeout passes first.
  bool WaitWorkersAtMost(int n, Duration timeout) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Test and benchmark seams for the Run functions. Production callers use
// the plain overloads.
struct RunOptions {
  ServerOptions server;
  Duration shutdown_timeout = Duration::Seconds(30);
  // Called with the bound address once the listener is open.
  std::function<void(const std::string&)> on_listening;
  // Automatic certificates: the CA directory URL (default: the public
  // Let's Encrypt one), an extra PEM root for reaching it, and the challenge
  // types to try, most preferred first.
  std::string acme_directory_url;
  std::string acme_extra_root_file;
  std::vector<std::string> acme_challenges = {"tls-alpn-01", "http-01"};
  // Called with the bound challenge listener address.
  std::function<void(const std::string&)> on_acme_http_listening;
  // Renewal check period.
  Duration acme_check_interval = Duration::Hours(1);
};

// Serves plain HTTP on addr until ctx is cancelled, then shuts down
// gracefully ("graceful_shutdown_complete" / "graceful_shutdown_failed" with
// "addr"). Logs "http_listening" with "addr" first. log may be null. Returns
// no error after a shutdown; the listening or serving error otherwise.
Status Run(const Context& ctx, std::string_view service, std::string_view addr, Handler handler,
           StructuredLogger* log, const RunOptions& opts = {});

// As Run over TLS 1.3 with the certificate and key files; ca_file (may be
// empty) enables optional client certificates. Logs "https_listening" with
// "addr" and "mtls". Errors "read ca cert: ..." and "invalid ca cert" come
// before anything listens.
Status RunTLS(const Context& ctx, std::string_view service, std::string_view addr, Handler handler,
              StructuredLogger* log, const std::string& cert_file, const std::string& key_file,
              const std::string& ca_file, const RunOptions& opts = {});

// HTTPS with certificates obtained and renewed from an ACME authority for
// hostnames only, cached in cache_dir, plus the plain-HTTP challenge
// listener on http_addr (which redirects other GET/HEAD requests to https).
// Error "acme hostnames are empty" when no name remains after trimming.
Status RunACME(const Context& ctx, std::string_view service, std::string_view https_addr,
               std::string_view http_addr, const std::vector<std::string>& hostnames,
               const std::string& cache_dir, const std::string& email, Handler handler, StructuredLogger* log,
               const std::string& ca_file, const RunOptions& opts = {});

// Splits a comma-separated domain setting, trims each item and keeps the
// non-empty ones in order.
std::vector<std::string> ParseDomains(std::string_view text);

}  // namespace velnor::core::http
