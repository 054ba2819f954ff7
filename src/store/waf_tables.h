// The WAF tables in PostgreSQL: rules, the block log, audit events and the
// reputation of autonomous systems, created and upgraded at every start by
// two idempotent batches, with six synthetic rules seeded for the detectors
// that live in code.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/log.h"
#include "store/pg_pool.h"

namespace velnor::store {

// The creation batch and the upgrade batch (each one multi-statement text).
std::string_view WAFCreationBatch();
std::string_view WAFUpgradeBatch();

// The description the upgrade batch gives the cross-tenant synthetic rule.
std::string_view BolaCrossTenantDescription();

// Sends the creation batch, then the upgrade batch, each as one request (one
// implicit transaction), both under one 30-second deadline derived from
// parent. Failures: "failed to create WAF schema: %w" (the upgrade batch is
// then not sent) and "failed to upgrade WAF schema: %w". Logs
// "waf_schema_initialized"; without a pool logs "waf_schema_skipped"
// (reason "postgresql_not_configured") and succeeds.
Status InitWAFSchema(PgPool* pool, core::StructuredLogger* logger,
                     const Context& parent = Context::Background());

// InitWAFSchema, then install_bundle (the WAF management's installation of
// the built-in bundle; may be empty). Logs "waf_migration_started" and
// "waf_migration_completed". Failures: "failed to initialize WAF schema: %w",
// "failed to insert default WAF rules: %w".
Status MigrateWAF(PgPool* pool, core::StructuredLogger* logger, const std::function<Status()>& install_bundle,
                  const Context& parent = Context::Background());

}  // namespace velnor::store
