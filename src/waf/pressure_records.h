// The records that the abuse-pressure detector exchanges: its verdict on
// one request or auth signal, the pressure event that ingress nodes post
// and the middleware reports, and the snapshot that WAF management serves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace velnor::waf {

// A pressure verdict for one request or one auth signal.
struct PressureVerdict {
  std::string action = "allow";  // "allow", "challenge", "throttle", "block"
  int64_t score = 0;
  // The reasons of the rules that fired, joined by ", ".
  std::string reason;
  // The counts the rules looked at; empty (absent) when nothing was
  // counted.
  json::Map<int64_t> signals;
};
using AuthSignalResult = PressureVerdict;

// One pressure verdict as a record.
struct PressureEvent {
  Time timestamp;
  std::string action;
  int64_t status = 0;
  std::string client_ip;
  std::string subnet;
  std::string path;
  std::string method;
  std::string user_agent;
  int64_t score = 0;
  std::string reason;
  json::Map<int64_t> signals;  // null when absent
};
VELNOR_JSON(PressureEvent,
            F("timestamp", &PressureEvent::timestamp),
            F("action", &PressureEvent::action),
            F("status", &PressureEvent::status),
            F("client_ip", &PressureEvent::client_ip),
            F("subnet", &PressureEvent::subnet),
            F("path", &PressureEvent::path),
            F("method", &PressureEvent::method),
            F("user_agent", &PressureEvent::user_agent, kOmitEmpty),
            F("score", &PressureEvent::score),
            F("reason", &PressureEvent::reason),
            F("signals", &PressureEvent::signals));

// One row of a top list.
struct PressureCount {
  std::string key;
  int64_t count = 0;
  bool operator==(const PressureCount&) const = default;
};
VELNOR_JSON(PressureCount, F("key", &PressureCount::key), F("count", &PressureCount::count));

// The detector's summary. The lists are never null: with nothing active
// they are written as [].
struct PressureSnapshot {
  Time generated_at;
  int64_t active_ips = 0;
  int64_t active_subnets = 0;
  int64_t active_paths = 0;
  int64_t active_user_agents = 0;
  uint64_t total_challenges = 0;
  uint64_t total_throttles = 0;
  uint64_t total_blocks = 0;
  json::List<PressureCount> top_ips = json::List<PressureCount>::Empty();
  json::List<PressureCount> top_subnets = json::List<PressureCount>::Empty();
  json::List<PressureCount> top_paths = json::List<PressureCount>::Empty();
  json::List<PressureCount> top_user_agents = json::List<PressureCount>::Empty();
};
VELNOR_JSON(PressureSnapshot,
            F("generated_at", &PressureSnapshot::generated_at),
            F("active_ips", &PressureSnapshot::active_ips),
            F("active_subnets", &PressureSnapshot::active_subnets),
            F("active_paths", &PressureSnapshot::active_paths),
            F("active_user_agents", &PressureSnapshot::active_user_agents),
            F("total_challenges", &PressureSnapshot::total_challenges),
            F("total_throttles", &PressureSnapshot::total_throttles),
            F("total_blocks", &PressureSnapshot::total_blocks),
            F("top_ips", &PressureSnapshot::top_ips),
            F("top_subnets", &PressureSnapshot::top_subnets),
            F("top_paths", &PressureSnapshot::top_paths),
            F("top_user_agents", &PressureSnapshot::top_user_agents));

}  // namespace velnor::waf
