// QUIC connections and streams over ngtcp2 0.12 and GnuTLS 3.7 (TLS 1.3).
// ngtcp2 is only the protocol engine: the UDP sockets, timers, stream
// buffers and flow credit are ours, and every connection of the process
// runs on one shared EventLoop (no thread per connection).
//
// Streams are blocking byte pipes for ordinary threads: Read waits for data,
// Write waits for buffer space, each direction has its own deadline, and a
// deadline change wakes the operations already waiting. Never call a
// blocking function from the loop thread.
//
// Thread safety: Connection and Stream are safe to use from several
// threads; one thread may read a stream while another writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace velnor::mesh::quic {

// "i/o timeout": a stream deadline passed. Compare with Is().
extern const Error ErrTimeout;
// "stream closed": the local side already closed the direction.
extern const Error ErrStreamClosed;

// TLS of a dialling side. TLS is always 1.3.
struct ClientTlsConfig {
  std::string cert_pem;  // client certificate chain, leaf first (optional)
  std::string key_pem;   // its private key
  std::string ca_pem;    // roots; an empty text trusts nothing
  // The name the peer's certificate must be valid for. An IP literal is
  // checked against the certificate's iPAddress names and never sent as
  // SNI; a DNS name is checked and sent as SNI. Empty: the dial address's
  // host.
  std::string server_name;
  std::vector<std::string> alpn;  // offered protocols; the peer must pick one
};

// TLS of an accepting side (test peers and tools).
struct ServerTlsConfig {
  std::string cert_pem;
  std::string key_pem;
  // When set, clients must present a certificate that chains to it.
  std::string client_ca_pem;
  std::vector<std::string> alpn;
};

struct Config {
  // Longest a QUIC and TLS handshake may take.
  Duration handshake_timeout = Duration::Seconds(10);
  // A connection on which no packet arrives for this long ends.
  Duration max_idle_timeout = Duration::Seconds(30);
  // When nonzero, a PING goes out after this much idleness.
  Duration keep_alive = Duration();
  // When nonzero, the same while the connection has open streams only: a
  // stream that is quiet for longer than the idle limit (a terminal
  // nobody types into) keeps its connection, an unused connection still
  // ends.
  Duration keep_alive_with_streams = Duration();
  bool datagrams = true;
  // Receive windows: how much a peer may send ahead of our reading.
  uint64_t stream_window = 1 << 20;
  uint64_t connection_window = 4 << 20;
  uint64_t max_streams_bidi = 100;
  // Bytes one stream buffers for sending before Write waits.
  size_t stream_send_buffer = 1 << 20;
};

// How a connection ended.
struct CloseInfo {
  bool by_peer = false;      // the peer sent CONNECTION_CLOSE
  bool application = false;  // an application close (else transport)
  uint64_t code = 0;
  std::string reason;
};

class Stream {
 public:
  virtual ~Stream() = default;  // ends both directions (FIN, STOP_SENDING)

  int64_t id() const { return id_; }
  // Up to n bytes; 0 once the peer ended its direction and all was read.
  // Errors: ErrTimeout, "stream reset by peer (code N)", the connection's
  // end, ErrStreamClosed after CloseRead.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Buffers all of data for sending, waiting for space. Errors: ErrTimeout
  // (the part before it may have been sent), ErrStreamClosed after Close,
  // "stream stopped by peer (code N)", the connection's end.
  virtual Status Write(std::string_view data) = 0;
  // Ends the sending direction after the buffered data (the peer reads end
  // of stream); reading goes on. A second call does nothing.
  virtual Status Close() = 0;
  // Tells the peer to stop sending (STOP_SENDING) and discards what comes.
  virtual void CloseRead() = 0;
  // Deadlines: the zero Time removes one; once passed, waiting and later
  // operations of that direction fail with ErrTimeout until a new one is
  // set.
  virtual void SetReadDeadline(Time t) = 0;
  virtual void SetWriteDeadline(Time t) = 0;
  void SetDeadline(Time t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

 protected:
  explicit Stream(int64_t id) : id_(id) {}

 private:
  int64_t id_;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // A new bidirectional stream, waiting under ctx for the peer's stream
  // credit. Errors: ctx's error, the connection's end.
  virtual Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx) = 0;
  // The next bidirectional stream the peer opened, waiting under ctx.
  virtual Result<std::unique_ptr<Stream>> AcceptStream(const Context& ctx) = 0;
  // RFC 8446 section 7.5 exporter of the TLS session.
  virtual Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                   size_t length) = 0;
  // Sends CONNECTION_CLOSE with an application code and reason (which the
  // peer receives) and ends the connection; does not wait for the peer.
  // Later calls do nothing.
  virtual void Close(uint64_t code, std::string_view reason) = 0;
  // True once the connection ended (closed by either side, idle, failed).
  virtual bool Done() const = 0;
  // Why it ended; nullopt while it lives.
  virtual std::optional<CloseInfo> CloseReason() const = 0;
  // The error operations return once it ended.
  virtual std::optional<Error> Err() const = 0;
  // Streams whose handles are still held (opened or accepted, not yet
  // destroyed).
  virtual size_t OpenStreams() const = 0;

  // UDP addresses as "host:port" ("[v6]:port").
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The negotiated application protocol.
  virtual std::string Alpn() const = 0;
};

// Dials addr ("host:port"; a host name is resolved) and completes the QUIC
// and TLS handshake, verifying the peer's certificate, under ctx. Errors:
// "address is empty", the address parse and resolution errors, "tls: ...",
// "handshake timeout", ctx's error, or the peer's close.
Result<std::shared_ptr<Connection>> Dial(const Context& ctx, std::string_view addr, const ClientTlsConfig& tls,
                                         const Config& config = {});

// A UDP socket that accepts QUIC connections (test peers and tools).
class Listener {
 public:
  // Binds addr ("127.0.0.1:0" picks a port). Errors: address, TLS
  // credential and socket errors.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view addr, const ServerTlsConfig& tls,
                                                  const Config& config = {});
  virtual ~Listener() = default;  // closes the socket and every connection
  // The next connection whose handshake completed, waiting under ctx.
  virtual Result<std::shared_ptr<Connection>> Accept(const Context& ctx) = 0;
  virtual std::string Addr() const = 0;
  // Live connections (for tests).
  virtual size_t ConnectionCount() const = 0;
};

namespace internal {
class Credentials;
}

// Dials with a fixed TLS configuration and QUIC settings. Its certificate
// credentials are parsed once and shared by every connection it dials.
class Endpoint {
 public:
  // tls is required ("tls config is nil"); without config the defaults.
  static Result<std::unique_ptr<Endpoint>> New(std::shared_ptr<const ClientTlsConfig> tls,
                                               std::optional<Config> config = std::nullopt);
  // "address is empty" without network traffic; else Dial's result
  // (a certificate or key that does not load fails every dial with its
  // "tls: ..." error).
  Result<std::shared_ptr<Connection>> Dial(const Context& ctx, std::string_view addr) const;
  // Why every dial fails at once: the certificate or key did not load.
  const std::optional<Error>& CredentialsError() const { return cred_error_; }
  // Dial, with server_name as the name the peer's certificate must carry
  // (the same credentials): one endpoint serves peers of many names.
  Result<std::shared_ptr<Connection>> DialAs(const Context& ctx, std::string_view addr,
                                             std::string_view server_name) const;

 private:
  Endpoint(std::shared_ptr<const ClientTlsConfig> tls, Config config)
      : tls_(std::move(tls)), config_(std::move(config)) {}
  std::shared_ptr<const ClientTlsConfig> tls_;
  Config config_;
  std::shared_ptr<internal::Credentials> cred_;
  std::optional<Error> cred_error_;
};

}  // namespace velnor::mesh::quic
