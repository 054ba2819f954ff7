/*
 * Fetches relays' own Prometheus pages and copies selected figures into per-relay gauges, next to
 * gauges for the database, the command queue and the peers. Each tick sets the shared gauges
 * first, then builds a URL for each relay and starts an asynchronous request. The reply is parsed
 * into a name-to-value map, and ApplyScrape writes it, or fallback values after a failure.
 * Callbacks can run on the HTTP client's thread and use the loop object, so a counter under mu_
 * tracks those outstanding and the destructor waits for zero.
 */
#include "metrics/relay_scrape.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/hostport.h"
#include "base/strings.h"

namespace velnor::metrics {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> SpaceFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Decimal and hexadecimal float texts and the written forms of infinity and
// NaN; a value out of range is refused, one that underflows reads as its
// nearest float.
bool ParseFloat(std::string_view text, double* out) {
  if (text.empty() || text.size() > 256) return false;
  std::string s(text);
  if (s.find('(') != std::string::npos) return false;  // "nan(...)"
  std::string lower = AsciiLower(s);
  // strtod would accept a hexadecimal text without an exponent; here it needs a p, so "0x1p4"
  // gives 16 and "0x10" is refused.
  if (lower.find("0x") != std::string::npos && lower.find('p') == std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  // ERANGE can come with overflow and underflow alike, but only overflow yields infinity, so 1e999
  // is refused while 1e-999 passes. A written "inf" does not set errno and passes too.
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

// Tab is the one control character let through; a CR or LF would end the header line early. The
// cast to unsigned keeps bytes from 0x80 up from comparing as negative.
bool ValidHeaderValue(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, double> ParsePrometheusMetrics(std::string_view body) {
  std::map<std::string, double> out;
  for (const std::string& raw : Split(body, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> f = SpaceFields(line);
    if (f.size() < 2) continue;
    // For the line up{a="b"} 3 the name is up and the value 3. Without a brace, find gives npos
    // and substr takes the whole field.
    std::string_view name = f[0].substr(0, f[0].find('{'));
    double v = 0;
    if (!ParseFloat(f[1], &v)) continue;
    out[std::string(name)] = v;
  }
  return out;
}

namespace {

// Host texts the same: addresses by value, names without regard to case or
// a final dot.
bool SameHost(std::string_view a, std::string_view b) {
  auto ia = ParseIP(a), ib = ParseIP(b);
  if (ia || ib) return ia && ib && *ia == *ib;
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return !a.empty() && EqualFoldAscii(a, b);
}

bool ValidPort(std::string_view port) {
  // At most five digits keep v at 99999 or below, so the multiplication cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

Result<std::string> RelayScrapeURL(std::string_view public_addr, std::string_view http_addr) {
  std::string host = HostWithoutPort(TrimSpace(public_addr));
  if (TrimSpace(host).empty()) return Fail("relay has no public address");
  std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string_view rest = TrimSpace(http_addr);
  if (rest.empty()) return "http://" + bracketed + ":8082/metrics";
  std::string scheme = "http";
  for (std::string_view s : {"http://", "https://"}) {
    if (rest.size() >= s.size() && EqualFoldAscii(rest.substr(0, s.size()), s)) {
      // Dropping the last three characters removes "://", so 8 - 3 leaves "https". Using the
      // literal also makes the scheme lower-case.
      scheme = std::string(s.substr(0, s.size() - 3));
      rest.remove_prefix(s.size());
      break;
    }
  }
  // The path, query and fragment are the relay's to name no more.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto refused = [&] {
    return Fail(Errorf("relay metrics address {} is not on the relay's public host {}", http_addr, host));
  };
  std::string named_host, port;
  if (auto hp = SplitHostPort(authority)) {
    named_host = std::move(hp->host);
    port = std::move(hp->port);
    if (!ValidPort(port)) return refused();
  } else {
    named_host = HostWithoutPort(authority);
  }
  if (authority.find('@') != std::string_view::npos || !SameHost(named_host, host)) return refused();
  // The host is taken from public_addr even though the names matched. Public address "relay1:7000"
  // with http_addr "RELAY1:9443/x" gives host relay1, port 9443 and path /metrics.
  return scheme + "://" + bracketed + (port.empty() ? "" : ":" + port) + "/metrics";
}

void ScrapeRelayMetrics(AsyncHttpClient& client, const Context& ctx, std::string_view target,
                        std::string_view secret, std::function<void(ScrapeResult)> done) {
  if (target.empty()) {
    done(Fail("empty HTTP address"));
    return;
  }
  std::string url(target);
  std::vector<std::string> headers;
  if (!secret.empty()) {
    // A secret that would break the header line is refused, not sent.
    if (!ValidHeaderValue(secret)) {
      done(Fail(fmt::format("Get \"{}\": invalid header field value for \"Authorization\"", url)));
      return;
    }
    headers.push_back("Authorization: Bearer " + std::string(secret));
  }
  client.Get(ctx, std::move(url), std::move(headers), Duration::Seconds(1), kMaxRelayMetricsBody,
             [done = std::move(done)](Result<HttpResponse> r) {
               if (!r) return done(Fail(r.error()));
               if (r->status != 200) return done(Fail(fmt::format("unexpected status code: {}", r->status)));
               done(ParsePrometheusMetrics(r->body));
             });
}

RelayMetricsLoop::RelayMetricsLoop(MetricLoopSource& source, Metrics& metrics, HostRelayGauges& gauges,
                                   AsyncHttpClient& client, core::StructuredLogger* logger)
    : source_(source), metrics_(metrics), gauges_(gauges), client_(client), logger_(logger) {}

RelayMetricsLoop::~RelayMetricsLoop() { AwaitScrapes(); }

PeerCounts CountPeerStatuses(const std::vector<types::PeerStatus>& peers) {
  PeerCounts c;
  for (const types::PeerStatus& p : peers) {
    std::string kind = types::NormalizeNodeKind(p.kind);
    if (kind != types::kNodeKindCore && kind != types::kNodeKindPeer) continue;
    c.counted++;
    // The status must equal "online" exactly; any other, such as "unknown", ends up in the offline
    // gauge, which Tick computes as counted minus online.
    if (p.status == "online") c.online++;
  }
  return c;
}

void RelayMetricsLoop::Tick(const Context& ctx) {
  DatabaseFigures db = source_.GetDatabaseMetrics();
  auto [counted, online] = source_.CountPeers();
  Metrics& m = metrics_;
  m.DatabaseConnectionsActive.Set(static_cast<double>(db.PGActiveConnections));
  m.DatabaseConnectionsIdle.Set(static_cast<double>(db.PGIdleConnections));
  m.DatabaseConnectionsMax.Set(static_cast<double>(db.PGMaxConnections));
  m.DatabaseConnectionWaitCount.Set(static_cast<double>(db.PGWaitCount));
  // count() is in nanoseconds. Whole seconds and the remainder are converted apart: 2500000000
  // gives 2 + 500000000 / 1e9 = 2.5.
  m.DatabaseConnectionWaitSeconds.Set(static_cast<double>(db.PGWaitDuration.WholeSeconds()) +
                                      static_cast<double>(db.PGWaitDuration.count() % 1000000000) / 1e9);
  m.DatabaseSQLiteReadOps.Set(static_cast<double>(db.SQLiteReadOps));
  m.DatabaseSQLiteWriteOps.Set(static_cast<double>(db.SQLiteWriteOps));
  m.DatabaseSQLiteLockContention.Set(db.SQLiteLockContention);
  m.RelayCommandQueueDepth.Set(static_cast<double>(source_.PendingRelayCommandsCount()));
  m.PeersTotal.Set(static_cast<double>(counted));
  m.PeersOnline.Set(static_cast<double>(online));
  m.PeersOffline.Set(static_cast<double>(counted - online));
  // Three of four online gives 75; with no counted peers the division is skipped and the gauge
  // reads 0.
  m.AvailabilityPercent.Set(counted > 0 ? static_cast<double>(online) / static_cast<double>(counted) * 100 : 0);

  for (types::Relay& relay : source_.ListRelays()) {
    Result<std::string> url = RelayScrapeURL(relay.public_addr, relay.http_addr);
    if (!url) {
      Refused(relay, url.error());
      ApplyScrape(relay, Fail(url.error()));
      continue;
    }
    // A usable address clears the memory of the last refusal, so if the same bad address returns
    // later it is logged again.
    refused_.erase(relay.id);
    CancelableContext deadline = WithTimeout(ctx, Duration::Seconds(2));
    {
      std::lock_guard lock(mu_);
      // Counted before the request starts, because the callback may run at once on this thread,
      // for example when the secret is not a valid header value. mu_ is released before then, as
      // the callback locks it too.
      in_flight_++;
    }
    types::Relay kept;
    kept.id = relay.id;
    kept.connections = relay.connections;
    ScrapeRelayMetrics(client_, deadline.ctx, *url, relay.secret,
                       [this, kept = std::move(kept), cancel = deadline.cancel](ScrapeResult r) {
                         ApplyScrape(kept, r);
                         cancel();
                         // The count drops last, and the notify happens while mu_ is held: once a
                         // waiting destructor sees zero the loop may be destroyed, so nothing
                         // after the unlock may touch it.
                         std::lock_guard lock(mu_);
                         if (--in_flight_ == 0) idle_.notify_all();
                       });
  }
}

void RelayMetricsLoop::Refused(const types::Relay& relay, const Error& err) {
  auto [it, fresh] = refused_.try_emplace(relay.id, relay.http_addr);
  if (!fresh && it->second == relay.http_addr) return;
  it->second = relay.http_addr;
  if (logger_ == nullptr) return;
  logger_->Warn("relay_scrape_refused", {{"relay_id", relay.id},
                                         {"public_addr", relay.public_addr},
                                         {"http_addr", relay.http_addr},
                                         {"error", err}});
}

// After a request, relay is the partial copy made in Tick, so only id and connections are filled
// in; reading another field here would find its default.
void RelayMetricsLoop::ApplyScrape(const types::Relay& relay, const ScrapeResult& r) {
  std::string_view id = relay.id;
  HostRelayGauges& g = gauges_;
  if (!r) {
    g.RelayConnectionsActive.WithLabelValues({id}).Set(static_cast<double>(relay.connections));
    g.RelayBandwidthInBytes.WithLabelValues({id}).Set(0);
    g.RelayBandwidthOutBytes.WithLabelValues({id}).Set(0);
    g.RelayLatencyP95Ms.WithLabelValues({id}).Set(0);
    g.RelayHandshakesTotal.WithLabelValues({id}).Set(0);
    return;
  }
  // A metric missing from the reply reads as 0, so its gauge is reset rather than left at the
  // previous value.
  auto value = [&](const char* name) {
    auto it = r->find(name);
    return it == r->end() ? 0.0 : it->second;
  };
  g.RelayConnectionsActive.WithLabelValues({id}).Set(value("velnor_relay_connections_active"));
  g.RelayBandwidthInBytes.WithLabelValues({id}).Set(value("velnor_relay_bandwidth_in_bytes_total"));
  g.RelayBandwidthOutBytes.WithLabelValues({id}).Set(value("velnor_relay_bandwidth_out_bytes_total"));
  // Scraped in seconds, shown in milliseconds: 0.25 becomes 250.
  g.RelayLatencyP95Ms.WithLabelValues({id}).Set(value("velnor_relay_latency_p95_seconds") * 1000);
  g.RelayHandshakesTotal.WithLabelValues({id}).Set(value("velnor_relay_connections_per_second_total"));
}

void RelayMetricsLoop::AwaitScrapes() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return in_flight_ == 0; });
}

Task RelayMetricsLoop::Start(const Context& ctx, std::unique_ptr<Ticker> ticker) {
  // ctx is copied and the ticker moved into the task, but this is a bare pointer, so the loop must
  // outlive the task.
  return Task([this, ctx, ticker = std::move(ticker)] {
    while (ticker->Wait(ctx)) Tick(ctx);
  });
}

}  // namespace velnor::metrics
