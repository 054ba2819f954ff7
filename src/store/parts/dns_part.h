// Mesh DNS's and exit routes' part of the store: the DNS tables of both
// databases and the start-up step that keeps the "All" group's members.
#pragma once

#include <functional>

#include "base/error.h"
#include "store/store_part.h"

namespace velnor::store {

struct DNSHooks {
  // With PostgreSQL: ensures the "All" group and adds every peer node to
  // it. A failure is logged and start-up goes on.
  std::function<Status(HybridStore&)> sync_all_group_peers;
};

class DNSPart : public StorePart {
 public:
  using Hooks = DNSHooks;
  std::string_view name() const override { return "dns"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const PostgresStartStep> PostgresStartSteps() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
};

}  // namespace velnor::store
