// The WAF's part of the store: its records, the memory-mode rules, blocks
// and audit events, the "waf_rules" and "waf_blocks" members of the
// snapshot, the WAF tables' start-up step, the seeded baseline rules and the
// WAF steps of the retention sweep.
//
// Without PostgreSQL the rules, blocks and audit events live in the store's
// memory state under the store lock; with it they live in the WAF tables and
// the memory containers stay empty.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/store_part.h"

namespace velnor::store {



struct WAFRule {
  std::string id;
  std::string name;
  std::string description;
  std::string pattern;
  std::string category;
  int64_t severity = 0;
  std::string action;
  int64_t priority = 0;
  std::string mode;
  json::RawMessage definition_json;
  std::string expression;
  std::vector<std::string> fields;
  bool enabled = false;
  std::string source;
  bool managed = false;
  bool editable = false;
  bool enabled_by_default = false;
  std::string signature_id;
  std::string bundle_id;
  std::string bundle_version;
  std::optional<std::string> superseded_by;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON(WAFRule,
    F("id", &WAFRule::id),
    F("name", &WAFRule::name),
    F("description", &WAFRule::description),
    F("pattern", &WAFRule::pattern),
    F("category", &WAFRule::category),
    F("severity", &WAFRule::severity),
    F("action", &WAFRule::action),
    F("priority", &WAFRule::priority),
    F("mode", &WAFRule::mode),
    F("definition_json", &WAFRule::definition_json, kOmitEmpty),
    F("expression", &WAFRule::expression, kOmitEmpty),
    F("fields", &WAFRule::fields, kOmitEmpty),
    F("enabled", &WAFRule::enabled),
    F("source", &WAFRule::source),
    F("managed", &WAFRule::managed),
    F("editable", &WAFRule::editable),
    F("enabled_by_default", &WAFRule::enabled_by_default),
    F("signature_id", &WAFRule::signature_id, kOmitEmpty),
    F("bundle_id", &WAFRule::bundle_id, kOmitEmpty),
    F("bundle_version", &WAFRule::bundle_version, kOmitEmpty),
    F("superseded_by", &WAFRule::superseded_by, kOmitEmpty),
    F("created_at", &WAFRule::created_at),
    F("updated_at", &WAFRule::updated_at));

struct WAFBlock {
  std::string id;
  std::optional<std::string> rule_id;
  std::string client_ip;
  std::optional<int64_t> asn;
  std::optional<std::string> isp;
  std::optional<std::string> country;
  std::string request_uri;
  std::string request_method;
  std::optional<std::string> user_agent;
  std::optional<std::string> matched_pattern;
  Time blocked_at;
  bool escalate_to_firewall = false;
  std::optional<Time> ban_expires_at;
  std::optional<std::string> ban_reason;
  std::optional<Time> unbanned_at;
  std::optional<std::string> unbanned_by;
};
VELNOR_JSON(WAFBlock,
    F("id", &WAFBlock::id),
    F("rule_id", &WAFBlock::rule_id, kOmitEmpty),
    F("client_ip", &WAFBlock::client_ip),
    F("asn", &WAFBlock::asn, kOmitEmpty),
    F("isp", &WAFBlock::isp, kOmitEmpty),
    F("country", &WAFBlock::country, kOmitEmpty),
    F("request_uri", &WAFBlock::request_uri),
    F("request_method", &WAFBlock::request_method),
    F("user_agent", &WAFBlock::user_agent, kOmitEmpty),
    F("matched_pattern", &WAFBlock::matched_pattern, kOmitEmpty),
    F("blocked_at", &WAFBlock::blocked_at),
    F("escalate_to_firewall", &WAFBlock::escalate_to_firewall),
    F("ban_expires_at", &WAFBlock::ban_expires_at, kOmitEmpty),
    F("ban_reason", &WAFBlock::ban_reason, kOmitEmpty),
    F("unbanned_at", &WAFBlock::unbanned_at, kOmitEmpty),
    F("unbanned_by", &WAFBlock::unbanned_by, kOmitEmpty));

struct WAFAuditEvent {
  std::string id;
  Time event_at;
  std::string action;
  std::optional<std::string> host;
  std::optional<std::string> vhost;
  std::optional<std::string> client_ip;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> user_agent;
  std::optional<std::string> rule_id;
  std::optional<std::string> rule_name;
  std::optional<std::string> reason;
  std::optional<int64_t> status;
  std::optional<std::string> country;
  bool host_ban = false;
};
VELNOR_JSON(WAFAuditEvent,
    F("id", &WAFAuditEvent::id),
    F("event_at", &WAFAuditEvent::event_at),
    F("action", &WAFAuditEvent::action),
    F("host", &WAFAuditEvent::host, kOmitEmpty),
    F("vhost", &WAFAuditEvent::vhost, kOmitEmpty),
    F("client_ip", &WAFAuditEvent::client_ip, kOmitEmpty),
    F("method", &WAFAuditEvent::method, kOmitEmpty),
    F("path", &WAFAuditEvent::path, kOmitEmpty),
    F("user_agent", &WAFAuditEvent::user_agent, kOmitEmpty),
    F("rule_id", &WAFAuditEvent::rule_id, kOmitEmpty),
    F("rule_name", &WAFAuditEvent::rule_name, kOmitEmpty),
    F("reason", &WAFAuditEvent::reason, kOmitEmpty),
    F("status", &WAFAuditEvent::status, kOmitEmpty),
    F("country", &WAFAuditEvent::country, kOmitEmpty),
    F("host_ban", &WAFAuditEvent::host_ban));

// A deep copy (the record holds only values, so a copy is deep).
inline WAFBlock CloneWAFBlock(const WAFBlock& b) { return b; }

// A stored block as the memory list and the snapshots taken of it share it.
// The record behind it never changes: a change stores a changed copy.
using SharedWAFBlock = std::shared_ptr<const WAFBlock>;

// One rule of the built-in bundle as the WAF engine gives it: the engine
// rule's texts, its pattern's source ("" without one), the action trimmed
// ("block" when blank), the signature id (the engine rule's id) and the
// bundle's identity.
struct WAFBundleRule {
  std::string name;
  std::string description;
  std::string pattern;
  std::string category;
  int64_t severity = 0;
  std::string action;
  std::string source;
  std::string signature_id;
  std::string bundle_id;
  std::string bundle_version;
  std::vector<std::string> fields;
};

// True while the block is a host ban in force at now: escalated to the
// firewall, not lifted, and without an expiry or with one after now.
bool IsActiveHostBan(const WAFBlock& b, Time now);

// Removes the blocks older than cutoff that are not active host bans at now,
// keeping the order of the rest; returns how many went.
int64_t PruneWAFBlocks(std::vector<WAFBlock>& blocks, Time cutoff, Time now);


// Without PostgreSQL: fills an empty memory rule map from the WAF service's
// baseline rules (id: the signature id, else "waf-system-<position from
// 1>"), each enabled, active, managed and not editable, priority 1000,
// created and updated now. A non-empty map, or a store without the
// service, is left alone; no change signal. Takes the write side of the
// store lock.
void InitMemoryWAFRules(HybridStore& store);

// WAF management's services.
class WAFHooks {
 public:
  virtual ~WAFHooks() = default;
  // The built-in bundle in the engine's order: it seeds an empty
  // memory-mode rule map and is reconciled into waf_rules at every start
  // with PostgreSQL.
  virtual std::vector<WAFBundleRule> BaselineRules() = 0;
};

struct WAFMemory {
  std::map<std::string, WAFRule> waf_rules;
  // Arrival order, oldest first; AddWAFBlock keeps the newest 1000. A
  // deque, so that dropping the oldest under a flood of blocks moves no
  // record, and shared records, so that a save copies pointers under the
  // store lock.
  std::deque<SharedWAFBlock> waf_blocks;
  // The audit ring: arrival order, oldest first, at most 1000.
  std::vector<WAFAuditEvent> waf_audit_events;
};

struct WAFSnapshot {
  // Map and List remember whether the member was present and not null.
  json::Map<WAFRule> waf_rules;
  json::List<WAFBlock> waf_blocks;
  // Filled under the store lock by a save (pointers only) and turned into
  // `waf_blocks` after it; never encoded.
  std::vector<SharedWAFBlock> copied_waf_blocks;
};
VELNOR_JSON(WAFSnapshot,
    F("waf_rules", &WAFSnapshot::waf_rules, kOmitEmpty),
    F("waf_blocks", &WAFSnapshot::waf_blocks, kOmitEmpty));

struct WAFStoreHooks {
  std::shared_ptr<WAFHooks> waf;
};

class WAFPart : public StorePart {
 public:
  using Memory = WAFMemory;
  using Snapshot = WAFSnapshot;
  using Hooks = WAFStoreHooks;
  std::string_view name() const override { return "waf"; }
  std::span<const PostgresStartStep> PostgresStartSteps() const override;
  // Seeds the baseline rules (InitMemoryWAFRules).
  void PrepareMemory(HybridStore& store) const override;
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override
      REQUIRES(StoreMu(store));
  void FinishCopy(StoreSnapshot& snap) const override;
  // A document without "waf_rules" (or "waf_blocks") keeps the current
  // rules (blocks), so the seeded baseline stays.
  void RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const override REQUIRES(StoreMu(store));
  std::span<const SweepStep> SweepSteps() const override;
};

}  // namespace velnor::store
