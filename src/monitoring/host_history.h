// The host page's charts, rebuilt at each request from the host gauges the
// metric history stored: CPU, memory and disk usage, and one interface's
// byte rates, errors and drops.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "monitoring/history.h"

namespace velnor::monitoring {

struct HostHistorySeries {
  std::vector<int64_t> cpu_usage, memory_usage, disk_usage;
};
VELNOR_JSON(HostHistorySeries,
            F("cpu_usage", &HostHistorySeries::cpu_usage),
            F("memory_usage", &HostHistorySeries::memory_usage),
            F("disk_usage", &HostHistorySeries::disk_usage))

struct HostTelemetryHistoryResponse {
  Time updated_at;
  int64_t range_hours = 0;
  int64_t bucket_count = 0;
  HostHistorySeries series;
  std::string series_status;
  std::map<std::string, std::string> series_statuses;
  std::map<std::string, std::vector<bool>> series_validity;
  std::string series_note;
};
VELNOR_JSON(HostTelemetryHistoryResponse,
            F("updated_at", &HostTelemetryHistoryResponse::updated_at),
            F("range_hours", &HostTelemetryHistoryResponse::range_hours),
            F("bucket_count", &HostTelemetryHistoryResponse::bucket_count),
            F("series", &HostTelemetryHistoryResponse::series),
            F("series_status", &HostTelemetryHistoryResponse::series_status),
            F("series_statuses", &HostTelemetryHistoryResponse::series_statuses),
            F("series_validity", &HostTelemetryHistoryResponse::series_validity),
            F("series_note", &HostTelemetryHistoryResponse::series_note))

struct HostNetworkHistorySeries {
  std::vector<int64_t> rx_bytes_per_second, tx_bytes_per_second, rx_errors, tx_errors, drops_in, drops_out;
};
VELNOR_JSON(HostNetworkHistorySeries,
            F("rx_bytes_per_second", &HostNetworkHistorySeries::rx_bytes_per_second),
            F("tx_bytes_per_second", &HostNetworkHistorySeries::tx_bytes_per_second),
            F("rx_errors", &HostNetworkHistorySeries::rx_errors),
            F("tx_errors", &HostNetworkHistorySeries::tx_errors),
            F("drops_in", &HostNetworkHistorySeries::drops_in),
            F("drops_out", &HostNetworkHistorySeries::drops_out))

struct HostNetworkHistoryResponse {
  Time updated_at;
  std::string interface_name;
  int64_t range_hours = 0;
  int64_t bucket_count = 0;
  HostNetworkHistorySeries series;
  std::string series_status;
  std::map<std::string, std::string> series_statuses;
  std::map<std::string, std::vector<bool>> series_validity;
  std::string series_note;
};
VELNOR_JSON(HostNetworkHistoryResponse,
            F("updated_at", &HostNetworkHistoryResponse::updated_at),
            F("interface_name", &HostNetworkHistoryResponse::interface_name, kOmitEmpty),
            F("range_hours", &HostNetworkHistoryResponse::range_hours),
            F("bucket_count", &HostNetworkHistoryResponse::bucket_count),
            F("series", &HostNetworkHistoryResponse::series),
            F("series_status", &HostNetworkHistoryResponse::series_status),
            F("series_statuses", &HostNetworkHistoryResponse::series_statuses),
            F("series_validity", &HostNetworkHistoryResponse::series_validity),
            F("series_note", &HostNetworkHistoryResponse::series_note))

// The number in raw (an optional sign and digits only) bounded to lo..hi;
// fallback for empty or malformed text.
int64_t ClampHistoryInt(std::string_view raw, int64_t fallback, int64_t lo, int64_t hi);

// The charts of the hours before now; the unavailable document (zeros,
// false flags, the "has not accumulated yet" note) when there is no
// reader, no series has data or a read fails. *built tells which.
HostTelemetryHistoryResponse BuildHostTelemetryHistory(const Context& ctx, HistoryReader* reader, int64_t hours,
                                                       int64_t buckets, Time now, bool* built = nullptr);
// As above for one interface; an empty name is never built.
HostNetworkHistoryResponse BuildHostNetworkHistory(const Context& ctx, HistoryReader* reader,
                                                   const std::string& interface_name, int64_t hours, int64_t buckets,
                                                   Time now, bool* built = nullptr);

// The folds of the host charts. Gauge averages: sum/count + 0.5 cut to an
// integer, bounded to 0..100. Rate and delta of a running counter: bucket 0
// is never computed; a bucket measures from its own first point to its
// last, or with one time from the last point of the nearest earlier
// non-empty bucket; a counter that went down counts 0.
void HostGaugeAverages(const GaugeBuckets& b, std::vector<int64_t>& values, std::vector<bool>& valid);
void HostCounterSeries(const CounterBuckets& b, const BucketWindow& w, bool rate, std::vector<int64_t>& values,
                       std::vector<bool>& valid);

}  // namespace velnor::monitoring
