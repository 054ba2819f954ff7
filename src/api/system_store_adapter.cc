/*
 * Carries the setup-key, API-token and snapshot calls over to the store's free functions and
 * strips secrets from the key and token records that come back. Those records leave through the
 * Public overloads, and updates go in as a fresh patch, so a caller's update record is never
 * handed to the store whole. A snapshot import checks the nodes, converts the document, lets a
 * callback compare it with the records already held, and then reads the store back to build its
 * report.
 */
#include "api/system_store_adapter.h"

#include <set>

#include "api/snapshot_mapping.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/store_outage.h"
#include "store/parts/users_store.h"
#include "store/snapshot.h"

namespace velnor::api {

namespace {

// Works on its own copy, so a caller's lvalue stays intact. auto_group_ids_set is a marker for the
// patch in UpdateSetupKey, not a property of the key, so it is reset on the way out.
types::SetupKey Public(types::SetupKey k) {
  k.secret.clear();
  k.secret_hash.clear();
  k.auto_group_ids_set = false;
  return k;
}

types::APIToken Public(types::APIToken t) {
  t.secret.clear();
  t.secret_hash.clear();
  t.mint_rotation_seq = 0;
  return t;
}

// Lets the get and update calls wrap a store result directly: an empty optional stays empty. The
// two record overloads are declared first so that ordinary lookup finds them from inside the
// templates.
template <typename T>
std::optional<T> Public(std::optional<T> v) {
  if (v) return Public(std::move(*v));
  return std::nullopt;
}

template <typename T>
std::vector<T> Public(std::vector<T> v) {
  // Each element is moved out, stripped and assigned back to its own slot, so order and size stay
  // as the store gave them.
  for (auto& e : v) e = Public(std::move(e));
  return v;
}

}  // namespace

Result<types::APIToken> SystemStoreAdapter::CreateAPIToken(std::string_view name, std::string_view secret,
                                                           const std::vector<std::string>& scopes, Time expires_at,
                                                           std::string_view created_by) {
  auto t = store::CreateAPIToken(*store_, name, secret, scopes, expires_at, created_by);
  if (!t) return Fail(store::MarkOutage(t.error()));
  // The returned record no longer holds the secret, so a caller that must show it once has to keep
  // the value it passed in.
  return Public(std::move(*t));
}

Result<std::pair<std::string, Time>> SystemStoreAdapter::CreateEnrollToken(std::string_view setup_key_id) {
  // Calling an empty std::function throws, so a missing minting function is answered as an error
  // instead.
  if (!enroll_token_) return Fail("enroll tokens are unavailable");
  return enroll_token_(setup_key_id);
}

Result<types::SetupKey> SystemStoreAdapter::CreateSetupKey(std::string_view name, std::string_view secret,
                                                           Time expires_at, int64_t max_uses,
                                                           std::string_view created_by,
                                                           const std::vector<std::string>& auto_group_ids) {
  auto k = store::CreateSetupKey(*store_, name, secret, expires_at, max_uses, created_by, auto_group_ids);
  if (!k) return Fail(store::MarkOutage(k.error()));
  return Public(std::move(*k));
}

bool SystemStoreAdapter::DeleteSetupKey(std::string_view id) { return store::DeleteSetupKey(*store_, id); }

Result<types::Snapshot> SystemStoreAdapter::ExportSnapshot() {
  VELNOR_ASSIGN_OR_RETURN(store::StoreSnapshot snap, store::ExportSnapshot(*store_));
  return StoreSnapshotToSystemSnapshot(snap);
}

std::optional<types::APIToken> SystemStoreAdapter::GetAPIToken(std::string_view id) {
  return Public(store::GetAPIToken(*store_, id));
}

std::optional<types::SetupKey> SystemStoreAdapter::GetSetupKey(std::string_view id) {
  return Public(store::GetSetupKey(*store_, id));
}

Result<system::ImportReport> SystemStoreAdapter::ImportSnapshot(const types::Snapshot& snap,
                                                                const system::ImportTokenCheck& check) {
  // Runs before the conversion and before the store is touched, so a document with a bad node
  // changes nothing.
  VELNOR_RETURN_IF_ERROR(ValidateSystemSnapshotNodes(snap.nodes));
  store::StoreSnapshot converted = SystemSnapshotToStoreSnapshot(snap, store_->clock().Now().UTC());
  // Only the ids are needed after the import, which takes the document.
  std::set<std::string> setup_key_ids, api_token_ids;
  for (const auto& [id, k] : converted.setup_keys) setup_key_ids.insert(id);
  for (const auto& [id, t] : converted.api_tokens) api_token_ids.insert(id);
  // Handed to the store's import, which supplies the converted document and the records it holds.
  // It captures snap by reference, since the nodes are rebuilt from their exported form and not
  // from the converted one.
  auto prepare = [&](store::StoreSnapshot& incoming, const store::HeldRecords& held) -> Status {
    if (check) {
      for (const auto& [id, token] : incoming.api_tokens) {
        auto it = held.api_tokens.find(id);
        // A null first argument tells the check that no token with this id is held yet; otherwise
        // it gets the held token to compare with the incoming one.
        VELNOR_RETURN_IF_ERROR(check(it == held.api_tokens.end() ? nullptr : &it->second, token));
      }
    }
    // A node that is already held is built again with its held record as a second input, and
    // replaces the entry the conversion made. A node the store does not hold keeps its converted
    // entry.
    for (const types::NodeSnapshot& s : snap.nodes) {
      auto it = held.nodes.find(s.id);
      if (it == held.nodes.end()) continue;
      incoming.nodes.insert_or_assign(s.id, store::SharedNode(NodeFromSnapshot(s, &*it->second)));
    }
    return Ok();
  };
  if (Status st = store::ImportSnapshot(*store_, std::move(converted), prepare); !st) {
    // Errors that callers match on leave in the system package's terms. ErrImportForbidden is
    // already one and goes out unchanged, while the store's demand for an offline restore is
    // wrapped as ErrImportRefused with its message kept.
    if (st.error().Is(system::ErrImportForbidden)) return Fail(st.error());
    if (st.error().Is(store::ErrSnapshotImportNeedsOfflineRestore)) {
      return Fail(WrapWith(system::ErrImportRefused, st.error().message()));
    }
    return Fail(st.error());
  }
  system::ImportReport report;
  // These live in tables of their own that the import does not write; the
  // document's entries never reach them.
  auto skipped = [&](std::string_view key, size_t n) {
    // Empty sections are left out: a document with 3 users and no roles reports users as 3 and has
    // no entry for roles.
    if (n > 0) report.not_applied[std::string(key)] = static_cast<int64_t>(n);
  };
  skipped("users", snap.users.size());
  skipped("roles", snap.roles.size());
  skipped("teams", snap.teams.size());
  skipped("acls", snap.acls.size());
  skipped("firewall_rules", snap.firewall_rules.size());
  skipped("services", snap.services.size());
  skipped("domains", snap.domains.size());
  skipped("certificates", snap.certificates.size());
  // The import has committed; a report that cannot be read back leaves
  // these lists out rather than fail what was done.
  if (auto keys = store::ListSetupKeys(*store_)) {
    for (const auto& k : *keys) {
      // The list covers the whole store, so the id test keeps out keys without a secret that this
      // document did not name.
      if (k.secret_hash.empty() && setup_key_ids.contains(k.id)) report.setup_keys_without_secret.push_back(k.id);
    }
  }
  if (auto tokens = store::ListAPITokens(*store_)) {
    for (const auto& t : *tokens) {
      if (t.secret_hash.empty() && api_token_ids.contains(t.id)) report.api_tokens_without_secret.push_back(t.id);
    }
  }
  return report;
}

Result<std::vector<types::APIToken>> SystemStoreAdapter::ListAPITokens() {
  VELNOR_ASSIGN_OR_RETURN(auto tokens, store::ListAPITokens(*store_));
  return Public(std::move(tokens));
}

Result<std::vector<types::SetupKey>> SystemStoreAdapter::ListSetupKeys() {
  VELNOR_ASSIGN_OR_RETURN(auto keys, store::ListSetupKeys(*store_));
  return Public(std::move(keys));
}

std::optional<types::APIToken> SystemStoreAdapter::UpdateAPIToken(std::string_view id,
                                                                  const types::APIToken& update) {
  // Only these four fields are copied. Anything else the caller filled in, such as secret_hash,
  // keeps its default in the patch.
  types::APIToken patch;
  patch.name = update.name;
  patch.scopes = update.scopes;
  patch.expires_at = update.expires_at;
  patch.revoked_at = update.revoked_at;
  return Public(store::UpdateAPIToken(*store_, id, patch));
}

std::optional<types::SetupKey> SystemStoreAdapter::UpdateSetupKey(std::string_view id,
                                                                  const types::SetupKey& update) {
  types::SetupKey patch;
  patch.name = update.name;
  patch.expires_at = update.expires_at;
  patch.max_uses = update.max_uses;
  patch.revoked_at = update.revoked_at;
  patch.auto_group_ids = update.auto_group_ids;
  // Travels with the list because an empty list alone cannot say whether groups were given at all.
  patch.auto_group_ids_set = update.auto_group_ids_set;
  return Public(store::UpdateSetupKey(*store_, id, patch));
}

std::vector<types::Team> SystemStoreAdapter::ListTeams() { return store::UserStore(*store_).ListTeams(); }

}  // namespace velnor::api
