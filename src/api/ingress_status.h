// The ingress status view's figures: the live counters of the ingress and
// the byte totals from the metric history of the last ten minutes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/handlers.h"
#include "base/context.h"
#include "base/time.h"
#include "store/metrics_history.h"

namespace velnor::api {

using ingress::IngressStatusSnapshot;

struct LatestMetric {
  Time at;
  double value = 0;
};

// The newest point of the metric in [start, end], read without a label
// filter; a "histogram" point with a count gives its value per count.
// nullopt when there is no point or the query fails; a history whose
// database cannot be reached fails (marked types::ErrStoreUnavailable), so
// that no view shows its figures as zeros.
Result<std::optional<LatestMetric>> LatestMetricValue(const Context& ctx, store::MetricsHistoryReader& reader,
                                                      std::string_view name, Time start, Time end);

// "active_connections" and "requests_per_second" from the live view's
// details (absent ones 0), the newest "velnor_ingress_bandwidth_in_bytes_total"
// and "..._out_bytes_total" of the ten minutes before now when there is a
// history (else 0), every figure cut toward zero; the uptime stays 0.
// Fails as LatestMetricValue does.
Result<IngressStatusSnapshot> IngressStatus(const Context& ctx, const std::map<std::string, double>& live_details,
                                            store::MetricsHistoryReader* history, Time now);

}  // namespace velnor::api
