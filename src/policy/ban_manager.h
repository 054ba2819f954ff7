// The host ban sets that enforce the firewall service's bans on the
// coordinator's own host. The host firewall implements it over nftables;
// without host protection there is none, and the firewall service then
// lists no bans and refuses changes.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/policy.h"

namespace velnor::policy {

class BanManager {
 public:
  virtual ~BanManager() = default;
  // Bans address (IPv4, IPv4-mapped or IPv6 text) for duration, under the
  // label (the ban's reason). Errors: "invalid IP address: %s", or the
  // ban set's failure.
  virtual Status AddBan(std::string_view address, Duration duration, std::string_view label) = 0;
  // Whether address is in a ban set now.
  virtual Result<bool> IsBanned(std::string_view address) = 0;
  // Every element of the ban sets, IPv4 first.
  virtual Result<std::vector<types::BanEntry>> ListBans() = 0;
  // Lifts the ban of address; an address that is not banned is no error.
  virtual Status RemoveBan(std::string_view address) = 0;
};

}  // namespace velnor::policy
