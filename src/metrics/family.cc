/*
 * Turns label sets into series keys, finds or creates the matching series, and renders metrics as
 * exposition text or snapshots. With and WithLabelValues must encode the same label set into the
 * same key bytes, because the key decides which series is used. A hit is a lock-free probe of the
 * table; a miss goes through FindOrCreate, which takes the family's mutex and builds the metric
 * with the derived class's MakeSeries. Rendering walks the series with that mutex held, so a
 * ForEachSeries callback must not create series in the same family.
 */
#include "metrics/family.h"

#include <algorithm>
#include <functional>
#include <numeric>

#include "base/strings.h"
#include "metrics/exposition.h"

namespace velnor::metrics {
namespace internal {

// The length goes first as a base-128 number, lowest seven bits first, with the high bit set while
// more length bytes follow: 300 becomes 0xAC 0x02. An empty part still writes one zero byte,
// because the loop runs at least once.
void AppendKeyPart(std::string& key, std::string_view part) {
  size_t n = part.size();
  do {
    unsigned char b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    key += static_cast<char>(b);
  } while (n != 0);
  key += part;
}

// Relies on Labels iterating in name order, the order WithLabelValues reproduces through order_.
std::string MakeKey(const Labels& labels) {
  std::string key;
  for (const auto& [name, value] : labels) {
    AppendKeyPart(key, name);
    AppendKeyPart(key, value);
  }
  return key;
}

size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

std::string LabelTextOf(const Labels& labels) { return LabelText(labels); }

template <typename M, typename Derived>
FamilyBase<M, Derived>::FamilyBase(std::string_view kind, std::string name, std::string help,
                                   std::vector<std::string> label_names)
    : kind_(kind), name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {
  // Positions are sorted instead of the names, so label_names_ keeps the order in which callers
  // pass values. Names {"method", "code"} give order {1, 0}.
  std::vector<size_t> order(label_names_.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
  bool repeated = false;
  // Sorting puts equal names side by side, so comparing neighbours finds every repeat.
  for (size_t i = 1; i < order.size(); i++) {
    if (label_names_[order[i]] == label_names_[order[i - 1]]) repeated = true;
  }
  // Leaving order_ empty makes its size differ from label_names_, which is how WithLabelValues
  // recognises repeats. A family without labels has both sizes 0 and takes the direct path with an
  // empty key.
  if (!repeated) order_ = std::move(order);
}

template <typename M, typename Derived>
M& FamilyBase<M, Derived>::WithLabelValues(const std::string_view* values, size_t n) {
  // Checked before values is indexed, as both paths below read one value per label name.
  if (n != label_names_.size()) {
    FatalProgrammingError(fmt::format("{} {}: expected {} label values, got {}", kind_, Quote(name_),
                                      label_names_.size(), n));
  }
  if (order_.size() != label_names_.size()) {
    // Repeated label names: the later value wins, as in a map built in order.
    Labels labels;
    for (size_t i = 0; i < n; i++) labels[label_names_[i]] = std::string(values[i]);
    return With(labels);
  }
  // Keeps its capacity between calls, sparing an allocation per lookup. Families of the same kind
  // share it on a thread, hence the clear; a new series stores its own copy of the key.
  thread_local std::string key;
  key.clear();
  // Names {"method", "code"} with values {"GET", "200"} append code, 200, method, GET, exactly as
  // MakeKey would.
  for (size_t i : order_) {
    AppendKeyPart(key, label_names_[i]);
    AppendKeyPart(key, values[i]);
  }
  size_t h = HashKey(key);
  if (const Series* s = table_.Find(key, h)) return *s->metric;
  // The label map is built only after a miss, so recording to an existing series doesn't pay for
  // it.
  Labels labels;
  for (size_t i = 0; i < n; i++) labels.emplace(label_names_[i], values[i]);
  // Another thread may have added the series since the probe; FindOrCreate looks again under the
  // mutex and then returns that one.
  return *table_.FindOrCreate(key, h, labels, [this] { return static_cast<Derived*>(this)->MakeSeries(); }).metric;
}

// The constructor and WithLabelValues are defined in this source file, so a new kind of family
// needs its own line here to link.
template class FamilyBase<Counter, CounterVec>;
template class FamilyBase<Gauge, GaugeVec>;
template class FamilyBase<Histogram, HistogramVec>;

}  // namespace internal

namespace {

// Written once ahead of the series, so a family with no series still shows its help and type.
void AppendHead(std::string& out, std::string_view name, std::string_view help, MetricType type) {
  out += FormatHelp(name, help);
  out += '\n';
  out += FormatType(name, type);
  out += '\n';
}

// Bucket, sum and count lines of one histogram series. A series of a family
// writes braces around its (possibly empty) label text on the sum and count
// lines; a single histogram writes none.
void AppendHistogramSeries(std::string& out, std::string_view name, std::string_view label_text,
                           bool braces, const Histogram& h, std::vector<uint64_t>& counts) {
  double sum = 0;
  uint64_t count = 0;
  h.Read(counts, sum, count);
  const BucketLayout& l = h.layout();
  // Runs one step past the bounds for the +Inf bucket: three bounds give four lines, so Read must
  // supply four counts. They are printed as read, with no summing here.
  for (size_t i = 0; i <= l.bounds().size(); i++) {
    out += name;
    out += "_bucket{";
    if (!label_text.empty()) {
      out += label_text;
      out += ',';
    }
    out += "le=\"";
    if (i < l.bounds().size()) {
      out += l.bound_text(i);
    } else {
      out += "+Inf";
    }
    out += "\"} ";
    AppendUint(out, counts[i]);
    out += '\n';
  }
  out += name;
  out += "_sum";
  if (braces) {
    out += '{';
    out += label_text;
    out += '}';
  }
  out += ' ';
  AppendFixed(out, sum, 4);
  out += '\n';
  out += name;
  out += "_count";
  if (braces) {
    out += '{';
    out += label_text;
    out += '}';
  }
  out += ' ';
  AppendUint(out, count);
  out += '\n';
}

void AppendLabelled(std::string& out, std::string_view name, std::string_view label_text) {
  out += name;
  out += '{';
  out += label_text;
  out += "} ";
}

}  // namespace

// The printed name is the caller's, while the help text comes from the metric. The second newline
// leaves a blank line between blocks.
void AppendPrometheus(std::string& out, const Counter& c, std::string_view name) {
  AppendHead(out, name, c.Help(), MetricType::kCounter);
  out += name;
  out += ' ';
  AppendFixed(out, static_cast<double>(c.Get()), 0);
  out += "\n\n";
}

void AppendPrometheus(std::string& out, const Gauge& g, std::string_view name) {
  AppendHead(out, name, g.Help(), MetricType::kGauge);
  out += name;
  out += ' ';
  AppendG(out, g.Get());
  out += "\n\n";
}

void AppendPrometheus(std::string& out, const Histogram& h, std::string_view name) {
  AppendHead(out, name, h.Help(), MetricType::kHistogram);
  std::vector<uint64_t> counts;
  // With braces off the line starts "name_sum ", whereas a family series with no labels prints
  // "name_sum{} ".
  AppendHistogramSeries(out, name, "", false, h, counts);
  out += '\n';
}

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
    : FamilyBase("CounterVec", std::move(name), std::move(help), std::move(label_names)) {}

// Reading doesn't create a series, so 0 means either a missing series or one still at zero.
uint64_t CounterVec::Get(const Labels& labels) const {
  const Counter* c = Find(labels);
  return c == nullptr ? 0 : c->Get();
}

void CounterVec::AppendPrometheus(std::string& out) const {
  AppendHead(out, name_, help_, MetricType::kCounter);
  ForEachSeries([&](const Series& s) {
    // The label text was escaped when the series was created, so rendering only copies it.
    AppendLabelled(out, name_, s.label_text);
    AppendFixed(out, static_cast<double>(s.metric->Get()), 0);
    out += '\n';
  });
  out += '\n';
}

void CounterVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  ForEachSeries([&](const Series& s) {
    // The 0 sits where HistogramVec puts its observation count.
    out.push_back({name_, MetricType::kCounter, static_cast<double>(s.metric->Get()), 0, s.labels});
  });
}

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
    : FamilyBase("GaugeVec", std::move(name), std::move(help), std::move(label_names)) {}

double GaugeVec::Get(const Labels& labels) const {
  const Gauge* g = Find(labels);
  return g == nullptr ? 0.0 : g->Get();
}

void GaugeVec::AppendPrometheus(std::string& out) const {
  AppendHead(out, name_, help_, MetricType::kGauge);
  ForEachSeries([&](const Series& s) {
    AppendLabelled(out, name_, s.label_text);
    AppendG(out, s.metric->Get());
    out += '\n';
  });
  out += '\n';
}

void GaugeVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  ForEachSeries([&](const Series& s) {
    out.push_back({name_, MetricType::kGauge, s.metric->Get(), 0, s.labels});
  });
}

// The layout is built once here, and MakeSeries hands the same object to each new histogram.
HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> bounds)
    : FamilyBase("HistogramVec", std::move(name), std::move(help), std::move(label_names)),
      layout_(std::make_shared<const BucketLayout>(std::move(bounds))) {}

void HistogramVec::AppendPrometheus(std::string& out) const {
  AppendHead(out, name_, help_, MetricType::kHistogram);
  std::vector<uint64_t> counts;
  ForEachSeries([&](const Series& s) { AppendHistogramSeries(out, name_, s.label_text, true, *s.metric, counts); });
  out += '\n';
}

void HistogramVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  // Read needs a bucket buffer, but the snapshot keeps just the sum and count.
  std::vector<uint64_t> counts;
  ForEachSeries([&](const Series& s) {
    double sum = 0;
    uint64_t count = 0;
    s.metric->Read(counts, sum, count);
    out.push_back({name_, MetricType::kHistogram, sum, count, s.labels});
  });
}

}  // namespace velnor::metrics
