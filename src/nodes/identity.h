// Whether a heartbeat's hardware conflicts with the node it claims to be:
// the physical network interfaces it reports share no MAC address with the
// ones stored for the node, which was heard from at most 30 minutes ago.
// Pure functions; safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/time.h"
#include "types/node.h"

namespace velnor::nodes {

// The lower-case, colon-separated form of a MAC-48/EUI-48, EUI-64 or
// 20-octet InfiniBand address written with ":" or "-" between octets or as
// dot-separated groups of four hex digits; "" for any other text and for
// the six-octet all-zero address.
std::string NormalizeInventoryMAC(std::string_view mac);

// The normalised MACs of the interfaces marked physical; none without an
// inventory.
std::set<std::string> InventoryPhysicalMACs(const types::NodeInventory* inventory);

// True when the heartbeat must be refused: both inventories present, the
// stored node last seen at most 30 minutes before now, both physical MAC
// sets non-empty and disjoint.
bool HeartbeatInventoryIdentityConflict(const types::NodeInventory* reported, Time now, const types::Node& stored);

}  // namespace velnor::nodes
