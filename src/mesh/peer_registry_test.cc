/*
 * Exercises the registry through two successive updates: the first covers both address families,
 * trimming and left-out peers, the second shows that an address missing from the new list is
 * forgotten and that a later duplicate wins.
 */
#include "mesh/peer_registry.h"

#include <gtest/gtest.h>

namespace velnor::mesh {
namespace {

TEST(PeerRegistryTest, LooksUpByEitherAddressAndForgetsWhoLeft) {
  PeerRegistry r;
  r.Update({
      {"node-1", " 100.64.0.5 ", "fd76:656c:6e6f::5", {"203.0.113.7:4242", "10.0.0.2:4242"}, "key"},
      {"node-2", "100.64.0.6", "", {"198.51.100.1:1"}, "  "},  // no key: left out
      {"", "100.64.0.7", "", {"198.51.100.2:1"}, "key"},      // no id: endpoints only
      {"node-4", "", "", {"198.51.100.3:1"}, "key"},          // no address
  });
  std::vector<std::string> both = {"203.0.113.7:4242", "10.0.0.2:4242"};
  EXPECT_EQ(r.EndpointsForIP("100.64.0.5"), both);
  EXPECT_EQ(r.EndpointsForIP("fd76:656c:6e6f::5"), both);
  EXPECT_EQ(r.IDForIP("100.64.0.5"), "node-1");
  EXPECT_EQ(r.IDForIP("fd76:656c:6e6f::5"), "node-1");
  EXPECT_TRUE(r.EndpointsForIP("100.64.0.6").empty());
  EXPECT_EQ(r.EndpointsForIP("100.64.0.7").size(), 1u);
  EXPECT_EQ(r.IDForIP("100.64.0.7"), "");
  // Keys are the trimmed texts; lookups are not trimmed.
  EXPECT_TRUE(r.EndpointsForIP(" 100.64.0.5").empty());

  // Changing the returned vector must not reach the stored one.
  auto copy = r.EndpointsForIP("100.64.0.5");
  copy.push_back("changed");
  EXPECT_EQ(r.EndpointsForIP("100.64.0.5"), both);

  r.Update({{"node-9", "100.64.0.9", "", {}, "k"}, {"node-10", "100.64.0.9", "", {"192.0.2.1:1"}, "k"}});
  EXPECT_TRUE(r.EndpointsForIP("100.64.0.5").empty());
  EXPECT_EQ(r.IDForIP("100.64.0.5"), "");
  EXPECT_EQ(r.IDForIP("100.64.0.9"), "node-10");  // the later entry wins
}

}  // namespace
}  // namespace velnor::mesh
