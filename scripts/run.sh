#!/usr/bin/env bash
# Runs the service in the foreground.
#
# With CONFIG_DIR set, the service reads its configuration from there and talks to the database
# it names. Otherwise a local PostgreSQL cluster under .quillet/pg is created on first use (with
# a dozen demo sites), started for the run and stopped when the service ends.
#
# As root the cluster runs as the `postgres` user, which may not be able to enter the checkout
# (a clone under /root or a mode-0700 directory); then the cluster lives in
# /var/tmp/quillet-<hash of the checkout's path>/pg instead, a directory of root's that it can
# reach, and stays there from run to run.
set -euo pipefail
binary=$(realpath "${1:?path to the quillet binary}")
cd "$(dirname "$0")/.."
root=$PWD

if [[ -n "${CONFIG_DIR:-}" ]]; then
  exec "$binary"
fi

state=$root/.quillet
cluster=$state/pg
api_port=${QUILLET_PORT:-8000}
mkdir -p "$state"
chmod 755 "$state"

if [[ $(id -u) -eq 0 && ! -f "$cluster/env" ]] && ! runuser -u postgres -- test -x "$state"; then
  outside=/var/tmp/quillet-$(printf '%s' "$root" | sha256sum | cut -c1-16)
  # A name anyone could guess in a directory anyone can write: take it only when it is root's
  # own directory (made here, or by an earlier run), never another user's or a link.
  mkdir -m 755 "$outside" 2>/dev/null || true
  if [[ -L "$outside" || ! -d "$outside" || $(stat -c %u "$outside") != 0 ]]; then
    echo "run.sh: $outside is not a directory of root's; remove it and run again" >&2
    exit 1
  fi
  chmod 755 "$outside"
  cluster=$outside/pg
fi

if [[ -f "$cluster/env" ]]; then
  scripts/pg-cluster.sh resume "$cluster"
  fresh=0
else
  rm -rf "$cluster"
  scripts/pg-cluster.sh start "$cluster"
  fresh=1
fi
trap '"$root/scripts/pg-cluster.sh" halt "$cluster" || true' EXIT
# shellcheck source=/dev/null
. "$cluster/env"

psql_as() {
  PGPASSWORD=$QUILLET_TEST_PGPASSWORD psql -q -v ON_ERROR_STOP=1 -h "$QUILLET_TEST_PGHOST" \
    -p "$QUILLET_TEST_PGPORT" -U "$QUILLET_TEST_PGUSER" "$@"
}

if ((fresh)); then
  psql_as -d postgres -c "CREATE DATABASE quillet"
  psql_as -d quillet <<'SQL'
CREATE TABLE "dgs_sites" ("site_id" text,"site_display_name" text,"site_type" text,"created_at" timestamptz,"updated_at" timestamptz,"lm_status" text,PRIMARY KEY ("site_id"));
INSERT INTO dgs_sites VALUES
  ('7f3c2a10-0001', 'Lab West', 'SITE', now() - interval '90 days', now() - interval '2 days', 'ONBOARDED'),
  ('7f3c2a10-0002', 'Lab East', 'SITE', now() - interval '80 days', now() - interval '1 day', 'ONBOARD_IN_PROGRESS'),
  ('7f3c2a10-0003', 'Frankfurt SDDC', 'SDDC', now() - interval '70 days', now() - interval '5 hours', 'ONBOARDED'),
  ('7f3c2a10-0004', 'Oregon SDDC', 'SDDC', now() - interval '60 days', NULL, 'ONBOARD_FAILED'),
  ('7f3c2a10-0005', 'Assembly line sensors', 'SENSORSITE', now() - interval '50 days', now() - interval '3 days', 'ONBOARDED'),
  ('7f3c2a10-0006', 'Warehouse sensors', 'SENSORSITE', now() - interval '40 days', now() - interval '1 hour', 'OFFBOARD_IN_PROGRESS'),
  ('7f3c2a10-0007', 'Old datacenter', 'SITE', now() - interval '400 days', now() - interval '30 days', 'OFFBOARDED'),
  ('7f3c2a10-0008', 'Tokyo SDDC', 'SDDC', now() - interval '20 days', now() - interval '20 days', 'OFFBOARD_FAILED'),
  ('7f3c2a10-0009', 'R&D lab', 'site', now() - interval '10 days', NULL, 'ONBOARDED'),
  ('7f3c2a10-0010', 'Branch office 12', 'SITE', now() - interval '9 days', now(), 'ONBOARDED'),
  ('7f3c2a10-0011', 'Cold storage sensors', 'SENSORSITE', now() - interval '8 days', NULL, NULL),
  ('7f3c2a10-0012', 'Staging SDDC', 'SDDC', now() - interval '7 days', now() - interval '7 days', 'ONBOARD_IN_PROGRESS');
SQL
fi

cat >"$state/config.yaml" <<YAML
logLevel: INFO
db:
  name: quillet
  host: $QUILLET_TEST_PGHOST
  port: "$QUILLET_TEST_PGPORT"
  user: $QUILLET_TEST_PGUSER
  password: "$QUILLET_TEST_PGPASSWORD"
server:
  port: $api_port
YAML

base=http://127.0.0.1:$api_port/api/v1/brivel/quillet
cat <<MSG
quillet: API on port $api_port, health on port 8080, demo database on 127.0.0.1:$QUILLET_TEST_PGPORT
  (cluster in $cluster, configuration in $state/config.yaml)
  curl -s '$base/sites?pretty'
  curl -s $base/sites/7f3c2a10-0003
  curl -s -X POST -H 'Content-Type: application/json' -d '{"search_value":"lab"}' $base/sites/search
Stop with Ctrl-C.
MSG

cd "$state"
"$binary" || true
