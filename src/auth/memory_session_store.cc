/*
 * Keeps login sessions in a hash map keyed by plain token, with a second map holding the latest
 * session version of each user. Reads reduce a credential to its token with BearerToken, while the
 * deleting calls take the plain token itself. Both creating paths end in StoreLocked, which files
 * the session and moves its user's version; explicit deletion moves it too, but dropping an
 * expired session does not. The clock is read before the mutex is taken.
 */
#include "auth/memory_session_store.h"

#include "base/strings.h"

namespace velnor::auth {

std::optional<Session> MemorySessionStore::Lookup(std::string_view credential) {
  std::string token = BearerToken(credential);
  if (token.empty()) return std::nullopt;
  Time now = clock_->Now();
  MutexLock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  // A session is still live at the exact instant of expires_at; only a later clock reading ends
  // it.
  if (it->second.expires_at.Before(now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// Unlike Lookup, leaves an expired entry in the map, so asking changes nothing.
Result<std::optional<Session>> MemorySessionStore::Peek(std::string_view credential) {
  std::string token = BearerToken(credential);
  if (token.empty()) return std::optional<Session>();
  Time now = clock_->Now();
  MutexLock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.expires_at.Before(now)) return std::optional<Session>();
  return std::optional<Session>(it->second);
}

std::string MemorySessionStore::CSRFTokenFor(std::string_view credential) {
  std::string token = BearerToken(credential);
  if (token.empty()) return "";
  Time now = clock_->Now();
  MutexLock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.expires_at.Before(now)) return "";
  return it->second.csrf_token;
}

// With last_version_ at 1000, a clock value of 1005 gives 1005; a following 1005, or 900 after the
// clock steps back, gives 1006.
int64_t MemorySessionStore::NextVersionLocked(Time now) {
  int64_t v = VersionFromTime(now);
  if (last_version_ < v) {
    last_version_ = v;
  } else {
    last_version_++;
  }
  return last_version_;
}

CreatedSession MemorySessionStore::StoreLocked(std::string_view user_id, Scopes scopes, Time now, Duration ttl,
                                               const SessionMetadata& meta, std::string token, std::string csrf) {
  Session s;
  s.user_id = std::string(user_id);
  s.scopes = std::move(scopes);
  s.expires_at = now.Add(ttl);
  s.version = NextVersionLocked(now);
  s.csrf_token = std::move(csrf);
  s.first_seen_ip = std::string(TrimSpace(meta.client_ip));
  s.first_seen_ua = std::string(TrimSpace(meta.user_agent));
  user_version_[s.user_id] = s.version;
  // Copies the token before the next line moves it into the map key.
  CreatedSession out{token, s.expires_at, false};
  sessions_[std::move(token)] = std::move(s);
  return out;
}

CreatedSession MemorySessionStore::CreateWithMetadata(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                                      const SessionMetadata& meta) {
  if (user_id.empty()) return {};
  // Both tokens are made before locking; if either fails, an empty result is returned and the
  // store is untouched.
  auto token = RandomToken(32);
  if (!token) return {};
  auto csrf = RandomToken(32);
  if (!csrf) return {};
  Scopes set = ScopeSet(scopes);
  Time now = clock_->Now();
  MutexLock lock(mu_);
  return StoreLocked(user_id, std::move(set), now, ttl, meta, std::move(*token), std::move(*csrf));
}

CreatedSession MemorySessionStore::CreateExclusive(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                                   const SessionMetadata& meta) {
  if (user_id.empty()) return {};
  Time now = clock_->Now();
  std::string_view ip = TrimSpace(meta.client_ip);
  MutexLock lock(mu_);
  // The lock is held from this scan through StoreLocked, so two concurrent logins of one user
  // cannot both find no session.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& s = it->second;
    if (now.After(s.expires_at)) {
      it = sessions_.erase(it);
    } else if (s.user_id != user_id) {
      ++it;
    } else if (!ip.empty() && s.first_seen_ip == ip) {
      // A new login from the same address replaces that session.
      it = sessions_.erase(it);
    } else {
      // The user has a live session from another address, or one of the two addresses is blank;
      // the true flag tells this refusal from the empty result of a failure.
      return {"", Time(), true};
    }
  }
  auto token = RandomToken(32);
  if (!token) return {};
  auto csrf = RandomToken(32);
  if (!csrf) return {};
  return StoreLocked(user_id, ScopeSet(scopes), now, ttl, meta, std::move(*token), std::move(*csrf));
}

bool MemorySessionStore::Delete(std::string_view token) {
  Time now = clock_->Now();
  MutexLock lock(mu_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end()) return false;
  // Copied because erase destroys the session that owns the string.
  std::string user = it->second.user_id;
  sessions_.erase(it);
  user_version_[user] = NextVersionLocked(now);
  return true;
}

bool MemorySessionStore::DeleteUserSessions(std::string_view user_id, std::string_view except_token) {
  if (user_id.empty()) return true;
  Time now = clock_->Now();
  MutexLock lock(mu_);
  bool ended = false;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.user_id == user_id && it->first != except_token) {
      it = sessions_.erase(it);
      ended = true;
    } else {
      ++it;
    }
  }
  // One new version covers the whole batch; if nothing was removed, the user's version stays.
  if (ended) user_version_[std::string(user_id)] = NextVersionLocked(now);
  return true;
}

std::map<std::string, int64_t> MemorySessionStore::SessionVersions() {
  MutexLock lock(mu_);
  // Returns a copy taken under the lock. Users whose sessions have ended keep their entry.
  return user_version_;
}

size_t MemorySessionStore::size() {
  MutexLock lock(mu_);
  return sessions_.size();
}

}  // namespace velnor::auth
