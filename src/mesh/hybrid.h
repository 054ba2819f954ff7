// The hybrid post-quantum handshake that every direct mesh connection runs
// on its first bidirectional stream after QUIC and TLS 1.3: X25519 and
// ML-KEM-768 shares, a key schedule bound to the TLS session by exported
// keying material, and a confirmation tag from each side. A connection is
// used only once both tags matched. Wire format and labels:
// docs/mesh-hybrid-handshake.md and hybrid_labels.h.
//
//   client -> server  blob(X25519 public, 32)  blob(ML-KEM-768 ek, 1184)
//   server -> client  blob(X25519 public, 32)  blob(ML-KEM-768 ct, 1088)
//   server -> client  blob(server tag, 32)
//   client -> server  blob(client tag, 32)
// blob = 2-byte big-endian length L (1..2048), then L bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace velnor::mesh::hybrid {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kMaxBlobSize = 2048;
inline constexpr uint64_t kReplayWindow = 64;
// Every read and write of the exchange must finish within this time after
// the stream was opened or accepted.
inline constexpr Duration kStreamTimeout = Duration::Seconds(10);

// The byte stream the exchange runs on (one QUIC stream).
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes into buf; 0 means the peer ended its direction. Errors
  // are the transport's (a passed deadline, a reset, the connection's end).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // All of data, or the transport's error.
  virtual Status Write(std::string_view data) = 0;
  // Ends the sending direction.
  virtual Status Close() = 0;
  // One deadline for reads and writes; the zero Time removes it.
  virtual void SetDeadline(Time deadline) = 0;
};

// What the handshake needs of a connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // The next bidirectional stream the peer opened, waiting under ctx.
  virtual Result<std::unique_ptr<Stream>> AcceptStream(const Context& ctx) = 0;
  // A new bidirectional stream, waiting under ctx for the peer's credit.
  virtual Result<std::unique_ptr<Stream>> OpenStreamSync(const Context& ctx) = 0;
  // The TLS 1.3 exporter (RFC 8446, section 7.5).
  virtual Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                   size_t length) = 0;
};

// The keys both ends agreed on, with per-message protection: AES-256-GCM
// under the derived key, nonce = 4-byte sender prefix || 64-bit counter.
// A message is nonce (12 bytes) || ciphertext || tag. Safe from several
// threads.
class Session {
 public:
  Session(std::string aead_key, std::string nonce_prefix);

  // Seals plaintext under the next send counter.
  Result<std::string> Encrypt(std::string_view plaintext);
  // Opens a message of the peer: the peer's prefix must stay the same, and
  // a counter seen before or older than the replay window is refused
  // ("replayed message", "message too old").
  Result<std::string> Decrypt(std::string_view message);
  // Records counter as received; false when it is a replay or too old.
  bool MarkSeen(uint64_t counter);

  const std::string& nonce_prefix() const { return nonce_prefix_; }

 private:
  bool CheckFresh(uint64_t counter) const REQUIRES(recv_mu_);

  std::string aead_key_;
  std::string nonce_prefix_;
  Mutex send_mu_;
  uint64_t send_counter_ GUARDED_BY(send_mu_) = 0;
  Mutex recv_mu_;
  std::string recv_prefix_ GUARDED_BY(recv_mu_);
  bool recv_prefix_set_ GUARDED_BY(recv_mu_) = false;
  uint64_t recv_max_ GUARDED_BY(recv_mu_) = 0;
  uint64_t recv_window_ GUARDED_BY(recv_mu_) = 0;  // bit i: counter recv_max_ - i seen
  bool recv_any_ GUARDED_BY(recv_mu_) = false;
};

struct HandshakeOptions {
  // Bound on the whole exchange after the stream exists; tests shorten it.
  Duration stream_timeout = kStreamTimeout;
};

// Runs the handshake as client (opens the stream) or server (accepts it).
// ctx bounds only the opening or accepting of the stream. The stream is
// closed on every way out. Errors: "connection is nil", "connection
// binding: <cause>", the stream error, "stream is nil", the framing errors
// below, "invalid key share size", "invalid confirm size", the X25519 or
// ML-KEM error, "server confirmation failed" (client side), "client
// confirmation failed" (server side).
Result<std::unique_ptr<Session>> Handshake(const Context& ctx, Connection* conn, bool is_server,
                                           const HandshakeOptions& options = {});

// The key schedule, exposed for the known-answer test and for test peers.
// transcript = SHA-256(x_client || x_server || ek || ct || binding);
// PRK = HKDF-Extract(no salt, classical || pq); the AEAD and confirmation
// keys are HKDF-Expand(PRK, transcript || label) of 32 bytes; each side's
// tag is HMAC-SHA256(confirmation key, transcript || side label).
struct ScheduleKeys {
  std::string aead_key;
  std::string confirm_key;
  std::string server_tag;
  std::string client_tag;
};
std::string TranscriptHash(std::string_view x_client, std::string_view x_server, std::string_view ek,
                           std::string_view ct, std::string_view binding);
ScheduleKeys KeySchedule(std::string_view classical, std::string_view pq, std::string_view transcript);

// Framing, exposed for the fuzz target and tests. ReadBlob refuses a zero
// length ("empty blob") or one above 2048 ("blob too large") before
// reading the body; a stream that ends early gives "unexpected EOF".
// WriteBlob refuses "empty data" and "blob too large".
Result<std::string> ReadBlob(Stream& s);
Status WriteBlob(Stream& s, std::string_view data);

}  // namespace velnor::mesh::hybrid
