/*
 * Converts IP literals to raw network-order bytes and tests such bytes for loopback; the length of
 * the byte string, 4 or 16, tells the second function the address family.
 */
#include "core/config_addr.h"

#include <arpa/inet.h>

namespace velnor::core {

std::string ParseIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
    return "";
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

bool IsLoopbackIP(std::string_view ip) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.size() == 4) return static_cast<unsigned char>(ip[0]) == 127;
  if (ip.size() != 16) return false;
  if (ip.substr(0, 12) == std::string_view(reinterpret_cast<const char*>(kMapped), 12)) {
    return static_cast<unsigned char>(ip[12]) == 127;
  }
  return ip == std::string_view(reinterpret_cast<const char*>(kLoop6), 16);
}

}  // namespace velnor::core
