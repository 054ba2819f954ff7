// Mesh DNS's and exit routes' part of the store: the DNS tables of both
// databases and the start-up step that keeps the "All" group's members.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "store/store_part.h"

namespace velnor::store {

// The tables the DNS version is read from. With PostgreSQL their triggers
// tell of other processes' writes, which end the cached version as this
// process's own do.
inline constexpr std::string_view kDNSVersionTables[] = {"dns_zones", "dns_forwarders", "dns_tombstones",
                                                         "dns_meta"};

// The current DNS version as last read, so that a poll with nothing new
// needs no database. Every DNS write bumps the generation after its commit;
// a read stores its version only when no write finished meanwhile.
class DNSVersionCache {
 public:
  // The cached version, or nullopt.
  std::optional<int64_t> Get() {
    std::lock_guard<std::mutex> l(mu_);
    if (valid_ && valid_gen_ == gen_) return version_;
    return std::nullopt;
  }
  uint64_t Generation() {
    std::lock_guard<std::mutex> l(mu_);
    return gen_;
  }
  // Keeps version when it was read entirely after generation gen began.
  void Put(uint64_t gen, int64_t version) {
    std::lock_guard<std::mutex> l(mu_);
    if (gen != gen_) return;
    valid_ = true;
    valid_gen_ = gen;
    version_ = version;
  }
  void Invalidate() {
    std::lock_guard<std::mutex> l(mu_);
    gen_++;
    valid_ = false;
  }

 private:
  std::mutex mu_;  // a leaf: nothing is taken under it
  uint64_t gen_ = 0;
  bool valid_ = false;
  uint64_t valid_gen_ = 0;
  int64_t version_ = 0;
};

struct DNSMemory {
  std::shared_ptr<DNSVersionCache> dns_version_cache = std::make_shared<DNSVersionCache>();
};

struct DNSHooks {
  // With PostgreSQL: ensures the "All" group and adds every peer node to
  // it. A failure fails the store's creation with its error.
  std::function<Status(HybridStore&)> sync_all_group_peers;
};

class DNSPart : public StorePart {
 public:
  using Memory = DNSMemory;
  using Hooks = DNSHooks;
  std::string_view name() const override { return "dns"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const PostgresStartStep> PostgresStartSteps() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
};

}  // namespace velnor::store
