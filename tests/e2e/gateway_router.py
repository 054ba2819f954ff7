#!/usr/bin/env python3
"""A scripted router site gateway against a running coordinator.

Usage: gateway_router.py HOST:PORT ADMIN_TOKEN LINKED_PEER_ID

Runs the whole cycle on loopback: it writes a pairing claim and its code,
the operator approves it (twice), the router reads its pairing by secret,
claims its credential (twice), reports its inventory, fetches its policy
(checking the canonical hash itself), reports what it applied, and the
operator reads and deletes the gateway. Each step prints one line; any
unexpected answer ends the run with a non-zero status.
"""
import base64
import hashlib
import json
import sys
import time

from router_http import call, compact, expect

ADDR, ADMIN, PEER = sys.argv[1], sys.argv[2], sys.argv[3]
SECRET = "router-pairing-secret-" + hashlib.sha256(PEER.encode()).hexdigest()[:16]


def canonical_hash(resources):
    # The router's own view of "mesh-sha256-router-policy-resources-v1".
    return hashlib.sha256(compact(resources).encode()).hexdigest()


now = time.time()
claim = {
    "contract_version": "site-gateway.pairing.v1",
    "pairing_id": "pair-home-1",
    "pairing_secret": SECRET,
    "router_gateway_id": "GW Home",
    "name": "Home router",
    "linked_peer_id": PEER,
    "product": "openwrt",
    "router_version": "23.05",
    "created_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now)),
    "expires_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 600)),
}
raw = base64.urlsafe_b64encode(json.dumps(claim).encode()).decode()
# Shown grouped and wrapped, padding kept, as a router's screen would.
code = "vsgp_sitegw_\n" + " ".join(raw[i:i + 8] for i in range(0, len(raw), 8))

approved = expect("approve", call("POST", "/v1/network-resources/gateway-pairings", ADMIN, {"pairing_code": code}), 201)
assert approved["router_gateway_id"] == "gw-home", approved
assert "pairing_secret_hash" not in approved and "created_by" not in approved, approved
again = expect("approve again", call("POST", "/v1/network-resources/gateway-pairings", ADMIN,
                                     {"pairing_code": code}), 201)
assert again["updated_at"] == approved["updated_at"], (again, approved)

item = "/v1/network-resources/gateway-pairings/pair-home-1"
expect("read without secret", call("GET", item), 401, "ROUTER_GATEWAY_PAIRING_AUTH_REQUIRED")
expect("read with a wrong secret", call("GET", item, "not-the-secret"), 403, "PAIRING_SECRET_FORBIDDEN")
read = expect("read by secret", call("GET", item, SECRET), 200)
assert read["status"] == "approved", read

claimed = expect("claim", call("POST", item + "/claim", SECRET), 200)
cred = claimed["gateway_credential"]
assert cred["token"].startswith("gw_") and len(cred["token"]) == 67, cred
assert cred["token_name"] == "site-gateway:gw-home" and cred["expires_at"] == "0001-01-01T00:00:00Z", cred
assert claimed["pairing"]["status"] == "claimed", claimed
assert claimed["credential_scopes"] == ["mesh:gateway:inventory:write", "mesh:gateway:policy:read",
                                        "mesh:gateway:exit:read", "mesh:gateway:status:write"], claimed
expect("claim again", call("POST", item + "/claim", SECRET), 409, "PAIRING_NOT_APPROVED")
token = cred["token"]

report = {
    "contract_version": "site-gateway.v1",
    "router_gateway_id": "gw-home",
    "name": "OpenWrt",
    "linked_peer_id": PEER,
    "enabled": True,
    "status": " Active ",
    "networks": [{"name": "lan", "cidr": "192.168.1.77/24", "exported": True},
                 {"cidr": "192.168.1.0/24"}],
    "devices": [{"network_id": "net-ec768169b3c4", "hostname": "nas",
                 "ip_addresses": ["192.168.1.10", "192.168.1.10", "100.64.0.7"]},
                {"network_id": "net-missing", "ip_addresses": ["192.168.1.11"]}],
}
gw = expect("inventory", call("POST", "/v1/network-resources/gateways/report", "scopes:" + token, report), 200)
assert gw["gateway"]["status"] == "active" and gw["gateway"]["network_count"] == 1, gw
assert gw["gateway"]["device_count"] == 1, gw
bad = dict(report, networks=[{"cidr": "10.0.0.0/8"}])
expect("too broad a network", call("POST", "/v1/network-resources/gateways/report", token, bad), 400,
       "ROUTER_GATEWAY_NETWORK_TOO_BROAD")
expect("undeclared member", call("POST", "/v1/network-resources/gateways/report", token, dict(report, extra=1)), 400,
       "INVALID_JSON")

policy_path = "/v1/network-resources/gateways/gw-home/policy"
expect("policy without token", call("GET", policy_path), 401, "ROUTER_GATEWAY_AUTH_REQUIRED")
expect("policy with the pairing secret", call("GET", policy_path, SECRET), 403, "ROUTER_GATEWAY_SCOPE_FORBIDDEN")
expect("policy of another gateway", call("GET", "/v1/network-resources/gateways/gw-other/policy", token), 403,
       "ROUTER_GATEWAY_TOKEN_MISMATCH")
policy = expect("policy", call("GET", policy_path, token), 200)
assert policy["contract_version"] == "site-gateway.v1", policy
assert policy["policy_hash_algorithm"] == "mesh-sha256-router-policy-resources-v1", policy
assert policy["policy_hash"] == canonical_hash(policy["resources"]), policy
assert policy["policy_hash"].startswith("4f53cda1") and policy["policy_hash"].endswith("1202b945"), policy

status_path = "/v1/network-resources/gateways/gw-home/status"
expect("status naming another gateway", call("POST", status_path, None, {"router_gateway_id": "gw-x"}), 400,
       "ROUTER_GATEWAY_ID_MISMATCH")
applied = expect("status", call("POST", status_path, token, {
    "contract_version": "site-gateway.v1",
    "applied_policy_version": policy["desired_policy_version"],
    "applied_policy_hash": policy["policy_hash"],
    "status": "active",
}), 200)
assert applied["status"] == "active", applied
stale = expect("stale status", call("POST", status_path, token, {
    "contract_version": "site-gateway.v1", "applied_policy_version": 0, "status": "active"}), 200)
assert stale["status"] == "degraded" and stale["status_message"] == "router applied stale policy", stale

shown = expect("operator read", call("GET", "/v1/network-resources/gateways/gw-home", ADMIN), 200)
assert shown["gateway"]["desired_policy_version"] == 1, shown
renamed = expect("rename", call("PATCH", "/v1/network-resources/gateways/gw-home", ADMIN, {"name": "Home"}), 200)
assert renamed["gateway"]["name"] == "Home", renamed
expect("delete", call("DELETE", "/v1/network-resources/gateways/gw-home", ADMIN), 200)
expect("report after delete", call("POST", "/v1/network-resources/gateways/report", token, report), 403,
       "ROUTER_GATEWAY_SCOPE_FORBIDDEN")
expect("delete again", call("DELETE", "/v1/network-resources/gateways/gw-home", ADMIN), 404,
       "ROUTER_GATEWAY_NOT_FOUND")
revoked = expect("pairing after delete", call("GET", item, SECRET), 200)
assert revoked["status"] == "revoked", revoked
print("router cycle complete")
