#!/bin/sh
# scripts/run as the README gives it, on a scratch data folder and port:
# the first run creates the cluster and the coordinator answers with
# PostgreSQL in use; a second run reuses the cluster and its rows; a
# coordinator that fails to start still leaves the server stopped. The
# second run enrols a node, which needs PostgreSQL for its auth key.
#
#   run_test.sh SOURCE_DIR COORDINATOR_BINARY
set -eu
src="$1"
bin="$2"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/velnor-run-test.XXXXXX")"
chmod 0755 "$tmp"
runner=""
finish() {
  status=$?
  if [ -n "$runner" ]; then kill -TERM "$runner" 2>/dev/null || true; wait "$runner" 2>/dev/null || true; fi
  if [ "$status" -ne 0 ] && [ -f "$tmp/out" ]; then echo "--- last run's output:"; cat "$tmp/out"; fi
  rm -rf "$tmp"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Below the kernel's ephemeral range (32768 and up), where the outgoing
# connections of everything else running here would take ports too.
free_port() {
  while :; do
    p=$(( $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 12000 + 20000 ))
    ss -ltnH "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return; }
  done
}

data="$tmp/data"
cluster="$data/postgres/cluster"
export VELNOR_RUN_DATA="$data" VELNOR_RUN_BINARY="$bin"

# Starts scripts/run in the background and waits for the coordinator's
# listener (or the run's end).
start() {
  port="$(free_port)"
  : >"$tmp/out"
  # A background job of a shell starts with SIGINT ignored; a terminal's
  # run does not.
  VELNOR_RUN_LISTEN="127.0.0.1:$port" env --default-signal=INT "$src/scripts/run" "$@" >"$tmp/out" 2>&1 &
  runner=$!
  timeout 120 sh -c 'tail -n +1 -f "$1" --pid="$2" | grep -q -m1 http_listening' _ "$tmp/out" "$runner" ||
    fail "the coordinator did not start listening"
}
# Stops the run with the signals named ($1 the first, all sent at once, as
# an impatient Ctrl-C does); it ends with $2, after the coordinator and
# the server.
stop() {
  for sig in $1; do kill -"$sig" "$runner"; done
  st=0
  wait "$runner" || st=$?
  runner=""
  [ ! -f "$cluster/postmaster.pid" ] || fail "PostgreSQL still runs after the run ended"
  grep -q graceful_shutdown_complete "$tmp/out" || fail "the coordinator was not shut down gracefully"
  [ "$st" -eq "$2" ] || fail "a run stopped by $1 ended with $st"
}
probe() {
  for path in /healthz /readyz; do
    code="$(curl -s -o "$tmp/body" -w '%{http_code}' "http://127.0.0.1:$port$path")"
    [ "$code" = 200 ] || fail "$path answered $code: $(cat "$tmp/body")"
  done
}
sql() {
  pg_port="$(sed -n 's/^run: PostgreSQL listens on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/out")"
  [ -n "$pg_port" ] || fail "no PostgreSQL port in the output"
  PGPASSWORD="$(cat "$data/postgres.password")" psql -X -q -t -A -v ON_ERROR_STOP=1 \
    "host=127.0.0.1 port=$pg_port user=velnor dbname=postgres sslmode=disable" -c "$1"
}

# First run: the cluster is created and the coordinator uses it.
start
probe
grep -q 'creating the PostgreSQL cluster' "$tmp/out" || fail "the first run did not create the cluster"
grep -q postgresql_initialized "$tmp/out" || fail "the coordinator did not use PostgreSQL"
[ "$(stat -c %a "$data/postgres.password")" = 600 ] || fail "the password file is not mode 0600"
sql "CREATE TABLE run_marker(v int); INSERT INTO run_marker VALUES (17)"
ss -ltnH "sport = :$pg_port" | awk '{print $4}' | grep -qv '^127\.0\.0\.1:' &&
  fail "PostgreSQL listens beyond loopback"
stop TERM 143

# Second run: the same cluster with its rows, no new initdb; a node enrols.
start --api-token run-test-admin
probe
grep -q 'creating the PostgreSQL cluster' "$tmp/out" && fail "the second run created the cluster again"
grep -q postgresql_initialized "$tmp/out" || fail "the second run's coordinator did not use PostgreSQL"
[ "$(sql 'SELECT v FROM run_marker')" = 17 ] || fail "the cluster's rows were not kept"
post() {
  curl -s -o "$tmp/body" -w '%{http_code}' -H 'Authorization: Bearer run-test-admin' \
    -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$port$1"
}
code="$(post /v1/auth/device/auth-key '{"ttl_seconds":120}')"
[ "$code" = 200 ] || fail "minting an auth key answered $code: $(cat "$tmp/body")"
key="$(sed -n 's/.*"auth_key":"\(ak_[A-Z0-9]*\)".*/\1/p' "$tmp/body")"
code="$(post /v1/enroll "{\"name\":\"run-node\",\"auth_key\":\"$key\"}")"
[ "$code" = 201 ] || fail "enrolment answered $code: $(cat "$tmp/body")"
grep -q '"token":"nt_' "$tmp/body" || fail "the enrolment carried no node token: $(cat "$tmp/body")"
stop "INT INT" 130

# A coordinator that refuses its flags: the run fails and the server stops.
st=0
VELNOR_RUN_LISTEN="127.0.0.1:$(free_port)" "$src/scripts/run" --no-such-flag >"$tmp/out" 2>&1 || st=$?
[ "$st" -ne 0 ] || fail "a failed coordinator was reported as success"
grep -q 'PostgreSQL listens' "$tmp/out" || fail "the failing run did not start PostgreSQL"
[ ! -f "$cluster/postmaster.pid" ] || fail "PostgreSQL still runs after the coordinator failed"
echo "ok"
