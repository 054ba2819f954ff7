/*
 * Builds the install-session handlers over one shared store and a line logger. A write route
 * passes through ReadWrite, which sends any refusal itself, then makes one store call and
 * acknowledges it. The two read routes check for GET and turn store records into JSON. Guard wraps
 * every handler, so an exception ends as a 500 answer. The order of a session's reports is not
 * checked here: a "ready" without a "start" goes to the store, which decides what it means.
 */
#include "nodes/install.h"

#include <cstdio>
#include <ctime>

#include "base/json.h"
#include "base/strings.h"
#include "core/http_json.h"
#include "types/node_registry.h"

namespace velnor::nodes {

namespace http = core::http;

namespace {

// Fields absent from the JSON stay empty; the start handler then fills in hostname and
// created_via.
struct StartRequest {
  std::string session_id, hostname, created_via;
};
VELNOR_JSON(StartRequest, F("session_id", &StartRequest::session_id), F("hostname", &StartRequest::hostname),
            F("created_via", &StartRequest::created_via))
struct ReadyRequest {
  std::string session_id;
};
VELNOR_JSON(ReadyRequest, F("session_id", &ReadyRequest::session_id))
struct CompleteRequest {
  std::string session_id, node_id;
};
VELNOR_JSON(CompleteRequest, F("session_id", &CompleteRequest::session_id), F("node_id", &CompleteRequest::node_id))
struct FailedRequest {
  std::string session_id, reason;
};
VELNOR_JSON(FailedRequest, F("session_id", &FailedRequest::session_id), F("reason", &FailedRequest::reason))

struct Ack {
  bool ok = true;
  std::string session_id;
};
VELNOR_JSON(Ack, F("ok", &Ack::ok), F("session_id", &Ack::session_id))
struct CompleteAck {
  // Built by position as {node_id, true, session_id} in the complete handler, so the member order
  // and that call must change together.
  std::string node_id;
  bool ok = true;
  std::string session_id;
};
VELNOR_JSON(CompleteAck, F("node_id", &CompleteAck::node_id), F("ok", &CompleteAck::ok),
            F("session_id", &CompleteAck::session_id))
struct PendingEntry {
  // Filled by position in the pending handler. All three members are strings, so reordering them
  // would still compile and would silently swap values.
  std::string session_id, hostname, ready_at;
};
VELNOR_JSON(PendingEntry, F("session_id", &PendingEntry::session_id), F("hostname", &PendingEntry::hostname),
            F("ready_at", &PendingEntry::ready_at))
struct PendingList {
  std::vector<PendingEntry> pending;
};
VELNOR_JSON(PendingList, F("pending", &PendingList::pending))
struct SessionStatus {
  std::string session_id, hostname, status, created_at, ready_at, completed_at, node_id;
};
// An empty node_id is left out of the answer, while times not yet reached appear as "".
VELNOR_JSON(SessionStatus, F("session_id", &SessionStatus::session_id), F("hostname", &SessionStatus::hostname),
            F("status", &SessionStatus::status), F("created_at", &SessionStatus::created_at),
            F("ready_at", &SessionStatus::ready_at), F("completed_at", &SessionStatus::completed_at),
            F("node_id", &SessionStatus::node_id, kOmitEmpty))
struct Expired {
  std::string session_id;
  std::string status = "expired";
};
VELNOR_JSON(Expired, F("session_id", &Expired::session_id), F("status", &Expired::status))

std::string Stamp(const Time& t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }
// An unset time becomes an empty string, which is how the status answer shows a step that has not
// happened.
std::string Stamp(const std::optional<Time>& t) { return t ? Stamp(*t) : std::string(); }

// Encodes the whole value before anything is written, so an encoding failure can still be answered
// with a clean 500 status.
template <typename T>
void Reply(http::ResponseWriter& w, const T& v) {
  auto body = json::Encode(v);
  if (!body) return http::Error(w, "server error", 500);
  http::WriteJSONText(w, 200, *body);
}

// The shared steps of the four write routes: method, capped body, JSON,
// the session id. False when an answer was sent.
template <typename T>
bool ReadWrite(http::ResponseWriter& w, http::Request& r, T& req) {
  if (r.method != "POST") {
    http::Error(w, "method not allowed", 405);
    return false;
  }
  // Only the first value is read, so a body is refused only when its object
  // does not end within the cap.
  if (!json::Decode(core::httpjson::ReadBodyPrefix(r.body.get(), kInstallBodyLimit), req)) {
    http::Error(w, "invalid json", 400);
    return false;
  }
  // A missing session_id and an empty one look the same here and get the same message; it is
  // tested before ValidSessionID, which would also refuse the empty id but as "invalid
  // session_id".
  if (req.session_id.empty()) {
    http::Error(w, "session_id is required", 400);
    return false;
  }
  if (!ValidSessionID(req.session_id)) {
    http::Error(w, "invalid session_id", 400);
    return false;
  }
  return true;
}

// The returned handler owns fn. The lambda is not mutable, so fn must be callable when const.
template <typename Fn>
http::Handler Guard(Fn fn) {
  return [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
    try {
      fn(w, r);
    } catch (const http::AbortHandler&) {
      // Must stay ahead of the catch-all, which would otherwise turn an intended abort into a 500
      // answer.
      throw;
    } catch (...) {
      http::Error(w, "internal server error", 500);
    }
  };
}

}  // namespace

LineLogger StderrLineLogger() {
  return [](std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's own tm; localtime would share one static buffer between
    // concurrent requests.
    localtime_r(&now, &tm);
    // The stamp is 20 characters and a terminator, such as "2026/03/01 12:00:00 ", so 32 bytes
    // suffice.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out = stamp;
    out.append(line);
    out.push_back('\n');
    // The line goes out in a single call so that lines from concurrent requests do not mix in the
    // middle.
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
}

// Checking the length first bounds the loop. The explicit ranges do not depend on the locale and
// refuse every non-ASCII byte.
bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIDLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The cut comes before the escaping, so the limit counts input bytes and the result may be longer:
// 256 line feeds become 512 characters. Cutting afterwards could split an escape sequence in two.
std::string LogSafe(std::string_view value) {
  bool cut = value.size() > kMaxLoggedValueBytes;
  if (cut) value = value.substr(0, kMaxLoggedValueBytes);
  std::string q = Quote(value);
  // Quote adds a quote mark at each end; these are dropped because the value sits inside a longer
  // line.
  std::string out = q.substr(1, q.size() - 2);
  if (cut) out += "...";
  return out;
}

InstallHandlers NewInstallHandlers(std::shared_ptr<InstallStore> store, LineLogger log) {
  // Calling an empty std::function throws, which would turn a store failure's log call into an
  // exception, so a null logger is replaced by one that does nothing.
  if (!log) log = [](std::string_view) {};
  InstallHandlers h;
  // Each handler captures its own copy of the shared pointer and of the logger, so the store lives
  // as long as any handler does.
  h.start = Guard([store, log](http::ResponseWriter& w, http::Request& r) {
    StartRequest req;
    if (!ReadWrite(w, r, req)) return;
    if (req.hostname.empty()) req.hostname = "unknown";
    if (req.created_via.empty()) req.created_via = "add_peer_modal";
    // The store's message goes to the log only; the client sees a fixed text.
    if (auto st = store->StartInstall(req.session_id, req.hostname, req.created_via); !st) {
      log("install_start_failed: " + LogSafe(st.error().message()));
      return http::Error(w, "server error", 500);
    }
    Reply(w, Ack{true, req.session_id});
  });
  h.ready = Guard([store, log](http::ResponseWriter& w, http::Request& r) {
    ReadyRequest req;
    if (!ReadWrite(w, r, req)) return;
    if (auto st = store->MarkInstallReady(req.session_id); !st) {
      log("install_ready_failed: " + LogSafe(st.error().message()));
      return http::Error(w, "server error", 500);
    }
    Reply(w, Ack{true, req.session_id});
  });
  h.complete = Guard([store, log](http::ResponseWriter& w, http::Request& r) {
    CompleteRequest req;
    if (!ReadWrite(w, r, req)) return;
    if (auto st = store->MarkInstallComplete(req.session_id, req.node_id); !st) {
      log("install_complete_failed: " + LogSafe(st.error().message()));
      return http::Error(w, "server error", 500);
    }
    // The node_id is echoed from the request, not read back from the store, so a report without
    // one is answered with "".
    Reply(w, CompleteAck{req.node_id, true, req.session_id});
  });
  h.failed = Guard([store, log](http::ResponseWriter& w, http::Request& r) {
    FailedRequest req;
    if (!ReadWrite(w, r, req)) return;
    // A store failure is logged but the report is still acknowledged with 200. The reason appears
    // only in this log line; it is not passed to the store.
    if (auto st = store->MarkInstallFailed(req.session_id); !st) {
      log("install_failed_log: session=" + LogSafe(req.session_id) + " reason=" + LogSafe(req.reason) +
          " err=" + LogSafe(st.error().message()));
    }
    Reply(w, Ack{true, req.session_id});
  });
  h.pending = Guard([store, log](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return http::Error(w, "method not allowed", 405);
    auto rows = store->ListReadyInstalls();
    if (!rows) {
      log("install_pending_list_failed: " + LogSafe(rows.error().message()));
      return http::Error(w, "server error", 500);
    }
    PendingList out;
    for (const auto& p : *rows) out.pending.push_back({p.session_id, p.hostname, Stamp(p.ready_at)});
    Reply(w, out);
  });
  h.session_status = Guard([store, log](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return http::Error(w, "method not allowed", 405);
    std::string_view rest = r.path;
    constexpr std::string_view kPrefix = "/v1/install/session/";
    // A path without the prefix keeps its leading slash and is then refused by the slash test
    // below.
    if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
    std::string id(TrimSpace(rest));
    if (id.empty() || id.find('/') != std::string::npos) return http::Error(w, "session_id is required", 400);
    if (!ValidSessionID(id)) return http::Error(w, "invalid session_id", 400);
    auto p = store->GetInstall(id);
    if (!p) {
      // An unknown session is an expected outcome and is not logged. Other store errors are
      // logged, yet both cases answer 200 with status "expired".
      if (!Is(p.error(), types::ErrPendingInstallNotFound)) {
        log("install_session_status_unexpected: session=" + LogSafe(id) + " err=" + LogSafe(p.error().message()));
      }
      return Reply(w, Expired{id});
    }
    SessionStatus s;
    s.session_id = p->session_id;
    s.hostname = p->hostname;
    // The latest state wins: a session with both ready_at and completed_at is "completed", and
    // failed_at overrides the rest.
    s.status = p->failed_at ? "failed" : p->completed_at ? "completed" : p->ready_at ? "ready" : "waiting";
    s.created_at = Stamp(p->started_at);
    s.ready_at = Stamp(p->ready_at);
    s.completed_at = Stamp(p->completed_at);
    s.node_id = p->node_id;
    Reply(w, s);
  });
  return h;
}

}  // namespace velnor::nodes
