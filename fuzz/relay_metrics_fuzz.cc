// What a relay hands the metric scrape, from a program this one does not
// control: its Prometheus answer, and the public and metrics addresses it
// reported (before the first NUL: the public address; up to the second: the
// metrics address). Must never crash, throw or loop; every name kept is
// text of the answer, and a scrape URL is always on the public host, at
// "/metrics".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/hostport.h"
#include "base/strings.h"
#include "metrics/relay_scrape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : velnor::metrics::ParsePrometheusMetrics(in)) {
    (void)value;
    if (in.find(name) == std::string_view::npos) __builtin_trap();
  }
  size_t a = in.find('\0');
  if (a == std::string_view::npos) return 0;
  std::string_view public_addr = in.substr(0, a), rest = in.substr(a + 1);
  std::string_view http_addr = rest.substr(0, rest.find('\0'));
  auto url = velnor::metrics::RelayScrapeURL(public_addr, http_addr);
  if (url) {
    std::string host = velnor::HostWithoutPort(velnor::TrimSpace(public_addr));
    if (!url->ends_with("/metrics") || url->find(host) == std::string::npos) __builtin_trap();
  }
  return 0;
}
