/*
 * Settles at start which SSH CA the process uses, and serves its public key over HTTP. InitSSHCA
 * tries the key file first: a usable key is loaded, an unusable one leaves the state without an
 * authority, and only a missing file or an empty path leads to a new key. The rotation id is
 * looked up last, because it depends on the key that was obtained. HandleSSHCAPubkey answers 503
 * when it is given no authority.
 */
#include "sshca/service.h"

#include "base/strings.h"
#include "sshca/keyfile.h"

namespace velnor::sshca {

namespace {

constexpr std::string_view kEncrypted = "encrypted";
constexpr std::string_view kPlaintext = "plaintext (--ca-kek not set; recommended for production)";

// Lets the code log without testing for a null logger each time. It borrows the pointer, so the
// shared_ptr it was built from must outlive it.
class Log {
 public:
  explicit Log(const std::shared_ptr<core::StructuredLogger>& l) : l_(l.get()) {}
  void Info(std::string_view e, core::LogFields f) const {
    if (l_) l_->Info(e, f);
  }
  void Warn(std::string_view e, core::LogFields f) const {
    if (l_) l_->Warn(e, f);
  }
  void Error(std::string_view e, core::LogFields f) const {
    if (l_) l_->Error(e, f);
  }

 private:
  core::StructuredLogger* l_;
};

// Only logs; the caller must return the state with ca still null, which is what turns SSH off.
void FailClosed(const Log& log, const std::string& path, const Error& err) {
  log.Error("sshca_load_failed_fail_closed",
            {{"path", path},
             {"error", err},
             {"action",
              "kept nil — remote-SSH returns 503 until the operator restores the KEK (restart) or deliberately "
              "rotates (--rotate-sshca)"},
             {"hint",
              "no new SSHCA was generated; agent trust pins are unchanged; check --ca-kek / the coordinator.kek "
              "EnvironmentFile"},
             {"see", "README.md, \"SSH CA key file\": what a fail-closed start means and how to recover"}});
}

// Used after both loading and creating a clear file, so the warning follows the event that tells
// where the key came from.
void WarnPlaintext(const Log& log, const std::string& path) {
  log.Warn("sshca_plaintext_key_file",
           {{"path", path},
            {"reason", "the SSH CA private key is stored in the clear"},
            {"remediation",
             "set --ca-kek (VELNOR_COORDINATOR_CA_KEK) and wrap the file with --migrate-sshca; set "
             "require-ca-kek to refuse clear keys"}});
}

// Without a record the id is 0, so trouble in the side store does not keep the authority from
// starting.
int64_t RotationIDFor(const InitOptions& o, const SSHCA& ca) {
  if (!o.rotation_record) return 0;
  auto rec = o.rotation_record();
  if (!rec) return 0;
  return RotationIDForKey(*rec, ca.PublicKeyLine());
}

}  // namespace

SSHCAState InitSSHCA(const InitOptions& o) {
  Log log(o.logger);
  const Clock& clock = o.clock ? *o.clock : SystemClock();
  SSHCAState state;
  std::string path = SSHCAFilePath(o.sqlite_path);
  bool have_kek = !o.kek.empty();

  if (!path.empty()) {
    auto content = ReadKeyFile(path, o.kek);
    if (content) {
      // Judges the file's form, not the settings: a clear file is refused even when a KEK is
      // configured, and before its key is loaded.
      if (!content->wrapped && o.require_kek) {
        FailClosed(log, path,
                   Errorf("sshca file {} is in plaintext but require-ca-kek is set (wrap it with --migrate-sshca)",
                          Quote(path)));
        return state;
      }
      auto ca = LoadSSHCA(content->private_key, clock);
      if (!ca) {
        FailClosed(log, path, ca.error());
        return state;
      }
      state.ca = std::move(*ca);
      // Tells what the file holds, not merely whether a KEK is configured.
      log.Info("sshca_loaded_from_disk", {{"key_id", state.ca->KeyID()},
                                          {"path", path},
                                          {"encryption", content->wrapped ? kEncrypted : kPlaintext}});
      if (!content->wrapped) WarnPlaintext(log, path);
      state.rotation_id = RotationIDFor(o, *state.ca);
      log.Info("sshca_initialized", {{"key_id", state.ca->KeyID()}});
      return state;
    }
    // Any error other than "not found" stops here. Going on would generate a key and save it over
    // a file that may hold the one agents have pinned.
    if (!content.error().Is(ErrKeyFileNotFound)) {
      FailClosed(log, path, content.error());
      return state;
    }
  }

  // Reached only when no key file exists. An authority kept in memory is exempt, since it writes
  // nothing in the clear.
  if (!path.empty() && o.require_kek && !have_kek) {
    FailClosed(log, path, Error("require-ca-kek is set but no key-encryption key is configured"));
    return state;
  }
  auto ca = NewSSHCA(clock);
  if (!ca) {
    log.Error("sshca_generate_failed", {{"error", ca.error()}});
    return state;
  }
  state.ca = std::move(*ca);
  if (!path.empty()) {
    // A failed save keeps the new authority in use for this run, unlike a failed load, because no
    // existing key file was found that it could conflict with.
    if (auto st = SaveEncryptedToFile(state.ca.get(), path, o.kek); !st) {
      log.Warn("sshca_save_failed",
               {{"path", path},
                {"error", st.error()},
                {"hint",
                 "SSHCA in-memory only; coordinator restart will invalidate agent trust; check directory "
                 "permissions and --ca-kek if used"}});
    } else {
      log.Info("sshca_persisted",
               {{"key_id", state.ca->KeyID()}, {"path", path}, {"encryption", have_kek ? kEncrypted : kPlaintext}});
      if (!have_kek) WarnPlaintext(log, path);
    }
  }
  // A fresh key does not match the retired one, so it takes the counter as it stands: if the key
  // file was deleted after three rotations, the id is 3.
  state.rotation_id = RotationIDFor(o, *state.ca);
  log.Info("sshca_initialized", {{"key_id", state.ca->KeyID()}});
  return state;
}

void HandleSSHCAPubkey(const SSHCA* ca, core::http::ResponseWriter& w, const core::http::Request& r) {
  // The method is checked before the authority, so a POST gets 405 even when there is no SSH CA.
  // The comparison is case-sensitive.
  if (r.method != "GET" && r.method != "HEAD") {
    core::http::Error(w, "Method not allowed", 405);
    return;
  }
  if (ca == nullptr) {
    core::http::Error(w, "SSHCA not initialized", 503);
    return;
  }
  const std::string& line = ca->PublicKeyLine();
  if (line.empty()) {
    core::http::Error(w, "SSHCA public key unavailable", 500);
    return;
  }
  // Headers have to be set before WriteHeader sends them. Setting them after the error exits keeps
  // the five-minute caching off error replies.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "public, max-age=300");
  w.WriteHeader(200);
  if (r.method == "GET") w.Write(line);
}

}  // namespace velnor::sshca
