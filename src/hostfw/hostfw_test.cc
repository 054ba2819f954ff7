/*
 * Exercises the nft executor, the ban sets above it, the start-up protection, the command runner,
 * the security-event line and the metric families. Most firewall tests put a recording runner in
 * nft's place and compare the exact arguments or script it was handed, while its canned answers
 * carry nft's error texts, because the code under test decides by those words. The runner tests
 * start real sh and sleep processes, and the tests of a kept nft put a shell script of that name
 * first on PATH. How many commands ran is checked as strictly as what they said.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "core/log.h"
#include "hostfw/ban_sets.h"
#include "hostfw/bootstrap.h"
#include "hostfw/hostfw_test_util.h"
#include "hostfw/metrics.h"
#include "hostfw/nft_netns_test_util.h"
#include "hostfw/nftables.h"
#include "hostfw/security_event.h"

namespace velnor::hostfw {
namespace {

using testing::Failed;
using testing::RecordingRunner;
using Args = std::vector<std::string>;

// A missing file reads as an empty string and so fails the caller's text comparison.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(HOSTFW_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An executor wired to a recording runner and an in-memory log. The test keeps a share of the
// runner and may set its answer after construction, since the answer is looked up when a command
// runs.
struct Fixture {
  core::MemorySink sink;
  core::Logger logger{"test", &sink};
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<NftablesExecutor> exec;
  Fixture() {
    exec = std::make_shared<NftablesExecutor>(&logger);
    exec->SetCommandRunner(runner);
  }
  // The "msg" of every line.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const std::string& l : sink.Lines()) {
      // Lines that are not JSON objects are left out, so positions in the result need not match
      // those in the sink.
      auto v = json::Parse(l);
      if (v && v->is_object()) out.push_back(std::string(v->at("msg").as_string()));
    }
    return out;
  }
};

TEST(Nftables, ApplyRulesetSendsTheScriptToTheDryRunThenTheApply) {
  Fixture f;
  NftablesConfig base = f.exec->BuildBaseTable("velnor", "inet");
  ASSERT_TRUE(f.exec->ApplyRuleset(Context::Background(), base));
  auto cmds = f.runner->commands();
  // Asserted, because the lines below index both commands.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].args, (Args{"-c", "-f", "-"}));
  EXPECT_EQ(cmds[1].args, (Args{"-f", "-"}));
  EXPECT_EQ(cmds[0].stdin_text, ReadTestdata("base_table.nft"));
  // Both runs must get the same text, otherwise the dry run would vouch for a script other than
  // the one applied.
  EXPECT_EQ(cmds[1].stdin_text, cmds[0].stdin_text);
  EXPECT_EQ(f.Events().back(), "nftables_ruleset_applied");

  // A failed dry run applies nothing.
  Fixture g;
  g.runner->answer = [](const testing::RecordedCommand&) { return Failed("Error: syntax error\n"); };
  auto st = g.exec->ApplyRuleset(Context::Background(), base);
  ASSERT_FALSE(st);
  // The message joins the step, nft's error output with its own line break, and the runner's exit
  // status, which is why a newline stands before the last colon.
  EXPECT_EQ(st.error().message(), "dry-run validation failed: Error: syntax error\n: exit status 1");
  EXPECT_EQ(g.runner->commands().size(), 1u);
  EXPECT_EQ(g.Events().back(), "nftables_dry_run_failed");
}

TEST(Nftables, ElementAndSetArguments) {
  struct Case {
    std::function<Status(NftablesExecutor&)> op;
    Args want;
  };
  const Context bg = Context::Background();
  // The rows pin how optional parts vanish. A zero or negative duration leaves out "timeout"
  // altogether, and 90 minutes becomes 1h30m. CreateSet without flags and with size 0 names only
  // the type, while several flags are joined by commas into one argument. FlushTable deletes the
  // table itself, not just its content.
  const std::vector<Case> cases = {
      {[&](NftablesExecutor& e) { return e.AddElement(bg, "velnor", "f2b_bans", "192.0.2.1", Duration()); },
       {"add", "element", "inet", "velnor", "f2b_bans", "{", "192.0.2.1", "}"}},
      {[&](NftablesExecutor& e) { return e.AddElement(bg, "velnor", "f2b_bans", "192.0.2.1", -Duration::Seconds(5)); },
       {"add", "element", "inet", "velnor", "f2b_bans", "{", "192.0.2.1", "}"}},
      {[&](NftablesExecutor& e) { return e.AddElement(bg, "velnor", "f2b_bans", "192.0.2.1", Duration::Minutes(10)); },
       {"add", "element", "inet", "velnor", "f2b_bans", "{", "192.0.2.1", "timeout", "10m", "}"}},
      {[&](NftablesExecutor& e) { return e.AddElement(bg, "velnor", "f2b_bans6", "2001:db8::1", Duration::Minutes(90)); },
       {"add", "element", "inet", "velnor", "f2b_bans6", "{", "2001:db8::1", "timeout", "1h30m", "}"}},
      {[&](NftablesExecutor& e) { return e.CreateSet(bg, "velnor", "s", "ipv4_addr", {}, 0); },
       {"add", "set", "inet", "velnor", "s", "{", "type", "ipv4_addr", ";", "}"}},
      {[&](NftablesExecutor& e) { return e.CreateSet(bg, "velnor", "s", "ipv4_addr", {"timeout", "interval"}, 5); },
       {"add", "set", "inet", "velnor", "s", "{", "type", "ipv4_addr", ";", "flags", "timeout,interval", ";", "size", "5",
        ";", "}"}},
      {[&](NftablesExecutor& e) { return e.DeleteElement(bg, "velnor", "f2b_bans", "192.0.2.1"); },
       {"delete", "element", "inet", "velnor", "f2b_bans", "{", "192.0.2.1", "}"}},
      {[&](NftablesExecutor& e) { return e.CreateTable(bg, "ip", "t"); }, {"add", "table", "ip", "t"}},
      {[&](NftablesExecutor& e) { return e.FlushTable(bg, "inet", "t"); }, {"delete", "table", "inet", "t"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new fixture for each row, so the single recorded command belongs to that row. These
    // operations run without a dry run before them.
    Fixture f;
    ASSERT_TRUE(cases[i].op(*f.exec)) << i;
    ASSERT_EQ(f.runner->args().size(), 1u) << i;
    EXPECT_EQ(f.runner->args()[0], cases[i].want) << i;
  }
}

TEST(Nftables, InjectionIsRefusedBeforeNftRuns) {
  Fixture f;
  const Context bg = Context::Background();
  // The prefix lengths 33 and 129 are one past the largest for their family, "1.2.3" lacks a part,
  // and the others are no address at all or carry more than one. Each must be turned away for
  // adding and for deleting.
  for (std::string_view element : {"192.0.2.20 }; add table inet x {", "localhost", "", "192.0.2.1/33", "1.2.3",
                                   "2001:db8::1/129", "192.0.2.1 timeout 1s",
                                   "/\v\xe0\xe0\xe0\xe0\xe0\xe0\xe0\xe0\xe0\xe0\xe0\xe0"}) {
    auto st = f.exec->AddElement(bg, "velnor", "f2b_bans", element, Duration());
    ASSERT_FALSE(st) << element;
    EXPECT_EQ(st.error().message(), "invalid set element: " + std::string(element));
    EXPECT_FALSE(f.exec->DeleteElement(bg, "velnor", "f2b_bans", element));
  }
  // The same bad names are tried as a table and as a set, because both end up in nft's arguments.
  for (std::string_view name : {"f2b bans", "x;y", "velnor}", ""}) {
    EXPECT_FALSE(f.exec->AddElement(bg, name, "f2b_bans", "192.0.2.1", Duration())) << name;
    EXPECT_FALSE(f.exec->ListElements(bg, "velnor", name)) << name;
    EXPECT_FALSE(f.exec->CreateSet(bg, "velnor", name, "ipv4_addr", {}, 0)) << name;
  }
  // The set's type is checked too: here it would end the statement and begin another.
  EXPECT_FALSE(f.exec->CreateSet(bg, "velnor", "s", "ipv4_addr; flush ruleset", {}, 0));
  EXPECT_TRUE(f.runner->commands().empty());
  // The counter-check: a well-formed network is accepted, so the refusals above do not come from
  // an executor that refuses everything.
  EXPECT_TRUE(f.exec->AddElement(bg, "velnor", "s", "10.0.0.0/8", Duration()));
}

TEST(Nftables, ListingsAndErrors) {
  // The address list may run over several lines and may be absent. Without a closing brace the
  // listing counts as cut off and yields nothing, not a partial list.
  EXPECT_EQ(ParseListedElements("table inet velnor {\n\tset f2b_bans {\n\t\telements = { 192.0.2.1, 192.0.2.7 }\n"),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.7"}));
  EXPECT_EQ(ParseListedElements("set s {\n\ttype ipv4_addr\n\tflags timeout\n}\n"), std::vector<std::string>{});
  EXPECT_EQ(ParseListedElements("elements = { 192.0.2.1"), std::vector<std::string>{});
  // nft's annotations: only the address stays.
  EXPECT_EQ(ParseListedElements("elements = { 192.0.2.1 timeout 10m expires 9m58s120ms,\n\t\t\t     "
                                "192.0.2.9 expires 23h59m, 2001:db8::5 comment \"x\" }"),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.9", "2001:db8::5"}));

  // Fractions round up, so 1500 ms gives 2s and 1 ms gives 1s, and a short positive time never
  // turns into 0s. 90061 s is 86400 + 3600 + 60 + 1, one of each unit. The largest duration rounds
  // up to 9223372037 s: 106751 days leave 85637 s, which is 23h47m17s, so the rounding must not
  // overflow.
  struct Dur {
    Duration d;
    std::string want;
  };
  // Exact to the second: nothing is cut to the largest unit.
  for (const Dur& c : std::vector<Dur>{{Duration::Seconds(5400), "1h30m"},
                                       {Duration::Seconds(119), "1m59s"},
                                       {Duration::Seconds(59), "59s"},
                                       {Duration::Seconds(60), "1m"},
                                       {Duration::Hours(24), "1d"},
                                       {Duration::Seconds(86405), "1d5s"},
                                       {Duration::Seconds(90061), "1d1h1m1s"},
                                       {Duration::Milliseconds(1500), "2s"},
                                       {Duration::Milliseconds(1), "1s"},
                                       {Duration(), "0s"},
                                       {-Duration::Seconds(5), "0s"},
                                       {Duration::Seconds(100000000), "1157d9h46m40s"},
                                       {Duration::Max(), "106751d23h47m17s"}}) {
    EXPECT_EQ(FormatNftDuration(c.d), c.want) << c.d.String();
  }

  Fixture f;
  // One answer, two meanings: deleting a table that is not there has reached its goal and
  // succeeds, while adding to a missing set is an error.
  f.runner->answer = [](const testing::RecordedCommand&) {
    return Failed("Error: Could not process rule: No such file or directory\n");
  };
  EXPECT_TRUE(f.exec->FlushTable(Context::Background(), "inet", "velnor"));
  auto st = f.exec->AddElement(Context::Background(), "velnor", "f2b_bans", "192.0.2.1", Duration());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to add element to f2b_bans: Error: Could not process rule: No such file or directory\n: exit "
            "status 1");

  // A missing program means that the host cannot do this at all, a syntax error means that the
  // script is wrong, and a null error is allowed and means neither.
  Error missing("exec: \"nft\": executable file not found in $PATH");
  Error syntax("Error: syntax error, unexpected table");
  EXPECT_TRUE(IsNftablesUnavailableError(&missing));
  EXPECT_FALSE(IsNftablesUnavailableError(&syntax));
  EXPECT_FALSE(IsNftablesUnavailableError(nullptr));
  // The real runner says the same for a program not on PATH.
  auto out = NewRealCommandRunner()->Run(Context::Background(), "velnor-no-such-program", std::nullopt, {});
  ASSERT_TRUE(out.error);
  // Ties the classification to the real runner's wording: changing the message on one side only
  // would fail here.
  EXPECT_TRUE(IsNftablesUnavailableError(&*out.error));
}

TEST(Nftables, PolicyRules) {
  // The protocol is trimmed and lower-cased, and the address family decides the rest: an IPv6
  // destination turns icmp into ipv6-icmp and selects "ip6 daddr". A rule without an action
  // accepts.
  FirewallRule icmp;
  icmp.protocol = " ICMP ";
  icmp.dest_cidr = "2001:db8::/32";
  EXPECT_EQ(BuildRuleString(icmp, "input"), "meta l4proto ipv6-icmp ip6 daddr 2001:db8::/32 accept");
  FirewallRule bare;
  bare.action = "drop";
  EXPECT_EQ(BuildRuleString(bare, "input"), "drop");
  FirewallRule full;
  full.protocol = "tcp";
  full.source_cidr = "192.0.2.0/24";
  full.port = "22";
  full.interface = "eth0";
  full.comment = "ssh";
  // The chain picks the interface keyword: the same rule says oifname for output here and iifname
  // in the input chain below.
  EXPECT_EQ(BuildRuleString(full, "output"),
            "meta l4proto tcp ip saddr 192.0.2.0/24 th dport 22 oifname \"eth0\" accept comment \"ssh\"");

  Fixture f;
  // Three rules fill two chains. The input chain gets "in" and "both", which read alike, and the
  // output chain gets "both" followed by the bare drop. "INBOUND" shows that a direction's case
  // does not matter.
  FirewallRule in = full, both = full, out = bare;
  in.direction = "INBOUND";
  both.direction = "both";
  out.direction = "outbound";
  ASSERT_TRUE(f.exec->SyncPolicy(Context::Background(), {in, both, out}));
  // The first command's input is enough, as the script is the same for the dry run and the apply.
  std::string script = *f.runner->commands()[0].stdin_text;
  EXPECT_NE(script.find("\tchain policy_input {\n\t\ttype filter hook input priority 0; policy accept;\n"
                        "\t\tmeta l4proto tcp ip saddr 192.0.2.0/24 th dport 22 iifname \"eth0\" accept comment "
                        "\"ssh\"\n\t\tmeta l4proto tcp ip saddr 192.0.2.0/24 th dport 22 iifname \"eth0\" accept "
                        "comment \"ssh\"\n\t}"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("priority 0; policy accept;\n\t\tmeta l4proto tcp ip saddr 192.0.2.0/24 th dport 22 oifname "
                        "\"eth0\" accept comment \"ssh\"\n\t\tdrop\n\t}"),
            std::string::npos)
      << script;
  // A rule field that would change the script is refused.
  FirewallRule evil = bare;
  // The quote would close the comment's string and let the rest be read as statements of its own.
  evil.comment = "x\" ; flush ruleset ; \"";
  EXPECT_FALSE(f.exec->SyncPolicy(Context::Background(), {evil}));
}

// The base is built first, so the logger and the executor exist when the manager receives them.
struct BanFixture : Fixture {
  BanSetManager bans{&logger, exec};
};

TEST(BanSets, AddChoosesTheSetAndTheTimeout) {
  struct Case {
    std::string ip;
    Duration d;
    Args want;
  };
  // The address is brought into one form before a set is chosen. Blanks are trimmed, an IPv4
  // address mapped into IPv6 goes to the IPv4 set in its short form, and IPv6 letters become
  // small. Without this, one host could stand in the sets under two spellings.
  const std::vector<Case> cases = {
      {" 192.0.2.10 ", Duration::Seconds(600),
       {"add", "element", "inet", "velnor", "f2b_bans", "{", "192.0.2.10", "timeout", "10m", "}"}},
      {"::ffff:192.0.2.10", Duration::Seconds(5400),
       {"add", "element", "inet", "velnor", "f2b_bans", "{", "192.0.2.10", "timeout", "1h30m", "}"}},
      {"2001:DB8::1", Duration(), {"add", "element", "inet", "velnor", "f2b_bans6", "{", "2001:db8::1", "}"}},
  };
  for (const Case& c : cases) {
    BanFixture f;
    ASSERT_TRUE(f.bans.AddBan(c.ip, c.d, "waf")) << c.ip;
    ASSERT_EQ(f.runner->args().size(), 1u);
    EXPECT_EQ(f.runner->args()[0], c.want);
    EXPECT_EQ(f.Events().back(), "ban_added");
  }
  // A network is refused although the executor itself would take one: a ban is for a single
  // address. The message quotes the input as it was given, and nothing reaches nft.
  for (std::string_view bad : {"192.0.2.0/24", "example.com", ""}) {
    BanFixture f;
    auto st = f.bans.AddBan(bad, Duration(), "waf");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid IP address: " + std::string(bad));
    EXPECT_TRUE(f.runner->commands().empty());
  }
  // The counter is shared by the whole process, so the test compares a difference under a label of
  // its own and does not expect a fixed total.
  uint64_t before = BanOperationsTotal().Get({{"jail", "manual-test"}});
  BanFixture f;
  ASSERT_TRUE(f.bans.AddBan("192.0.2.1", Duration(), "manual-test"));
  EXPECT_EQ(BanOperationsTotal().Get({{"jail", "manual-test"}}), before + 1);
}

TEST(BanSets, MissingSetIsMadeOnceThenAddedAgain) {
  BanFixture f;
  int adds = 0;
  // The count goes up only for element adds, because the && stops before it for other commands. So
  // just the first add fails, while making the set and the second add succeed.
  f.runner->answer = [&](const testing::RecordedCommand& c) {
    if (c.args[0] == "add" && c.args[1] == "element" && adds++ == 0) {
      return Failed("Error: No such file or directory; did you mean set 'f2b_bans' in table inet 'velnor'?\n");
    }
    return CommandOutput{};
  };
  ASSERT_TRUE(f.bans.AddBan("192.0.2.10", Duration(), "waf"));
  auto args = f.runner->args();
  ASSERT_EQ(args.size(), 3u);
  // The set is made with the timeout flag even though this ban has no time limit, since nft takes
  // elements with a timeout only in a set that allows them.
  EXPECT_EQ(args[1], (Args{"add", "set", "inet", "velnor", "f2b_bans", "{", "type", "ipv4_addr", ";", "flags",
                           "timeout", ";", "size", "1000000", ";", "}"}));
  // The repeat must be the same add, word for word.
  EXPECT_EQ(args[2], args[0]);

  // Only a missing set is worth a second try. Any other refusal goes straight back to the caller
  // after one command, with the prefixes of both layers in front of nft's text.
  BanFixture g;
  g.runner->answer = [](const testing::RecordedCommand&) { return Failed("Error: permission denied\n"); };
  auto st = g.bans.AddBan("192.0.2.10", Duration(), "waf");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to add ban to f2b_bans: failed to add element to f2b_bans: ", 0), 0u);
  EXPECT_EQ(g.runner->commands().size(), 1u);
}

TEST(BanSets, ConcurrentAddsShareOneScript) {
  BanFixture f;
  std::atomic<bool> release{false};
  // Holds back the single add, whose first argument is "add". The shared script starts with "-f"
  // and passes straight through.
  f.runner->answer = [&](const testing::RecordedCommand& c) {
    // The first add holds nft until the others have queued.
    if (c.args[0] == "add") {
      while (!release.load()) std::this_thread::yield();
    }
    return CommandOutput{};
  };
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The first add takes nft and stays there. The wait below ends because the runner records a
  // command before it asks for the answer; with the opposite order the test would never get past
  // it.
  threads.emplace_back([&] { ok += static_cast<bool>(f.bans.AddBan("192.0.2.1", Duration(), "waf")); });
  while (f.runner->commands().empty()) std::this_thread::yield();
  for (int i = 2; i <= 9; ++i) {
    // The loop variable is captured by value, since the loop changes it while the threads are
    // starting.
    threads.emplace_back([&, i] {
      ok += static_cast<bool>(f.bans.AddBan("192.0.2." + std::to_string(i), Duration::Seconds(600), "waf"));
    });
  }
  // Eight queued adds leave the queue only with the next script.
  while (f.bans.Queued() < 8) std::this_thread::yield();
  // Released only once all eight are queued, so none can arrive after the next script has been put
  // together.
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 9);
  auto cmds = f.runner->commands();
  ASSERT_GE(cmds.size(), 2u);
  std::string script;
  for (const auto& c : cmds) {
    // The single add passes its element as arguments and has no input, so only the shared script
    // is collected here.
    if (c.stdin_text) {
      EXPECT_EQ(c.args, (Args{"-f", "-"}));
      script += *c.stdin_text;
    }
  }
  // Threads queue in no fixed order, so each statement is searched for by itself and the script is
  // not compared as a whole.
  for (int i = 2; i <= 9; ++i) {
    EXPECT_NE(script.find("add element inet velnor f2b_bans { 192.0.2." + std::to_string(i) + " timeout 10m }\n"),
              std::string::npos);
  }
  EXPECT_EQ(cmds.size(), 2u) << "the queued adds run together";
}

TEST(BanSets, RemoveListAndTest) {
  BanFixture f;
  // A set that does not exist holds no bans: a removal then succeeds with an event of its own, and
  // the list is empty and not an error.
  f.runner->answer = [](const testing::RecordedCommand&) {
    return Failed("Error: Could not process rule: No such file or directory\n");
  };
  EXPECT_TRUE(f.bans.RemoveBan("192.0.2.1"));
  EXPECT_EQ(f.Events().back(), "ban_remove_not_found");
  auto none = f.bans.ListBans();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.bans.RemoveBan("nope").error().message(), "invalid IP address: nope");

  BanFixture g;
  // The IPv4 set is listed first and its failure ends the listing: one command in all, and no half
  // list that could pass for a full one.
  g.runner->answer = [](const testing::RecordedCommand& c) {
    if (c.args.back() == "f2b_bans") return Failed("Error: netlink: Error: Operation not supported\n");
    return CommandOutput{};
  };
  auto failed = g.bans.ListBans();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("failed to list IPv4 bans: ", 0), 0u);
  EXPECT_EQ(g.runner->commands().size(), 1u);

  BanFixture h;
  // Both listings have content, so the result shows the order, two IPv4 entries before the IPv6
  // one, and that a time annotation is cut off the address.
  h.runner->answer = [](const testing::RecordedCommand& c) {
    CommandOutput o;
    o.stdout_text = c.args.back() == "f2b_bans" ? "elements = { 192.0.2.10 expires 9m, 192.0.2.11 }"
                                                : "elements = { 2001:db8::1 }";
    return o;
  };
  auto listed = h.bans.ListBans();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].ip, "192.0.2.10");
  // The sets do not keep the jail that asked for the ban, so a listed entry carries the set's name
  // in that place.
  EXPECT_EQ((*listed)[0].jail, "f2b_bans");
  EXPECT_EQ((*listed)[2].jail, "f2b_bans6");
  EXPECT_EQ((*listed)[2].duration, Duration());
  // The question goes through the same address form as an add, so the mapped spelling finds the
  // plain IPv4 entry.
  EXPECT_TRUE(*h.bans.IsBanned("::ffff:192.0.2.10"));
  EXPECT_FALSE(*h.bans.IsBanned("192.0.2.12"));
  EXPECT_EQ(*h.bans.GetBanCount(), 3);
  EXPECT_FALSE(h.bans.GetSetContents("other"));

  // Three listed, one removal fails: the loop goes on.
  BanFixture c;
  c.runner->answer = [](const testing::RecordedCommand& cmd) {
    if (cmd.args[0] == "list") {
      CommandOutput o;
      if (cmd.args.back() == "f2b_bans") o.stdout_text = "elements = { 192.0.2.1, 192.0.2.2, 192.0.2.3 }";
      return o;
    }
    // In the delete command the address is argument 6, after delete, element, inet, velnor, the
    // set's name and the opening brace.
    if (cmd.args[6] == "192.0.2.2") return Failed("Error: permission denied\n");
    return CommandOutput{};
  };
  // One refused removal does not fail the whole: it leaves a ban_clear_failed event, and the
  // closing event still comes last.
  EXPECT_TRUE(c.bans.ClearAllBans());
  auto ev = c.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "ban_clear_failed"), 1);
  EXPECT_EQ(ev.back(), "ban_clear_all");
  // The count is that of the listed bans, 3, and so includes the one whose removal failed.
  EXPECT_NE(c.sink.Lines().back().find("\"count\":3"), std::string::npos);
}

// Records the deadline each command ran under; with hang it waits for
// its context to end and answers as the real runner's kill does.
class DeadlineRunner : public CommandRunner {
 public:
  // This function and the flag below are read without the lock, so a test sets them before
  // commands start.
  std::function<CommandOutput(const testing::RecordedCommand&)> answer;
  bool hang = false;

  CommandOutput Run(const Context& ctx, std::string_view name, const std::optional<std::string>& stdin_text,
                    const std::vector<std::string>& args) override {
    testing::RecordedCommand c{std::string(name), args, stdin_text};
    {
      std::lock_guard l(mu_);
      commands_.push_back(c);
      // A command without a deadline is recorded as the longest duration, so it fails the test's
      // upper bound instead of slipping past it.
      bounds_.push_back(ctx.Deadline() ? ctx.Remaining() : Duration::Max());
    }
    // The wait is outside the lock, so the recorded commands stay readable while a command hangs.
    // A context that never ends would block here for good.
    if (hang) {
      ctx.Wait();
      CommandOutput out;
      // The context's error is wrapped, not replaced: the text starts with the kill, and Is still
      // finds the deadline underneath.
      out.error = WrapWith(*ctx.Err(), "signal: killed");
      return out;
    }
    return answer ? answer(c) : CommandOutput{};
  }
  std::vector<Duration> bounds() {
    std::lock_guard l(mu_);
    return bounds_;
  }
  std::vector<testing::RecordedCommand> commands() {
    std::lock_guard l(mu_);
    return commands_;
  }

 private:
  std::mutex mu_;
  std::vector<testing::RecordedCommand> commands_;
  std::vector<Duration> bounds_;
};

// The start in mode nftables over a runner standing in for nft and
// fail2ban: a host that cannot run nft only warns, any other failure is
// fatal, and each command has 10 s of its own.
TEST(Bootstrap, OutcomesByWhatNftAnswers) {
  struct Case {
    std::string name;
    std::string dry_run_stderr;  // "" : the dry run passes
    bool ok;
    bool unavailable;
  } cases[] = {
      {"applied", "", true, false},
      {"EPERM", "Error: Could not process rule: Operation not permitted\n", false, true},
      {"no netlink", "Error: unable to initialize Netlink socket: Protocol not supported\n", false, true},
      {"syntax error", "/dev/stdin:4:1-7: Error: syntax error, unexpected destroy\ndestroy table inet velnor\n^^^^^^^\n",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    auto runner = std::make_shared<DeadlineRunner>();
    runner->answer = [&](const testing::RecordedCommand& cmd) {
      // The name is compared by its ending because the executor may call nft by its full path.
      if (cmd.name.ends_with("nft") && !c.dry_run_stderr.empty()) return Failed(c.dry_run_stderr);
      return CommandOutput{};
    };
    core::MemorySink sink;
    core::Logger logger("test", &sink);
    HostEnv env{runner, dir.path()};
    // The mode is passed with blanks and capitals and must still select the nftables start.
    Status st = BootstrapHostProtection(Context::Background(), &logger, " NFTables ", env);
    ASSERT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
    std::vector<testing::RecordedCommand> cmds = runner->commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0].args, (Args{"-c", "-f", "-"}));
    // Checked for every recorded command, so a later one may not inherit what is left of an
    // exhausted time limit, nor run without one.
    for (Duration bound : runner->bounds()) {
      EXPECT_LE(bound, Duration::Seconds(10));
      EXPECT_GT(bound, Duration());
    }
    if (c.ok) {
      EXPECT_EQ(cmds[1].args, (Args{"-f", "-"}));
      continue;
    }
    // A refused dry run applies nothing.
    EXPECT_EQ(cmds.size(), 1u);
    // Callers decide by this error value whether to go on with a warning; the syntax row proves
    // that a faulty script is not taken for a host without nft.
    EXPECT_EQ(Is(st.error(), ErrHostProtectionUnavailable), c.unavailable) << st.error().message();
    std::string want = c.unavailable ? "host firewall protection unavailable: failed to initialize base table: "
                                     : "failed to initialize base table: dry-run validation failed: ";
    // Only the beginning is compared. For an unavailable host the general words come first and the
    // failed step after them.
    EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
  }
}

TEST(Bootstrap, CommandThatHangsIsKilledAtItsBound) {
  TempFolder dir;
  auto runner = std::make_shared<DeadlineRunner>();
  runner->hang = true;
  Config config;
  // Far below the usual bound, so the hanging command ends after 50 ms and the test stays quick.
  config.command_timeout = Duration::Milliseconds(50);
  Manager m(nullptr, config, HostEnv{runner, dir.path()});
  Status st = m.Initialize(Context::Background());
  ASSERT_FALSE(st);
  // Both sides are needed: the cause tells a deadline from a cancel, and the text shows that the
  // process was killed.
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().message();
  EXPECT_NE(st.error().message().find("signal: killed"), std::string::npos) << st.error().message();
  // The first command that hangs ends the start: no second try and no further step.
  EXPECT_EQ(runner->commands().size(), 1u);
  // Not a host without nft: the start stops.
  EXPECT_FALSE(IsNftablesUnavailableError(&st.error()));
}

// The real runner: a child past its context's end is killed, and output
// larger than a pipe's buffer on both streams is collected in full.
TEST(Runner, KillsAtTheDeadlineAndDrainsBothPipes) {
  auto runner = NewRealCommandRunner();
  auto bounded = WithTimeout(Context::Background(), Duration::Milliseconds(100));
  // The child would sleep for 30 s against a limit of 100 ms, so a normal end cannot be mistaken
  // for the kill.
  CommandOutput slept = runner->Run(bounded.ctx, "sleep", std::nullopt, {"30"});
  bounded.cancel();
  ASSERT_TRUE(slept.error);
  EXPECT_EQ(slept.error->message(), "signal: killed");
  EXPECT_TRUE(Is(*slept.error, ErrDeadlineExceeded));

  // The context has ended before the run begins; the result must name the cancel and not a
  // deadline.
  auto cancelled = WithCancel(Context::Background());
  cancelled.cancel();
  CommandOutput never = runner->Run(cancelled.ctx, "sleep", std::nullopt, {"30"});
  ASSERT_TRUE(never.error);
  EXPECT_TRUE(Is(*never.error, ErrCanceled));

  // The shell fills standard output, then the error stream, and only then reads its input. Each of
  // the three amounts exceeds a pipe's usual 64 KiB, so a runner that first wrote all input, or
  // drained one stream after the other, would block forever.
  std::string input(300000, 'x');
  CommandOutput big = runner->Run(Context::Background(), "sh", input,
                                  {"-c", "head -c 200000 /dev/zero; head -c 150000 /dev/zero >&2; wc -c"});
  ASSERT_FALSE(big.error) << big.error->message();
  // The extra 7 bytes are wc's answer, "300000" and a line break, which proves that the whole
  // input arrived.
  EXPECT_EQ(big.stdout_text.size(), 200000u + 7u);
  EXPECT_EQ(big.stdout_text.substr(200000), "300000\n");
  EXPECT_EQ(big.stderr_text.size(), 150000u);

  // A child that leaves its input unread: the write fails, the process
  // lives on (no SIGPIPE), the child's own status is the answer.
  for (int i = 0; i < 3; ++i) {
    // One MiB does not fit into a pipe's default buffer, so the write cannot finish unless
    // somebody reads it.
    CommandOutput unread = runner->Run(Context::Background(), "sh", std::string(1 << 20, 'x'), {"-c", "exit 0"});
    EXPECT_FALSE(unread.error) << unread.error->message();
  }

  // The error holds only the status; what the child said stays in its error text, and callers join
  // the two.
  CommandOutput failed = runner->Run(Context::Background(), "sh", std::nullopt, {"-c", "echo no >&2; exit 3"});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "exit status 3");
  EXPECT_EQ(failed.stderr_text, "no\n");
  CommandOutput missing = runner->Run(Context::Background(), "velnor-no-such-program", std::nullopt, {});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "exec: \"velnor-no-such-program\": executable file not found in $PATH");
}

// A wrapper whose long command keeps the pipes open: the deadline ends the
// whole process group, so the run returns at once instead of when the
// command ends, and the command does not outlive it.
TEST(Runner, TheDeadlineEndsWhatTheChildStarted) {
  auto runner = NewRealCommandRunner();
  auto bounded = WithTimeout(Context::Background(), Duration::Milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  // The shell prints the pid of the background sleep and then waits. The sleep has inherited both
  // pipes, so killing the shell alone would leave them open for 60 s.
  CommandOutput out = runner->Run(bounded.ctx, "sh", std::nullopt, {"-c", "sleep 60 & echo $!; wait"});
  bounded.cancel();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "signal: killed");
  // Half of the sleep's 60 s: a wide margin for a slow machine, yet out of reach if the run had
  // waited for the pipes.
  EXPECT_LT(took, std::chrono::seconds(30)) << "held until the wrapped command ended";
  // Output read before the kill is kept, and the pid is taken from it.
  std::string pid(TrimSpace(out.stdout_text));
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie left for init to reap: no longer running (the kill
  // lands at once; its end is given a moment).
  auto running = [&] {
    // The state letter comes two characters after the closing bracket of the program's name. The
    // search runs from the end because a name may itself contain brackets. For a process that is
    // gone the file cannot be read, the text is empty, and the answer is "not running".
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  // Up to 100 looks at 50 ms each, so 5 s for the process to disappear.
  for (int i = 0; i < 100 && running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(running()) << "the wrapped command outlived the deadline";
}

// A kept child: each exchange gets what came before its end mark; the
// context's end kills it, its own exit ends it, both for good.
TEST(Runner, SessionAnswersEachExchangeUntilItEnds) {
  auto runner = NewRealCommandRunner();
  // For each line read, the script answers once on standard output and twice on the error stream,
  // where "end" closes the answer. "quit" leaves with status 3 and "slow" sleeps, both before any
  // mark is written. $HOME in the answer shows the environment that the session was given.
  const std::string script =
      "while read l; do case $l in quit) exit 3;; slow) sleep 30;; esac; "
      "echo \"out $l\"; echo \"err $l $HOME\" >&2; echo end >&2; done";
  CommandOutput start;
  auto s = runner->StartSession("sh", {"-c", script}, {"HOME=/nonexistent"}, &start);
  ASSERT_TRUE(s) << start.error->message();
  // Two exchanges with the same child: the second must not see anything of the first.
  for (std::string_view line : {"a", "b"}) {
    CommandOutput out = s->Exchange(Context::Background(), std::string(line) + "\n", "end\n");
    ASSERT_FALSE(out.error) << out.error->message();
    // The mark itself is cut off, and only the text before it is returned.
    EXPECT_EQ(out.stderr_text, "err " + std::string(line) + " /nonexistent\n");
    EXPECT_EQ(out.stdout_text, "out " + std::string(line) + "\n");
  }
  // Input larger than a socket's buffer reaches the child whole.
  CommandOutput big = s->Exchange(Context::Background(), std::string(300000, 'x') + "\n", "end\n");
  ASSERT_FALSE(big.error);
  // The two blanks are where the 300000 characters go, between "err " and the home folder.
  EXPECT_EQ(big.stderr_text.size(), std::string("err  /nonexistent\n").size() + 300000u);
  EXPECT_TRUE(s->Alive());

  auto bounded = WithTimeout(Context::Background(), Duration::Milliseconds(100));
  // The mark does not come within 100 ms. The child is killed and not kept, because its late
  // answer would otherwise be read as that of the next exchange.
  CommandOutput slow = s->Exchange(bounded.ctx, "slow\n", "end\n");
  bounded.cancel();
  ASSERT_TRUE(slow.error);
  EXPECT_EQ(slow.error->message(), "signal: killed");
  EXPECT_TRUE(Is(*slow.error, ErrDeadlineExceeded));
  EXPECT_FALSE(s->Alive());
  // A session that has ended is not started again by itself; the caller has to open a new one.
  CommandOutput after = s->Exchange(Context::Background(), "a\n", "end\n");
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->message(), "session ended");

  s = runner->StartSession("sh", {"-c", script}, {}, &start);
  ASSERT_TRUE(s);
  // The child leaves before writing its mark, so its own exit status becomes the error and the
  // call does not wait on.
  CommandOutput quit = s->Exchange(Context::Background(), "quit\n", "end\n");
  ASSERT_TRUE(quit.error);
  EXPECT_EQ(quit.error->message(), "exit status 3");
  EXPECT_FALSE(s->Alive());

  CommandOutput missing;
  // A failed start gives no session and fills in the error, unlike the runner below, which leaves
  // the error empty.
  EXPECT_FALSE(runner->StartSession("velnor-no-such-program", {}, {}, &missing));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "exec: \"velnor-no-such-program\": executable file not found in $PATH");
  // A runner without sessions says so; the executor then runs nft once
  // per add (the recording tests above).
  RecordingRunner rec;
  CommandOutput none;
  EXPECT_FALSE(rec.StartSession("nft", {"-i"}, {}, &none));
  EXPECT_FALSE(none.error);
}

// An executor over a fake nft (a shell script) in a folder of its own.
struct FakeNftFixture {
  TempFolder dir;
  std::unique_ptr<NftablesExecutor> exec;
  // Writes the script with a heading that sets $calls to a file beside it, then builds the
  // executor while that folder stands first on PATH. PATH belongs to the whole process, so it is
  // put back at once; the old value is held as a copy because setenv may invalidate what getenv
  // returned.
  explicit FakeNftFixture(const std::string& script) {
    std::string nft = dir.path() + "/nft";
    std::ofstream(nft) << "#!/bin/sh\ncalls=" << dir.path() << "/calls\n" << script;
    std::filesystem::permissions(nft, std::filesystem::perms::owner_all);
    // The executor takes the nft found on PATH when it is built.
    std::string saved = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
    // No runner is set here, so the executor starts real processes.
    exec = std::make_unique<NftablesExecutor>(nullptr);
    setenv("PATH", saved.c_str(), 1);
  }
  // What the fake nft has noted so far; empty if it never ran.
  std::string Calls() const {
    std::ifstream in(dir.path() + "/calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// An nft without an interactive mode: every add still runs, in an nft of
// its own, and the executor stops starting kept ones after a few.
TEST(Nftables, AddsRunAloneWhenTheKeptNftEndsAtOnce) {
  // Notes its arguments and ends, whatever they are, so a start with "-i" is over before any
  // answer.
  FakeNftFixture f("echo \"$*\" >>$calls\n");
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(f.exec->AddElement(Context::Background(), "velnor", "f2b_bans", "192.0.2." + std::to_string(i),
                                   Duration()));
  }
  // A batch of one still goes in as a script on standard input, as the "-f -" at the end of the
  // record shows.
  ASSERT_TRUE(f.exec->AddElements(Context::Background(), "velnor", {{"f2b_bans", "192.0.2.9", Duration()}}));
  // The first three adds each try a kept nft, see it end, and run again on their own. From the
  // fourth on there is no "-i" any more.
  EXPECT_EQ(f.Calls(),
            "-i\nadd element inet velnor f2b_bans { 192.0.2.1 }\n"
            "-i\nadd element inet velnor f2b_bans { 192.0.2.2 }\n"
            "-i\nadd element inet velnor f2b_bans { 192.0.2.3 }\n"
            "add element inet velnor f2b_bans { 192.0.2.4 }\n"
            "add element inet velnor f2b_bans { 192.0.2.5 }\n"
            "-f -\n");
}

// The kept nft's answers are cut at their marks: what it says as it
// starts belongs to no add, a refused line fails only its own add (with
// nft's words, which still tell a host without privileges), and each
// batch is one line with one statement per set.
TEST(Nftables, KeptNftAnswersAreCutAtTheirMarks) {
  // Plays an interactive nft: it speaks as it starts and then handles one line at a time. A line
  // beginning with "@" is answered by a syntax error that repeats the line, which gives the reader
  // a recognizable end of the answer; such lines are not recorded. One address is refused, and the
  // rest passes in silence.
  FakeNftFixture f(
      "echo \"$* $TERM $HOME\" >>$calls\n"
      "echo 'No entry for terminal type; using dumb terminal settings.' >&2\n"
      "while read -r l; do case $l in\n"
      "  @*) printf 'Error: syntax error, unexpected @\\n%s\\n^\\n' \"$l\" >&2;;\n"
      "  *192.0.2.66*) echo \"$l\" >>$calls; printf 'Error: Could not process rule: Operation not permitted\\n%s\\n' "
      "\"$l\" >&2;;\n"
      "  *) echo \"$l\" >>$calls;;\n"
      "esac; done\n");
  const Context bg = Context::Background();
  // The start-up words on the error stream arrive with this first add and must not make it fail.
  ASSERT_TRUE(f.exec->AddElement(bg, "velnor", "f2b_bans", "192.0.2.1", Duration::Seconds(600)));
  Status refused = f.exec->AddElement(bg, "velnor", "f2b_bans", "192.0.2.66", Duration());
  ASSERT_FALSE(refused);
  // The text ends in "command failed" and not in an exit status, since the kept process goes on
  // running after a refusal.
  EXPECT_EQ(refused.error().message(),
            "failed to add element to f2b_bans: Error: Could not process rule: Operation not permitted\n"
            "add element inet velnor f2b_bans { 192.0.2.66 }\n: command failed");
  EXPECT_TRUE(IsNftablesUnavailableError(&refused.error()));
  // The IPv6 element stands between two IPv4 ones, yet the IPv4 pair ends up in one statement:
  // elements are grouped by set, in the order in which the sets first appear.
  ASSERT_TRUE(f.exec->AddElements(bg, "velnor",
                                  {{"f2b_bans", "192.0.2.2", Duration::Seconds(5400)},
                                   {"f2b_bans6", "2001:db8::2", Duration()},
                                   {"f2b_bans", "192.0.2.3", Duration()}}));
  // A single "-i" line proves that one process served everything, the refused add included. It
  // also shows the environment: TERM is dumb and HOME is /dev/null.
  EXPECT_EQ(f.Calls(),
            "-i dumb /dev/null\n"
            "add element inet velnor f2b_bans { 192.0.2.1 timeout 10m }\n"
            "add element inet velnor f2b_bans { 192.0.2.66 }\n"
            "add element inet velnor f2b_bans { 192.0.2.2 timeout 1h30m, 192.0.2.3 }; "
            "add element inet velnor f2b_bans6 { 2001:db8::2 }\n");
}

TEST(SecurityEvent, LineShapeAndEscaping) {
  core::MemorySink sink;
  core::Logger logger("test", &sink);
  LogSecurityEvent(&logger, "auth_failure", "192.0.2.10", "coordinator", {});
  // at() throws when nothing was logged, where a plain index would be undefined.
  auto v = json::Parse(sink.Lines().at(0));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("msg").as_string(), "security_event event=auth_failure ip=192.0.2.10 component=coordinator");
  EXPECT_EQ(v->at("level").as_string(), "warn");

  // The caller's fields keep their order between the address and the component, which closes the
  // line; the fail2ban expressions rely on this shape.
  EXPECT_EQ(SecurityEventLine("waf_pressure_block", "192.0.2.5", "waf", {{"score", "12"}, {"host_ban", "true"}}),
            "security_event event=waf_pressure_block ip=192.0.2.5 score=12 host_ban=true component=waf");
  // Blanks, tabs, line breaks, "=" and quotes cannot make a field.
  EXPECT_EQ(SecurityEventLine("waf_block", "", "waf", {{"path", "/a b\tc\nd host_ban=true\""}}),
            "security_event event=waf_block ip= path=/a%20b%09c%0Ad%20host_ban%3Dtrue%22 component=waf");
  // The cut counts raw bytes, so the escaped text can be longer. In the line below, 127 letters
  // and "!!" make 129 bytes; the cut leaves one "!", which becomes %21, for 130 bytes in all.
  EXPECT_EQ(SecurityEventValue(std::string(300, 'a')).size(), 128u);
  // Every part is cut to 128 bytes before escaping, keys and the event too.
  EXPECT_EQ(SecurityEventLine(std::string(127, 'e') + "!!", "192.0.2.5", "waf",
                              {{std::string(130, 'k'), std::string(127, 'v') + "=="}, {"", ""}}),
            "security_event event=" + std::string(127, 'e') + "%21 ip=192.0.2.5 " + std::string(128, 'k') + "=" +
                std::string(127, 'v') + "%3D = component=waf");
  // The percent sign is escaped as well, otherwise a client could send text that looks as if it
  // had been escaped here.
  EXPECT_EQ(SecurityEventValue("a\"b\nc%"), "a%22b%0Ac%25");
  // A null logger is allowed: the call has to return without touching it.
  core::Logger* none = nullptr;
  LogSecurityEvent(none, "x", "y", "z", {});
}

TEST(Metrics, FamiliesAreMadeOnceAndNamedAsTheFirewall) {
  // Exact numbers, so adding or dropping a family has to be matched here.
  EXPECT_EQ(GetEnhancedMetrics().Names().size(), 43u);
  EXPECT_EQ(GetMetrics().Names().size(), 5u);
  for (const std::string& n : GetEnhancedMetrics().Names()) EXPECT_EQ(n.rfind("velnor_firewall_", 0), 0u) << n;
  // Depends on the order in which the families are registered; one inserted before it moves this
  // index.
  EXPECT_EQ(GetEnhancedMetrics().Names()[5], "velnor_firewall_ban_operations_total");
  // Compares addresses and not values: both ways must lead to the same counter, or increments
  // would be split between two.
  EXPECT_EQ(&BanOperationsTotal(), &GetEnhancedMetrics().ban_operations_total);
  EXPECT_EQ(GetMetrics().rule_hits_total.LabelNames(), (std::vector<std::string>{"rule_id", "action"}));
}

}  // namespace
}  // namespace velnor::hostfw
