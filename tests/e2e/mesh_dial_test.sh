#!/bin/sh
# The README's mesh test-peer lines, line for line, in a fresh folder: only
# the tools' folder and the UDP port are changed. The dial must print the
# echoed message.
#
#   mesh_dial_test.sh SOURCE_DIR TOOLS_DIR
set -eu
src="$1"
tools="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/velnor-mesh-dial.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$tmp/out" ] && cat "$tmp/out" >&2; exit 1; }

port=""
while :; do
  port=$(( $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 12000 + 20000 ))
  ss -lunH "sport = :$port" 2>/dev/null | grep -q . || break
done
sed -n '/^<!-- mesh-dial -->$/,/^<!-- \/mesh-dial -->$/p' "$src/README.md" | sed '1d;$d' | sed 's/^    //' |
  sed "s|^B=.*|B=$tools|; s/127\.0\.0\.1:4433/127.0.0.1:$port/g" >"$tmp/steps.sh"
[ "$(wc -l <"$tmp/steps.sh")" -gt 8 ] || fail "no mesh-dial block in the README"
(cd "$tmp" && sh -eu steps.sh) >"$tmp/out" 2>&1 || fail "a step failed"
[ "$(tail -c 10 "$tmp/out")" = "hello mesh" ] || fail "the dial did not print the echo"
grep -q "^listening 127.0.0.1:$port\$" "$tmp/node.out" || fail "the node did not report its address"
echo "mesh dial walk-through passed"
