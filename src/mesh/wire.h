// The two small wire formats of mesh service streams, shared by the
// transport and its test peers; node agents and relays speak them too.
//
// Service-stream header, the first bytes of every service stream (direct
// or relayed): version 0x01, then the first 16 bytes of SHA-256 of the
// trimmed service id. The node answers one status byte before any service
// byte flows: 0x00 accepted, 0x01 service refused, 0x02 version mismatch.
//
// FORWARD request, the first line on a stream to a relay:
//   {"target_id":"<node id>","type":"FORWARD"}\n
// The relay answers "ok\n" once it spliced the stream to the node, or a
// refusal text of at most 512 bytes, then ends the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::mesh::wire {

inline constexpr uint8_t kServiceHeaderVersion = 0x01;
inline constexpr size_t kServiceHeaderSize = 17;
inline constexpr uint8_t kStatusAccepted = 0x00;
inline constexpr uint8_t kStatusUnauthorized = 0x01;
inline constexpr uint8_t kStatusVersionMismatch = 0x02;
inline constexpr size_t kForwardReplyLimit = 512;

// The 17 header bytes for service_id (trimmed here).
std::string ServiceHeader(std::string_view service_id);

// Reads up to n bytes; 0 at the end of the stream.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// Fills buf with exactly n bytes. Errors: "EOF" when the stream ended
// before the first byte, "unexpected EOF" after some, or read's error.
Status ReadFull(const ReadFn& read, char* buf, size_t n);

// The FORWARD request line for target_id.
std::string ForwardRequest(std::string_view target_id);

// Reads a relay's reply. ok is true only for exactly "ok\n"; anything else
// is a refusal: the text (up to 512 bytes, read in chunks of 256 until the
// stream ends) trimmed, or "empty forward reply" when nothing is left.
// Errors: the first three bytes cannot be read, or a later read fails.
struct ForwardReply {
  bool ok = false;
  std::string refusal;
};
Result<ForwardReply> ReadForwardReply(const ReadFn& read);

}  // namespace velnor::mesh::wire
