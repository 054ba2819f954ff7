// Probes and build information ("/healthz", "/readyz", "/info") and the
// guard in front of "/metrics".
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/hostport.h"
#include "base/json.h"
#include "core/http.h"
#include "core/mux.h"

namespace velnor::core::http {

// Reports whether the service can take traffic: an error means not ready.
// Called with a context that expires after 2 seconds, or with one that
// MustAnswerAtOnce marks: the caller runs on an I/O thread and must not
// block, so the function answers only from what it keeps and fails with
// ErrWouldBlock when it would have to wait or take a new answer. Must be
// safe for concurrent calls.
using ReadinessFunc = std::function<Status(const Context&)>;

extern const ::velnor::Error ErrWouldBlock;
// parent, marked as asking for an answer at once.
Context AnswerAtOnce(const Context& parent);
bool MustAnswerAtOnce(const Context& ctx);

// For ServerOptions::run_inline, with the ReadinessFunc of the probes: a
// request for "/healthz" or "/readyz" runs on the I/O thread when ready
// answers it at once; the probe then gives that answer. Every other
// request runs on a worker.
std::function<bool(Request&)> ProbesAnswerInline(ReadinessFunc ready);

// The build texts, set at build time (defaults "dev", "none", "unknown").
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string date;
};
const BuildInfo& CurrentBuildInfo();

// The body of "/info".
struct Info {
  std::string service;
  std::string version;
  std::string commit;
  std::string date;
};
VELNOR_JSON(Info, F("service", &Info::service), F("version", &Info::version), F("commit", &Info::commit),
            F("date", &Info::date));

// A new mux holding "/healthz", "/readyz" and "/info" (every method). ready
// may be empty (always ready). The route table adds its routes to it.
std::shared_ptr<Mux> NewMuxWithReady(std::string service, ReadinessFunc ready);

// Guards next: public lets everyone in; else a non-empty token requires
// "Authorization: Bearer <token>" exactly (compared in constant time;
// otherwise 401); else a non-empty allow-list (IP addresses and CIDR
// networks; unparsable items dropped) admits only matching remote addresses;
// else only loopback callers pass (403 otherwise). Refusals have no body.
Handler ProtectMetricsWithIPAllowlist(Handler next, std::string token, bool is_public,
                                      const std::vector<std::string>& allowlist);
// The same guard accepting any of tokens (blank ones skipped; none set
// means no token rule).
Handler ProtectMetricsWithIPAllowlist(Handler next, const std::vector<std::string>& tokens, bool is_public,
                                      const std::vector<std::string>& allowlist);

// True for an empty host, "localhost" (any case) or a loopback address in a
// remote address text ("127.0.0.1:5000", "[::1]:80", "::1").
bool IsLoopbackRemote(std::string_view remote_addr);

// The IP of a remote address text, as the guard sees it.
std::optional<IPAddr> RemoteAddrIP(std::string_view remote_addr);

}  // namespace velnor::core::http
