/*
 * Builds the part list on the first call; it is never freed, so references stay valid.
 */
#include "store/store_parts.h"

namespace velnor::store {

const std::vector<const StorePart*>& RegisteredStoreParts() {
  static const auto* parts = new std::vector<const StorePart*>(PartInstances(StoreParts{}));
  return *parts;
}

}  // namespace velnor::store
