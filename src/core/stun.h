// STUN responder: answers RFC 5389 Binding requests on one UDP socket with
// the sender's address as seen here (XOR-MAPPED-ADDRESS) and a FINGERPRINT.
// IPv4 senders only (also IPv4-mapped ones on a dual-stack socket); no state
// per client; nothing is sent but replies.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <condition_variable>

#include "base/error.h"
#include "core/log.h"

namespace velnor::core::stun {

inline constexpr uint16_t kMsgTypeBindingRequest = 0x0001;
inline constexpr uint16_t kMsgTypeBindingSuccess = 0x0101;
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kAttrXORMappedAddress = 0x0020;
inline constexpr uint16_t kXORMappedIPv4Len = 8;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint16_t kFingerprintAttrLen = 4;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;
inline constexpr size_t kMinSTUNLen = 20;   // the header; shorter datagrams are refused
inline constexpr size_t kMaxSTUNLen = 1500; // receive buffer; longer datagrams are cut
inline constexpr size_t kReplyLen = 40;

// "stun: server closed": Listen's result once the server is shut down.
extern const Error ErrServerClosed;

// CRC-32 with the IEEE polynomial (as zlib computes it).
uint32_t Crc32(std::span<const uint8_t> data);

// The Binding success response for a request with transaction id txid from
// ipv4:port (host byte order), with its fingerprint.
void BuildBindingSuccess(std::span<const uint8_t, 12> txid, uint32_t ipv4, uint16_t port, uint8_t out[kReplyLen]);

// What a received datagram is to the responder.
enum class Datagram {
  kTooShort,        // under kMinSTUNLen bytes
  kNotSTUN,         // the two top bits of the type are set: another protocol
  kLengthMismatch,  // the header's length runs past the datagram
  kOtherType,       // STUN, but not a Binding request: ignored
  kBindingRequest,  // answered; the transaction id is bytes 8..19
};
Datagram Classify(std::span<const uint8_t> data);

// Opens a UDP socket bound to addr ("0.0.0.0:3478", "[::]:3478", ":3478"
// for every address, IPv4 and IPv6). Returns the descriptor, owned by the
// caller; errors name the address.
Result<int> ListenUDP(std::string_view addr);

class Server {
 public:
  // Serves on the bound UDP socket fd, which the server owns from now on
  // (Shutdown closes it). log must outlive the server.
  Server(int fd, StructuredLogger& log);
  // Shuts down (see Shutdown) if still open.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves datagrams one at a time until Shutdown, then returns
  // ErrServerClosed; returns ErrServerClosed at once once shut down.
  // Blocks; call from one thread.
  Status Listen();

  // Runs Listen on a thread the server owns; Shutdown joins it. on_error,
  // when given, gets any result of Listen other than ErrServerClosed.
  void Start(std::function<void(const Error&)> on_error = nullptr);

  // Stops serving: returns once the read loop has ended and the socket is
  // closed. A failed close is "close stun udp: <cause>". Idempotent and
  // thread-safe; later calls return Ok.
  Status Shutdown();

  // The socket's local address ("127.0.0.1:3478", "[::]:3478").
  std::string LocalAddr() const;

 private:
  void ReadLoop();
  void HandlePacket(const uint8_t* data, size_t len, const void* from, unsigned from_len);

  const int fd_;
  const int wake_fd_;  // readable once Shutdown has begun
  StructuredLogger& log_;

  std::mutex mu_;
  std::condition_variable loop_done_;
  bool closed_ = false;
  int loops_ = 0;  // running read loops
  std::thread thread_;  // from Start
};

}  // namespace velnor::core::stun
