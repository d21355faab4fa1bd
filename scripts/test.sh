#!/usr/bin/env bash
# Runs the whole test suite of one build directory. Tests that need PostgreSQL (label pg) get a
# throwaway cluster on a free loopback port, described to them in QUILLET_TEST_PG* variables,
# and stopped and removed when the run ends.
set -euo pipefail
build=${1:?build directory}
cd "$(dirname "$0")/.."
cluster=$(mktemp -d /tmp/quillet-pg.XXXXXX)
trap 'scripts/pg-cluster.sh stop "$cluster"' EXIT
scripts/pg-cluster.sh start "$cluster"
set -a
# shellcheck source=/dev/null
. "$cluster/env"
set +a
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
