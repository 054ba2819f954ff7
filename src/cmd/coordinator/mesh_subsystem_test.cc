// The coordinator's mesh identity over a real store and the real mesh CA,
// and its dialer reaching a stand-in node enrolled in that store.
#include "cmd/coordinator/mesh_subsystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/mesh_conn.h"
#include "base/encoding.h"
#include "cmd/coordinator/commands.h"
#include "core/pem.h"
#include "meshca/ca_records.h"
#include "mesh/standin_peers.h"
#include "metrics/common.h"
#include "store/parts/nodes_ops.h"

namespace velnor {
namespace {

// Empty on success, so comparing it with an expected message also fails when the call wrongly
// succeeds.
template <typename T>
std::string Msg(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// Runs a shell command; its standard output and error, and whether it
// exited 0.
std::pair<std::string, bool> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // The output was read to its end above, so the command cannot block on a full pipe while pclose
  // waits for it.
  return {out, ::pclose(p) == 0};
}

// Gives each test its own directory, database and identity file. Opening and closing the store are
// separate helpers, so a test can close it, change the database and open it again as a restart
// would.
class MeshIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mesh-identity-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/identity/remote_ssh_mesh_identity.json";
    OpenStore();
  }
  void TearDown() override {
    deadline_.cancel();
    // The store closes before its directory goes, since the database file lies in it.
    CloseStore();
    std::filesystem::remove_all(dir_);
  }
  void OpenStore() {
    store::HybridStoreConfig c;
    c.sqlite_path = dir_ + "/coordinator.db";
    // The same key at every open, so a reopened store can still read what the earlier one
    // encrypted.
    c.ca_kek = kek_;
    c.logger = std::make_shared<core::Logger>("coordinator", &store_sink_);
    // NewStoreMeshDialer casts this hook to CARecords; without it the default make_ca fails. Each
    // open makes a new object, so nothing cached for an old CA row survives a reopen.
    c.hooks.ca = std::make_shared<meshca::CARecords>();
    auto s = store::NewHybridStore(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void CloseStore() {
    // Does nothing when the store is already closed, so TearDown can follow a test that closed it
    // itself.
    if (store_) store_->Close().IgnoreError("test cleanup");
    store_.reset();
  }
  // Builds the dialer on the test's path and clock, whatever the given options say; make_ca is
  // left as the caller set it. Moving clock_ is therefore how a test ages a certificate.
  std::shared_ptr<mesh::RemoteSSHMeshDialer> Dialer(mesh::DialerOptions o = {}) {
    o.identity_path = path_;
    o.clock = &clock_;
    o.transport.reaper = false;
    return NewStoreMeshDialer(store_, std::move(o), logger_);
  }
  mesh::Enrollment File() {
    // Two things can be missing: the load may fail, or it may succeed and find no enrollment.
    // Either one records a failure and yields a blank value, so the test goes on to its own
    // checks.
    auto e = mesh::LoadEnrollment(path_);
    EXPECT_TRUE(e && *e) << Msg(e);
    return e && *e ? **e : mesh::Enrollment{};
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  // openssl's view of the identity's certificate.
  void ExpectOpensslAccepts(const mesh::Enrollment& e) {
    std::string cert = Write("cert.pem", e.mesh_cert), bundle = Write("bundle.pem", e.mesh_ca_cert);
    auto [san, ok] = Sh("openssl x509 -in " + cert + " -noout -ext subjectAltName");
    ASSERT_TRUE(ok) << san;
    EXPECT_NE(san.find("IP Address:" + e.mesh_ip), std::string::npos) << san;
    if (!e.mesh_ipv6.empty()) {
      // openssl may write the IPv6 address in another case and with other zeros than the file
      // does, so only the lower-cased prefix is compared.
      EXPECT_NE(AsciiLower(san).find("ip address:fd76:656c:6e6f:"), std::string::npos) << san;
    }
    // openssl judges validity by the system clock, not by clock_, so the certificate must be valid
    // at the real time of the run.
    auto [verify, vok] = Sh("openssl verify -CAfile " + bundle + " " + cert);
    EXPECT_TRUE(vok) << verify;
    EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  }
  Time NotAfter(const std::string& cert_pem) {
    std::string p = Write("end.pem", cert_pem);
    // openssl prints "notAfter=" and a date; cut keeps the part after the equals sign and date
    // turns it into Unix seconds.
    auto [out, ok] = Sh("date -u -d \"$(openssl x509 -in " + p + " -noout -enddate | cut -d= -f2)\" +%s");
    EXPECT_TRUE(ok) << out;
    return Time::FromUnix(std::stoll(out));
  }
  size_t Logged(std::string_view event) {
    size_t n = 0;
    // The closing quote is part of the search text, so an event whose name merely starts with this
    // one is not counted. The store logs to store_sink_, which is not searched.
    for (const auto& l : sink_.Lines()) n += l.find("\"msg\":\"" + std::string(event) + "\"") != std::string::npos;
    return n;
  }
  std::vector<types::Node> PlatformNodes() {
    std::vector<types::Node> out;
    auto all = store::ListNodes(*store_);
    EXPECT_TRUE(all.has_value()) << Msg(all);
    if (!all) return out;
    for (auto& n : *all) {
      // Chosen by name and not by kind, so the tests can check the kind separately.
      if (n.name == mesh::kCoordinatorNodeName) out.push_back(n);
    }
    return out;
  }
  // Putting a new file in place of the old one changes the inode, so an equal number before and
  // after shows that no such save took place.
  static ino_t Inode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }

  std::string dir_, path_;
  // 32 bytes of 0x2a in Base64; a fixed value, so the maintenance command and a reopened store use
  // the same key.
  const std::string kek_ = Base64Encode(std::string(32, '\x2a'));
  FakeClock clock_{SystemClock().Now()};
  // Declared before the loggers and the store that write to them, so they are destroyed after
  // those.
  core::MemorySink sink_, store_sink_;
  core::Logger logger_{"coordinator", &sink_};
  std::shared_ptr<store::HybridStore> store_;
  // Bounds the dials of a whole test, not each one: the 30 seconds run from the fixture's
  // construction.
  CancelableContext deadline_ = WithTimeout(Context(), Duration::Seconds(30));
};

TEST_F(MeshIdentityTest, FirstPassEnrolsOnceAndTheSecondWritesNothing) {
  auto d = Dialer();
  ASSERT_TRUE(d);
  EXPECT_FALSE(std::filesystem::exists(path_));  // nothing happens before a pass
  auto e = d->IdentityPass();
  ASSERT_TRUE(e.has_value()) << Msg(e);
  auto nodes = PlatformNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].id, e->id);
  EXPECT_EQ(nodes[0].kind, "platform");
  EXPECT_EQ(nodes[0].os, "linux");
  EXPECT_EQ(nodes[0].env, "server");
  EXPECT_EQ(nodes[0].e2e_public_key, e->e2e_public_key);
  EXPECT_EQ(Logged("remote_ssh_mesh_identity_created"), 1u);

  mesh::Enrollment f = File();
  EXPECT_EQ(f.id, nodes[0].id);
  EXPECT_EQ(f.mesh_ip, nodes[0].mesh_ip);
  EXPECT_EQ(f.mesh_ipv6, nodes[0].mesh_ipv6);
  EXPECT_EQ(f.dns_name, nodes[0].dns_name);
  EXPECT_EQ(f.kind, "platform");
  // The coordinator's own enrollment carries no token, and so no expiry time either.
  EXPECT_TRUE(f.token.empty());
  EXPECT_TRUE(f.token_expires_at.IsZero());
  struct stat st {};
  ::stat(path_.c_str(), &st);
  // The file holds private keys, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ExpectOpensslAccepts(f);

  ino_t before = Inode(path_);
  ASSERT_TRUE(d->IdentityPass().has_value());
  EXPECT_EQ(Inode(path_), before);
  EXPECT_EQ(PlatformNodes().size(), 1u);

  // The loop's pass marks the node seen, with no endpoints.
  d->EnsureIdentity();
  // IdentityPass alone returns its result; EnsureIdentity also sends the heartbeat that this peer
  // list reflects.
  auto peers = *store::ListPeers(*store_);
  auto self = std::find_if(peers.begin(), peers.end(), [&](auto& p) { return p.id == f.id; });
  ASSERT_NE(self, peers.end());
  EXPECT_EQ(self->status, "online");
  EXPECT_TRUE(self->endpoints.empty());
}

TEST_F(MeshIdentityTest, RenewsAWeekBeforeExpiry) {
  auto d = Dialer();
  auto first = d->IdentityPass();
  ASSERT_TRUE(first.has_value()) << Msg(first);
  Time end = NotAfter(first->mesh_cert);

  // Eight days are left, more than the week, so the pass keeps the certificate.
  clock_.Set(end.Add(-Duration::Hours(24 * 8)));
  ASSERT_TRUE(d->IdentityPass().has_value());
  EXPECT_EQ(File().mesh_cert, first->mesh_cert);

  // Six days are left, inside the week, so the pass must renew; together the two steps place the
  // limit between six and eight days.
  clock_.Set(end.Add(-Duration::Hours(24 * 6)));
  auto renewed = d->IdentityPass();
  ASSERT_TRUE(renewed.has_value()) << Msg(renewed);
  EXPECT_NE(renewed->mesh_cert, first->mesh_cert);
  EXPECT_NE(renewed->mesh_key, first->mesh_key);
  EXPECT_EQ(File().mesh_cert, renewed->mesh_cert);
  // Renewal changes the certificate and its key but keeps the node, so peers still know it by the
  // same id.
  EXPECT_EQ(renewed->id, first->id);
  ExpectOpensslAccepts(File());

  // A certificate that is not PEM is due at once.
  mesh::Enrollment broken = File();
  broken.mesh_cert = "not a certificate";
  ASSERT_TRUE(mesh::SaveEnrollment(path_, broken));
  auto repaired = d->IdentityPass();
  ASSERT_TRUE(repaired.has_value()) << Msg(repaired);
  EXPECT_TRUE(repaired->mesh_cert.starts_with("-----BEGIN CERTIFICATE-----"));
  // Neither the renewal nor the repair may enrol a second node.
  EXPECT_EQ(PlatformNodes().size(), 1u);
}

// After --rotate-meshca and a restart, the identity's bundle gains the new
// CA; the node certificate stays until it is due.
TEST_F(MeshIdentityTest, RotatedCAIsMergedIntoTheBundle) {
  mesh::Enrollment before;
  {
    // The inner scope drops the dialer and with it its references to the store, so CloseStore
    // below really lets the old store go.
    auto d = Dialer();
    auto e = d->IdentityPass();
    ASSERT_TRUE(e.has_value()) << Msg(e);
    before = *e;
  }
  // The maintenance command opens the database by its path, so the test's own store is closed
  // first, as with a stopped coordinator.
  CloseStore();
  std::string err;
  CommandIO io{[&](std::string_view t) { err += t; }, [] { return Result<std::string>(""); },
                         &SystemClock()};
  ASSERT_EQ(RunMaintenanceCommand(*FindMaintenanceCommand("--rotate-meshca"),
                                  {"--store", dir_ + "/coordinator.db", "--kek", kek_}, io),
            0)
      << err;
  OpenStore();

  auto d = Dialer();
  auto after = d->IdentityPass();
  ASSERT_TRUE(after.has_value()) << Msg(after);
  EXPECT_EQ(Logged("remote_ssh_mesh_identity_ca_auto_synced"), 1u);
  EXPECT_EQ(after->mesh_cert, before.mesh_cert);
  auto certs = core::ParsePEMCertificates(after->mesh_ca_cert);
  ASSERT_TRUE(certs.has_value());
  // The old CA and the new one: the merge adds to the bundle and replaces nothing.
  EXPECT_EQ(certs->size(), 2u);
  EXPECT_TRUE(core::BundleContainsAllCerts(after->mesh_ca_cert, before.mesh_ca_cert));
  ExpectOpensslAccepts(*after);  // the old CA still verifies the old certificate
  ASSERT_TRUE(d->IdentityPass().has_value());
  // The log sink spans both dialers and both passes, so a count still at 1 shows that the second
  // pass found the bundle complete.
  EXPECT_EQ(Logged("remote_ssh_mesh_identity_ca_auto_synced"), 1u);
}

TEST_F(MeshIdentityTest, FollowsTheStoreRow) {
  auto d = Dialer();
  auto first = d->IdentityPass();
  ASSERT_TRUE(first.has_value()) << Msg(first);

  // What the row holds and the file lacks is copied, without a new
  // certificate.
  mesh::Enrollment f = File();
  // Only the file loses these fields; the store row keeps them and is the source for the repair.
  f.mesh_ipv6.clear();
  f.name.clear();
  ASSERT_TRUE(mesh::SaveEnrollment(path_, f));
  auto synced = d->IdentityPass();
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(synced->mesh_ipv6, first->mesh_ipv6);
  EXPECT_EQ(synced->name, first->name);
  EXPECT_EQ(synced->mesh_cert, first->mesh_cert);
  EXPECT_EQ(File().mesh_ipv6, first->mesh_ipv6);

  // The transport is kept while the identity stays, and replaced once it
  // changed (a renewal) or after Close.
  types::Node nobody;
  // This node has no address, so the dial fails, but only after the identity pass and the
  // transport are set up. That gives the test a transport without a peer.
  EXPECT_EQ(Msg(d->Dial(deadline_.ctx, nobody, "ssh", "auto")), "peer did not report a mesh address for Remote SSH");
  auto t1 = d->CurrentTransport();
  ASSERT_NE(t1, nullptr);
  EXPECT_FALSE(d->Dial(deadline_.ctx, nobody, "ssh", "auto").has_value());
  EXPECT_EQ(d->CurrentTransport(), t1);
  // One day is left, so the pass inside Dial renews the certificate, and the changed identity
  // calls for a new transport.
  clock_.Set(NotAfter(first->mesh_cert).Add(-Duration::Hours(24)));
  EXPECT_FALSE(d->Dial(deadline_.ctx, nobody, "ssh", "auto").has_value());
  auto t2 = d->CurrentTransport();
  EXPECT_NE(t2, t1);
  EXPECT_TRUE(d->Close());
  EXPECT_EQ(d->CurrentTransport(), nullptr);
  // Close is not final: the next Dial builds a transport again.
  EXPECT_FALSE(d->Dial(deadline_.ctx, nobody, "ssh", "auto").has_value());
  ASSERT_NE(d->CurrentTransport(), nullptr);
  EXPECT_NE(d->CurrentTransport(), t2);

  // A node gone from the store: a new identity replaces the file.
  ASSERT_TRUE(*store::DeleteNode(*store_, first->id));
  auto fresh = d->IdentityPass();
  ASSERT_TRUE(fresh.has_value()) << Msg(fresh);
  EXPECT_NE(fresh->id, first->id);
  EXPECT_NE(fresh->e2e_private_key, first->e2e_private_key);
  EXPECT_NE(fresh->mesh_cert, first->mesh_cert);
  EXPECT_EQ(File().id, fresh->id);
  EXPECT_EQ(PlatformNodes().size(), 1u);
}

// A CA that cannot issue leaves no node behind, and without a CA only a
// complete identity works.
TEST_F(MeshIdentityTest, FailedIssuanceLeavesNoNode) {
  // Reports itself ready yet cannot issue, so the pass gets as far as enrolling a node and then
  // has to take it back.
  struct NoIssue : mesh::IdentityCA {
    bool Ready() const override { return true; }
    Result<std::string> CurrentCACert() const override { return Fail("ca not initialized"); }
    Result<Issued> IssueNodeCert(std::string_view, std::string_view, std::string_view) const override {
      return Fail("ca not initialized");
    }
  };
  mesh::DialerOptions o;
  o.make_ca = [] { return Result<std::shared_ptr<mesh::IdentityCA>>(std::make_shared<NoIssue>()); };
  auto d = Dialer(o);
  // The second round shows that the first left nothing that changes the outcome: same message, and
  // afterwards no node and no file.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Msg(d->IdentityPass()), "issue coordinator Remote SSH mesh certificate: ca not initialized");
  }
  EXPECT_TRUE(PlatformNodes().empty());
  EXPECT_FALSE(std::filesystem::exists(path_));

  mesh::DialerOptions none;
  none.make_ca = [] { return Result<std::shared_ptr<mesh::IdentityCA>>(Fail("load mesh ca: broken")); };
  auto without = Dialer(none);
  // Logged before any pass has run: make_ca is called while the dialer is built, and its failure
  // does not stop the building.
  EXPECT_EQ(Logged("remote_ssh_mesh_ca_unavailable"), 1u);
  EXPECT_EQ(Msg(without->IdentityPass()), "mesh CA is unavailable for coordinator Remote SSH identity");
  without->EnsureIdentity();
  // EnsureIdentity returns no error to its caller, so the log line is the only sign of the
  // failure.
  EXPECT_EQ(Logged("remote_ssh_mesh_identity_ensure_failed"), 1u);

  ASSERT_TRUE(Dialer()->IdentityPass().has_value());  // a complete identity, from the real CA
  // The dialer without a CA now succeeds, because the file the other one wrote needs nothing
  // issued.
  EXPECT_TRUE(without->IdentityPass().has_value());
  mesh::Enrollment f = File();
  // Without its key the identity is incomplete and would need a new certificate, which this dialer
  // cannot get.
  f.mesh_key.clear();
  ASSERT_TRUE(mesh::SaveEnrollment(path_, f));
  EXPECT_EQ(Msg(without->IdentityPass()), "mesh CA is unavailable for coordinator Remote SSH identity");

  // A directory in the place of the temporary file makes the save fail. The file still lacks its
  // key, so the pass has to issue and then save.
  std::filesystem::create_directories(path_ + ".tmp");  // the temporary file cannot be made
  EXPECT_TRUE(Msg(Dialer()->IdentityPass()).starts_with("save coordinator Remote SSH mesh identity: "));
  // An unreadable file is reported and not replaced, so damage never silently turns into a new
  // identity.
  std::ofstream(path_) << "{not json";
  EXPECT_TRUE(Msg(Dialer()->IdentityPass()).starts_with("load coordinator Remote SSH mesh identity: "));
}

// The dialer reaches a node of the store by the endpoints it reported:
// by its IPv4 address, or by its IPv6 one when only that is valid for the
// node's certificate.
TEST_F(MeshIdentityTest, DialsANodeOfTheStore) {
  auto m = metrics::Metrics::NewWithRegistry("coordinator", nullptr);
  MeshSubsystem subsystem;
  core::Config cfg;
  cfg.identity_path = path_;
  // Built through the subsystem and not the fixture's helper, so this dialer runs on its default
  // clock and options and returns API connections.
  auto dialer = subsystem.NewDialer(cfg, store_, logger_, *m);
  ASSERT_TRUE(dialer);

  // A node enrolled in the store, its certificate from the store's mesh CA.
  auto node = store::EnrollWithKind(*store_, "laptop", "laptop-key", "linux", "server", "peer");
  ASSERT_TRUE(node.has_value()) << Msg(node);
  auto records = std::dynamic_pointer_cast<meshca::CARecords>(store_->hooks().ca);
  auto svc = meshca::MeshCAService::New(std::make_shared<meshca::HybridCAStore>(store_, records));
  ASSERT_TRUE(svc.has_value()) << Msg(svc);
  // Valid for its IPv6 address only (the IPv4 one is another node's).
  auto issued = (*svc)->IssueNodeCertDualStack(node->id, "100.64.99.99", node->mesh_ipv6);
  ASSERT_TRUE(issued.has_value()) << Msg(issued);
  mesh::standin::NodeOptions no;
  no.tls = {issued->cert_pem, issued->key_pem, issued->ca_cert_pem, {"VELNOR"}};
  auto standin = mesh::standin::Node::Start(no);
  ASSERT_TRUE(standin.has_value()) << Msg(standin);
  types::HeartbeatReport beat;
  beat.node_id = node->id;
  // target below is copied from the enrolment result, which predates this report, so the address
  // can reach the dialer only through the store.
  beat.endpoints = {(*standin)->Addr()};
  ASSERT_TRUE(store::UpdateHeartbeat(*store_, beat).has_value());

  types::Node target = *node;
  target.stats = types::NodeStats{};
  target.stats->capabilities = types::AgentCapabilities{};
  // The overlay flag and the inventory address together make the node reachable by IPv6; the plain
  // node further down has neither and gets no host.
  target.stats->capabilities->supports_ipv6_overlay = true;
  target.inventory = types::NodeInventory{};
  target.inventory->network.push_back({});
  target.inventory->network[0].ip_addresses = std::vector<std::string>{node->mesh_ipv6 + "/64"};
  std::string service = "velnor.remote-ssh:" + node->id;

  auto c = dialer->Dial(deadline_.ctx, target, service, "6");
  ASSERT_TRUE(c.has_value()) << Msg(c);
  ASSERT_TRUE((*c)->Write("over ipv6"));
  char buf[64];
  auto n = (*c)->Read(buf, sizeof(buf));
  ASSERT_TRUE(n.has_value()) << Msg(n);
  EXPECT_EQ(std::string(buf, *n), "over ipv6");
  EXPECT_EQ((*c)->RemoteAddr(), (*standin)->Addr());
  (*c)->SetReadDeadline(SystemClock().Now().Add(-Duration::Seconds(1)));
  // The deadline is already a second past, so the read fails without waiting, and StreamMeshConn
  // must turn the QUIC timeout into the API's.
  auto late = (*c)->Read(buf, sizeof(buf));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(api::ErrMeshConnTimeout)) << late.error().message();

  // "auto": IPv4 first fails (the certificate is not valid for it, and no
  // relay is configured), then the cached IPv6 connection carries it.
  auto both = dialer->Dial(deadline_.ctx, target, service, "auto");
  ASSERT_TRUE(both.has_value()) << Msg(both);
  EXPECT_EQ(Logged("mesh_dial_endpoint_error"), 1u);
  (*standin)->SetStatus(0x01);
  auto none = dialer->Dial(deadline_.ctx, target, service, "auto");
  EXPECT_EQ(Msg(none), "mesh service stream failed: family=ipv4 " + node->mesh_ip +
                           ": no relay client configured for fallback to " + node->mesh_ip + "; family=ipv6 " +
                           node->mesh_ipv6 + ": mesh target " + node->mesh_ipv6 +
                           " unauthorized (Resource ID unavailable)");

  // A node without the overlay, or an unknown family, has no host to try.
  types::Node plain = *node;
  EXPECT_EQ(Msg(dialer->Dial(deadline_.ctx, plain, service, "6")), "peer did not report a mesh address for Remote SSH");
  EXPECT_EQ(Msg(dialer->Dial(deadline_.ctx, plain, service, "7")), "peer did not report a mesh address for Remote SSH");
  // The node has no usable host either, so this message shows that the blank service ID is checked
  // first.
  EXPECT_EQ(Msg(dialer->Dial(deadline_.ctx, plain, " ", "auto")), "remote SSH mesh service ID is empty");
  EXPECT_TRUE(dialer->Close());
}

}  // namespace
}  // namespace velnor
