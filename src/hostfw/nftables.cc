/*
 * Turns firewall tables, policy rules and ban elements into nft commands, runs them and reads
 * nft's answers back. Names, addresses and rule text are checked first, because they end up
 * unquoted in a script or an interactive line. Whole tables go through RenderRuleset and
 * ApplyRuleset, which has nft check the script before loading it; SyncPolicy puts the policy rules
 * into the base table and takes the same path. Element adds try a long-lived "nft -i" first and
 * fall back to a one-off nft when that is busy, broken or not to be had. That kept process, its
 * line and byte counts and its failed starts are shared state, touched only while session_mu_ is
 * held.
 */
#include "hostfw/nftables.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/hostport.h"
#include "base/strings.h"

namespace velnor::hostfw {

const std::vector<std::string>& ProtectedSets() {
  static const std::vector<std::string> kSets = {"f2b_bans", "f2b_bans6"};
  return kSets;
}

// Exact, case-sensitive match, so "F2B_BANS" is not protected.
bool IsProtectedSet(std::string_view name) {
  for (const std::string& s : ProtectedSets()) {
    if (s == name) return true;
  }
  return false;
}

// Accepts only ASCII letters, digits and underscore, at least one of them. Spaces, braces,
// semicolons and newlines would otherwise end the statement the name is put into and start
// another. The ranges are spelled out so that the locale has no say.
Status CheckNftName(std::string_view what, std::string_view name) {
  bool ok = !name.empty();
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) return Fail(fmt::format("invalid nft {}: {}", what, name));
  return Ok();
}

Status CheckNftElement(std::string_view element) {
  std::string_view addr = element;
  size_t slash = element.find('/');
  bool ok = true;
  if (slash != std::string_view::npos) {
    addr = element.substr(0, slash);
    std::string_view bits = element.substr(slash + 1);
    // At most three digits keeps n at 999 or less, so the sum below cannot overflow.
    ok = !bits.empty() && bits.size() <= 3;
    int n = 0;
    for (char c : bits) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) n = n * 10 + (c - '0');
    }
    auto ip = ParseIP(addr);
    ok = ok && ip && n <= (ip->v4 && addr.find(':') == std::string_view::npos ? 32 : 128);
  }
  ok = ok && ParseIP(addr).has_value();
  if (!ok) return Fail(fmt::format("invalid set element: {}", element));
  return Ok();
}

// Writes a duration in nft's units, largest first, leaving out units that are zero: 5400 seconds
// becomes "1h30m", 119 seconds "1m59s". Zero and negative give "0s", but the callers here leave
// the timeout out in that case.
std::string FormatNftDuration(Duration d) {
  if (d <= Duration()) return "0s";
  // A part of a second counts as a whole one, so 0.2 seconds becomes "1s". Rounded down it would
  // leave the loop with nothing to write and return an empty string.
  int64_t left = d.WholeSeconds() + (d.count() % 1000000000 != 0 ? 1 : 0);
  std::string out;
  for (const auto& [unit, size] : {std::pair{'d', int64_t{86400}}, std::pair{'h', int64_t{3600}},
                                   std::pair{'m', int64_t{60}}, std::pair{'s', int64_t{1}}}) {
    // Splitting off days keeps each number small. The longest Duration rounds up to 9223372037
    // seconds and comes out as "106751d23h47m17s"; nft refuses a single count of seconds that
    // long.
    if (left >= size) out += fmt::format("{}{}", left / size, unit);
    left %= size;
  }
  return out;
}

// Tells by its message whether an error means that nft cannot be used here. Null means no error
// and gives false.
bool IsNftablesUnavailableError(const Error* err) {
  if (err == nullptr) return false;
  // The message is lowercased, so phrases added to the list must be lowercase to match.
  std::string text = AsciiLower(err->message());
  for (std::string_view phrase :
       {"nftables is only supported on linux", "executable file not found", "no such file or directory",
        "permission denied", "operation not permitted", "address family not supported by protocol",
        "unable to initialize netlink socket", "protocol not supported"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Takes the addresses out of the text of "nft list set". A set without elements has no "elements =
// {" part and gives an empty list, as does a listing cut off before the closing brace.
std::vector<std::string> ParseListedElements(std::string_view listing) {
  std::vector<std::string> out;
  size_t at = listing.find("elements = {");
  if (at == std::string_view::npos) return out;
  at += std::string_view("elements = {").size();
  // The first closing brace after the opening ends the elements; nft's notes on an element contain
  // none.
  size_t end = listing.find('}', at);
  if (end == std::string_view::npos) return out;
  for (const std::string& piece : Split(listing.substr(at, end - at), ",")) {
    std::string_view p = TrimSpace(piece);
    if (p.empty()) continue;
    size_t word = p.find_first_of(" \t\r\n");
    out.emplace_back(p.substr(0, word));
  }
  return out;
}

// Writes the script that replaces one table: declare, delete, then define it anew. nft loads the
// script as one transaction, so either the whole new table stands or the old one stays. Nothing is
// checked or escaped here; ApplyRuleset runs CheckConfig first. Doubled braces in the formats
// print as single ones.
std::string RenderRuleset(const NftablesConfig& c) {
  std::string s;
  for (const std::string& comment : c.comments) s += fmt::format("# {}\n", comment);
  s += "\n";
  // nft 1.0.6 has no "destroy": declaring the table first makes the
  // delete succeed whether or not it existed, in the same transaction.
  s += fmt::format("table {} {} {{}}\n", c.family, c.table_name);
  s += fmt::format("delete table {} {}\n", c.family, c.table_name);
  s += "\n";
  s += fmt::format("table {} {} {{\n", c.family, c.table_name);
  for (const NftablesSet& set : c.sets) {
    s += fmt::format("\tset {} {{\n", set.name);
    s += fmt::format("\t\ttype {}\n", set.type);
    if (!set.flags.empty()) s += fmt::format("\t\tflags {}\n", Join(set.flags, ", "));
    // A zero timeout or size means no such limit, and its line is left out instead of written as
    // 0.
    if (set.timeout > Duration()) s += fmt::format("\t\ttimeout {}\n", FormatNftDuration(set.timeout));
    if (set.size > 0) s += fmt::format("\t\tsize {}\n", set.size);
    s += "\t}\n\n";
  }
  for (const PolicyChain& ch : c.chains) {
    s += fmt::format("\tchain {} {{\n", ch.name);
    s += fmt::format("\t\ttype {} hook {} priority {}; policy {};\n", ch.type, ch.hook, ch.priority, ch.policy);
    for (const std::string& r : ch.rules) s += fmt::format("\t\t{}\n", r);
    s += "\t}\n\n";
  }
  s += "}\n";
  return s;
}

std::string BuildRuleString(const FirewallRule& rule, std::string_view hook) {
  std::vector<std::string> parts;
  std::string proto = AsciiLower(TrimSpace(rule.protocol));
  // A colon occurs only in IPv6 addresses, so it decides the family both for "icmp" here and for
  // the address matches below.
  bool v6 = rule.source_cidr.find(':') != std::string::npos || rule.dest_cidr.find(':') != std::string::npos;
  if (!proto.empty() && proto != "all") {
    if (proto == "icmp") {
      // IPv6 has its own ICMP protocol: plain icmp next to an IPv6 address would never match.
      // Without an address "icmp" stays IPv4.
      parts.push_back(v6 ? "meta l4proto ipv6-icmp" : "meta l4proto icmp");
    } else if (proto == "icmpv6" || proto == "ipv6-icmp") {
      parts.push_back("meta l4proto ipv6-icmp");
    } else {
      parts.push_back("meta l4proto " + proto);
    }
  }
  if (!rule.source_cidr.empty()) {
    parts.push_back((rule.source_cidr.find(':') != std::string::npos ? "ip6 saddr " : "ip saddr ") + rule.source_cidr);
  }
  if (!rule.dest_cidr.empty()) {
    parts.push_back((rule.dest_cidr.find(':') != std::string::npos ? "ip6 daddr " : "ip daddr ") + rule.dest_cidr);
  }
  if (!rule.port.empty()) parts.push_back("th dport " + rule.port);
  std::string iface(TrimSpace(rule.interface));
  // Output packets have only a leaving interface, input packets only an arriving one, so the hook
  // picks the match. Matching by name also works for an interface that does not exist yet.
  if (!iface.empty()) parts.push_back((hook == "output" ? "oifname \"" : "iifname \"") + iface + "\"");
  std::string action = rule.action.empty() ? "accept" : rule.action;
  std::string out = parts.empty() ? action : Join(parts, " ") + " " + action;
  if (!rule.comment.empty()) out += " comment \"" + rule.comment + "\"";
  return out;
}

namespace {

std::string ErrText(const CommandOutput& out) {
  return out.error ? out.error->message() : std::string();
}

// "<prefix>: <stderr>: <cause>", keeping the cause for Is().
Error CommandError(std::string_view prefix, const CommandOutput& out) {
  // The fallback gives the message a cause even when the output carries no error.
  Error cause = out.error ? *out.error : Error("failed");
  return WrapWith(cause, fmt::format("{}: {}: {}", prefix, out.stderr_text, cause.message()));
}

// Fields a rule may carry without changing what the script does.
Status CheckRule(const FirewallRule& r) {
  // True if s holds nothing but ASCII letters, digits and the characters in extra. An empty string
  // passes, so unset fields are accepted.
  auto plain = [](std::string_view s, std::string_view extra) {
    for (char c : s) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                extra.find(c) != std::string_view::npos;
      if (!ok) return false;
    }
    return true;
  };
  for (const std::string* cidr : {&r.source_cidr, &r.dest_cidr}) {
    if (!cidr->empty() && !CheckNftElement(*cidr)) return Fail(fmt::format("invalid rule {}: address {}", r.id, *cidr));
  }
  // Protocol and interface are trimmed before the check because BuildRuleString trims them too;
  // the others are written untrimmed and checked as they are. The lists leave out the double
  // quote, which would end the quoted interface or comment early, and semicolons, braces and
  // newlines, which would end the rule.
  if (!plain(TrimSpace(r.protocol), "-_") || !plain(r.port, ",-") || !plain(TrimSpace(r.interface), "._-") ||
      !plain(r.action, " _") || !plain(r.comment, " ._:,/-+@=()")) {
    return Fail(fmt::format("invalid rule {}", r.id));
  }
  return Ok();
}

// Checks every piece of text RenderRuleset writes. A new text field in the config needs a check
// here as well.
Status CheckConfig(const NftablesConfig& c) {
  VELNOR_RETURN_IF_ERROR(CheckNftName("family", c.family));
  VELNOR_RETURN_IF_ERROR(CheckNftName("table", c.table_name));
  for (const std::string& comment : c.comments) {
    for (char ch : comment) {
      // A newline would end the "#" line and turn the rest of the comment into a command. The cast
      // keeps UTF-8 bytes, negative where char is signed, from counting as control characters.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return Fail("invalid nft comment: " + comment);
    }
  }
  for (const NftablesSet& s : c.sets) {
    VELNOR_RETURN_IF_ERROR(CheckNftName("set", s.name));
    VELNOR_RETURN_IF_ERROR(CheckNftName("set type", s.type));
    for (const std::string& f : s.flags) VELNOR_RETURN_IF_ERROR(CheckNftName("set flag", f));
  }
  for (const PolicyChain& ch : c.chains) {
    for (std::string_view v : {std::string_view(ch.name), std::string_view(ch.type), std::string_view(ch.hook),
                               std::string_view(ch.policy)}) {
      VELNOR_RETURN_IF_ERROR(CheckNftName("chain", v));
    }
    for (const std::string& r : ch.rules) {
      // Rules hold spaces and quotes, so they cannot be checked as names. What is refused is
      // whatever could end the statement or close the chain: a rule "accept }" would otherwise
      // finish the chain early.
      if (r.find_first_of("\n\r;{}") != std::string::npos) return Fail("invalid nft rule: " + r);
    }
  }
  return Ok();
}

}  // namespace

// nft is looked up once. If it is not found the path stays empty and the bare name is used, so the
// failure shows on the first command and not here.
NftablesExecutor::NftablesExecutor(core::StructuredLogger* logger)
    : logger_(logger), runner_(NewRealCommandRunner()), nft_path_(LookPath("nft").value_or("")) {}

// Runs a fresh nft for one command. Everything but the adds sent to the kept process comes through
// here.
CommandOutput NftablesExecutor::Nft(const Context& ctx, const std::optional<std::string>& stdin_text,
                                    const std::vector<std::string>& args) {
  return runner_->Run(ctx, nft_path_.empty() ? "nft" : nft_path_, stdin_text, args);
}

namespace {
// nft -i keeps every line in its history: a fresh process after this
// many lines or bytes bounds that memory.
constexpr int64_t kSessionLines = 2000;
// 8 MiB. Both limits are tested before a line is sent, so the last line may go past this one.
constexpr int64_t kSessionBytes = 8 << 20;
// Kept processes in a row that never answered a first mark before adds
// stop trying them (an nft without its interactive mode).
constexpr int kSessionStarts = 3;
}  // namespace

// Offers one line to the kept nft. No value means that the caller must run the command itself in a
// one-off nft; a value is the final answer, failed or not.
std::optional<CommandOutput> NftablesExecutor::NftLine(const Context& ctx, const std::string& line) {
  // Does not wait: while another thread uses the kept nft, this add goes to a process of its own.
  if (!session_mu_.try_lock()) return std::nullopt;
  std::optional<CommandOutput> out;
  try {
    out = NftLineLocked(ctx, line);
  } catch (...) {
    // An exchange broken off midway may leave part of an answer unread, which the next line would
    // take for its own. The session is dropped before the lock is released so that no other thread
    // can use it.
    session_.reset();
    session_mu_.unlock();
    throw;
  }
  session_mu_.unlock();
  return out;
}

// Sends text and reads up to the complaint about the mark, which ties the answer to this text.
// Needs a live session_ and the lock; any error drops the session, so callers must not use it
// afterwards.
CommandOutput NftablesExecutor::ExchangeLocked(const Context& ctx, const std::string& text) {
  // A line nft cannot parse marks the end of each answer: nft reports it
  // on standard error, after all the line before it printed there, as
  // "Error: syntax error, ...", the mark itself and a caret under it.
  std::string mark = fmt::format("@velnor-end-{}", ++marks_);
  CommandOutput out = session_->Exchange(ctx, text + mark + "\n", "\n" + mark + "\n^\n");
  if (out.error) {
    session_.reset();
    return out;
  }
  // The last line left is the start of nft's complaint about the mark, "Error: syntax error, ...",
  // and is cut off. What remains is what the line itself caused; with no newline left that is
  // nothing, which means success.
  size_t last = out.stderr_text.rfind('\n');
  out.stderr_text.resize(last == std::string::npos ? 0 : last + 1);
  return out;
}

// Sends the line to the kept nft, starting or replacing the process as needed. Results are as for
// NftLine, whose lock must be held.
std::optional<CommandOutput> NftablesExecutor::NftLineLocked(const Context& ctx, const std::string& line) {
  // Replacing happens between lines, never during one: after 2000 lines the next one goes to a new
  // process.
  if (session_ && (!session_->Alive() || session_lines_ >= kSessionLines || session_bytes_ >= kSessionBytes)) {
    session_.reset();
  }
  if (!session_) {
    // A good first exchange sets the count back to 0, so only failures in a row add up. At three,
    // adds go straight to one-off runs without the cost of another start.
    if (failed_starts_ >= kSessionStarts) return std::nullopt;
    CommandOutput start;
    // HOME is no folder, so nft reads and writes no history file; a known
    // terminal type keeps its line editor quiet.
    session_ = runner_->StartSession(nft_path_.empty() ? "nft" : nft_path_, {"-i"}, {"HOME=/dev/null", "TERM=dumb"},
                                     &start);
    if (!session_) {
      // An error from the start itself is the final answer, so the caller does not run the command
      // again.
      if (start.error) return start;
      return std::nullopt;
    }
    // Whatever nft prints as it starts belongs to no add.
    CommandOutput hello = ExchangeLocked(ctx, "");
    if (hello.error) {
      // A cancelled or expired context says nothing about nft, so it does not count as a failed
      // start and the error goes back as the answer.
      if (ctx.Done()) return hello;
      ++failed_starts_;
      return std::nullopt;
    }
    failed_starts_ = 0;
    session_lines_ = 0;
    session_bytes_ = 0;
  }
  ++session_lines_;
  session_bytes_ += static_cast<int64_t>(line.size());
  CommandOutput out = ExchangeLocked(ctx, line + "\n");
  if (out.error) {
    // An nft that ended on its own leaves the line's fate unknown: the
    // caller runs it once more alone (an add done twice is done once).
    if (!ctx.Done()) return std::nullopt;
    return out;
  }
  // An interactive nft gives no exit status per line, so any text on standard error counts as
  // failure. The text stays in stderr_text for the caller's message.
  if (!out.stderr_text.empty()) out.error = Error("command failed");
  return out;
}

// Uses nft's "add", which succeeds for a table that already exists.
Status NftablesExecutor::CreateTable(const Context& ctx, std::string_view family, std::string_view name) {
  VELNOR_RETURN_IF_ERROR(CheckNftName("family", family));
  VELNOR_RETURN_IF_ERROR(CheckNftName("table", name));
  CommandOutput out = Nft(ctx, std::nullopt, {"add", "table", std::string(family), std::string(name)});
  if (out.error) return Fail(CommandError(fmt::format("failed to create table {} {}", family, name), out));
  return Ok();
}

// Deletes the table with its chains and sets; it does not just empty it.
Status NftablesExecutor::FlushTable(const Context& ctx, std::string_view family, std::string_view name) {
  VELNOR_RETURN_IF_ERROR(CheckNftName("family", family));
  VELNOR_RETURN_IF_ERROR(CheckNftName("table", name));
  CommandOutput out = Nft(ctx, std::nullopt, {"delete", "table", std::string(family), std::string(name)});
  if (!out.error) return Ok();
  // A table that is not there counts as done, so a second call succeeds too. The two phrases cover
  // different wordings of nft.
  if (out.stderr_text.find("No such file") != std::string::npos ||
      out.stderr_text.find("does not exist") != std::string::npos) {
    return Ok();
  }
  return Fail(CommandError(fmt::format("failed to flush table {} {}", family, name), out));
}

Status NftablesExecutor::CreateSet(const Context& ctx, std::string_view table, std::string_view name,
                                   std::string_view set_type, const std::vector<std::string>& flags, int64_t size) {
  VELNOR_RETURN_IF_ERROR(CheckNftName("table", table));
  VELNOR_RETURN_IF_ERROR(CheckNftName("set", name));
  VELNOR_RETURN_IF_ERROR(CheckNftName("set type", set_type));
  for (const std::string& f : flags) VELNOR_RETURN_IF_ERROR(CheckNftName("set flag", f));
  // nft reads the words as one statement: each property ends with ";"
  // (without it "flags" after the type is a syntax error).
  std::vector<std::string> args = {"add", "set", "inet", std::string(table), std::string(name), "{", "type",
                                   std::string(set_type), ";"};
  if (!flags.empty()) {
    // The flags are one word joined by commas without blanks, such as "timeout,interval".
    args.insert(args.end(), {"flags", Join(flags, ","), ";"});
  }
  if (size >= 1) {
    args.insert(args.end(), {"size", std::to_string(size), ";"});
  }
  args.push_back("}");
  CommandOutput out = Nft(ctx, std::nullopt, args);
  if (out.error) return Fail(CommandError(fmt::format("failed to create set {}", name), out));
  return Ok();
}

// Adds one address to a set. Without a timeout of its own the element takes the set's default, 24
// hours in the base table.
Status NftablesExecutor::AddElement(const Context& ctx, std::string_view table, std::string_view set_name,
                                    std::string_view element, Duration timeout) {
  VELNOR_RETURN_IF_ERROR(CheckNftName("table", table));
  VELNOR_RETURN_IF_ERROR(CheckNftName("set", set_name));
  VELNOR_RETURN_IF_ERROR(CheckNftElement(element));
  std::vector<std::string> args = {"add", "element", "inet", std::string(table), std::string(set_name), "{",
                                   std::string(element)};
  if (timeout > Duration()) {
    args.push_back("timeout");
    args.push_back(FormatNftDuration(timeout));
  }
  args.push_back("}");
  // The same words serve both ways: joined by blanks as a line for the kept nft, or as separate
  // arguments for a one-off run.
  std::optional<CommandOutput> kept = NftLine(ctx, Join(args, " "));
  CommandOutput out = kept ? std::move(*kept) : Nft(ctx, std::nullopt, args);
  if (out.error) return Fail(CommandError(fmt::format("failed to add element to {}", set_name), out));
  return Ok();
}

// Adds all the elements or none, as either form below is one transaction. One invalid name or
// address fails the call before nft runs, and one element nft refuses keeps the others out too. An
// empty list succeeds without running nft.
Status NftablesExecutor::AddElements(const Context& ctx, std::string_view table,
                                     const std::vector<SetElement>& elements) {
  VELNOR_RETURN_IF_ERROR(CheckNftName("table", table));
  std::string script;
  for (const SetElement& e : elements) {
    VELNOR_RETURN_IF_ERROR(CheckNftName("set", e.set_name));
    VELNOR_RETURN_IF_ERROR(CheckNftElement(e.element));
    script += fmt::format("add element inet {} {} {{ {}", table, e.set_name, e.element);
    if (e.timeout > Duration()) script += " timeout " + FormatNftDuration(e.timeout);
    script += " }\n";
  }
  if (script.empty()) return Ok();
  // The kept nft takes one line, one transaction as the file is: one
  // statement per set, which nft runs much faster than one per element.
  std::vector<std::pair<std::string_view, std::string>> per_set;
  for (const SetElement& e : elements) {
    auto it = std::find_if(per_set.begin(), per_set.end(), [&](const auto& p) { return p.first == e.set_name; });
    if (it == per_set.end()) {
      per_set.emplace_back(e.set_name, fmt::format("add element inet {} {} {{ ", table, e.set_name));
      // The append may have moved the storage, so the iterator is taken anew.
      it = per_set.end() - 1;
    } else {
      it->second += ", ";
    }
    it->second += e.element;
    if (e.timeout > Duration()) it->second += " timeout " + FormatNftDuration(e.timeout);
  }
  std::string line;
  for (auto& [set, statement] : per_set) {
    if (!line.empty()) line += "; ";
    line += statement + " }";
  }
  std::optional<CommandOutput> kept = NftLine(ctx, line);
  // The fallback sends the script with one statement per element, which has the same effect as the
  // line.
  CommandOutput out = kept ? std::move(*kept) : Nft(ctx, script, {"-f", "-"});
  if (out.error) return Fail(CommandError("failed to add elements", out));
  return Ok();
}

// nft refuses to delete an element that is not in the set, and that error is returned; callers for
// whom absence is fine must deal with it.
Status NftablesExecutor::DeleteElement(const Context& ctx, std::string_view table, std::string_view set_name,
                                       std::string_view element) {
  VELNOR_RETURN_IF_ERROR(CheckNftName("table", table));
  VELNOR_RETURN_IF_ERROR(CheckNftName("set", set_name));
  VELNOR_RETURN_IF_ERROR(CheckNftElement(element));
  CommandOutput out = Nft(ctx, std::nullopt,
                          {"delete", "element", "inet", std::string(table), std::string(set_name), "{",
                           std::string(element), "}"});
  if (out.error) return Fail(CommandError(fmt::format("failed to delete element from {}", set_name), out));
  return Ok();
}

// Returns the bare addresses. A missing set is an error, an empty one an empty list.
Result<std::vector<std::string>> NftablesExecutor::ListElements(const Context& ctx, std::string_view table,
                                                               std::string_view set_name) {
  VELNOR_RETURN_IF_ERROR(CheckNftName("table", table));
  VELNOR_RETURN_IF_ERROR(CheckNftName("set", set_name));
  CommandOutput out = Nft(ctx, std::nullopt, {"list", "set", "inet", std::string(table), std::string(set_name)});
  if (out.error) return Fail(CommandError(fmt::format("failed to list elements in {}", set_name), out));
  return ParseListedElements(out.stdout_text);
}

// Returns nft's listing as printed, with the timeouts and expiry times that ListElements drops.
Result<std::string> NftablesExecutor::GetSetContents(const Context& ctx, std::string_view table,
                                                     std::string_view set_name) {
  VELNOR_RETURN_IF_ERROR(CheckNftName("table", table));
  VELNOR_RETURN_IF_ERROR(CheckNftName("set", set_name));
  CommandOutput out = Nft(ctx, std::nullopt, {"list", "set", "inet", std::string(table), std::string(set_name)});
  if (out.error) return Fail(CommandError(fmt::format("failed to list set {}", set_name), out));
  return std::move(out.stdout_text);
}

// Describes the table without touching nft: the two ban sets, the chain that drops web traffic
// from banned addresses and two policy chains for SyncPolicy to fill.
NftablesConfig NftablesExecutor::BuildBaseTable(std::string_view table_name, std::string_view family) const {
  NftablesConfig c;
  c.table_name = std::string(table_name);
  c.family = std::string(family);
  c.comments = {"Velnor Firewall Configuration",
                "WARNING: f2b_bans and f2b_bans6 are managed by Fail2ban - DO NOT MODIFY"};
  // The 24 hours are the default for elements added without a timeout. The last, empty field is
  // the list of elements.
  c.sets = {{"f2b_bans", "ipv4_addr", {"timeout"}, Duration::Hours(24), 1000000, {}},
            {"f2b_bans6", "ipv6_addr", {"timeout"}, Duration::Hours(24), 1000000, {}}};
  // Priority -50 runs before the policy chains at 0. A drop here is final, while an accept only
  // passes the packet on to policy_input. Only TCP ports 80 and 443 are closed to banned
  // addresses; their other traffic goes on to the policy rules.
  c.chains = {{"f2b_check",
               "filter",
               "input",
               -50,
               "accept",
               {"ip saddr @f2b_bans tcp dport 80 drop", "ip saddr @f2b_bans tcp dport 443 drop",
                "ip6 saddr @f2b_bans6 tcp dport 80 drop", "ip6 saddr @f2b_bans6 tcp dport 443 drop"}},
              {"policy_input", "filter", "input", 0, "accept", {}},
              {"policy_output", "filter", "output", 0, "accept", {}}};
  return c;
}

// Checks, dry-runs and then loads the config. The table is replaced as a whole, so the elements
// its sets held are gone afterwards.
Status NftablesExecutor::ApplyRuleset(const Context& ctx, const NftablesConfig& config) {
  VELNOR_RETURN_IF_ERROR(CheckConfig(config));
  std::string script = RenderRuleset(config);
  // With -c nft checks the script and changes nothing, so a bad ruleset is reported apart from a
  // failed load.
  CommandOutput dry = Nft(ctx, script, {"-c", "-f", "-"});
  if (dry.error) {
    // nft's own text goes first, since the error alone may say no more than that the command
    // failed.
    Error e = WrapWith(*dry.error, fmt::format("{}: {}", dry.stderr_text, ErrText(dry)));
    if (logger_ != nullptr) logger_->Error("nftables_dry_run_failed", {{"error", e}});
    return Fail(Wrap(e, "dry-run validation failed"));
  }
  CommandOutput out = Nft(ctx, script, {"-f", "-"});
  if (out.error) {
    Error e = WrapWith(*out.error, fmt::format("{}: {}", out.stderr_text, ErrText(out)));
    if (logger_ != nullptr) logger_->Error("nftables_apply_failed", {{"error", e}});
    return Fail(Wrap(e, "failed to apply ruleset"));
  }
  if (logger_ != nullptr) {
    logger_->Info("nftables_ruleset_applied", {{"table", config.table_name},
                                               {"family", config.family},
                                               {"chains", static_cast<int64_t>(config.chains.size())},
                                               {"sets", static_cast<int64_t>(config.sets.size())}});
  }
  return Ok();
}

// Builds the base table afresh and adds the rules in the order given, which matters because the
// first matching verdict ends a chain. One invalid rule fails the whole sync before nft runs,
// leaving the installed table as it was.
Status NftablesExecutor::SyncPolicy(const Context& ctx, const std::vector<FirewallRule>& rules) {
  NftablesConfig c = BuildBaseTable("velnor", "inet");
  for (const NftablesSet& s : c.sets) {
    if (IsProtectedSet(s.name) && !s.elements.empty()) {
      return Fail(fmt::format("protected set \"{}\" must not be modified by policy sync (managed by Fail2ban)",
                              s.name));
    }
  }
  // Adds the rule to the chain of that name. The names must match those in BuildBaseTable, since a
  // name not found adds nothing.
  auto place = [&c](const FirewallRule& r, std::string_view chain, std::string_view hook) {
    for (PolicyChain& ch : c.chains) {
      if (ch.name == chain) {
        ch.rules.push_back(BuildRuleString(r, hook));
        return;
      }
    }
  };
  for (const FirewallRule& r : rules) {
    VELNOR_RETURN_IF_ERROR(CheckRule(r));
    std::string dir = AsciiLower(TrimSpace(r.direction));
    // "both" renders the rule twice because the interface match differs by hook: "eth0" becomes
    // iifname in one chain and oifname in the other.
    if (dir == "both") {
      place(r, "policy_input", "input");
      place(r, "policy_output", "output");
    } else if (dir == "outbound") {
      place(r, "policy_output", "output");
    } else {
      // Every other direction, empty and unknown ones included, counts as inbound.
      place(r, "policy_input", "input");
    }
  }
  return ApplyRuleset(ctx, c);
}

}  // namespace velnor::hostfw
