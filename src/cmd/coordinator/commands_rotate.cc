// Rotations of the mesh CA and the SSH CA with a grace window, and the
// checklist the operator follows afterwards.
#include <climits>

#include "base/strings.h"
#include "cmd/coordinator/commands_common.h"
#include "meshca/keywrap.h"
#include "meshca/rotation.h"
#include "sshca/keyfile.h"
#include "sshca/rotation.h"

namespace velnor::commands {

namespace {

// Serves as the default of --grace-days and as the limit below which a rotation is refused, so a
// run without the flag passes the check. The help and refusal texts spell out the 7 themselves and
// must change along with it.
constexpr int64_t kRecommendedGraceDays = 7;

// Filled by ParseFlags through the pointers that DefineRotateFlags registers. The mesh CA rotation
// leaves sshca_path empty, since only the SSH CA command defines its flag.
struct RotateOptions {
  std::string store_path;
  std::string sshca_path;
  KEKOptions kek;
  bool verbose = false;
  int64_t grace_days = 0;
  bool dry_run = false;
  bool i_know = false;
};

// Binds the flags that both rotations share to the fields of o, which therefore has to stay alive
// and in place until ParseFlags has run. The two help texts are parameters because the rotations
// keep different certificates and write to different places.
void DefineRotateFlags(core::FlagSet& fs, RotateOptions& o, std::string_view grace_help, std::string_view dry_help) {
  fs.String("store", &o.store_path, std::string(kDefaultStorePath), kStoreHelp);
  fs.Bool("kek-stdin", &o.kek.kek_stdin, false, kKEKStdinHelp);
  fs.String("kek", &o.kek.kek, "", kKEKHelp);
  fs.Bool("verbose", &o.verbose, false, kVerboseHelp);
  fs.Int64("grace-days", &o.grace_days, kRecommendedGraceDays, grace_help);
  fs.Bool("dry-run", &o.dry_run, false, dry_help);
  fs.Bool("i-know-what-im-doing", &o.i_know, false,
          "acknowledge the sub-7-day grace-window risk (labs / emergencies only)");
}

// The rotations take an int; anything outside it is refused there as out
// of range all the same.
int ClampDays(int64_t days) { return static_cast<int>(std::clamp<int64_t>(days, INT_MIN, INT_MAX)); }

// Prints deadlines in UTC, so the text doesn't depend on the zone of the host.
std::string UTCSeconds(Time t) { return t.UTC().FormatRFC3339(); }

// Called only after a rotation has been applied; refusals, failures and dry runs return earlier.
// The label is put into the heading, the restart step and the convergence step, which lets one
// text serve both CAs. grace_days is the number the operator asked for, while grace_until is the
// instant the rotation worked out.
void PrintRotationChecklist(Out& out, std::string_view label, int64_t grace_days, Time grace_until) {
  out.Line("");
  out.Line(fmt::format("POST-ROTATION CHECKLIST ({})", label));
  out.Line(fmt::format("  1. Restart the coordinator so the new {} goes live (in-memory state is per-process):", label));
  out.Line("       systemctl restart velnor-coordinator");
  out.Line(fmt::format("  2. Grace window: {} days (until {}).", grace_days, UTCSeconds(grace_until)));
  out.Line("     Existing node certs signed by the previous CA keep verifying through it.");
  out.Line("     Nodes that come online AFTER grace_until with a prev-CA cert must re-enroll.");
  out.Line("  3. Convergence horizon: nodes converge on their next heartbeat (≤30s each),");
  out.Line("     but long-off nodes only when they return. Budget the grace window for the");
  out.Line("     longest expected offline period in the fleet.");
  out.Line("  4. Verify convergence (coordinator must be restarted first):");
  out.Line("       curl -s -H \"Authorization: Bearer $VELNOR_COORDINATOR_API_TOKEN\" \\");
  out.Line("         https://<coordinator>/v1/security/trust-health | jq '{summary, converged}'");
  out.Line(fmt::format("     converged=true and stale=0 means the fleet trusts the new {}.", label));
  out.Line("  5. Nodes stuck in `stale` after the fleet should have converged: re-enroll them");
  out.Line("     (their node token may predate the rotation epoch, so certificate renewal is refused).");
  out.Line("");
}

}  // namespace

// Checks everything it can before it changes the CA: the window length, the KEK, the stored row,
// its wrapping and the decrypted key. The new pair is then made in memory, and ApplyMeshCARotation
// alone replaces the CA, so an earlier return leaves the current one in force. A finished dry run
// returns 0 like a real rotation.
int RunRotateMeshCA(const std::vector<std::string>& args, CommandIO& io) {
  Out out("rotate-meshca", io);
  core::FlagSet fs("rotate-meshca");
  RotateOptions o;
  DefineRotateFlags(fs, o,
                    "number of days to keep the previous CA cert for grace-window verification (0-365, default 7)",
                    "generate the new keypair and validate but don't write to the DB");
  if (auto status = ParseFlags(fs, out, args)) return *status;

  // Stops before the KEK is obtained or the store opened. With --grace-days 3 the command returns
  // 1 here unless --i-know-what-im-doing is given; 7 passes, as the comparison is strict. The
  // upper end of the range isn't tested here but left to the rotation.
  if (o.grace_days < kRecommendedGraceDays && !o.i_know) {
    out.Say(fmt::format("REFUSING — grace window is {} days but the recommended minimum is 7.", o.grace_days));
    out.Line("  A rotation strands long-off nodes: their certs verify against the previous CA");
    out.Line("  only through grace_until, and a node that misses the window must be re-enrolled.");
    out.Line("  If this is a lab or a deliberate emergency short window, re-run with --i-know-what-im-doing.");
    return 1;
  }
  auto kek = ObtainKEK(out, fs, o.kek);
  if (!kek) return kek.error();
  auto db = OpenSideStore(out, o.store_path);
  if (!db) return db.error();
  // The tables must be ready before ApplyMeshCARotation records the previous certificate and its
  // deadline.
  if (auto st = meshca::EnsureRotationSchema(db->get()); !st) {
    return out.Fail(1, fmt::format("ensure rotation schema: {}", st.error().message()));
  }

  auto row = (*db)->QueryRow(Context::Background(), "SELECT cert, key FROM mesh_ca WHERE id = 1");
  if (!row) {
    // A missing row means that there is no CA to rotate, which calls for another remedy than a
    // database that can't be read, so the two get separate messages.
    if (row.error().Is(store::ErrNoRows)) {
      return out.Fail(1, "no mesh_ca row with id=1 (cannot rotate a CA that doesn't exist)");
    }
    return out.Fail(1, fmt::format("read mesh_ca: {}", row.error().message()));
  }
  auto cert = row->Text(0);
  auto key = row->Text(1);
  if (!cert || !key) return out.Fail(1, fmt::format("read mesh_ca: {}", (!cert ? cert.error() : key.error()).message()));
  // Must come before the prefix test: an empty key would fail that one too and wrongly send the
  // operator to the table migration.
  if (cert->empty() || key->empty()) {
    return out.Fail(1, "mesh_ca row has empty cert or key (run the coordinator once to initialize the CA first)");
  }
  if (o.verbose) out.Say(fmt::format("current cert len: {} bytes, encrypted key first 32: {}", cert->size(), Head(*key, 32)));
  // Tested before decryption, so a key stored in another form gets a message naming the migration
  // to run, not a decryption error that would cast doubt on the KEK.
  if (!key->starts_with(meshca::kWrapPrefixV3)) {
    return out.Fail(1, fmt::format("current mesh_ca.key is not v3+KEK encrypted (got prefix: {}) — refusing to rotate "
                                   "from an unencrypted state. Wrap it first with --migrate-meshca-table.",
                                   Head(*key, 16)));
  }
  // Also proves that the KEK fits the current key. The same KEK is handed to ApplyMeshCARotation
  // below, so a wrong one has to be noticed before the new key is wrapped with it.
  auto pem = meshca::DecryptCAKeyV3(*key, *kek);
  if (!pem) {
    return out.Fail(1, fmt::format("decrypt current mesh_ca.key with KEK: {} (the KEK file at "
                                   "/etc/velnor/coordinator.kek may be wrong or corrupted)",
                                   pem.error().message()));
  }
  // Declared before the next possible return, so each later exit runs its destructor. Being
  // declared after pem, it is destroyed first, while the string it refers to still exists.
  ScopedWipe wipe_pem(*pem);
  // A cheap test of the opening characters only; it doesn't show that the rest parses as a key.
  if (!pem->starts_with("-----BEGIN")) {
    return out.Fail(1, fmt::format("decrypted key does not look like a PEM (starts with {}) — refusing to rotate",
                                   Quote(Head(*pem, 32))));
  }
  if (o.verbose) out.Say(fmt::format("current key decrypted ({} bytes), looks like a valid PEM", pem->size()));

  // Gets no database handle, so nothing is stored yet. The clamp matters for huge values:
  // 4294967303 is 2^32 + 7, which a plain cast to a 32-bit int would usually turn into an
  // acceptable 7, whereas clamped it becomes 2147483647 and is refused as out of range.
  auto r = meshca::RotateMeshCA(*cert, *pem, ClampDays(o.grace_days), *io.clock);
  if (!r) return out.Fail(1, fmt::format("generate new CA: {}", r.error().message()));
  ScopedWipe wipe_new(r->new_key_pem);
  if (o.verbose) out.Say(fmt::format("new keypair generated, old cert preserved, grace_until = {}", UTCSeconds(r->grace_until)));
  // By now the KEK, the stored key and the generation have all been exercised for real, so a dry
  // run that gets here has tested everything but the write. The new pair is dropped on return.
  if (o.dry_run) {
    out.Say("--dry-run set, not writing.");
    out.Line(fmt::format("  old cert prefix: {}...", Head(r->old_cert_pem, 32)));
    out.Line(fmt::format("  new cert prefix: {}...", Head(r->new_cert_pem, 32)));
    out.Line(fmt::format("  grace_days: {} (grace_until = {})", r->grace_days, UTCSeconds(r->grace_until)));
    return 0;
  }
  // The step that puts the new CA in place. When it fails, the command returns 1 without the
  // success text or the checklist, so the operator isn't told to restart.
  if (auto st = meshca::ApplyMeshCARotation(db->get(), &*r, *kek); !st) {
    return out.Fail(1, fmt::format("apply rotation: {}", st.error().message()));
  }
  out.Say("SUCCESS — mesh CA rotated, new keypair active");
  out.Line(fmt::format("  old cert prefix: {}...", Head(r->old_cert_pem, 32)));
  out.Line(fmt::format("  new cert prefix: {}...", Head(r->new_cert_pem, 32)));
  out.Line(fmt::format("  grace_until:    {} (previous CA cert remains trusted for {} days)", UTCSeconds(r->grace_until),
                       r->grace_days));
  out.Line("  mesh_ca:        new cert + v3+KEK encrypted key written");
  out.Line("  mesh_ca_prev:   old cert + grace_until + rotated_at written");
  PrintRotationChecklist(out, "mesh CA", o.grace_days, r->grace_until);
  out.Line("  restart the coordinator to load the new CA (the in-memory meshCAKeyCache is per-process)");
  return 0;
}

// Follows the order of RunRotateMeshCA, with two differences: the current key comes from a file
// instead of a table row, and the result goes to both that file and the database. Nothing replaces
// the current key before ApplySSHCARotation.
int RunRotateSSHCA(const std::vector<std::string>& args, CommandIO& io) {
  Out out("rotate-sshca", io);
  core::FlagSet fs("rotate-sshca");
  RotateOptions o;
  DefineRotateFlags(fs, o,
                    "number of days to keep the previous SSHCA cert for grace-window verification (0-365, default 7)",
                    "generate the new keypair and validate but don't write to the DB or sshca.key file");
  // Defined here and not among the shared flags because the mesh CA lives in the database and has
  // no key file.
  fs.String("sshca-path", &o.sshca_path, std::string(kDefaultSSHCAPath),
            "path to the SSH CA key file (sshca.key), wrapped with the KEK");
  if (auto status = ParseFlags(fs, out, args)) return *status;

  // The same limit as for the mesh CA, but for another reason: here a node that stays away too
  // long is left with an outdated pin, not with an unverifiable certificate.
  if (o.grace_days < kRecommendedGraceDays && !o.i_know) {
    out.Say(fmt::format("REFUSING — grace window is {} days but the recommended minimum is 7.", o.grace_days));
    out.Line("  Nodes pin the SSHCA generation on their next heartbeat; a node offline past");
    out.Line("  grace_until with a stale pin must be re-enrolled.");
    out.Line("  If this is a lab or a deliberate emergency short window, re-run with --i-know-what-im-doing.");
    return 1;
  }
  auto kek = ObtainKEK(out, fs, o.kek);
  if (!kek) return kek.error();
  auto db = OpenSideStore(out, o.store_path);
  if (!db) return db.error();
  if (auto st = sshca::EnsureSSHCASchema(db->get()); !st) {
    return out.Fail(1, fmt::format("ensure rotation schema: {}", st.error().message()));
  }
  // Reading and unwrapping are one call, so a missing file, a wrong KEK and damaged content arrive
  // as the same kind of error; the message names all three causes.
  auto current = sshca::ReadSSHCAFromFileForRotation(o.sshca_path, *kek);
  if (!current) {
    return out.Fail(1, fmt::format("read current sshca.key: {} (the SSHCA file may be missing, the KEK may be wrong, "
                                   "or the file may be corrupt)",
                                   current.error().message()));
  }
  // Placed ahead of the remaining returns for the same reason as in the mesh rotation: the private
  // key is in memory from here on.
  ScopedWipe wipe_current(*current);
  if (o.verbose) out.Say(fmt::format("current SSHCA private key read ({} bytes)", current->size()));

  // Works from the key, the days and the clock alone; neither the store nor the file path is
  // passed, which is what lets the dry run stop after it.
  auto r = sshca::RotateSSHCA(*current, ClampDays(o.grace_days), *io.clock);
  if (!r) return out.Fail(1, fmt::format("generate new SSHCA: {}", r.error().message()));
  ScopedWipe wipe_new(r->new_private_key);
  if (o.verbose) {
    out.Say(fmt::format("new SSHCA generated, old cert preserved, grace_until = {}", UTCSeconds(r->grace_until)));
  }
  if (o.dry_run) {
    out.Say("--dry-run set, not writing.");
    out.Line(fmt::format("  old cert prefix: {}...", Head(r->old_cert, 32)));
    out.Line(fmt::format("  new cert prefix: {}...", Head(r->new_cert, 32)));
    out.Line(fmt::format("  grace_days: {} (grace_until = {})", r->grace_days, UTCSeconds(r->grace_until)));
    return 0;
  }
  // Needs the path as well as the store, since the new key goes to the file and the old
  // certificate with its deadline to sshca_prev.
  if (auto st = sshca::ApplySSHCARotation(db->get(), o.sshca_path, &*r, *kek); !st) {
    return out.Fail(1, fmt::format("apply rotation: {}", st.error().message()));
  }
  out.Say("SUCCESS — SSHCA rotated, new keypair active");
  out.Line(fmt::format("  old cert prefix: {}...", Head(r->old_cert, 32)));
  out.Line(fmt::format("  new cert prefix: {}...", Head(r->new_cert, 32)));
  out.Line(fmt::format("  grace_until:    {} (previous SSHCA cert remains trusted for {} days)",
                       UTCSeconds(r->grace_until), r->grace_days));
  out.Line("  sshca.key:     new ed25519 keypair written (v1+KEK encrypted)");
  out.Line("  sshca_prev:    old cert + grace_until + rotated_at written");
  PrintRotationChecklist(out, "SSHCA", o.grace_days, r->grace_until);
  out.Line("  restart the coordinator to load the new SSHCA (the in-memory SSHCA is per-process)");
  return 0;
}

}  // namespace velnor::commands
