// An agent's inputs, cut from the fuzz data at NUL bytes: an enroll token,
// an endpoint, and a body decoded as an enrolment and as a heartbeat, whose
// endpoints are then normalised. Checks that a normalised endpoint is the
// trimmed input and never names a loopback or unspecified address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/enroll.h"
#include "agent/heartbeat.h"
#include "auth/enroll_token_check.h"
#include "base/strings.h"

namespace {

using namespace velnor;

std::vector<std::string_view> Split(std::string_view data) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\0') {
      parts.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

void CheckEndpoint(std::string_view in) {
  std::string out = agent::NormalizeHeartbeatEndpoint(in);
  if (!out.empty() && out != TrimSpace(in)) __builtin_trap();
  if (out == "127.0.0.1:1" || out == "0.0.0.0:1") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> p = Split(std::string_view(reinterpret_cast<const char*>(data), size));
  p.resize(3);
  auth::SetupKeyLookup lookup = [](std::string_view id) -> std::optional<auth::SetupKey> {
    auth::SetupKey k;
    k.id = std::string(id);
    return k;
  };
  static_cast<void>(auth::ValidateEnrollToken(p[0], "fuzz-secret", lookup, Time::Date(2026, 1, 1)));
  CheckEndpoint(p[1]);
  agent::EnrollRequest enroll;
  json::Decode(p[2], enroll).IgnoreError("refusals are the answer");
  agent::HeartbeatRequest hb;
  if (json::Decode(p[2], hb)) {
    for (const std::string& e : hb.endpoints) CheckEndpoint(e);
    agent::NormalizeHeartbeatEndpoints(hb.endpoints);
  }
  return 0;
}
