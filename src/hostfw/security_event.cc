#include "hostfw/security_event.h"

#include <algorithm>

namespace velnor::hostfw {
namespace {

constexpr size_t kMaxValueBytes = 128;

// Appends value as SecurityEventValue writes it, in place: a line is built
// for every block, and a string per part was most of its cost.
void AppendValue(std::string& out, std::string_view value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  if (value.size() > kMaxValueBytes) value = value.substr(0, kMaxValueBytes);
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == ':' || c == '@' || c == '+' || c == '/' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 3);
    }
  }
}

// Room for the line with every value plain: most are.
size_t PlainSize(std::string_view v) { return std::min(v.size(), kMaxValueBytes); }

}  // namespace

std::string SecurityEventValue(std::string_view value) {
  std::string out;
  out.reserve(PlainSize(value));
  AppendValue(out, value);
  return out;
}

std::string SecurityEventLine(std::string_view event, std::string_view address, std::string_view component,
                              const SecurityEventFields& fields) {
  constexpr std::string_view kStart = "security_event event=", kIP = " ip=", kComponent = " component=";
  size_t size = kStart.size() + PlainSize(event) + kIP.size() + PlainSize(address) + kComponent.size() +
                PlainSize(component);
  for (const auto& [key, value] : fields) size += 2 + PlainSize(key) + PlainSize(value);
  std::string line;
  line.reserve(size);
  line.append(kStart);
  AppendValue(line, event);
  line.append(kIP);
  AppendValue(line, address);
  for (const auto& [key, value] : fields) {
    line.push_back(' ');
    AppendValue(line, key);
    line.push_back('=');
    AppendValue(line, value);
  }
  line.append(kComponent);
  AppendValue(line, component);
  return line;
}

}  // namespace velnor::hostfw
