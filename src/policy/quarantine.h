// The mesh threat detection's quarantine list as access policy uses it:
// containment writes entries, the access documents read them. The threat
// detection area implements it (threat/quarantine_store.h: registered in
// memory and persisted in the side store).
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/policy.h"

namespace velnor::policy {

class Quarantine {
 public:
  virtual ~Quarantine() = default;
  // Registers and persists entry under its peer id, replacing an earlier
  // entry of the peer (expiry included); a zero created_at becomes now.
  // Errors: the entry could not be kept (nothing is contained then).
  virtual Status Contain(const types::QuarantineEntry& entry) = 0;
  // The unexpired entries at now (an expires_at not before now, or zero),
  // newest created_at first; expired ones are dropped.
  virtual std::vector<types::QuarantineEntry> Snapshot(Time now) = 0;
  // Notes that the quarantined peer was handed its containment at now;
  // failures are not reported.
  virtual void MarkDelivered(std::string_view peer_id, Time now) = 0;
};

}  // namespace velnor::policy
