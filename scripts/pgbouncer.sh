#!/usr/bin/env bash
# A throwaway PgBouncer for tests, in front of a cluster that pg-cluster.sh made: listens on
# 127.0.0.1 only, on a free port, asks clients for the cluster's superuser password (SCRAM), and
# passes any database name through to the cluster over TCP.
#
#   pgbouncer.sh start DIR CLUSTER_DIR MODE POOL_SIZE
#       start it in DIR (absent or empty) in front of the cluster of CLUSTER_DIR, with
#       pool_mode MODE (session, transaction or statement) and at most POOL_SIZE server
#       connections per database; returns once a query through it has been answered
#   pgbouncer.sh stop DIR
#       stop it and remove DIR
#
# `start` writes DIR/env, assignments to export:
#   QUILLET_TEST_PGBOUNCER_PORT (its port on 127.0.0.1; user and password are the cluster's),
#   QUILLET_TEST_PGBOUNCER_DIR (DIR).
# The cluster's user is also an admin of the console (database "pgbouncer": SHOW POOLS).
#
# PgBouncer refuses to run as root, so as root it runs as the `postgres` user.
set -euo pipefail

usage="usage: pgbouncer.sh start DIR CLUSTER_DIR session|transaction|statement POOL_SIZE | stop DIR"
cmd=${1:?$usage}
dir=${2:?$usage}
pgbouncer=${PGBOUNCER:-/usr/sbin/pgbouncer}
psql=${PG_BINDIR:-/usr/lib/postgresql/15/bin}/psql
[[ -x "$psql" ]] || psql=$(command -v psql)

fail() {
  echo "pgbouncer.sh: $*" >&2
  exit 1
}

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# One value of an env file pg-cluster.sh wrote (read, not sourced: it is data).
env_value() {
  local line
  line=$(grep -m1 "^$2=" "$1") || fail "no $2 in $1"
  printf '%s\n' "${line#*=}"
}

# Whether process $1 is a live PgBouncer. Its parent may be an init that reaps late, so a
# zombie counts as gone.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ "$stat" == *"(pgbouncer) "[!Z]* ]]
}

# The pid in DIR's pidfile, if that process is still a PgBouncer.
running_pid() {
  local pid
  pid=$(cat "$dir/pgbouncer.pid" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] && alive "$pid" || return 1
  printf '%s\n' "$pid"
}

halt_bouncer() {
  local pid i
  pid=$(running_pid) || return 0
  # SIGTERM: immediate shutdown, without waiting for clients to finish.
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    alive "$pid" || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    alive "$pid" || return 0
    sleep 0.05
  done
}

# SELECT 1 through the bouncer, as the cluster's user.
answers() {
  PGPASSWORD=$password PGCONNECT_TIMEOUT=2 PGSSLMODE=disable \
    "$psql" -X -At -h 127.0.0.1 -p "$1" -U "$user" -d "$database" -c 'SELECT 1' 2>/dev/null
}

start() {
  local cluster=${1:?$usage} mode=${2:?$usage} size=${3:?$usage}
  [[ "$mode" =~ ^(session|transaction|statement)$ ]] ||
    fail "pool mode $mode is not one of session, transaction, statement"
  [[ "$size" =~ ^[1-9][0-9]{0,3}$ ]] || fail "pool size $size is not a number from 1 to 9999"
  cluster=$(realpath "$cluster")
  [[ -f "$cluster/env" ]] || fail "no cluster in $cluster"
  user=$(env_value "$cluster/env" QUILLET_TEST_PGUSER)
  password=$(env_value "$cluster/env" QUILLET_TEST_PGPASSWORD)
  database=$(env_value "$cluster/env" QUILLET_TEST_PGDATABASE)
  local server_port
  server_port=$(env_value "$cluster/env" QUILLET_TEST_PGPORT)
  # These end up in a config file: only plain values, so none can add a setting of its own.
  [[ "$user" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || fail "unexpected user name in $cluster/env"
  [[ "$server_port" =~ ^[0-9]+$ ]] || fail "unexpected port in $cluster/env"
  [[ "$password" =~ ^[A-Za-z0-9._~+/=-]+$ ]] || fail "unexpected password in $cluster/env"

  if [[ -e "$dir" && -n "$(ls -A "$dir")" ]]; then
    fail "$dir is not empty"
  fi
  mkdir -p "$dir"
  dir=$(realpath "$dir")
  [[ "$dir" =~ ^[A-Za-z0-9._/+-]+$ ]] || fail "$dir: use a path of letters, digits and ._/+- only"
  chmod 755 "$dir"

  (
    umask 077
    printf '"%s" "%s"\n' "$user" "$password" >"$dir/userlist.txt"
  )
  [[ $(id -u) -ne 0 ]] || chown postgres: "$dir" "$dir/userlist.txt"

  local port tries up deadline
  for ((tries = 0; tries < 10; tries++)); do
    port=$((20000 + RANDOM % 40000))
    [[ -z $(ss -Hltn "sport = :$port") ]] || continue
    cat >"$dir/pgbouncer.ini" <<EOF
[databases]
* = host=127.0.0.1 port=$server_port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/userlist.txt
admin_users = $user
stats_users = $user
pool_mode = $mode
default_pool_size = $size
max_db_connections = $size
max_client_conn = 2000
ignore_startup_parameters = extra_float_digits,options
; after the server restarts, log in again within a second, not the default 15
server_login_retry = 1
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
EOF
    rm -f "$dir/pgbouncer.log"
    # 2000 clients need more descriptors than the usual soft limit of 1024.
    # shellcheck disable=SC2016
    as_owner bash -c 'ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 4096 2>/dev/null || true
      exec "$1" -d -q "$2"' pgbouncer "$pgbouncer" "$dir/pgbouncer.ini"

    # The daemon reports a port it cannot bind only in its log, after the launcher returned 0.
    up=0
    deadline=$((SECONDS + 15))
    while ((SECONDS < deadline)); do
      if [[ $(answers "$port" || true) == 1 ]]; then
        up=1
        break
      fi
      if grep -q 'FATAL' "$dir/pgbouncer.log" 2>/dev/null; then
        break
      fi
      sleep 0.05
    done
    if ((up)); then
      cat >"$dir/env" <<EOF
QUILLET_TEST_PGBOUNCER_PORT=$port
QUILLET_TEST_PGBOUNCER_DIR=$dir
EOF
      chmod 644 "$dir/env"
      return 0
    fi
    halt_bouncer
    grep -q 'Address already in use' "$dir/pgbouncer.log" 2>/dev/null ||
      fail "PgBouncer did not answer; see $dir/pgbouncer.log"
  done
  fail "no free port for PgBouncer; see $dir/pgbouncer.log"
}

case "$cmd" in
  start) start "${@:3}" ;;
  stop)
    if [[ -d "$dir" ]]; then
      halt_bouncer
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
