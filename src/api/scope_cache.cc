#include "api/scope_cache.h"

namespace velnor::api {

std::vector<std::string> ScopeCache::Get(std::string_view user_id) {
  uint64_t gen = generation_();
  {
    std::lock_guard lock(mu_);
    if (gen != seen_) {
      entries_.clear();
      seen_ = gen;
    }
    if (auto it = entries_.find(std::string(user_id)); it != entries_.end()) return it->second;
  }
  // Computed outside the lock: it reads the store.
  std::vector<std::string> scopes = compute_(user_id);
  std::lock_guard lock(mu_);
  // A write that happened meanwhile makes this answer stale for the cache,
  // though it is still the answer of this request.
  if (seen_ == gen && generation_() == gen) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::string(user_id), scopes);
  }
  return scopes;
}

}  // namespace velnor::api
