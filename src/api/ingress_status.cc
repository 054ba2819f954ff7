/*
 * Builds one status snapshot from a map of live figures and, if one is given, a metric history.
 * IngressStatus asks LatestMetricValue first for the incoming and then for the outgoing bytes, and
 * Truncated turns each figure into a whole number. A failed lookup ends the call, so the caller
 * gets a full snapshot or an error.
 */
#include "api/ingress_status.h"

#include <cmath>

#include "store/parts/store_outage.h"
#include "types/store_error.h"

namespace velnor::api {

namespace {
int64_t Truncated(double v) {
  // NaN and the infinities have no integer form, so they count as 0; 7.99 gives 7 and -7.99 gives
  // -7.
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::trunc(v));
}
}  // namespace

Result<std::optional<LatestMetric>> LatestMetricValue(const Context& ctx, store::MetricsHistoryReader& reader,
                                                      std::string_view name, Time start, Time end) {
  auto points = reader.QueryMetrics(ctx, name, start, end, {});
  // Must come before the next test, which turns every remaining query error into "no point".
  if (!points && store::IsStoreOutage(points.error())) return Fail(types::StoreUnavailable(points.error()));
  if (!points || points->empty()) return std::optional<LatestMetric>();
  const store::MetricDataPoint* newest = &points->front();
  for (const store::MetricDataPoint& p : *points) {
    // The points may come in any order; of two with the same time the later in the list wins.
    if (!p.timestamp.Before(newest->timestamp)) newest = &p;
  }
  LatestMetric m{newest->timestamp, newest->value};
  // A value of 900 with a count of 3 gives 300; a count of 0 leaves the value undivided.
  if (newest->type == "histogram" && newest->count != 0) m.value = newest->value / static_cast<double>(newest->count);
  return std::optional<LatestMetric>(m);
}

Result<IngressStatusSnapshot> IngressStatus(const Context& ctx, const std::map<std::string, double>& live_details,
                                            store::MetricsHistoryReader* history, Time now) {
  IngressStatusSnapshot s;
  if (auto it = live_details.find("active_connections"); it != live_details.end()) {
    s.active_connections = Truncated(it->second);
  }
  if (auto it = live_details.find("requests_per_second"); it != live_details.end()) {
    s.requests_per_second = Truncated(it->second);
  }
  if (history != nullptr) {
    Time start = now.Add(-Duration::Minutes(10));
    VELNOR_ASSIGN_OR_RETURN(auto in, LatestMetricValue(ctx, *history, "velnor_ingress_bandwidth_in_bytes_total", start, now));
    if (in) s.bytes_in = Truncated(in->value);
    VELNOR_ASSIGN_OR_RETURN(auto out,
                            LatestMetricValue(ctx, *history, "velnor_ingress_bandwidth_out_bytes_total", start, now));
    if (out) s.bytes_out = Truncated(out->value);
  }
  return s;
}

}  // namespace velnor::api
