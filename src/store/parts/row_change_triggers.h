// The triggers that tell the store's listener of row changes in PostgreSQL
// (HybridStore::OnRowChange): one function, and per watched table triggers
// for inserts, deletes, truncation and the updates a condition selects, or
// per statement for tables watched whole.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace velnor::store {

class HybridStore;

// Installs (again) the notifying function and the triggers of table, whose
// rows must have a text column "id": every insert and delete notifies
// "<table>:<id>", an update when update_condition (an SQL truth value over
// OLD and NEW) holds, a truncation "<table>:". One transaction, serialised
// with other coordinators' starts. A failure marks the store's triggers
// failed (RowChangeTriggersFailed), so that nothing trusts a copy kept from
// any watched table, and is returned. table and update_condition come from
// the code, never from input.
Status InstallRowChangeTriggers(HybridStore& store, std::string_view table, std::string_view update_condition);

// The same for tables whose readers want to know that one changed, not
// which row: every insert, update or delete statement notifies "<table>:"
// (once per transaction, however many rows it touched), as a truncation
// does. A trigger per statement, not per row, so a write costs one call
// whatever its size.
Status InstallTableChangeTriggers(HybridStore& store, std::span<const std::string_view> tables);

}  // namespace velnor::store
