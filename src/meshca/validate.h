// The mesh authority's own checks of a certificate request. Each returns
// Ok or the first failure; none trims its input. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace velnor::meshca {

inline constexpr size_t kMaxNodeIDLength = 64;

// 1 to 64 letters, digits and hyphens, starting and ending with a letter or
// digit. Errors: "node ID is empty", "node ID too long: N characters (max
// 64)", "node ID contains invalid characters: \"id\" (...)".
Status ValidateNodeID(std::string_view id);

// An IPv4 address (the IPv4-mapped IPv6 form counts) inside 100.64.0.0/10
// other than the network address; the last address of the range passes.
Status ValidateMeshIP(std::string_view ip);

// An IPv6 node address in fd76:656c:6e6f::/48: bytes 6 to 11 zero and the
// last four bytes a node sequence from 1 to 4194302.
Status ValidateMeshIPv6(std::string_view ip);

}  // namespace velnor::meshca
