// A network namespace joined to the test's own by a veth pair, so a test
// can play a client that is neither loopback nor on the coordinator's
// host. The host end holds HostIP(), the namespace end PeerIP(1) (and any
// further PeerIP(n) added), all in one /24 of 10.150.0.0-10.199.255.0 that
// no interface here uses and no other test holds (a lock file per /24,
// released when the process ends). Names carry the caller's prefix and
// the process id. Needs root; removed (link and namespace) on destruction.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::e2e {

// Runs script with sh -eu, killed with its children after timeout_s
// seconds; its standard output and error, and whether it exited 0.
std::string Shell(const std::string& script, bool* ok, int timeout_s = 120);

class VethNamespace {
 public:
  // prefix: at most 5 characters of [a-z0-9]. Fails when namespaces
  // cannot be made here (not root, no ip) or both ends are not up within
  // 10 seconds.
  static Result<std::unique_ptr<VethNamespace>> Create(std::string_view prefix);
  ~VethNamespace();
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  const std::string& name() const { return ns_; }
  const std::string& HostIP() const { return host_ip_; }
  // "<net>.<n+1>": PeerIP(1) is the namespace end's first address.
  std::string PeerIP(int n = 1) const;
  // Adds PeerIP(n) to the namespace end.
  Status AddPeerAddress(int n);
  // Runs script inside the namespace (sh -eu), bounded as Shell.
  std::string Run(const std::string& script, bool* ok, int timeout_s = 120) const;
  // Ok when a bare listener on HostIP() takes a connection from the
  // namespace within 15 seconds; some hosts' firewalls drop what a veth
  // pair carries, and then there is nothing to test.
  Status CarriesTCP() const;
  // Ok once a TCP connection from the namespace to HostIP():port succeeds
  // (no request is sent), trying for at most 20 seconds.
  Status WaitReachable(int port) const;

 private:
  VethNamespace() = default;
  std::string ns_, host_if_, peer_if_, net_, host_ip_;
  int lock_fd_ = -1;
};

}  // namespace velnor::e2e
