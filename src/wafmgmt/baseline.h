// The built-in bundle "velnor-baseline" as WAF management keeps it: one
// stored copy per built-in engine rule, and the store's WAF service that
// hands it to the store (memory seed and start-up reconcile).
#pragma once

#include <memory>
#include <vector>

#include "store/hybrid_store_hooks.h"
#include "store/parts/waf_part.h"

namespace velnor::wafmgmt {

inline constexpr std::string_view kBaselineBundleID = "velnor-baseline";
inline constexpr std::string_view kBaselineBundleVersion = "11";

// One bundle rule per built-in engine rule, in the engine's order: its
// texts and fields, its pattern's source ("" without one), its action
// trimmed ("block" when blank), its id as signature, source "system".
std::vector<store::WAFBundleRule> BaselineWAFRules();

// The store's WAF service over the process's engine.
class StoreWAFService : public store::WAFHooks {
 public:
  std::vector<store::WAFBundleRule> BaselineRules() override { return BaselineWAFRules(); }
};

// Puts the service into the store's hooks.
void SetWAFStoreHooks(store::StoreHooks& hooks);

}  // namespace velnor::wafmgmt
