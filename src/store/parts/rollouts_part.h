// Rollouts' and update groups' part of the store: their tables in both
// databases. The memory-mode groups and rollouts belong to that subsystem.
#pragma once

#include "store/store_part.h"

namespace velnor::store {

class RolloutsPart : public StorePart {
 public:
  std::string_view name() const override { return "rollouts"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
};

}  // namespace velnor::store
