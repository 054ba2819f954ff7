/*
 * Serves the console's user, role and team requests by turning JSON bodies into records, checking
 * them against the store's current roles and teams, and writing the result back. Roles and teams
 * share one generic path for single items, while users have their own create, update and delete
 * because of passwords, PINs and the supervisor rule. Each helper that can refuse a request writes
 * the reply itself and signals its caller to return, so a handler must stop as soon as one reports
 * failure. All six handlers run on one Impl object and so share its store and its deletion lock.
 */
#include "users/handlers.h"

#include <map>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "types/store_error.h"
#include "types/validation.h"
#include "users/approval.h"
#include "users/permissions.h"

namespace velnor::users {

namespace {

using core::httpjson::Guarded;
using core::httpjson::ItemID;
using core::http::Request;
using core::http::ResponseWriter;
using core::httpjson::SendError;

void Bare(ResponseWriter& w, int status) { w.WriteHeader(status); }

// Encodes into a string before touching the response, so an encoding failure can still be answered
// with a 500 instead of a broken body under a success status.
template <typename T>
void SendJSON(ResponseWriter& w, int status, const T& v) {
  auto body = json::Encode(v);
  if (!body) {
    SendError(w, 500, "internal server error");
    return;
  }
  core::http::WriteJSONText(w, status, *body);
}

// Decodes the body into req and validates it; false when the reply has
// been sent.
template <typename T>
bool ReadRequest(ResponseWriter& w, Request& r, T& req) {
  if (!core::httpjson::DecodeBody(w, r, req, kMaxBodyBytes)) return false;
  if (auto errs = req.Validate()) {
    SendError(w, 400, errs->Error());
    return false;
  }
  return true;
}

json::List<std::string> ListOf(const std::vector<std::string>& v) {
  json::List<std::string> l = json::List<std::string>::Empty();
  l.insert(l.end(), v.begin(), v.end());
  return l;
}

// One granting word is enough; which words grant authority is decided by
// permissionGrantsSupervisorAuthority.
bool HasSupervisorWord(const std::vector<std::string>& permissions) {
  for (const auto& p : permissions) {
    if (permissionGrantsSupervisorAuthority(p)) return true;
  }
  return false;
}

// Whether one of role_ids is exactly the id of a role named name.
bool userHasRoleName(const std::vector<types::Role>& roles, const std::vector<std::string>& role_ids,
                     std::string_view name) {
  // The role's name is compared trimmed and without ASCII case, so a role called " supervisor "
  // counts, but ids must be equal byte for byte. That is why callers pass ids already in the
  // store's spelling.
  std::string want = AsciiLower(TrimSpace(name));
  for (const auto& id : role_ids) {
    for (const auto& r : roles) {
      if (r.id == id && AsciiLower(TrimSpace(r.name)) == want) return true;
    }
  }
  return false;
}

// The same rule as userHasSupervisorAuthority, but on loose lists, so it can be asked about a
// record that is still being built and not yet stored.
bool requestHasSupervisorAuthority(const std::vector<types::Role>& roles, const std::vector<std::string>& role_ids,
                                   const std::vector<std::string>& permissions) {
  return HasSupervisorWord(permissions) || userHasRoleName(roles, role_ids, "Supervisor");
}

// Copies field by field, which is what keeps the password and PIN hashes out of answers: a field
// added to types::User stays hidden until it is added here. The pin argument is the clear PIN just
// set; left empty, it is omitted from the JSON.
UserResponse ToResponse(const types::User& u, const std::vector<types::Role>& roles, std::string pin = "") {
  UserResponse r;
  r.id = u.id;
  r.email = u.email;
  r.name = u.name;
  r.display_name = u.name;
  r.permissions = u.permissions;
  r.approval_required = u.approval_required;
  r.role_ids = ListOf(u.role_ids);
  r.team_ids = ListOf(u.team_ids);
  r.disabled = u.disabled;
  r.must_change_password = u.must_change_password;
  // A stored hash alone is not reported as a PIN: a user who has lost supervisor authority shows
  // false even if the hash is still on the record.
  r.supervisor_pin_set = userHasSupervisorAuthority(roles, u) && !u.supervisor_pin_hash.empty();
  r.supervisor_pin_at = u.supervisor_pin_at;
  r.supervisor_pin = std::move(pin);
  r.last_login = u.last_login;
  r.created_at = u.created_at;
  r.updated_at = u.updated_at;
  return r;
}

struct Ref {
  std::string id;
  std::string name;
};

// Canonical ids for the requested references (ids or names, any case), each
// once, in request order; the first reference that matches nothing fails
// with "<field> references unknown id \"<value>\"".
Result<json::List<std::string>> NormalizeRefs(std::string_view field, const std::vector<std::string>& requested,
                                              const std::vector<Ref>& known) {
  // Ids and names share one map, folded to lower case, and both lead to the stored id. With a
  // known record {id "r1", name "Ops"}, the request [" OPS ", "R1"] finds r1 twice and yields just
  // ["r1"].
  std::map<std::string, std::string> lookup;
  for (const auto& k : known) {
    std::string id = AsciiLower(TrimSpace(k.id));
    std::string name = AsciiLower(TrimSpace(k.name));
    if (!id.empty()) lookup[id] = k.id;
    if (!name.empty()) lookup[name] = k.id;
  }
  json::List<std::string> out = json::List<std::string>::Empty();
  std::set<std::string> taken;
  for (const auto& entry : requested) {
    std::string_view t = TrimSpace(entry);
    // Blank entries are dropped silently; they are not treated as unknown references.
    if (t.empty()) continue;
    auto it = lookup.find(AsciiLower(t));
    // A known record with a name but an empty id can be found by its name, yet gives nothing to
    // store, so it counts as unknown.
    if (it == lookup.end() || it->second.empty()) {
      return Fail(std::string(field) + " references unknown id " + Quote(t));
    }
    if (taken.insert(AsciiLower(it->second)).second) out.push_back(it->second);
  }
  return out;
}

std::vector<Ref> RoleRefs(const std::vector<types::Role>& roles) {
  std::vector<Ref> out;
  for (const auto& r : roles) out.push_back({r.id, r.name});
  return out;
}

std::vector<Ref> TeamRefs(const std::vector<types::Team>& teams) {
  std::vector<Ref> out;
  for (const auto& t : teams) out.push_back({t.id, t.name});
  return out;
}

// name wins over display_name; the second is used only when the first is blank after trimming.
std::string RequestName(const types::UserRequest& req) {
  std::string_view n = TrimSpace(req.name);
  if (n.empty()) n = TrimSpace(req.display_name);
  return std::string(n);
}

// A present key of obj, matched as the decoder matches keys.
bool HasKey(const json::Value& obj, std::string_view key) {
  // Only the key matters, not its value, so a key sent with null counts as present. obj must be a
  // JSON object, which UpdateUser checks before calling.
  for (const auto& kv : obj.get_object()) {
    if (EqualFoldAscii(kv.key(), key)) return true;
  }
  return false;
}

// A read the store could not make: 503 for an outage, else 500; never an
// empty list, and never a refusal of the client's input.
void ReadFailed(ResponseWriter& w, const Error& err) {
  if (types::IsStoreUnavailable(err)) return core::httpjson::SendUnavailable(w);
  SendError(w, 500, "internal server error");
}

// One instance serves concurrent requests. Its members are set in the constructor and not
// reassigned afterwards, and a request's working data lives in local variables.
class Impl {
 public:
  Impl(std::shared_ptr<Store> store, HashFunc hash, const Clock* clock, EndSessionsFunc end_sessions)
      : store_(std::move(store)), hash_(std::move(hash)), clock_(clock), end_sessions_(std::move(end_sessions)) {}

  void Users(ResponseWriter& w, Request& r) {
    if (r.method == "GET") {
      // Roles are needed as well as users, because supervisor_pin_set depends on the roles a user
      // holds. Both reads must succeed before anything is written, so a partial list is not sent.
      auto roles = store_->ListRoles();
      if (!roles) return ReadFailed(w, roles.error());
      auto users = store_->ListUsers();
      if (!users) return ReadFailed(w, users.error());
      std::vector<UserResponse> out;
      for (const auto& u : *users) out.push_back(ToResponse(u, *roles));
      SendJSON(w, 200, out);
    } else if (r.method == "POST") {
      CreateUser(w, r);
    } else {
      Bare(w, 405);
    }
  }

  void UserItem(ResponseWriter& w, Request& r) {
    std::string id = ItemID(r, "/v1/users/");
    // An empty id is answered 404 before the method is looked at, so even an unsupported method
    // gets 404 here and not 405.
    if (id.empty()) return Bare(w, 404);
    if (r.method == "GET") {
      std::optional<types::User> u = store_->GetUser(id);
      if (!u) return Bare(w, 404);
      auto roles = store_->ListRoles();
      if (!roles) return ReadFailed(w, roles.error());
      SendJSON(w, 200, ToResponse(*u, *roles));
    } else if (r.method == "PUT") {
      UpdateUser(w, r, id);
    } else if (r.method == "DELETE") {
      DeleteUser(w, id);
    } else {
      Bare(w, 405);
    }
  }

  void Roles(ResponseWriter& w, Request& r) {
    if (r.method == "GET") {
      auto roles = store_->ListRoles();
      if (!roles) return ReadFailed(w, roles.error());
      SendJSON(w, 200, *roles);
    } else if (r.method == "POST") {
      types::RoleRequest req;
      if (!ReadRequest(w, r, req)) return;
      // Counts the entries as sent, duplicates included: 1000 pass and 1001 are refused.
      if (req.permissions.size() > kMaxRolePermissions) {
        return SendError(w, 400, "too many permissions (max 1000)");
      }
      auto role = store_->CreateRole(RoleInput(req));
      // A failed write is reported, never answered as an empty created role.
      if (!role) return SendError(w, 400, role.error().message());
      SendJSON(w, 201, *role);
    } else {
      Bare(w, 405);
    }
  }

  void RoleItem(ResponseWriter& w, Request& r) {
    // The record and request types of Item are deduced from these member pointers and from
    // RoleInput, so all four arguments must agree on them or the call does not compile.
    Item(w, r, "/v1/roles/", &Store::GetRole, &Store::UpdateRole, &Store::DeleteRole, RoleInput);
  }

  void Teams(ResponseWriter& w, Request& r) {
    if (r.method == "GET") {
      auto teams = store_->ListTeams();
      if (!teams) return ReadFailed(w, teams.error());
      SendJSON(w, 200, *teams);
    } else if (r.method == "POST") {
      types::TeamRequest req;
      if (!ReadRequest(w, r, req)) return;
      auto team = store_->CreateTeam(TeamInput(req));
      if (!team) return SendError(w, 400, team.error().message());
      SendJSON(w, 201, *team);
    } else {
      Bare(w, 405);
    }
  }

  void TeamItem(ResponseWriter& w, Request& r) {
    Item(w, r, "/v1/teams/", &Store::GetTeam, &Store::UpdateTeam, &Store::DeleteTeam, TeamInput);
  }

 private:
  // GET, PUT and DELETE at prefix + id for one kind of record (a role, a
  // team): the store's calls for it and the record a request makes.
  template <typename T, typename Req>
  void Item(ResponseWriter& w, Request& r, std::string_view prefix, std::optional<T> (Store::*get)(std::string_view),
            std::optional<T> (Store::*update)(std::string_view, const T&), bool (Store::*remove)(std::string_view),
            T (*input)(const Req&)) {
    std::string id = ItemID(r, prefix);
    if (id.empty()) return Bare(w, 404);
    if (r.method == "GET") {
      // The member pointer is applied to the raw pointer from get(), because shared_ptr has no ->*
      // operator.
      std::optional<T> v = (store_.get()->*get)(id);
      if (!v) return Bare(w, 404);
      SendJSON(w, 200, *v);
    } else if (r.method == "PUT") {
      Req req;
      if (!ReadRequest(w, r, req)) return;
      // Builds the whole record from the request without reading the stored one, so unlike
      // UpdateUser nothing is filled in for keys the client left out.
      std::optional<T> v = (store_.get()->*update)(id, input(req));
      if (!v) return Bare(w, 404);
      SendJSON(w, 200, *v);
    } else if (r.method == "DELETE") {
      Bare(w, (store_.get()->*remove)(id) ? 204 : 404);
    } else {
      Bare(w, 405);
    }
  }

  // Name and description are trimmed, permissions are taken as sent. The id stays unset: on an
  // update it is passed to the store separately, from the path.
  static types::Role RoleInput(const types::RoleRequest& req) {
    types::Role role;
    role.name = std::string(TrimSpace(req.name));
    role.description = std::string(TrimSpace(req.description));
    role.permissions = req.permissions;
    return role;
  }

  static types::Team TeamInput(const types::TeamRequest& req) {
    types::Team team;
    team.name = std::string(TrimSpace(req.name));
    team.description = std::string(TrimSpace(req.description));
    team.member_ids = req.member_ids;
    team.peer_ids = req.peer_ids;
    return team;
  }

  // The PIN of a user given supervisor authority: the trimmed given one, or
  // a fresh one; sets the hash and time on u. Answers false after writing
  // the error.
  bool SetPIN(ResponseWriter& w, const std::string& given, types::User& u, std::string& pin) {
    // Trimming happens once here, so the text that is checked, hashed and returned is the same. A
    // PIN of blanks counts as none given and leads to a generated one.
    std::string p(TrimSpace(given));
    if (!p.empty() && !validCoordinatorSupervisorPIN(p)) {
      SendError(w, 400, "supervisor pin must contain 6 digits");
      return false;
    }
    if (p.empty()) {
      auto g = generateCoordinatorSupervisorPIN();
      if (!g) {
        SendError(w, 500, "pin generation failed");
        return false;
      }
      p = std::move(*g);
    }
    // Hashing comes before any field of u is set, so a failure leaves both u and pin untouched.
    auto h = hash_(p);
    if (!h) {
      SendError(w, 400, "pin error");
      return false;
    }
    u.supervisor_pin_hash = std::move(*h);
    u.supervisor_pin_at = clock_->Now().UTC();
    // p is moved out last because the hash above was made from it. This clear copy goes into the
    // reply; the record holds only the hash.
    pin = std::move(p);
    return true;
  }

  // The last enabled supervisor stays: without one no gated action can be
  // approved, and the supervisor invariant breaks.
  void DeleteUser(ResponseWriter& w, const std::string& id) {
    // Held until the method returns, so the reading, the count of other supervisors and the delete
    // form one step among deletions.
    std::lock_guard lock(delete_mu_);
    std::optional<types::User> target = store_->GetUser(id);
    if (!target) return Bare(w, 404);
    auto roles = store_->ListRoles();
    if (!roles) return ReadFailed(w, roles.error());
    if (userHasSupervisorRole(*roles, *target)) {
      auto users = store_->ListUsers();
      if (!users) return ReadFailed(w, users.error());
      bool another = false;
      for (const auto& u : *users) {
        // A substitute must be another user, enabled, and a supervisor. If A is enabled and B, the
        // only other supervisor, is disabled, deleting A is refused with 409.
        if (u.id != target->id && !u.disabled && userHasSupervisorRole(*roles, u)) another = true;
      }
      if (!another) return SendError(w, 409, "cannot delete the last supervisor");
    }
    // The store can still answer false here although the user was found above; that is reported as
    // 404 like any missing user.
    Bare(w, store_->DeleteUser(id) ? 204 : 404);
  }

  // Cheap checks come first and hashing last, since bcrypt is slow on purpose and a refused
  // request should not pay for it. The store is written once, at the end, when nothing is left
  // that can refuse.
  void CreateUser(ResponseWriter& w, Request& r) {
    types::UserRequest req;
    if (!ReadRequest(w, r, req)) return;
    std::string email(TrimSpace(req.email));
    // Both lists are read before any reference is resolved, so a failing store is reported as such
    // and not as an unknown id in the client's input.
    auto listed_roles = store_->ListRoles();
    if (!listed_roles) return ReadFailed(w, listed_roles.error());
    auto teams = store_->ListTeams();
    if (!teams) return ReadFailed(w, teams.error());
    const std::vector<types::Role>& roles = *listed_roles;
    auto role_ids = NormalizeRefs("role_ids", req.role_ids, RoleRefs(roles));
    if (!role_ids) return SendError(w, 400, role_ids.error().message());
    auto team_ids = NormalizeRefs("team_ids", req.team_ids, TeamRefs(*teams));
    if (!team_ids) return SendError(w, 400, team_ids.error().message());
    // Trimming serves only to detect a blank password; the hash below is made from the password
    // exactly as sent.
    if (TrimSpace(req.password).empty()) return SendError(w, 400, "password is required");
    // A record with an empty id does not count as a match.
    if (auto existing = store_->GetUserByEmail(email); existing && !existing->id.empty()) {
      return SendError(w, 409, "email already exists");
    }
    auto password = hash_(req.password);
    if (!password) return SendError(w, 400, "password error");

    types::User u;
    u.email = email;
    u.name = RequestName(req);
    u.permissions = req.permissions;
    u.approval_required = req.approval_required;
    u.role_ids = std::move(*role_ids);
    u.team_ids = std::move(*team_ids);
    u.disabled = req.disabled;
    u.password = std::move(*password);
    u.must_change_password = req.must_change_password.value_or(false);
    std::string pin;
    // Runs after role_ids were moved into u, because the role check compares ids exactly and needs
    // the canonical ones. Without supervisor authority SetPIN is not called, so a supervisor_pin
    // in the request is ignored.
    if (requestHasSupervisorAuthority(roles, u.role_ids, u.permissions) && !SetPIN(w, req.supervisor_pin, u, pin)) {
      return;
    }
    auto created = store_->CreateUser(u);
    if (!created) return SendError(w, 400, created.error().message());
    // Built from the record the store returned, not from u, so the answer carries what the store
    // filled in, with the clear PIN added from this request.
    SendJSON(w, 201, ToResponse(*created, roles, std::move(pin)));
  }

  void UpdateUser(ResponseWriter& w, Request& r, const std::string& id) {
    // The body is kept as text because it is read twice: once into the request struct for its
    // values, and once as a JSON tree to tell an absent key from one sent with an empty value.
    auto raw = core::http::ReadAll(r.body.get(), kMaxBodyBytes);
    if (!raw) return SendError(w, 400, "invalid json");
    types::UserRequest req;
    auto obj = json::Parse(*raw);
    if (!json::Decode(*raw, req) || !obj || !obj->is_object()) return SendError(w, 400, "invalid json");
    std::optional<types::User> existing = store_->GetUser(id);
    if (!existing) return Bare(w, 404);

    const json::Value& present = *obj;
    // Absent keys take the stored value, so {"disabled": true} changes that flag and keeps email,
    // roles and teams, while "team_ids": [] is present and removes the user from every team.
    if (!HasKey(present, "email")) req.email = existing->email;
    // The stored name is kept only if both keys are absent. With display_name alone, req.name must
    // stay empty, or RequestName would prefer the old name and lose the change.
    if (!HasKey(present, "name") && !HasKey(present, "display_name")) req.name = existing->name;
    if (!HasKey(present, "role_ids")) req.role_ids = existing->role_ids;
    if (!HasKey(present, "team_ids")) req.team_ids = existing->team_ids;
    if (!HasKey(present, "permissions")) req.permissions = existing->permissions;
    if (!HasKey(present, "approval_required_actions")) req.approval_required = existing->approval_required;
    if (!HasKey(present, "disabled")) req.disabled = existing->disabled;
    if (!HasKey(present, "must_change_password")) req.must_change_password = existing->must_change_password;

    // Validation has to follow the merge: before it, a partial update would be judged with its
    // omitted fields still empty.
    if (auto errs = req.Validate()) return SendError(w, 400, errs->Error());
    std::string email(TrimSpace(req.email));
    auto listed_roles = store_->ListRoles();
    if (!listed_roles) return ReadFailed(w, listed_roles.error());
    auto teams = store_->ListTeams();
    if (!teams) return ReadFailed(w, teams.error());
    const std::vector<types::Role>& roles = *listed_roles;
    auto role_ids = NormalizeRefs("role_ids", req.role_ids, RoleRefs(roles));
    if (!role_ids) return SendError(w, 400, role_ids.error().message());
    auto team_ids = NormalizeRefs("team_ids", req.team_ids, TeamRefs(*teams));
    if (!team_ids) return SendError(w, 400, team_ids.error().message());
    // The user's own record is allowed as a match, so an update that keeps the email does not
    // conflict with itself.
    if (auto other = store_->GetUserByEmail(email); other && !other->id.empty() && other->id != id) {
      return SendError(w, 409, "email already exists");
    }

    // Starts from an empty record and not a copy of existing, so password and PIN hash stay blank
    // unless this request sets them.
    types::User u;
    u.email = email;
    u.name = RequestName(req);
    u.permissions = req.permissions;
    u.approval_required = req.approval_required;
    u.role_ids = std::move(*role_ids);
    u.team_ids = std::move(*team_ids);
    u.disabled = req.disabled;
    u.must_change_password = req.must_change_password.value_or(false);
    if (!req.password.empty()) {
      auto password = hash_(req.password);
      if (!password) return SendError(w, 400, "password error");
      u.password = std::move(*password);
      // Setting a password clears the flag even if the same request asks for must_change_password
      // true.
      u.must_change_password = false;
    }
    std::string pin;
    if (requestHasSupervisorAuthority(roles, u.role_ids, u.permissions)) {
      // A PIN is kept only if one exists and none was sent. A user who has just gained authority
      // has no hash and gets a PIN generated; a PIN in the request replaces the old one. When it
      // is kept, pin stays empty and the answer omits it.
      bool keep = !existing->supervisor_pin_hash.empty() && TrimSpace(req.supervisor_pin).empty();
      if (!keep && !SetPIN(w, req.supervisor_pin, u, pin)) return;
    }
    std::optional<types::User> updated = store_->UpdateUser(id, u);
    // Returning here keeps the sessions alive when the update did not take place; they may end
    // only after the new password is stored.
    if (!updated) return Bare(w, 404);
    // Whoever knew the old password is signed out; the caller's own session
    // stays.
    if (!req.password.empty() && end_sessions_) end_sessions_(updated->id, r);
    SendJSON(w, 200, ToResponse(*updated, roles, std::move(pin)));
  }

  std::shared_ptr<Store> store_;
  HashFunc hash_;
  // Not owned: the clock passed in must outlive every handler made from this object.
  const Clock* clock_;
  EndSessionsFunc end_sessions_;
  // Deletions one at a time, so two of them cannot each leave the other
  // supervisor as the last one and remove both.
  std::mutex delete_mu_;
};

}  // namespace

// Takes the roles from the caller, so checking many users needs only one read of the role list.
bool userHasSupervisorAuthority(const std::vector<types::Role>& roles, const types::User& user) {
  return HasSupervisorWord(user.permissions) || userHasRoleName(roles, user.role_ids, "Supervisor");
}

Handlers NewHandlers(std::shared_ptr<Store> store, HashFunc hash, const Clock* clock, EndSessionsFunc end_sessions) {
  auto impl = std::make_shared<Impl>(std::move(store), std::move(hash), clock, std::move(end_sessions));
  // Each handler captures the shared pointer, so the Impl lives as long as any of them, and all
  // use the same delete_mu_. A separate Impl for each handler set would have its own lock and not
  // exclude the other's deletions.
  auto bind = [impl](void (Impl::*fn)(ResponseWriter&, Request&)) {
    return Guarded([impl, fn](ResponseWriter& w, Request& r) { ((*impl).*fn)(w, r); });
  };
  // The values are matched to the fields of Handlers by position. All six have the same type, so a
  // swapped pair would compile and serve the wrong route.
  return {bind(&Impl::Users), bind(&Impl::UserItem), bind(&Impl::Roles),
          bind(&Impl::RoleItem), bind(&Impl::Teams), bind(&Impl::TeamItem)};
}

}  // namespace velnor::users
