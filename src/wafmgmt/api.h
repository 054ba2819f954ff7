// The rules API ("/v1/waf/rules", its items, toggle and reload, and
// "/v1/waf/categories") over the rule store and the engine reloader, and
// the block ingestion ("/v1/waf/blocks/ingest" and the WAF's own blocks).
// Error answers are plain text with a line feed; a store outage answers
// 503. Every handler may run on many threads at once.
#pragma once

#include <memory>

#include "core/http.h"
#include "core/log.h"
#include "waf/engine.h"
#include "wafmgmt/ingest.h"
#include "wafmgmt/reload.h"

namespace velnor::store {
class HybridStore;
}

namespace velnor::wafmgmt {

struct Deps {
  std::shared_ptr<store::HybridStore> store;  // may be null
  waf::Engine* engine = nullptr;              // null: the process-wide engine
  core::StructuredLogger* logger = nullptr;   // required
  ReloadPacing pacing;
  IngestionDeps ingestion;  // its store and logger are these
};

class WAFManagement {
 public:
  explicit WAFManagement(Deps deps);
  // Stops the reloader and runs the queued escalations.
  ~WAFManagement();

  void ListRules(core::http::ResponseWriter& w, core::http::Request& r) const;
  void CreateRule(core::http::ResponseWriter& w, core::http::Request& r) const;
  void UpdateRule(core::http::ResponseWriter& w, core::http::Request& r) const;
  void DeleteRule(core::http::ResponseWriter& w, core::http::Request& r) const;
  void ToggleRule(core::http::ResponseWriter& w, core::http::Request& r) const;
  void ReloadRules(core::http::ResponseWriter& w, core::http::Request& r) const;
  void ListCategories(core::http::ResponseWriter& w, core::http::Request& r) const;
  void IngestBlock(core::http::ResponseWriter& w, core::http::Request& r) const { blocks_->HandleIngest(w, r); }

  // Stops the reloader, runs the queued escalations and stops escalating:
  // after it nothing of this object runs in the background.
  void Shutdown();
  // A background reload (the start-up's first one included).
  void RequestReload() const { reloader_->Request(); }
  EngineReloader& reloader() const { return *reloader_; }
  BlockIngestion& blocks() const { return *blocks_; }

 private:
  std::shared_ptr<store::HybridStore> store_;
  core::StructuredLogger* logger_;
  std::unique_ptr<EngineReloader> reloader_;
  std::unique_ptr<BlockIngestion> blocks_;
};

}  // namespace velnor::wafmgmt
