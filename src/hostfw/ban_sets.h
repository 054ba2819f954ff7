// The host's bans as elements of the two nft sets of table "velnor":
// f2b_bans (IPv4) and f2b_bans6 (IPv6), which the base table's chain
// f2b_check drops TCP 80 and 443 from. It keeps no state: the bans are
// the kernel's set elements, which expire on their own timeouts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/log.h"
#include "hostfw/nftables.h"

namespace velnor::hostfw {

// One ban as the sets report it.
struct BanEntry {
  std::string ip;
  Duration duration;  // zero: not recorded
  std::string jail;   // the set it was found in
  Time banned_at;     // the time of the listing
  Time expires_at;    // zero
};

class BanSetManager {
 public:
  // logger may be null; executor must outlive the manager.
  BanSetManager(core::StructuredLogger* logger, std::shared_ptr<Executor> executor,
                const Clock* clock = &SystemClock());

  // Bans ip (trimmed; IPv4, IPv4-mapped or IPv6 literal) for duration (an
  // nft timeout when above zero, else the set's default), counted under
  // jail. A missing set is made and the add tried once more. Errors:
  // "invalid IP address: <ip>", "failed to add ban to <set>: ...".
  // Concurrent calls share one nft script. Thread-safe.
  Status AddBan(std::string_view ip, Duration duration, std::string_view jail);
  // Whether ip's set holds it; a missing set is not banned.
  Result<bool> IsBanned(std::string_view ip);
  // Every element, IPv4 first, in listing order; a missing set is empty.
  Result<std::vector<BanEntry>> ListBans();
  // Lifts the ban; a ban or set that does not exist counts as removed.
  Status RemoveBan(std::string_view ip);

  Status ClearAllBans();
  Result<int64_t> GetBanCount();
  // The raw listing of a protected set.
  Result<std::string> GetSetContents(std::string_view set_name);
  // nft expires elements itself: nothing to do.
  Status FlushExpired();
  bool IsProtectedSet(std::string_view name) const { return hostfw::IsProtectedSet(name); }
  // Set before use.
  void SetTableName(std::string name) { table_ = std::move(name); }
  void SetTimeout(Duration timeout) { timeout_ = timeout; }
  // Adds waiting for the running nft command.
  size_t Queued() {
    MutexLock l(mu_);
    return queue_.size();
  }

 private:
  struct Pending;
  Status AddOne(const std::string& address, const std::string& set_name, Duration duration);
  void Added(const std::string& address, const std::string& set_name, Duration duration, std::string_view jail);
  // Runs the queued adds (at most a batch): one script for several, else
  // each alone.
  void LeadRound() REQUIRES(mu_);

  core::StructuredLogger* logger_;
  std::shared_ptr<Executor> executor_;
  const Clock* clock_;
  std::string table_ = "velnor";
  Duration timeout_ = Duration::Seconds(10);

  Mutex mu_;
  CondVar cv_;
  CondVar arrived_;  // a round waiting for more adds
  std::vector<Pending*> queue_ GUARDED_BY(mu_);
  bool leading_ GUARDED_BY(mu_) = false;
  bool lingering_ GUARDED_BY(mu_) = false;
  size_t callers_ GUARDED_BY(mu_) = 0;  // inside AddBan, queued or not
};

// The canonical text of ip (trimmed) and its set: IPv4 and IPv4-mapped
// addresses as dotted quads in f2b_bans, other IPv6 in f2b_bans6. Error:
// "invalid IP address: <ip as given>".
struct BanAddress {
  std::string value;
  std::string set_name;
};
Result<BanAddress> CanonicalBanAddress(std::string_view ip);

}  // namespace velnor::hostfw
