// Export and import of the state snapshot, in the clear with a checksum or
// sealed with a passphrase (Argon2id key, AES-256-GCM).
//
// Plain document:  {"checksum": hex SHA-256 of the snapshot's bytes,
//                   "snapshot": the compact Snapshot JSON, verbatim}
// Sealed document: {"version": 1, "salt", "nonce", "ciphertext" (base64 of
//                   nonce + sealed plaintext + tag), "checksum"}
//
// The import's passphrase comes only from the "X-Snapshot-Passphrase"
// header: a passphrase in the query string (where proxies and histories
// keep it) is refused. The import takes any document this server's export
// produced: the export refuses to hand out one larger than the import's
// body limit. Every function is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/http.h"
#include "core/log.h"
#include "system/store.h"
#include "types/snapshot.h"

namespace velnor::system {

// The import's body limit, the same as the HTTP server's default request
// body limit, so that the server never cuts off an import it would take.
inline constexpr int64_t kSnapshotImportMaxBytes = int64_t{64} << 20;
// The export request's own body (a passphrase and a flag).
inline constexpr int64_t kSnapshotExportRequestMaxBytes = 1 << 20;

struct SnapshotExportRequest {
  std::string passphrase;
  bool encrypted = false;
};
VELNOR_JSON(SnapshotExportRequest,
            F("passphrase", &SnapshotExportRequest::passphrase),
            F("encrypted", &SnapshotExportRequest::encrypted))

struct EncryptedSnapshot {
  int64_t version = 0;
  std::string salt;        // base64 of 16 bytes
  std::string nonce;       // base64 of 12 bytes; informational, not read
  std::string ciphertext;  // base64 of nonce + AES-256-GCM output
  std::string checksum;    // hex SHA-256 of the plaintext
};
VELNOR_JSON(EncryptedSnapshot,
            F("version", &EncryptedSnapshot::version),
            F("salt", &EncryptedSnapshot::salt),
            F("nonce", &EncryptedSnapshot::nonce),
            F("ciphertext", &EncryptedSnapshot::ciphertext),
            F("checksum", &EncryptedSnapshot::checksum))

// The lower-case hex SHA-256 of data.
std::string CalculateChecksum(std::string_view data);
// The compact JSON of snap: the bytes a checksum covers.
Result<std::string> SerializeSnapshot(const types::Snapshot& snap);
// Seals snap under passphrase. Errors: "passphrase is required for
// encryption", "serialize snapshot: ...", "generate salt: ...", "generate
// nonce: ...", "create cipher: ...".
Result<EncryptedSnapshot> EncryptSnapshot(const types::Snapshot& snap, std::string_view passphrase);
// The plaintext of a sealed document. Errors: "passphrase is required for
// decryption", "unsupported encryption version: %d", "decode salt: ...",
// "decode ciphertext: ...", "ciphertext too short", "decryption failed
// (wrong passphrase or corrupted data)", "checksum mismatch (data
// corrupted)".
Result<std::string> DecryptSnapshot(const EncryptedSnapshot& env, std::string_view passphrase);

// The outcome of reading an import body: the snapshot, or the status and
// message of the refusal.
struct DecodedImport {
  types::Snapshot snapshot;
  bool encrypted = false;
  int status = 0;  // 0: decoded
  std::string message;
  std::string log_event;  // an event to log with the refusal, or ""
};
// Decodes an import body (plain or sealed) with the passphrase from the
// header; the handler's checks, without the store. Never throws.
DecodedImport DecodeImportBody(std::string_view body, std::string_view passphrase);

struct SnapshotDeps {
  std::shared_ptr<Store> store;
  std::function<std::string(const core::http::Request&)> session_user_id;
  core::StructuredLogger* logger = nullptr;
  // Whether the caller holds a scope (empty: it holds none), for the rules
  // an import's tokens must keep.
  std::function<bool(const core::http::Request&, std::string_view scope)> caller_holds;
};

void HandleSnapshotExport(const SnapshotDeps& deps, core::http::ResponseWriter& w, core::http::Request& r);
void HandleSnapshotImport(const SnapshotDeps& deps, core::http::ResponseWriter& w, core::http::Request& r);

// What an import answers when the store could not apply everything.
struct ImportReportReply {
  std::string status = "partial";
  std::map<std::string, int64_t> not_applied;
  json::List<std::string> setup_keys_without_secret;
  json::List<std::string> api_tokens_without_secret;
};
VELNOR_JSON(ImportReportReply,
            F("status", &ImportReportReply::status),
            F("not_applied", &ImportReportReply::not_applied, kOmitEmpty),
            F("setup_keys_without_secret", &ImportReportReply::setup_keys_without_secret, kOmitEmpty),
            F("api_tokens_without_secret", &ImportReportReply::api_tokens_without_secret, kOmitEmpty))

}  // namespace velnor::system
