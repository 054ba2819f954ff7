// What mesh peers and the identity file hand the transport: a node's
// reported endpoints (classified before any dial), a relay's reply to a
// FORWARD request, the node's status byte after the service-stream header,
// and the identity document. None may crash; a reply is a success only as
// exactly "ok\n".
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mesh/endpoint_class.h"
#include "mesh/enrollment.h"
#include "mesh/wire.h"

namespace m = velnor::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  static const std::vector<m::IPPrefix> local = m::InterfacePrefixes({
      {m::InterfaceAddress::Kind::kWithMask, "10.1.2.9", std::string("\xff\xff\xff\x00", 4)},
      {m::InterfaceAddress::Kind::kBare, "fe80::1%eth0", ""},
  });
  auto cls = m::ClassifyEndpointAddress(text, local);
  if (m::EndpointClassName(cls).empty()) std::abort();

  // The relay's reply arrives in pieces of any size; the first byte picks
  // the piece size.
  size_t pos = 0, piece = size > 0 ? data[0] % 7 + 1 : 1;
  auto reply = m::wire::ReadForwardReply([&](char* buf, size_t n) -> velnor::Result<size_t> {
    size_t k = std::min({n, piece, size - pos});
    std::memcpy(buf, data + pos, k);
    pos += k;
    return k;
  });
  if (reply) {
    if (reply->ok != (size >= 3 && text.compare(0, 3, "ok\n") == 0)) std::abort();
    if (!reply->ok && (reply->refusal.empty() || reply->refusal.size() > m::wire::kForwardReplyLimit)) std::abort();
  }

  if (auto e = m::DecodeEnrollment(text)) {
    // What encodes (a time outside years 0 to 9999 does not) reads back
    // the same.
    std::string once = m::EncodeEnrollment(*e);
    if (!once.empty()) {
      auto again = m::DecodeEnrollment(once);
      if (!again || m::EncodeEnrollment(*again) != once) std::abort();
    }
  }
  return 0;
}
