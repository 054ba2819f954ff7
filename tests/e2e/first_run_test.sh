#!/bin/sh
# The README's first-run walk-through, line for line: scripts/run on an
# empty data folder (its own PostgreSQL, as a new user gets it), then the
# README's block of requests, only the listen address changed. The node it
# enrols must end up in the peer list.
#
#   first_run_test.sh SOURCE_DIR COORDINATOR_BINARY
set -eu
src="$1"
bin="$2"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/velnor-first-run.XXXXXX")"
chmod 0755 "$tmp"
runner=""
finish() {
  status=$?
  if [ -n "$runner" ]; then kill -TERM "$runner" 2>/dev/null || true; wait "$runner" 2>/dev/null || true; fi
  if [ "$status" -ne 0 ]; then
    for f in steps.out run.out; do [ -f "$tmp/$f" ] && { echo "--- $f:"; cat "$tmp/$f"; }; done
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Below the kernel's ephemeral range, as in run_test.sh.
port=""
while :; do
  port=$(( $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 12000 + 20000 ))
  ss -ltnH "sport = :$port" 2>/dev/null | grep -q . || break
done

# The README's block: the indented lines between its markers.
sed -n '/^<!-- first-run -->$/,/^<!-- \/first-run -->$/p' "$src/README.md" | sed '1d;$d' |
  sed 's/^    //' | sed "s/127\.0\.0\.1:8080/127.0.0.1:$port/" >"$tmp/steps.sh"
[ "$(wc -l <"$tmp/steps.sh")" -gt 10 ] || fail "no walk-through block in the README"

: >"$tmp/run.out"  # before the wait below tails it
VELNOR_RUN_DATA="$tmp/data" VELNOR_RUN_BINARY="$bin" VELNOR_RUN_LISTEN="127.0.0.1:$port" \
  "$src/scripts/run" >"$tmp/run.out" 2>&1 &
runner=$!
timeout 120 sh -c 'tail -n +1 -f "$1" --pid="$2" | grep -q -m1 http_listening' _ "$tmp/run.out" "$runner" ||
  fail "the coordinator did not start listening"
grep -q "run: static API token written to $tmp/data/api-token" "$tmp/run.out" || fail "no static token was written"
[ "$(stat -c %a "$tmp/data/api-token")" = 600 ] || fail "the token file is not mode 0600"
grep -q SUPERVISOR_USER_MISSING "$tmp/run.out" || fail "the empty store's supervisor check was not logged"

(cd "$tmp" && sh -eu steps.sh) >"$tmp/steps.out" 2>&1 || fail "a walk-through step failed"

# The PIN, the heartbeat's answer and the peer list, as the README prints them.
pin="$(sed -n 1p "$tmp/steps.out")"
echo "$pin" | grep -qx '[0-9]\{6\}' || fail "no supervisor PIN shown: $pin"
id="$(jq -r .id "$tmp/node.json")"
[ -n "$id" ] && [ "$id" != null ] || fail "the enrolment answered no id"
mesh_ip="$(jq -r .mesh_ip "$tmp/node.json")"
heartbeat="$(sed -n 2p "$tmp/steps.out")"
[ "$heartbeat" = "{\"id\":\"$id\",\"mesh_ip\":\"$mesh_ip\"}" ] || fail "the heartbeat answered $heartbeat"
peer="$(sed -n 3p "$tmp/steps.out")"
[ "$peer" = "{\"id\":\"$id\",\"name\":\"laptop\",\"mesh_ip\":\"$mesh_ip\"}" ] || fail "the peer list shows $peer"
gauge="$(sed -n 4p "$tmp/steps.out")"
[ "$gauge" = "velnor_peers_online 1" ] || fail "the metrics show $gauge"
[ "$(wc -l <"$tmp/steps.out")" -eq 4 ] || fail "the walk-through printed more than it says"
grep -q '"level":"error"' "$tmp/run.out" && grep '"level":"error"' "$tmp/run.out" | grep -v supervisor_self_check_failed |
  grep -q . && fail "the coordinator logged errors"

kill -TERM "$runner"
st=0
wait "$runner" || st=$?
runner=""
[ "$st" -eq 143 ] || fail "the run ended with $st"
echo "ok"
