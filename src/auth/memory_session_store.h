// The session store used without PostgreSQL: sessions live in this
// process's memory and are lost when it ends. A session's expiry never
// moves. One mutex guards everything; it is never held while calling out.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

#include "auth/session_store.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace velnor::auth {

class MemorySessionStore : public SessionStore {
 public:
  explicit MemorySessionStore(const Clock* clock = &SystemClock()) : clock_(clock) {}

  std::optional<Session> Lookup(std::string_view credential) override;
  Result<std::optional<Session>> Peek(std::string_view credential) override;
  bool AnswersAtOnce(std::string_view) const override { return true; }
  std::string CSRFTokenFor(std::string_view credential) override;
  CreatedSession CreateWithMetadata(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                    const SessionMetadata& meta) override;
  CreatedSession CreateExclusive(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                 const SessionMetadata& meta) override;
  bool Delete(std::string_view token) override;
  bool DeleteUserSessions(std::string_view user_id, std::string_view except_token) override;
  std::map<std::string, int64_t> SessionVersions() override;

  // Sessions held, expired ones included until swept (tests).
  size_t size();

 private:
  // The next version: the current millisecond, or one more than the last
  // version when that is not below it, so versions rise strictly.
  int64_t NextVersionLocked(Time now) REQUIRES(mu_);
  // Stores a session made from two fresh tokens; the caller holds mu_.
  CreatedSession StoreLocked(std::string_view user_id, Scopes scopes, Time now, Duration ttl,
                             const SessionMetadata& meta, std::string token, std::string csrf) REQUIRES(mu_);

  const Clock* clock_;
  Mutex mu_;
  std::unordered_map<std::string, Session> sessions_ GUARDED_BY(mu_);  // by plain token
  std::map<std::string, int64_t> user_version_ GUARDED_BY(mu_);
  int64_t last_version_ GUARDED_BY(mu_) = 0;
};

}  // namespace velnor::auth
