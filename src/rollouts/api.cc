/*
 * Answers the HTTP requests for update groups and rollouts: the path is cut into segments, their
 * number and the method pick one store operation, and its result goes out as JSON or as a
 * plain-text error. The body decoders answer a bad request themselves, so a handler whose decoder
 * returns false must return without writing anything more. Store failures pass through StoreError,
 * which lets an outage override the status the endpoint would give. The handlers keep nothing
 * between requests, and each store call that changes something is given the actor worked out from
 * the request.
 */
#include "rollouts/api.h"

#include <limits>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "types/store_error.h"
#include "types/validation.h"

namespace velnor::rollouts {

namespace http = core::http;

namespace {

struct UpdateGroupPayload {
  std::string name;
  std::string description;
  std::string default_strategy;
  std::string default_window;
  std::string default_pinned_version;
};
VELNOR_JSON(UpdateGroupPayload,
            F("name", &UpdateGroupPayload::name),
            F("description", &UpdateGroupPayload::description),
            F("default_strategy", &UpdateGroupPayload::default_strategy),
            F("default_window", &UpdateGroupPayload::default_window),
            F("default_pinned_version", &UpdateGroupPayload::default_pinned_version))

struct RolloutPayload {
  std::string group_id;
  std::string target_version;
  std::string target_strategy;
  std::string target_window;
  std::string target_pinned_version;
  bool dry_run = false;
};
VELNOR_JSON(RolloutPayload,
            F("group_id", &RolloutPayload::group_id),
            F("target_version", &RolloutPayload::target_version),
            F("target_strategy", &RolloutPayload::target_strategy),
            F("target_window", &RolloutPayload::target_window),
            F("target_pinned_version", &RolloutPayload::target_pinned_version),
            F("dry_run", &RolloutPayload::dry_run))

struct RollbackPayload {
  std::string target_version;
};
VELNOR_JSON(RollbackPayload, F("target_version", &RollbackPayload::target_version))

struct GroupList {
  std::vector<types::UpdateGroup> groups;
};
VELNOR_JSON(GroupList, F("groups", &GroupList::groups))
struct PeerList {
  std::vector<std::string> peers;
};
VELNOR_JSON(PeerList, F("peers", &PeerList::peers))
struct RolloutList {
  std::vector<types::Rollout> rollouts;
};
VELNOR_JSON(RolloutList, F("rollouts", &RolloutList::rollouts))
struct CurrentRollout {
  // Empty when no rollout is active, which is a normal 200 answer and not a 404.
  std::optional<types::Rollout> rollout;
};
VELNOR_JSON(CurrentRollout, F("rollout", &CurrentRollout::rollout))
struct EventList {
  std::vector<types::RolloutEvent> events;
};
VELNOR_JSON(EventList, F("events", &EventList::events))

void PlainError(http::ResponseWriter& w, int status, std::string_view message) { http::Error(w, message, status); }

void NotFound(http::ResponseWriter& w) { PlainError(w, 404, "404 page not found"); }
void MethodNotAllowed(http::ResponseWriter& w) { PlainError(w, 405, "method not allowed"); }

// A store failure: an outage is 503 whatever the endpoint, a refusal the
// endpoint's status with its text.
void StoreError(http::ResponseWriter& w, int status, const Error& err) {
  // Tested first, so that an outage is not reported as a missing group (404) or a refused delete
  // (409).
  if (Is(err, ErrStoreUnavailable)) return PlainError(w, 503, "store unavailable");
  // Also overrides the endpoint's status: the value sent is at fault, and the answer is a fixed
  // text instead of the store's message.
  if (types::IsUnstorableValue(err)) return PlainError(w, 400, types::kUnstorableValueText);
  PlainError(w, status, err.message());
}

template <typename T>
void WriteJSON(http::ResponseWriter& w, int status, const T& v) {
  // Encoded in full before the status is sent, so a failure here can still become a 500.
  auto body = json::Encode(v);
  if (!body) return PlainError(w, 500, "internal server error");
  http::WriteJSONText(w, status, *body);
}

// The body as one JSON object; nullopt (answered 400) when it is empty, too
// large or not an object.
std::optional<json::Value> ObjectBody(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(r.body.get(), kMaxBodyBytes);
  // A body of blanks alone counts as empty.
  if (body && !TrimSpace(*body).empty()) {
    // Valid JSON that is an array, a number or a text is refused here too, so callers can rely on
    // having an object.
    if (auto v = json::Parse(*body); v && v->is_object()) return std::move(*v);
  }
  PlainError(w, 400, "invalid JSON body");
  return std::nullopt;
}

// The body as one JSON object of T's shape; false (answered 400) when it
// is empty, too large or not of that shape.
template <typename T>
bool DecodeBody(http::ResponseWriter& w, http::Request& r, T& out) {
  auto v = ObjectBody(w, r);
  if (!v) return false;
  if (json::FromValue(*v, out)) return true;
  PlainError(w, 400, "invalid JSON body");
  return false;
}

// DecodeBody for a group's body, whose texts all go to the store: a text no
// store can hold answers 400 with its problem, before any store sees it
// (the name is a unique key; the defaults share the node settings' sizes).
bool DecodeGroupBody(http::ResponseWriter& w, http::Request& r, UpdateGroupPayload& out) {
  auto v = ObjectBody(w, r);
  if (!v) return false;
  types::ValidationErrors errs;
  // Searches the whole parsed object before it is mapped to the payload. A finding skips the
  // mapping and stays first in the list, so it is the problem reported.
  if (auto bad = types::FindUnstorableText(*v)) errs.errors.push_back(std::move(*bad));
  if (errs.errors.empty() && !json::FromValue(*v, out)) {
    PlainError(w, 400, "invalid JSON body");
    return false;
  }
  // The checks run in this order and only the first problem is answered: with both name and
  // description too long, the client hears about name.
  errs.Storable("name", out.name, 255);
  errs.Storable("description", out.description, 4096);
  errs.Storable("default_strategy", out.default_strategy, 32);
  errs.Storable("default_window", out.default_window, 32);
  errs.Storable("default_pinned_version", out.default_pinned_version, 64);
  if (errs.errors.empty()) return true;
  PlainError(w, 400, errs.errors.front().Error());
  return false;
}

// Filled by position, so the order must follow GroupFields' members. The five texts share one type
// here, and the compiler may not notice two that are swapped.
GroupFields Fields(const UpdateGroupPayload& p) {
  return GroupFields{p.name, p.description, p.default_strategy, p.default_window, p.default_pinned_version};
}

}  // namespace

// For "/v1/rollouts/r1/pause/" and the prefix "/v1/rollouts", the rest "/r1/pause/" is trimmed to
// "r1/pause" and gives "r1" and "pause". Slashes inside the rest are not merged.
std::vector<std::string> PathSegments(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The handlers take an empty list as the collection itself, so "/v1/rollouts" and
  // "/v1/rollouts/" mean the same.
  if (path.empty()) return {};
  return Split(path, "/");
}

// " +25x" gives 25, while "-5", "0", "x25" and "+-5" give fallback.
int64_t LeadingPositiveInt(std::string_view text, int64_t fallback) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    int d = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // the digit 7 still passes and gives the largest int64_t; for 8 the bound drops to
    // 922337203685477579 and fallback is returned.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return fallback;
    v = v * 10 + d;
  }
  // i still at start means that no digit followed the blanks and the sign.
  if (i == start || negative || v <= 0) return fallback;
  return v;
}

RolloutAPI::RolloutAPI(std::shared_ptr<Store> store, ActorOf actor_of)
    : store_(std::move(store)), actor_of_(std::move(actor_of)) {}

void RolloutAPI::handleUpdateGroupsCollection(http::ResponseWriter& w, http::Request& r) const {
  const std::vector<std::string> seg = PathSegments(r.path, "/v1/update-groups");
  const std::string& m = r.method;
  if (seg.empty()) {
    if (m == "GET") {
      auto groups = store_->ListUpdateGroups();
      if (!groups) return StoreError(w, 500, groups.error());
      return WriteJSON(w, 200, GroupList{std::move(*groups)});
    }
    if (m == "POST") {
      UpdateGroupPayload p;
      if (!DecodeGroupBody(w, r, p)) return;
      // Blanks alone do not count as a name, but the name is stored as sent, untrimmed. PUT has no
      // such test and hands the name to the store as it came.
      if (TrimSpace(p.name).empty()) return PlainError(w, 400, "name is required");
      auto g = store_->CreateUpdateGroup(Fields(p), actor_of_(r));
      if (!g) return StoreError(w, 400, g.error());
      return WriteJSON(w, 201, *g);
    }
    return MethodNotAllowed(w);
  }
  // Refers into seg, which lives until the handler returns.
  const std::string& id = seg[0];
  if (seg.size() == 1) {
    if (m == "GET") {
      auto g = store_->GetUpdateGroup(id);
      if (!g) return StoreError(w, 404, g.error());
      return WriteJSON(w, 200, *g);
    }
    if (m == "PUT") {
      UpdateGroupPayload p;
      if (!DecodeGroupBody(w, r, p)) return;
      auto g = store_->UpdateUpdateGroup(id, Fields(p), actor_of_(r));
      if (!g) return StoreError(w, 400, g.error());
      return WriteJSON(w, 200, *g);
    }
    if (m == "DELETE") {
      auto st = store_->DeleteUpdateGroup(id, actor_of_(r));
      // A refused delete is answered as a conflict with the group's present state.
      if (!st) return StoreError(w, 409, st.error());
      return w.WriteHeader(204);
    }
    return MethodNotAllowed(w);
  }
  // At least two segments are left here. Other sub-paths and deeper ones are 404 whatever the
  // method.
  if (seg[1] != "peers" || seg.size() > 3) return NotFound(w);
  if (seg.size() == 2) {
    auto peers = store_->ListUpdateGroupPeers(id);
    if (!peers) return StoreError(w, 500, peers.error());
    return WriteJSON(w, 200, PeerList{std::move(*peers)});
  }
  // Exactly three segments remain: the group, "peers" and the peer.
  const std::string& peer = seg[2];
  Status st = Ok();
  if (m == "POST") st = store_->AddPeerToUpdateGroup(id, peer, actor_of_(r));
  else if (m == "DELETE") st = store_->RemovePeerFromUpdateGroup(id, peer, actor_of_(r));
  else return MethodNotAllowed(w);
  if (!st) return StoreError(w, 400, st.error());
  w.WriteHeader(204);
}

void RolloutAPI::handleRolloutsCollection(http::ResponseWriter& w, http::Request& r) const {
  const std::vector<std::string> seg = PathSegments(r.path, "/v1/rollouts");
  const std::string& m = r.method;
  // Has to come before the id branch, or "active" would be looked up as a rollout id. Other
  // methods on this path fall through to that branch and get 405.
  if (seg.size() == 1 && seg[0] == "active" && m == "GET") {
    auto active = store_->GetActiveRollout();
    if (!active) return StoreError(w, 500, active.error());
    return WriteJSON(w, 200, CurrentRollout{std::move(*active)});
  }
  if (seg.empty()) {
    if (m == "GET") {
      // A limit that is absent, not a number, zero or negative becomes 50 instead of an error.
      int64_t limit = LeadingPositiveInt(r.QueryValue("limit"), 50);
      auto list = store_->ListRollouts(limit);
      if (!list) return StoreError(w, 500, list.error());
      return WriteJSON(w, 200, RolloutList{std::move(*list)});
    }
    if (m == "POST") {
      RolloutPayload p;
      if (!DecodeBody(w, r, p)) return;
      // Required here, before the store is asked; the strategy, window and pinned version may stay
      // empty and are passed on that way.
      if (p.group_id.empty() || p.target_version.empty()) {
        return PlainError(w, 400, "group_id and target_version are required");
      }
      // Filled by position, so it depends on the order of RolloutFields' members.
      auto created = store_->CreateRollout(RolloutFields{p.group_id, p.target_version, p.target_strategy,
                                                         p.target_window, p.target_pinned_version, p.dry_run},
                                           actor_of_(r));
      if (!created) return StoreError(w, 400, created.error());
      return WriteJSON(w, 201, *created);
    }
    return MethodNotAllowed(w);
  }
  const std::string& id = seg[0];
  if (seg.size() == 1) {
    if (m != "GET") return MethodNotAllowed(w);
    auto rollout = store_->GetRollout(id);
    if (!rollout) return StoreError(w, 404, rollout.error());
    return WriteJSON(w, 200, *rollout);
  }
  if (seg.size() > 2) return NotFound(w);
  // Comes before the action is looked at: GET on an unknown action is 405, POST on it is 404.
  if (m != "POST") return MethodNotAllowed(w);
  const std::string& action = seg[1];
  // Answers on its own and returns, since it changes nothing and the shared ending below replies
  // with the rollout.
  if (action == "events") {
    auto events = store_->ListRolloutEvents(id, 200);
    if (!events) return StoreError(w, 500, events.error());
    return WriteJSON(w, 200, EventList{std::move(*events)});
  }
  // The four actions that change a rollout only set st; the refusal and the reply are handled
  // once, after the chain.
  Status st = Ok();
  if (action == "pause") {
    st = store_->PauseRollout(id, actor_of_(r));
  } else if (action == "resume") {
    st = store_->ResumeRollout(id, actor_of_(r));
  } else if (action == "abort") {
    st = store_->AbortRollout(id, actor_of_(r));
  } else if (action == "rollback") {
    // The one action that reads a body. A bad one is answered before the store is called, so the
    // rollout stays as it was.
    RollbackPayload p;
    if (!DecodeBody(w, r, p)) return;
    st = store_->RollbackRollout(id, p.target_version, actor_of_(r));
  } else {
    return NotFound(w);
  }
  if (!st) return StoreError(w, 400, st.error());
  // Read again so that the reply shows the rollout after the action. An error here is 500 and not
  // 400, because the action itself has already succeeded.
  auto rollout = store_->GetRollout(id);
  if (!rollout) return StoreError(w, 500, rollout.error());
  WriteJSON(w, 200, *rollout);
}

}  // namespace velnor::rollouts
