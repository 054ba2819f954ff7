// Remote SSH's part of the store: the side store's host-key pins.
#pragma once

#include "store/store_part.h"

namespace velnor::store {

class RemoteSSHPart : public StorePart {
 public:
  std::string_view name() const override { return "remote_ssh"; }
  std::span<const SchemaSection> SQLiteSchema() const override;
};

}  // namespace velnor::store
