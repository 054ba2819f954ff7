// The five charted series of the monitoring summary and series routes, and
// their build from the metric history.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "monitoring/history.h"

namespace velnor::monitoring {

// Index 0 is the oldest bucket.
struct SummarySeries {
  std::vector<int64_t> availability;
  std::vector<int64_t> latency;
  std::vector<double> loss;
  std::vector<int64_t> throughput;
  std::vector<int64_t> utilization;
};
VELNOR_JSON(SummarySeries,
            F("availability", &SummarySeries::availability),
            F("latency", &SummarySeries::latency),
            F("loss", &SummarySeries::loss),
            F("throughput", &SummarySeries::throughput),
            F("utilization", &SummarySeries::utilization))

// The bound of a throughput bucket (2^30).
inline constexpr int64_t kMaxSeriesThroughput = int64_t{1} << 30;

using StatusMap = std::map<std::string, std::string>;
using ValidityMap = std::map<std::string, std::vector<bool>>;

// "availability", "latency", "loss", "throughput", "utilization".
const std::vector<std::string>& SummarySeriesKeys();
// Five lists of n zeros (none for n < 0).
SummarySeries EmptySummarySeries(int64_t n);
StatusMap SummarySeriesStatuses(const std::string& status);
// Per key n flags, all true for "historical" and "derived", else false; a
// missing key counts as "unavailable".
ValidityMap SummarySeriesValidity(const StatusMap& statuses, int64_t n);
// The common status, "partial" when two differ, "unavailable" when empty.
std::string AggregateStatus(const StatusMap& statuses);

struct HistoricalSeries {
  SummarySeries series;
  StatusMap statuses;
  ValidityMap validity;
  bool ok = false;  // something historical came out
};

// The five series of service ("coordinator", "agent", "relay", "ingress")
// over the hours before now in buckets from the history (at most seven
// reads, each under ctx). No reader, bad bounds, an unknown service or any
// failed read give nothing historical, never an error.
HistoricalSeries BuildHistoricalSummarySeries(const Context& ctx, HistoryReader* reader, const std::string& service,
                                              int64_t hours, int64_t buckets, Time now);

// The latency of a histogram's running sums and counts: per bucket, the
// snapshot of its last flush time (the sum and count of every labelled
// child stored at that time added up), measured against the latest earlier
// bucket's. A count that went down is a reset: that bucket has no value.
class HistogramBuckets {
 public:
  HistogramBuckets(const BucketWindow& w) : w_(w), last_(static_cast<size_t>(w.count)) {}
  // Points in time order, children of one flush together.
  void Add(const HistoryPoint& p);
  // Milliseconds per bucket (0..60000) and validity.
  void Finish(std::vector<int64_t>& values, std::vector<bool>& valid);
  int64_t points() const { return points_; }

 private:
  struct Snap {
    bool set = false;
    double sum = 0;
    uint64_t count = 0;
  };
  void Close();
  BucketWindow w_;
  std::vector<Snap> last_;
  bool open_ = false;
  Time at_;
  double sum_ = 0;
  uint64_t count_ = 0;
  int64_t points_ = 0;
};

}  // namespace velnor::monitoring
