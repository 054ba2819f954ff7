// A relay's answer to the metric scrape: Prometheus text from a program
// this one does not control. Must never crash, throw or loop; every name
// kept is text of the answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/relay_scrape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : velnor::metrics::ParsePrometheusMetrics(in)) {
    (void)value;
    if (in.find(name) == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
