// The store's parts, in the order of their members in the state snapshot.
// Register a new part by adding it at the end (see store_part.h).
#pragma once

#include <vector>

#include "store/parts/auth_part.h"
#include "store/parts/backups_part.h"
#include "store/parts/ca_part.h"
#include "store/parts/config_part.h"
#include "store/parts/core_part.h"
#include "store/parts/credentials_part.h"
#include "store/parts/dns_part.h"
#include "store/parts/ingress_part.h"
#include "store/parts/mesh_threat_part.h"
#include "store/parts/monitoring_part.h"
#include "store/parts/nodes_part.h"
#include "store/parts/policy_part.h"
#include "store/parts/relays_part.h"
#include "store/parts/remote_ssh_part.h"
#include "store/parts/rollouts_part.h"
#include "store/parts/site_gateway_part.h"
#include "store/parts/users_part.h"
#include "store/parts/waf_part.h"
#include "store/store_part.h"

namespace velnor::store {

using StoreParts = PartList<CorePart, NodesPart, PolicyPart, WAFPart, IngressPart, CredentialsPart, UsersPart,
                            MonitoringPart, SiteGatewayPart, MeshThreatPart, CAPart, ConfigPart, RelaysPart, DNSPart,
                            RolloutsPart, AuthPart, RemoteSSHPart, BackupsPart>;

// One instance of each registered part, in list order.
const std::vector<const StorePart*>& RegisteredStoreParts();

}  // namespace velnor::store
