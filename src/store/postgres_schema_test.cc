/*
 * Runs the PostgreSQL schema code against a test database and checks the result through the
 * catalogue, through stored rows and through captured log lines. A start is the schema script,
 * then the concurrent indexes, then the WAF migration; the tests run it on an empty database, on a
 * current one and on older layouts with rows in them. Others call a single step to see how it
 * fails, what it leaves behind and what it reports. The log matters as evidence because a failing
 * index statement does not make index creation return an error.
 */
#include "store/postgres_schema.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "store/backup_process.h"
#include "store/pg_test_util.h"
#include "store/postgres_indexes.h"
#include "store/prepared_statements.h"
#include "store/waf_tables.h"

namespace velnor::store {
namespace {

using testing::TestDatabase;

const Context kBg;

// googletest builds a new fixture for each test, so database, pool and captured log lines are not
// shared between tests.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    db_ = std::make_unique<TestDatabase>();
    ASSERT_TRUE(db_->ok());
    pool_ = db_->Pool();
    logger_ = std::make_unique<core::Logger>("test", &sink_);
  }
  // googletest calls this even when SetUp stopped at a failed assertion, in which case pool_ is
  // still null.
  void TearDown() override {
    if (pool_) pool_->Close().IgnoreError("test cleanup");
  }

  // Takes a script of one or more statements without arguments. The assertion leaves only this
  // helper, so after a failure the calling test goes on with its next line.
  void Exec(std::string_view sql) {
    auto r = pool_->ExecScript(kBg, sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string Value(std::string_view sql, const SqlArgs& args = {}) {
    auto r = pool_->Exec(kBg, sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    if (!r || r->Rows() == 0) return "<none>";
    return r->IsNull(0, 0) ? "<null>" : std::string(r->Text(0, 0));
  }
  // Everything a start does to PostgreSQL's schema, in order.
  void Start() {
    // The tables must exist before the index statements refer to them, so this order matters.
    ASSERT_TRUE(InitPostgresSchema(pool_.get(), logger_.get()));
    ASSERT_TRUE(CreatePostgresIndexes(pool_.get(), logger_.get()));
    // The callback takes the place of the rule bundle installer; the flag proves that MigrateWAF
    // really called it.
    bool installed = false;
    ASSERT_TRUE(MigrateWAF(pool_.get(), logger_.get(), [&] {
      installed = true;
      return Ok();
    }));
    EXPECT_TRUE(installed);
  }
  std::string DumpSchema() {
    // Only definitions are dumped, without owners and grants, so two dumps can be compared as
    // plain text whatever rows the tables hold.
    auto r = RunProgram({"pg_dump", "-s", "--no-owner", "--no-acl", db_->url()});
    EXPECT_TRUE(r && r->exit_status == 0) << (r ? r->output : r.error().message());
    if (!r) return "";
    // Newer pg_dump versions write a random key into these two lines.
    std::string out;
    for (const auto& line : Split(r->output, "\n")) {
      if (line.starts_with("\\restrict") || line.starts_with("\\unrestrict")) continue;
      out += line;
      out += '\n';
    }
    return out;
  }
  // Counts lines, not occurrences: a line that contains the text twice adds one. The text may
  // match anywhere in the line, so an event name, a field value or an index name all work.
  int LinesWith(std::string_view event) {
    int n = 0;
    for (const auto& l : sink_.Lines()) n += l.find(event) != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order, so the logger goes before the sink it points to, and
  // the fixture's hold on the pool is released before the database object.
  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<PgPool> pool_;
  core::MemorySink sink_;
  std::unique_ptr<core::Logger> logger_;
};

TEST_F(SchemaTest, NewDatabaseGetsEveryObject) {
  Start();
  // The backslash makes the underscore literal, since a bare one in LIKE matches any character.
  // The excluded name has the table_column_seq form that PostgreSQL gives the sequence of a serial
  // column, so it is kept out of the count of 20.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_class WHERE relkind = 'S' AND relname LIKE 'coordinator\\_%' AND relname <> 'coordinator_snapshots_id_seq'"), "20");
  const char* tables[] = {"nodes", "node_endpoints", "teams", "group_peers", "update_groups",
                          "update_group_peers", "rollouts", "rollout_events", "acls", "firewall_rules",
                          "users", "roles", "permissions", "role_permissions", "user_roles",
                          "team_members", "coordinator_sessions", "relays", "relay_tokens",
                          "relay_agents", "relay_commands", "relay_pending_deletes",
                          "relay_peer_activity", "services", "service_access", "service_path_rules",
                          "ingress_protection_state", "ingress_runtime_event_state", "domains",
                          "certificates", "dns_zones", "dns_records", "dns_forwarders",
                          "dns_tombstones", "dns_meta", "setup_keys", "api_tokens", "events",
                          "coordinator_snapshots", "auth_keys", "pending_installs",
                          "mesh_incidents_mirror", "waf_rules", "waf_blocks", "asn_reputation",
                          "waf_audit_events"};
  for (const char* t : tables) {
    EXPECT_EQ(Value("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = $1", {t}), "1") << t;
  }
  EXPECT_EQ(Value("SELECT string_agg(viewname, ',' ORDER BY viewname) FROM pg_views WHERE schemaname = 'public'"),
            "acl_rules,audit_events,groups");
  // Column order of a table that upgrades extend.
  EXPECT_EQ(Value("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                  "WHERE table_name = 'coordinator_sessions'"),
            "user_id,token_hash,scopes,created_at,expires_at,last_seen_at,revoked_at,client_ip,user_agent,"
            "login_method,csrf_token");
  // All 45 secondary indexes, valid.
  int found = 0;
  // Splits the text the same way CreatePostgresIndexes does, so a semicolon inside a statement
  // would break both.
  for (const auto& piece : Split(PostgresIndexStatements(), ";")) {
    std::string stmt(TrimSpace(piece));
    if (stmt.empty()) continue;
    // The 7 is the length of "EXISTS " with its space: "... IF NOT EXISTS idx_a ON t" gives idx_a.
    size_t p = stmt.find("EXISTS ") + 7;
    std::string name = stmt.substr(p, stmt.find(' ', p) - p);
    // Being present is not enough, because a failed concurrent build leaves an index of the right
    // name that is marked invalid.
    EXPECT_EQ(Value("SELECT count(*) FROM pg_class c JOIN pg_index i ON i.indexrelid = c.oid "
                    "WHERE c.relname = $1 AND i.indisvalid",
                    {name}),
              "1")
        << name;
    found++;
  }
  // The loop checks only the statements it finds, so a section missing from the text would go
  // unnoticed without this total. Adding or removing an index means changing the number.
  EXPECT_EQ(found, 45);
  EXPECT_EQ(LinesWith("postgres_index_statement_failed"), 0);
  // Looks at the whole current schema, so it would also show an invalid index whose name is not in
  // the list.
  auto invalid = InvalidPostgresIndexes(pool_.get(), kBg);
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(invalid->empty());
}

TEST_F(SchemaTest, SecondStartChangesNothing) {
  Start();
  std::string first = DumpSchema();
  // A dump that could not be run gives an empty text, and two of those would compare as equal.
  ASSERT_FALSE(first.empty());
  // Drops the first start's lines so that the counts below belong to the second start alone.
  sink_.Clear();
  Start();
  EXPECT_EQ(DumpSchema(), first);
  EXPECT_EQ(LinesWith("postgres_index_statement_failed"), 0);
  EXPECT_EQ(LinesWith("postgres_index_creation_completed"), 1);
  // Seeding again must not add a second copy of the rules.
  EXPECT_EQ(Value("SELECT count(*) FROM waf_rules"), "6");
}

TEST_F(SchemaTest, UpgradesAnEarlierLayoutKeepingRows) {
  // The rows are picked so that each upgrade rule has cases on both sides. local_forward appears
  // as true, false and NULL. Of the relays, the first has both a "local-" name and the region
  // local, while the other two have just one of these.
  Exec(R"SQL(
    CREATE SEQUENCE coordinator_resource_seq START 1;
    SELECT setval('coordinator_resource_seq', 41);
    CREATE TABLE nodes (id TEXT PRIMARY KEY, name TEXT NOT NULL, mesh_ip TEXT NOT NULL UNIQUE,
      dns_name TEXT NOT NULL UNIQUE, registered_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
      last_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(), e2e_public_key TEXT, kind TEXT NOT NULL DEFAULT 'peer',
      is_exit_node BOOLEAN NOT NULL DEFAULT false, can_be_exit_node BOOLEAN NOT NULL DEFAULT false,
      selected_exit_node_id TEXT, os TEXT, env TEXT, active BOOLEAN NOT NULL DEFAULT true);
    INSERT INTO nodes (id, name, mesh_ip, dns_name) VALUES ('node-1', 'a', '100.64.0.1', 'a.velnor.mesh');
    CREATE TABLE resources (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
      path TEXT NOT NULL DEFAULT '/', target_peer_id TEXT, local_forward BOOLEAN DEFAULT false,
      enabled BOOLEAN NOT NULL DEFAULT true, status TEXT NOT NULL DEFAULT 'unknown',
      created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW());
    INSERT INTO resources (id, name, type, local_forward) VALUES
      ('resource-1', 'one', 'http', true), ('resource-2', 'two', 'tcp', false), ('resource-3', 'three', 'udp', NULL);
    CREATE TABLE resource_access (resource_id TEXT NOT NULL REFERENCES resources(id) ON DELETE CASCADE,
      user_id TEXT, team_id TEXT);
    INSERT INTO resource_access VALUES ('resource-1', 'user-1', NULL);
    CREATE TABLE resource_path_rules (id TEXT PRIMARY KEY, resource_id TEXT NOT NULL, path TEXT NOT NULL);
    INSERT INTO resource_path_rules VALUES ('pathrule-1', 'resource-1', '/admin');
    CREATE TABLE relays (id TEXT PRIMARY KEY, name TEXT NOT NULL, public_addr TEXT NOT NULL, region TEXT,
      last_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(), connections INTEGER NOT NULL DEFAULT 0,
      max_connections INTEGER NOT NULL DEFAULT 1000, datagrams_per_second INTEGER NOT NULL DEFAULT 0,
      healthy BOOLEAN NOT NULL DEFAULT true, version TEXT,
      created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW());
    INSERT INTO relays (id, name, public_addr, region, datagrams_per_second) VALUES
      ('relay-1', 'local-abc', 'r1:7000', 'local', 12),
      ('relay-2', 'local-eu', 'r2:7000', 'eu', 0),
      ('relay-3', 'edge', 'r3:7000', 'local', 0);
    CREATE TABLE api_tokens (id TEXT PRIMARY KEY, name TEXT NOT NULL, secret_hash TEXT NOT NULL UNIQUE,
      scopes TEXT, expires_at TIMESTAMPTZ NOT NULL, revoked BOOLEAN NOT NULL DEFAULT false,
      revoked_at TIMESTAMPTZ, created_by TEXT, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
      updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), last_used_at TIMESTAMPTZ);
    INSERT INTO api_tokens (id, name, secret_hash, expires_at) VALUES ('apitoken-1', 't', 'h', NOW());
  )SQL");
  Start();

  EXPECT_EQ(Value("SELECT count(*) FROM pg_tables WHERE tablename IN ('resources', 'resource_access', 'resource_path_rules')"), "0");
  // The old sequence stood at 41, so 42 shows that it was renamed with its position kept; a newly
  // created one would start over and could hand out ids already in use.
  EXPECT_EQ(Value("SELECT nextval('coordinator_service_seq')"), "42");
  // The boolean became text: true turns into "localhost", false and NULL into the empty text. A
  // NULL left behind would make its whole concatenation NULL, and string_agg would drop that row
  // from the list.
  EXPECT_EQ(Value("SELECT string_agg(id || '=' || local_forward, ',' ORDER BY id) FROM services"),
            "resource-1=localhost,resource-2=,resource-3=");
  EXPECT_EQ(Value("SELECT column_default FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'local_forward'"),
            "''::text");
  // The old table had neither column, so the upgrade must also give existing rows a value.
  EXPECT_EQ(Value("SELECT count(*) FROM services WHERE allowed_methods IS NULL OR country_denylist IS NULL"), "0");
  EXPECT_EQ(Value("SELECT allowed_methods FROM services WHERE id = 'resource-2'"), "");
  // The column is renamed but the ids inside keep their old "resource-" prefix, so references
  // between the tables still match.
  EXPECT_EQ(Value("SELECT service_id FROM service_access"), "resource-1");
  EXPECT_EQ(Value("SELECT service_id || path FROM service_path_rules"), "resource-1/admin");
  // Only relay-1 meets both conditions and becomes the system relay; its rate of 12 also survives
  // the column's rename. Booleans print as true and false here because concatenation casts them to
  // text, unlike the "t" of a plain boolean column.
  EXPECT_EQ(Value("SELECT string_agg(id || ':' || name || ':' || region || ':' || is_system || ':' || datagrams_ps, ',' ORDER BY id) FROM relays"),
            "relay-1:system relay:system:true:12,relay-2:local-eu:eu:false:0,relay-3:edge:local:false:0");
  EXPECT_EQ(Value("SELECT mint_rotation_seq FROM api_tokens"), "0");
  // The node was inserted before these columns existed, so the values are the defaults given to
  // old rows.
  EXPECT_EQ(Value("SELECT auto_update_window || '|' || exposure_mode FROM nodes"), "02:00-04:00|normal");

  // The upgraded database is as stable as a new one.
  std::string first = DumpSchema();
  Start();
  EXPECT_EQ(DumpSchema(), first);
}

// With both tables present a rename would collide with the existing services table. The script
// must still succeed and leave the old table and its row in place.
TEST_F(SchemaTest, RenameWaitsWhenBothNamesExist) {
  Exec("CREATE TABLE resources (id TEXT PRIMARY KEY, keep TEXT); INSERT INTO resources VALUES ('r', 'x');");
  Exec("CREATE TABLE services (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL)");
  ASSERT_TRUE(InitPostgresSchema(pool_.get(), logger_.get()));
  EXPECT_EQ(Value("SELECT keep FROM resources"), "x");
}

TEST_F(SchemaTest, FailingLastStatementLeavesDatabaseAsBefore) {
  // A view in the place of the last table makes the script's last index
  // statement fail.
  Exec("CREATE VIEW mesh_incidents_mirror AS SELECT 'x'::text AS peer_id, now() AS updated_at");
  core::MemorySink sink;
  // A null logger is allowed, and the failure still comes back through the status.
  auto st = InitPostgresSchema(pool_.get(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to initialize PostgreSQL core schema: ")) << st.error().message();
  // These objects would be created before the failing statement, so their absence shows that the
  // whole script was rolled back.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_class WHERE relname IN ('nodes', 'coordinator_node_seq', 'users')"), "0");
}

TEST_F(SchemaTest, WithoutPoolEverythingIsSkipped) {
  EXPECT_TRUE(InitPostgresSchema(nullptr, logger_.get()));
  EXPECT_TRUE(CreatePostgresIndexes(nullptr, logger_.get()));
  EXPECT_TRUE(InitWAFSchema(nullptr, logger_.get()));
  // The quotes are part of the search, so the event name has to appear as a complete quoted string
  // in the line.
  EXPECT_EQ(LinesWith("\"postgres_schema_skipped\""), 1);
  EXPECT_EQ(LinesWith("\"postgres_indexes_skipped\""), 1);
  EXPECT_EQ(LinesWith("\"waf_schema_skipped\""), 1);
  // One line for each of the three skipped steps, all giving the same reason.
  EXPECT_EQ(LinesWith("postgresql_not_configured"), 3);
}

// Two nodes share one IPv6 address, so the unique index cannot be built at first. The test then
// goes through both ways an invalid index is handled: dropped right after its own failed build,
// and found and rebuilt by a later run.
TEST_F(SchemaTest, FailedUniqueIndexIsReportedAndBuiltOnceDataAllows) {
  ASSERT_TRUE(InitPostgresSchema(pool_.get(), logger_.get()));
  Exec("INSERT INTO nodes (id, name, mesh_ip, mesh_ipv6, dns_name) VALUES "
       "('node-1', 'a', '100.64.0.1', 'fd76:656c:6e6f::9', 'a'), ('node-2', 'b', '100.64.0.2', 'fd76:656c:6e6f::9', 'b')");
  // Succeeds even though one statement fails, which is why the log is checked next.
  ASSERT_TRUE(CreatePostgresIndexes(pool_.get(), logger_.get()));
  EXPECT_EQ(LinesWith("postgres_index_statement_failed"), 1);
  // The name shows up in the failure line alone; a second line would mean the run had also taken
  // the index for a leftover to rebuild.
  EXPECT_EQ(LinesWith("uq_nodes_mesh_ipv6"), 1);
  // No half-built index is left behind to be skipped forever.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_class WHERE relname = 'uq_nodes_mesh_ipv6'"), "0");
  // Another index of the list exists, so the failure did not stop the run.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_class WHERE relname = 'idx_dns_forwarders_enabled'"), "1");

  // An invalid index left by an interrupted earlier build is rebuilt.
  auto bad = pool_->ExecScript(kBg, "CREATE UNIQUE INDEX CONCURRENTLY uq_nodes_mesh_ipv6 ON nodes (mesh_ipv6) "
                                    "WHERE mesh_ipv6 IS NOT NULL AND mesh_ipv6 <> ''");
  // The duplicate addresses are still there, so this build fails too. Being sent directly, it gets
  // none of the cleanup in CreatePostgresIndexes and leaves the invalid index behind.
  ASSERT_FALSE(bad);
  auto invalid = InvalidPostgresIndexes(pool_.get(), kBg);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(*invalid, std::vector<std::string>{"uq_nodes_mesh_ipv6"});
  // Removes the duplicate so that the next build can succeed. Without the drop before it, IF NOT
  // EXISTS would find the invalid index by name and skip the build.
  Exec("UPDATE nodes SET mesh_ipv6 = 'fd76:656c:6e6f::2' WHERE id = 'node-2'");
  sink_.Clear();
  ASSERT_TRUE(CreatePostgresIndexes(pool_.get(), logger_.get()));
  EXPECT_EQ(LinesWith("postgres_index_invalid_rebuilt"), 1);
  EXPECT_EQ(LinesWith("postgres_index_statement_failed"), 0);
  EXPECT_EQ(Value("SELECT i.indisvalid FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relname = 'uq_nodes_mesh_ipv6'"), "t");
}

TEST_F(SchemaTest, WafSeedsAnnotatedSyntheticRulesOnce) {
  Start();
  // Sorting by signature_id fixes the row order that the summary list below relies on. The column
  // positions in this query are the numbers passed to Text(), so a new column belongs at the end.
  auto r = pool_->Exec(kBg,
                       "SELECT name, category, severity, action, array_to_string(fields, ','), pattern, priority, mode, "
                       "definition_json IS NULL, expression, enabled, source, managed, editable, enabled_by_default, "
                       "bundle_id, bundle_version, description FROM waf_rules ORDER BY signature_id");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Rows(), 6);
  std::vector<std::string> summary;
  for (auto row : *r) {
    // Gathers the columns that differ between rules into one line per rule; the rest are compared
    // in place because all six rules share them.
    summary.push_back(fmt::format("{} {} {} {} {}", row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4)));
    EXPECT_EQ(row.Text(5), "");
    EXPECT_EQ(row.Text(6), "1000");
    EXPECT_EQ(row.Text(7), "active");
    EXPECT_EQ(row.Text(8), "t");
    EXPECT_EQ(row.Text(9), "");
    EXPECT_EQ(row.Text(10), "t");
    EXPECT_EQ(row.Text(11), "baseline");
    // Seeded as managed and fixed; later starts recompute from the source.
    EXPECT_EQ(row.Text(12), "t");
    EXPECT_EQ(row.Text(13), "f");
    EXPECT_EQ(row.Text(14), "t");
    EXPECT_EQ(row.Text(15), "velnor-baseline-synthetic");
    EXPECT_EQ(row.Text(16), "1");
    std::string desc(row.Text(17));
    // Equal first and last positions mean the phrase does not occur twice.
    EXPECT_EQ(desc.find(" Code path: internal/waf/"), desc.rfind(" Code path: internal/waf/")) << desc;
    EXPECT_TRUE(desc.ends_with(".cc.")) << desc;
    // A description that already ended in a full stop must not get a second one before the added
    // sentence.
    EXPECT_EQ(desc.find(".. Code"), std::string::npos) << desc;
  }
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "BOLA-CrossTenant auth 8 log url,headers",
                         "WAF-Log-Brute-Force auth 5 log url,headers",
                         "WAF-Log-Credential-Stuffing auth 6 log url,headers",
                         "MgmtVHostAllowlist auth 7 block headers",
                         "SessionAnomaly auth 5 log headers",
                         "WAF-Log-SessionEnumeration auth 5 log url,headers",
                     }));
  EXPECT_EQ(Value("SELECT description FROM waf_rules WHERE signature_id = 'velnor.auth.bola_cross_tenant'"),
            std::string(BolaCrossTenantDescription()));

  // An operator's edits survive a restart; a changed cross-tenant text heals.
  Exec("UPDATE waf_rules SET enabled = false WHERE name = 'SessionAnomaly';"
       "UPDATE waf_rules SET description = 'edited' WHERE name = 'BOLA-CrossTenant'");
  Start();
  // The edited rows are still recognised as the seeded ones, so none is inserted again.
  EXPECT_EQ(Value("SELECT count(*) FROM waf_rules"), "6");
  EXPECT_EQ(Value("SELECT enabled FROM waf_rules WHERE name = 'SessionAnomaly'"), "f");
  // The second start derives both flags from the source, and "baseline" does not count as
  // "system", so all six rules change from managed and fixed to unmanaged and editable.
  EXPECT_EQ(Value("SELECT count(*) FROM waf_rules WHERE NOT managed AND editable"), "6");
  EXPECT_EQ(Value("SELECT description FROM waf_rules WHERE name = 'BOLA-CrossTenant'"),
            std::string(BolaCrossTenantDescription()));
}

// Starts from a rule table without the newer columns and with three kinds of source: manual,
// system and NULL. The upgrade has to fill the new columns from what the old rows hold, and
// connect old blocks to rules by name.
TEST_F(SchemaTest, WafUpgradesAnOlderRuleTableAndBlocks) {
  Exec(R"SQL(
    CREATE TABLE waf_rules (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), name VARCHAR(255) NOT NULL,
      description TEXT, pattern TEXT NOT NULL, category VARCHAR(50) NOT NULL, severity INTEGER NOT NULL DEFAULT 5,
      enabled BOOLEAN NOT NULL DEFAULT true, source VARCHAR(50),
      created_at TIMESTAMP NOT NULL DEFAULT NOW(), updated_at TIMESTAMP NOT NULL DEFAULT NOW());
    INSERT INTO waf_rules (name, pattern, category, enabled, source) VALUES
      ('manual-off', 'x', 'sqli', false, 'manual'), ('sys', 'y', 'xss', true, 'system'), ('none', 'z', 'xss', true, NULL);
    CREATE TABLE waf_blocks (id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
      rule_id UUID REFERENCES waf_rules(id) ON DELETE SET NULL, client_ip INET NOT NULL, asn INTEGER,
      isp VARCHAR(255), country VARCHAR(2), request_uri TEXT NOT NULL, request_method VARCHAR(10) NOT NULL,
      user_agent TEXT, matched_pattern TEXT, blocked_at TIMESTAMP NOT NULL DEFAULT NOW());
    INSERT INTO waf_blocks (client_ip, request_uri, request_method, matched_pattern) VALUES
      ('10.0.0.1', '/', 'GET', 'SessionAnomaly'), ('10.0.0.2', '/', 'GET', 'nothing-by-that-name');
  )SQL");
  ASSERT_TRUE(InitWAFSchema(pool_.get(), logger_.get()));
  // The wanted text is the seven columns run together: custom, false, true, block, 1000, disabled,
  // false. The rule was switched off, so its mode becomes disabled. A NULL in any of the columns
  // would turn the whole value into "<null>".
  EXPECT_EQ(Value("SELECT source || managed || editable || action || priority || mode || enabled_by_default "
                  "FROM waf_rules WHERE name = 'manual-off'"),
            "customfalsetrueblock1000disabledfalse");
  EXPECT_EQ(Value("SELECT source || managed || editable || mode FROM waf_rules WHERE name = 'sys'"),
            "systemtruefalseactive");
  EXPECT_EQ(Value("SELECT source FROM waf_rules WHERE name = 'none'"), "custom");
  // NOT NULL can be set only once the old rows have a mode, so the filling has to come first.
  EXPECT_EQ(Value("SELECT is_nullable FROM information_schema.columns WHERE table_name = 'waf_rules' AND column_name = 'mode'"), "NO");
  EXPECT_EQ(Value("SELECT count(*) FROM pg_class WHERE relname IN ('uq_waf_rules_signature_id', 'idx_waf_rules_bundle', 'idx_waf_blocks_active_bans')"), "3");
  // The old table had no rule called SessionAnomaly, so the block can be linked only after the
  // seeding in the same call has added it.
  EXPECT_EQ(Value("SELECT (b.rule_id = r.id)::text FROM waf_blocks b, waf_rules r "
                  "WHERE b.client_ip = '10.0.0.1' AND r.name = 'SessionAnomaly'"),
            "true");
  // A block whose matched pattern names no rule stays unlinked, and the upgrade does not fail over
  // it.
  EXPECT_EQ(Value("SELECT rule_id FROM waf_blocks WHERE client_ip = '10.0.0.2'"), "<null>");

  // Stateful detectors only log; another action an operator chose stays.
  Exec("INSERT INTO waf_rules (name, pattern, category, action, signature_id) VALUES "
       "('probe', 'p', 'api', 'block', 'velnor.graphql.probe'), "
       "('assign', 'p', 'api', 'challenge', 'velnor.api.mass_assignment')");
  // The two rules could not be part of the old data because signature_id is a column the first
  // call adds; this second call is the one that corrects the action.
  ASSERT_TRUE(InitWAFSchema(pool_.get(), logger_.get()));
  EXPECT_EQ(Value("SELECT action FROM waf_rules WHERE name = 'probe'"), "log");
  EXPECT_EQ(Value("SELECT action FROM waf_rules WHERE name = 'assign'"), "challenge");
}

// Each stage adds its own prefix to the error, so the message tells whether the schema or the rule
// installer failed. The DROP TABLE in between works because the first call had created the tables
// before its installer failed.
TEST_F(SchemaTest, WafFailuresAreWrapped) {
  auto bundle_fails = MigrateWAF(pool_.get(), nullptr, [] { return Status(Fail("bundle broke")); });
  ASSERT_FALSE(bundle_fails);
  EXPECT_EQ(bundle_fails.error().message(), "failed to insert default WAF rules: bundle broke");
  Exec("DROP TABLE waf_audit_events; CREATE VIEW waf_audit_events AS SELECT now() AS event_at");
  // The installer may be null here, since the error arises in the schema stage.
  auto st = MigrateWAF(pool_.get(), nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to initialize WAF schema: failed to upgrade WAF schema: "))
      << st.error().message();
}

TEST_F(SchemaTest, PreparesTheHotLookups) {
  Start();
  PgPreparedStatements stmts;
  ASSERT_TRUE(PreparePgStatements(*pool_, stmts));
  EXPECT_TRUE(stmts.get_node.valid() && stmts.get_service.valid() && stmts.list_acls.valid());
  EXPECT_TRUE(stmts.update_heartbeat.valid());
  // The call takes both the slot and its SQL text, so the query can still run when the slot cannot
  // be used.
  auto r = ExecSlot(*pool_, kBg, stmts.get_node, GetNodeSQL(), {"node-404"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rows(), 0);
  // The column count is known even for an empty result, so this checks the width of the node query
  // without needing a row.
  EXPECT_EQ(r->Columns(), 28);
  ClosePgStatements(stmts);
  // Closed in place (a query racing the close still reads the slot).
  EXPECT_TRUE(stmts.get_node.valid() && stmts.get_node.closed());
  // A closed slot sends the text unprepared.
  EXPECT_TRUE(ExecSlot(*pool_, kBg, stmts.get_node, GetNodeSQL(), {"node-404"}));

  // CASCADE also removes what depends on the table, such as views and foreign keys, so that the
  // drop itself cannot be refused.
  Exec("DROP TABLE users CASCADE");
  PgPreparedStatements partial;
  auto st = PreparePgStatements(*pool_, partial);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to prepare GetUser: ")) << st.error().message();
  // Preparation stops at the first failure: the slot filled before GetUser stays usable, while
  // get_user and the later get_service remain unset.
  EXPECT_TRUE(partial.get_firewall_rule.valid());
  EXPECT_FALSE(partial.get_user.valid());
  EXPECT_FALSE(partial.get_service.valid());
}

}  // namespace
}  // namespace velnor::store
