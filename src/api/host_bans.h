// The host's ban sets behind the firewall service: the host firewall's
// nftables sets under the policy's ban interface.
#pragma once

#include <memory>

#include "core/log.h"
#include "hostfw/ban_sets.h"
#include "policy/ban_manager.h"

namespace velnor::api {

// Passes each call to bans. A failure keeps only the manager's own text
// ("failed to add ban to f2b_bans", "invalid IP address: ..."); what nft
// said goes to the log as "host_ban_failed". logger may be null.
std::shared_ptr<policy::BanManager> NewHostBanManager(std::shared_ptr<hostfw::BanSetManager> bans,
                                                      core::StructuredLogger* logger);

// The ban manager over nft on table "velnor", each command bounded by
// 10 s; the nft path is resolved now.
std::shared_ptr<policy::BanManager> NewNftablesBanManager(core::StructuredLogger* logger);

}  // namespace velnor::api
