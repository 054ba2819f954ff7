/*
 * Builds the set of publishing handlers and holds the helpers they share. NewHandlers fills in
 * missing options, freezes them in one const Env and wraps the handlers in Guard, which turns an
 * exception into a logged 500. WithLookups and OnSlowPool let a handler return before its answer
 * is ready: they detach the response stream, run the rest later and answer through a StreamWriter.
 * Guard's catch no longer covers that later work, so both carry a catch of their own.
 */
#include "ingress/handlers.h"

#include <future>

#include "base/strings.h"
#include "core/http_json.h"
#include "ingress/handler_env.h"
#include "ingress/metrics.h"

namespace velnor::ingress {

const Error ErrStoreUnavailable("ingress store unavailable");
const Error ErrBaseDomainTaken("base domain is held by another domain");
const Error ErrUnknownCertificateDomain("certificate domain id names no publishing domain");

namespace internal {

// Falls back to "system" both when no acting_identity hook is set and when the hook returns an
// empty name, so callers get a non-empty actor.
std::string Env::Actor(const core::http::Request& r) const {
  std::string a = o.acting_identity ? o.acting_identity(r) : "";
  return a.empty() ? "system" : a;
}

// Asks the lookup on each call and keeps nothing; an unset variable and an empty one look the same
// to the caller.
std::string Env::Setting(std::string_view name) const { return o.env(name).value_or(""); }

// Logs err under op first, whatever the answer. A value the store cannot hold gets 400, since
// trying again would not help; other errors get 503.
void Env::StoreFailure(core::http::ResponseWriter& w, std::string_view op, const Error& err) const {
  if (o.logger) o.logger->Warn("ingress_store_error", {{"op", op}, {"error", err}});
  if (types::IsUnstorableValue(err)) return SendError(w, 400, types::kUnstorableValueText);
  SendError(w, 503, "store unavailable");
}

void Env::LogFailure(std::string_view where) const {
  if (o.logger) o.logger->Error("ingress_handler_failed", {{"handler", where}});
}

void SendError(core::http::ResponseWriter& w, int status, std::string_view text) {
  core::httpjson::SendError(w, status, text);
}

void Empty(core::http::ResponseWriter& w, int status) { w.WriteHeader(status); }

// The returned handler shares ownership of env, so the options live as long as the handler does.
// The catch covers only what h throws before it returns.
core::http::Handler Guard(std::shared_ptr<const Env> env, core::http::Handler h) {
  return [env = std::move(env), h = std::move(h)](core::http::ResponseWriter& w, core::http::Request& r) {
    try {
      h(w, r);
    } catch (...) {
      env->LogFailure(r.pattern);
      SendError(w, 500, "internal server error");
    }
  };
}

namespace {

// A response finished on a worker after the handler returned: buffers the
// answer and hands it to the detached stream in one piece.
class StreamWriter : public core::http::ResponseWriter {
 public:
  explicit StreamWriter(std::shared_ptr<core::http::ResponseStream> s) : s_(std::move(s)) {}
  ~StreamWriter() override { Finish(); }
  // Headers go straight to the stream and can still be changed until Finish sends the status.
  core::http::Header& header() override { return s_->header(); }
  void WriteHeader(int status) override {
    // The first status wins; Write settles on 200 when none was set.
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
  }
  size_t Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    body_.append(data);
    return data.size();
  }
  void Flush() override {}
  // Null because the stream is already detached: a continuation that calls WithLookups or
  // OnSlowPool with this writer waits or runs in place.
  std::shared_ptr<core::http::ResponseStream> Detach() override { return nullptr; }
  void Finish() {
    // The explicit call and the destructor both end here; the flag keeps the answer from being
    // sent twice.
    if (std::exchange(finished_, true)) return;
    s_->WriteHeader(status_);
    if (!body_.empty()) s_->Write(std::move(body_));
    s_->Close();
  }

 private:
  std::shared_ptr<core::http::ResponseStream> s_;
  int status_ = 200;
  bool wrote_ = false;
  bool finished_ = false;
  std::string body_;
};

}  // namespace

// Runs fn inside this call or, when w can be detached, possibly after the handler has returned.
// What fn captures must therefore outlive the handler's frame, and fn must answer on the writer it
// is handed, not on w.
void WithLookups(const std::shared_ptr<const Env>& env, core::http::ResponseWriter& w, std::vector<std::string> names,
                 std::function<void(core::http::ResponseWriter&, const SyncLookup&)> fn) {
  if (names.empty()) return fn(w, AnswersLookup({}));
  std::shared_ptr<core::http::ResponseStream> stream = w.Detach();
  if (!stream) {
    // A writer that cannot detach: wait here, within the resolver's deadline.
    auto answers = std::make_shared<std::promise<LookupAnswers>>();
    std::future<LookupAnswers> f = answers->get_future();
    // The callback shares ownership of the promise, because set_value may still be finishing when
    // get() returns and this frame goes away.
    LookupAll(*env->o.resolver, std::move(names), [answers](LookupAnswers a) { answers->set_value(std::move(a)); });
    return fn(w, AnswersLookup(f.get()));
  }
  LookupAll(*env->o.resolver, std::move(names), [env, stream, fn = std::move(fn)](LookupAnswers a) {
    auto lookup = std::make_shared<SyncLookup>(AnswersLookup(std::move(a)));
    // Nothing to answer once the stream has ended (the client left).
    (void)stream->Run([env, stream, fn, lookup] {
      StreamWriter sw(stream);
      try {
        fn(sw, *lookup);
      } catch (...) {
        env->LogFailure("ingress dns continuation");
        SendError(sw, 500, "internal server error");
      }
      sw.Finish();
    });
  });
}

void OnSlowPool(const std::shared_ptr<const Env>& env, core::http::ResponseWriter& w,
                std::function<void(core::http::ResponseWriter&)> fn) {
  if (!env->o.run_slow) return fn(w);
  std::shared_ptr<core::http::ResponseStream> stream = w.Detach();
  if (!stream) return fn(w);
  auto run = [env, stream, fn] {
    StreamWriter sw(stream);
    try {
      fn(sw);
    } catch (...) {
      env->LogFailure("ingress slow work");
      SendError(sw, 500, "internal server error");
    }
    sw.Finish();
  };
  // A refused job leaves the stream unanswered, so the 503 is written here and sent when sw's
  // destructor calls Finish.
  if (!env->o.run_slow(run)) {
    StreamWriter sw(stream);
    sw.header().Set("Retry-After", "1");
    SendError(sw, 503, "busy, try again");
  }
}

}  // namespace internal

Handlers NewHandlers(HandlerOptions opts) {
  // Defaults go in before opts is moved into the const Env. The clock is a plain pointer, so a
  // caller's clock must outlive the handlers.
  if (!opts.resolver) opts.resolver = NewSystemResolver();
  if (!opts.interfaces) opts.interfaces = SystemInterfaces();
  if (!opts.env) opts.env = ProcessEnv();
  if (opts.clock == nullptr) opts.clock = &SystemClock();
  // The families and start-up values exist before any request thread.
  (void)Metrics();
  (void)IngressStartTime();
  auto env = std::make_shared<const internal::Env>(internal::Env{std::move(opts)});
  // Unusable settings keep their defaults; say so once per text.
  LogIngressConfigWarningsOnce(LoadIngressConfig(env->o.env), [&env](const std::string& w) {
    if (env->o.logger) env->o.logger->Warn("ingress_config_warning", {{"warning", w}});
  });
  Handlers out;
  Handlers domains = internal::DomainHandlers(env);
  Handlers certs = internal::CertificateHandlers(env);
  Handlers services = internal::ServiceHandlers(env);
  Handlers config = internal::ConfigHandlers(env);
  out.Services = internal::Guard(env, std::move(services.Services));
  out.ServiceItem = internal::Guard(env, std::move(services.ServiceItem));
  out.IngressConfig = internal::Guard(env, std::move(config.IngressConfig));
  out.IngressConfigSummary = internal::Guard(env, std::move(config.IngressConfigSummary));
  out.AgentIngressServices = internal::Guard(env, std::move(config.AgentIngressServices));
  // The AtOnce functions stay outside Guard: they return a bool and have no writer on which to
  // answer 500.
  out.IngressConfigAtOnce = std::move(config.IngressConfigAtOnce);
  out.AgentIngressServicesAtOnce = std::move(config.AgentIngressServicesAtOnce);
  out.IngressStatus = internal::Guard(env, internal::StatusHandler(env));
  out.Domains = internal::Guard(env, std::move(domains.Domains));
  out.DomainItem = internal::Guard(env, std::move(domains.DomainItem));
  out.Certificates = internal::Guard(env, std::move(certs.Certificates));
  out.IngressCertificateReport = internal::Guard(env, std::move(certs.IngressCertificateReport));
  out.IngressProtectionState = internal::Guard(env, internal::ProtectionStateHandler(env));
  return out;
}

}  // namespace velnor::ingress
