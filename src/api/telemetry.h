// The composition root's side of the dashboard and telemetry views: the
// metric history as the monitoring charts read it, and the live cards built
// from the API object's store, registry, history and host collector, each
// read afresh at every request.
#pragma once

#include <memory>
#include <string_view>

#include "api/ingress_live_view.h"
#include "monitoring/dashboard.h"
#include "monitoring/history.h"
#include "store/metrics_history.h"

namespace velnor::api {

class Handler;

// The charts' reader over the stored history (not owned; it outlives the
// adapter): rows streamed, and bucket sums folded by the database where it
// can.
class MonitoringHistoryReader : public monitoring::HistoryReader {
 public:
  explicit MonitoringHistoryReader(store::MetricsHistoryReader* history) : history_(history) {}
  Status Scan(const Context& ctx, std::string_view name, Time start, Time end, const monitoring::Labels& labels,
              const std::function<Status(const monitoring::HistoryPoint&)>& sink) override;
  Status SumBuckets(const Context& ctx, std::string_view name, const monitoring::Labels& labels,
                    const monitoring::BucketWindow& w, monitoring::GaugeBuckets& out) override;

 private:
  store::MetricsHistoryReader* history_;
};

// The four live cards over the API object (which outlives it).
class MonitoringLiveProvider : public monitoring::LiveProvider, public IngressLiveView {
 public:
  explicit MonitoringLiveProvider(const Handler& h) : h_(h) {}
  Result<monitoring::LiveServerResponse> ServerSnapshot(const Context& ctx) override;
  Result<monitoring::LiveServiceResponse> ServiceSnapshot(const Context& ctx, std::string_view service) override;
  // The ingress card's details, for the publishing area's status view.
  std::map<std::string, double> IngressDetails(const Context& ctx) override;

  // Fails when the node figures cannot be read (then no gauge is set).
  Result<monitoring::LiveServiceResponse> Coordinator(const Context& ctx, Time now);
  // These fail when the history or the relay list cannot be read.
  Result<monitoring::LiveServiceResponse> Ingress(const Context& ctx, Time now);
  Result<monitoring::LiveServiceResponse> Relay(const Context& ctx, Time now);

 private:
  const Handler& h_;
};

// The datagrams per second of both counters between start and end from the
// history (each counter's last minus first point over the span, a fall
// counting 0), rounded and bounded to 2^30; nullopt when a read fails or
// neither counter has two points.
std::optional<int64_t> CounterRateFromHistory(const Context& ctx, store::MetricsHistoryReader& history,
                                              std::string_view in, std::string_view out, Time start, Time end);

}  // namespace velnor::api
