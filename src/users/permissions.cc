/*
 * Turns role references and permission strings into a user's scope set, and lists the scopes a
 * guarded route accepts. ComputeUserScopes resolves each reference to a stored role and feeds its
 * permissions to addRolePermissionScopes, or falls back to addRoleNameScopes; the user's own
 * permissions join the same set. Supervisor authority is judged apart from scopes, in
 * userHasSupervisorRole. The built-in role sets are built here too, along with earlier sets that
 * defaultRoleNeedsUpgrade compares with what is stored.
 */
#include "users/permissions.h"

#include "base/strings.h"

namespace velnor::users {

namespace {

// Both sides of a comparison must be in this form, or " Owner " and "owner" would differ.
std::string Key(std::string_view s) { return AsciiLower(TrimSpace(s)); }

bool IsOneOf(std::string_view v, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options) {
    if (v == o) return true;
  }
  return false;
}

// The three permissions of each resource, read first.
Strings ResourcePermissions(std::initializer_list<std::string_view> resources) {
  Strings out;
  for (std::string_view r : resources) {
    std::string base(r);
    out.push_back(base + ":read");
    // remote-access has no write permission; its middle entry is remote-access:ssh.
    out.push_back(base + (r == "remote-access" ? ":ssh" : ":write"));
    out.push_back(base + ":delete");
  }
  return out;
}

Strings Concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<DefaultRoleSpec> BuildSpecs() {
  Strings supervisor = ResourcePermissions({"nodes", "users", "roles", "teams", "resources", "network-resources",
                                            "remote-access", "ingress", "acls", "firewall", "relays", "waf",
                                            "notifications", "system"});
  // One plain word, twelve resources of three permissions and the two read entries below make 39.
  // Plain "write" and "admin" are left out, so the role gives neither global scope.
  Strings admin = Concat({"read"}, ResourcePermissions({"nodes", "teams", "resources", "network-resources",
                                                        "remote-access", "ingress", "acls", "firewall", "relays",
                                                        "waf", "notifications", "system"}));
  admin.push_back("users:read");
  admin.push_back("roles:read");
  return {
      {"Supervisor", "Master operator role with full control-plane access and approval authority.",
       dedupeStrings({"supervisor", "admin", "write", "read"}, supervisor)},
      {"Admin", "Operational administrator. User and role management is reserved for Supervisors.",
       dedupeStrings(admin)},
      {"Auditor", "Read-only audit and monitoring access.",
       dedupeStrings({"read", "nodes:read", "users:read", "roles:read", "teams:read", "resources:read",
                      "network-resources:read", "ingress:read", "acls:read", "firewall:read", "relays:read",
                      "waf:read", "remote-access:read", "notifications:read", "system:read"})},
  };
}

// Compared as a whole with stored permissions, so changing an entry here would stop roles that
// hold this set from being upgraded. It has the plain "write" that the current Admin lacks, and no
// network-resources, remote-access or teams:delete entries.
const Strings& AdminFirstGeneration() {
  static const Strings s = {
      "write",          "read",           "nodes:read",          "nodes:write",          "nodes:delete",
      "teams:read",     "teams:write",    "resources:read",      "resources:write",      "resources:delete",
      "ingress:read",   "ingress:write",  "ingress:delete",      "acls:read",            "acls:write",
      "acls:delete",    "firewall:read",  "firewall:write",      "firewall:delete",      "relays:read",
      "relays:write",   "relays:delete",  "waf:read",            "waf:write",            "waf:delete",
      "notifications:read", "notifications:write", "notifications:delete", "system:read", "system:write",
      "system:delete",  "users:read",     "roles:read"};
  return s;
}

// The current Admin set without its three remote-access permissions: 36 entries.
const Strings& AdminSecondGeneration() {
  static const Strings s = [] {
    Strings out = Concat({"read"}, ResourcePermissions({"nodes", "teams", "resources", "network-resources", "ingress",
                                                        "acls", "firewall", "relays", "waf", "notifications",
                                                        "system"}));
    out.push_back("users:read");
    out.push_back("roles:read");
    return out;
  }();
  return s;
}

// Lacks the network-resources:read and remote-access:read of the current Auditor.
const Strings& AuditorFirstGeneration() {
  static const Strings s = {"read",          "nodes:read",     "users:read",    "roles:read",  "teams:read",
                            "resources:read", "ingress:read",  "acls:read",     "firewall:read", "relays:read",
                            "waf:read",      "notifications:read", "system:read"};
  return s;
}

}  // namespace

Strings dedupeStrings(const Strings& first, const Strings& second) {
  Strings out;
  std::set<std::string> seen;
  for (const Strings* list : {&first, &second}) {
    for (const std::string& entry : *list) {
      std::string_view t = TrimSpace(entry);
      if (t.empty()) continue;
      // The lower-case form decides what is a repeat while the trimmed original goes out, so "
      // Read" followed by "read" gives just "Read".
      if (seen.insert(AsciiLower(t)).second) out.emplace_back(t);
    }
  }
  return out;
}

bool sameStringSet(const Strings& a, const Strings& b) {
  Strings x = dedupeStrings(a), y = dedupeStrings(b);
  // With repeats gone, equal sizes plus every entry of x found in y prove the sets equal; no check
  // the other way is needed.
  if (x.size() != y.size()) return false;
  std::set<std::string> keys;
  for (const auto& s : y) keys.insert(AsciiLower(s));
  for (const auto& s : x) {
    if (!keys.contains(AsciiLower(s))) return false;
  }
  return true;
}

Strings permissionScopes(std::string_view permission) {
  std::string_view p = TrimSpace(permission);
  if (p.empty()) return {"admin"};
  if (p == "supervisor") return {"supervisor"};
  Strings out = {std::string(p), "admin"};
  if (p == "read" || p.ends_with(":read")) out.push_back("read");
  // For "admin" the list holds the word twice, and this leaves one.
  return dedupeStrings(out);
}

void addRolePermissionScopes(ScopeSet& set, std::string_view permission) {
  std::string_view p = TrimSpace(permission);
  if (p.empty()) return;
  // Stored as spelled, while the implied scopes below are matched in lower case: " Owner " adds
  // "Owner" as well as the four global scopes.
  set.emplace(p);
  std::string l = AsciiLower(p);
  if (IsOneOf(l, {"*", "owner", "master", "superadmin", "supervisor"})) {
    set.insert({"supervisor", "admin", "read", "write"});
  } else if (l == "admin") {
    set.insert({"admin", "read", "write"});
  } else if (l != "read" && l != "write" && l.ends_with(":read")) {
    // Only reads roll up this way: "waf:write" adds just itself, not "write".
    set.insert("read");
  }
}

void addRoleNameScopes(ScopeSet& set, std::string_view name) {
  std::string l = Key(name);
  if (IsOneOf(l, {"owner", "master", "superadmin", "supervisor"})) {
    set.insert({"supervisor", "admin", "write", "read"});
  } else if (IsOneOf(l, {"admin", "administrator"})) {
    // Narrower than the permission "admin", which also adds the admin scope.
    set.insert({"write", "read"});
  } else if (IsOneOf(l, {"viewer", "auditor", "readonly", "read only"})) {
    set.insert("read");
  }
}

bool permissionGrantsSupervisorAuthority(std::string_view permission) {
  return IsOneOf(Key(permission), {"*", "owner", "master", "superadmin", "supervisor"});
}

// The result points into roles, so it holds only while that vector lives unchanged.
const types::Role* findRoleByIDOrName(const std::vector<types::Role>& roles, std::string_view value) {
  std::string v = Key(value);
  for (const auto& r : roles) {
    if (Key(r.id) == v || Key(r.name) == v) return &r;
  }
  return nullptr;
}

bool userHasSupervisorRole(const std::vector<types::Role>& roles, const types::User& user) {
  for (const auto& p : user.permissions) {
    if (permissionGrantsSupervisorAuthority(p)) return true;
  }
  std::set<std::string> known;
  for (const auto& r : roles) {
    known.insert(Key(r.id));
    known.insert(Key(r.name));
  }
  for (const auto& ref : user.role_ids) {
    std::string k = Key(ref);
    // The bare word is enough, even when no stored role has that name.
    if (k == "supervisor") return true;
    if (!known.contains(k)) continue;
    const types::Role* role = findRoleByIDOrName(roles, k);
    // This serves references by id: "role-1" resolves to a role, whose name then decides.
    if (role != nullptr && Key(role->name) == "supervisor") return true;
  }
  return false;
}

ScopeSet ComputeUserScopes(const std::vector<types::Role>& roles, const Strings& permissions,
                           const Strings& role_ids) {
  ScopeSet set;
  for (const auto& ref : role_ids) {
    const types::Role* role = nullptr;
    for (const auto& r : roles) {
      // An exact id wins over an earlier role whose name happens to equal it, which the looser
      // lookup below would return first.
      if (r.id == ref) {
        role = &r;
        break;
      }
    }
    if (role == nullptr) role = findRoleByIDOrName(roles, ref);
    if (role != nullptr) {
      for (const auto& p : role->permissions) addRolePermissionScopes(set, p);
    } else {
      // Reached only for unresolved references, so a stored role named Admin gives its own
      // permissions and not the scopes of the bare name.
      addRoleNameScopes(set, ref);
    }
  }
  for (const auto& p : permissions) addRolePermissionScopes(set, p);
  return set;
}

const std::vector<DefaultRoleSpec>& defaultRoleSpecs() {
  // Built once on first use; C++ makes this initialisation thread-safe.
  static const std::vector<DefaultRoleSpec> specs = BuildSpecs();
  return specs;
}

bool defaultRoleNeedsUpgrade(std::string_view spec_name, const Strings& stored) {
  if (dedupeStrings(stored).empty()) return true;
  if (spec_name == "Admin") {
    // Only a whole match counts, in any order or case: one extra entry, such as users:write,
    // leaves the stored role as it is.
    return sameStringSet(stored, AdminFirstGeneration()) || sameStringSet(stored, AdminSecondGeneration());
  }
  if (spec_name == "Auditor") return sameStringSet(stored, AuditorFirstGeneration());
  return false;
}

}  // namespace velnor::users
