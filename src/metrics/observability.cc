/*
 * Builds the registry and, if a DSN is set, a started history store, and returns them only when
 * each step has succeeded. On an early failure the half-built bundle is destroyed by its
 * unique_ptr. Shutdown hands on the result of the store's Stop, or succeeds at once without a
 * store.
 */
#include "metrics/observability.h"

namespace velnor::metrics {

Result<std::unique_ptr<Observability>> Observability::New(const Config& config, core::StructuredLogger* logger,
                                                          HistoryStorageFactory make_storage,
                                                          const Clock& clock) {
  std::unique_ptr<Observability> o(new Observability(config.Service));
  if (!config.PostgresDSN.empty()) {
    if (!make_storage) {
      return Fail(Wrap(Error("no history storage available"), "failed to initialize PostgreSQL storage"));
    }
    // The bundle lives on the heap, so the registry passed here keeps its address when the pointer
    // is returned.
    auto storage = make_storage(config, o->Registry, logger);
    if (!storage) return Fail(Wrap(storage.error(), "failed to initialize PostgreSQL storage"));
    if (auto st = (*storage)->Start(); !st) return Fail(Wrap(st.error(), "failed to start storage"));
    // Kept only after a successful Start. Storage is declared after Registry, so it is destroyed
    // first.
    o->Storage = std::move(*storage);
  }
  o->Logger = logger;
  o->start_time_ = clock.Now();
  if (logger != nullptr) {
    logger->Info("observability_initialized", {{"service", config.Service},
                                               {"postgresql", !config.PostgresDSN.empty()},
                                               {"flush_interval", config.FlushInterval.String()},
                                               {"retention_days", config.RetentionDays}});
  }
  return o;
}

Status Observability::Shutdown() {
  if (Storage) return Storage->Stop();
  return Ok();
}

}  // namespace velnor::metrics
