// Datagrams as anyone may send them to the STUN port. A Binding request
// gets a reply that a client can read back: its own transaction id, the
// address it was sent from, a valid fingerprint.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/stun.h"

namespace st = velnor::core::stun;

namespace {
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > st::kMaxSTUNLen) size = st::kMaxSTUNLen;  // what the socket read keeps
  std::span<const uint8_t> in(data, size);
  if (st::Classify(in) != st::Datagram::kBindingRequest) return 0;
  // Any sender: take its address from the request's own bytes.
  uint32_t ip = Get32(data + 4);
  uint16_t port = Get16(data + 2);
  uint8_t reply[st::kReplyLen];
  st::BuildBindingSuccess(std::span<const uint8_t, 12>(data + 8, 12), ip, port, reply);
  bool ok = Get16(reply) == st::kMsgTypeBindingSuccess && Get16(reply + 2) == st::kReplyLen - 20 &&
            Get32(reply + 4) == st::kMagicCookie && std::memcmp(reply + 8, data + 8, 12) == 0 &&
            Get16(reply + 20) == st::kAttrXORMappedAddress && (Get16(reply + 26) ^ (st::kMagicCookie >> 16)) == port &&
            (Get32(reply + 28) ^ st::kMagicCookie) == ip && Get16(reply + 32) == st::kAttrFingerprint &&
            Get32(reply + 36) == (st::Crc32(std::span<const uint8_t>(reply, 32)) ^ st::kFingerprintXor);
  if (!ok) __builtin_trap();
  return 0;
}
