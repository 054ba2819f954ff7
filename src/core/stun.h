// STUN responder: answers RFC 5389 Binding requests on one UDP socket with
// the sender's address as seen here (XOR-MAPPED-ADDRESS) and a FINGERPRINT.
// IPv4 senders only (also IPv4-mapped ones on a dual-stack socket); nothing
// is sent but replies. The only state per client bounds its log lines.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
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

// Bounds the log lines that datagrams can cause, so a flood cannot fill the
// log at wire speed: per sender and event at most kBurst lines in each
// kWindow; further ones are only counted, and the count is handed back with
// the sender's first line of a later window. At most kSenders senders are
// tracked; the senders beyond them share one budget per event, so forged
// source addresses cannot grow the table or the log. Thread-safe.
class LogLimiter {
 public:
  static constexpr int kBurst = 10;
  static constexpr Duration kWindow = Duration::Minutes(1);
  static constexpr size_t kSenders = 1024;

  struct Verdict {
    bool log = false;         // write this line
    uint64_t suppressed = 0;  // lines this budget held back before this one
    bool shared = false;      // the budget of the senders beyond kSenders
  };

  // Whether the line event (a small number naming the event) caused by
  // sender (any bytes naming it, such as its address) may be written now.
  Verdict Allow(std::string_view sender, int event, Time now);

  // Budgets tracked, the shared ones included.
  size_t size();

 private:
  struct Budget {
    Time window_start;
    int used = 0;
    uint64_t suppressed = 0;
  };
  Verdict Spend(Budget& b, Time now, bool fresh);
  std::mutex mu_;
  std::unordered_map<std::string, Budget> budgets_;
  std::unordered_map<int, Budget> shared_;
  Time last_sweep_;
};

class Server {
 public:
  // Serves on the bound UDP socket fd, which the server owns from now on
  // (Shutdown closes it). log and clock must outlive the server; clock
  // times the log limits.
  Server(int fd, StructuredLogger& log, const Clock& clock = SystemClock());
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
  // Whether the line event caused by from may be written; logs
  // "stun_log_suppressed" first when earlier lines were held back.
  bool MayLog(const void* from, int event, std::string_view name);

  const int fd_;
  const int wake_fd_;  // readable once Shutdown has begun
  StructuredLogger& log_;
  const Clock& clock_;
  LogLimiter limiter_;

  std::mutex mu_;
  std::condition_variable loop_done_;
  bool closed_ = false;
  int loops_ = 0;  // running read loops
  std::thread thread_;  // from Start
};

}  // namespace velnor::core::stun
