// Records decoded from request bodies. The first byte picks the record; the
// rest is the JSON. Whatever decodes must encode, and the encoding must
// decode to a record that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "types/agent.h"
#include "types/ingress_service.h"
#include "types/node.h"
#include "types/relay.h"

namespace {

template <typename T>
void RoundTrip(std::string_view in) {
  T first;
  if (!velnor::json::Decode(in, first)) return;
  auto once = velnor::json::Encode(first);
  if (!once) __builtin_trap();  // a decoded record must be writable
  T second;
  if (!velnor::json::Decode(*once, second)) __builtin_trap();
  auto twice = velnor::json::Encode(second);
  if (!twice || *twice != *once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: RoundTrip<velnor::types::Node>(in); break;
    case 1: RoundTrip<velnor::types::RelayHeartbeatRequest>(in); break;
    case 2: RoundTrip<velnor::types::AgentCapabilities>(in); break;
    case 3: RoundTrip<velnor::types::ServiceRequest>(in); break;
  }
  return 0;
}
