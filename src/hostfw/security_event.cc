#include "hostfw/security_event.h"

namespace velnor::hostfw {

std::string SecurityEventValue(std::string_view value) {
  constexpr size_t kMaxBytes = 128;
  constexpr char kHex[] = "0123456789ABCDEF";
  if (value.size() > kMaxBytes) value = value.substr(0, kMaxBytes);
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == ':' || c == '@' || c == '+' || c == '/' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string SecurityEventLine(std::string_view event, std::string_view address, std::string_view component,
                              const SecurityEventFields& fields) {
  std::string line = "security_event event=" + SecurityEventValue(event) + " ip=" + SecurityEventValue(address);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += SecurityEventValue(key);
    line += '=';
    line += SecurityEventValue(value);
  }
  line += " component=" + SecurityEventValue(component);
  return line;
}

}  // namespace velnor::hostfw
