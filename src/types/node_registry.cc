/*
 * Defines the one shared object behind each refusal. The include is needed for linking: a
 * namespace-scope const is private to its source file unless an extern declaration, here the
 * header's, comes before it.
 */
#include "types/node_registry.h"

namespace velnor::types {

const Error ErrNodeIdentityMismatch("node identity public key mismatch");
const Error ErrMeshIPExhausted("mesh ip subnet exhausted");
const Error ErrNodeAlreadyExists("node already exists with this identity, mesh ip, or dns name");
const Error ErrNodeIDExhausted("unable to allocate unique node id");
const Error ErrInvalidNodeMetadata("invalid node metadata");
const Error ErrPendingInstallNotFound("pending_install not found");
const Error ErrPlatformIdentityEdit("platform identities cannot be edited as peers");
const Error ErrDNSNameInUse("dns name already in use");
const Error ErrE2EPublicKeyInUse("e2e_public_key is already held by another node");
const Error ErrNodeTokenRevoked("node token revoked");

}  // namespace velnor::types
