#!/bin/sh
# Installs the load generator and the reference server the HTTP benchmark
# compares against, when they are missing. Benchmarks only; tests never
# need them.
set -eu
missing=""
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing="$missing nginx"
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
# The package starts a system nginx; the benchmark runs its own.
$SUDO sh -c 'command -v service >/dev/null 2>&1 && service nginx stop >/dev/null 2>&1 || true'
