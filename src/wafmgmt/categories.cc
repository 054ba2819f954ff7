/*
 * Holds the category table and the text rules for categories, actions and modes. The normalisers
 * trim and lower-case first, then fill in a default for an empty action or mode and refuse unknown
 * words with nullopt. The category normaliser does not check the table; that takes a separate
 * WAFCategoryByID call.
 */
#include "wafmgmt/categories.h"

#include "base/strings.h"

namespace velnor::wafmgmt {

const std::vector<WAFCategory>& WAFCategories() {
  // Built once on first use and deliberately not freed, so references and pointers into it stay
  // valid even while the process exits.
  static const auto* table = new std::vector<WAFCategory>{
      {"scanner", "Scanning", "Mass probes and automated discovery of known attack surfaces.", 4, "#22c55e", 10},
      {"recon", "Reconnaissance", "Information gathering across services, paths, panels, and technology stacks.", 5,
       "#84cc16", 20},
      {"sqli", "SQL Injection", "Attempts to modify SQL queries or bypass application logic.", 9, "#ef4444", 30},
      {"xss", "XSS", "Cross-site scripting through script tags, events, and javascript: URIs.", 7, "#f97316", 40},
      {"lfi", "LFI", "Attempts to read local files or perform path traversal.", 8, "#f59e0b", 50},
      {"rce", "RCE", "Attempts at remote command execution and shell injection.", 10, "#8b5cf6", 60},
      {"ssrf", "SSRF", "Access to internal services and metadata endpoints through the server.", 8, "#ec4899", 70},
      {"disclosure", "Data Disclosure", "Access attempts for .env, .git, debug endpoints, and other sensitive data.", 6,
       "#06b6d4", 80},
      {"auth", "Authentication Attacks", "Login bypass, password spraying, and abuse of authentication flows.", 7,
       "#3b82f6", 90},
      {"bot", "Bots", "Automated activity, scraping, and scripted abuse.", 4, "#14b8a6", 100},
      {"protocol", "Protocol Anomalies", "Invalid methods, headers, and HTTP profile violations.", 5, "#64748b", 110},
      {"anomaly", "Anomalies", "Other suspicious patterns that do not fit a narrower category.", 5, "#a1a1aa", 120},
  };
  return *table;
}

// The match is exact: " SQLI " is found only after NormalizeWAFCategoryID has made it "sqli".
const WAFCategory* WAFCategoryByID(std::string_view id) {
  for (const WAFCategory& c : WAFCategories()) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::string NormalizeWAFCategoryID(std::string_view id) { return AsciiLower(TrimSpace(id)); }

std::optional<std::string> NormalizeWAFRuleAction(std::string_view action) {
  std::string a = AsciiLower(TrimSpace(action));
  if (a.empty()) return "block";
  if (a == "block" || a == "challenge" || a == "log" || a == "skip") return a;
  return std::nullopt;
}

// The flag matters only for an empty mode. An explicit one wins, so "draft" with enabled true
// stays "draft".
std::optional<std::string> NormalizeWAFRuleMode(std::string_view mode, bool enabled) {
  std::string m = AsciiLower(TrimSpace(mode));
  if (m.empty()) return enabled ? "active" : "disabled";
  if (m == "active" || m == "disabled" || m == "draft") return m;
  return std::nullopt;
}

}  // namespace velnor::wafmgmt
