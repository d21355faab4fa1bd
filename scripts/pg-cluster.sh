#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for tests: listens on 127.0.0.1 only, on a free port, asks
# every TCP client for a SCRAM password, and offers TLS with a certificate for "localhost" that
# a CA made here signed.
#
#   pg-cluster.sh start DIR    create the cluster in DIR (absent or empty) and start it
#   pg-cluster.sh stop DIR     stop the server and remove DIR
#   pg-cluster.sh halt DIR     stop the server (fast shutdown), keep the cluster
#   pg-cluster.sh resume DIR   start a halted server again, on the same port
#
# `start` writes DIR/env, assignments to export:
#   QUILLET_TEST_PGHOST, QUILLET_TEST_PGPORT, QUILLET_TEST_PGUSER (a superuser),
#   QUILLET_TEST_PGPASSWORD, QUILLET_TEST_PGDATABASE,
#   QUILLET_TEST_PGSSLROOTCERT (the CA of the server certificate),
#   QUILLET_TEST_PGOTHERCA (a CA that signed nothing the server shows),
#   QUILLET_TEST_PGCLUSTER (DIR, for tests that halt and resume it).
#
# The server refuses to run as root, so as root everything runs as the `postgres` user.
set -euo pipefail

usage="usage: pg-cluster.sh start|stop|halt|resume DIR"
cmd=${1:?$usage}
dir=${2:?$usage}

bindir=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
[[ -x "$bindir/pg_ctl" ]] || bindir=$(dirname "$(command -v pg_ctl)")

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

server_up() {
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
}

make_certs() {
  local c=$dir/certs name
  local ca_conf='[req]\ndistinguished_name=dn\n[dn]\n[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
  mkdir -p "$c"
  for name in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
      -subj "/CN=quillet test $name" -keyout "$c/$name.key" -out "$c/$name.crt" \
      -extensions v3 -config <(printf "$ca_conf") 2>/dev/null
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

create() {
  if [[ -e "$dir" && -n "$(ls -A "$dir")" ]]; then
    echo "pg-cluster.sh: $dir is not empty" >&2
    exit 1
  fi
  mkdir -p "$dir"
  dir=$(realpath "$dir")
  chmod 755 "$dir"
  make_certs

  local user=quillet_test password port tries=0
  password=$(openssl rand -hex 16)
  printf '%s\n' "$password" >"$dir/pwfile"
  [[ $(id -u) -ne 0 ]] || chown -R postgres: "$dir"
  as_owner "$bindir/initdb" -D "$dir/data" -U "$user" --pwfile="$dir/pwfile" -E UTF8 \
    --locale=C --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$dir/initdb.log"
  rm -f "$dir/pwfile"
  printf 'local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n' >"$dir/data/pg_hba.conf"

  # A port that nothing listens on now; another process may still take it first, so retry.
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
EOF
      if server_up; then
        break
      fi
    fi
    tries=$((tries + 1))
    if ((tries >= 10)); then
      echo "pg-cluster.sh: the server did not start; see $dir/server.log" >&2
      exit 1
    fi
  done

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

case "$cmd" in
  start) create ;;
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
