/*
 * Runs Load against a fake process and checks the Config, the error message or the printed flag
 * list that comes out. The cases follow a value through its layers: the built-in or per-program
 * default, then the program's environment variable, then the flag, then the final checks. Error
 * texts and flag list entries are compared literally, so a change of wording there has to be made
 * here too. The last test calls ParseList directly, because the difference between a null and an
 * empty list is easiest to see there.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <map>

#include "core/config_list.h"

namespace velnor::core {
namespace {

// A fake process: environment, host name and the flag parser's output.
struct FakeProcess {
  // With HOME set and no XDG_CONFIG_HOME, the user configuration directory is /home/op/.config,
  // which the expected default paths build on.
  std::map<std::string, std::string> vars{{"HOME", "/home/op"}};
  // Set to nullopt, this plays a host whose name can't be determined.
  std::optional<std::string> host = "box1";
  std::string output;

  // The callbacks capture this, so the environment must not outlive the FakeProcess. In return, a
  // test can change vars or host between two loads and the next one sees it, while output keeps
  // growing until it is cleared.
  LoadEnvironment Env() {
    LoadEnvironment e;
    e.lookup = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.hostname = [this] { return host; };
    e.output = [this](std::string_view t) { output += t; };
    return e;
  }
  Result<Config> Load(std::string_view service, std::vector<std::string> args = {}) {
    // The qualification is needed: inside the struct, plain Load would find the member and not the
    // function under test.
    return core::Load(service, "0.0.0.0:8080", args, Env());
  }
  Result<Config> Coordinator(std::vector<std::string> args = {}) { return Load("coordinator", std::move(args)); }
};

TEST(ConfigLoadTest, CoordinatorDefaults) {
  FakeProcess p;
  auto r = p.Coordinator();
  ASSERT_TRUE(r) << r.error().message();
  const Config& c = *r;
  EXPECT_EQ(c.listen_addr, "0.0.0.0:8080");
  EXPECT_EQ(c.store_path, "/home/op/.config/velnor/coordinator_store.json");
  EXPECT_EQ(c.identity_path, "/var/lib/velnor/coordinator/remote_ssh_mesh_identity.json");
  EXPECT_EQ(c.acme_cache_dir, "/home/op/.config/velnor/acme");
  EXPECT_EQ(c.acme_http_addr, "0.0.0.0:80");
  EXPECT_EQ(c.firewall_mode, "off");
  EXPECT_EQ(c.bootstrap_token_ttl, Duration::Hours(24));
  EXPECT_EQ(c.firewall_poll, Duration::Seconds(10));
  EXPECT_EQ(c.mtu, 1433);
  EXPECT_EQ(c.magic_dns_ttl, 30);
  EXPECT_EQ(c.magic_dns_refresh, 30);
  EXPECT_EQ(c.relay_rate_limit, 1000);
  EXPECT_EQ(c.relay_rate_burst, 200);
  EXPECT_EQ(c.relay_max_conns, 10000);
  EXPECT_TRUE(c.remote_ssh_require_supervisor_approval);
  EXPECT_TRUE(c.auto_update_enabled);
  EXPECT_TRUE(c.trust_mesh_ca);
  EXPECT_TRUE(c.rate_limit_on);
  EXPECT_EQ(c.node_kind, "peer");
  EXPECT_EQ(c.firewall_chain, "VELNOR");
  EXPECT_EQ(c.firewall_state, "/var/lib/velnor/firewall");
  EXPECT_EQ(c.relay_state_path, "/var/lib/velnor/relay.state");
  // Everything else is zero.
  EXPECT_EQ(c.node_name, "");
  EXPECT_EQ(c.quic_listen_addr, "");
  EXPECT_EQ(c.magic_dns_addr, "");
  EXPECT_EQ(c.agent_compatibility_report_path, "");
  EXPECT_EQ(c.api_token, "");
  EXPECT_FALSE(c.remote_ssh_enabled);
  EXPECT_FALSE(c.allow_insecure_http);
  EXPECT_FALSE(c.require_ca_kek);
  EXPECT_EQ(c.queue_id, 0);
  EXPECT_EQ(c.rate_limit_rpm, 0);
  // A list that nothing filled stays null, which is more than being empty; ParseListTest shows the
  // difference.
  EXPECT_TRUE(c.remote_ssh_allowed_users.IsNull());
  // A successful load prints nothing; the output callback is for the flag list and flag errors.
  EXPECT_EQ(p.output, "");
}

TEST(ConfigLoadTest, ProgramSpecificDefaults) {
  FakeProcess p;
  auto agent = p.Load("agent");
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(agent->node_name, "box1");
  EXPECT_EQ(agent->quic_listen_addr, "0.0.0.0:4242");
  EXPECT_EQ(agent->magic_dns_addr, "127.0.0.1:53");
  EXPECT_EQ(agent->magic_dns_domain, "velnor.mesh");
  EXPECT_EQ(agent->magic_dns_doh_addr, "127.0.0.1:8853");
  EXPECT_EQ(agent->agent_compatibility_report_path, "/var/lib/velnor/agent/install_compatibility.json");
  EXPECT_EQ(agent->identity_path, "/home/op/.config/velnor/velnor_agent_identity.json");
  // The store path default belongs to the coordinator, so the agent keeps an empty one.
  EXPECT_EQ(agent->store_path, "");
  EXPECT_TRUE(agent->remote_ssh_enabled);
  EXPECT_EQ(agent->remote_ssh_allowed_users, (std::vector<std::string>{"*"}));

  auto relay = p.Load("relay");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->quic_listen_addr, "0.0.0.0:4243");
  EXPECT_EQ(relay->node_name, "");

  auto ingress = p.Load("ingress");
  ASSERT_TRUE(ingress);
  EXPECT_EQ(ingress->node_kind, "platform");
  EXPECT_EQ(ingress->identity_path, "/home/op/.config/velnor/ingress_identity.json");

  // A missing host name is not an error for the agent: the load still succeeds and the node name
  // stays empty.
  p.host = std::nullopt;
  EXPECT_EQ(p.Load("agent")->node_name, "");
}

TEST(ConfigLoadTest, DefaultPathsFollowTheUserConfigDirectory) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string store, acme, ingress_identity;
  };
  // Paths are cleaned when joined, so "/home//op/" gives "/home/op/.config". With no usable
  // configuration directory the defaults become bare relative file names, where the store and the
  // ACME cache gain a "velnor_" prefix and the ingress identity does not.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/xdg/"}, {"HOME", "/home/op"}},
       "/xdg/velnor/coordinator_store.json", "/xdg/velnor/acme", "/xdg/velnor/ingress_identity.json"},
      {{{"HOME", "/home//op/"}}, "/home/op/.config/velnor/coordinator_store.json", "/home/op/.config/velnor/acme",
       "/home/op/.config/velnor/ingress_identity.json"},
      // A relative XDG directory is an error, not a fall-back to HOME.
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/op"}},
       "velnor_coordinator_store.json", "velnor_acme", "ingress_identity.json"},
      {{}, "velnor_coordinator_store.json", "velnor_acme", "ingress_identity.json"},
  };
  for (const auto& c : cases) {
    FakeProcess p;
    // Replaces the whole map, including the preset HOME; otherwise the last case would still find
    // a home directory.
    p.vars = c.vars;
    auto coord = p.Coordinator();
    ASSERT_TRUE(coord);
    EXPECT_EQ(coord->store_path, c.store);
    EXPECT_EQ(coord->acme_cache_dir, c.acme);
    EXPECT_EQ(p.Load("ingress")->identity_path, c.ingress_identity);
  }
}

TEST(ConfigLoadTest, EnvironmentNamesAndPrecedence) {
  FakeProcess p;
  p.vars["VELNOR_COORDINATOR_LISTEN"] = "127.0.0.1:9000";
  p.vars["VELNOR_COORDINATOR_ACME_HTTP"] = "127.0.0.1:81";
  // The name the flag acme-http-addr would suggest. The row's key is ACME_HTTP, so this variable
  // must have no effect.
  p.vars["VELNOR_COORDINATOR_ACME_HTTP_ADDR"] = "wrong:1";
  // This row trims its value, unlike API_TOKEN below, which keeps its spaces. Only the ends are
  // trimmed; the text is not split at the comma.
  p.vars["VELNOR_COORDINATOR_TRUST_USERS"] = "  alice,bob \t";
  p.vars["VELNOR_COORDINATOR_RELAY_TOKEN"] = "rt";
  p.vars["VELNOR_COORDINATOR_FIREWALL_STATE_DIR"] = "/fw";
  p.vars["VELNOR_COORDINATOR_API_TOKEN"] = " spaced ";
  p.vars["VELNOR_AGENT_MTU"] = "junk";  // another program's variable
  auto r = p.Coordinator();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->listen_addr, "127.0.0.1:9000");
  EXPECT_EQ(r->acme_http_addr, "127.0.0.1:81");
  EXPECT_EQ(r->trust_mesh_ca_users, "alice,bob");
  EXPECT_EQ(r->relay_reg_token, "rt");
  EXPECT_EQ(r->firewall_state, "/fw");
  EXPECT_EQ(r->api_token, " spaced ");  // texts are taken verbatim

  // The variables are still set, so this shows flags winning over the environment, in both the
  // separate-word and the "=" form.
  r = p.Coordinator({"-listen", "127.0.0.1:9001", "--relay-reg-token=flag"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->listen_addr, "127.0.0.1:9001");
  EXPECT_EQ(r->relay_reg_token, "flag");

  // The junk value has to go first: loading the agent reads this variable, and a bad integer would
  // fail the load.
  p.vars["VELNOR_AGENT_MTU"] = "1500";
  EXPECT_EQ(p.Load("agent")->mtu, 1500);
}

TEST(ConfigLoadTest, BadEnvironmentValueFailsEvenWithTheFlag) {
  struct Case {
    std::string key, value, error;
  };
  // Integers and plain booleans are not trimmed, so "1500 " fails with its space quoted in the
  // message. On/off values are trimmed first, so "  maybe\t" is reported as "maybe", and control
  // characters are escaped. "0x5dc" is refused here although the -mtu flag accepts it.
  const Case cases[] = {
      {"MTU", "big", "parse mtu: strconv.ParseInt: parsing \"big\": invalid syntax"},
      {"MTU", "1500 ", "parse mtu: strconv.ParseInt: parsing \"1500 \": invalid syntax"},
      {"MTU", "0x5dc", "parse mtu: strconv.ParseInt: parsing \"0x5dc\": invalid syntax"},
      {"REQUIRE_CA_KEK", "yes", "parse require ca kek: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"BOOTSTRAP_TOKEN_TTL", "2d", "parse bootstrap token ttl: time: unknown unit \"d\" in duration \"2d\""},
      {"FIREWALL_POLL", "x", "parse firewall poll: time: invalid duration \"x\""},
      {"QUEUE", "-", "parse queue: strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"ZERO_COPY", "on", "parse zero-copy: strconv.ParseBool: parsing \"on\": invalid syntax"},
      {"TRUST_MESH_CA", "  maybe\t", "parse trust mesh ca: invalid value \"maybe\" (want on/off/true/false/1/0/yes/no)"},
      {"AUTO_UPDATE", "Nope\x01", "parse auto update: invalid value \"Nope\\x01\" (want on/off/true/false/1/0/yes/no)"},
  };
  for (const auto& c : cases) {
    FakeProcess p;
    p.vars["VELNOR_COORDINATOR_" + c.key] = c.value;
    // These flags carry good values for three of the tested settings. They don't help, because
    // environment values are parsed to build the flag defaults before a flag can replace them.
    auto r = p.Coordinator({"-mtu", "1500", "-require-ca-kek=false", "-bootstrap-token-ttl", "1h"});
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The winner is neither the first assigned nor the first by name: both would be
// BOOTSTRAP_TOKEN_TTL. Moving typed rows in the table changes which error is reported.
TEST(ConfigLoadTest, FirstBadEnvironmentValueInParseOrderIsReported) {
  FakeProcess p;
  p.vars["VELNOR_COORDINATOR_BOOTSTRAP_TOKEN_TTL"] = "bad";
  p.vars["VELNOR_COORDINATOR_RATE_LIMIT"] = "bad";
  p.vars["VELNOR_COORDINATOR_MAGIC_DNS_REFRESH"] = "bad";
  auto r = p.Coordinator();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse magic dns refresh: strconv.ParseInt: parsing \"bad\": invalid syntax");
}

TEST(ConfigLoadTest, TypedEnvironmentValues) {
  FakeProcess p;
  p.vars["VELNOR_COORDINATOR_MTU"] = "+1500";
  p.vars["VELNOR_COORDINATOR_BOOTSTRAP_TOKEN_TTL"] = "48h";
  // Fractions are allowed in durations: 1.5m is 90 seconds.
  p.vars["VELNOR_COORDINATOR_FIREWALL_POLL"] = "1.5m";
  p.vars["VELNOR_COORDINATOR_INSECURE_HTTP"] = "T";
  p.vars["VELNOR_COORDINATOR_TRUST_MESH_CA"] = " YES ";
  p.vars["VELNOR_COORDINATOR_AUTO_UPDATE"] = "Off";
  p.vars["VELNOR_COORDINATOR_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL"] = "0";
  auto r = p.Coordinator();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mtu, 1500);
  EXPECT_EQ(r->bootstrap_token_ttl, Duration::Hours(48));
  EXPECT_EQ(r->firewall_poll, Duration::Seconds(90));
  EXPECT_TRUE(r->allow_insecure_http);
  EXPECT_TRUE(r->trust_mesh_ca);
  EXPECT_FALSE(r->auto_update_enabled);
  EXPECT_FALSE(r->remote_ssh_require_supervisor_approval);

  // A blank on/off value counts as unset and gives the default, which is true here, where "maybe"
  // would be an error.
  p.vars["VELNOR_COORDINATOR_TRUST_MESH_CA"] = " \t ";
  EXPECT_TRUE(p.Coordinator()->trust_mesh_ca);
}

// Only the exact texts "false", "0" and "no" switch this off. There is no trimming or case
// folding, so "FALSE", " no" and even "off" leave it on, and no value is an error.
TEST(ConfigLoadTest, RateLimitSwitchHasItsOwnSyntax) {
  const std::pair<const char*, bool> cases[] = {
      {"false", false}, {"0", false}, {"no", false}, {"FALSE", true}, {"off", true},
      {" no", true},    {"   ", true}, {"junk", true}, {"true", true},
  };
  for (auto [value, want] : cases) {
    FakeProcess p;
    p.vars["VELNOR_COORDINATOR_RATE_LIMIT_ENABLED"] = value;
    auto r = p.Coordinator();
    ASSERT_TRUE(r) << value;
    EXPECT_EQ(r->rate_limit_on, want) << "'" << value << "'";
  }
}

TEST(ConfigLoadTest, ListenMustNotEndUpEmpty) {
  FakeProcess p;
  // An empty variable yields to the program's default address, but an empty flag is taken at its
  // word and then fails the final check.
  p.vars["VELNOR_COORDINATOR_LISTEN"] = "";
  EXPECT_EQ(p.Coordinator()->listen_addr, "0.0.0.0:8080");
  auto r = p.Coordinator({"-listen="});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen address is empty");
  r = p.Coordinator({"--listen", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen address is empty");
}

TEST(ConfigLoadTest, AgentRemoteSSHUsers) {
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // For the agent a blank variable falls back to its own default "*". Otherwise the text is split,
  // items are trimmed and empty ones dropped, so "alice,, bob ," gives two users.
  const Case cases[] = {
      {"  \t", {}, {"*"}},
      {"alice,, bob ,", {}, {"alice", "bob"}},
      {std::nullopt, {"-remote-ssh-allowed-users", "root,carol"}, {"root", "carol"}},
  };
  for (const auto& c : cases) {
    FakeProcess p;
    if (c.env) p.vars["VELNOR_AGENT_REMOTE_SSH_ALLOWED_USERS"] = *c.env;
    auto r = p.Load("agent", c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->remote_ssh_allowed_users, c.want);
  }
  FakeProcess p;
  // The coordinator has no default of its own for this list, so the same blank value leaves it
  // empty and doesn't become "*".
  p.vars["VELNOR_COORDINATOR_REMOTE_SSH_ALLOWED_USERS"] = "  ";
  auto r = p.Coordinator();
  EXPECT_TRUE(r->remote_ssh_allowed_users.empty());
}

TEST(ConfigLoadTest, FlagParsing) {
  FakeProcess p;
  // Flag integers take prefixes and underscores: 0x5dc is 1500 and 1_000 is 1000. The rate limit
  // is given twice and the last one, 5, holds.
  auto r = p.Coordinator({"--mtu=0x5dc", "-bootstrap-token-ttl", "168h", "-rate-limit", "1_000", "-rate-limit=5"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mtu, 1500);
  EXPECT_EQ(r->bootstrap_token_ttl, Duration::Hours(168));
  EXPECT_EQ(r->relay_rate_limit, 5);

  // A separate word after a boolean is not its value and ends the flags.
  r = p.Coordinator({"-insecure-http", "false", "-mtu", "9000"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->allow_insecure_http);
  EXPECT_EQ(r->mtu, 1433);

  // A bare "--" ends the flags, so the words after it are ignored and the MTU keeps its default of
  // 1433.
  r = p.Coordinator({"--", "-mtu", "9000"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mtu, 1433);

  // The node kind is trimmed and lower-cased before it is matched: " System " becomes "platform".
  // An unknown kind such as "router" turns into "peer" without an error.
  r = p.Coordinator({"-node-kind", " System "});
  EXPECT_EQ(r->node_kind, "platform");
  EXPECT_EQ(p.Coordinator({"-node-kind=CORE"})->node_kind, "core");
  EXPECT_EQ(p.Coordinator({"-node-kind=router"})->node_kind, "peer");
}

TEST(ConfigLoadTest, FlagErrorsPrintTheListAndFail) {
  FakeProcess p;
  auto r = p.Coordinator({"-no-such-flag"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse flags: flag provided but not defined: -no-such-flag");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // error comes first, then the usage list.
  EXPECT_EQ(p.output.rfind("flag provided but not defined: -no-such-flag\nUsage of coordinator:\n", 0), 0u);
  EXPECT_NE(p.output.find("  -listen string\n    \thost:port of the HTTP listener (default \"0.0.0.0:8080\")\n"),
            std::string::npos);
  // The default is printed from the parsed duration, so the table's "24h" appears as 24h0m0s.
  EXPECT_NE(p.output.find("  -bootstrap-token-ttl duration\n    \tlifetime of the one-shot bootstrap token (at most "
                          "168h) (default 24h0m0s)\n"),
            std::string::npos);
  // A boolean that defaults to false shows neither a type word nor a default.
  EXPECT_NE(p.output.find("  -exit-node\n    \trequest exit-node provider role during enrollment\n"),
            std::string::npos);

  // Output builds up over loads; without clearing it, the prefix test below would meet the earlier
  // error text.
  p.output.clear();
  // Asking for help also makes Load fail, so a caller can tell it from a real mistake only by the
  // error.
  r = p.Coordinator({"-h"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse flags: flag: help requested");
  EXPECT_EQ(p.output.rfind("Usage of coordinator:\n", 0), 0u);

  r = p.Coordinator({"-mtu", "big"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse flags: invalid value \"big\" for flag -mtu: parse error");
}

TEST(ConfigLoadTest, FlagListNeverShowsSecrets) {
  FakeProcess p;
  // Environment values become flag defaults, and the list prints defaults, so each of these would
  // show up if its row were not marked secret.
  const std::map<std::string, std::string> secrets = {
      {"TOKEN", "secret-enroll"},     {"API_TOKEN", "secret-api"},         {"API_TOKENS", "admin:secret-more"},
      {"AUTH_KEY", "secret-authkey"}, {"SESSION_ID", "secret-session"},    {"CA_KEK", "c2BhyvS0QDlvxu=="},
      {"RELAY_TOKEN", "secret-relay"}, {"DB_URL", "postgres://u:secret-pw@db/velnor"},
  };
  for (const auto& [k, v] : secrets) p.vars["VELNOR_COORDINATOR_" + k] = v;
  // An ordinary setting as a counter-check: its environment value must appear in the list, which
  // proves that the secrets are missing because they are hidden and not because the environment
  // was ignored.
  p.vars["VELNOR_COORDINATOR_TLS_CERT"] = "/etc/velnor/tls.crt";
  ASSERT_FALSE(p.Coordinator({"--help"}));
  for (const auto& [k, v] : secrets) EXPECT_EQ(p.output.find(v), std::string::npos) << k;
  EXPECT_NE(p.output.find("  -api-token string\n    \tprimary static API token (default is set; value not shown)\n"),
            std::string::npos);
  EXPECT_NE(p.output.find("  -tls-cert string\n    \tHTTPS certificate file (with -tls-key) (default "
                          "\"/etc/velnor/tls.crt\")\n"),
            std::string::npos);
}

// Only an empty text gives a null list. Text made of commas and blanks gives a list that is empty
// but not null. Order and duplicates are kept, so " a ,, b,a " becomes a, b, a.
TEST(ParseListTest, SplitsTrimsAndDropsEmptyItems) {
  EXPECT_TRUE(ParseList("").IsNull());
  auto lone = ParseList("  ,  ");
  EXPECT_TRUE(lone.empty());
  EXPECT_FALSE(lone.IsNull());
  EXPECT_EQ(ParseList(" a ,, b,a "), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(ParseList("one"), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace velnor::core
