// The fuzz data cut at NUL bytes: a method, a route byte, a query, and a
// text for the host files' parsers. The query drives the summary, series
// and live handlers and the host charts over a small in-memory history;
// no answer may be a 5xx, and every series must be as long as it says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_http.h"
#include "metrics/host_source.h"
#include "monitoring/dashboard.h"
#include "monitoring/host_history.h"

namespace {

using namespace velnor;
using namespace velnor::monitoring;

class SmallHistory : public HistoryReader {
 public:
  Status Scan(const Context&, std::string_view name, Time start, Time end, const Labels&,
              const std::function<Status(const HistoryPoint&)>& sink) override {
    if (name.find("drops") != std::string_view::npos) return Fail("query failed");
    for (int i = 0; i <= 20; i++) {
      Time t = start.Add(Duration::Nanoseconds(end.Sub(start).count() / 20 * i));
      VELNOR_RETURN_IF_ERROR(sink(HistoryPoint{t, static_cast<double>((i * 37) % 11), static_cast<uint64_t>(i), true}));
    }
    return Ok();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> p = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  static auto* history = new std::shared_ptr<HistoryReader>(std::make_shared<SmallHistory>());
  static auto* handlers = new DashboardHandlers(NewDashboardHandlers({nullptr, nullptr, nullptr,
                                                                      [] { return *history; }, nullptr, nullptr}));
  core::http::Request r;
  r.method = p[0];
  r.raw_query = p[2];
  r.body = std::make_shared<fuzz::StringBody>("");
  const core::http::Handler* routes[] = {&handlers->Summary, &handlers->Series, &handlers->ServerLive,
                                         &handlers->RelayLive};
  size_t pick = static_cast<unsigned char>(p[1].empty() ? 0 : p[1][0]);
  r.path = "/" + p[1];
  fuzz::StatusRecorder w;
  (*routes[pick % std::size(routes)])(w, r);
  // Without a live provider the cards answer 501; nothing else is a 5xx.
  if (w.code >= 500 && w.code != 501) std::abort();

  int64_t hours = ClampHistoryInt(r.QueryValue("hours"), 24, 1, 8760);
  int64_t buckets = ClampHistoryInt(r.QueryValue("buckets"), 24, 3, 180);
  if (hours < 1 || hours > 8760 || buckets < 3 || buckets > 180) std::abort();
  Time now = Time::Date(2026, 3, 1);
  auto host = BuildHostTelemetryHistory(Context(), history->get(), hours, buckets, now);
  auto net = BuildHostNetworkHistory(Context(), history->get(), r.QueryValue("interface"), hours, buckets, now);
  if (host.series.cpu_usage.size() != static_cast<size_t>(buckets)) std::abort();
  if (net.series.rx_bytes_per_second.size() != static_cast<size_t>(buckets)) std::abort();

  // The host files' parsers take any text.
  (void)metrics::ParseCPUInfo(p[3]);
  (void)metrics::ParseNetDev(p[3]);
  metrics::VirtualMemory m;
  if (metrics::ParseMeminfo(p[3], &m) && m.used > m.total) std::abort();
  uint64_t total = 0, idle = 0;
  (void)metrics::ParseProcStat(p[3], &total, &idle);
  std::string id, version;
  metrics::ParseOSRelease(p[3], &id, &version);
  (void)metrics::ParseMountType(p[3], "/");
  return 0;
}
