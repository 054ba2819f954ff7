/*
 * Exercises the row mapping in two layers. The plain tests call the conversions directly or feed
 * scanners a ValuesRow, an in-memory row, so they need no database. The RowMappingPgTest cases
 * create the real tables, insert what a builder returns under its column list, look at the stored
 * text with Value, then read the row through Select and a scanner. Entities without a builder are
 * inserted by hand-written SQL, which also brings the table defaults into the check. A column
 * list, builder and scanner that disagree in order or type show up as a failed insert, a failed
 * scan or a changed field.
 */
#include "store/row_mapping.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/pg_test_util.h"
#include "store/postgres_schema.h"
#include "store/waf_tables.h"

namespace velnor::store {
namespace {

// Default context shared by the statements that the PostgreSQL tests run.
const Context kBg;

// A row of typed values, as the side store hands them out.
class ValuesRow : public RowSource {
 public:
  // Takes the values by copy and moves them in, so a test can pass its own SqlArgs and keep it.
  explicit ValuesRow(SqlArgs cols) : cols_(std::move(cols)) {}
  // Destinations are matched to values by position, so a test must list its values in the order of
  // the entity's column list.
  Status Scan(std::span<const SqlDest> dests) override { return ScanValues(cols_, dests); }

 private:
  SqlArgs cols_;
};

TEST(RowMappingTest, MeshAddressSequences) {
  struct Case {
    int64_t n;
    std::string ip;
  };
  for (const Case& c : {Case{1, "100.64.0.1"}, Case{65536, "100.65.0.0"}, Case{4194302, "100.127.255.254"},
                        Case{0, ""}, Case{4194303, ""}, Case{-5, ""}}) {
    EXPECT_EQ(IPFromSequence(c.n), c.ip) << c.n;
  }
  struct Back {
    std::string ip;
    int64_t n;
  };
  for (const Back& c : {Back{"100.64.0.1", 1}, Back{"100.064.0.1", 1}, Back{"100.65.0.0", 65536},
                        Back{"100.127.255.255", 0}, Back{"100.128.0.1", 0}, Back{"10.64.0.1", 0},
                        Back{" 100.64.0.1", 0}, Back{"100.64.0", 0}, Back{"100.64.0.256", 0},
                        Back{"100.64.0.0", 0}, Back{"100.64.x.1", 0}, Back{"100.64.0.1.", 0},
                        Back{"100.64..1", 0}, Back{".100.64.0.1", 0}, Back{"100.64.0.1.5", 0},
                        Back{"100.+64.0.1", 1}, Back{"", 0}}) {
    EXPECT_EQ(SequenceFromIP(c.ip), c.n) << c.ip;
  }
}

// The result depends on the order of the tests: a wildcard scope is accepted first, then a
// required supervisor refuses everything else, and only then do admin and exact matches count.
TEST(RowMappingTest, ScopeTest) {
  using S = std::vector<std::string>;
  struct Case {
    S token, required;
    bool allowed;
  };
  // In the last row the token does hold "read", yet the answer is no because "supervisor" is also
  // required. The row before it fails on case alone, and "read " fails on its trailing space,
  // since scopes are compared untrimmed.
  const Case cases[] = {
      {{}, {}, true},
      {{"admin"}, {"nodes:write"}, true},
      {{"admin"}, {"supervisor"}, false},
      {{"*"}, {"supervisor"}, true},
      {{"all"}, {" supervisor "}, true},
      {{"read"}, {"read "}, false},
      {{"read"}, {"write", "read"}, true},
      {{"Read"}, {"read"}, false},
      {{"read"}, {"read", "supervisor"}, false},
  };
  for (const auto& c : cases) {
    // The emptiness checks keep the message from indexing an empty list, as in the first row.
    EXPECT_EQ(ScopesAllow(c.token, c.required), c.allowed)
        << (c.token.empty() ? "" : c.token[0]) << " vs " << (c.required.empty() ? "" : c.required[0]);
  }
}

TEST(RowMappingTest, EmailAndSetClauses) {
  // The capital É shows that lower-casing covers more than ASCII, and the trailing newline that
  // trimming covers more than spaces.
  EXPECT_EQ(NormalizeEmail("  Ann.ÉLOISE@Example.COM \n"), "ann.éloise@example.com");
  // The skipped id uses up no number: name, the first kept column, gets $2, the number passed as
  // first.
  EXPECT_EQ(BuildUpdateSet("id, name, description", 2, {"id"}), "name = $2, description = $3");
  // With two of three columns skipped, no separator may remain before or after the single
  // assignment.
  EXPECT_EQ(BuildExcludedUpdateSet("id, email, created_at", {"id", "created_at"}), "email = EXCLUDED.email");
  // Numbering grows only for kept columns.
  EXPECT_EQ(BuildUpdateSet("a,b , c", 5, {"b"}), "a = $5, c = $6");
}

TEST(RowMappingTest, EventRowFromTheSideStore) {
  // Values stand in the order of kEventColumns: id, timestamp, action, actor, target, target_type,
  // details. The id is an integer and the timestamp a text, which the scanner has to turn into
  // evt-42 and a UTC instant.
  ValuesRow row({int64_t{42}, "2024-05-01 13:45:00", "relay.registered", "user-1", "relay-9", "relay",
                 "{\"severity\":\"warning\",\"detail\":\"x\"}"});
  auto e = ScanEvent(row);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->id, "evt-42");
  EXPECT_EQ(e->timestamp, Time::Date(2024, 5, 1, 13, 45));
  EXPECT_EQ(e->type, "relay.registered");
  EXPECT_EQ(e->actor, "user-1");
  EXPECT_EQ(e->resource, "relay-9");
  EXPECT_EQ(e->severity, "warning");
  EXPECT_EQ(e->detail, "x");
  // The details object has no route, and a missing key leaves the field empty.
  EXPECT_EQ(e->route, "");

  // The number in severity does not fit a text field, and the whole details object is then
  // dropped: detail comes back empty although its own value is a valid string. The fraction .25
  // becomes 250000000 nanoseconds.
  ValuesRow numeric({int64_t{1}, "2024-05-01 13:45:00.25", "a", "b", "c", "d", "{\"severity\":3,\"detail\":\"x\"}"});
  auto n = ScanEvent(numeric);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->severity, "");
  EXPECT_EQ(n->detail, "");
  EXPECT_EQ(n->timestamp, Time::Date(2024, 5, 1, 13, 45, 0, 250000000));

  // The T and Z form is not the side store's time format, so it reads as the zero instant without
  // failing the scan. The NULL in details is tolerated as well, unlike a NULL in a plain text
  // column.
  ValuesRow odd({int64_t{2}, "2024-05-01T13:45:00Z", "a", "b", "c", "d", SqlValue()});
  auto o = ScanEvent(odd);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->timestamp.IsZero());
}

// A service's JSON columns keep a never-set value (null) apart from a set
// empty one ([] or {}), whichever form the column holds.
TEST(RowMappingTest, ServiceJSONColumnsKeepNullAndEmptyApart) {
  // Starts from a record with nothing but an id, so the builder supplies valid values for the 34
  // columns that the cases leave alone.
  types::ServiceRecord s;
  s.id = "resource-1";
  SqlArgs cols = ServiceRecordInsertArgs(s);
  // Must stop the test on a mismatch, because the cases write to fixed positions up to 43.
  ASSERT_EQ(cols.size(), 44u);
  // column is the zero-based position in kServiceColumns, text the stored JSON, is_null reads the
  // matching field, and size is the expected number of elements.
  struct Case {
    size_t column;
    const char* text;
    std::function<bool(const types::ServiceRecord&)> is_null;
    size_t size;
  };
  // Each position must belong to the field its lambda reads, for example 25 to
  // set_request_headers. The last row pads [] with spaces, which must still count as a set, empty
  // list.
  const Case cases[] = {
      {16, "null", [](const auto& r) { return r.allowed_user_ids.IsNull(); }, 0},
      {17, "[]", [](const auto& r) { return r.allowed_team_ids.IsNull(); }, 0},
      {19, "null", [](const auto& r) { return r.backends.IsNull(); }, 0},
      {25, "{}", [](const auto& r) { return r.set_request_headers.IsNull(); }, 0},
      {26, "null", [](const auto& r) { return r.set_response_headers.IsNull(); }, 0},
      {27, "[\"X-A\",\"X-B\"]", [](const auto& r) { return r.clear_response_headers.IsNull(); }, 2},
      {36, "[]", [](const auto& r) { return r.allowed_methods.IsNull(); }, 0},
      {37, "null", [](const auto& r) { return r.allowed_content_types.IsNull(); }, 0},
      {42, "[\"DE\"]", [](const auto& r) { return r.country_allowlist.IsNull(); }, 1},
      {43, " [] ", [](const auto& r) { return r.country_denylist.IsNull(); }, 0},
  };
  for (const Case& c : cases) cols[c.column] = SqlValue(c.text);
  ValuesRow row(cols);
  auto back = ScanServiceRecord(row);
  ASSERT_TRUE(back) << back.error().message();
  // Only positions 27 and 42 hold elements in the table above, two and one, so only these are
  // measured; the other rows expect 0.
  auto size = [&](size_t column) -> size_t {
    switch (column) {
      case 27: return back->clear_response_headers.size();
      case 42: return back->country_allowlist.size();
      default: return 0;
    }
  };
  for (const Case& c : cases) {
    // The expectation comes from the stored text itself: exactly "null" must read back as null,
    // any other text as set.
    EXPECT_EQ(c.is_null(*back), std::string_view(c.text) == "null") << c.column << " " << c.text;
    EXPECT_EQ(size(c.column), c.size) << c.column;
  }
}

// The seven values match the length of kTeamColumns, and position 1 is name, a plain text column.
TEST(RowMappingTest, NullInPlainColumnFailsTheScan) {
  SqlArgs cols(7, SqlValue("x"));
  cols[1] = SqlValue();
  ValuesRow row(cols);
  auto t = ScanTeam(row);
  ASSERT_FALSE(t);
  // The message is checked too, because "x" is no valid instant either; the failure has to come
  // from the NULL.
  EXPECT_NE(t.error().message().find("converting NULL to string is unsupported"), std::string::npos);
}

// Builders and scanners against the real tables: every column list must fit
// its table's types and read back what was written.
class RowMappingPgTest : public ::testing::Test {
 protected:
  // The order matters: the database must be up before a pool is taken from it, and both schemas
  // need the pool. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    db_ = std::make_unique<testing::TestDatabase>();
    ASSERT_TRUE(db_->ok());
    pool_ = db_->Pool();
    ASSERT_TRUE(InitPostgresSchema(pool_.get(), nullptr));
    ASSERT_TRUE(InitWAFSchema(pool_.get(), nullptr));
  }
  // GoogleTest calls this even after SetUp failed, when pool_ may still be null.
  void TearDown() override {
    if (pool_) pool_->Close().IgnoreError("test cleanup");
  }
  // Numbers start at 1, as PostgreSQL parameters do: 3 gives "$1, $2, $3" and 0 an empty string.
  static std::string Placeholders(size_t n) {
    std::string s;
    for (size_t i = 1; i <= n; i++) s += (i > 1 ? ", $" : "$") + std::to_string(i);
    return s;
  }
  // The placeholders are counted from args, not from cols, so a builder that returns more or fewer
  // values than its column list has names is refused by the server. Table and column names are
  // pasted into the text, while values are bound. The ASSERT leaves only this helper; the calling
  // test goes on.
  void Insert(std::string_view table, std::string_view cols, const SqlArgs& args) {
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, Placeholders(args.size()));
    auto r = pool_->Exec(kBg, sql, args);
    ASSERT_TRUE(r) << table << ": " << r.error().message();
  }
  // The result is kept in last_ instead of a local, so the returned row is not taken from an
  // object that ends with this call. The next Select replaces it, so scan a row before selecting
  // another.
  PgResult::Row Select(std::string_view table, std::string_view cols, std::string_view id) {
    auto r = pool_->Exec(kBg, fmt::format("SELECT {} FROM {} WHERE id = $1", cols, table), {id});
    // EXPECT is used because ASSERT returns without a value, which a function returning a row does
    // not allow.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    last_ = r ? *r : PgResult();
    EXPECT_EQ(last_.Rows(), 1);
    return last_.At(0);
  }
  std::string Value(std::string_view sql) {
    auto r = pool_->Exec(kBg, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    if (!r || r->Rows() == 0) return "<none>";
    return r->IsNull(0, 0) ? "<null>" : std::string(r->Text(0, 0));
  }

  // Declared before pool_ so that it is destroyed after it, as members go in reverse order.
  std::unique_ptr<testing::TestDatabase> db_;
  std::shared_ptr<PgPool> pool_;
  PgResult last_;
};

TEST_F(RowMappingPgTest, NodeRoundTripAndItsRules) {
  types::Node n;
  n.id = "node-1";
  n.name = "alpha";
  n.mesh_ip = "100.64.0.1";
  n.dns_name = "alpha.velnor.mesh";
  n.registered_at = Time::Date(2024, 1, 2, 3, 4, 5);
  // The last argument is in nanoseconds. 123000 is 123 microseconds, which a PostgreSQL timestamp
  // holds exactly, so the equality check below can succeed; finer digits would be lost.
  n.last_seen = Time::Date(2024, 1, 2, 3, 5, 0, 123000);
  n.kind = "peer";
  n.exposure_mode = "mesh_only";
  n.os = "linux";
  // Three spaces check that a blank reference is stored as NULL and not as text.
  n.current_rollout_id = "   ";
  n.auto_update_window = "";
  SqlArgs args = NodeInsertArgs(n);
  ASSERT_EQ(args.size(), 28u);
  Insert("nodes", kNodeColumns, args);
  EXPECT_EQ(Value("SELECT mesh_ipv6 FROM nodes"), "fd76:656c:6e6f::1");
  // The builder rewrites mesh_only to strict_mesh_only.
  EXPECT_EQ(Value("SELECT exposure_mode FROM nodes"), "strict_mesh_only");
  // Absent stats are stored as the JSON text null, not as SQL NULL.
  EXPECT_EQ(Value("SELECT node_stats FROM nodes"), "null");
  EXPECT_EQ(Value("SELECT current_rollout_id FROM nodes"), "<null>");
  // The two defaults apply on different sides: an empty strategy is already stored as manual,
  // while an empty window is stored empty and only becomes 02:00-04:00 when scanned.
  EXPECT_EQ(Value("SELECT auto_update_window || '|' || auto_update_strategy FROM nodes"), "|manual");

  auto row = Select("nodes", kNodeColumns, "node-1");
  auto back = ScanNode(row);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->mesh_ipv6, "fd76:656c:6e6f::1");
  EXPECT_EQ(back->auto_update_window, "02:00-04:00");
  EXPECT_EQ(back->registered_at, n.registered_at);
  EXPECT_EQ(back->last_seen, n.last_seen);
  EXPECT_FALSE(back->stats.has_value());
  EXPECT_EQ(back->current_rollout_id, "");
  EXPECT_TRUE(back->last_update_at.IsZero());

  // Rows written by older code: NULL address, unknown mode, empty stats.
  ASSERT_TRUE(pool_->Exec(kBg, "UPDATE nodes SET mesh_ipv6 = NULL, exposure_mode = 'bogus', node_stats = ''"));
  auto row2 = Select("nodes", kNodeColumns, "node-1");
  auto old = ScanNode(row2);
  ASSERT_TRUE(old) << old.error().message();
  // With NULL in the column the scanner derives the address from mesh_ip, just as the builder
  // does.
  EXPECT_EQ(old->mesh_ipv6, "fd76:656c:6e6f::1");
  EXPECT_EQ(old->exposure_mode, "normal");
  EXPECT_FALSE(old->stats.has_value());

  // The builder took n by const reference, so its mesh_ipv6 is still blank and is derived again
  // from the new mesh_ip.
  n.id = "node-2";
  n.mesh_ip = "100.64.0.2";
  n.dns_name = "beta.velnor.mesh";
  n.exposure_mode = "whatever";
  n.stats = types::NodeStats{};
  Insert("nodes", kNodeColumns, NodeInsertArgs(n));
  // The builder replaces an unknown mode with normal too, so it never reaches the table.
  EXPECT_EQ(Value("SELECT exposure_mode FROM nodes WHERE id = 'node-2'"), "normal");
  auto row3 = Select("nodes", kNodeColumns, "node-2");
  auto with_stats = ScanNode(row3);
  ASSERT_TRUE(with_stats);
  // A default-constructed NodeStats counts as present and must not collapse into the absent case.
  EXPECT_TRUE(with_stats->stats.has_value());
}

TEST_F(RowMappingPgTest, UserAndCredentialsRoundTrip) {
  types::User u;
  u.id = "user-1";
  u.email = NormalizeEmail(" Admin@Example.com ");
  u.name = "Admin";
  u.password = "$2a$10$hash";
  u.created_at = u.updated_at = Time::Date(2024, 6, 1);
  u.permissions = std::vector<std::string>{"nodes:read"};
  Insert("users", kUserColumns, UserInsertArgs(u));
  // Nullable and NOT NULL instants differ here: the zero PIN instant is stored as NULL, the zero
  // last_login as the year 1 value. Both must read back as zero.
  EXPECT_EQ(Value("SELECT supervisor_pin_rotated_at FROM users"), "<null>");
  EXPECT_EQ(Value("SELECT last_login FROM users"), "0001-01-01 00:00:00+00");
  // The list was never set, so it is stored as null rather than [] and reads back as null below.
  EXPECT_EQ(Value("SELECT approval_required_actions FROM users"), "null");
  auto row = Select("users", kUserColumns, "user-1");
  auto back = ScanUser(row);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->email, "admin@example.com");
  EXPECT_TRUE(back->last_login.IsZero());
  EXPECT_TRUE(back->supervisor_pin_at.IsZero());
  EXPECT_EQ(std::vector<std::string>(back->permissions), std::vector<std::string>{"nodes:read"});
  EXPECT_TRUE(back->approval_required.IsNull());

  types::SetupKey k;
  k.id = "setupkey-1";
  k.name = "k";
  k.secret_hash = "h1";
  k.expires_at = Time::Date(2030, 1, 1);
  // Explicitly set but empty, to check that it is stored as [] and does not read back as never
  // set.
  k.auto_group_ids = json::List<std::string>::Empty();
  Insert("setup_keys", kSetupKeyColumns, SetupKeyInsertArgs(k));
  EXPECT_EQ(Value("SELECT revoked_at FROM setup_keys"), "<null>");
  EXPECT_EQ(Value("SELECT auto_group_ids FROM setup_keys"), "[]");
  auto krow = Select("setup_keys", kSetupKeyColumns, "setupkey-1");
  auto kb = ScanSetupKey(krow);
  ASSERT_TRUE(kb) << kb.error().message();
  EXPECT_TRUE(kb->revoked_at.IsZero());
  EXPECT_FALSE(kb->auto_group_ids.IsNull());

  types::APIToken t;
  t.id = "apitoken-1";
  t.name = "t";
  t.secret_hash = "sha256:ab";
  t.expires_at = Time::Date(2030, 1, 1);
  // Non-zero on purpose, since the setup key above covers a zero revoked_at.
  t.revoked_at = Time::Date(2025, 1, 1, 0, 0, 1);
  t.mint_rotation_seq = 7;
  Insert("api_tokens", kAPITokenColumns, APITokenInsertArgs(t));
  auto trow = Select("api_tokens", kAPITokenColumns, "apitoken-1");
  auto tb = ScanAPIToken(trow);
  ASSERT_TRUE(tb) << tb.error().message();
  EXPECT_EQ(tb->revoked_at, t.revoked_at);
  EXPECT_EQ(tb->mint_rotation_seq, 7);
  EXPECT_TRUE(tb->scopes.IsNull());
}

TEST_F(RowMappingPgTest, PolicyTeamsAndCertificatesRoundTrip) {
  types::ACLRule a;
  a.id = "acl-1";
  a.name = "web";
  a.protocol = "tcp";
  a.ports = "80,443";
  a.action = "allow";
  a.enabled = true;
  // Only the source side is set, so a swap of the two group columns between builder and scanner
  // would show.
  a.source_groups = std::vector<std::string>{"group-1"};
  a.updated_at = Time::Date(2024, 1, 1);
  Insert("acls", kACLColumns, ACLRuleInsertArgs(a));
  auto arow = Select("acls", kACLColumns, "acl-1");
  auto ab = ScanACLRule(arow);
  ASSERT_TRUE(ab) << ab.error().message();
  EXPECT_EQ(std::vector<std::string>(ab->source_groups), std::vector<std::string>{"group-1"});
  EXPECT_TRUE(ab->dest_groups.IsNull());

  // priority, enabled and both instants are left out, so the row takes the table's defaults; the
  // checks below expect 100 and true.
  ASSERT_TRUE(pool_->Exec(kBg, "INSERT INTO firewall_rules (id, name, direction, action, protocol, source, destination, ports, interface) "
                               "VALUES ('fw-1', 'f', 'inbound', 'drop', 'udp', '', '', '53', 'eth0')"));
  auto frow = Select("firewall_rules", kFirewallRuleColumns, "fw-1");
  auto fb = ScanFirewallRule(frow);
  ASSERT_TRUE(fb) << fb.error().message();
  EXPECT_EQ(fb->priority, 100);
  EXPECT_TRUE(fb->enabled);

  types::Team team;
  team.id = "team-1";
  team.name = "ops";
  team.description = "";
  team.member_ids = std::vector<std::string>{"user-1", "user-2"};
  Insert("teams", kTeamColumns, TeamInsertArgs(team));
  auto teamrow = Select("teams", kTeamColumns, "team-1");
  auto tb = ScanTeam(teamrow);
  ASSERT_TRUE(tb) << tb.error().message();
  EXPECT_EQ(tb->member_ids.size(), 2u);
  // Uses the column list in a RETURNING clause and scans the returned row directly, without a
  // second query.
  auto rolerow = pool_->Exec(kBg, "INSERT INTO roles (id, name, description) VALUES ('role-1', 'r', 'd') RETURNING " +
                                      std::string(kRoleColumns));
  ASSERT_TRUE(rolerow);
  auto rrow = rolerow->At(0);
  EXPECT_TRUE(ScanRole(rrow));

  // type is omitted and must default to managed. The certificate below refers to this id.
  ASSERT_TRUE(pool_->Exec(kBg, "INSERT INTO domains (id, base_domain, verification_token) VALUES ('domain-1', 'example.com', 'tok')"));
  auto drow = Select("domains", kDomainColumns, "domain-1");
  auto db = ScanDomain(drow);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->type, "managed");

  types::Certificate c;
  c.id = "cert-1";
  c.domain_id = "domain-1";
  c.domain = "*.example.com";
  c.wildcard = true;
  c.managed_by = "acme";
  c.status = "issued";
  c.issued_at = Time::Date(2024, 3, 1);
  c.expires_at = Time::Date(2024, 6, 1);
  Insert("certificates", kCertificateColumns, CertificateInsertArgs(c));
  // Counts the row only if both unset instants were stored as NULL.
  EXPECT_EQ(Value("SELECT count(*) FROM certificates WHERE last_renewal_at IS NULL AND runtime_observed_at IS NULL"), "1");
  auto crow = Select("certificates", kCertificateColumns, "cert-1");
  auto cb = ScanCertificate(crow);
  ASSERT_TRUE(cb) << cb.error().message();
  EXPECT_EQ(cb->issued_at, c.issued_at);
  EXPECT_TRUE(cb->next_renewal_at.IsZero());
}

TEST_F(RowMappingPgTest, ServiceAndPathRuleRoundTrip) {
  types::ServiceRecord s;
  s.id = "resource-1";
  s.name = "web";
  s.type = "http";
  s.path = "/";
  // A single space is a blank reference and must end up as NULL.
  s.target_peer_id = " ";
  // Mixed case on the way in; the record read back must say ipv4.
  s.mesh_address_family = "IPv4";
  s.password_hash = "$2a$10$x";
  s.backends = std::vector<types::Backend>{types::Backend{"10.0.0.1", 80, 1, true}};
  s.set_request_headers["X-A"] = "1";
  s.allowed_methods = std::vector<std::string>{"GET"};
  s.status = "up";
  s.created_at = s.updated_at = Time::Date(2024, 1, 1);
  SqlArgs args = ServiceRecordInsertArgs(s);
  ASSERT_EQ(args.size(), 44u);
  Insert("services", kServiceColumns, args);
  EXPECT_EQ(Value("SELECT target_peer_id FROM services"), "<null>");
  auto row = Select("services", kServiceColumns, "resource-1");
  auto back = ScanServiceRecord(row);
  ASSERT_TRUE(back) << back.error().message();
  // The has_ flags are not set on s; they tell whether a hash is stored, here a password but no
  // PIN.
  EXPECT_TRUE(back->has_password_secret);
  EXPECT_FALSE(back->has_pin_secret);
  EXPECT_EQ(back->mesh_address_family, "ipv4");
  ASSERT_EQ(back->backends.size(), 1u);
  EXPECT_EQ(back->backends[0].port, 80);
  EXPECT_EQ(back->set_request_headers.at("X-A"), "1");
  EXPECT_EQ(std::vector<std::string>(back->allowed_methods), std::vector<std::string>{"GET"});

  // Neither SQL NULL nor an empty text is valid JSON for the list, yet both must read as an empty
  // list instead of failing the scan.
  for (const char* stored : {"NULL", "''"}) {
    ASSERT_TRUE(pool_->Exec(kBg, std::string("UPDATE services SET allowed_methods = ") + stored));
    auto r2 = Select("services", kServiceColumns, "resource-1");
    auto b2 = ScanServiceRecord(r2);
    ASSERT_TRUE(b2) << stored << ": " << b2.error().message();
    EXPECT_TRUE(b2->allowed_methods.empty()) << stored;
  }

  types::PathProtectionRule rule;
  rule.id = "pathrule-1";
  rule.path = "/admin";
  rule.path_match_type = "prefix";
  rule.mode = "pin";
  rule.pin_hash = "$2a$10$p";
  rule.enabled = true;
  // The service id and the two instants are passed beside the rule. The id comes back as the
  // second half of the pair.
  Insert("service_path_rules", kPathRuleColumns,
         PathRuleInsertArgs("resource-1", Time::Date(2024, 1, 1), Time::Date(2024, 1, 2), rule));
  auto prow = Select("service_path_rules", kPathRuleColumns, "pathrule-1");
  auto pb = ScanPathRule(prow);
  ASSERT_TRUE(pb) << pb.error().message();
  EXPECT_EQ(pb->second, "resource-1");
  EXPECT_TRUE(pb->first.has_pin_secret);
  EXPECT_FALSE(pb->first.has_password_secret);
}

TEST_F(RowMappingPgTest, RelaysWafAndDnsRows) {
  // max_connections is omitted; the scan must return the table's default of 1000.
  ASSERT_TRUE(pool_->Exec(kBg, "INSERT INTO relays (id, name, public_addr, region, version) VALUES ('relay-1', 'r', 'h:1', 'eu', '1.0')"));
  auto rrow = Select("relays", kRelayColumns, "relay-1");
  auto relay = ScanRelay(rrow);
  ASSERT_TRUE(relay) << relay.error().message();
  EXPECT_EQ(relay->max_connections, 1000);
  ASSERT_TRUE(pool_->Exec(kBg, "INSERT INTO relay_tokens (id, name, secret_hash, region, expires_at) VALUES ('rt-1', 'n', 'h', 'eu', NOW())"));
  auto trow = Select("relay_tokens", kRelayTokenColumns, "rt-1");
  auto token = ScanRelayToken(trow);
  ASSERT_TRUE(token) << token.error().message();
  // The token was never consumed, so its NULL reads as the zero instant.
  EXPECT_TRUE(token->consumed_at.IsZero());

  WAFRule w;
  w.id = "6f1c8a5e-0000-4000-8000-000000000001";
  w.name = "sqli";
  w.pattern = "union select";
  w.category = "sqli";
  w.severity = 9;
  w.action = "block";
  w.priority = 10;
  w.mode = "active";
  // Another blank reference; it is stored as NULL and reads back as an empty string.
  w.signature_id = " ";
  w.source = "custom";
  w.created_at = w.updated_at = Time::Date(2024, 2, 2, 2, 2, 2);
  SqlArgs args = WAFRuleInsertArgs(w);
  ASSERT_EQ(args.size(), 23u);
  Insert("waf_rules", kWAFRuleColumns, args);
  // Checks three empty values in one query: fields is an empty array, while the signature and the
  // definition are NULL.
  EXPECT_EQ(Value("SELECT fields::text || '|' || (signature_id IS NULL)::text || '|' || (definition_json IS NULL)::text "
                  "FROM waf_rules WHERE name = 'sqli'"),
            "{}|true|true");
  auto wrow = Select("waf_rules", kWAFRuleColumns, w.id);
  auto wb = ScanWAFRule(wrow);
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_TRUE(wb->fields.empty());
  EXPECT_EQ(wb->signature_id, "");
  EXPECT_EQ(wb->created_at, w.created_at);
  EXPECT_FALSE(wb->superseded_by.has_value());

  // w is reused with a new id and name, and now fills the columns that were empty in the first
  // rule.
  w.id = "6f1c8a5e-0000-4000-8000-000000000002";
  w.name = "xss";
  w.fields = {"url", "headers"};
  w.definition_json.text = "{\"op\":\"contains\"}";
  w.superseded_by = "other";
  Insert("waf_rules", kWAFRuleColumns, WAFRuleInsertArgs(w));
  auto wrow2 = Select("waf_rules", kWAFRuleColumns, w.id);
  auto wb2 = ScanWAFRule(wrow2);
  ASSERT_TRUE(wb2) << wb2.error().message();
  EXPECT_EQ(wb2->fields, (std::vector<std::string>{"url", "headers"}));
  // The space after the colon is not in the text written above; PostgreSQL prints jsonb in its own
  // layout, so compare such text in that form.
  EXPECT_EQ(wb2->definition_json.text, "{\"op\": \"contains\"}");
  EXPECT_EQ(wb2->superseded_by.value_or(""), "other");

  // rule_id and ban_expires_at are omitted and must come back as absent optionals, not as empty or
  // zero values.
  ASSERT_TRUE(pool_->Exec(kBg, "INSERT INTO waf_blocks (id, client_ip, request_uri, request_method, asn) "
                               "VALUES ('6f1c8a5e-0000-4000-8000-0000000000b1', '192.0.2.7', '/x', 'GET', 64500)"));
  auto brow = Select("waf_blocks", kWAFBlockColumns, "6f1c8a5e-0000-4000-8000-0000000000b1");
  auto block = ScanWAFBlock(brow);
  ASSERT_TRUE(block) << block.error().message();
  EXPECT_EQ(block->client_ip, "192.0.2.7");
  EXPECT_EQ(block->asn.value_or(0), 64500);
  EXPECT_FALSE(block->rule_id.has_value());
  EXPECT_FALSE(block->ban_expires_at.has_value());

  // The zone comes before the record that names it. ttl and via are omitted, so the checks below
  // expect the defaults 30 and direct.
  ASSERT_TRUE(pool_->ExecScript(kBg, "INSERT INTO dns_zones (id, domain, team_ids) VALUES ('dnszone-1', 'corp', '[\"team-1\"]');"
                                    "INSERT INTO dns_records (id, zone_id, name, type, content) VALUES ('dnsrec-1', 'dnszone-1', 'a', 'A', '10.0.0.1');"
                                    "INSERT INTO dns_forwarders (id, domain, targets) VALUES ('dnsfwd-1', 'lan', '[\"10.0.0.53\"]');"));
  auto zrow = Select("dns_zones", kDNSZoneColumns, "dnszone-1");
  auto zone = ScanDNSZone(zrow);
  ASSERT_TRUE(zone);
  // The list comes back as the stored JSON text, undecoded.
  EXPECT_EQ(zone->team_ids, "[\"team-1\"]");
  auto recrow = Select("dns_records", kDNSRecordColumns, "dnsrec-1");
  auto rec = ScanDNSRecord(recrow);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ttl, 30);
  auto fwdrow = Select("dns_forwarders", kDNSForwarderColumns, "dnsfwd-1");
  auto fwd = ScanDNSForwarder(fwdrow);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->via, "direct");
  EXPECT_EQ(fwd->targets, "[\"10.0.0.53\"]");
}

}  // namespace
}  // namespace velnor::store
