// What the store needs from the subsystems that build on it: the `Hooks` of
// every store part (store_parts.h), filled in by the composition root when
// it builds the store.
//
// The store calls these services from its construction, its snapshot and
// its hourly sweep. Every member may be absent: the store then does what is
// safe without it (documented per member) and never writes a private key
// where a wrapping service is missing.
//
// Members whose name ends in "Locked" are called with the store lock held
// (the write side unless said otherwise) and must not take it. The others
// take whatever locks they need themselves. No hook may call back into a
// store operation that takes the store lock while it is held.
#pragma once

#include "store/store_parts.h"

namespace velnor::store {

struct StoreHooks : HooksOfParts<StoreParts> {};

}  // namespace velnor::store
