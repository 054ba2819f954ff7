// The nodes' auto-update handlers: an operator's change of one node's
// settings (PUT /v1/nodes/{id}/auto-update), an agent's update report
// (POST /v1/auto-update/result) and the console's live update events
// (GET /v1/peers/stream-updates, server-sent events).
//
// Errors are JSON {"error": message} with a line feed; some refusals are a
// bare status. A store outage is 503.
//
// The stream holds no thread while idle: it waits on its subscription's
// queue (16 events; what does not fit is dropped, so a slow console loses
// events and never slows a publisher) through callbacks, writes on a
// server worker at most once per write interval, takes the next events only
// once the last ones reached the socket, and sends ": ping" every ping
// interval. It writes nothing until the first event or ping, replays
// nothing, and ends when the client goes, the server or the API object
// stops, or a write fails.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/signal.h"
#include "base/time.h"
#include "core/http.h"
#include "rollouts/store.h"

namespace velnor::rollouts {

// Who sends a request, as authentication recorded it.
struct Caller {
  std::string actor;         // the acting identity; "" when none
  bool node_token = false;   // a node token authenticated it
  std::string node_id;       // that token's node (may be empty: an invalid token)
  std::string address;       // "unknown" for an empty remote address, else its host
};
using CallerOf = std::function<Caller(const core::http::Request&)>;

// The 23 statuses an agent may report, compared exactly.
bool AllowedUpdateResultStatus(std::string_view status);

struct NodeHandlerOptions {
  Duration ping_interval = Duration::Seconds(15);
  // A stream writes at most once per interval: what arrives meanwhile goes
  // out together with the next write.
  Duration write_interval = Duration::Milliseconds(2);
};

struct NodeHandlers {
  core::http::Handler AutoUpdateConfig;  // PUT /v1/nodes/{id}/auto-update
  core::http::Handler UpdateResult;      // POST /v1/auto-update/result
  core::http::Handler UpdateEvents;      // GET /v1/peers/stream-updates
};

// stop ends every open stream when it fires.
NodeHandlers NewNodeHandlers(std::shared_ptr<Store> store, CallerOf caller_of, std::shared_ptr<StopSignal> stop,
                             NodeHandlerOptions options = {});

// "data: " + the event's JSON + two line feeds.
std::string UpdateEventFrame(const types::UpdateEvent& e);

}  // namespace velnor::rollouts
