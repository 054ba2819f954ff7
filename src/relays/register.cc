// Registration, the enrolment exchange, relay authentication and the
// assembly of the handler set.
#include <openssl/x509.h>

#include <charconv>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "relays/handlers_internal.h"
#include "types/addressing.h"

namespace velnor::relays {

// Marks a key the store would not consume. Exchange finds it with Is and answers 401, where other
// creation errors give 409 or the outage answer.
const Error ErrAuthKeyRefused("auth_key refused");
// RenewCert looks for this error from issue_cert and answers 400 instead of 500.
const Error ErrMeshPublicAddr("relay public address is a mesh address");

// Blanks around the text and the port are taken off first, so the host part alone decides.
bool IsMeshPublicAddr(std::string_view public_addr) {
  return types::IsMeshAddressText(HostViewWithoutPort(TrimSpace(public_addr)));
}

namespace internal {

// Fills in the callbacks and the clock that handlers use without a null test. The optional
// issue_cert is left as it is, because its users test it, and store must be set by the caller.
HandlerOptions Normalize(HandlerOptions o) {
  if (o.clock == nullptr) o.clock = &SystemClock();
  if (!o.random) o.random = [](size_t n) { return core::RandomBytes(n); };
  if (!o.acting_identity) o.acting_identity = [](const core::http::Request&) { return std::string(); };
  return o;
}

// The 32 bytes become 64 hex characters. A source that returns fewer or more counts as failed, so
// a short secret is not handed out.
Result<std::string> NewSecret(const HandlerOptions& o) {
  auto b = o.random(32);
  if (!b || b->size() != 32) return Fail("secret generation failed");
  return HexEncode(*b);
}

// With the suffix "/agents", "/v1/relays/r1/agents" gives "r1". A path without the prefix keeps
// its start, and the result can be empty, so the caller must check it.
std::string RelayIDFromPath(const core::http::Request& r, std::string_view suffix) {
  std::string_view p = r.path;
  constexpr std::string_view kPrefix = "/v1/relays/";
  if (p.starts_with(kPrefix)) p.remove_prefix(kPrefix.size());
  if (!suffix.empty() && p.ends_with(suffix)) p.remove_suffix(suffix.size());
  return std::string(p);
}

namespace {

struct EnrollExchangeRequest {
  std::string auth_key;
  std::string name;
  std::string public_addr;
  std::string region;
  std::string version;
  // Zero stands for a count the relay did not send; NewRelayRecord then uses the default.
  int64_t max_connections = 0;
};
VELNOR_JSON(EnrollExchangeRequest,
            F("auth_key", &EnrollExchangeRequest::auth_key),
            F("name", &EnrollExchangeRequest::name),
            F("public_addr", &EnrollExchangeRequest::public_addr),
            F("region", &EnrollExchangeRequest::region),
            F("version", &EnrollExchangeRequest::version),
            F("max_connections", &EnrollExchangeRequest::max_connections))

struct EnrollExchangeResponse {
  std::string relay_id;
  std::string relay_secret;
  // The four certificate fields stay empty when no issuer is set or issuing fails, and kOmitEmpty
  // then leaves them out of the JSON. The id and the secret have no such flag.
  std::string cert;
  std::string key;
  std::string ca_cert;
  std::string ca_cert_prev;
};
VELNOR_JSON(EnrollExchangeResponse,
            F("relay_id", &EnrollExchangeResponse::relay_id),
            F("relay_secret", &EnrollExchangeResponse::relay_secret),
            F("cert", &EnrollExchangeResponse::cert, kOmitEmpty),
            F("key", &EnrollExchangeResponse::key, kOmitEmpty),
            F("ca_cert", &EnrollExchangeResponse::ca_cert, kOmitEmpty),
            F("ca_cert_prev", &EnrollExchangeResponse::ca_cert_prev, kOmitEmpty))

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  // Only the text is lowered, so the parts must be passed in lower case or they cannot match.
  std::string lower = AsciiLower(text);
  for (std::string_view p : parts) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// Builds the record for both Register and Exchange. The id is left unset for the store to assign,
// which is why callers use the id of the record the store returns.
types::Relay NewRelayRecord(const HandlerOptions& o, std::string name, std::string_view public_addr,
                            std::string region, std::string version, int64_t max_connections, std::string secret,
                            bool is_system) {
  types::Relay r;
  r.healthy = true;
  r.name = std::move(name);
  r.public_addr = std::string(public_addr);
  r.region = std::move(region);
  r.version = std::move(version);
  r.secret = std::move(secret);
  // Both 0 and -5 become kDefaultCapacity, while 1 stays 1.
  r.max_connections = max_connections < 1 ? kDefaultCapacity : max_connections;
  r.is_system = is_system;
  Time now = o.clock->Now().UTC();
  // One clock reading serves all three fields, so a new relay starts with equal times.
  r.last_seen = r.created_at = r.updated_at = now;
  return r;
}

// Serves a relay that already has an id: it proves itself with its current secret in the header,
// needs no token, and gets a new secret back. Every check comes before the rotation, because the
// old secret stops working there.
void Reregister(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o,
                std::string_view relay_id, const types::RelayRegisterRequest& body) {
  auto found = o.store->GetRelay(relay_id);
  if (!found) return SendUnavailable(w);
  auto& relay = *found;
  if (!relay) return SendError(w, 404, "relay not found");
  // Held in a named string because presented is a view into it and is used further down.
  std::string header = r.header.Get(kRelaySecretHeader);
  std::string_view presented = TrimSpace(header);
  std::string_view public_addr = TrimSpace(body.public_addr);
  // A relay stored without a secret is refused first, since a missing header would otherwise equal
  // the empty secret. The constant-time comparison keeps the response time from showing how much
  // of the secret matched.
  if (relay->secret.empty() || !core::ConstantTimeEqual(presented, relay->secret)) {
    Log(o.logger, "warn", "relay_reregister_invalid_secret", {{"relay_id", relay_id}, {"public_addr", public_addr}});
    return SendError(w, 401, "invalid relay credentials");
  }
  // Refusing here, before RotateRelaySecret, leaves the relay's old secret valid for its next try.
  if (IsMeshPublicAddr(public_addr)) return SendError(w, 400, kMeshPublicAddrRefusal);
  auto secret = NewSecret(o);
  if (!secret) return SendError(w, 500, "secret generation failed");
  auto rotated = o.store->RotateRelaySecret(relay_id, *secret);
  if (!rotated) return SendUnavailable(w);
  // An empty value means the store found no relay to rotate, for instance one deleted since
  // GetRelay.
  if (!*rotated) return SendError(w, 500, "secret rotation failed");
  // The heartbeat's update is reused to store the new figures. It has no fields set here for name
  // or region, so those in the request are not applied.
  types::RelayHeartbeatRequest refresh;
  refresh.relay_id = std::string(relay_id);
  refresh.version = body.version;
  refresh.max_conn = body.max_connections;
  // A blank address in the request keeps the stored one.
  refresh.public_addr = public_addr.empty() ? relay->public_addr : std::string(public_addr);
  // A failed refresh leaves the old figures; the new secret stands.
  (void)o.store->UpdateRelay(relay_id, refresh);
  // Only the lengths of the two secrets are logged, not their text.
  Log(o.logger, "info", "relay_reregistered",
      {{"relay_id", relay_id},
       {"public_addr", refresh.public_addr},
       {"region", relay->region},
       {"previous_secret_len", static_cast<int64_t>(relay->secret.size())},
       {"new_secret_len", static_cast<int64_t>(secret->size())}});
  o.store->AddEvent("relay.reregistered", "info", "system", relay_id, "Relay re-registered; secret rotated");
  SendJSON(w, 200, types::RelayRegisterResponse{std::string(relay_id), *secret});
}

// Takes one of three paths: a request with a relay_id goes to Reregister, a token sent for the
// system relay's address rotates that relay's secret, and otherwise a token creates a new relay.
void Register(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "POST") return Bare(w, 405);
  types::RelayRegisterRequest body;
  if (!core::httpjson::DecodeBody(w, r, body, kMaxBodyBytes)) return;
  // An id made only of blanks counts as absent and falls through to the token path.
  if (std::string_view id = TrimSpace(body.relay_id); !id.empty()) return Reregister(w, r, o, id, body);
  std::string_view token = TrimSpace(body.token);
  if (!token.starts_with(kRelayTokenPrefix)) return SendError(w, 401, "invalid token format");
  // The store sees the token only as this hash. It is taken after trimming, so stray blanks around
  // the token do not change it.
  std::string hash = HexEncode(core::SHA256(token));
  std::string_view public_addr = TrimSpace(body.public_addr);
  Log(o.logger, "info", "relay_register_attempt", {{"public_addr", public_addr}});
  // Before the token is spent: the relay may try again with its real address.
  if (IsMeshPublicAddr(public_addr)) return SendError(w, 400, kMeshPublicAddrRefusal);

  // Without the list a second relay could take a known address.
  auto relays = o.store->ListRelays();
  if (!relays) return core::httpjson::SendUnavailable(w);
  for (const auto& existing : *relays) {
    // The comparison is on exact text, so the same host with another port is a different relay.
    if (existing.public_addr != public_addr) continue;
    // Refused before ConsumeRelayToken, so a taken address does not cost the token.
    if (!existing.is_system) return SendError(w, 409, "relay with this public address already exists");
    // The system relay's address: only a bootstrap token reinstalls it.
    auto consumed = o.store->ConsumeRelayToken(hash);
    if (!consumed) return SendUnavailable(w);
    // The name is known only from the consumed record, so this test has to follow the consume. An
    // unknown token and one with another name get the same answer.
    if (!*consumed || (*consumed)->name != "bootstrap-relay") {
      return SendError(w, 401, "token invalid, expired, or already consumed");
    }
    auto secret = NewSecret(o);
    if (!secret) return SendError(w, 500, "secret generation failed");
    // The relay keeps its id and its record; only the secret changes.
    auto rotated = o.store->RotateRelaySecret(existing.id, *secret);
    if (!rotated) return SendUnavailable(w);
    if (!*rotated) return SendError(w, 500, "secret rotation failed");
    Log(o.logger, "info", "relay_reinstall_reregistered", {{"relay_id", existing.id}, {"public_addr", public_addr}});
    o.store->AddEvent("relay.reinstalled", "info", "system", existing.id, "System relay re-registered on reinstall");
    return SendJSON(w, 201, types::RelayRegisterResponse{existing.id, *secret});
  }

  auto consumed = o.store->ConsumeRelayToken(hash);
  if (!consumed) return SendUnavailable(w);
  if (!*consumed) {
    Log(o.logger, "warn", "relay_token_consume_failed", {{"public_addr", public_addr}});
    return SendError(w, 401, "token invalid, expired, or already consumed");
  }
  auto secret = NewSecret(o);
  if (!secret) return SendError(w, 500, "secret generation failed");
  // The token's name, not the request, decides whether the new relay is the system relay that the
  // reinstall branch above looks for.
  bool is_system = (*consumed)->name == "bootstrap-relay";
  std::string name(TrimSpace(body.name));
  std::string region(TrimSpace(body.region));
  if (is_system && region.empty()) region = "system";
  if (is_system && name.empty()) name = "system relay";
  if (name.empty()) {
    Time now = o.clock->Now();
    // The last four digits of the nanosecond clock are padded with zeros, so 7 becomes 0007. They
    // make it unlikely that two relays registered in one region in the same second share a name.
    name = fmt::format("{}-{}-{:04d}", region, now.Format("20060102150405"), now.UnixNano() % 10000);
  }
  auto created = o.store->CreateRelay(NewRelayRecord(o, std::move(name), public_addr, region, body.version,
                                                     body.max_connections, *secret, is_system));
  if (!created) {
    Log(o.logger, "error", "relay_registration_failed",
        {{"error", created.error().message()},
         {"token_hex", hash},
         {"hint", "token was consumed but relay creation failed; operator must create a new token"}});
    // Asked first, so that a store that is down is not reported as a conflict.
    if (IsOutage(created.error())) return SendUnavailable(w);
    // The message text is what tells a clash from other failures: "duplicate key value violates
    // unique constraint" matches on "duplicate". This can catch a relay created after the list
    // above was read.
    if (ContainsAny(created.error().message(), {"duplicate", "unique", "conflict"})) {
      return SendError(w, 409, "relay with this public address already exists");
    }
    return SendError(w, 409, "failed to create relay");
  }
  Log(o.logger, "info", "relay_registered",
      {{"relay_id", created->id}, {"public_addr", created->public_addr}, {"region", created->region}});
  o.store->AddEvent("relay.registered", "info", "system", created->id, "Relay registered in region " + created->region);
  SendJSON(w, 201, types::RelayRegisterResponse{created->id, *secret});
}

// Trades an auth key for a relay record, a secret and, if an issuer is set, a certificate. Input,
// key and address are checked before CreateRelayWithAuthKey, so a request refused by those checks
// does not use up the key.
void Exchange(core::http::ResponseWriter& w, core::http::Request& r, AuthKeyMinter* minter,
              const HandlerOptions& o) {
  if (r.method != "POST") return Bare(w, 405);
  // A null minter is an allowed setup, answered before the body is read.
  if (minter == nullptr) return SendError(w, 503, "relay enrollment is not configured");
  EnrollExchangeRequest body;
  if (!core::httpjson::DecodeBody(w, r, body, kMaxExchangeBodyBytes)) return;
  std::string key(TrimSpace(body.auth_key));
  if (key.empty()) return SendError(w, 400, "auth_key is required");
  std::string public_addr(TrimSpace(body.public_addr));
  // Stricter than Register, which does not check the form of the address.
  if (!IsValidEnrollPublicAddr(public_addr)) {
    return SendError(w, 400, "public_addr must be host:port (for example relay.example.com:4243)");
  }
  if (IsMeshPublicAddr(public_addr)) return SendError(w, 400, kMeshPublicAddrRefusal);
  std::string region(TrimSpace(body.region));
  std::string name(TrimSpace(body.name));
  if (name.empty()) name = fmt::format("{}-{}", region, o.clock->Now().UTC().Format("20060102150405"));
  // The limit is in bytes and also covers the default name, which grows with the region.
  if (name.size() > 120) name.resize(120);
  auto minted = minter->ValidateAuthKey(key);
  // An outage is sorted out first, so a key that could not be looked up is not called invalid.
  if (!minted && IsOutage(minted.error())) return SendUnavailable(w);
  if (!minted) {
    Log(o.logger, "warn", "relay_enroll_exchange_invalid_key",
        {{"error", minted.error().message()}, {"public_addr", public_addr}});
    return SendError(w, 401, "auth_key invalid or expired");
  }
  // The key itself is good but was made for another use, hence 403 and not 401.
  if (minted->purpose != "add_relay") {
    Log(o.logger, "warn", "relay_enroll_exchange_wrong_purpose", {{"key_purpose", minted->purpose}, {"want", "add_relay"}});
    return SendError(w, 403, "auth_key purpose mismatch");
  }
  auto relays = o.store->ListRelays();
  if (!relays) return core::httpjson::SendUnavailable(w);
  for (const auto& existing : *relays) {
    // The system relay gets no exception here as it does in Register; any relay at this address is
    // a conflict.
    if (existing.public_addr == public_addr) return SendError(w, 409, "relay with this public address already exists");
  }
  auto secret = NewSecret(o);
  if (!secret) return SendError(w, 500, "secret generation failed");
  // The key is consumed in the transaction that creates the relay: one key,
  // one relay, however many exchanges race for it.
  auto created = o.store->CreateRelayWithAuthKey(
      NewRelayRecord(o, name, public_addr, region, body.version, body.max_connections, *secret, false), key);
  if (!created) {
    // Another exchange may have used the key since ValidateAuthKey. The loser gets the same answer
    // as for an invalid key.
    if (Is(created.error(), ErrAuthKeyRefused)) {
      Log(o.logger, "warn", "relay_enroll_exchange_consume_failed", {{"error", created.error().message()}});
      return SendError(w, 401, "auth_key invalid or expired");
    }
    Log(o.logger, "error", "relay_enroll_exchange_create_failed",
        {{"error", created.error().message()}, {"public_addr", public_addr}});
    if (IsOutage(created.error())) return SendUnavailable(w);
    return SendError(w, 409, "failed to create relay");
  }
  Log(o.logger, "info", "relay_enrolled",
      {{"relay_id", created->id}, {"public_addr", public_addr}, {"region", region}, {"created_by", minted->created_by}});
  o.store->AddEvent("relay.registered", "info", "system", created->id,
                    "Relay enrolled in region " + region + " (dashboard flow)");
  EnrollExchangeResponse out{created->id, *secret, "", "", "", ""};
  // The relay exists and its key is spent by now, so a failed certificate is only logged and the
  // answer stays 201. The relay can use its secret to ask RenewCert later.
  if (o.issue_cert) {
    auto cert = o.issue_cert(created->id);
    if (cert) {
      out.cert = cert->cert;
      out.key = cert->key;
      out.ca_cert = cert->ca_cert;
      out.ca_cert_prev = cert->ca_cert_prev;
    } else {
      Log(o.logger, "warn", "relay_enroll_exchange_cert_failed",
          {{"relay_id", created->id}, {"error", cert.error().message()}});
    }
  }
  SendJSON(w, 201, out);
}

}  // namespace

core::http::Handler RegisterHandler(HandlerOptions o) {
  return [o = std::move(o)](core::http::ResponseWriter& w, core::http::Request& r) { Register(w, r, o); };
}

}  // namespace internal

// Splits the text into host and port and checks the port fully, but the host only for being
// non-empty and free of stray colons and brackets. For "[a:b]:42" the bracket closes at index 4,
// so the host is "a:b" and the port "42".
bool IsValidEnrollPublicAddr(std::string_view addr) {
  std::string_view host, port;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    // The size test comes before the index, so text that ends at the bracket, such as "[a:b]", is
    // refused without reading past its end.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    // Splitting at the last colon leaves any other colon in the host, so "a:b:42" gives the host
    // "a:b" and is refused below.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // An unbracketed IPv6 address is ambiguous.
    if (host.find_first_of(":[]") != std::string_view::npos) return false;
  }
  // Five digits at most also means the number fits an int: the largest is 99999.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    // Tested by hand because from_chars would accept a leading minus sign.
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Refuses 0 and 65536. Leading zeros pass, so "00080" is port 80.
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// Returns nullopt when the DER cannot be parsed and an empty string when there is no usable common
// name. The callers here fold both into an empty string and refuse it.
std::optional<std::string> CertificateCommonName(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the pointer it is given, hence the local p, and allocates a certificate that
  // must be freed below.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return std::nullopt;
  std::string out;
  X509_NAME* name = X509_get_subject_name(cert);
  // Starting from -1 searches from the first entry, so the first common name counts if the subject
  // has several.
  int idx = name != nullptr ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (idx >= 0) {
    // This string belongs to the certificate, so it must be read before X509_free.
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    // The length is negative on failure; out then stays empty and utf8 stays null, which
    // OPENSSL_free accepts.
    if (n > 0) out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return out;
}

// A client certificate decides alone when there is one: neither the secret header nor the store is
// read. Otherwise the id and the secret must match the stored relay. Success carries the id and
// status 0, failure an empty id with the status and message to send.
RelayAuth AuthenticateRelayRequest(const core::http::Request& r, std::string_view relay_id, Store& store) {
  if (r.tls && !r.tls->peer_certificates.empty()) {
    std::string cn = CertificateCommonName(r.tls->peer_certificates.front()).value_or("");
    if (cn.empty()) return {"", 401, "invalid client certificate subject"};
    if (!relay_id.empty() && relay_id != cn) return {"", 403, "certificate identity mismatch"};
    return {cn, 0, ""};
  }
  std::string_view id = TrimSpace(relay_id);
  std::string header = r.header.Get(kRelaySecretHeader);
  std::string_view secret = TrimSpace(header);
  if (id.empty() || secret.empty()) return {"", 401, "relay authentication required"};
  auto found = store.GetRelay(id);
  // A store that cannot be read gives 503, so a relay is not told during an outage that its secret
  // is wrong.
  if (!found) return {"", 503, "store unavailable"};
  const auto& relay = *found;
  // An unknown relay, a relay without a secret and a wrong secret share one answer, which does not
  // say whether the id exists.
  if (!relay || relay->secret.empty() || !core::ConstantTimeEqual(relay->secret, secret)) {
    return {"", 401, "invalid relay credentials"};
  }
  // The trimmed id is returned, so callers should use it and not the one from the body.
  return {std::string(id), 0, ""};
}

// Normalize must run before the options are copied into the handlers, because Register and the
// others shown here use the clock and the random source without filling them in.
Handlers NewHandlers(HandlerOptions opts) {
  using core::httpjson::Guarded;
  HandlerOptions o = internal::Normalize(std::move(opts));
  Handlers h;
  h.Register = Guarded(internal::RegisterHandler(o));
  h.Heartbeat = Guarded(internal::HeartbeatHandler(o));
  h.RenewCert = Guarded(internal::RenewCertHandler(o));
  h.List = Guarded(internal::ListHandler(o));
  h.ListAgents = Guarded(internal::ListAgentsHandler(o));
  h.Rebalance = Guarded(internal::RebalanceHandler(o));
  h.Delete = Guarded(internal::DeleteHandler(o));
  h.Update = Guarded(internal::UpdateHandler(o));
  h.Tokens = Guarded(internal::TokensHandler(o));
  h.Peers = Guarded(internal::PeersHandler(o));
  h.Telemetry = Guarded(internal::TelemetryHandler(o));
  h.History = Guarded(internal::HistoryHandler(o));
  return h;
}

core::http::Handler NewEnrollExchangeHandler(std::shared_ptr<AuthKeyMinter> minter, HandlerOptions opts) {
  HandlerOptions o = internal::Normalize(std::move(opts));
  // The captured shared_ptr keeps the minter alive as long as the handler. It may be null, which
  // Exchange answers with 503.
  return core::httpjson::Guarded([minter, o](core::http::ResponseWriter& w, core::http::Request& r) {
    internal::Exchange(w, r, minter.get(), o);
  });
}

}  // namespace velnor::relays
