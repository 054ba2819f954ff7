/*
 * Keeps the coordinator's own mesh identity usable and opens streams to nodes with it. The
 * background loop and each dial run the same pass under mu_: load the identity file, create or
 * reconcile the enrolment against the store, then save it if it changed. A dial turns the
 * resulting enrolment into a key, reuses the transport while that key stays the same, refreshes
 * the peer registry from the store and tries the node's addresses in order. The loop's stop flag
 * has its own mutex, loop_mu_, which is not held while a pass runs.
 */
#include "mesh/dialer.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "base/strings.h"
#include "core/config_list.h"
#include "core/pem.h"
#include "types/addressing.h"

namespace velnor::mesh {

namespace {

std::string PathOf(const DialerOptions& o) {
  std::string_view p = TrimSpace(o.identity_path);
  return p.empty() ? std::string(kFallbackIdentityPath) : std::string(p);
}

// Gives an address only when the node's reported capabilities include the IPv6 overlay and its
// inventory lists the address. Missing stats, capabilities or inventory entry, or text that does
// not parse, gives an empty string. The inventory is searched with the parsed address's own text,
// not the stored spelling.
std::string ActiveMeshIPv6(const types::Node& node) {
  auto ip = types::ParseMeshIPv6(TrimSpace(node.mesh_ipv6));
  if (!ip) return "";
  if (!node.stats || !node.stats->capabilities || !node.stats->capabilities->supports_ipv6_overlay) return "";
  std::string text = ip->String();
  if (!types::NodeInventoryHasMeshIPv6Address(node.inventory ? &*node.inventory : nullptr, text)) return "";
  return text;
}

}  // namespace

std::vector<std::string> RemoteSSHMeshHosts(const types::Node& node, std::string_view family) {
  std::string f = types::NormalizeRemoteSSHAddressFamily(family);
  std::vector<std::string> out;
  if (f.empty()) return out;
  if (f == "auto" || f == "ipv4") {
    std::string_view v4 = TrimSpace(node.mesh_ip);
    if (!v4.empty()) out.emplace_back(v4);
  }
  if (f == "auto" || f == "ipv6") {
    if (std::string v6 = ActiveMeshIPv6(node); !v6.empty()) out.push_back(std::move(v6));
  }
  return out;
}

std::string RemoteSSHEnrollmentKey(const Enrollment& e) {
  std::string key;
  for (const std::string* f : {&e.id, &e.mesh_ip, &e.mesh_ipv6, &e.e2e_public_key, &e.mesh_ca_cert, &e.mesh_cert,
                               &e.mesh_key}) {
    // The NUL keeps field borders apart: without it "ab" then "c" would give the same key as "a"
    // then "bc". Empty fields still add their separator.
    if (f != &e.id) key.push_back('\0');
    key += TrimSpace(*f);
  }
  return key;
}

// Text without a PEM block, a block that is no certificate and an unreadable expiry all count as
// due, so a damaged certificate gets replaced instead of failing the pass.
bool RemoteSSHMeshCertNeedsRenewal(std::string_view cert_pem, Time now) {
  std::string_view rest;
  auto block = core::DecodePEM(TrimSpace(cert_pem), &rest);
  if (!block) return true;
  auto cert = core::Certificate::ParseDER(block->bytes);
  if (!cert) return true;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->x509()), &tm) != 1) return true;
  // The tm holds UTC, so timegm is needed; mktime would shift the expiry by the local time zone.
  Time not_after = Time::FromUnix(timegm(&tm));
  // The border counts as due: a certificate ending exactly seven days from now gives true, one
  // ending a second later gives false.
  return !(not_after > now.Add(RemoteSSHMeshDialer::kCertRenewalTTL));
}

// ---- Life. ---------------------------------------------------------------------

std::shared_ptr<RemoteSSHMeshDialer> RemoteSSHMeshDialer::New(std::shared_ptr<IdentityNodeStore> store,
                                                              DialerOptions options) {
  if (!store) return nullptr;
  return std::shared_ptr<RemoteSSHMeshDialer>(new RemoteSSHMeshDialer(std::move(store), std::move(options)));
}

// path_ is computed from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before path_.
RemoteSSHMeshDialer::RemoteSSHMeshDialer(std::shared_ptr<IdentityNodeStore> store, DialerOptions options)
    : store_(std::move(store)), options_(std::move(options)), path_(PathOf(options_)) {
  if (options_.make_ca) {
    auto ca = options_.make_ca();
    if (ca) {
      ca_ = std::move(*ca);
    } else if (options_.logger) {
      options_.logger->Warn("remote_ssh_mesh_ca_unavailable", {{"error", ca.error()}});
    }
  }
}

// The flag is set under loop_mu_, so the loop cannot miss the signal between checking it and
// waiting. The join waits for a pass already under way, because the thread uses this object's
// members.
RemoteSSHMeshDialer::~RemoteSSHMeshDialer() {
  loop_ctx_done_.Cancel();
  {
    MutexLock l(loop_mu_);
    loop_stop_ = true;
    loop_cv_.SignalAll();
  }
  if (loop_.joinable()) loop_.join();
}

void RemoteSSHMeshDialer::Start(const Context& ctx) {
  if (loop_.joinable()) return;
  // Registered before the thread starts, so a context that ends in between is noticed at the
  // loop's first check.
  loop_ctx_done_ = ctx.OnDone([this] {
    MutexLock l(loop_mu_);
    loop_stop_ = true;
    loop_cv_.SignalAll();
  });
  loop_ = std::thread([this] {
    MutexLock l(loop_mu_);
    while (!loop_stop_) {
      // Unlocked during the pass, so that setting the stop flag need not wait for file and store
      // work. The flag is read again once the lock is back.
      l.Unlock();
      EnsureIdentity();
      l.Lock();
      // The interval counts from the end of a pass, so a slow pass delays the next one and passes
      // do not pile up. The inner loop waits again after a wakeup that is neither a stop nor the
      // deadline.
      int64_t until = MonotonicNanos() + options_.identity_interval.count();
      while (!loop_stop_ && MonotonicNanos() < until) loop_cv_.WaitUntil(loop_mu_, until);
    }
  });
}

Status RemoteSSHMeshDialer::Close() {
  std::shared_ptr<MeshTransport> t;
  {
    MutexLock l(mu_);
    // Moving the pointer out leaves transport_ null, which makes the next dial build a new one
    // although enrollment_key_ keeps its value. The closing itself runs after mu_ is released.
    t = std::move(transport_);
  }
  return t ? t->Close() : Ok();
}

std::shared_ptr<MeshTransport> RemoteSSHMeshDialer::CurrentTransport() const {
  MutexLock l(mu_);
  return transport_;
}

// ---- Identity. -----------------------------------------------------------------

void RemoteSSHMeshDialer::EnsureIdentity() {
  auto e = IdentityPass();
  if (!e) {
    if (options_.logger) options_.logger->Warn("remote_ssh_mesh_identity_ensure_failed", {{"error", e.error()}});
    return;
  }
  // IdentityPass has released mu_ by now, so this store write does not hold up dials waiting for
  // that lock.
  types::HeartbeatReport beat;
  beat.node_id = std::string(TrimSpace(e->id));
  store_->UpdateHeartbeat(beat).IgnoreError("seen marks only; the next pass a minute later tries again");
}

Result<Enrollment> RemoteSSHMeshDialer::IdentityPass() {
  MutexLock l(mu_);
  return PassLocked();
}

Result<Enrollment> RemoteSSHMeshDialer::PassLocked() {
  auto loaded = LoadEnrollment(path_);
  // A load error ends the pass here. Only a load that succeeds without an enrolment leads to a new
  // one, so a file that could not be read is not overwritten with a fresh identity.
  if (!loaded) return Fail(Wrap(loaded.error(), "load coordinator Remote SSH mesh identity"));
  Enrollment e;
  if (*loaded) {
    VELNOR_ASSIGN_OR_RETURN(auto reconciled, ReconcileEnrollment(std::move(**loaded)));
    e = std::move(reconciled.first);
    if (reconciled.second) {
      if (auto st = SaveEnrollment(path_, e); !st) {
        return Fail(Wrap(st.error(), "save coordinator Remote SSH mesh identity"));
      }
    }
    return e;
  }
  VELNOR_ASSIGN_OR_RETURN(e, CreateEnrollment());
  if (auto st = SaveEnrollment(path_, e); !st) {
    return Fail(Wrap(st.error(), "save coordinator Remote SSH mesh identity"));
  }
  if (options_.logger) {
    options_.logger->Info("remote_ssh_mesh_identity_created",
                          {{"node_id", e.id}, {"mesh_ip", e.mesh_ip}, {"identity", path_}});
  }
  return e;
}

Result<Enrollment> RemoteSSHMeshDialer::CreateEnrollment() {
  // Checked before anything is enrolled, so passes without a CA leave no node behind in the store.
  if (!CARead()) return Fail("mesh CA is unavailable for coordinator Remote SSH identity");
  auto kp = GenerateE2EKeypair();
  if (!kp) return Fail(Wrap(kp.error(), "generate coordinator Remote SSH E2E keypair"));
  auto node = store_->EnrollWithKind(kCoordinatorNodeName, kp->public_key, "linux", "server", kCoordinatorNodeKind);
  if (!node) return Fail(Wrap(node.error(), "enroll coordinator Remote SSH mesh identity"));
  // The certificate carries the id and addresses the store has just assigned, so it can only be
  // issued after the enrolment.
  auto issued = ca_->IssueNodeCert(node->id, node->mesh_ip, node->mesh_ipv6);
  if (!issued) {
    // Otherwise every pass, a minute apart, would leave one more node.
    store_->DeleteNode(node->id).IgnoreError("the issuance error is the one to report");
    return Fail(Wrap(issued.error(), "issue coordinator Remote SSH mesh certificate"));
  }
  Enrollment e;
  e.id = node->id;
  e.name = node->name;
  e.mesh_ip = node->mesh_ip;
  e.mesh_ipv6 = node->mesh_ipv6;
  e.dns_name = node->dns_name;
  e.kind = node->kind;
  e.e2e_public_key = std::move(kp->public_key);
  e.e2e_private_key = std::move(kp->private_key);
  e.mesh_ca_cert = std::move(issued->ca_cert_pem);
  e.mesh_cert = std::move(issued->cert_pem);
  e.mesh_key = std::move(issued->key_pem);
  return e;
}

// Returns the enrolment to use and whether it differs from the file and must be saved. The store's
// row wins for addresses, DNS name and kind.
Result<std::pair<Enrollment, bool>> RemoteSSHMeshDialer::ReconcileEnrollment(Enrollment e) {
  VELNOR_ASSIGN_OR_RETURN(auto row, store_->GetNode(TrimSpace(e.id)));
  if (!row) {
    // The file names a node the store no longer has. A new one is enrolled under a new id, and the
    // true flag makes the caller overwrite the file.
    VELNOR_ASSIGN_OR_RETURN(Enrollment fresh, CreateEnrollment());
    return std::make_pair(std::move(fresh), true);
  }
  bool changed = false;
  auto take = [&changed](std::string& field, const std::string& value) {
    if (field != value) {
      field = value;
      changed = true;
    }
  };
  // The name is only filled in when blank; a name already in the file stays even if the row has
  // another.
  if (e.name.empty() && !row->name.empty()) take(e.name, row->name);
  take(e.mesh_ip, row->mesh_ip);
  take(e.mesh_ipv6, row->mesh_ipv6);
  take(e.dns_name, row->dns_name);
  take(e.kind, row->kind);

  auto keys = EnsureE2EKeys(std::move(e));
  if (!keys) return Fail(Wrap(keys.error(), "repair coordinator Remote SSH E2E keys"));
  // e was moved into EnsureE2EKeys, so it must be assigned back before anything below reads it.
  e = std::move(keys->first);
  changed = changed || keys->second;

  if (CARead()) {
    auto current = ca_->CurrentCACert();
    // A CA certificate that cannot be read or is blank skips this sync without failing the pass.
    // Merging adds to the bundle instead of replacing it.
    if (current && !TrimSpace(*current).empty() && !core::BundleContainsAllCerts(e.mesh_ca_cert, *current)) {
      auto merged = core::MergePEMBundles(e.mesh_ca_cert, *current);
      if (!merged) return Fail(Wrap(merged.error(), "merge coordinator Remote SSH mesh CA bundle (auto-sync)"));
      e.mesh_ca_cert = std::move(*merged);
      changed = true;
      if (options_.logger) {
        options_.logger->Info("remote_ssh_mesh_identity_ca_auto_synced",
                              {{"node_id", e.id},
                               {"hint", "on-disk MeshCACert was missing the current CA; merged in. No re-enrollment "
                                        "needed (cert still valid)."}});
      }
    }
    // Evaluated after the sync above, which may just have filled an empty bundle. In that case a
    // sound certificate and key are kept and nothing is issued.
    bool due = e.mesh_ca_cert.empty() || e.mesh_cert.empty() || e.mesh_key.empty() ||
               RemoteSSHMeshCertNeedsRenewal(e.mesh_cert, options_.clock->Now());
    if (due) {
      auto issued = ca_->IssueNodeCert(e.id, e.mesh_ip, e.mesh_ipv6);
      if (!issued) return Fail(Wrap(issued.error(), "renew coordinator Remote SSH mesh certificate"));
      auto merged = core::MergePEMBundles(e.mesh_ca_cert, issued->ca_cert_pem);
      if (!merged) return Fail(Wrap(merged.error(), "merge coordinator Remote SSH mesh CA bundle"));
      e.mesh_ca_cert = std::move(*merged);
      // Certificate and key are replaced together, since a certificate fits only the key it was
      // issued for.
      e.mesh_cert = std::move(issued->cert_pem);
      e.mesh_key = std::move(issued->key_pem);
      changed = true;
    }
  } else if (e.mesh_ca_cert.empty() || e.mesh_cert.empty() || e.mesh_key.empty()) {
    // Reached only when a part is missing that the CA would have to supply. A complete identity
    // passes through with no expiry check on this branch.
    return Fail("mesh CA is unavailable for coordinator Remote SSH identity");
  }
  return std::make_pair(std::move(e), changed);
}

// ---- Dialling. -----------------------------------------------------------------

Result<std::shared_ptr<MeshTransport>> RemoteSSHMeshDialer::CurrentTransportForDial() {
  std::shared_ptr<MeshTransport> old;
  std::shared_ptr<MeshTransport> fresh;
  {
    // The pass, the key comparison and the replacement share one lock, so of two dials after a
    // renewal the first builds the transport and the second finds the key matching.
    MutexLock l(mu_);
    VELNOR_ASSIGN_OR_RETURN(Enrollment e, PassLocked());
    std::string key = RemoteSSHEnrollmentKey(e);
    if (transport_ && key == enrollment_key_) return transport_;
    old = std::move(transport_);
    TransportOptions to = options_.transport;
    to.logger = options_.logger;
    to.header_write_failures = options_.header_write_failures;
    to.clock = options_.clock;
    transport_ = MeshTransport::New(e, registry_, std::move(to));
    transport_->SeedRelayAddresses(core::ParseList(options_.relay_addrs));
    enrollment_key_ = std::move(key);
    // A copy taken under the lock, because another thread may replace or clear transport_ once it
    // is released. The old transport is closed outside the lock for the same reason as in Close.
    fresh = transport_;
    if (options_.logger) {
      options_.logger->Info("remote_ssh_mesh_transport_ready",
                            {{"node_id", e.id}, {"mesh_ip", e.mesh_ip}, {"identity", path_}});
    }
  }
  if (old) old->Close().IgnoreError("always succeeds");
  return fresh;
}

Status RemoteSSHMeshDialer::RefreshRegistry() {
  auto peers = store_->ListPeers();
  // A failed listing returns before Update, so the registry keeps the peers it had.
  if (!peers) return Fail(Wrap(peers.error(), "refresh mesh peers"));
  std::vector<RegistryPeer> entries;
  entries.reserve(peers->size());
  for (const auto& p : *peers) {
    entries.push_back(RegistryPeer{p.id, p.mesh_ip, p.mesh_ipv6, std::vector<std::string>(p.endpoints.begin(),
                                                                                           p.endpoints.end()),
                                   p.e2e_public_key});
  }
  registry_->Update(entries);
  return Ok();
}

// The service id is checked first, so a blank one costs no file or store work. The registry is
// refreshed before the first attempt, so the transport works with the peers as the store lists
// them now. The first host that connects ends the loop.
Result<std::unique_ptr<StreamConn>> RemoteSSHMeshDialer::Dial(const Context& ctx, const types::Node& node,
                                                              std::string_view service_id, std::string_view family) {
  std::string_view service = TrimSpace(service_id);
  if (service.empty()) return Fail("remote SSH mesh service ID is empty");
  VELNOR_ASSIGN_OR_RETURN(auto transport, CurrentTransportForDial());
  VELNOR_RETURN_IF_ERROR(RefreshRegistry());
  std::vector<std::string> hosts = RemoteSSHMeshHosts(node, family);
  if (hosts.empty()) return Fail("peer did not report a mesh address for Remote SSH");
  std::vector<std::string> failures;
  std::optional<Error> last;
  for (const auto& host : hosts) {
    auto conn = transport->DialServiceStream(ctx, host, service, TrimSpace(node.id));
    if (conn) return conn;
    // A colon is enough to tell the families apart, since dotted IPv4 text has none.
    failures.push_back(fmt::format("{} {}: {}", host.find(':') != std::string::npos ? "family=ipv6" : "family=ipv4",
                                   host, conn.error().message()));
    last = conn.error();
  }
  // last is set here because hosts was not empty and each failed attempt stored its error. The
  // message lists all attempts, while the wrapped error is the final one.
  return Fail(WrapWith(*last, "mesh service stream failed: " + Join(failures, "; ")));
}

}  // namespace velnor::mesh
