// Stand-ins for the services of areas that are not built yet. Each fills
// one interface of services.h; the area that builds the real service
// replaces its stand-in in DefaultServices (handler.cc) and nothing else
// changes. The recording ones keep what they were given so tests can look.
//
//   StoreAPITokens        stored API tokens         the store's token validation (not a
//                                                   stand-in: kept here for its place)
//   RecordingPressure     WAF pressure detector     counts; answers what it is told
//   RecordingWAFBlocks    WAF block path            keeps the blocks
//   RecordingWAFAudit     WAF audit log             keeps the events
//
// All are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/services.h"
#include "store/hybrid_store.h"

namespace velnor::api {

// The store's API tokens (store::ValidateAPIToken): the configured primary
// token, then the stored tokens by the digest of the text, each successful
// use recorded.
class StoreAPITokens : public APITokenStore {
 public:
  explicit StoreAPITokens(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}
  std::optional<types::APIToken> ValidateAPIToken(std::string_view token, const Scopes& required) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

// The token store's scope rule (see APITokenStore).
bool TokenScopesAllow(const Scopes& held, const Scopes& required);

class RecordingPressure : public PressureDetector {
 public:
  struct Call {
    std::string client_ip, user_agent, kind;
  };
  AuthSignalResult RecordAuthSignal(std::string_view client_ip, std::string_view user_agent,
                                    std::string_view kind) override;
  // What every later call answers ("allow" until set).
  void SetVerdict(std::string action);
  std::vector<Call> calls();

 private:
  std::mutex mu_;
  std::string action_ = "allow";
  std::vector<Call> calls_;
};

class RecordingWAFBlocks : public WAFBlockSink {
 public:
  void HandleLocalWAFBlock(const BlockRecord& block) override;
  std::vector<BlockRecord> blocks();

 private:
  std::mutex mu_;
  std::vector<BlockRecord> blocks_;
};

class RecordingWAFAudit : public WAFAuditLog {
 public:
  Status InsertWAFAuditEvent(const store::WAFAuditEvent& event) override;
  std::vector<store::WAFAuditEvent> events();
  // The next inserts fail with this text (tests of the failure path).
  void FailWith(std::string message);

 private:
  std::mutex mu_;
  std::vector<store::WAFAuditEvent> events_;
  std::string fail_;
};

}  // namespace velnor::api
