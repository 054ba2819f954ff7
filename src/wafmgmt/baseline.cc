/*
 * Converts the engine's built-in rules into the store's bundle format, and installs the hook
 * through which the store obtains them.
 */
#include "wafmgmt/baseline.h"

#include "base/strings.h"
#include "waf/rule.h"

namespace velnor::wafmgmt {

std::vector<store::WAFBundleRule> BaselineWAFRules() {
  std::vector<store::WAFBundleRule> out;
  for (const waf::Rule& r : waf::BaselineRules()) {
    store::WAFBundleRule b;
    b.name = r.name;
    b.description = r.description;
    b.pattern = r.pattern ? r.pattern->pattern() : "";
    b.category = r.category;
    b.severity = r.severity;
    // Trimming leaves the case alone, unlike NormalizeWAFRuleAction: " Block " becomes "Block",
    // not "block".
    b.action = std::string(TrimSpace(r.action));
    if (b.action.empty()) b.action = "block";
    b.source = "system";
    b.signature_id = r.id;
    b.bundle_id = std::string(kBaselineBundleID);
    b.bundle_version = std::string(kBaselineBundleVersion);
    b.fields = r.fields;
    out.push_back(std::move(b));
  }
  return out;
}

void SetWAFStoreHooks(store::StoreHooks& hooks) { hooks.waf = std::make_shared<StoreWAFService>(); }

}  // namespace velnor::wafmgmt
