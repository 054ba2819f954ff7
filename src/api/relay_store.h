// The relay area's store and auth keys as the API object names them
// (relays/store.h declares them); the adapter over the one store is in
// relay_store_adapter.h.
#pragma once

#include "relays/store.h"

namespace velnor::api {

using RelayStore = relays::Store;
using RelayMintedAuthKey = relays::MintedAuthKey;
using RelayAuthKeyMinter = relays::AuthKeyMinter;

}  // namespace velnor::api
