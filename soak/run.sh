#!/usr/bin/env bash
# The soak and fault harness behind `make soak` (soak/README.md): a throwaway PostgreSQL cluster,
# the service in front of it, and the phases of soak/soak.py against it; then docs/reliability.md
# (and the HAProxy example of docs/deployment.md) from the measurements. Loopback only, in a
# network namespace of its own when it can make one (so that the fixed health port 8080 is ours
# and no other process sees the traffic); the fleet phase adds three namespaces inside that one,
# each joined to it by a veth pair with addresses from 198.18.0.0/15 and no other route.
#
#   soak/run.sh BUILD_DIR      BUILD_DIR: a build with cmd/quillet/quillet
#
# Knobs (environment): SOAK_SECONDS (main phase; 600), SOAK_QUICK=1 (a smoke run: 60 s main
# phase, 500 trickling connections, flagged as such in the document), SOAK_PHASES (a subset of
# "main trickle h2 fdlimit db failover fleet tls"), SOAK_PACE_MS (pause per connection between
# requests; 250), SOAK_TRICKLE_CONNS, SOAK_OUT (raw results; BUILD_DIR/soak-results), SOAK_DOC
# (docs/reliability.md), SOAK_DEPLOY_DOC (docs/deployment.md, for the fleet phase's HAProxy
# example), SOAK_NETNS=0 (run in the current network namespace).
set -Eeuo pipefail

usage="usage: soak/run.sh BUILD_DIR"
build=$(realpath "${1:?$usage}")
cd "$(dirname "$0")/.."
root=$PWD

log() { printf '[soak %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# A network namespace of our own, with only its loopback interface.
if [[ ${SOAK_NETNS:-1} == 1 && -z ${SOAK_IN_NETNS:-} && $(id -u) -eq 0 ]]; then
  if unshare -n true 2>/dev/null; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare -n env SOAK_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' \
      "$0" "$@"
  fi
  log "could not make a network namespace; running in the current one"
fi

binary=$build/cmd/quillet/quillet
python=/usr/bin/python3
out=${SOAK_OUT:-$build/soak-results}
doc=${SOAK_DOC:-$root/docs/reliability.md}
deploy_doc=${SOAK_DEPLOY_DOC:-$root/docs/deployment.md}
phases=${SOAK_PHASES:-main trickle h2 fdlimit db failover fleet tls}

[[ -x "$binary" ]] || die "no service binary at $binary (make soak builds it)"
"$python" -c 'import h2' 2>/dev/null || die "python3-h2 is missing (scripts/install-deps.sh)"
for tool in psql openssl ss grep unshare; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done
# The fleet phase makes network namespaces, which takes root: left out of the default list
# otherwise, refused when asked for.
if [[ $(id -u) -ne 0 && " $phases " == *" fleet "* ]]; then
  [[ -z ${SOAK_PHASES:-} ]] || die "the fleet phase makes network namespaces and needs root"
  phases=${phases/fleet /}
  log "not root: the fleet phase is left out"
fi
if [[ " $phases " == *" fleet "* ]]; then
  [[ -x /usr/sbin/haproxy ]] || die "haproxy is missing (scripts/install-deps.sh installs it)"
  for tool in ip nsenter; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
  done
fi
if [[ " $phases " == *" tls "* ]]; then
  command -v testssl >/dev/null || command -v testssl.sh >/dev/null ||
    die "testssl.sh is missing (scripts/install-deps.sh installs it)"
fi
for v in ${SOAK_SECONDS:-} ${SOAK_TRICKLE_CONNS:-}; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || die "not a positive number: $v"
done
# 2,000 trickling connections need that many descriptors on both ends.
ulimit -n 16384 2>/dev/null || die "cannot raise the descriptor limit to 16384"

# Only a directory this script made is ever emptied.
if [[ -e "$out" && ! -f "$out/.soak-results" && -n "$(ls -A "$out" 2>/dev/null)" ]]; then
  die "$out exists and was not made by this script; set SOAK_OUT elsewhere"
fi
rm -rf "$out"
mkdir -p "$out" "$(dirname "$doc")"
touch "$out/.soak-results"

# The cluster runs as the postgres user when we are root, so its directory must be reachable.
work=$(mktemp -d /tmp/quillet-soak.XXXXXX)
chmod 755 "$work"
cleanup() {
  local d
  # The failover phase's standby too, should the phase not have stopped it itself.
  for d in "$work/pg" "$work/pg-standby"; do
    if [[ -d "$d/data" ]]; then "$root/scripts/pg-cluster.sh" stop "$d" || true; fi
  done
  # The fleet phase's links go with its namespaces; this is for a run in the current one
  # (SOAK_NETNS=0) whose phase could not remove them itself.
  for d in /sys/class/net/qfleet[0-9]; do
    if [[ -e $d ]]; then ip link del "$(basename "$d")" 2>/dev/null || true; fi
  done
  # Logs and per-phase results are kept; the cluster, keys and configuration are not.
  cp "$work"/*.json "$work"/*.jsonl "$work"/testssl-*.txt "$work"/haproxy.log \
    "$work"/haproxy.cfg "$out"/ 2>/dev/null || true
  for d in "$work"/svc-*; do
    if [[ -d $d ]]; then
      cp "$d/stderr.log" "$out/$(basename "$d")-stderr.log" 2>/dev/null || true
      cp "$d/stdout.log" "$out/$(basename "$d")-stdout.log" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    git diff --quiet HEAD 2>/dev/null || echo ' with local changes')"
  echo "build_type=$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt" 2>/dev/null)"
  echo "cores=$(nproc)"
  echo "cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
  echo "postgres=$("${PG_BINDIR:-/usr/lib/postgresql/15/bin}/postgres" --version 2>/dev/null)"
  echo "openssl=$(openssl version)"
  echo "nghttp2=$(dpkg-query -W -f='${Version}' libnghttp2-14 2>/dev/null || echo unknown)"
  echo "haproxy=$(dpkg-query -W -f='${Version}' haproxy 2>/dev/null || echo unknown)"
  echo "netns=${SOAK_IN_NETNS:-0}"
} >"$out/meta.env"

log "phases: $phases; results in $out"
status=0
SOAK_ROOT=$root SOAK_BINARY=$binary SOAK_WORK=$work SOAK_RESULTS=$out/results.json \
  SOAK_PHASES=$phases "$python" "$root/soak/soak.py" || status=$?
if [[ -f "$out/results.json" ]]; then
  "$python" "$root/soak/report.py" "$out/results.json" "$out/meta.env" "$doc" "$deploy_doc"
  log "wrote $doc"
fi
exit "$status"
