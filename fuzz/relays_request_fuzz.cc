// What relays and operators send to the relay control plane, cut from the
// fuzz data at NUL bytes: a handler choice, a path, a body and the relay
// secret header, over a relay store in memory with one relay, one token
// and one auth key. Also the enrolment address and history range parsers.
// Checks that no answer is a 5xx and that the parsers keep their bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "core/crypto.h"
#include "fuzz_http.h"
#include "relays/handlers.h"
#include "relays/relays_test_util.h"

namespace {

using namespace velnor;

class Minter : public relays::AuthKeyMinter {
 public:
  Status ConsumeAuthKey(std::string_view, std::string_view) override { return Ok(); }
  Result<relays::MintedAuthKey> ValidateAuthKey(std::string_view key) override {
    if (key != "ak_FUZZ") return Fail("invalid auth_key");
    return relays::MintedAuthKey{std::string(key), "add_relay", Time(), "u", "web"};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = fuzz::Fields(in, 4);
  auto hours = relays::HistoryRangeHours(f[2]);
  if (hours < 1 || hours > 8760) __builtin_trap();
  (void)relays::IsValidEnrollPublicAddr(f[2]);

  auto store = std::make_shared<relays::testing::MemoryStore>();
  types::Relay r;
  r.id = "relay-1";
  r.secret = "sec";
  r.healthy = true;
  r.max_connections = 10;
  store->relays[r.id] = r;
  store->agents["node-1"] = r.id;
  store->auth_keys.insert("ak_FUZZ");
  types::RelayToken t;
  t.id = "rtoken-1";
  t.name = "edge";
  store->tokens[HexEncode(core::SHA256("vrly_fuzz"))] = t;
  relays::HandlerOptions o;
  o.store = store;
  o.issue_cert = [](std::string_view) -> Result<types::RelayRenewCertResponse> {
    return types::RelayRenewCertResponse{"ca", "", "cert", "key"};
  };
  o.current_ca_cert = [] { return std::string("ca"); };
  relays::Handlers h = relays::NewHandlers(o);
  h.EnrollExchange = relays::NewEnrollExchangeHandler(std::make_shared<Minter>(), o);
  const core::http::Handler* all[] = {&h.Register, &h.Heartbeat, &h.RenewCert, &h.List,      &h.ListAgents,
                                      &h.Rebalance, &h.Delete,   &h.Update,    &h.Tokens,    &h.Peers,
                                      &h.Telemetry, &h.History,  &h.EnrollExchange};
  const core::http::Handler& handler = *all[static_cast<unsigned char>(f[0].empty() ? 0 : f[0][0]) % 13];
  static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  core::http::Request req;
  req.method = kMethods[(f[0].size() > 1 ? static_cast<unsigned char>(f[0][1]) : 1) % 4];
  req.path = "/v1/relays/" + f[1];
  req.raw_query = f[1];
  req.body = std::make_shared<fuzz::StringBody>(f[2]);
  if (!f[3].empty()) req.header.Set("X-Velnor-Relay-Secret", f[3]);
  fuzz::StatusRecorder w;
  handler(w, req);
  if (w.code >= 500) __builtin_trap();
  return 0;
}
