// What ingress nodes post as pressure events (JSON) and what a request
// brings to pressure scoring (address, path, user agent, cookie), on one
// detector: the fuzz data is a pressure event's JSON, then after a NUL the
// request's address, path and agent, cut at NUL bytes. A snapshot must
// stay sorted and within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/http_testing.h"
#include "waf/pressure.h"

using namespace velnor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeClock* clock = new FakeClock(Time::FromUnix(1'800'000'000));
  static waf::PressureDetector* d = new waf::PressureDetector(clock);
  clock->Advance(Duration::Seconds(1));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) break;
    parts.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  std::string agent(in.substr(std::min(start, in.size())));
  parts.resize(3);

  waf::PressureEvent e;
  if (json::Decode(parts[0], e)) d->IngestEvent(e);
  core::http::Request r = core::http::testing::NewRequest("GET", "/");
  r.path = parts[2];
  r.header.Set("User-Agent", agent);
  r.header.Set("Cookie", parts[1]);
  waf::TrustedInternal trusted(r);
  d->Evaluate(r, parts[1], trusted);
  d->RecordAuthSignal(parts[1], agent, waf::kAuthLoginFailure);
  waf::IPSubnetKey(parts[1]);
  waf::PressureSnapshot s = d->Snapshot();
  if (s.top_ips.size() > 10 || s.top_paths.size() > 10) std::abort();
  for (size_t i = 1; i < s.top_ips.size(); ++i) {
    if (s.top_ips[i - 1].count < s.top_ips[i].count) std::abort();
  }
  return 0;
}
