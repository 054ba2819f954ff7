// Interactive sessions: the record, the store interface, and the token
// helpers that the session stores and the rest of authentication share.
//
// A session is named by a random token that the client sends as a bearer
// token or in the session cookie. Two stores implement SessionStore: the
// memory store (memory_session_store.h) when there is no PostgreSQL, and the
// database store (db_session_store.h) over the `coordinator_sessions` table.
// No operation reports an error: failures read as "no session", an empty
// token, false or an empty map. Every store is safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/identity.h"
#include "base/error.h"
#include "base/time.h"

namespace velnor::auth {

// The time to live of a login session, and the sliding window of the
// database store.
inline constexpr Duration kSessionTTL = Duration::Minutes(30);
// The database store never slides a session past this age.
inline constexpr Duration kMaxSessionLifetime = Duration::Hours(8);

struct Session {
  std::string user_id;
  Scopes scopes;  // a set: no repeats, no empty entries
  Time expires_at;
  int64_t version = 0;  // milliseconds since the Unix epoch
  std::string csrf_token;
  std::string first_seen_ip;
  std::string first_seen_ua;
};

struct SessionMetadata {
  std::string client_ip;
  std::string user_agent;
  std::string login_method;
};

// What a creation gives: an empty token when no session was made; blocked
// when an exclusive creation found another live session of the user.
struct CreatedSession {
  std::string token;
  Time expires_at;
  bool blocked = false;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // The live session named by the credential ("Bearer <token>"); nullopt
  // when there is none, it expired, or the credential has no bearer token.
  virtual std::optional<Session> Lookup(std::string_view credential) = 0;
  // Lookup telling a miss (nullopt) from a store that could not be read
  // (an error): a session that could not be looked at is not unknown. A
  // store that cannot fail keeps this default.
  virtual Result<std::optional<Session>> LookupChecked(std::string_view credential) { return Lookup(credential); }
  // The live session named by the credential as LookupChecked tells it,
  // leaving every session as it is: no expiry slides and nothing expired is
  // removed. For checks that only ask whether a session exists.
  virtual Result<std::optional<Session>> Peek(std::string_view credential) = 0;
  // Whether Lookup, LookupChecked and Peek of credential answer from
  // memory, waiting for no store.
  virtual bool AnswersAtOnce(std::string_view credential) const = 0;
  // The live session's CSRF token, or "".
  virtual std::string CSRFTokenFor(std::string_view credential) = 0;
  // A new session for user_id with scopes (trimmed, empty ones dropped)
  // expiring after ttl. An empty user id makes none.
  virtual CreatedSession CreateWithMetadata(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                            const SessionMetadata& meta) = 0;
  CreatedSession Create(std::string_view user_id, const Scopes& scopes, Duration ttl) {
    return CreateWithMetadata(user_id, scopes, ttl, {});
  }
  // A session for user_id unless the user has another live interactive
  // session: one first seen from meta.client_ip (when non-empty) is
  // replaced, any other makes the answer blocked.
  virtual CreatedSession CreateExclusive(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                         const SessionMetadata& meta) = 0;
  // Ends the session named by the plain token; false when none was live.
  virtual bool Delete(std::string_view token) = 0;
  // Ends every live session of user_id except the one named by the plain
  // token except_token (none for ""); false when the store could not.
  virtual bool DeleteUserSessions(std::string_view user_id, std::string_view except_token) = 0;
  // Per user, the latest session version: it rises with every new session
  // and every deletion.
  virtual std::map<std::string, int64_t> SessionVersions() = 0;

  // Delete of the credential's bearer token; false without one.
  bool DeleteFromHeader(std::string_view credential);
  // Lookup, then the scope rule on the session's scopes: {session,
  // allowed}; {nullopt, false} without a session.
  std::pair<std::optional<Session>, bool> Allow(std::string_view credential, const Scopes& required);
};

// The text after a leading "Bearer " (exact case, one blank), trimmed; ""
// when the credential lacks that prefix.
std::string BearerToken(std::string_view credential);
// Entries trimmed, empty ones dropped, order kept.
Scopes NormalizeList(const Scopes& list);
// NormalizeList without repeats (the scope set of a session).
Scopes ScopeSet(const Scopes& list);
// n bytes from the system's secure random source as 2n lower-case hex
// digits; fails when the source fails.
Result<std::string> RandomToken(size_t n);
// Lower-case hex SHA-256 of token (64 characters).
std::string TokenHash(std::string_view token);
// Whole milliseconds since the Unix epoch; 1 for the zero time and for any
// time at or before the epoch.
int64_t VersionFromTime(const Time& t);

}  // namespace velnor::auth
