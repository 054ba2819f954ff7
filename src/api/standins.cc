/*
 * Checks held scopes against required ones, validates stored API tokens through the store, and
 * records calls in memory for later reading. Each recorder guards its records with its own mu_,
 * taken by writers and readers alike, and hands out copies, so a vector already returned does not
 * change as more calls arrive. A verdict or failure message set on a recorder applies to the calls
 * after it.
 */
#include "api/standins.h"

#include "auth/login_throttle.h"
#include "auth/token_auth.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "store/hybrid_store_state.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "store/parts/credentials_ops.h"

namespace velnor::api {

bool TokenScopesAllow(const Scopes& held, const Scopes& required) {
  if (required.empty()) return true;
  for (const auto& h : held) {
    if (h == "supervisor" || h == "all" || h == "*") return true;
  }
  // Must run before the admin test below: held {"admin"} against required {"supervisor"} is
  // refused here, while against {"write"} it passes there.
  for (const auto& r : required) {
    if (TrimSpace(r) == "supervisor") return false;
  }
  for (const auto& h : held) {
    if (h == "admin") return true;
    for (const auto& r : required) {
      // One shared scope is enough, so held {"read"} satisfies required {"read", "write"}.
      if (h == r) return true;
    }
  }
  return false;
}

std::optional<types::APIToken> StoreAPITokens::ValidateAPIToken(std::string_view token, const Scopes& required) {
  auto found = store::ValidateAPIToken(*store_, token, required);
  if (!found) return std::nullopt;
  // The secret and its hash are wiped so that neither leaves with the result.
  found->secret.clear();
  found->secret_hash.clear();
  return found;
}

AuthSignalResult RecordingPressure::RecordAuthSignal(std::string_view client_ip, std::string_view user_agent,
                                                     std::string_view kind) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::string(client_ip), std::string(user_agent), std::string(kind)});
  AuthSignalResult r;
  r.action = action_;
  return r;
}

void RecordingPressure::SetVerdict(std::string action) {
  std::lock_guard lock(mu_);
  action_ = std::move(action);
}

std::vector<RecordingPressure::Call> RecordingPressure::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingWAFBlocks::HandleLocalWAFBlock(const BlockRecord& block) {
  std::lock_guard lock(mu_);
  blocks_.push_back(block);
}

std::vector<BlockRecord> RecordingWAFBlocks::blocks() {
  std::lock_guard lock(mu_);
  return blocks_;
}

Status RecordingWAFAudit::InsertWAFAuditEvent(const store::WAFAuditEvent& event) {
  std::lock_guard lock(mu_);
  // While a failure message is set, the event is refused and not kept.
  if (!fail_.empty()) return Fail(fail_);
  events_.push_back(event);
  return Ok();
}

std::vector<store::WAFAuditEvent> RecordingWAFAudit::events() {
  std::lock_guard lock(mu_);
  return events_;
}

void RecordingWAFAudit::FailWith(std::string message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}

}  // namespace velnor::api
