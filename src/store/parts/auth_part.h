// Authentication's part of the store: the session, enrolment-key and
// pending-install tables of PostgreSQL.
#pragma once

#include "store/store_part.h"

namespace velnor::store {

class AuthPart : public StorePart {
 public:
  std::string_view name() const override { return "auth"; }
  std::span<const SchemaSection> PostgresSchema() const override;
};

}  // namespace velnor::store
