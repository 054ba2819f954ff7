// Feeds arbitrary bytes to the HTTP/1.1 request parser, split where the
// first byte says (as reads from a socket would split them), then reads
// back the request it accepts. Must never crash, throw or loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http_wire.h"

using velnor::core::http::Request;
using velnor::core::http::wire::RequestParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string buf;
  size_t off = 0;
  // Small limits so that the limit paths are reached too.
  RequestParser p(4096, 8192);
  for (size_t fed = 0; fed < all.size() || !buf.empty();) {
    size_t n = std::min(step, all.size() - fed);
    buf.append(all.substr(fed, n));
    fed += n;
    size_t used = p.Feed(std::string_view(buf).substr(off));
    off += used;
    if (used > buf.size()) __builtin_trap();
    if (p.state() == RequestParser::State::kDone || p.state() == RequestParser::State::kError) break;
    if (n == 0) break;
  }
  if (p.state() == RequestParser::State::kError) {
    int st = p.error_status();
    if (st != 400 && st != 413 && st != 431 && st != 501) __builtin_trap();
  }
  if (p.state() == RequestParser::State::kDone) {
    Request r;
    if (p.Take(r)) {
      (void)r.QueryValue("a");
      (void)r.Cookie("b");
      char b[256];
      while (r.body->Read(b, sizeof b) > 0) {
      }
    }
  }
  return 0;
}
