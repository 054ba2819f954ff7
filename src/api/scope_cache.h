// Resolved session scopes per user, so an authenticated request does not
// read the user and its roles on every call. Every store write raises the
// store's change count, which empties the cache: an answer is never older
// than the last write. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velnor::api {

class ScopeCache {
 public:
  using Generation = std::function<uint64_t()>;
  using Compute = std::function<std::vector<std::string>(std::string_view user_id)>;

  ScopeCache(Generation generation, Compute compute)
      : generation_(std::move(generation)), compute_(std::move(compute)) {}

  // The scopes of user_id, computed at most once per store generation.
  std::vector<std::string> Get(std::string_view user_id);

  static constexpr size_t kMaxEntries = 4096;

 private:
  Generation generation_;
  Compute compute_;
  std::mutex mu_;
  uint64_t seen_ = 0;
  std::unordered_map<std::string, std::vector<std::string>> entries_;
};

}  // namespace velnor::api
