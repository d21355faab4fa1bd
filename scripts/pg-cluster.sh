#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for tests: listens on 127.0.0.1 only, on a free port, asks
# every TCP client for a SCRAM password, and offers TLS with a certificate for "localhost" that
# a CA made here signed. The superuser may also stream WAL over TCP, so that streaming standbys
# of the cluster can be made.
#
#   pg-cluster.sh start DIR            create the cluster in DIR (absent or empty) and start it
#   pg-cluster.sh standby PRIMARY DIR  copy the running cluster of PRIMARY into DIR (absent or
#                                      empty) and start it as a hot standby streaming from it,
#                                      on a port of its own
#   pg-cluster.sh promote DIR          turn the standby in DIR into a primary; returns once it
#                                      accepts writes
#   pg-cluster.sh stop DIR             stop the server and remove DIR
#   pg-cluster.sh halt DIR             stop the server (fast shutdown), keep the cluster
#   pg-cluster.sh resume DIR           start a halted server again, on the same port
#
# `start` and `standby` write DIR/env, assignments to export:
#   QUILLET_TEST_PGHOST, QUILLET_TEST_PGPORT, QUILLET_TEST_PGUSER (a superuser),
#   QUILLET_TEST_PGPASSWORD, QUILLET_TEST_PGDATABASE,
#   QUILLET_TEST_PGSSLROOTCERT (the CA of the server certificate),
#   QUILLET_TEST_PGOTHERCA (a CA that signed nothing the server shows),
#   QUILLET_TEST_PGCLUSTER (DIR, for tests that halt and resume it).
# A standby has the primary's user, password and CAs; only its port and DIR differ.
# halt, resume and stop work alike on a primary and on a standby.
#
# The server refuses to run as root, so as root everything runs as the `postgres` user.
set -euo pipefail

usage="usage: pg-cluster.sh start|stop|halt|resume|promote DIR | standby PRIMARY_DIR DIR"
cmd=${1:?$usage}
if [[ "$cmd" == standby ]]; then
  primary=${2:?$usage}
  dir=${3:?$usage}
else
  dir=${2:?$usage}
fi
dir=$(realpath -m "$dir")

bindir=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
[[ -x "$bindir/pg_ctl" ]] || bindir=$(dirname "$(command -v pg_ctl)")

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    # From / : the caller's directory may be one that postgres cannot enter (DIR is absolute).
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

server_up() {
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
}

# One value of an env file this script wrote (read, not sourced: it is data).
env_value() {
  local line
  line=$(grep -m1 "^$2=" "$1") || {
    echo "pg-cluster.sh: no $2 in $1" >&2
    exit 1
  }
  printf '%s\n' "${line#*=}"
}

# Runs one query as the superuser over the cluster's socket (trusted) and prints the answer.
query() {
  local env=$dir/env
  "$bindir/psql" -X -At -h "$(env_value "$env" QUILLET_TEST_PGCLUSTER)" \
    -p "$(env_value "$env" QUILLET_TEST_PGPORT)" -U "$(env_value "$env" QUILLET_TEST_PGUSER)" \
    -d postgres -c "$1" 2>/dev/null
}

# Polls QUERY until it answers WANT; fails after about 30 s.
wait_for() {
  local i
  for ((i = 0; i < 300; i++)); do
    [[ $(query "$1" || true) == "$2" ]] && return 0
    sleep 0.1
  done
  echo "pg-cluster.sh: $1 did not answer $2 in $dir; see $dir/server.log" >&2
  exit 1
}

make_certs() {
  local c=$dir/certs name
  local ca_conf='[req]\ndistinguished_name=dn\n[dn]\n[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
  mkdir -p "$c"
  for name in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
      -subj "/CN=quillet test $name" -keyout "$c/$name.key" -out "$c/$name.crt" \
      -extensions v3 -config <(printf '%b' "$ca_conf") 2>/dev/null
  done
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=localhost" -keyout "$c/server.key" -out "$c/server.csr" \
    -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n') 2>/dev/null
  openssl x509 -req -in "$c/server.csr" -CA "$c/ca.crt" -CAkey "$c/ca.key" -CAcreateserial \
    -days 30 -out "$c/server.crt" \
    -extfile <(printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n') 2>/dev/null
  chmod 600 "$c"/*.key
  chmod 644 "$c"/*.crt
}

# DIR must be absent or empty; it becomes an absolute path readable by all (the socket is there).
new_dir() {
  if [[ -e "$dir" && -n "$(ls -A "$dir")" ]]; then
    echo "pg-cluster.sh: $dir is not empty" >&2
    exit 1
  fi
  mkdir -p "$dir"
  dir=$(realpath "$dir")
  chmod 755 "$dir"
}

# Writes postgresql.auto.conf for a free port, plus the lines in $1, and starts the server;
# prints the port. A port nothing listens on now may still be taken by another process first,
# so a failed start is retried on another.
start_on_free_port() {
  local extra=$1 port tries=0
  while :; do
    port=$((20000 + RANDOM % 40000))
    if [[ -z $(ss -Hltn "sport = :$port") ]]; then
      cat >"$dir/data/postgresql.auto.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
password_encryption = 'scram-sha-256'
ssl = on
ssl_cert_file = '$dir/certs/server.crt'
ssl_key_file = '$dir/certs/server.key'
$extra
EOF
      if server_up; then
        printf '%s\n' "$port"
        return 0
      fi
    fi
    tries=$((tries + 1))
    if ((tries >= 10)); then
      echo "pg-cluster.sh: the server did not start; see $dir/server.log" >&2
      exit 1
    fi
  done
}

write_env() {
  local port=$1 user=$2 password=$3
  cat >"$dir/env" <<EOF
QUILLET_TEST_PGHOST=127.0.0.1
QUILLET_TEST_PGPORT=$port
QUILLET_TEST_PGUSER=$user
QUILLET_TEST_PGPASSWORD=$password
QUILLET_TEST_PGDATABASE=postgres
QUILLET_TEST_PGSSLROOTCERT=$dir/certs/ca.crt
QUILLET_TEST_PGOTHERCA=$dir/certs/other-ca.crt
QUILLET_TEST_PGCLUSTER=$dir
EOF
  chmod 644 "$dir/env"
}

create() {
  new_dir
  make_certs

  local user=quillet_test password port
  password=$(openssl rand -hex 16)
  printf '%s\n' "$password" >"$dir/pwfile"
  [[ $(id -u) -ne 0 ]] || chown -R postgres: "$dir"
  as_owner "$bindir/initdb" -D "$dir/data" -U "$user" --pwfile="$dir/pwfile" -E UTF8 \
    --locale=C --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$dir/initdb.log"
  rm -f "$dir/pwfile"
  printf '%s\n' 'local all all trust' 'host all all 127.0.0.1/32 scram-sha-256' \
    'host replication all 127.0.0.1/32 scram-sha-256' >"$dir/data/pg_hba.conf"

  # wal_level replica and 10 WAL senders are the defaults of 15; keeping some WAL lets a
  # standby that was halted for a while catch up again without a replication slot.
  port=$(start_on_free_port "wal_level = replica
max_wal_senders = 10
wal_keep_size = '128MB'")
  write_env "$port" "$user" "$password"
}

make_standby() {
  primary=$(realpath "$primary")
  local penv=$primary/env user password pport port conninfo
  [[ -f "$penv" ]] || {
    echo "pg-cluster.sh: no cluster in $primary" >&2
    exit 1
  }
  user=$(env_value "$penv" QUILLET_TEST_PGUSER)
  password=$(env_value "$penv" QUILLET_TEST_PGPASSWORD)
  pport=$(env_value "$penv" QUILLET_TEST_PGPORT)

  new_dir
  cp -R "$primary/certs" "$dir/certs"
  chmod 600 "$dir"/certs/*.key
  [[ $(id -u) -ne 0 ]] || chown -R postgres: "$dir"
  # The password travels in the environment of this one command, never on a command line;
  # -R records it in primary_conninfo (in the data directory, readable by its owner only).
  PGPASSWORD=$password as_owner "$bindir/pg_basebackup" -D "$dir/data" -h 127.0.0.1 \
    -p "$pport" -U "$user" -w -R -X stream -c fast --no-sync >"$dir/basebackup.log" 2>&1 || {
    echo "pg-cluster.sh: pg_basebackup failed; see $dir/basebackup.log" >&2
    exit 1
  }

  # The copied postgresql.auto.conf names the primary's port, socket and certificates: keep
  # only the line -R added and write the rest anew.
  conninfo=$(grep '^primary_conninfo' "$dir/data/postgresql.auto.conf")
  # After the primary restarts, reconnect within a fraction of a second, not the default 5 s.
  port=$(start_on_free_port "hot_standby = on
wal_retrieve_retry_interval = '500ms'
$conninfo")
  write_env "$port" "$user" "$password"
  wait_for 'SELECT pg_is_in_recovery()' t
}

case "$cmd" in
  start) create ;;
  standby) make_standby ;;
  promote)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -w -t 60 promote >/dev/null
    wait_for 'SELECT pg_is_in_recovery()' f
    ;;
  stop)
    if [[ -d "$dir/data" ]]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  halt) as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null ;;
  resume) server_up ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
