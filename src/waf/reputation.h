// Two small address services: the reputation resolver, which maps a client
// address to its autonomous system, operator and country from two optional
// MaxMind DB files, and the address allowlist of the middleware. Both are
// safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hostport.h"
#include "base/mutex.h"
#include "waf/middleware.h"

namespace velnor::waf {

struct ReputationMetadata {
  std::optional<int64_t> asn;
  std::optional<std::string> isp;
  std::optional<std::string> country;  // upper case
};

// The readers of the two databases, opened memory-mapped once and shared
// by every lookup.
class Resolver {
 public:
  // Opens the files whose paths are not blank; an error names the file
  // that could not be opened. Two blank paths give a resolver without
  // readers.
  static Result<std::shared_ptr<Resolver>> Open(std::string_view asn_db_path, std::string_view country_db_path);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Closes the readers (after the lookups that run); lookups afterwards
  // are empty.
  void Close();
  bool HasASN() const;
  bool HasCountry() const;

  // The record of address (trimmed; IPv4 or IPv6 without zone). Read
  // errors leave the affected values absent; text that is no address
  // gives an empty result.
  ReputationMetadata Lookup(std::string_view address) const;

 private:
  struct Reader;
  Resolver() = default;
  // Shared by lookups (the readers allow concurrent reads); Close takes it
  // exclusively.
  mutable SharedMutex mu_;
  std::unique_ptr<Reader> asn_ GUARDED_BY(mu_);
  std::unique_ptr<Reader> country_ GUARDED_BY(mu_);
};

// The process-wide resolver (none until installed).
void SetResolver(std::shared_ptr<Resolver> resolver);
std::shared_ptr<Resolver> GetResolver();

// An IP network: an address and a prefix length.
struct IPPrefix {
  IPAddr addr;      // masked to the prefix
  int bits = 0;     // on the 16-byte form (IPv4 prefixes count 96 more)
  bool v4 = false;  // written as a dotted quad
  // Whether ip is inside; an IPv4 address and its IPv4-mapped form are one.
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
};
// "address/length" (length 0..32 for a dotted quad, else 0..128), no
// blanks; nullopt otherwise.
std::optional<IPPrefix> ParseIPPrefix(std::string_view text);

// The allowlist of the middleware: clients inside one of its networks skip
// the whole WAF.
class CIDRAllowlist : public IPAllowlist {
 public:
  // Adds one entry: a network, or a plain address as a single-host
  // network (trimmed). An entry that is neither is refused.
  Status Add(std::string_view entry);
  // Replaces the whole list; on an invalid entry the list stays unchanged.
  Status Set(const std::vector<std::string>& entries);
  std::vector<std::string> CIDRs() const;
  size_t Size() const;
  // Whether address (not trimmed) is inside one of the networks.
  bool Allow(std::string_view address) const;

  bool Empty() const override { return Size() == 0; }
  bool Allows(std::string_view client_ip) const override { return Allow(client_ip); }

 private:
  mutable SharedMutex mu_;
  std::vector<IPPrefix> cidrs_ GUARDED_BY(mu_);
};

}  // namespace velnor::waf
