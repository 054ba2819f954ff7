/*
 * Turns HTTP calls on WAF rules into store operations and keeps the running engine in step with
 * them. A handler checks the method first, then its input and the presence of a store, so a wrong
 * method or missing ID costs no query. Changes to an existing rule load it first, to tell an
 * unknown rule from a store outage. After a successful write the handler logs, answers and only
 * then asks the reloader for a background reload. The handlers keep no state between requests;
 * they share the store, logger and reloader set up by the constructor.
 */
#include "wafmgmt/api.h"

#include "core/http_json.h"
#include "wafmgmt/answers.h"
#include "store/hybrid_store.h"
#include "store/parts/store_outage.h"
#include "store/parts/waf_rules_ops.h"
#include "wafmgmt/categories.h"
#include "wafmgmt/rule_request.h"

namespace velnor::wafmgmt {

namespace {

using core::http::Request;
using core::http::ResponseWriter;

using answers::JSON;
using answers::StoreFailure;
using answers::Text;

// An absent path value becomes "", which the item handlers answer with 400 before they touch the
// store.
std::string PathID(const Request& r) {
  auto it = r.path_values.find("id");
  return it == r.path_values.end() ? "" : it->second;
}

struct CreatedID {
  std::string id;
};
VELNOR_JSON(CreatedID, F("id", &CreatedID::id));

// The counts come from the reload that just ran, not from a separate query.
struct ReloadAnswer {
  std::string status;
  int64_t managed_rule_count = 0;
  int64_t active_rule_count = 0;
};
VELNOR_JSON(ReloadAnswer,
    F("status", &ReloadAnswer::status),
    F("managed_rule_count", &ReloadAnswer::managed_rule_count),
    F("active_rule_count", &ReloadAnswer::active_rule_count));

}  // namespace

// The store pointer is copied into store_, the reloader and the ingestion, so all three work on
// the same store.
WAFManagement::WAFManagement(Deps d) : store_(d.store), logger_(d.logger) {
  reloader_ = std::make_unique<EngineReloader>(d.store, d.engine != nullptr ? d.engine : &waf::GetEngine(), d.logger,
                                               d.pacing);
  // Whatever the caller put in these two ingestion fields is overwritten. This has to happen
  // before d.ingestion is moved into BlockIngestion on the last step.
  d.ingestion.store = d.store;
  d.ingestion.logger = d.logger;
  blocks_ = std::make_unique<BlockIngestion>(std::move(d.ingestion));
}

WAFManagement::~WAFManagement() { Shutdown(); }

// The destructor calls this again after an explicit Shutdown, so both steps must tolerate a second
// call. In the ingestion the second call finds the pool already moved out and has nothing left to
// join.
void WAFManagement::Shutdown() {
  reloader_->Stop();
  blocks_->Shutdown();
}

void WAFManagement::ListRules(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  // A missing store gets the same 503 as a store outage, so clients need to handle just one case.
  if (!store_) return core::httpjson::SendUnavailable(w);
  auto rules = store::ListWAFRules(*store_);
  if (!rules) {
    logger_->Error("waf_rules_query_failed", {{"error", rules.error()}});
    return StoreFailure(w, rules.error(), 500, "Internal server error");
  }
  JSON(w, 200, *rules);
}

void WAFManagement::CreateRule(ResponseWriter& w, Request& r) const {
  if (r.method != "POST") return Text(w, 405, "Method not allowed");
  WAFRuleRequest req;
  if (!DecodeWAFRuleRequest(core::httpjson::ReadBodyPrefix(r.body.get(), kBodyLimit), req)) {
    return Text(w, 400, "Invalid request body");
  }
  // Validation comes before the store check here, so a bad rule gets its 400 even when there is no
  // store.
  auto rule = ValidateWAFRuleRequest(req);
  if (!rule) return Text(w, 400, rule.error().message());
  if (!store_) return core::httpjson::SendUnavailable(w);
  // The validated rule is moved into the store call. The log and the answer therefore read from
  // created, which also carries the new ID.
  auto created = store::CreateWAFRule(*store_, std::move(*rule));
  if (!created) {
    logger_->Error("waf_rule_create_failed", {{"error", created.error()}});
    return StoreFailure(w, created.error(), 500, "Failed to create rule");
  }
  logger_->Info("waf_rule_created", {{"rule_id", created->id},
                                     {"rule_name", created->name},
                                     {"category", created->category},
                                     {"severity", created->severity},
                                     {"action", created->action}});
  JSON(w, 201, CreatedID{created->id});
  // The 201 is written before the reload is requested: the rule is already stored, and the
  // client's answer does not depend on the engine taking it up.
  reloader_->Request();
}

// The body must decode before the rule is looked up, but its values are validated after the
// lookup. A well-formed body with a bad value thus gets 404 for an unknown rule, 403 for a managed
// one and 400 only for an editable one.
void WAFManagement::UpdateRule(ResponseWriter& w, Request& r) const {
  if (r.method != "PUT") return Text(w, 405, "Method not allowed");
  std::string id = PathID(r);
  if (id.empty()) return Text(w, 400, "Missing rule ID");
  WAFRuleRequest req;
  if (!DecodeWAFRuleRequest(core::httpjson::ReadBodyPrefix(r.body.get(), kBodyLimit), req)) {
    return Text(w, 400, "Invalid request body");
  }
  if (!store_) return core::httpjson::SendUnavailable(w);
  auto stored = store::LoadWAFRuleByID(*store_, r.context(), id);
  // StoreFailure keeps an outage apart as 503, so a client does not take a rule for deleted while
  // the store is down. Other load errors count as not found.
  if (!stored) return StoreFailure(w, stored.error(), 404, "Rule not found");
  // Either flag is enough to refuse: a rule must be both unmanaged and editable to pass. The
  // stored copy serves only this check; the new values come from the request.
  if (stored->managed || !stored->editable) return Text(w, 403, "Managed WAF rules cannot be edited directly");
  auto rule = ValidateWAFRuleRequest(req);
  if (!rule) return Text(w, 400, rule.error().message());
  auto updated = store::UpdateWAFRule(*store_, id, *rule);
  if (!updated) return StoreFailure(w, updated.error(), 500, "Failed to update rule");
  // The store can report no error and still not have updated the rule. This must not reach the 204
  // or the reload below.
  if (!*updated) return Text(w, 500, "Failed to update rule");
  logger_->Info("waf_rule_updated", {{"rule_id", id},
                                     {"rule_name", rule->name},
                                     {"category", rule->category},
                                     {"severity", rule->severity},
                                     {"action", rule->action},
                                     {"enabled", rule->enabled}});
  w.WriteHeader(204);
  reloader_->Request();
}

void WAFManagement::DeleteRule(ResponseWriter& w, Request& r) const {
  if (r.method != "DELETE") return Text(w, 405, "Method not allowed");
  std::string id = PathID(r);
  if (id.empty()) return Text(w, 400, "Missing rule ID");
  if (!store_) return core::httpjson::SendUnavailable(w);
  auto stored = store::LoadWAFRuleByID(*store_, r.context(), id);
  if (!stored) return StoreFailure(w, stored.error(), 404, "Rule not found");
  if (stored->managed || !stored->editable) return Text(w, 403, "Managed WAF rules cannot be deleted directly");
  auto deleted = store::DeleteWAFRule(*store_, id);
  if (!deleted) return StoreFailure(w, deleted.error(), 500, "Failed to delete rule");
  if (!*deleted) return Text(w, 500, "Failed to delete rule");
  // The copy loaded before the deletion still supplies the name, signature and category for the
  // log.
  logger_->Info("waf_rule_deleted", {{"rule_id", id},
                                     {"rule_name", stored->name},
                                     {"signature_id", stored->signature_id},
                                     {"category", stored->category}});
  w.WriteHeader(204);
  reloader_->Request();
}

// Unlike UpdateRule and DeleteRule, this has no managed or editable check, so managed rules can be
// switched on and off here. The whole stored rule is written back with just enabled and mode
// changed.
void WAFManagement::ToggleRule(ResponseWriter& w, Request& r) const {
  if (r.method != "POST") return Text(w, 405, "Method not allowed");
  std::string id = PathID(r);
  if (id.empty()) return Text(w, 400, "Missing rule ID");
  ToggleRequest req;
  if (!json::Decode(core::httpjson::ReadBodyPrefix(r.body.get(), kBodyLimit), req)) {
    return Text(w, 400, "Invalid request body");
  }
  if (!store_) return core::httpjson::SendUnavailable(w);
  auto stored = store::LoadWAFRuleByID(*store_, r.context(), id);
  if (!stored) return StoreFailure(w, stored.error(), 404, "Rule not found");
  store::WAFRule rule = std::move(*stored);
  rule.enabled = req.enabled;
  // The mode follows the flag so that the two agree. A rule in "draft" leaves that state either
  // way: enabled true makes it "active", false makes it "disabled".
  rule.mode = req.enabled ? "active" : "disabled";
  auto updated = store::UpdateWAFRule(*store_, id, rule);
  if (!updated) return StoreFailure(w, updated.error(), 500, "Failed to toggle rule");
  if (!*updated) return Text(w, 500, "Failed to toggle rule");
  logger_->Info("waf_rule_toggled",
                {{"rule_id", id}, {"rule_name", rule.name}, {"enabled", rule.enabled}, {"mode", rule.mode}});
  w.WriteHeader(204);
  reloader_->Request();
}

void WAFManagement::ReloadRules(ResponseWriter& w, Request& r) const {
  if (r.method != "POST") return Text(w, 405, "Method not allowed");
  // Unlike the reload requested after a write, this one is waited for, because its counts or its
  // error form the answer.
  auto counts = reloader_->ReloadNow();
  if (!counts) {
    logger_->Error("waf_reload_failed", {{"error", counts.error()}});
    return StoreFailure(w, counts.error(), 500, "Failed to load rules from database");
  }
  logger_->Info("waf_rules_reloaded", {{"managed_rule_count", counts->managed_rule_count},
                                       {"active_rule_count", counts->active_rule_count}});
  JSON(w, 200, ReloadAnswer{"success", counts->managed_rule_count, counts->active_rule_count});
}

void WAFManagement::ListCategories(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  // The table is compiled in, so this answers without a store as well.
  JSON(w, 200, WAFCategories());
}

}  // namespace velnor::wafmgmt
