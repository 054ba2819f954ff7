// The HTTP types that handlers see. The server (http_server.h) and its
// Beast/Asio internals stay behind these, so handlers and middleware can be
// driven in tests without sockets (see http_testing.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace velnor::core::http {

// Header fields with case-insensitive names, kept in canonical form
// ("x-request-id" is stored as "X-Request-Id"); values in arrival order.
class Header {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  // All values of name (empty when absent).
  const std::vector<std::string>& Values(std::string_view name) const;
  // Values for a name already in canonical form ("User-Agent"), without
  // canonicalising it again: for lookups on every request of a hot path.
  const std::vector<std::string>& CanonicalValues(const std::string& canonical) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Canonical name -> values, sorted by name.
  const std::map<std::string, std::vector<std::string>>& fields() const { return fields_; }

  static std::string Canonical(std::string_view name);

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// A request body, read by the handler. Bodies are read by the server before
// the handler runs (bounded by the read timeout and the server's limit), so
// Read never blocks on the network.
class Body {
 public:
  virtual ~Body() = default;
  // Copies up to n bytes into buf; 0 at the end.
  virtual size_t Read(char* buf, size_t n) = 0;
  virtual void Close() {}
};

// Reads the whole body; fails with "http: request body too large" when it
// holds more than limit bytes (a negative limit means no limit). A
// declared_length within the limit (the request's Content-Length) is
// reserved at once, so that a large body is not copied each time the
// buffer doubles.
Result<std::string> ReadAll(Body* body, int64_t limit = -1, int64_t declared_length = -1);

struct TLSState {
  std::string server_name;         // SNI
  std::string negotiated_protocol; // ALPN ("h2", "http/1.1")
  // Verified client certificate chain, leaf first, DER (empty without one).
  std::vector<std::string> peer_certificates;
};

struct Request {
  std::string method;        // "GET"
  std::string request_uri;   // as sent: "/v1/nodes?x=1"
  std::string path;          // decoded path of request_uri
  std::string raw_path;      // the path as sent (escapes kept)
  std::string raw_query;     // after "?", without it
  std::string proto = "HTTP/1.1";
  std::string host;          // Host header (or :authority)
  std::string remote_addr;   // "ip:port" of the peer
  Header header;
  int64_t content_length = 0;  // -1 when unknown
  std::shared_ptr<Body> body;  // never null for server requests
  std::optional<TLSState> tls;
  // Set by the mux to the pattern that matched ("/v1/nodes/").
  std::string pattern;
  // Values the mux extracted from the path, for handlers that need them.
  std::map<std::string, std::string> path_values;
  // True while the handler runs on an I/O thread (ServerOptions::run_inline)
  // rather than on a worker: it must not block, and Flush waits for its
  // return.
  bool on_io_thread = false;

  const Context& context() const { return ctx; }
  // A shallow copy whose context is ctx (the body is shared).
  Request WithContext(Context c) const {
    Request r = *this;
    r.ctx = std::move(c);
    return r;
  }

  // The first value of a query parameter, or "".
  std::string QueryValue(std::string_view key) const;
  // The value of a cookie, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The remote address without its port.
  std::string RemoteIP() const;

  Context ctx;
};

class ResponseStream;

// The response side of a request. Used by one thread at a time until the
// handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sends the status line and headers; later calls are ignored by the
  // server (wrappers may still record them).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (calling WriteHeader(200) first if needed). Returns
  // the number of bytes accepted.
  virtual size_t Write(std::string_view data) = 0;
  // Write of bytes the caller gives up: the server may send these very
  // bytes instead of a copy of them. Wrappers that only watch the bytes
  // pass it on.
  virtual size_t WriteOwned(std::string data) { return Write(data); }
  // Pushes buffered bytes to the client.
  virtual void Flush() = 0;
  // The wrapped writer, for writers that wrap another; nullptr otherwise.
  virtual ResponseWriter* Unwrap() { return nullptr; }

  // Detaches the response from the handler: once the handler returns, the
  // connection stays open and the response is written through the returned
  // stream from any thread, holding no worker while idle. Headers set before
  // Detach are sent with the first write. Wrappers override this to see the
  // stream's writes. Returns nullptr when the response has already been
  // completed.
  virtual std::shared_ptr<ResponseStream> Detach() = 0;
};

// A detached response (server-sent events, answers that must wait).
// Thread-safe; no call blocks.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual Header& header() = 0;  // before the first write only
  virtual void WriteHeader(int status) = 0;
  // Queues data for the client. False when the stream has ended or its
  // buffer limit is exceeded (the stream is then ended); data queued when
  // nothing is unsent never exceeds it. An empty data sends the status line
  // and headers now, when they have not gone out yet (an event stream that
  // has nothing to say at first).
  virtual bool Write(std::string data) = 0;
  // Write for bytes shared with other streams (one frame for many
  // clients): the stream keeps a reference until they are sent, not a copy.
  virtual bool WriteShared(std::shared_ptr<const std::string> data) { return data && Write(std::string(*data)); }
  // WriteShared of several pieces at once, in order: the server queues them
  // together, so the client gets them in one write rather than the first
  // alone. False as WriteShared would be for one of them.
  virtual bool WriteSharedAll(std::span<const std::shared_ptr<const std::string>> data) {
    for (const auto& d : data) {
      if (!WriteShared(d)) return false;
    }
    return true;
  }
  // Finishes the response once queued data is written.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Done when the stream has ended: closed, client gone, write timeout or
  // server shutdown.
  virtual Context context() const = 0;
  // Limit for writing one queued piece; 0 means none.
  virtual void SetWriteTimeout(Duration d) = 0;
  // Runs work on the server's worker threads, never on an I/O thread, so
  // stream work that blocks or takes long stalls no connection. False
  // (work not run) once the stream has ended.
  virtual bool Run(std::function<void()> work) = 0;
  // Bytes queued and not yet written to the client.
  virtual size_t Buffered() const = 0;
  // Calls fn once, off the I/O threads, when everything queued so far has
  // been written or the stream has ended (see Closed); soon when nothing is
  // queued. A producer that waits for it before queueing more stays within
  // the buffer limit however slow its reader.
  virtual void OnDrained(std::function<void()> fn) = 0;
};

// A stream that passes every call to another: wrappers derive from it and
// override only what they watch, so new stream calls reach the server.
class ForwardingStream : public ResponseStream {
 public:
  explicit ForwardingStream(std::shared_ptr<ResponseStream> inner) : inner_(std::move(inner)) {}
  Header& header() override { return inner_->header(); }
  void WriteHeader(int status) override { inner_->WriteHeader(status); }
  bool Write(std::string data) override { return inner_->Write(std::move(data)); }
  bool WriteShared(std::shared_ptr<const std::string> data) override { return inner_->WriteShared(std::move(data)); }
  bool WriteSharedAll(std::span<const std::shared_ptr<const std::string>> data) override {
    return inner_->WriteSharedAll(data);
  }
  void Close() override { inner_->Close(); }
  bool Closed() const override { return inner_->Closed(); }
  Context context() const override { return inner_->context(); }
  void SetWriteTimeout(Duration d) override { inner_->SetWriteTimeout(d); }
  bool Run(std::function<void()> work) override { return inner_->Run(std::move(work)); }
  size_t Buffered() const override { return inner_->Buffered(); }
  void OnDrained(std::function<void()> fn) override { inner_->OnDrained(std::move(fn)); }

 protected:
  ResponseStream& inner() const { return *inner_; }

 private:
  std::shared_ptr<ResponseStream> inner_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Thrown by a handler to abort the response: the server drops the
// connection without a reply and without a log of its own.
struct AbortHandler {};

// Plain-text error reply: "text/plain; charset=utf-8", "nosniff", status,
// message and a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);
// A JSON reply: "application/json", status, body and a line feed.
void WriteJSONText(ResponseWriter& w, int status, std::string_view json);
// The same for a body the caller gives up (large answers: no copy).
void WriteOwnedJSONText(ResponseWriter& w, int status, std::string json);
// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);
// Redirects to url (absolute, or relative to the request's path) with code;
// GET gets a small HTML body naming the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
// The canonical form of a URL path: rooted, no "." or ".." elements, no
// doubled slashes, trailing slash kept.
std::string CleanPath(std::string_view path);
// Fills request_uri, path (decoded), raw_path and raw_query from a request
// target ("/a%20b?x=1", or the absolute form "http://h/a"); fails on an
// invalid escape or a target that is not a path.
Status SetRequestTarget(Request& r, std::string_view target);
// The content type the server labels an untyped body with, from its first
// 512 bytes ("text/plain; charset=utf-8" for plain text).
std::string DetectContentType(std::string_view data);

}  // namespace velnor::core::http
