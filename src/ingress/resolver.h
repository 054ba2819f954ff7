// The platform facilities of the wildcard DNS test: a resolver that returns
// every IPv4 and IPv6 address of a name, and the host's interface
// addresses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/ip.h"

namespace velnor::ingress {

using LookupResult = Result<std::vector<types::IP>>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Looks host up for all its addresses, in answer order. Calls done
  // exactly once, from any thread (possibly before returning), within the
  // resolver's deadline; on failure with a text that names host. Never
  // blocks the caller on the network. Thread-safe.
  virtual void LookupIP(std::string host, std::function<void(LookupResult)> done) = 0;
};

// The system resolver (getaddrinfo_a, so glibc's own threads wait on the
// DNS server), each lookup given up after deadline with "lookup <host>:
// timed out"; a lookup still running then finishes unseen.
std::shared_ptr<Resolver> NewSystemResolver(Duration deadline = Duration::Seconds(5));

// The host's interface addresses in interface order (those of address
// families other than IPv4 and IPv6 are left out); an error when they
// cannot be listed. Thread-safe.
using InterfaceLister = std::function<Result<std::vector<types::IP>>()>;
InterfaceLister SystemInterfaces();

// The answers of several lookups, by name.
using LookupAnswers = std::map<std::string, LookupResult>;
// Looks every name up at once and calls done once with all answers, from
// the thread of the last answer (the caller's when names is empty).
void LookupAll(Resolver& resolver, std::vector<std::string> names, std::function<void(LookupAnswers)> done);

}  // namespace velnor::ingress
