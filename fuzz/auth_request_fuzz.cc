// A request's authentication inputs, cut from the fuzz data at NUL bytes:
// method, host, peer address, Authorization, Cookie, Origin, Referer,
// X-Forwarded-For, X-Forwarded-Host, X-Forwarded-Proto and the login body.
// Runs the guard, the session lookup, the client address, the cookie and
// the login handler, and checks that security-event values stay inert.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/handlers.h"
#include "auth/logger.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/service.h"
#include "core/http.h"
#include "hostfw/security_event.h"

namespace {

using namespace velnor;

class Inline : public auth::TaskRunner {
 public:
  bool Submit(std::function<void()> task) override {
    task();
    return true;
  }
};

class NullWriter : public core::http::ResponseWriter {
 public:
  core::http::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  size_t Write(std::string_view d) override { return d.size(); }
  void Flush() override {}
  std::shared_ptr<core::http::ResponseStream> Detach() override { return nullptr; }

 private:
  core::http::Header h_;
};

class Body : public core::http::Body {
 public:
  explicit Body(std::string s) : s_(std::move(s)) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

std::vector<std::string> Parts(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t z = in.find('\0');
    if (z == std::string_view::npos) break;
    out.emplace_back(in.substr(0, z));
    in.remove_prefix(z + 1);
  }
  out.emplace_back(in);
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeClock clock;
  static auth::LoginThrottle throttle(&clock);
  static std::shared_ptr<auth::AuthService> svc = [] {
    auth::AuthServiceConfig cfg;
    cfg.api_token = "read+write:primary";
    cfg.api_tokens = "ingress:other";
    cfg.clock = &clock;
    cfg.throttle = &throttle;
    cfg.hash_runner = std::make_shared<Inline>();
    cfg.delay_scheduler = [](Duration, std::function<void()> fn) { fn(); };
    cfg.user_scopes_func = [](const auth::User&) { return auth::Scopes{"read"}; };
    auto s = *auth::NewAuthService(cfg);
    // Every e-mail names a user with a cheap hash: an unknown one would be
    // checked against the dummy hash at full cost, slowing every input.
    static const std::string hash = *auth::HashPassword("pw", 4);
    s->get_user = [](std::string_view email) {
      auth::User u;
      u.id = "user-1";
      u.email = std::string(email);
      u.password = hash;
      return std::optional<auth::User>(u);
    };
    s->SetAPIValidator([](std::string_view t, const auth::Scopes&) -> std::optional<auth::APIToken> {
      if (t == "node") return auth::APIToken{"apitoken-1", "node: ", {}};
      return std::nullopt;
    });
    s->sessions()->Create("user-1", {"read"}, Duration::Hours(24 * 365 * 100));
    return s;
  }();

  // Each input comes a quarter hour later, so the throttle sweeps its maps.
  clock.Advance(Duration::Minutes(16));
  auto p = Parts(std::string_view(reinterpret_cast<const char*>(data), size), 11);
  core::http::Request r;
  r.method = p[0];
  r.host = p[1];
  r.remote_addr = p[2];
  const char* names[] = {"Authorization", "Cookie", "Origin", "Referer", "X-Forwarded-For", "X-Forwarded-Host",
                         "X-Forwarded-Proto"};
  for (size_t i = 0; i < 7; i++) {
    if (!p[3 + i].empty()) r.header.Set(names[i], p[3 + i]);
  }
  r.body = std::make_shared<Body>(p[10]);
  r.content_length = static_cast<int64_t>(p[10].size());

  NullWriter w;
  svc->middleware().RequireAuth({"read"}, [](core::http::ResponseWriter&, core::http::Request&) {})(w, r);
  (void)svc->middleware().SessionFromRequest(r);
  std::string key = auth::ClientKey(r);
  (void)auth::SameOrigin(r);
  auth::SetSessionCookie(w, r, "t", clock.Now(), auth::IsSecureRequest(r));
  for (const std::string& v : {key, p[4], p[10]}) {
    std::string e = hostfw::SecurityEventValue(v);
    if (e.find_first_of(" =\"\n") != std::string::npos) __builtin_trap();
  }
  r.method = "POST";
  svc->handlers().HandleLogin(w, r);
  return 0;
}
