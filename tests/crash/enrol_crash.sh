#!/bin/sh
# Crash harness, run by hand (not by CI): bursts of enrolments against the
# built coordinator with PostgreSQL, each burst cut by kill -9, then a
# restart and the check that enrolment committed all or nothing:
#   - every node answered 201 is present;
#   - every node holds exactly one live node token and exactly one auth key
#     consumed by it (an unanswered node may exist only whole);
#   - no live node token and no consumed auth key names a missing node.
#
#   scripts/pg-test-server run -- tests/crash/enrol_crash.sh BINARY [ROUNDS] [WORKERS]
#
# VELNOR_TEST_PG_URL names the database (scripts/pg-test-server sets it).
set -eu
bin="$1"
rounds="${2:-10}"
workers="${3:-8}"
url="${VELNOR_TEST_PG_URL:?run under scripts/pg-test-server}"
token="crash-admin-0123456789"
kek="MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="

tmp="$(mktemp -d "${TMPDIR:-/tmp}/faults-crash.XXXXXX")"
pid=""
finish() {
  status=$?
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  [ "$status" -ne 0 ] && [ -f "$tmp/run.log" ] && tail -n 20 "$tmp/run.log" >&2
  rm -rf "$tmp"
  exit "$status"
}
trap finish EXIT

port=$(( $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 12000 + 20000 ))
api="http://127.0.0.1:$port"

start() {
  VELNOR_COORDINATOR_CA_KEK="$kek" "$bin" --insecure-http --listen "127.0.0.1:$port" \
    --store "$tmp/coordinator.db" --db-url "$url" --api-token "$token" >>"$tmp/run.log" 2>&1 &
  pid=$!
  i=0
  until curl -s -o /dev/null "$api/healthz"; do
    i=$((i + 1)); [ "$i" -lt 300 ] || { echo "FAIL: no start" >&2; exit 1; }
    sleep 0.1
  done
}

# One worker: enrolments until the coordinator goes away; each answered
# node is noted as "id" in its file.
worker() {
  n=0
  while :; do
    n=$((n + 1))
    key=$(curl -s -m 5 "$api/v1/auth/device/auth-key" -H "Authorization: Bearer $token" \
      -H 'Content-Type: application/json' -d '{"ttl_seconds":300}' | jq -r .auth_key 2>/dev/null) || return 0
    [ -n "$key" ] && [ "$key" != null ] || return 0
    out=$(curl -s -m 5 -w '\n%{http_code}' "$api/v1/enroll" -H "Authorization: Bearer $token" \
      -H 'Content-Type: application/json' \
      -d "{\"name\":\"c$1-$n\",\"e2e_public_key\":\"k-$2-$1-$n\",\"auth_key\":\"$key\"}") || return 0
    code=$(printf '%s' "$out" | tail -n 1)
    [ "$code" = 201 ] && printf '%s' "$out" | head -n 1 | jq -r .id >>"$tmp/acked"
  done
}

: >"$tmp/acked"
start
r=0
while [ "$r" -lt "$rounds" ]; do
  r=$((r + 1))
  w=0
  while [ "$w" -lt "$workers" ]; do w=$((w + 1)); worker "$w" "$r" & done
  # Let the burst run a moment, then cut it.
  sleep "0.$(( $(od -An -N1 -tu1 /dev/urandom | tr -d ' ') % 9 + 1 ))"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  wait
  start
done

q() { psql "$url" -At -c "$1"; }
fail=0
while read -r id; do
  [ "$(q "SELECT count(*) FROM nodes WHERE id = '$id'")" = 1 ] || { echo "FAIL: answered node $id is missing"; fail=1; }
done <"$tmp/acked"
bad=$(q "SELECT count(*) FROM nodes n WHERE
  (SELECT count(*) FROM api_tokens t WHERE t.name = 'node:' || n.id AND t.revoked_at IS NULL) <> 1 OR
  (SELECT count(*) FROM auth_keys k WHERE k.consumed_by_node = n.id) <> 1")
[ "$bad" = 0 ] || { echo "FAIL: $bad node(s) without exactly one live token and one spent key"; fail=1; }
orphans=$(q "SELECT count(*) FROM api_tokens t WHERE t.name LIKE 'node:%' AND t.revoked_at IS NULL AND
  NOT EXISTS (SELECT 1 FROM nodes n WHERE 'node:' || n.id = t.name)")
[ "$orphans" = 0 ] || { echo "FAIL: $orphans live node token(s) of missing nodes"; fail=1; }
spent=$(q "SELECT count(*) FROM auth_keys k WHERE k.consumed_by_node IS NOT NULL AND
  NOT EXISTS (SELECT 1 FROM nodes n WHERE n.id = k.consumed_by_node)")
[ "$spent" = 0 ] || { echo "FAIL: $spent auth key(s) spent on missing nodes"; fail=1; }
nodes=$(q "SELECT count(*) FROM nodes")
echo "rounds=$rounds workers=$workers answered=$(wc -l <"$tmp/acked") nodes=$nodes"
[ "$fail" = 0 ] && echo ok
exit "$fail"
