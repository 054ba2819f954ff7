// The nftables executor: the one component that runs "nft". It renders a
// whole table into nft script text, checks it with a dry run before
// applying it, and adds, removes and lists the elements of named sets. It
// keeps no firewall state of its own; the kernel holds it.
//
// Element adds go through one kept "nft -i" when the runner offers
// sessions: each add or batch is one line (one transaction), its answer
// what nft printed on standard error before a mark line. A caller's
// context that ends kills that nft; one that died on its own is replaced,
// the add then run by a one-off nft. Other commands run nft once each.
//
// nft joins its arguments into one script, so every table, set, family
// and type name must be [A-Za-z0-9_] and every element an IP literal (or
// CIDR) before anything runs; other text is refused with "invalid ...".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/log.h"
#include "hostfw/runner.h"

namespace velnor::hostfw {

struct NftablesSet {
  std::string name;
  std::string type;  // "ipv4_addr", "ipv6_addr", ...
  std::vector<std::string> flags;
  Duration timeout;  // 0: none
  int64_t size = 0;  // 0: none
  std::vector<std::string> elements;  // not rendered
};

struct PolicyChain {
  std::string name;
  std::string type;  // "filter"
  std::string hook;  // "input", "output", ...
  int64_t priority = 0;
  std::string policy;  // "accept"
  std::vector<std::string> rules;  // rendered statements
};

struct NftablesConfig {
  std::string table_name;
  std::string family;
  std::vector<NftablesSet> sets;
  std::vector<PolicyChain> chains;
  std::vector<std::string> comments;
};

// The dataplane's own rule record (policy sync input).
struct FirewallRule {
  std::string id, direction, protocol, port, source_cidr, dest_cidr, interface, action;
  int64_t priority = 0;
  bool enabled = false;
  std::string comment;
};

// One element to add in a batch.
struct SetElement {
  std::string set_name;
  std::string element;
  Duration timeout;  // 0: the set's default
};

// The sets that fail2ban and the ban-set manager own.
const std::vector<std::string>& ProtectedSets();
bool IsProtectedSet(std::string_view name);

class Executor {
 public:
  virtual ~Executor() = default;
  // "add element inet <table> <set> { <element> [timeout <d>] }".
  // Error: "failed to add element to <set>: <stderr>: <cause>".
  virtual Status AddElement(const Context& ctx, std::string_view table, std::string_view set_name,
                            std::string_view element, Duration timeout) = 0;
  // Several adds in one nft transaction (one "nft -f -" script, or one
  // line of the kept nft), applied all or nothing. Error: "failed to add
  // elements: <stderr>: <cause>".
  virtual Status AddElements(const Context& ctx, std::string_view table, const std::vector<SetElement>& elements) = 0;
  // Dry run, then apply, of the rendered config (see RenderRuleset).
  virtual Status ApplyRuleset(const Context& ctx, const NftablesConfig& config) = 0;
  virtual NftablesConfig BuildBaseTable(std::string_view table_name, std::string_view family) const = 0;
  virtual Status CreateSet(const Context& ctx, std::string_view table, std::string_view name, std::string_view set_type,
                           const std::vector<std::string>& flags, int64_t size) = 0;
  virtual Status CreateTable(const Context& ctx, std::string_view family, std::string_view name) = 0;
  // A missing element or set is reported with nft's text (callers test it).
  virtual Status DeleteElement(const Context& ctx, std::string_view table, std::string_view set_name,
                               std::string_view element) = 0;
  // Removes the table; a missing table is success.
  virtual Status FlushTable(const Context& ctx, std::string_view family, std::string_view name) = 0;
  // The raw listing of the set.
  virtual Result<std::string> GetSetContents(const Context& ctx, std::string_view table,
                                             std::string_view set_name) = 0;
  // Whether nft was found on PATH when the executor was built.
  virtual bool IsAvailable() const = 0;
  // The addresses of the set's elements, in listing order (see
  // ParseListedElements).
  virtual Result<std::vector<std::string>> ListElements(const Context& ctx, std::string_view table,
                                                        std::string_view set_name) = 0;
};

class NftablesExecutor : public Executor {
 public:
  // logger may be null (nothing logged); runs the nft found on PATH now
  // through the real runner.
  explicit NftablesExecutor(core::StructuredLogger* logger);

  Status AddElement(const Context& ctx, std::string_view table, std::string_view set_name, std::string_view element,
                    Duration timeout) override;
  Status AddElements(const Context& ctx, std::string_view table, const std::vector<SetElement>& elements) override;
  Status ApplyRuleset(const Context& ctx, const NftablesConfig& config) override;
  NftablesConfig BuildBaseTable(std::string_view table_name, std::string_view family) const override;
  Status CreateSet(const Context& ctx, std::string_view table, std::string_view name, std::string_view set_type,
                   const std::vector<std::string>& flags, int64_t size) override;
  Status CreateTable(const Context& ctx, std::string_view family, std::string_view name) override;
  Status DeleteElement(const Context& ctx, std::string_view table, std::string_view set_name,
                       std::string_view element) override;
  Status FlushTable(const Context& ctx, std::string_view family, std::string_view name) override;
  Result<std::string> GetSetContents(const Context& ctx, std::string_view table, std::string_view set_name) override;
  bool IsAvailable() const override { return !nft_path_.empty(); }
  Result<std::vector<std::string>> ListElements(const Context& ctx, std::string_view table,
                                                std::string_view set_name) override;

  // The base table with the rules placed by direction, applied. Nothing
  // in the coordinator calls it.
  Status SyncPolicy(const Context& ctx, const std::vector<FirewallRule>& rules);

  // Not thread-safe against running commands; set before use.
  void SetTimeout(Duration timeout) { timeout_ = timeout; }
  Duration timeout() const { return timeout_; }
  void SetCommandRunner(std::shared_ptr<CommandRunner> runner) {
    runner_ = std::move(runner);
    MutexLock l(session_mu_);
    session_.reset();
    failed_starts_ = 0;
  }

 private:
  CommandOutput Nft(const Context& ctx, const std::optional<std::string>& stdin_text,
                    const std::vector<std::string>& args);
  // Runs one line of script (one nft transaction) through the long-lived
  // "nft -i"; nullopt when the runner keeps no sessions or another caller
  // holds it (the caller then runs nft once).
  std::optional<CommandOutput> NftLine(const Context& ctx, const std::string& line);
  std::optional<CommandOutput> NftLineLocked(const Context& ctx, const std::string& line) REQUIRES(session_mu_);
  // One exchange with the kept nft (which must be running): text, then an
  // end mark; the answer is what nft printed before the mark. A failed
  // exchange ends the session.
  CommandOutput ExchangeLocked(const Context& ctx, const std::string& text) REQUIRES(session_mu_);

  core::StructuredLogger* logger_;
  Duration timeout_ = Duration::Seconds(10);
  std::shared_ptr<CommandRunner> runner_;
  std::string nft_path_;

  // Element adds, the hot path of bans, go through one kept nft process:
  // starting nft costs more than the add itself.
  Mutex session_mu_;
  std::unique_ptr<CommandSession> session_ GUARDED_BY(session_mu_);
  int64_t session_lines_ GUARDED_BY(session_mu_) = 0;
  int64_t session_bytes_ GUARDED_BY(session_mu_) = 0;
  int failed_starts_ GUARDED_BY(session_mu_) = 0;
  uint64_t marks_ GUARDED_BY(session_mu_) = 0;
};

// The exact script text of config (see the .cc for its shape). The table
// is replaced as a whole in one transaction.
std::string RenderRuleset(const NftablesConfig& config);

// Durations for nft, exact to the second: days, hours, minutes and
// seconds without the zero ones ("1h30m" for 5400 s, "1d5s"); a fraction
// of a second counts as a whole one, nothing as "0s". nft refuses one
// count of more than eight digits, so long bans need the larger units.
std::string FormatNftDuration(Duration d);

// One rule's statement for the chain of hook.
std::string BuildRuleString(const FirewallRule& rule, std::string_view hook);

// The element addresses of an nft set listing: the text between the first
// "elements = {" and the next "}", split at commas; of each piece only
// the first word (nft appends "timeout 10m expires 9m58s" and comments).
std::vector<std::string> ParseListedElements(std::string_view listing);

// Whether err says that nftables cannot be used on this host at all (no
// nft, no privileges, no netlink); false for null.
bool IsNftablesUnavailableError(const Error* err);

// Ok for [A-Za-z0-9_]+; else "invalid nft <what>: <name>".
Status CheckNftName(std::string_view what, std::string_view name);
// Ok for an IP literal or a CIDR (address/prefix); else "invalid set
// element: <text>".
Status CheckNftElement(std::string_view element);

}  // namespace velnor::hostfw
