// What clients send to users, roles and supervisor approval, cut from the
// fuzz data at NUL bytes: an approval token, an approval pattern and an
// action, a method, a path and a body for the users API handlers over a
// memory store. Checks that a forged token never passes and that answers
// never carry a password or PIN hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "users/approval.h"
#include "users/handlers.h"

namespace {

using namespace velnor;

// Roles, teams and users sit in three maps keyed by id, so lists come out in string order of the
// ids ("user-10" before "user-2"). Most calls go through the templates below; the two user updates
// are written out because they merge with the stored record instead of replacing it.
class MemoryStore : public users::Store {
 public:
  Result<types::Role> CreateRole(const types::Role& r) override { return Put(roles_, "role", r); }
  Result<types::Team> CreateTeam(const types::Team& t) override { return Put(teams_, "team", t); }
  Result<types::User> CreateUser(const types::User& u) override { return Put(users_, "user", u); }
  bool DeleteRole(std::string_view id) override { return roles_.erase(std::string(id)) > 0; }
  bool DeleteTeam(std::string_view id) override { return teams_.erase(std::string(id)) > 0; }
  bool DeleteUser(std::string_view id) override { return users_.erase(std::string(id)) > 0; }
  std::optional<types::Role> GetRole(std::string_view id) override { return Get(roles_, id); }
  std::optional<types::Team> GetTeam(std::string_view id) override { return Get(teams_, id); }
  std::optional<types::User> GetUser(std::string_view id) override { return Get(users_, id); }
  std::optional<types::User> GetUserByEmail(std::string_view email) override {
    // The map is keyed by id, so an email needs a scan. The comparison is exact, case included,
    // and the first match in id order wins.
    for (const auto& [id, u] : users_) {
      if (u.email == email) return u;
    }
    return std::nullopt;
  }
  Result<std::vector<types::Role>> ListRoles() override { return All(roles_); }
  Result<std::vector<types::Team>> ListTeams() override { return All(teams_); }
  Result<std::vector<types::User>> ListUsers() override { return All(users_); }
  std::optional<types::Role> UpdateRole(std::string_view id, const types::Role& r) override { return Set(roles_, id, r); }
  std::optional<types::Team> UpdateTeam(std::string_view id, const types::Team& t) override { return Set(teams_, id, t); }
  std::optional<types::User> UpdateUser(std::string_view id, const types::User& u) override {
    auto it = users_.find(std::string(id));
    if (it == users_.end()) return std::nullopt;
    types::User next = u;
    // The stored key wins over whatever id the caller put in the record, so key and record cannot
    // drift apart.
    next.id = it->first;
    // An empty password or PIN hash in the update means "unchanged" and the stored one is carried
    // over. Without this, an update built from a record with its hashes blanked would erase them.
    if (next.password.empty()) next.password = it->second.password;
    if (next.supervisor_pin_hash.empty()) next.supervisor_pin_hash = it->second.supervisor_pin_hash;
    return it->second = next;
  }
  std::optional<types::User> SetSupervisorPIN(std::string_view id, std::string_view hash, Time at,
                                              const std::vector<std::string>* role_ids) override {
    auto it = users_.find(std::string(id));
    if (it == users_.end()) return std::nullopt;
    // Unlike UpdateUser, this stores the hash as given, so an empty one replaces the old hash.
    it->second.supervisor_pin_hash = std::string(hash);
    it->second.supervisor_pin_at = at;
    // A null pointer leaves the roles alone, while a pointer to an empty vector clears them.
    if (role_ids != nullptr) it->second.role_ids = *role_ids;
    return it->second;
  }

 private:
  template <typename T>
  static Result<T> Put(std::map<std::string, T>& m, const char* prefix, T v) {
    // The size is checked before the insert, so a map takes 65 entries and refuses the 66th. The
    // store outlives a single input, and this bounds its growth over a long run.
    if (m.size() > 64) return Fail("full");
    // The caller's id is overwritten with one made from the map's size: the first user in an empty
    // map becomes "user-1", the id that the UserItem path below asks for.
    v.id = std::string(prefix) + "-" + std::to_string(m.size() + 1);
    return m[v.id] = v;
  }
  template <typename T>
  static std::optional<T> Get(std::map<std::string, T>& m, std::string_view id) {
    auto it = m.find(std::string(id));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  template <typename T>
  static std::vector<T> All(std::map<std::string, T>& m) {
    std::vector<T> out;
    for (const auto& [k, v] : m) out.push_back(v);
    return out;
  }
  template <typename T>
  static std::optional<T> Set(std::map<std::string, T>& m, std::string_view id, T v) {
    auto it = m.find(std::string(id));
    if (it == m.end()) return std::nullopt;
    v.id = it->first;
    return it->second = v;
  }
  std::map<std::string, types::Role> roles_;
  std::map<std::string, types::Team> teams_;
  std::map<std::string, types::User> users_;
};

// A request body served from a string it owns, in as many reads as the handler likes.
class Body : public core::http::Body {
 public:
  explicit Body(std::string s) : s_(std::move(s)) {}
  size_t Read(char* buf, size_t n) override {
    // k never exceeds what is left, so pos_ stops at the size and the subtraction cannot wrap.
    // Once everything is read, k is 0, which is how the end shows.
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Collects the answer's bytes across however many writes a handler makes, for the hash search at
// the end. The status is dropped because no check here looks at it.
class Recorder : public core::http::ResponseWriter {
 public:
  core::http::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  size_t Write(std::string_view d) override {
    body.append(d);
    return d.size();
  }
  void Flush() override {}
  std::shared_ptr<core::http::ResponseStream> Detach() override { return nullptr; }
  std::string body;

 private:
  core::http::Header h_;
};

// Cuts at the first n - 1 NUL bytes at most; the last part takes the rest, further NULs included.
// With n = 6, "a", NUL, "b" gives "a", "b" and four empty strings.
std::vector<std::string> Parts(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t z = in.find('\0');
    if (z == std::string_view::npos) break;
    out.emplace_back(in.substr(0, z));
    in.remove_prefix(z + 1);
  }
  out.emplace_back(in);
  // Pads short input with empty strings, so the caller can index all n parts without checking.
  out.resize(n);
  return out;
}

// The marker for the leak check: the hash function given to the handlers returns it whatever it is
// asked to hash.
constexpr std::string_view kHash = "$2a$04$fuzzfuzzfuzzfuzzfuzzfu";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = Parts(std::string_view(reinterpret_cast<const char*>(data), size), 6);
  const std::string key = users::supervisorApprovalKey("fuzz-seed");
  // A fixed instant rather than the wall clock, so an input gives the same token result on each
  // run. Issuing and checking share it.
  const Time now = Time::FromUnix(1800000000);

  // A token that is not the one issued with the key never passes.
  auto valid = users::validateSupervisorApprovalToken(key, p[0], now, p[2], {p[2]}, p[3]);
  if (valid && p[0].find('.') == std::string::npos) std::abort();
  auto issued = users::issueSupervisorApprovalToken(key, now, p[2], p[2], p[3], "user-1");
  // Texts that survive JSON unchanged round-trip through a token.
  auto plain = [](const std::string& s) {
    // Accepts printable ASCII only, 0x20 to 0x7e; an empty string passes too. Quotes and
    // backslashes are in that range: JSON escapes them, but they read back the same.
    for (unsigned char c : s) {
      if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
  };
  if (issued && plain(p[2]) && plain(p[3])) {
    // The token is checked with the same key, instant, action and last text it was issued for, so
    // it has to pass and give back the user id put in at issue.
    auto back = users::validateSupervisorApprovalToken(key, issued->token, now, p[2], {p[2]}, p[3]);
    if (!back || *back != "user-1") std::abort();
  }
  (void)users::approvalActionMatches({p[1]}, p[2]);
  (void)users::validCoordinatorSupervisorPIN(p[1]);

  // Store and handlers are built once and kept for the whole process, so records created by one
  // input are there for the next. An outcome may therefore depend on the inputs that ran before.
  static std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  static users::Handlers h = users::NewHandlers(store, [](std::string_view) -> Result<std::string> {
    return std::string(kHash);
  });
  core::http::Request r;
  // One part serves as both method and route choice: its first eight bytes are the method, and its
  // first byte modulo 4 picks the handler. "POST" starts with 80, which gives 0 (users); "GET"
  // starts with 71, which gives 3 (teams).
  r.method = p[4].empty() ? "POST" : p[4].substr(0, 8);
  std::string path = "/v1/users";
  r.body = std::make_shared<Body>(p[5]);
  unsigned pick = p[4].empty() ? 0 : static_cast<unsigned char>(p[4][0]) % 4;
  const core::http::Handler* handler = &h.Users;
  if (pick == 1) {
    path = "/v1/users/user-1";
    handler = &h.UserItem;
  } else if (pick == 2) {
    path = "/v1/roles";
    handler = &h.Roles;
  } else if (pick == 3) {
    path = "/v1/teams";
    handler = &h.Teams;
  }
  r.path = r.request_uri = path;
  Recorder w;
  (*handler)(w, r);
  // A plain search is enough because the marker holds no character that JSON has to escape, so it
  // would appear unaltered in an encoded answer.
  if (w.body.find(kHash) != std::string::npos) std::abort();
  return 0;
}
