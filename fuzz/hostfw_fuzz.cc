// Ban addresses and set elements must either be refused or reach nft as a
// bare literal; listings never fail; an escaped security-event value holds
// no blank, "=", quote or control byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/hostport.h"
#include "hostfw/ban_sets.h"
#include "hostfw/nftables.h"
#include "hostfw/security_event.h"

using namespace velnor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto addr = hostfw::CanonicalBanAddress(in)) {
    if (!ParseIP(addr->value) || !hostfw::CheckNftElement(addr->value)) __builtin_trap();
    if (addr->value.find_first_of(" {};\n") != std::string::npos) __builtin_trap();
  }
  if (hostfw::CheckNftElement(in) && in.find_first_not_of("0123456789abcdefABCDEF.:/") != std::string_view::npos) {
    __builtin_trap();
  }
  if (hostfw::CheckNftName("set", in) && in.find_first_of(" {};\n\"") != std::string_view::npos) __builtin_trap();
  for (const std::string& e : hostfw::ParseListedElements(in)) {
    if (e.empty()) __builtin_trap();
  }
  std::string v = hostfw::SecurityEventValue(in);
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c >= 0x80) __builtin_trap();
  }
  return 0;
}
