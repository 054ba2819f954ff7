// The fixed table of WAF rule categories, and the normalisation of the
// category, action and mode of a stored rule. Read-only after start; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velnor::wafmgmt {

struct WAFCategory {
  std::string id;
  std::string label;
  std::string description;
  int64_t default_severity = 0;
  std::string color;
  int64_t sort_order = 0;
};
VELNOR_JSON(WAFCategory,
    F("id", &WAFCategory::id),
    F("label", &WAFCategory::label),
    F("description", &WAFCategory::description),
    F("default_severity", &WAFCategory::default_severity),
    F("color", &WAFCategory::color),
    F("sort_order", &WAFCategory::sort_order));

// The 12 categories in table order.
const std::vector<WAFCategory>& WAFCategories();
// The category with exactly that id, or null.
const WAFCategory* WAFCategoryByID(std::string_view id);
// Trimmed and lower-cased.
std::string NormalizeWAFCategoryID(std::string_view id);
// "block" (also for empty), "challenge", "log" or "skip" of the trimmed,
// lower-cased action; nullopt for anything else.
std::optional<std::string> NormalizeWAFRuleAction(std::string_view action);
// "active", "disabled" or "draft" of the trimmed, lower-cased mode; empty
// gives "active" when enabled, else "disabled"; nullopt for anything else.
std::optional<std::string> NormalizeWAFRuleMode(std::string_view mode, bool enabled);

}  // namespace velnor::wafmgmt
