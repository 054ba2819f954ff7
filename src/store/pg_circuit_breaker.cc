/*
 * Turns a shared failure count and a timestamp into a gate for PostgreSQL calls.
 */
#include "store/pg_circuit_breaker.h"

namespace velnor::store {

bool PgCircuitBreaker::IsOpen() {
  if (failures_.load() < kThreshold) return false;
  int64_t since = clock_->Now().UnixNano() - last_fail_.load();
  // With the last failure 29 s ago this reports open; at exactly 30 s the count is cleared.
  if (since < kResetAfter.count()) return true;
  failures_.store(0);
  return false;
}

void PgCircuitBreaker::RecordFailure() {
  failures_.fetch_add(1);
  last_fail_.store(clock_->Now().UnixNano());
}

Status CheckPGCircuit(PgCircuitBreaker* breaker) {
  if (breaker != nullptr && breaker->IsOpen()) return Fail("postgresql circuit breaker is open");
  return Ok();
}

}  // namespace velnor::store
