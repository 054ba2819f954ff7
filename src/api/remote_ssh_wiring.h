// The remote SSH area as the API object composes it: the store it sees (the
// side store's configuration, users, roles, teams, nodes and the wrapping
// material of the one HybridStore) and the gateway made over it.
#pragma once

#include <memory>

#include "remotessh/gateway.h"
#include "remotessh/store.h"
#include "store/hybrid_store.h"

namespace velnor::api {

// The remote SSH store over store (which must outlive it).
std::shared_ptr<remotessh::Store> NewRemoteSSHStore(std::shared_ptr<store::HybridStore> store);

}  // namespace velnor::api
