/*
 * Answers Binding requests on one UDP socket, one datagram at a time. ListenUDP opens the socket
 * and Server takes it over; Listen, called directly or on the thread from Start, runs ReadLoop,
 * which hands each datagram to HandlePacket, where Classify decides whether BuildBindingSuccess
 * makes a reply. Log lines caused by datagrams first pass MayLog and the LogLimiter, which has its
 * own lock. The server's mutex guards closed_, loops_ and thread_; Shutdown sets closed_, wakes
 * the loop through the eventfd, waits for loops_ to reach zero and only then closes the socket.
 */
#include "core/stun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/hostport.h"

namespace velnor::core::stun {

const Error ErrServerClosed("stun: server closed");

namespace {

// Entry i is what eight single-bit steps, low bit first, make of the byte i, so Crc32 can take a
// whole byte per lookup. For i = 128, seven shifts bring the set bit down to 1 and the eighth step
// gives 0xEDB88320.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::string ErrnoText(int err) { return std::strerror(err); }

// "ip:port", with IPv6 in brackets and IPv4-mapped addresses as IPv4.
std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof(host));
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "unknown";
}

// The sender's address without its port: a flood may vary the port freely.
// IPv4-mapped addresses count as their IPv4 address.
std::string SenderKey(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, 16);
  }
  return "";
}

std::string SenderText(std::string_view key) {
  char host[INET6_ADDRSTRLEN] = {};
  if (key.size() == 4) inet_ntop(AF_INET, key.data(), host, sizeof(host));
  if (key.size() == 16) inet_ntop(AF_INET6, key.data(), host, sizeof(host));
  return host;
}

enum LogEvent { kLogTooShort, kLogLengthMismatch, kLogIPv6Unsupported, kLogWriteError, kLogBindingSent };

}  // namespace

LogLimiter::Verdict LogLimiter::Spend(Budget& b, Time now, bool fresh) {
  Verdict v;
  // A budget starts over when it is new, when its window has run out, or when the clock has
  // stepped back behind its start, which would otherwise hold lines back until the clock caught
  // up.
  if (fresh || now.Sub(b.window_start) >= kWindow || now.Before(b.window_start)) {
    // Read before the reset wipes it. The call that resets finds used at 0 and so may log: with 25
    // calls in one window, 10 log and 15 are counted, and the first call of a later window returns
    // log with suppressed = 15.
    v.suppressed = b.suppressed;
    b = Budget{now, 0, 0};
  }
  if (b.used >= kBurst) {
    b.suppressed++;
    return v;
  }
  b.used++;
  v.log = true;
  return v;
}

LogLimiter::Verdict LogLimiter::Allow(std::string_view sender, int event, Time now) {
  std::lock_guard lock(mu_);
  std::string key(sender);
  // The event number is part of the key, so one address takes up to one table entry for each event
  // it causes, and kSenders limits these pairs.
  key.push_back(static_cast<char>(event));
  auto it = budgets_.find(key);
  if (it != budgets_.end()) return Spend(it->second, now, false);
  // A sweep walks the whole table under the lock, so a full table is swept at most once a second
  // and not for every new sender.
  if (budgets_.size() >= kSenders && now.Sub(last_sweep_) >= Duration::Seconds(1)) {
    // Budgets whose window has ended hold nothing worth keeping but a count
    // of held-back lines, which goes with them.
    last_sweep_ = now;
    std::erase_if(budgets_, [&](const auto& kv) { return now.Sub(kv.second.window_start) >= kWindow; });
  }
  if (budgets_.size() >= kSenders) {
    auto [shared, fresh] = shared_.try_emplace(event);
    Verdict v = Spend(shared->second, now, fresh);
    v.shared = true;
    return v;
  }
  return Spend(budgets_[key], now, true);
}

size_t LogLimiter::size() {
  std::lock_guard lock(mu_);
  return budgets_.size() + shared_.size();
}

uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  // The low byte of the register picks the table entry and the rest moves down by eight bits.
  // Starting from all ones makes leading zero bytes count; empty input gives 0.
  for (uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void BuildBindingSuccess(std::span<const uint8_t, 12> txid, uint32_t ipv4, uint16_t port, uint8_t out[kReplyLen]) {
  Put16(out, kMsgTypeBindingSuccess);
  Put16(out + 2, 20);  // XOR-MAPPED-ADDRESS (12) and FINGERPRINT (8)
  Put32(out + 4, kMagicCookie);
  std::memcpy(out + 8, txid.data(), 12);
  Put16(out + 20, kAttrXORMappedAddress);
  Put16(out + 22, kXORMappedIPv4Len);
  out[24] = 0;
  out[25] = 0x01;  // IPv4
  Put16(out + 26, static_cast<uint16_t>(port ^ (kMagicCookie >> 16)));
  Put32(out + 28, ipv4 ^ kMagicCookie);
  Put16(out + 32, kAttrFingerprint);
  Put16(out + 34, kFingerprintAttrLen);
  // Must come last: the CRC covers the 32 bytes before the fingerprint attribute, including the
  // length field, which already counts that attribute.
  Put32(out + 36, Crc32(std::span<const uint8_t>(out, 32)) ^ kFingerprintXor);
}

Datagram Classify(std::span<const uint8_t> data) {
  if (data.size() < kMinSTUNLen) return Datagram::kTooShort;
  if ((data[0] & 0xC0) != 0) return Datagram::kNotSTUN;
  const size_t msg_len = (static_cast<size_t>(data[2]) << 8) | data[3];
  // Bytes after the declared end are accepted; only a length running past the datagram is refused.
  // With a length of 4, 24 bytes are enough and 23 are not. The cookie is not compared, so a
  // request without it is still answered.
  if (msg_len + kMinSTUNLen > data.size()) return Datagram::kLengthMismatch;
  const uint16_t type = static_cast<uint16_t>((data[0] << 8) | data[1]);
  return type == kMsgTypeBindingRequest ? Datagram::kBindingRequest : Datagram::kOtherType;
}

Result<int> ListenUDP(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Wrap(hp.error(), "listen udp"));
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  // No host means every address: the IPv6 wildcard, dual-stack.
  const bool any = hp->host.empty();
  std::string host = any ? "::" : hp->host;
  addrinfo* res = nullptr;
  // An empty port becomes "0", which lets the kernel choose one at bind; LocalAddr then reports
  // it.
  int rc = getaddrinfo(host.c_str(), hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res);
  if (rc != 0 && any) {
    host = "0.0.0.0";
    rc = getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res);
  }
  if (rc != 0) return Fail(Errorf("listen udp {}: {}", addr, gai_strerror(rc)));
  std::string last_error = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = ErrnoText(errno);
      continue;
    }
    // Has to be set before bind. For a host given explicitly, such as [::], the system's default
    // decides whether IPv4 arrives too.
    if (ai->ai_family == AF_INET6 && any) {
      int off = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    // Read before close, which may change errno.
    last_error = ErrnoText(errno);
    close(fd);
  }
  freeaddrinfo(res);
  return Fail(Errorf("listen udp {}: {}", addr, last_error));
}

Server::Server(int fd, StructuredLogger& log, const Clock& clock)
    : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), log_(log), clock_(clock) {
  // Datagrams are drained until the socket would block, then the loop
  // waits for the socket or the wake-up.
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Server::~Server() {
  // The loop polls wake_fd_, so it must have ended before that descriptor is closed.
  Shutdown().IgnoreError("a destructor has nobody to report to");
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::string Server::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(reinterpret_cast<const sockaddr*>(&ss));
}

Status Server::Listen() {
  std::string local;
  {
    // Checking closed_ and counting the loop under one lock leaves Shutdown two cases: it sees the
    // loop in loops_ and waits, or Listen sees closed_ and refuses.
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrServerClosed);
    local = LocalAddr();
    loops_++;
  }
  log_.Info("stun_server_listening", {{"local_addr", local}});
  ReadLoop();
  return Fail(ErrServerClosed);
}

void Server::Start(std::function<void(const Error&)> on_error) {
  std::lock_guard lock(mu_);
  if (closed_ || thread_.joinable()) return;
  thread_ = std::thread([this, on_error = std::move(on_error)] {
    Status st = Listen();
    if (!st && !Is(st.error(), ErrServerClosed) && on_error) on_error(st.error());
  });
}

void Server::ReadLoop() {
  uint8_t buf[kMaxSTUNLen];
  while (true) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // UDP allows empty datagrams: n = 0 is one of them, not an end of stream, and HandlePacket
    // classes it as too short.
    if (n >= 0) {
      HandlePacket(buf, static_cast<size_t>(n), &from, from_len);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        log_.Warn("stun_read_error", {{"error", ErrnoText(errno)}});
      }
      if (fds[1].revents != 0) break;  // shutting down
      continue;
    }
    if (errno == EBADF) break;
    log_.Warn("stun_read_error", {{"error", ErrnoText(errno)}});
  }
  log_.Info("stun_read_loop_exit");
  // The exit line is logged before the count drops, so a Shutdown waiting on loops_ goes on only
  // after it is written.
  std::lock_guard lock(mu_);
  loops_--;
  loop_done_.notify_all();
}

bool Server::MayLog(const void* from_ptr, int event, std::string_view name) {
  std::string sender = SenderKey(static_cast<const sockaddr*>(from_ptr));
  LogLimiter::Verdict v = limiter_.Allow(sender, event, clock_.Now());
  if (v.suppressed > 0) {
    log_.Info("stun_log_suppressed",
              {{"event", name}, {"from", v.shared ? std::string("other senders") : SenderText(sender)},
               {"count", v.suppressed}});
  }
  return v.log;
}

void Server::HandlePacket(const uint8_t* data, size_t len, const void* from_ptr, unsigned) {
  const auto* from = static_cast<const sockaddr*>(from_ptr);
  switch (Classify(std::span<const uint8_t>(data, len))) {
    case Datagram::kTooShort:
      if (!MayLog(from, kLogTooShort, "stun_packet_too_short")) return;
      log_.Info("stun_packet_too_short", {{"len", len}, {"from", AddrText(from)}});
      return;
    case Datagram::kLengthMismatch:
      if (!MayLog(from, kLogLengthMismatch, "stun_length_mismatch")) return;
      log_.Info("stun_length_mismatch", {{"from", AddrText(from)}});
      return;
    case Datagram::kNotSTUN:
    case Datagram::kOtherType:
      return;
    case Datagram::kBindingRequest:
      break;
  }

  uint32_t ip;
  uint16_t port;
  if (from->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    ip = ntohl(in->sin_addr.s_addr);
    port = ntohs(in->sin_port);
  } else if (from->sa_family == AF_INET6 &&
             IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
    const uint8_t* b = &in6->sin6_addr.s6_addr[12];
    ip = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
    port = ntohs(in6->sin6_port);
  } else {
    if (!MayLog(from, kLogIPv6Unsupported, "stun_ipv6_unsupported")) return;
    log_.Info("stun_ipv6_unsupported", {{"from", AddrText(from)}});
    return;
  }

  uint8_t reply[kReplyLen];
  BuildBindingSuccess(std::span<const uint8_t, 12>(data + 8, 12), ip, port, reply);
  // An IPv4-mapped sender on the IPv6 socket is answered through its sockaddr_in6; the size must
  // match that family.
  const socklen_t to_len = from->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  ssize_t sent;
  do {
    sent = sendto(fd_, reply, sizeof(reply), 0, from, to_len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (!MayLog(from, kLogWriteError, "stun_write_error")) return;
    log_.Warn("stun_write_error", {{"error", ErrnoText(errno)}, {"to", AddrText(from)}});
    return;
  }
  // Asked only after the reply is sent, so a spent log budget never holds back an answer.
  if (!MayLog(from, kLogBindingSent, "stun_binding_success_sent")) return;
  in_addr a{htonl(ip)};
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, dotted, sizeof(dotted));
  log_.Info("stun_binding_success_sent",
            {{"to", AddrText(from)}, {"reflexive_ip", std::string_view(dotted)}, {"reflexive_port", port}});
}

Status Server::Shutdown() {
  std::thread started;
  {
    std::unique_lock lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and each running loop sees it at its next
    // poll.
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
    // The wait releases mu_, which ReadLoop needs to count itself out.
    loop_done_.wait(lock, [&] { return loops_ == 0; });
    started = std::move(thread_);
  }
  // Joined without mu_: a thread that had not reached Listen's lock yet still needs it to find
  // closed_ set and return.
  if (started.joinable()) started.join();
  // Closed only once no loop uses it, so the number cannot be reused under
  // a running receive.
  if (close(fd_) != 0 && errno != EBADF) return Fail(Errorf("close stun udp: {}", ErrnoText(errno)));
  return Ok();
}

}  // namespace velnor::core::stun
