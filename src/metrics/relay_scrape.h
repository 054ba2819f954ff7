// The 10-second metric loop: database, peer and relay-queue gauges of the
// common set, and the scrape of each relay's own "/metrics".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/log.h"
#include "metrics/common.h"
#include "metrics/host.h"
#include "metrics/http_client.h"
#include "metrics/loop.h"
#include "types/node.h"
#include "types/relay.h"

namespace velnor::metrics {

// Metric name -> value of a Prometheus text body; labels are dropped and a
// later line of the same name wins. Comment, blank and unparsable lines are
// skipped. Never fails.
std::map<std::string, double> ParsePrometheusMetrics(std::string_view body);

// The URL a relay's metrics are scraped from, always on the relay's own
// public host (the host of public_addr) and always at "/metrics". Without
// http_addr: "http://<host>:8082/metrics" (an IPv6 host bracketed). With
// it ("host:port", "http://host:port/...", "https://host/..."): its scheme
// and port, no port meaning the scheme's own, while its path, query and
// fragment are dropped. Errors: "relay has no public address", and "relay
// metrics address <http_addr> is not on the relay's public host <host>"
// for another host, user information or a port that is no number from 1 to
// 65535; the secret then goes nowhere. Host names compare without regard
// to case, addresses in canonical form.
Result<std::string> RelayScrapeURL(std::string_view public_addr, std::string_view http_addr);

using ScrapeResult = Result<std::map<std::string, double>>;

// The most body bytes a scrape reads; a relay's own metrics are a few KiB.
inline constexpr size_t kMaxRelayMetricsBody = 1 << 20;

// Asks url for its metrics with secret as bearer token (no Authorization
// header for an empty secret), within 1 second. done gets the parsed body,
// or "empty HTTP address", "unexpected status code: %d", the transport
// error (a body past kMaxRelayMetricsBody is one) or ctx's error. done runs
// once, on the client's thread (on this thread for an empty url).
void ScrapeRelayMetrics(AsyncHttpClient& client, const Context& ctx, std::string_view url, std::string_view secret,
                        std::function<void(ScrapeResult)> done);

// The database figures the loop shows (the store's database snapshot).
struct DatabaseFigures {
  int64_t PGMaxConnections = 0;
  int64_t PGActiveConnections = 0;
  int64_t PGIdleConnections = 0;
  int64_t PGWaitCount = 0;
  Duration PGWaitDuration;
  int64_t SQLiteReadOps = 0;
  int64_t SQLiteWriteOps = 0;
  double SQLiteLockContention = 0;
};

// The peers the gauges count: nodes of the kinds "core" and "peer", and
// how many of them are online.
struct PeerCounts {
  int64_t counted = 0;
  int64_t online = 0;
};
// The counts of a peer list (each status as the list gives it).
PeerCounts CountPeerStatuses(const std::vector<types::PeerStatus>& peers);

// What the loop reads each round; the store serves it. Calls never fail
// (empty lists on trouble) and may come from the loop's thread at any time.
class MetricLoopSource {
 public:
  virtual ~MetricLoopSource() = default;
  virtual DatabaseFigures GetDatabaseMetrics() = 0;
  // Every node with its kind and status ("online", "offline", "unknown").
  virtual std::vector<types::PeerStatus> ListPeers() = 0;
  // What the round counts of ListPeers; a source that can count without
  // building the whole list (every node, every round) does so.
  virtual PeerCounts CountPeers() { return CountPeerStatuses(ListPeers()); }
  virtual int64_t PendingRelayCommandsCount() = 0;
  // Every relay; ID, PublicAddr, HTTPAddr, Connections and Secret are read.
  virtual std::vector<types::Relay> ListRelays() = 0;
};

class RelayMetricsLoop {
 public:
  // Everything passed must outlive the loop and its scrapes; logger may be
  // null.
  RelayMetricsLoop(MetricLoopSource& source, Metrics& metrics, HostRelayGauges& gauges, AsyncHttpClient& client,
                   core::StructuredLogger* logger = nullptr);
  // Waits for scrapes still in flight.
  ~RelayMetricsLoop();

  // One round: sets the thirteen database, queue and peer gauges of the
  // common set and starts one scrape per relay, each under a 2-second
  // deadline derived from ctx, without waiting for them. A scrape that
  // fails sets the relay's connection gauge to its stored count and its
  // other four gauges to 0; so does a relay whose metrics address
  // RelayScrapeURL refuses, which is logged ("relay_scrape_refused") once
  // for each address it names. Ticks come from one thread at a time.
  void Tick(const Context& ctx);

  // Blocks until no scrape is in flight.
  void AwaitScrapes();

  // A round at each tick (every 10 seconds in the coordinator; the first a
  // full interval after the start) until ctx is done.
  Task Start(const Context& ctx, std::unique_ptr<Ticker> ticker = NewTicker(Duration::Seconds(10)));

 private:
  void ApplyScrape(const types::Relay& relay, const ScrapeResult& result);

  // Logs the refusal of this relay's address unless it was the last one
  // logged for the relay.
  void Refused(const types::Relay& relay, const Error& err);

  MetricLoopSource& source_;
  Metrics& metrics_;
  HostRelayGauges& gauges_;
  AsyncHttpClient& client_;
  core::StructuredLogger* logger_;
  std::map<std::string, std::string> refused_;  // relay id -> the address last logged; the loop's thread only
  std::mutex mu_;
  std::condition_variable idle_;
  int64_t in_flight_ = 0;
};

}  // namespace velnor::metrics
