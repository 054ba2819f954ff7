#!/bin/sh
# The README's mesh-identity lines, line for line: scripts/run (embedded
# store) on an empty data folder, then the block, only the listen address
# changed. The coordinator's own node must be online, its identity file
# mode 0600, its certificate valid for both mesh addresses and chained to
# the mesh CA.
#
#   mesh_identity_test.sh SOURCE_DIR COORDINATOR_BINARY
set -eu
src="$1"
bin="$2"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/velnor-mesh-identity.XXXXXX")"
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

port=""
while :; do
  port=$(( $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 12000 + 20000 ))
  ss -ltnH "sport = :$port" 2>/dev/null | grep -q . || break
done

sed -n '/^<!-- mesh-identity -->$/,/^<!-- \/mesh-identity -->$/p' "$src/README.md" | sed '1d;$d' |
  sed 's/^    //' | sed "s/127\.0\.0\.1:8080/127.0.0.1:$port/" >"$tmp/steps.sh"
[ "$(wc -l <"$tmp/steps.sh")" -gt 8 ] || fail "no mesh-identity block in the README"

: >"$tmp/run.out"
VELNOR_RUN_DATA="$tmp/data" VELNOR_RUN_BINARY="$bin" VELNOR_RUN_LISTEN="127.0.0.1:$port" \
  "$src/scripts/run" --embedded-only >"$tmp/run.out" 2>&1 &
runner=$!
# The identity pass runs beside the start-up: wait for both.
for event in http_listening remote_ssh_mesh_identity_created; do
  timeout 120 sh -c 'tail -n +1 -f "$1" --pid="$2" | grep -q -m1 "\"msg\":\"$3\""' _ "$tmp/run.out" "$runner" "$event" ||
    fail "no $event"
done

(cd "$tmp" && sh -eu steps.sh) >"$tmp/steps.out" 2>&1 || fail "a step failed"

id="$(jq -r .id "$tmp/data/remote_ssh_mesh_identity.json")"
v4="$(jq -r .mesh_ip "$tmp/data/remote_ssh_mesh_identity.json")"
v6="$(jq -r .mesh_ipv6 "$tmp/data/remote_ssh_mesh_identity.json")"
[ "$(sed -n 1p "$tmp/steps.out")" = '{"kind":"platform","status":"online"}' ] || fail "the node is not listed online"
[ "$(sed -n 2p "$tmp/steps.out")" = 600 ] || fail "the identity file is not mode 0600"
[ "$(sed -n 3p "$tmp/steps.out")" = "IP Address:$v4" ] || fail "no IPv4 address $v4 in the certificate"
# openssl writes IPv6 as upper-case groups without "::".
line4="$(sed -n 4p "$tmp/steps.out")"
python3 -c 'import ipaddress,sys; sys.exit(ipaddress.ip_address(sys.argv[1]) != ipaddress.ip_address(sys.argv[2]))' \
  "${line4#IP Address:}" "$v6" || fail "no IPv6 address $v6 in the certificate ($line4)"
[ "$(sed -n 5p "$tmp/steps.out")" = "mesh.pem: OK" ] || fail "openssl does not verify the certificate"
[ "$(wc -l <"$tmp/steps.out")" -eq 5 ] || fail "the block printed more than it says"
grep -q "\"msg\":\"remote_ssh_mesh_identity_created\".*\"node_id\":\"$id\"" "$tmp/run.out" ||
  grep -q "\"node_id\":\"$id\".*\"msg\":\"remote_ssh_mesh_identity_created\"" "$tmp/run.out" ||
  fail "the created line names another node"

kill -TERM "$runner"
st=0
wait "$runner" || st=$?
runner=""
[ "$st" -eq 0 ] || fail "the coordinator ended with $st"
echo "ok"
