#!/usr/bin/env python3
"""A scripted router's exit access and LAN policy against a running coordinator.

Usage: exit_router.py HOST:PORT ADMIN_TOKEN GATEWAY_ID EXIT_PEER_ID

The operator makes the gateway a credential that reads policies and writes
statuses (no exit-read scope); the router fetches its exit-access document
(the credential gains the exit-read scope on that first read), checks the
canonical hash "mesh-sha256-router-exit-access-v1" itself, reports its exit
status (in order, then with faults the coordinator must degrade or refuse),
and applies its LAN policy. Each step prints one line; any unexpected answer
ends the run with a non-zero status.
"""
import hashlib
import sys

from router_http import call, compact, expect

ADDR, ADMIN, GATEWAY, EXIT = sys.argv[1:5]
BASE = "/v1/network-resources/gateways/" + GATEWAY


def check(step, cond, detail):
    if not cond:
        print(f"{step}: {detail}")
        sys.exit(1)


def exit_hash(doc):
    # The router's own view of the hashed part of the document.
    pools = []
    for p in doc["pools"]:
        pool = {"id": p["id"].strip(), "enabled": p["enabled"], "strategy": p["strategy"].strip(),
                "member_peer_ids": sorted({m.strip() for m in (p["member_peer_ids"] or []) if m.strip()})}
        if p.get("active_peer_id", "").strip():
            pool["active_peer_id"] = p["active_peer_id"].strip()
        pools.append(pool)
    pools.sort(key=lambda p: p["id"])
    exits = sorted(({"peer_id": e["peer_id"].strip(), "supports_router_lan_egress": e["supports_router_lan_egress"]}
                    for e in doc["exits"]), key=lambda e: e["peer_id"])
    canonical = {k: doc[k] for k in ("contract_version", "router_gateway_id", "linked_peer_id", "enabled",
                                     "fail_behavior", "default_exit_pool_id", "default_exit_peer_id")}
    canonical["pools"] = pools
    canonical["exits"] = exits
    return hashlib.sha256(compact(canonical).encode()).hexdigest()


made = expect("operator makes a policy credential",
              call("POST", "/v1/api-tokens", ADMIN, {"name": "site-gateway:" + GATEWAY,
                                                     "scopes": ["mesh:gateway:policy:read",
                                                                "mesh:gateway:status:write"]}), 201)
token, token_id = made["token"], made["id"]

doc = expect("router reads exit access", call("GET", BASE + "/exit-access", token), 200)
check("contract", doc["contract_version"] == "router-exit-access.v1", doc)
check("ready", doc["enabled"] and doc["readiness"]["state"] == "ready", doc)
check("exit", doc["default_exit_peer_id"] == EXIT and doc["readiness"]["selected_exit_peer_id"] == EXIT, doc)
check("hash", doc["policy_hash"] == exit_hash(doc), (doc["policy_hash"], exit_hash(doc)))
tokens = expect("operator lists tokens", call("GET", "/v1/api-tokens", ADMIN), 200)
listed = tokens if isinstance(tokens, list) else tokens.get("tokens", [])
mine = [t for t in listed if t.get("id") == token_id]
check("upgraded", mine and mine[0]["scopes"][-1] == "mesh:gateway:exit:read", mine)
again = expect("router reads again", call("GET", BASE + "/exit-access", token), 200)
check("same version", (again["policy_version"], again["policy_hash"]) == (doc["policy_version"], doc["policy_hash"]),
      again)

report = {
    "contract_version": "router-exit-status.v1",
    "router_gateway_id": GATEWAY,
    "received_policy_version": doc["policy_version"],
    "received_policy_hash": doc["policy_hash"],
    "applied_policy_version": doc["policy_version"],
    "applied_policy_hash": doc["policy_hash"],
    "policy_hash_algorithm": doc["policy_hash_algorithm"],
    "status": "Active",
    "mode": "mesh_selected",
    "fail_behavior": doc["fail_behavior"],
    "readiness_state": "ready",
    "active_exit_pool_id": doc["default_exit_pool_id"],
    "active_exit_peer_id": EXIT,
    "configured_lan_rule_count": 2,
    "applied_lan_rule_count": 2,
}
st = expect("router reports an active exit", call("POST", BASE + "/exit-status", token, report), 200)
check("active", st["status"] == "active" and st["active_exit_peer_id"] == EXIT, st)
fewer = dict(report, applied_lan_rule_count=1)
st = expect("router reports fewer rules", call("POST", BASE + "/exit-status", token, fewer), 200)
check("degraded", (st["status"], st["readiness_state"]) == ("degraded", "rule_rejected") and
      "active_exit_peer_id" not in st, st)
expect("another gateway", call("POST", BASE + "/exit-status", token, dict(report, router_gateway_id="gw-x")), 400,
       "ROUTER_GATEWAY_ID_MISMATCH")
expect("not json", call("POST", BASE + "/exit-status", None, "{"), 400, "INVALID_JSON")
expect("no bearer", call("POST", BASE + "/exit-status", None, report), 401, "ROUTER_GATEWAY_AUTH_REQUIRED")
expect("unknown hash", call("POST", BASE + "/exit-status", token, dict(report, policy_hash_algorithm="sha1")), 400,
       "ROUTER_EXIT_HASH_UNSUPPORTED")
expect("router reports an active exit again", call("POST", BASE + "/exit-status", token, report), 200)
seen = expect("operator reads exit access", call("GET", BASE + "/exit-access", ADMIN), 200)
check("last status", seen["last_status"]["status"] == "active", seen.get("last_status"))

policy = expect("router fetches its LAN policy", call("GET", BASE + "/policy", token), 200)
check("resources", len(policy["resources"]) >= 1, policy)
applied = {"contract_version": "site-gateway.v1", "applied_policy_version": policy["desired_policy_version"],
           "applied_policy_hash": policy["policy_hash"], "status": "active"}
st = expect("router applies its LAN policy", call("POST", BASE + "/status", token, applied), 200)
check("applied", st["status"] == "active", st)
print("exit router cycle complete")
