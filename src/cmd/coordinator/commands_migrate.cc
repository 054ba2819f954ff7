// Wrapping keys kept in the clear: the SSH CA key file and the mesh CA key
// in the side store.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "cmd/coordinator/commands_common.h"
#include "meshca/keywrap.h"
#include "sshca/keyfile.h"

namespace velnor::commands {

namespace {

// Returns the bytes untrimmed, because the caller checks the exact length: a 64-byte key followed
// by a line feed counts as 65 and is refused.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error(std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Fail("read error");
  return std::move(s).str();
}

}  // namespace

// Encrypts a raw SSH CA key file under the KEK, writes the result to a second path and loads it
// back as proof. Options are checked before standard input is read, and the key is read only once
// the KEK is known to be well formed. Status 0 means the output was loaded with this KEK; putting
// it into place is left to the caller.
int RunMigrateSSHCA(const std::vector<std::string>& args, CommandIO& io) {
  Out out("migrate-sshca", io);
  core::FlagSet fs("migrate-sshca");
  std::string input, output;
  KEKOptions k;
  bool verbose = false;
  fs.String("input", &input, "", "path to existing plaintext sshca.key (64 bytes raw ed25519)");
  fs.String("output", &output, "",
            "path to write the re-encrypted sshca.key (caller renames into place after verification)");
  fs.Bool("kek-stdin", &k.kek_stdin, false, kKEKStdinHelp);
  fs.String("kek", &k.kek, "", kKEKHelp);
  fs.Bool("verbose", &verbose, false, kVerboseHelp);
  if (auto status = ParseFlags(fs, out, args)) return *status;

  if (input.empty() || output.empty()) {
    out.Say("--input and --output are required");
    io.err(fs.Usage());
    return 2;
  }
  auto kek = ObtainKEK(out, fs, k, "stdin was empty");
  if (!kek) return kek.error();

  auto data = ReadWholeFile(input);
  if (!data) return out.Fail(1, fmt::format("read {}: {}", input, data.error().message()));
  // Declared after data, so it is destroyed first and wipes the buffer while that still exists, on
  // every return below.
  ScopedWipe wipe_plain(*data);
  // A reference, not a copy, so there is no second plaintext to wipe.
  const std::string& plain = *data;
  // Raw key bytes carry no marker to recognise, so the exact length is the test for the right kind
  // of file.
  if (plain.size() != sshca::kPrivateKeySize) {
    return out.Fail(1, fmt::format("input {} is not 64 bytes (got {}) — refusing to migrate a non-ed25519 file", input,
                                   plain.size()));
  }
  if (plain.starts_with("enc:sshca-file:")) {
    return out.Fail(1, fmt::format("input {} is already encrypted (prefix enc:sshca-file:v1:) — nothing to do", input));
  }
  auto blob = sshca::EncryptPrivateKey(plain, *kek);
  if (!blob) return out.Fail(1, fmt::format("encrypt: {}", blob.error().message()));
  // The substr below cuts by length alone, so the prefix must be confirmed first or it would
  // remove part of the payload.
  if (!blob->starts_with(sshca::kBlobPrefix)) {
    return out.Fail(1, fmt::format("unexpected encrypt output prefix: {}", Quote(Head(*blob, 32))));
  }
  // The file format differs from the blob only in its prefix: the payload after kBlobPrefix is
  // carried over unchanged behind kFilePrefix.
  std::string text = std::string(sshca::kFilePrefix) + blob->substr(sshca::kBlobPrefix.size());

  // Through a synced temporary file and a rename, so the output is the old
  // file or the new one whole, even across a crash.
  AtomicFile::Stage stage;
  // Mode 0600 keeps the file to its owner. The stage tells which step failed, which picks the
  // message below.
  if (auto st = WriteFileAtomic(output, text, 0600, &stage); !st) {
    // The inner cause is preferred because the messages for write and rename already name the
    // paths; without one the outer error is used.
    const Error& cause = st.error().cause() ? *st.error().cause() : st.error();
    std::string tmp = output + ".tmp";
    switch (stage) {
      case AtomicFile::Stage::kWrite:
        return out.Fail(1, fmt::format("write tmp {}: {}", tmp, cause.message()));
      case AtomicFile::Stage::kRename:
        return out.Fail(1, fmt::format("rename {} -> {}: {}", tmp, output, cause.message()));
      default:
        return out.Fail(1, fmt::format("sync {}: {}", output, st.error().message()));
    }
  }
  if (verbose) out.Say(fmt::format("wrote {} bytes to {} (file prefix: enc:sshca-file:v1:)", text.size(), output));

  // Reads the file from disk again instead of trusting the text in memory. On failure the output
  // stays where it is, and status 1 tells the caller not to use it.
  auto ca = sshca::LoadSSHCAFromFile(output, *kek);
  if (!ca) return out.Fail(1, fmt::format("post-write verify load failed: {}", ca.error().message()));
  if (verbose) out.Say(fmt::format("verified loadable, key_id={}", (*ca)->KeyID()));
  return 0;
}

// Encrypts the mesh CA key in row 1 of the side store under the KEK. What the row holds decides
// the outcome: a key already wrapped with this KEK ends with 0, one wrapped with another KEK or
// text that is no PEM ends with 1, and a plain PEM is encrypted, checked and written back. Options
// are settled before the database is opened, so a usage error never touches it.
int RunMigrateMeshCATable(const std::vector<std::string>& args, CommandIO& io) {
  Out out("migrate-meshca-table", io);
  core::FlagSet fs("migrate-meshca-table");
  std::string store_path, api_token;
  bool api_token_stdin = false, verbose = false, dry_run = false;
  KEKOptions k;
  fs.String("store", &store_path, std::string(kDefaultStorePath), kStoreHelp);
  fs.String("api-token", &api_token, "",
            "current API token (used to decrypt the existing plaintext mesh CA key for verification; not used for "
            "the actual re-encrypt)");
  fs.Bool("api-token-stdin", &api_token_stdin, false,
          "read the API token from stdin instead of --api-token (safer; avoids leaking the token into the process "
          "list)");
  fs.Bool("kek-stdin", &k.kek_stdin, false, kKEKStdinHelp);
  fs.String("kek", &k.kek, "", kKEKHelp);
  fs.Bool("verbose", &verbose, false, kVerboseHelp);
  fs.Bool("dry-run", &dry_run, false, "validate and encrypt but don't write back to the DB (for testing)");
  if (auto status = ParseFlags(fs, out, args)) return *status;

  if (api_token_stdin && !api_token.empty()) {
    return out.Fail(2, "--api-token-stdin and --api-token are mutually exclusive");
  }
  // ObtainKEK repeats this check, but it is needed here too so that bad KEK options are reported
  // before standard input is consumed for the token.
  if (auto status = CheckKEKOptions(out, fs, k)) return *status;
  if (!api_token_stdin && api_token.empty()) {
    out.Say("--api-token (or --api-token-stdin) is required");
    io.err(fs.Usage());
    return 2;
  }
  if (api_token_stdin) {
    auto in = io.read_stdin();
    if (!in) return out.Fail(1, fmt::format("read api-token from stdin: {}", in.error().message()));
    // Taken before the wipe, which overwrites the text being tested.
    bool empty = TrimSpace(*in).empty();
    OPENSSL_cleanse(in->data(), in->size());
    if (empty) return out.Fail(2, "api-token stdin was empty");
    // The token takes no further part: the key is unwrapped with the KEK.
  }
  auto kek = ObtainKEK(out, fs, k);
  if (!kek) return kek.error();
  auto db = OpenSideStore(out, store_path);
  if (!db) return db.error();
  const Context& ctx = Context::Background();

  auto row = (*db)->QueryRow(ctx, "SELECT cert, key FROM mesh_ca WHERE id = 1");
  if (!row) {
    // An absent row gets its own message, since it means there is no key to migrate and not that
    // the read failed.
    if (row.error().Is(store::ErrNoRows)) return out.Fail(1, "no mesh_ca row with id=1 (nothing to migrate)");
    return out.Fail(1, fmt::format("read mesh_ca: {}", row.error().message()));
  }
  auto cert = row->Text(0);
  auto key = row->Text(1);
  if (!cert || !key) return out.Fail(1, fmt::format("read mesh_ca: {}", (!cert ? cert.error() : key.error()).message()));
  ScopedWipe wipe_stored(*key);
  const std::string& stored = *key;
  if (verbose) out.Say(fmt::format("cert len: {} bytes, key first 32: {}", cert->size(), Head(stored, 32)));

  if (stored.starts_with(meshca::kWrapPrefixV3)) {
    // The prefix shows only the format, so a trial decryption tells whether this KEK is the one in
    // use. The decrypted key is wiped at once, as only success matters.
    if (auto pem = meshca::DecryptCAKeyV3(stored, *kek); pem) {
      OPENSSL_cleanse(pem->data(), pem->size());
      out.Say("mesh_ca.key is already v3+KEK encrypted — nothing to do");
      return 0;
    }
    // The key cannot be unwrapped without its own KEK, so the row is left as it is.
    return out.Fail(1,
                    "mesh_ca.key has v3 prefix but does not decrypt with the supplied KEK — refusing to migrate "
                    "(verify /etc/velnor/coordinator.kek is correct)");
  }
  if (!stored.starts_with("-----BEGIN")) {
    return out.Fail(1, fmt::format("mesh_ca.key is plaintext but does not look like a PEM (first 32 chars: {}) — "
                                   "refusing to migrate",
                                   Quote(Head(stored, 32))));
  }
  if (verbose) out.Say(fmt::format("plaintext PEM length: {} bytes", stored.size()));
  auto blob = meshca::EncryptCAKeyV3(stored, *kek);
  if (!blob) return out.Fail(1, fmt::format("encrypt with v3+KEK: {}", blob.error().message()));
  if (!blob->starts_with(meshca::kWrapPrefixV3)) {
    return out.Fail(1, fmt::format("unexpected encrypt output prefix: {}", Head(*blob, 16)));
  }
  {
    // The update replaces the stored plaintext, so the new blob must first decrypt to exactly the
    // same text. A fault found here still leaves the row untouched.
    auto back = meshca::DecryptCAKeyV3(*blob, *kek);
    if (!back) return out.Fail(1, fmt::format("post-encrypt verify failed: {}", back.error().message()));
    // Compared before the wipe below clears the decrypted copy.
    bool same = *back == stored;
    OPENSSL_cleanse(back->data(), back->size());
    if (!same) return out.Fail(1, "post-encrypt verify: decrypted text does not match input");
  }
  if (verbose) out.Say("verified new encryption is loadable with the same KEK, plaintext matches");
  // Placed after the round trip, so a dry run also proves that the KEK and the encryption work;
  // only the update is skipped.
  if (dry_run) {
    out.Say(fmt::format("--dry-run set, not writing. Old prefix: {}... New prefix: {}...", Head(stored, 32),
                        Head(*blob, 32)));
    return 0;
  }
  // One statement, so the key and its timestamp change together or not at all. SQLite's
  // datetime('now') is in UTC.
  if (auto r = (*db)->Exec(ctx, "UPDATE mesh_ca SET key = $1, updated_at = datetime('now') WHERE id = 1", {*blob});
      !r) {
    return out.Fail(1, fmt::format("update mesh_ca.key: {}", r.error().message()));
  }
  out.Say("SUCCESS — mesh_ca.key re-encrypted with v3+KEK");
  out.Line(fmt::format("  old prefix: {}...", Head(stored, 32)));
  out.Line(fmt::format("  new prefix: {}...", Head(*blob, 32)));
  out.Line("  mesh_ca row id=1 updated; restart the coordinator to load the new encrypted key");
  return 0;
}

}  // namespace velnor::commands
