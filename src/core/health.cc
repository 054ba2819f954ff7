/*
 * Answers the health, readiness and build-information routes and wraps a handler in a token,
 * address or loopback check. ProbesAnswerInline asks the readiness function before dispatch and
 * leaves a settled answer in the request's context; Probe, reached through the mux with the same
 * request, uses that answer instead of asking again. The two are joined only by the context key,
 * so both need the same readiness function. The guard parses its lists once, when it is built, and
 * requests only read them.
 */
#include "core/health.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/hostport.h"
#include "base/strings.h"

#ifndef VELNOR_BUILD_VERSION
#define VELNOR_BUILD_VERSION "dev"
#endif
#ifndef VELNOR_BUILD_COMMIT
#define VELNOR_BUILD_COMMIT "none"
#endif
#ifndef VELNOR_BUILD_DATE
#define VELNOR_BUILD_DATE "unknown"
#endif

namespace velnor::core::http {

const BuildInfo& CurrentBuildInfo() {
  // A function-local static is built on first use, and C++ makes that initialization thread-safe.
  static const BuildInfo info{VELNOR_BUILD_VERSION, VELNOR_BUILD_COMMIT, VELNOR_BUILD_DATE};
  return info;
}

const ::velnor::Error ErrWouldBlock("readiness: no kept answer");

namespace {

const ContextKey<bool> kAtOnceKey("readiness-at-once");
// The answer a probe taken to the I/O thread was given there.
const ContextKey<Status> kKeptAnswerKey("readiness-kept-answer");

// Shared by both probe routes; detailed decides whether the caller sees the reason for a failure
// or just "not ready". An empty ready skips the check and gives 200.
void Probe(const ReadinessFunc& ready, ResponseWriter& w, Request& r, bool detailed) {
  if (ready) {
    Status st;
    // A kept answer means ready has already run for this request; calling it again could block the
    // I/O thread.
    if (const Status* kept = r.context().Value(kKeptAnswerKey)) {
      st = *kept;
    } else {
      auto c = WithTimeout(r.context(), Duration::Seconds(2));
      st = ready(c.ctx);
      c.cancel();
    }
    if (!st) {
      Error(w, detailed ? "not ready: " + st.error().message() : std::string("not ready"), 503);
      return;
    }
  }
  w.WriteHeader(200);
  w.Write(detailed ? "ok" : "ready");
}

std::string Sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Equality without a timing signal about where (or whether by length) the
// texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Digests have one fixed size, so the comparison below covers 32 bytes whatever the lengths of a
  // and b.
  std::string ha = Sha256(a), hb = Sha256(b);
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0 && a.size() == b.size();
}

}  // namespace

std::optional<IPAddr> RemoteAddrIP(std::string_view remote_addr) {
  std::string host = HostWithoutPort(remote_addr);
  std::string_view h = TrimSpace(host);
  // Brackets are stripped here for a host still in its bracketed form, as ParseIP gets the bare
  // address.
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  return ParseIP(h);
}

bool IsLoopbackRemote(std::string_view remote_addr) {
  std::string host = HostWithoutPort(remote_addr);
  std::string_view h = TrimSpace(host);
  // An empty host counts as loopback, so a request whose remote_addr was not filled in passes the
  // loopback rule.
  if (h.empty() || EqualFoldAscii(h, "localhost")) return true;
  auto ip = RemoteAddrIP(h);
  return ip && ip->IsLoopback();
}

Context AnswerAtOnce(const Context& parent) { return parent.WithValue(kAtOnceKey, true); }

bool MustAnswerAtOnce(const Context& ctx) {
  const bool* v = ctx.Value(kAtOnceKey);
  return v != nullptr && *v;
}

std::function<bool(Request&)> ProbesAnswerInline(ReadinessFunc ready) {
  return [ready = std::move(ready)](Request& r) {
    if (r.path != "/healthz" && r.path != "/readyz") return false;
    if (!ready) return true;
    Status st = ready(AnswerAtOnce(r.context()));
    // Only ErrWouldBlock sends the probe to a worker. Any other error is a real answer: it is
    // kept, and Probe turns it into a 503 on the I/O thread.
    if (!st && st.error().Is(ErrWouldBlock)) return false;
    r.ctx = r.context().WithValue(kKeptAnswerKey, std::move(st));
    return true;
  };
}

std::shared_ptr<Mux> NewMuxWithReady(std::string service, ReadinessFunc ready) {
  auto mux = std::make_shared<Mux>();
  mux->Handle("/healthz", [ready](ResponseWriter& w, Request& r) { Probe(ready, w, r, true); });
  mux->Handle("/readyz", [ready](ResponseWriter& w, Request& r) { Probe(ready, w, r, false); });
  mux->Handle("/info", [service = std::move(service)](ResponseWriter& w, Request&) {
    const BuildInfo& b = CurrentBuildInfo();
    Info info{service, b.version, b.commit, b.date};
    // The fallback keeps the body valid JSON if encoding fails.
    WriteJSONText(w, 200, json::Encode(info).value_or("{}"));
  });
  return mux;
}

Handler ProtectMetricsWithIPAllowlist(Handler next, std::string token, bool is_public,
                                      const std::vector<std::string>& allowlist) {
  return ProtectMetricsWithIPAllowlist(std::move(next), std::vector<std::string>{std::move(token)}, is_public,
                                       allowlist);
}

Handler ProtectMetricsWithIPAllowlist(Handler next, const std::vector<std::string>& tokens, bool is_public,
                                      const std::vector<std::string>& allowlist) {
  std::vector<IPNetwork> nets;
  for (const auto& item : allowlist) {
    if (auto n = ParseIPOrCIDR(TrimSpace(item))) nets.push_back(*n);
  }
  std::vector<std::string> expected;
  for (const auto& t : tokens) {
    // Skipping blanks matters: an empty token would otherwise make "Bearer " a valid credential.
    if (!t.empty()) expected.push_back("Bearer " + t);
  }
  return [next = std::move(next), expected = std::move(expected), is_public,
          nets = std::move(nets)](ResponseWriter& w, Request& r) {
    if (!is_public) {
      // The rules are exclusive and tried in this order. Once a token is set, neither a listed nor
      // a loopback address helps a caller without it.
      if (!expected.empty()) {
        std::string presented = r.header.Get("Authorization");
        bool match = false;
        // Every form is compared, so the time tells nothing of which one was close.
        for (const auto& e : expected) match = ConstantTimeEqual(presented, e) || match;
        if (!match) {
          w.WriteHeader(401);
          return;
        }
      } else if (!nets.empty()) {
        auto ip = RemoteAddrIP(r.remote_addr);
        bool ok = false;
        // An address that does not parse leaves ok false and is refused with 403.
        if (ip) {
          for (const auto& n : nets) ok = ok || n.Contains(*ip);
        }
        if (!ok) {
          w.WriteHeader(403);
          return;
        }
      } else if (!IsLoopbackRemote(r.remote_addr)) {
        w.WriteHeader(403);
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace velnor::core::http
