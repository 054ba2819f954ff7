/*
 * Serves the REST endpoints for setup keys and API tokens and wires up those for snapshots. A
 * collection or item function picks the action from the method; for a create or update,
 * ReadRequest decodes and validates the body before the store is called and its record becomes a
 * reply struct. Token updates also pass two scope checks: MayGrant for the scopes the body lists,
 * CheckTokenChange for the difference between the stored and the wanted token. A step that fails
 * sends its reply and ends the handler, so these checks precede the write. The closures from
 * NewHandlers share one Env.
 */
#include "system/handlers.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "system/snapshot.h"
#include "types/site_gateway_rules.h"
#include "types/store_error.h"
#include "types/stored_text.h"

namespace velnor::system {

namespace {

using core::httpjson::Guarded;
using core::httpjson::ItemID;
using core::http::Request;
using core::http::ResponseWriter;

// CheckScopes reports this as a field failure, so the client sees it after "validation failed:
// scopes: "; UpdateToken sends it without that prefix.
constexpr std::string_view kGatewayMessage = "gateway-bound tokens may only use mesh:gateway scopes";

void Bare(ResponseWriter& w, int status) { w.WriteHeader(status); }

// A write the store could not make: 503 with "Retry-After" when the store
// is unreachable, else 500 with text. Never the store's own text.
void StoreWriteFailed(ResponseWriter& w, const Error& err, std::string_view text) {
  if (types::IsStoreUnavailable(err)) return core::httpjson::SendUnavailable(w);
  SendError(w, 500, text);
}

template <typename T>
void SendJSON(ResponseWriter& w, int status, const T& v) {
  // The value is encoded in full before anything is written to w, so an encoding failure can still
  // be answered with a clean 500 instead of a half-sent reply.
  auto body = json::Encode(v);
  if (!body) {
    SendError(w, 500, "failed to encode response");
    return;
  }
  core::http::WriteJSONText(w, status, *body);
}

// A zero Time means "not set" in the stored records; the reply structs express that as an absent
// optional.
std::optional<Time> SetOrNull(Time t) {
  if (t.IsZero()) return std::nullopt;
  return t;
}

// Storability is tested on the raw name, emptiness and length on the trimmed one. The limit counts
// bytes: 50 two-byte letters pass, 51 do not. At most one failure is added, and required changes
// only the wording for a blank name.
void CheckName(std::vector<FieldFailure>& out, std::string_view name, bool required) {
  std::string_view t = TrimSpace(name);
  if (!types::IsStorableText(name)) {
    out.push_back({"name", "must be valid UTF-8 without NUL"});
  } else if (t.empty()) {
    out.push_back({"name", required ? "is required" : "cannot be empty"});
  } else if (t.size() > kMaxNameBytes) {
    out.push_back({"name", "must be 100 characters or less"});
  }
}

// Stops at the first unstorable id, so a long bad list yields one failure. Whether the ids name
// real teams is left to NormalizeSetupKeyAutoGroups.
template <typename List>
void CheckGroupIDs(std::vector<FieldFailure>& out, const List& ids) {
  for (const auto& id : ids) {
    if (!types::IsStorableText(id)) {
      out.push_back({"auto_group_ids", "must be valid UTF-8 without NUL"});
      return;
    }
  }
}

// A stored token named "node:" and an id is that node's credential: the
// middleware takes its holder for the node, and creating one revokes the
// node's own. Only enrolment and node-token minting make such names.
void CheckTokenName(std::vector<FieldFailure>& out, std::string_view name) {
  std::string_view n = TrimSpace(name);
  // substr(0, 5) clamps to the length, so a name shorter than five bytes is compared as it is and
  // does not match. "Node:7" is refused just like "node:7".
  if (EqualFoldAscii(n.substr(0, 5), "node:")) {
    out.push_back({"name", "the prefix \"node:\" is reserved for node tokens"});
  }
}

// Adds one failure for each unknown scope. The gateway rule needs a name to judge by: with name
// absent it is skipped here, and UpdateToken applies it to the stored name instead. An empty list
// adds nothing, since its meaning differs between creation and update.
void CheckScopes(std::vector<FieldFailure>& out, const std::vector<std::string>& scopes,
                 std::optional<std::string_view> name) {
  for (const auto& s : scopes) {
    if (!ValidAPITokenScope(s)) out.push_back({"scopes", "invalid scope: " + s});
  }
  if (!scopes.empty() && name && !RouterGatewayID(*name).empty() && !ScopesAreGatewayOnly(scopes)) {
    out.push_back({"scopes", std::string(kGatewayMessage)});
  }
}

// Decodes one JSON value of the body into req and validates it; false when
// the reply has been sent.
template <typename T>
bool ReadRequest(ResponseWriter& w, Request& r, T& req) {
  if (!core::httpjson::DecodeBody(w, r, req, kMaxBodyBytes)) return false;
  auto failures = Validate(req);
  if (!failures.empty()) {
    // Only the first failure reaches the client, so the order of the checks in Validate decides
    // which message is seen.
    SendError(w, 400, "validation failed: " + failures.front().field + ": " + failures.front().message);
    return false;
  }
  return true;
}

// Hex doubles the length: 24 random bytes give 48 digits after the prefix. An error of the random
// source is returned, and the callers replace it with a fixed text.
Result<std::string> Secret(std::string_view prefix, size_t bytes) {
  VELNOR_ASSIGN_OR_RETURN(std::string raw, core::RandomBytes(bytes));
  return std::string(prefix) + HexEncode(raw);
}

// Falls back to "system" both when no identity function was given and when it returns an empty
// identity, so created_by is not left blank.
std::string Creator(const SessionUserIDFunc& f, const Request& r) {
  std::string who = f ? f(r) : "";
  return who.empty() ? "system" : who;
}

// What the handler functions share. The clock is not null, because NewHandlers puts the system
// clock in place of a null one; logger, and the three functions, may be empty and are tested
// before use.
struct Env {
  std::shared_ptr<Store> store;
  NewEnrollTokenFunc new_enroll_token;
  SessionUserIDFunc session_user_id;
  CallerHoldsFunc caller_holds;
  core::StructuredLogger* logger;
  const Clock* clock;
};

// A read the store could not make: 503 for an outage, else 500 with text;
// the cause goes to the log only.
void StoreReadFailed(const Env& e, ResponseWriter& w, const Error& err, std::string_view text) {
  if (e.logger != nullptr) e.logger->Warn("store_read_failed", {{"op", text}, {"error", err.message()}});
  StoreWriteFailed(w, err, text);
}

// -------------------------------------------------------------- setup keys

void CreateKey(const Env& e, ResponseWriter& w, Request& r) {
  SetupKeyRequest req;
  if (!ReadRequest(w, r, req)) return;
  std::string name(TrimSpace(req.name));
  // An absent limit becomes 0, which SetupKeyActiveAt reads as unlimited, and an absent expiry
  // becomes the zero Time, which it reads as no expiry.
  int64_t max_uses = req.max_uses.value_or(0);
  Time expires = req.expires_at.value_or(Time());
  // The cast yields null when the store is not a TeamLister. That matters only if the request
  // names groups, as an empty list succeeds without teams.
  auto groups = NormalizeSetupKeyAutoGroups(dynamic_cast<TeamLister*>(e.store.get()), req.auto_group_ids);
  if (!groups) return SendError(w, 400, groups.error().message());
  auto secret = Secret("sk_", 24);
  if (!secret) return SendError(w, 500, "secret generation failed");
  auto key = e.store->CreateSetupKey(name, *secret, expires, max_uses, Creator(e.session_user_id, r), *groups);
  if (!key) return StoreWriteFailed(w, key.error(), "setup key create failed");
  if (e.logger != nullptr) {
    // The entry identifies the key by id and name; the secret is deliberately not among the fields
    // and must stay out of the log.
    e.logger->Info("setup_key_created", {{"setup_key_id", key->id},
                                         {"name", key->name},
                                         {"max_uses", key->max_uses},
                                         {"expires_at", key->expires_at},
                                         {"created_by", key->created_by}});
  }
  // The one setup key reply that passes the secret on. The other callers leave the argument at its
  // empty default, and an empty token is omitted from the JSON.
  SendJSON(w, 201, ToSetupKeyResponse(*key, *secret));
}

void UpdateKey(const Env& e, ResponseWriter& w, Request& r, const std::string& id) {
  SetupKeyUpdateRequest req;
  if (!ReadRequest(w, r, req)) return;
  types::SetupKey patch;
  // Validate refuses negative limits, so -1 in the patch can only stand for a request without
  // max_uses. Leaving it at 0 would look the same as a request for an unlimited key.
  patch.max_uses = -1;
  if (req.name) patch.name = std::string(TrimSpace(*req.name));
  if (req.expires_at) patch.expires_at = *req.expires_at;
  if (req.max_uses) patch.max_uses = *req.max_uses;
  // Only true has an effect. With false or no value revoked_at stays zero in the patch, so this
  // field cannot ask for a revoked key to be reinstated.
  if (req.revoked.value_or(false)) patch.revoked_at = e.clock->Now().UTC();
  if (req.auto_group_ids) {
    auto groups = NormalizeSetupKeyAutoGroups(dynamic_cast<TeamLister*>(e.store.get()), *req.auto_group_ids);
    if (!groups) return SendError(w, 400, groups.error().message());
    patch.auto_group_ids = *groups;
    // An empty list in the request normalises to no groups, which alone would look like a request
    // without the field. The flag tells the two apart.
    patch.auto_group_ids_set = true;
  }
  auto key = e.store->UpdateSetupKey(id, patch);
  if (!key) return Bare(w, 404);
  SendJSON(w, 200, ToSetupKeyResponse(*key));
}

void EnrollToken(const Env& e, ResponseWriter& w, Request& r, const std::string& id) {
  if (r.method != "POST") return Bare(w, 405);
  auto key = e.store->GetSetupKey(id);
  if (!key) return Bare(w, 404);
  // Checked before a token is made, so a revoked, expired or used-up key yields none.
  if (!SetupKeyActiveAt(*key, e.clock->Now())) return SendError(w, 400, "setup key is not active");
  // Without a token function a failed Result takes its place, so both cases end in the same 500
  // below and the text "none" is not sent.
  auto token = e.new_enroll_token ? e.new_enroll_token(key->id) : Result<std::pair<std::string, Time>>(Fail("none"));
  if (!token) return SendError(w, 500, "enroll token generation failed");
  SendJSON(w, 200, EnrollTokenResponse{token->first, token->second, key->id});
}

void SetupKeysCollection(const Env& e, ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    auto keys = e.store->ListSetupKeys();
    if (!keys) return StoreReadFailed(e, w, keys.error(), "failed to list setup keys");
    std::vector<SetupKeyResponse> out;
    for (const auto& k : *keys) out.push_back(ToSetupKeyResponse(k));
    return SendJSON(w, 200, out);
  }
  if (r.method == "POST") return CreateKey(e, w, r);
  Bare(w, 405);
}

void SetupKeyItem(const Env& e, ResponseWriter& w, Request& r) {
  std::string id = ItemID(r, "/v1/setup-keys/");
  if (id.empty()) return Bare(w, 404);
  constexpr std::string_view kSuffix = "/enroll-token";
  // Tested before the method, so a GET on this path gets 405 from EnrollToken and is not looked up
  // as a key. For "k1/enroll-token", 15 characters less the suffix's 13 leave the id "k1".
  if (id.ends_with(kSuffix)) return EnrollToken(e, w, r, id.substr(0, id.size() - kSuffix.size()));
  if (r.method == "GET") {
    auto key = e.store->GetSetupKey(id);
    if (!key) return Bare(w, 404);
    return SendJSON(w, 200, ToSetupKeyResponse(*key));
  }
  if (r.method == "PUT") return UpdateKey(e, w, r, id);
  if (r.method == "DELETE") return Bare(w, e.store->DeleteSetupKey(id) ? 204 : 404);
  Bare(w, 405);
}

// -------------------------------------------------------------- API tokens

// A caller grants only what it holds itself; false when the refusal has
// been sent.
bool MayGrant(const Env& e, ResponseWriter& w, const Request& r, const std::vector<std::string>& scopes) {
  for (const auto& scope : scopes) {
    std::string_view s = TrimSpace(scope);
    // Without caller_holds every scope is refused. An empty list skips the loop and passes, which
    // is how an update that leaves the scopes alone gets through.
    if (!e.caller_holds || !e.caller_holds(r, s)) {
      SendError(w, 403, "cannot grant a scope the caller does not hold: " + std::string(s));
      return false;
    }
  }
  return true;
}

void CreateToken(const Env& e, ResponseWriter& w, Request& r) {
  APITokenRequest req;
  if (!ReadRequest(w, r, req)) return;
  // Comes before the secret is made and the store is called, so a refused grant leaves nothing
  // behind.
  if (!MayGrant(e, w, r, req.scopes)) return;
  auto secret = Secret("at_", 32);
  if (!secret) return SendError(w, 500, "secret generation failed");
  auto token = e.store->CreateAPIToken(TrimSpace(req.name), *secret, req.scopes, req.expires_at.value_or(Time()),
                                       Creator(e.session_user_id, r));
  if (!token) return StoreWriteFailed(w, token.error(), "api token create failed");
  SendJSON(w, 201, ToAPITokenResponse(*token, *secret));
}

void UpdateToken(const Env& e, ResponseWriter& w, Request& r, const std::string& id) {
  APITokenUpdateRequest req;
  if (!ReadRequest(w, r, req)) return;
  auto stored = e.store->GetAPIToken(id);
  if (!stored) return Bare(w, 404);
  // Validate sees only the body, so the gateway rule is applied again to what the token would
  // become: a field that is absent, or an empty scope list, takes the stored value. Renaming a
  // token with scope "read" to a gateway name is caught here even when the body lists no scopes.
  std::string name = req.name ? std::string(TrimSpace(*req.name)) : stored->name;
  std::vector<std::string> scopes = !req.scopes.empty() ? req.scopes : std::vector<std::string>(stored->scopes);
  if (!RouterGatewayID(name).empty() && !ScopesAreGatewayOnly(scopes)) {
    return SendError(w, 400, kGatewayMessage);
  }
  // Every scope the body lists must be held, even one the token already has. CheckTokenChange by
  // itself lets an unchanged set pass.
  if (!MayGrant(e, w, r, req.scopes)) return;
  // The token as it would stand after the update, built only for CheckTokenChange to compare with
  // the stored one. The creator and the revocation time are copied, so those two rules cannot fail
  // here.
  types::APIToken wanted = *stored;
  wanted.name = name;
  wanted.scopes = scopes;
  // The store keeps an expiry it holds unless a set one replaces it.
  if (req.expires_at && !req.expires_at->IsZero()) wanted.expires_at = *req.expires_at;
  TokenRuling ruling = CheckTokenChange(&*stored, wanted, [&](std::string_view scope) {
    return e.caller_holds && e.caller_holds(r, scope);
  });
  if (!ruling.ok()) return SendError(w, ruling.status, ruling.message);
  // The store receives just the fields the request gave, not the merged token in wanted.
  types::APIToken patch;
  if (req.name) patch.name = std::string(TrimSpace(*req.name));
  if (req.expires_at) patch.expires_at = *req.expires_at;
  if (!req.scopes.empty()) patch.scopes = req.scopes;
  auto token = e.store->UpdateAPIToken(id, patch);
  if (!token) return Bare(w, 404);
  SendJSON(w, 200, ToAPITokenResponse(*token));
}

void APITokensCollection(const Env& e, ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    auto tokens = e.store->ListAPITokens();
    if (!tokens) return StoreReadFailed(e, w, tokens.error(), "failed to list API tokens");
    std::vector<APITokenResponse> out;
    for (const auto& t : *tokens) out.push_back(ToAPITokenResponse(t));
    return SendJSON(w, 200, out);
  }
  if (r.method == "POST") return CreateToken(e, w, r);
  Bare(w, 405);
}

void APITokenItem(const Env& e, ResponseWriter& w, Request& r) {
  std::string id = ItemID(r, "/v1/api-tokens/");
  if (id.empty()) return Bare(w, 404);
  if (r.method == "GET") {
    auto t = e.store->GetAPIToken(id);
    if (!t) return Bare(w, 404);
    return SendJSON(w, 200, ToAPITokenResponse(*t));
  }
  if (r.method == "PUT") return UpdateToken(e, w, r, id);
  if (r.method == "DELETE") {
    // DELETE revokes rather than removes: the patch carries only the revocation time and goes
    // through the same store call as an update.
    types::APIToken patch;
    patch.revoked_at = e.clock->Now().UTC();
    return Bare(w, e.store->UpdateAPIToken(id, patch) ? 204 : 404);
  }
  Bare(w, 405);
}

}  // namespace

std::string RouterGatewayID(std::string_view token_name) { return types::RouterGatewayIDFromTokenName(token_name); }

namespace {

// A node's or a router gateway's credential: the name is what it is bound to.
bool ReservedTokenName(std::string_view name) {
  return EqualFoldAscii(TrimSpace(name).substr(0, 5), "node:") || !RouterGatewayID(name).empty();
}

// Trims and removes repeats, so that order, blanks and duplicates do not count as a change:
// "read", " read " and "read" make the same set.
template <typename List>
std::set<std::string, std::less<>> ScopeSet(const List& scopes) {
  std::set<std::string, std::less<>> out;
  for (const auto& s : scopes) out.emplace(TrimSpace(s));
  return out;
}

}  // namespace

TokenRuling CheckTokenChange(const types::APIToken* held, const types::APIToken& wanted,
                             const std::function<bool(std::string_view scope)>& holds) {
  // Gives the first scope the caller lacks, or nothing when all are held. The set is sorted, so
  // the scope named in the message does not depend on the order of the request. An empty holds
  // function holds nothing.
  auto lacking = [&](const auto& scopes) -> std::optional<std::string> {
    for (const auto& s : ScopeSet(scopes)) {
      if (!holds || !holds(s)) return s;
    }
    return std::nullopt;
  };
  auto not_granted = [](const std::string& scope) {
    return TokenRuling{403, "cannot grant a scope the caller does not hold: " + scope};
  };
  // A new token has nothing to compare with, so only its scopes are judged; its name, creator and
  // revocation time are not looked at.
  if (held == nullptr) {
    if (auto s = lacking(wanted.scopes)) return not_granted(*s);
    return {};
  }
  if (TrimSpace(wanted.created_by) != TrimSpace(held->created_by)) {
    return {403, "the creator of a token cannot change"};
  }
  if (!held->revoked_at.IsZero() && wanted.revoked_at.IsZero()) return {403, "a revoked token cannot be reinstated"};
  // Compared after trimming but with regard to case, so "ci" to "CI" is a rename while added
  // blanks are not.
  bool renamed = TrimSpace(wanted.name) != TrimSpace(held->name);
  // Both names are tested: the old one so that a node or gateway credential keeps its binding, the
  // new one so that an ordinary token cannot acquire one.
  if (renamed && (ReservedTokenName(held->name) || ReservedTokenName(wanted.name))) {
    return {400, "validation failed: name: node and gateway token names are reserved and cannot change"};
  }
  // A changed set needs the caller to hold all of the new scopes, not just the added ones. Cutting
  // "read" and "write" down to "read" therefore takes "read" alone.
  if (ScopeSet(wanted.scopes) != ScopeSet(held->scopes)) {
    if (auto s = lacking(wanted.scopes)) return not_granted(*s);
  }
  // A token that had no expiry cannot be extended, and giving it one only shortens it. For a token
  // held until 1 May, 1 June or no expiry is an extension; 1 April is not.
  bool extended =
      !held->expires_at.IsZero() && (wanted.expires_at.IsZero() || wanted.expires_at.After(held->expires_at));
  if (renamed || extended) {
    // Here the held scopes count, not the wanted ones: otherwise a caller could prolong a token
    // stronger than itself, since an unchanged set skips the test above.
    if (auto s = lacking(held->scopes)) {
      return {403, "cannot change a token with a scope the caller does not hold: " + *s};
    }
  }
  return {};
}

bool ScopesAreGatewayOnly(const std::vector<std::string>& scopes) {
  // False for an empty list makes UpdateToken refuse a gateway-bound token that would end up
  // without scopes. CheckScopes tests for emptiness first, so the gateway message does not appear
  // there.
  if (scopes.empty()) return false;
  for (const auto& s : scopes) {
    if (!TrimSpace(s).starts_with("mesh:gateway:")) return false;
  }
  return true;
}

bool SetupKeyActiveAt(const types::SetupKey& k, Time now) {
  if (k.id.empty() || !k.revoked_at.IsZero()) return false;
  // The expiry instant itself still counts as active; the key ends just after it.
  if (!k.expires_at.IsZero() && now.After(k.expires_at)) return false;
  // With a limit of 3, a key used twice is active and one used three times is not. With a limit of
  // 0 the count is ignored.
  return k.max_uses <= 0 || k.used_count < k.max_uses;
}

// A zero expires_at is passed on as it is, while an unset revoked_at or last_used_at becomes null.
// The group list is assigned only when it has entries, because its untouched default is what
// encodes as null.
SetupKeyResponse ToSetupKeyResponse(const types::SetupKey& k, std::string_view secret) {
  SetupKeyResponse out;
  out.id = k.id;
  out.name = k.name;
  out.token = std::string(secret);
  out.expires_at = k.expires_at;
  out.max_uses = k.max_uses;
  out.used_count = k.used_count;
  out.revoked_at = SetOrNull(k.revoked_at);
  out.created_by = k.created_by;
  out.created_at = k.created_at;
  out.updated_at = k.updated_at;
  out.last_used_at = SetOrNull(k.last_used_at);
  if (!k.auto_group_ids.empty()) out.auto_group_ids = std::vector<std::string>(k.auto_group_ids);
  return out;
}

// As with setup keys, secret is filled in by the creating handler alone; list, get and update
// replies leave it empty and so omit the token field.
APITokenResponse ToAPITokenResponse(const types::APIToken& t, std::string_view secret) {
  APITokenResponse out;
  out.id = t.id;
  out.name = t.name;
  out.token = std::string(secret);
  out.scopes = t.scopes;
  out.expires_at = t.expires_at;
  out.revoked_at = SetOrNull(t.revoked_at);
  out.created_by = t.created_by;
  out.created_at = t.created_at;
  out.updated_at = t.updated_at;
  out.last_used_at = SetOrNull(t.last_used_at);
  return out;
}

std::vector<FieldFailure> Validate(const SetupKeyRequest& r) {
  std::vector<FieldFailure> out;
  CheckName(out, r.name, true);
  CheckGroupIDs(out, r.auto_group_ids);
  // Zero is accepted and means no limit.
  if (r.max_uses && *r.max_uses < 0) out.push_back({"max_uses", "cannot be negative"});
  return out;
}

// Absent fields are not checked, because they are not changed. A name that is given but blank is
// still refused.
std::vector<FieldFailure> Validate(const SetupKeyUpdateRequest& r) {
  std::vector<FieldFailure> out;
  if (r.name) CheckName(out, *r.name, false);
  if (r.auto_group_ids) CheckGroupIDs(out, *r.auto_group_ids);
  if (r.max_uses && *r.max_uses < 0) out.push_back({"max_uses", "cannot be negative"});
  return out;
}

std::vector<FieldFailure> Validate(const APITokenRequest& r) {
  std::vector<FieldFailure> out;
  CheckName(out, r.name, true);
  CheckTokenName(out, r.name);
  // Needed because CheckScopes accepts an empty list.
  if (r.scopes.empty()) out.push_back({"scopes", "must have at least one scope"});
  CheckScopes(out, r.scopes, std::string_view(r.name));
  return out;
}

std::vector<FieldFailure> Validate(const APITokenUpdateRequest& r) {
  std::vector<FieldFailure> out;
  if (r.name) {
    CheckName(out, *r.name, false);
    CheckTokenName(out, *r.name);
  }
  // The name stays absent rather than empty when the body has none, so CheckScopes skips the
  // gateway rule. An empty scope list is no failure either: in an update it means the scopes stay.
  std::optional<std::string_view> name;
  if (r.name) name = *r.name;
  CheckScopes(out, r.scopes, name);
  return out;
}

const std::set<std::string, std::less<>>& APITokenScopes() {
  // Built at the first call and kept for the life of the process. C++ makes the initialisation of
  // a function-local static thread-safe, so concurrent first requests are fine, and the returned
  // reference stays valid.
  static const std::set<std::string, std::less<>> kScopes = [] {
    std::set<std::string, std::less<>> s = {
        "admin", "read", "write", "enroll", "heartbeat", "ingress", "users:read", "roles:read",
        "remote-access:read", "remote-access:ssh", "remote-access:delete",
        "mesh:gateway:audit:write", "mesh:gateway:inventory:write", "mesh:gateway:policy:read",
        "mesh:gateway:revoke:read", "mesh:gateway:status:write",
    };
    // 11 areas with 3 verbs give 33 scopes, which with the 16 listed above make 49. A new area
    // here adds three scopes at once.
    for (std::string_view area : {"acls", "nodes", "teams", "relays", "system", "firewall", "ingress", "resources",
                                  "waf", "notifications", "network-resources"}) {
      for (std::string_view verb : {"read", "write", "delete"}) s.insert(std::string(area) + ":" + std::string(verb));
    }
    return s;
  }();
  return kScopes;
}

bool ValidAPITokenScope(std::string_view scope) { return APITokenScopes().contains(TrimSpace(scope)); }

Result<std::vector<std::string>> NormalizeSetupKeyAutoGroups(TeamLister* teams,
                                                             const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  // Must come before the null test, so that keys without groups work with a store that has no
  // teams.
  if (refs.empty()) return out;
  if (teams == nullptr) return Fail("group validation is unavailable");
  // Maps lower-cased ids and names alike to the team's id in its original case. If two teams yield
  // the same key, the later one in the list replaces the earlier.
  std::map<std::string, std::string> index;
  for (const auto& t : teams->ListTeams()) {
    std::string id = AsciiLower(TrimSpace(t.id));
    std::string name = AsciiLower(TrimSpace(t.name));
    if (!id.empty()) index[id] = t.id;
    if (!name.empty()) index[name] = t.id;
  }
  for (const auto& ref : refs) {
    std::string_view trimmed = TrimSpace(ref);
    // Blank references are dropped without an error. For a team with id "T1" and name "Ops", the
    // references " ops ", "t1" and "" give just "T1".
    if (trimmed.empty()) continue;
    auto it = index.find(AsciiLower(trimmed));
    if (it == index.end()) {
      std::string quoted;
      json::AppendQuoted(quoted, trimmed);
      return Fail("auto group " + quoted + " was not found");
    }
    // Compares resolved ids, so a team named once by id and once by name is kept once, at its
    // first position.
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

Handlers NewHandlers(std::shared_ptr<Store> store, NewEnrollTokenFunc new_enroll_token,
                     SessionUserIDFunc session_user_id, CallerHoldsFunc caller_holds, core::StructuredLogger* logger,
                     const Clock* clock) {
  // The closures each hold this shared_ptr, which keeps Env and the store alive as long as a
  // handler exists. The logger and the clock are plain pointers and must outlive the handlers.
  auto e = std::make_shared<Env>(Env{std::move(store), std::move(new_enroll_token), std::move(session_user_id),
                                     std::move(caller_holds), logger, clock != nullptr ? clock : &SystemClock()});
  Handlers h;
  h.SetupKeys = Guarded([e](ResponseWriter& w, Request& r) { SetupKeysCollection(*e, w, r); });
  h.SetupKeyItem = Guarded([e](ResponseWriter& w, Request& r) { SetupKeyItem(*e, w, r); });
  h.APITokens = Guarded([e](ResponseWriter& w, Request& r) { APITokensCollection(*e, w, r); });
  h.APITokenItem = Guarded([e](ResponseWriter& w, Request& r) { APITokenItem(*e, w, r); });
  // Reads the store and the functions from e because the parameters have been moved from by now.
  // The snapshot handlers receive the same caller_holds and so judge scopes by the same function.
  SnapshotDeps deps{e->store, e->session_user_id, logger, e->caller_holds};
  h.SnapshotExport = Guarded([deps](ResponseWriter& w, Request& r) { HandleSnapshotExport(deps, w, r); });
  h.SnapshotImport = Guarded([deps](ResponseWriter& w, Request& r) { HandleSnapshotImport(deps, w, r); });
  return h;
}

}  // namespace velnor::system
