// What the site-gateway tests share.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "store/parts/site_gateway_state.h"

namespace velnor::store::testing {

// The document kept in memory is the stored one: each write stored every
// entry its operation changed. A store that a test broke on purpose is
// not checked.
inline void ExpectKeptIsStored(HybridStore& store, Time now) {
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  auto stored = ReadSiteGatewayStateLocked(store, now);
  if (!stored) return;
  auto doc = OpenSiteGatewayDocLocked(store, now);
  ASSERT_TRUE(doc);
  doc->Unchanged();
  EXPECT_EQ(json::Encode(doc->state()).value_or("kept"), json::Encode(*stored).value_or("stored"));
}

}  // namespace velnor::store::testing
