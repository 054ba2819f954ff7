// What clients and the release server send to the rollouts area, cut from
// the fuzz data at NUL bytes: a method, a path and a body for the group,
// rollout and node auto-update handlers over a small memory store, and two
// version texts compared both ways (a release manifest's version is the
// server's). Checks that the comparison is antisymmetric and that no
// answer is a 5xx.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "fuzz_http.h"
#include "rollouts/api.h"
#include "rollouts/node_handlers.h"
#include "rollouts/update_status.h"

namespace {

using namespace velnor;
using namespace velnor::rollouts;

// Holds groups in a map and one rollout slot, and answers the rest with fixed results chosen so
// that handlers meet both success and failure. One instance serves the whole process, so what one
// input stores, later inputs can read.
class MemoryStore : public Store {
 public:
  Result<types::UpdateGroup> CreateUpdateGroup(const GroupFields& g, const Actor&) override {
    // Tested before the insert, so creates succeed at sizes 0 to 16 and the map stops growing at
    // 17 groups. This bounds memory across a long run.
    if (groups_.size() > 16) return Fail("full");
    types::UpdateGroup out;
    out.id = "updgrp_" + std::to_string(groups_.size());
    out.name = g.name;
    return groups_[out.id] = out;
  }
  Result<types::UpdateGroup> GetUpdateGroup(std::string_view id) override {
    auto it = groups_.find(std::string(id));
    if (it == groups_.end()) return Fail("update group not found");
    return it->second;
  }
  Result<std::vector<types::UpdateGroup>> ListUpdateGroups() override {
    std::vector<types::UpdateGroup> out;
    for (const auto& [id, g] : groups_) out.push_back(g);
    return out;
  }
  Result<types::UpdateGroup> UpdateUpdateGroup(std::string_view id, const GroupFields&, const Actor&) override {
    // The new fields are dropped: a known id gets its stored group back unchanged, an unknown one
    // the not-found failure.
    return GetUpdateGroup(id);
  }
  Status DeleteUpdateGroup(std::string_view id, const Actor&) override {
    // Erasing an unknown id does nothing, so a delete succeeds either way.
    groups_.erase(std::string(id));
    return Ok();
  }
  Status AddPeerToUpdateGroup(std::string_view, std::string_view, const Actor&) override {
    // Fails with the wrapped ErrStoreUnavailable for all arguments, so the outage path is
    // reachable; the final check lets 503 through for it.
    return Fail(WrapWith(ErrStoreUnavailable, "outage"));
  }
  Status RemovePeerFromUpdateGroup(std::string_view, std::string_view, const Actor&) override { return Ok(); }
  Result<std::vector<std::string>> ListUpdateGroupPeers(std::string_view) override {
    return std::vector<std::string>{"node-1"};
  }
  Result<types::Rollout> CreateRollout(const RolloutFields& r, const Actor&) override {
    types::Rollout out;
    out.id = "roll_1";
    out.group_id = r.group_id;
    out.target_version = r.target_version;
    // Each create overwrites the single slot under the same id, so "roll_1" finds the latest
    // rollout.
    return rollout_ = out;
  }
  Result<types::Rollout> GetRollout(std::string_view id) override {
    if (id != rollout_.id) return Fail("rollout not found");
    return rollout_;
  }
  // The list has one element even before the first create, when it is a default-constructed
  // rollout.
  Result<std::vector<types::Rollout>> ListRollouts(int64_t) override { return std::vector<types::Rollout>{rollout_}; }
  // A success holding an empty optional, not a failure: no rollout counts as active, even after
  // CreateRollout.
  Result<std::optional<types::Rollout>> GetActiveRollout() override { return std::optional<types::Rollout>(); }
  Status PauseRollout(std::string_view, const Actor&) override { return Ok(); }
  Status ResumeRollout(std::string_view, const Actor&) override { return Fail("cannot resume"); }
  Status AbortRollout(std::string_view, const Actor&) override { return Ok(); }
  Status RollbackRollout(std::string_view, std::string_view v, const Actor&) override {
    if (v.empty()) return Fail("rollback target_version is required");
    return Ok();
  }
  Result<std::vector<types::RolloutEvent>> ListRolloutEvents(std::string_view, int64_t) override {
    return std::vector<types::RolloutEvent>{};
  }
  Status TransitionRollout(std::string_view, std::string_view, const Actor&) override { return Ok(); }
  Result<int64_t> ApplyRolloutToPeers(std::string_view) override { return 0; }
  uint64_t RolloutChangeCount() override { return 0; }
  Result<types::Node> UpdateAutoUpdateConfig(std::string_view id, bool, std::string_view, std::string_view,
                                             std::string_view, const Actor&) override {
    if (id != "node-1") return Fail("node not found");
    types::Node n;
    n.id = "node-1";
    return n;
  }
  Status RecordNodeUpdateResult(std::string_view id, std::string_view, std::string_view) override {
    if (id != "node-1") return Fail("node not found");
    return Ok();
  }
  UpdateEventSubscription SubscribeUpdateEvents() override { return fanout_.Subscribe(16); }

 private:
  std::map<std::string, types::UpdateGroup> groups_;
  types::Rollout rollout_;
  FanOut<types::UpdateEvent> fanout_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fields are method, path, body, query and two versions. The code below indexes up to p[5]
  // unchecked, so it needs all six to be present.
  std::vector<std::string> p = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 6);
  int ab = compareSemanticVersion(p[4], p[5]);
  // Exact negation is required, not just opposite signs: if one order gives -1, the other must
  // give 1. A version must also equal itself.
  if (ab != -compareSemanticVersion(p[5], p[4]) || compareSemanticVersion(p[4], p[4]) != 0) std::abort();
  DecodeRemoteVersionManifest({200, p[2]}).IgnoreError("fuzzing the decoder");
  LeadingPositiveInt(p[3], 50);

  // Built on the first input and never freed. Both handler sets share this store, so a group
  // created through one request stays for the next, and a failure may depend on earlier inputs.
  static auto* store = new std::shared_ptr<Store>(std::make_shared<MemoryStore>());
  static auto* api = new RolloutAPI(*store, [](const core::http::Request&) { return Actor{"fuzz", "127.0.0.1"}; });
  static auto* nodes = new NodeHandlers(NewNodeHandlers(
      *store, [](const core::http::Request&) { return Caller{"fuzz", false, "", "127.0.0.1"}; }, nullptr));
  core::http::Request r;
  r.method = p[0];
  r.path = "/" + p[1];
  r.raw_query = p[3];
  r.body = std::make_shared<fuzz::StringBody>(p[2]);
  fuzz::StatusRecorder w;
  // The prefixes are tested before the suffix, so "/v1/rollouts/x/auto-update" goes to the
  // rollouts handler. Any path that matches nothing lands in UpdateResult, so no input is skipped.
  if (r.path.starts_with("/v1/update-groups")) api->handleUpdateGroupsCollection(w, r);
  else if (r.path.starts_with("/v1/rollouts")) api->handleRolloutsCollection(w, r);
  else if (r.path.ends_with("/auto-update")) nodes->AutoUpdateConfig(w, r);
  else nodes->UpdateResult(w, r);
  // An outage is the one 5xx (503); input never is.
  if (w.code >= 500 && w.code != 503) std::abort();
  return 0;
}
