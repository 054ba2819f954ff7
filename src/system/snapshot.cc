/*
 * Writes the store's state out as a JSON document and reads such a document back, plain with a
 * checksum or sealed under a passphrase. Export serialises the snapshot and hashes or seals those
 * bytes; import undoes that in DecodeImportBody, which needs no store and reports a refusal as a
 * status and message. The import handler then works out which scopes the caller holds and gives
 * the store a check that refuses token changes beyond them. Store errors become HTTP statuses at
 * the end, by sentinel or by message text.
 */
#include "system/snapshot.h"

#include <argon2.h>
#include <malloc.h>

#include <set>

#include "base/encoding.h"
#include "base/json_stream.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "system/handlers.h"
#include "system/snapshot_body.h"
#include "types/store_error.h"

namespace velnor::system {

// Sentinels that the import handler looks for with Is: a refused import answers 409, a forbidden
// one 403. An error wrapping neither becomes a plain 500, unless its text names a validation
// failure.
const Error ErrImportRefused("snapshot import refused");
const Error ErrImportForbidden("snapshot import forbidden");

namespace {

using core::http::Request;
using core::http::ResponseWriter;

// These costs are not written into the sealed document, so sealing and opening must agree on them.
// Changing one makes existing documents undecryptable unless version goes up and the old values
// stay for version 1. Memory is 64 * 1024 KiB, or 64 MiB per derivation.
constexpr uint32_t kArgon2Passes = 1;
constexpr uint32_t kArgon2MemoryKiB = 64 * 1024;
constexpr uint32_t kArgon2Lanes = 4;
constexpr size_t kKeyBytes = 32;
constexpr size_t kSaltBytes = 16;

// The same passphrase and salt give the same key, which is how decryption gets it back from the
// salt in the document.
Result<std::string> DeriveKey(std::string_view passphrase, std::string_view salt) {
  std::string key(kKeyBytes, '\0');
  int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes, passphrase.data(), passphrase.size(),
                             salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return Fail(Errorf("create cipher: argon2id: {}", argon2_error_message(rc)));
  return key;
}

// The name is used for log records; an unset callback and an empty id both become api_token.
std::string UserOf(const SnapshotDeps& d, const Request& r) {
  std::string who = d.session_user_id ? d.session_user_id(r) : "";
  return who.empty() ? "api_token" : who;
}

}  // namespace

std::string CalculateChecksum(std::string_view data) { return HexEncode(core::SHA256(data)); }

Result<std::string> SerializeSnapshot(const types::Snapshot& snap) { return json::Encode(snap); }

Result<EncryptedSnapshot> EncryptSnapshot(const types::Snapshot& snap, std::string_view passphrase) {
  if (passphrase.empty()) return Fail("passphrase is required for encryption");
  auto plain = SerializeSnapshot(snap);
  if (!plain) return Fail(Wrap(plain.error(), "serialize snapshot"));
  // Salt and nonce are fresh for each export, since a GCM nonce must not repeat under one key.
  auto salt = core::RandomBytes(kSaltBytes);
  if (!salt) return Fail(Wrap(salt.error(), "generate salt"));
  VELNOR_ASSIGN_OR_RETURN(std::string key, DeriveKey(passphrase, *salt));
  auto nonce = core::RandomBytes(core::kGCMNonceSize);
  if (!nonce) return Fail(Wrap(nonce.error(), "generate nonce"));
  auto sealed = core::SealAES256GCM(key, *nonce, *plain);
  if (!sealed) return Fail(Wrap(sealed.error(), "create GCM"));
  EncryptedSnapshot env;
  env.version = 1;
  env.salt = Base64Encode(*salt);
  env.nonce = Base64Encode(*nonce);
  // Decryption takes the nonce from these leading bytes, not from the nonce field. For 100 bytes
  // of plaintext this is 12 + 100 + 16 = 128 bytes, or 172 characters of base64.
  env.ciphertext = Base64Encode(*nonce + *sealed);
  env.checksum = CalculateChecksum(*plain);
  return env;
}

Result<std::string> DecryptSnapshot(const EncryptedSnapshot& env, std::string_view passphrase) {
  if (passphrase.empty()) return Fail("passphrase is required for decryption");
  if (env.version != 1) return Fail(Errorf("unsupported encryption version: {}", env.version));
  auto salt = Base64Decode(env.salt);
  if (!salt) return Fail(Wrap(salt.error(), "decode salt"));
  auto data = Base64Decode(env.ciphertext);
  if (!data) return Fail(Wrap(data.error(), "decode ciphertext"));
  VELNOR_ASSIGN_OR_RETURN(std::string key, DeriveKey(passphrase, *salt));
  // Needed before the split below: substr throws when its start lies past the end, as it would
  // with 11 bytes.
  if (data->size() < core::kGCMNonceSize) return Fail("ciphertext too short");
  std::string_view all(*data);
  auto plain = core::OpenAES256GCM(key, all.substr(0, core::kGCMNonceSize), all.substr(core::kGCMNonceSize));
  // GCM cannot tell a wrong key from altered bytes, so one message covers both.
  if (!plain) return Fail("decryption failed (wrong passphrase or corrupted data)");
  if (CalculateChecksum(*plain) != env.checksum) return Fail("checksum mismatch (data corrupted)");
  return plain;
}

DecodedImport DecodeImportBody(std::string_view body, std::string_view passphrase) {
  DecodedImport out;
  auto refuse = [&](int status, std::string message, std::string event = "") {
    out.status = status;
    out.message = std::move(message);
    out.log_event = std::move(event);
    return out;
  };
  auto members = SplitTopLevelObject(body);
  if (!members) return refuse(400, "invalid json");
  const RawMember* version = members->Find("version");
  const RawMember* ciphertext = members->Find("ciphertext");
  // Both members are needed to count as sealed. A body with version but no ciphertext is read as a
  // plain one and must then have a snapshot member.
  if (version != nullptr && ciphertext != nullptr) {
    out.encrypted = true;
    EncryptedSnapshot env;
    if (!json::Decode(body, env)) return refuse(400, "invalid encrypted snapshot format");
    if (passphrase.empty()) return refuse(400, "passphrase is required for encrypted snapshot");
    auto plain = DecryptSnapshot(env, passphrase);
    if (!plain) {
      return refuse(400, "decryption failed: " + plain.error().message(), "snapshot_import_decryption_failed");
    }
    if (!json::stream::DecodeOnePass(*plain, out.snapshot)) {
      return refuse(400, "invalid snapshot format after decryption");
    }
    return out;
  }
  const RawMember* snapshot = members->Find("snapshot");
  if (snapshot == nullptr) return refuse(400, "missing snapshot field");
  if (const RawMember* checksum = members->Find("checksum")) {
    std::string given;
    // A first byte other than a quote, as in null or 12, is refused before decoding.
    if (checksum->raw.empty() || checksum->raw.front() != '"' || !json::Decode(checksum->raw, given)) {
      return refuse(400, "invalid checksum format");
    }
    // Hashed as the bytes stand in the body, so reformatting the snapshot, even by one space,
    // changes the sum.
    if (given != CalculateChecksum(snapshot->raw)) return refuse(400, "checksum mismatch");
  }
  // Straight into the records: a parsed tree of a document dense in nodes
  // took many times its size.
  if (!json::stream::DecodeOnePass(snapshot->raw, out.snapshot)) return refuse(400, "invalid snapshot format");
  return out;
}

void HandleSnapshotExport(const SnapshotDeps& d, ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "POST") return w.WriteHeader(405);
  std::string user = UserOf(d, r);
  auto log_error = [&](std::string_view event, const Error& err) {
    if (d.logger) d.logger->Error(event, {{"user_id", user}, {"error", err}});
  };
  auto snap = d.store->ExportSnapshot();
  if (!snap) {
    log_error("snapshot_export_failed", snap.error());
    if (types::IsStoreUnavailable(snap.error())) return core::httpjson::SendUnavailable(w);
    return SendError(w, 500, "export failed");
  }
  // An export that the import would refuse for its size is no backup.
  auto too_large = [&](size_t n) {
    // Called before headers are set, so the 500 can still be sent. True means that the reply is
    // out and the caller must just return. A document of exactly 67108864 bytes passes.
    if (static_cast<int64_t>(n) <= kSnapshotImportMaxBytes) return false;
    log_error("snapshot_export_failed",
              Errorf("the document of {} bytes exceeds the import limit of {} bytes", n, kSnapshotImportMaxBytes));
    SendError(w, 500, "export failed");
    return true;
  };
  if (r.method == "POST") {
    SnapshotExportRequest req;
    if (!core::httpjson::DecodeBody(w, r, req, kSnapshotExportRequestMaxBytes)) return;
    if (req.encrypted) {
      if (req.passphrase.empty()) return SendError(w, 400, "passphrase is required for encryption");
      auto env = EncryptSnapshot(*snap, req.passphrase);
      if (!env) {
        log_error("snapshot_encryption_failed", env.error());
        return SendError(w, 500, "encryption failed: " + env.error().message());
      }
      auto doc = json::Encode(*env);
      if (!doc) return SendError(w, 500, "failed to encode response");
      // The added 1 is the newline written after the document.
      if (too_large(doc->size() + 1)) return;
      w.header().Set("Content-Type", "application/json");
      w.header().Set("X-Snapshot-Encrypted", "true");
      w.WriteHeader(200);
      w.Write(*doc + "\n");
      if (d.logger) d.logger->Info("snapshot_exported", {{"user_id", user}, {"encrypted", true}, {"method", r.method}});
      return;
    }
  }
  auto plain = SerializeSnapshot(*snap);
  if (!plain) {
    log_error("snapshot_export_failed", plain.error());
    return SendError(w, 500, "export failed");
  }
  // Joined as text rather than encoded again, so the snapshot in the reply is byte for byte what
  // was hashed.
  std::string doc = "{\"checksum\":\"" + CalculateChecksum(*plain) + "\",\"snapshot\":" + *plain + "}\n";
  if (too_large(doc.size())) return;
  w.header().Set("Content-Type", "application/json");
  w.header().Set("X-Snapshot-Encrypted", "false");
  w.WriteHeader(200);
  // Status 200 is already out, so a short write can be logged but not reported to the client.
  if (w.Write(doc) != doc.size()) {
    log_error("snapshot_export_encode_failed", Error("short write"));
    return;
  }
  if (d.logger) d.logger->Info("snapshot_exported", {{"user_id", user}, {"encrypted", false}, {"method", r.method}});
}

void HandleSnapshotImport(const SnapshotDeps& d, ResponseWriter& w, Request& r) {
  if (r.method != "POST") return w.WriteHeader(405);
  std::string user = UserOf(d, r);
  // The query string ends up in proxy logs, histories and WAF records; a
  // passphrase there is refused rather than used.
  if (!r.QueryValue("passphrase").empty()) {
    return SendError(w, 400, "passphrase must be sent in the X-Snapshot-Passphrase header, not in the query string");
  }
  auto body = core::http::ReadAll(r.body.get(), kSnapshotImportMaxBytes, r.content_length);
  if (!body) {
    if (d.logger) d.logger->Error("snapshot_import_failed", {{"user_id", user}, {"error", body.error()}});
    return SendError(w, 400, "failed to read request body");
  }
  DecodedImport in = DecodeImportBody(*body, r.header.Get("X-Snapshot-Passphrase"));
  // Zero means decoded. A log event comes with failed decryption alone; other refusals here are
  // answered without a log entry.
  if (in.status != 0) {
    if (!in.log_event.empty() && d.logger) {
      d.logger->Error(in.log_event, {{"user_id", user}, {"error", in.message}});
    }
    return SendError(w, in.status, in.message);
  }
  // The document is decoded: its text is not needed beside the copies the
  // import makes.
  std::string().swap(*body);
  // Tokens keep their secrets across an import, so a document may change
  // them only as the caller could through the token routes. What the caller
  // holds is asked now: the check runs under the store's lock, which asking
  // may need.
  std::set<std::string, std::less<>> scopes(APITokenScopes().begin(), APITokenScopes().end());
  scopes.insert("supervisor");
  // A scope missing from this set would count as not held, so the document's own scopes join it,
  // trimmed: " read " adds read.
  for (const auto& t : in.snapshot.api_tokens) {
    for (const auto& s : t.scopes) scopes.emplace(TrimSpace(s));
  }
  std::set<std::string, std::less<>> holds;
  for (const auto& s : scopes) {
    // With no callback the set stays empty, and the caller counts as holding nothing.
    if (d.caller_holds && d.caller_holds(r, s)) holds.insert(s);
  }
  // Captures locals by reference, so it is good for the ImportSnapshot call below and must not be
  // kept beyond it.
  auto check = [&](const types::APIToken* held, const types::APIToken& incoming) -> Status {
    TokenRuling ruling =
        CheckTokenChange(held, incoming, [&](std::string_view scope) { return holds.contains(scope); });
    if (ruling.ok()) return Ok();
    // The sentinel later selects 403, and the id tells the operator which token stopped the
    // import.
    return Fail(WrapWith(ErrImportForbidden, "api token " + incoming.id + ": " + ruling.message));
  };
  auto report = d.store->ImportSnapshot(std::move(in.snapshot), check);
  // The import's copies are gone; give their pages back rather than keep
  // the peak for the life of the process.
  malloc_trim(0);
  if (!report) {
    const std::string& text = report.error().message();
    if (d.logger) {
      d.logger->Error("snapshot_import_failed", {{"user_id", user}, {"error", text}, {"encrypted", in.encrypted}});
    }
    // Recognised by message text, so the store's wording is part of the contract: a changed phrase
    // would lose this 400.
    if (text.find("snapshot validation failed") != std::string::npos ||
        text.find("node address validation failed") != std::string::npos) {
      return SendError(w, 400, text);
    }
    if (report.error().Is(ErrImportRefused)) return SendError(w, 409, text);
    if (report.error().Is(ErrImportForbidden)) return SendError(w, 403, text);
    return SendError(w, 500, "import failed");
  }
  if (d.logger) {
    d.logger->Info("snapshot_imported",
                   {{"user_id", user}, {"encrypted", in.encrypted}, {"complete", report->empty()}});
  }
  // An empty report means that nothing was left out, answered as 204; otherwise the reply is a 200
  // whose status field says partial.
  if (report->empty()) return w.WriteHeader(204);
  // Not a plain success: the operator learns what the store could not take.
  ImportReportReply reply;
  reply.not_applied = report->not_applied;
  reply.setup_keys_without_secret = report->setup_keys_without_secret;
  reply.api_tokens_without_secret = report->api_tokens_without_secret;
  auto doc = json::Encode(reply);
  if (!doc) return SendError(w, 500, "failed to encode response");
  core::http::WriteJSONText(w, 200, *doc);
}

}  // namespace velnor::system
