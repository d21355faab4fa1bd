#!/usr/bin/env bash
# The load benchmark behind `make bench` (bench/README.md): a throwaway PostgreSQL cluster seeded
# with realistic sites, the Release binary in front of it, wrk (HTTP/1.1) and h2load (HTTP/2 over
# TLS) against the service, and pgbench running the service's own statements as the ceiling, in
# alternating rounds; pgbench pipelining GET by id as a second ceiling; the database's own CPU per
# request; the name search with and without its trigram index; the memory of list answers. Then
# docs/benchmarks.md with its chart.
#
#   bench/run.sh BUILD_DIR      BUILD_DIR: a Release build with -DQUILLET_BENCH=ON
#
# Knobs (environment): BENCH_QUICK=1 (a smoke run: 1 round of 1 s), BENCH_DURATION (seconds per
# run), BENCH_ROUNDS, BENCH_CONNS ("1 16 64 256"), BENCH_N (10000), BENCH_ROWS_N ("100 10000
# 100000"), BENCH_ROWS_CONNS (4), BENCH_SEARCH (lab), BENCH_H2_STREAMS (16), BENCH_DB_MAXCONNS
# (db.maxConns; unset: the service's default), BENCH_OUT (raw results; BUILD_DIR/bench-results),
# BENCH_DOC (docs/benchmarks.md), BENCH_SERVICE_STDOUT (where the service's access lines go;
# unset: a file in memory, from which the requests it served are counted), BENCH_SKIP_MICRO=1,
# BENCH_SKIP_H2=1, BENCH_POOL_SWEEP ("4 8 16 32": db.maxConns values tried on GET by id at
# BENCH_POOL_SWEEP_CONNS (64) connections; empty skips it), BENCH_PIPELINE_DEPTH (db.pipelineDepth
# and the statements per pipeline of the pipelined ceiling; unset: the service's default, read
# from common/pg/pool.h), BENCH_INDEX_N ("10000 100000": sizes searched with and without
# db.searchIndex; empty skips it), BENCH_INDEX_CONNS (16), BENCH_ANSWER_MEMORY (server.answerMemory
# in MiB; unset: the service's default), BENCH_MEM_CONNS (64), BENCH_NONREADERS (400),
# BENCH_NONREADER_SECONDS (10), BENCH_NONREADER_RCVBUF (their SO_RCVBUF; unset: the system's),
# BENCH_RSS_AFTER (seconds of RSS samples after the list load, 10).
set -Eeuo pipefail

usage="usage: bench/run.sh BUILD_DIR"
build=$(realpath "${1:?$usage}")
cd "$(dirname "$0")/.."
root=$PWD
log_tag=bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

micro=$build/bench/quillet_microbench
pgbench=$pgbin/pgbench
[[ -x "$pgbench" ]] || pgbench=$(command -v pgbench || echo "$pgbench")

quick=${BENCH_QUICK:-0}
if [[ $quick == 1 ]]; then
  duration=${BENCH_DURATION:-1}
  rounds=${BENCH_ROUNDS:-1}
else
  duration=${BENCH_DURATION:-5}
  rounds=${BENCH_ROUNDS:-3}
fi
read -ra conns <<<"${BENCH_CONNS:-1 16 64 256}"
n_main=${BENCH_N:-10000}
read -ra rows_n <<<"${BENCH_ROWS_N:-100 10000 100000}"
rows_conns=${BENCH_ROWS_CONNS:-4}
search=${BENCH_SEARCH:-lab}
h2_streams=${BENCH_H2_STREAMS:-16}
db_max_conns=${BENCH_DB_MAXCONNS:-}
read -ra pool_sweep <<<"${BENCH_POOL_SWEEP-4 8 16 32}"
pool_sweep_c=${BENCH_POOL_SWEEP_CONNS:-64}
# The pipelined ceiling sends as many statements at once as the service may put on one connection.
pipeline_depth_set=${BENCH_PIPELINE_DEPTH:-}
pipeline_depth=${pipeline_depth_set:-$(awk '/kDefaultPipelineDepth = / {gsub(/;/, ""); print $NF}' \
  "$root/common/pg/pool.h")}
read -ra index_n <<<"${BENCH_INDEX_N-10000 100000}"
read -ra index_conns <<<"${BENCH_INDEX_CONNS:-16}"
answer_memory=${BENCH_ANSWER_MEMORY:-}
mem_conns=${BENCH_MEM_CONNS:-64}
nonreaders=${BENCH_NONREADERS:-400}
nonreader_rcvbuf=${BENCH_NONREADER_RCVBUF:-}
rss_after=${BENCH_RSS_AFTER:-10}
if [[ $quick == 1 ]]; then
  nonreader_secs=${BENCH_NONREADER_SECONDS:-2}
else
  nonreader_secs=${BENCH_NONREADER_SECONDS:-10}
fi
out=${BENCH_OUT:-$build/bench-results}
doc=${BENCH_DOC:-$root/docs/benchmarks.md}
service_stdout=${BENCH_SERVICE_STDOUT:-}
skip_micro=${BENCH_SKIP_MICRO:-0}
skip_h2=${BENCH_SKIP_H2:-0}
endpoints=(by_id search all)
max_c=0
for c in "${conns[@]}"; do
  if ((c > max_c)); then max_c=$c; fi
done

# --- checks -----------------------------------------------------------------------------------

[[ -x "$binary" ]] || die "no service binary at $binary (build the Release binary first: make bench)"
[[ $skip_micro == 1 || -x "$micro" ]] ||
  die "no micro-benchmarks at $micro (configure the build with -DQUILLET_BENCH=ON)"
for tool in wrk h2load psql gnuplot curl ss openssl awk sort python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done
[[ -x "$pgbench" ]] || die "pgbench is missing (scripts/install-deps.sh installs it)"
[[ $search =~ ^[A-Za-z0-9\ ]+$ ]] || die "BENCH_SEARCH must be letters, digits and blanks"
[[ -n "$pipeline_depth" ]] ||
  die "no kDefaultPipelineDepth in common/pg/pool.h; set BENCH_PIPELINE_DEPTH"
positive "$duration" "$rounds" "$n_main" "$rows_conns" "$h2_streams" "${conns[@]}" "${rows_n[@]}" \
  "${pool_sweep[@]}" "$pool_sweep_c" "$pipeline_depth" "${index_n[@]}" "${index_conns[@]}" \
  "$mem_conns" "$nonreaders" "$nonreader_secs" "$rss_after"
[[ -z "$db_max_conns" || $db_max_conns =~ ^[1-9][0-9]*$ ]] || die "BENCH_DB_MAXCONNS: not a number"
[[ -z "$answer_memory" || $answer_memory =~ ^[1-9][0-9]*$ ]] || die "BENCH_ANSWER_MEMORY: not a number"
[[ -z "$nonreader_rcvbuf" || $nonreader_rcvbuf =~ ^[1-9][0-9]*$ ]] ||
  die "BENCH_NONREADER_RCVBUF: not a number"

results_dir "$out" .bench-results BENCH_OUT
mkdir -p "$(dirname "$doc")"
scratch quillet-bench

# --- meta -------------------------------------------------------------------------------------

# Per round: HTTP/1.1, ceiling and HTTP/2 of each endpoint and count, the pipelined ceiling, the
# list by size, the scraper pair, and the search with and without its index (service, ceiling).
runs_per_round=$((${#endpoints[@]} * ${#conns[@]} * 3 + ${#conns[@]} + ${#rows_n[@]} * 2 + 2 +
  ${#index_n[@]} * ${#index_conns[@]} * 4))
memory_secs=$((duration + rss_after + 2 * nonreader_secs + 30))
estimate=$(((rounds * runs_per_round * (duration + 2) + ${#pool_sweep[@]} * 2 * (duration + 4) +
  memory_secs + 60) / 60))
log "about $estimate minutes of load; results in $out"

{
  meta_head
  q conns "${conns[*]}"
  q n_main "$n_main"
  q rows_n "${rows_n[*]}"
  q rows_conns "$rows_conns"
  q search "$search"
  q h2_streams "$h2_streams"
  q db_max_conns "${db_max_conns:-the service default}"
  q pool_sweep "${pool_sweep[*]}"
  q pool_sweep_c "$pool_sweep_c"
  q pipeline_depth "$pipeline_depth"
  q pipeline_depth_set "$pipeline_depth_set"
  q index_n "${index_n[*]}"
  q index_conns "${index_conns[*]}"
  q answer_memory "${answer_memory:-the service default}"
  q mem_conns "$mem_conns"
  q nonreaders "$nonreaders"
  q nonreader_secs "$nonreader_secs"
  q nonreader_rcvbuf "${nonreader_rcvbuf:-the system default}"
  q rss_after "$rss_after"
  q service_stdout "${service_stdout:-a file in memory}"
  meta_cpu
  q memory "$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  meta_system
  cxx=$(awk -F= '/^CMAKE_CXX_COMPILER:/ {print $2}' "$build/CMakeCache.txt" 2>/dev/null || true)
  q compiler "$("${cxx:-c++}" --version 2>/dev/null | head -1)"
  q build_type "$(build_type)"
  q postgres "$(postgres_version)"
  q pgbench_version "$("$pgbench" --version)"
  q wrk_version "$(wrk_version)"
  q h2load_version "$(h2load --version | head -1)"
  q benchmark_version "$(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null || echo unknown)"
  q load_start "$(loadavg)"
} >"$out/meta.env"

# --- micro-benchmarks (first, while nothing else of ours runs) ---------------------------------

if [[ $skip_micro != 1 ]]; then
  log "micro-benchmarks"
  micro_args=(--benchmark_out="$out/micro.csv" --benchmark_out_format=csv)
  if [[ $quick == 1 ]]; then
    micro_args+=(--benchmark_min_time=0.02)
  else
    micro_args+=(--benchmark_min_time=0.2 --benchmark_repetitions=3
      --benchmark_report_aggregates_only=true)
  fi
  "$micro" "${micro_args[@]}" >"$out/micro.txt" 2>&1 || die "micro-benchmarks failed: $out/micro.txt"
fi

# --- database -----------------------------------------------------------------------------------

start_cluster

# The largest pgbench run plus the pools of both service instances must fit.
max_client=$((max_c > rows_conns ? max_c : rows_conns))
pool=${db_max_conns:-16}
for m in "${pool_sweep[@]}"; do
  if ((m > pool)); then pool=$m; fi
done
psql_at -d postgres -c "ALTER SYSTEM SET max_connections = $((max_client + 3 * pool + 20))"

# pgbench opens all its connections on the clock of -T before it starts counting, and a SCRAM
# exchange per connection makes that take seconds for 256 clients on two cores. So pgbench signs
# in as a role of its own with an MD5 password, cheap to check; its statements are the same.
ceiling_password=$(openssl rand -hex 16)
psql_at -d postgres -c "SET password_encryption = 'md5'" \
  -c "CREATE ROLE bench_ceiling LOGIN PASSWORD '$ceiling_password'"
hba=$tmp/pg/data/pg_hba.conf
{
  echo "host all bench_ceiling 127.0.0.1/32 md5"
  cat "$hba"
} >"$tmp/pg_hba.conf"
cat "$tmp/pg_hba.conf" >"$hba"
ceiling_env=(PGHOST="$QUILLET_TEST_PGHOST" PGPORT="$QUILLET_TEST_PGPORT" PGUSER=bench_ceiling
  PGPASSWORD="$ceiling_password" PGSSLMODE=disable)
"$root/scripts/pg-cluster.sh" halt "$tmp/pg"
"$root/scripts/pg-cluster.sh" resume "$tmp/pg"
# The server's CPU is that of the postmaster and its children (lib.sh: pg_ticks).
postmaster_pid=$(head -1 "$tmp/pg/data/postmaster.pid")

declare -A seeded matches
for n in "$n_main" "${rows_n[@]}" "${index_n[@]}"; do
  [[ -n "${seeded[$n]:-}" ]] && continue
  seed "$n"
  psql_at -d "bench_$n" -c 'GRANT SELECT ON dgs_sites TO bench_ceiling'
  matches[$n]=$(echo "SELECT count(*) FROM dgs_sites WHERE site_display_name ILIKE :'pat'" |
    psql_at -At -d "bench_$n" -v pat="%${search,,}%")
  seeded[$n]=1
done
# The search with its index runs on a copy of each table: the service makes the index when it
# starts, and it stays, so the database without it is never touched by an instance with the key.
for n in "${index_n[@]}"; do
  psql_at -d postgres -c "CREATE DATABASE bench_${n}_idx TEMPLATE bench_$n"
done
{
  echo "search_matches=${matches[$n_main]}"
  for n in "${index_n[@]}"; do q "search_matches_$n" "${matches[$n]}"; done
} >>"$out/meta.env"

# The ceiling runs the service's statements exactly: they are read from its source.
statement() {
  awk -v name="$1" '
    $0 ~ "string_view " name " =" { on = 1 }
    on {
      line = $0
      while (match(line, /"([^"\\]|\\.)*"/)) {
        text = text substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
      }
      if ($0 ~ /;[ \t]*$/) exit
    }
    END { gsub(/\\"/, "\"", text); print text }' "$root/internal/repository/repository.cpp"
}
sql_all=$(statement kAllSites)
sql_by_id=$(statement kSiteById)
sql_search=$(statement kSitesByName)
[[ $sql_all == *dgs_sites* && $sql_by_id == *"\$1"* && $sql_search == *"\$1"* ]] ||
  die "could not read the service's statements from internal/repository/repository.cpp"
mkdir -p "$out/pgbench"
cat >"$out/pgbench/by_id.sql" <<EOF
\\set i random(0, :n - 1)
\\set id 1000000000000 + mod(:i * 2654435761, 1000000000000)
${sql_by_id//\$1/:id};
EOF
# The same statement D times in one pipeline, each with an id of its own; pgbench sends a pipeline
# only over the extended protocol (-M prepared here too).
{
  for ((k = 1; k <= pipeline_depth; k++)); do
    printf '\\set i%d random(0, :n - 1)\n' "$k"
    printf '\\set id%d 1000000000000 + mod(:i%d * 2654435761, 1000000000000)\n' "$k" "$k"
  done
  printf '%s\n' '\startpipeline'
  for ((k = 1; k <= pipeline_depth; k++)); do
    printf '%s;\n' "${sql_by_id//\$1/:id$k}"
  done
  printf '%s\n' '\endpipeline'
} >"$out/pgbench/by_id_pipeline.sql"
printf '%s;\n' "${sql_search//\$1/:pattern}" >"$out/pgbench/search.sql"
printf '%s;\n' "$sql_all" >"$out/pgbench/all.sql"
{
  echo "-- by id"
  echo "$sql_by_id"
  echo "-- search"
  echo "$sql_search"
  echo "-- all"
  echo "$sql_all"
} >"$out/statements.sql"

# --- the service ----------------------------------------------------------------------------------

tls=$tmp/tls
mkdir -m 700 "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=quillet bench CA" -keyout "$tls/ca.key" -out "$tls/ca.crt" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -out "$tls/server.crt" \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n') \
  2>/dev/null
chmod 600 "$tls"/*.key

# start_service NAME N TLS [DB [SEARCH_INDEX]]: the service on the database of N sites (bench_N
# unless DB names a copy), plain or TLS, with db.searchIndex when SEARCH_INDEX is 1; sets svc_pid,
# svc_port and svc_url. The first start keeps stdout to show why it failed; the measured
# instance writes its access lines to a file of its own in memory (or BENCH_SERVICE_STDOUT).
start_service() {
  local name=$1 n=$2 with_tls=$3 db=${4:-bench_$2} search_index=${5:-0} dir=$tmp/svc-$1
  local scheme=http
  # Its configuration holds the database password.
  mkdir -p "$dir"
  chmod 700 "$dir"
  svc_port=$(free_port)
  {
    echo "logLevel: INFO"
    echo "db:"
    echo "  name: $db"
    echo "  host: $QUILLET_TEST_PGHOST"
    echo "  port: \"$QUILLET_TEST_PGPORT\""
    echo "  user: $QUILLET_TEST_PGUSER"
    echo "  password: \"$QUILLET_TEST_PGPASSWORD\""
    [[ -z "$db_max_conns" ]] || echo "  maxConns: $db_max_conns"
    [[ -z "$pipeline_depth_set" ]] || echo "  pipelineDepth: $pipeline_depth_set"
    ((!search_index)) || echo "  searchIndex: true"
    echo "server:"
    echo "  port: $svc_port"
    [[ -z "$answer_memory" ]] || echo "  answerMemory: $answer_memory"
    if ((with_tls)); then
      echo "ssl:"
      echo "  enabled: true"
      echo "  crtPath: $tls/server.crt"
      echo "  keyPath: $tls/server.key"
      echo "  caCrtPath: $tls/ca.crt"
      scheme=https
    fi
  } >"$dir/config.yaml"
  svc_url=$scheme://127.0.0.1:$svc_port
  local probe
  probe="$svc_url$base_path/sites/$(head -1 "$out/ids_$n.txt")"
  if ! launch "$dir" "$dir/startup.log" "$probe" "$tls/ca.crt"; then
    return 1
  fi
  stop_pid "$svc_pid"
  local stdout=${service_stdout:-$access_dir/access-$name.log}
  if ! launch "$dir" "$stdout" "$probe" "$tls/ca.crt"; then
    return 1
  fi
  access_of[$svc_pid]=$stdout
}
declare -A access_of

# The reason a start failed: the service's last line.
start_failure() {
  tail -n 3 "$tmp/svc-$1/startup.log" "$tmp/svc-$1/stderr.log" 2>/dev/null | grep -v '^==>' |
    grep -v '^$' | tail -n 1
}

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# Starts a new high-water mark, so that each run reports its own peak.
reset_hwm() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }

# Prints "p50 p99" of the numbers in column COL of the files given.
percentiles() {
  local col=$1
  shift
  awk -v c="$col" '{print $c}' "$@" | sort -n | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "nan nan"; exit }
      i50 = int(NR * 0.50 + 0.999999); i99 = int(NR * 0.99 + 0.999999)
      print v[i50], v[i99]
    }'
}

# One line per run (record): requests are those the load generator saw answered, served those
# the service answered; db_cpu_us_per_req is the database server's CPU over the same requests
# (over the statements for the pipelined ceiling).
results=$out/results.tsv
printf 'kind\tseries\tendpoint\tn\tconns\tround\trps\tp50_us\tp99_us\terrors\trequests\tserved\tcpu_us_per_req\tpeak_rss_kib\tdb_cpu_us_per_req\n' >"$results"

# The measuring window of one run on service PID: begin_window PID, the load, end_window PID.
# end_window sets win_cpu (CPU µs per request), win_db (the database server's), win_served (the
# requests that the service answered, counted from its access lines; "nan" when they go
# elsewhere) and win_hwm. The pool's connections are open before the window, so the server's
# CPU in it is that of the statements.
begin_window() {
  wait_idle "$1"
  if [[ ${access_of[$1]} != /dev/null ]]; then : >"${access_of[$1]}"; fi
  reset_hwm "$1"
  win_ticks=$(proc_ticks "$1")
  win_db_ticks=$(pg_ticks)
}
end_window() {
  local pid=$1 client_requests=$2 served
  alive "$pid"
  wait_idle "$pid"
  win_ticks=$(($(proc_ticks "$pid") - win_ticks))
  win_db_ticks=$(($(pg_ticks) - win_db_ticks))
  win_served=nan
  served=$client_requests
  if [[ -f ${access_of[$pid]} ]]; then
    win_served=$(grep -c '^{' "${access_of[$pid]}" || true)
    served=$win_served
  fi
  win_cpu=$(per_request "$win_ticks" "$served")
  win_db=$(per_request "$win_db_ticks" "$served")
  win_hwm=$(hwm_kib "$pid")
}

endpoint_url() {
  case $1 in
    by_id) echo "$2" ;;
    search) echo "$2$base_path/sites/search" ;;
    all) echo "$2$base_path/sites" ;;
  esac
}

search_body="{\"search_value\":\"$search\"}"

# wrk_run ENDPOINT CONNS SECONDS N URL LOG
wrk_run() {
  local ep=$1 c=$2 secs=$3 n=$4 url=$5 logf=$6 t=$(($2 < 2 ? $2 : 2))
  local args=(-t "$t" -c "$c" -d "${secs}s" --timeout 30s)
  case $ep in
    by_id) wrk_by_id "$c" "$secs" "$n" "$url" 30 ;;
    search)
      BENCH_METHOD=POST BENCH_BODY=$search_body wrk "${args[@]}" -s "$root/bench/wrk/static.lua" \
        "$(endpoint_url search "$url")"
      ;;
    all) wrk "${args[@]}" -s "$root/bench/wrk/static.lua" "$(endpoint_url all "$url")" ;;
  esac >"$logf" 2>&1 || die "wrk failed: $(tail -n 3 "$logf")"
}

# measure_h1 SERIES ENDPOINT N CONNS ROUND PID URL SECONDS: after_load names a function to call
# the moment the load ends, when set.
after_load=""
measure_h1() {
  local series=$1 ep=$2 n=$3 c=$4 round=$5 pid=$6 url=$7 secs=$8
  local logf=$out/runs/h1-$series-$ep-$n-$c-$round.txt
  begin_window "$pid"
  wrk_run "$ep" "$c" "$secs" "$n" "$url" "$logf"
  if [[ -n "$after_load" ]]; then "$after_load"; fi
  wrk_result "$logf"
  if ((wrk_requests == 0)); then
    wrk_p50=nan
    wrk_p99=nan
  fi
  end_window "$pid" "$wrk_requests"
  record h1 "$series" "$ep" "$n" "$c" "$round" "$wrk_rps" "$wrk_p50" "$wrk_p99" "$wrk_errors" \
    "$wrk_requests" "$win_served" "$win_cpu" "$win_hwm" "$win_db"
}

# h2load_run ENDPOINT CONNS SECONDS N URL LOG REQLOG: CONNS concurrent streams, at most
# BENCH_H2_STREAMS on each connection.
h2load_run() {
  local ep=$1 c=$2 secs=$3 n=$4 url=$5 logf=$6 reqlog=$7
  local clients=$(((c + h2_streams - 1) / h2_streams))
  local streams=$(((c + clients - 1) / clients))
  local args=(-D "$secs" -c "$clients" -m "$streams" -t $((clients < 2 ? clients : 2))
    --log-file="$reqlog")
  case $ep in
    by_id)
      [[ -f "$out/uris_$n.txt" ]] ||
        shuf "$out/ids_$n.txt" | sed "s|^|$url$base_path/sites/|" >"$out/uris_$n.txt"
      h2load "${args[@]}" -i "$out/uris_$n.txt"
      ;;
    search)
      printf '%s' "$search_body" >"$out/search_body.json"
      h2load "${args[@]}" -d "$out/search_body.json" -H 'content-type: application/json' \
        "$(endpoint_url search "$url")"
      ;;
    all) h2load "${args[@]}" "$(endpoint_url all "$url")" ;;
  esac >"$logf" 2>&1 || die "h2load failed: $(tail -n 3 "$logf")"
}

# measure_h2 ENDPOINT N CONNS ROUND PID URL
measure_h2() {
  local ep=$1 n=$2 c=$3 round=$4 pid=$5 url=$6
  local logf=$out/runs/h2-$ep-$n-$c-$round.txt reqlog=$tmp/h2-requests.log
  begin_window "$pid"
  h2load_run "$ep" "$c" "$duration" "$n" "$url" "$logf" "$reqlog"
  # "failed" counts transport errors and answers other than 2xx/3xx alike.
  local rps done_ failed p50 p99
  rps=$(awk '/^finished in/ {print $4}' "$logf")
  done_=$(awk '/^requests:/ {print $6}' "$logf")
  failed=$(awk '/^requests:/ {print $10}' "$logf")
  [[ -n "$rps" && -n "$done_" ]] || die "no result from h2load: $logf"
  read -r p50 p99 < <(percentiles 3 "$reqlog")
  rm -f "$reqlog"
  end_window "$pid" "$done_"
  record h2 main "$ep" "$n" "$c" "$round" "$rps" "$p50" "$p99" "$failed" "$done_" \
    "$win_served" "$win_cpu" "$win_hwm" "$win_db"
}

# measure_ceiling SERIES ENDPOINT N CONNS ROUND SECONDS [DB]: pgbench with the service's statement
# for ENDPOINT on bench_N (or DB); SERIES pipeline sends pipeline_depth GET-by-id statements per
# transaction and records statements, not transactions.
measure_ceiling() {
  local series=$1 ep=$2 n=$3 c=$4 round=$5 secs=$6 db=${7:-bench_$3}
  local logf=$out/runs/pg-$series-$ep-$n-$c-$round.txt logs=$tmp/pgbench-logs
  local script=$out/pgbench/$ep.sql per_tx=1
  if [[ $series == pipeline ]]; then
    script=$out/pgbench/by_id_pipeline.sql
    per_tx=$pipeline_depth
  fi
  rm -rf "$logs"
  mkdir -p "$logs"
  # pgbench counts its clients' connection set-up in -T but not in its rate, so it gets that
  # time on top.
  local grace=$(((c + 99) / 100))
  local ticks t0_us i bench_pid up=0
  ticks=$(pg_ticks)
  t0_us=$(date +%s%6N)
  env "${ceiling_env[@]}" "$pgbench" -n -M prepared -c "$c" -j $((c < 2 ? c : 2)) \
    -T $((secs + grace)) -f "$script" -D n="$n" -D pattern="%${search,,}%" \
    -l --log-prefix="$logs/tx" "$db" >"$logf" 2>&1 &
  bench_pid=$!
  pids+=("$bench_pid")
  # Nor does the server's CPU count their set-up (a backend started and a password checked per
  # client, which the service's open pool does not pay): it is read again once every client's
  # backend is up, and only the transactions that end after that count. pgbench starts its
  # clients together once all are connected.
  for ((i = 0; i < 3000; i++)); do
    if (($(pg_backends bench_ceiling) >= c)); then
      # The transactions that end while the server's CPU is read count from the middle of it.
      t0_us=$(date +%s%6N)
      ticks=$(pg_ticks)
      t0_us=$(((t0_us + $(date +%s%6N)) / 2))
      up=1
      break
    fi
    kill -0 "$bench_pid" 2>/dev/null || break
    sleep 0.01
  done
  ((up)) || log "pgbench's $c connections were not seen up: their set-up counts in the database CPU"
  local rc=0
  wait "$bench_pid" || rc=$?
  forget_pid "$bench_pid"
  ((rc == 0)) || die "pgbench failed: $(tail -n 3 "$logf")"
  # Its backends end after it: their last CPU counts once the postmaster has reaped them.
  wait_pg_gone bench_ceiling
  ticks=$(($(pg_ticks) - ticks))
  local tps failed requests p50 p99 counted db_cpu
  tps=$(awk '/^tps = / {printf "%.1f", $3}' "$logf")
  failed=$(awk '/^number of failed transactions:/ {print $5}' "$logf")
  requests=$(awk '/^number of transactions actually processed:/ {print $6}' "$logf")
  local connect_ms
  connect_ms=$(awk '/^initial connection time = / {printf "%d", $5}' "$logf")
  if ((${connect_ms:-0} > grace * 1000)); then
    log "pgbench took ${connect_ms} ms to connect: its run was shorter than ${secs} s"
  fi
  # No rate at all: not one transaction ended within the time (a run too short for its load).
  if [[ -z "$tps" ]]; then
    grep -q '^number of transactions actually processed: 0' "$logf" ||
      die "no result from pgbench: $logf"
    tps=0
    log "pgbench completed no transaction in ${secs} s ($ep at $c clients)"
  fi
  read -r p50 p99 < <(percentiles 3 "$logs"/tx.*)
  # A log line is one transaction: client, number, latency (µs), script, and its end (s, µs).
  counted=$(awk -v t0="$t0_us" '$5 * 1000000 + $6 >= t0 { k++ } END { print k + 0 }' "$logs"/tx.*)
  db_cpu=$(per_request "$ticks" $((counted * per_tx)))
  tps=$(awk -v t="$tps" -v d="$per_tx" 'BEGIN { printf "%.1f", t * d }')
  record ceiling "$series" "$ep" "$n" "$c" "$round" "$tps" "$p50" "$p99" "${failed:-0}" \
    $((${requests:-0} * per_tx)) nan nan nan "$db_cpu"
}

mkdir -p "$out/runs"

log "starting the service (HTTP/1.1) on $n_main sites"
start_service h1 "$n_main" 0 || die "the service did not start: $(start_failure h1)"
h1_pid=$svc_pid
h1_url=$svc_url

h2_note=""
h2_pid=""
if [[ $skip_h2 == 1 ]]; then
  h2_note="skipped on request (BENCH_SKIP_H2=1)"
elif start_service h2 "$n_main" 1; then
  if [[ $(curl -s -o /dev/null -w '%{http_version}' --http2 --cacert "$tls/ca.crt" \
    "$svc_url$base_path/sites/$(head -1 "$out/ids_$n_main.txt")") == 2 ]]; then
    h2_pid=$svc_pid
    h2_url=$svc_url
  else
    h2_note="the service serves HTTPS but did not agree on HTTP/2 by ALPN"
    stop_pid "$svc_pid"
  fi
else
  h2_note="the service did not start with ssl.enabled: $(start_failure h2)"
fi
[[ -z "$h2_note" ]] || log "HTTP/2 over TLS skipped: $h2_note"
echo "h2_note=$(printf '%q' "$h2_note")" >>"$out/meta.env"

# Opens the pools' connections and prepares the statements before anything counts.
log "warming up"
for ep in "${endpoints[@]}"; do
  wrk_run "$ep" 16 1 "$n_main" "$h1_url" "$out/runs/warmup-h1-$ep.txt"
  if [[ -n "$h2_pid" ]]; then
    h2load_run "$ep" 16 1 "$n_main" "$h2_url" "$out/runs/warmup-h2-$ep.txt" /dev/null
  fi
done

for ((round = 1; round <= rounds; round++)); do
  for ep in "${endpoints[@]}"; do
    for c in "${conns[@]}"; do
      log "round $round/$rounds: $ep at $c"
      measure_h1 main "$ep" "$n_main" "$c" "$round" "$h1_pid" "$h1_url" "$duration"
      measure_ceiling main "$ep" "$n_main" "$c" "$round" "$duration"
      if [[ $ep == by_id ]]; then
        measure_ceiling pipeline by_id "$n_main" "$c" "$round" "$duration"
      fi
      if [[ -n "$h2_pid" ]]; then
        measure_h2 "$ep" "$n_main" "$c" "$round" "$h2_pid" "$h2_url"
      fi
    done
  done
done

# What the metrics cost: GET by id at 64 connections on the HTTP/1.1 instance (which holds the
# health port), rounds without and with a scraper asking /metrics every second, alternating.
scrape_url=http://127.0.0.1:8080/metrics
if curl -sf -o /dev/null "$scrape_url"; then
  for ((round = 1; round <= rounds; round++)); do
    log "round $round/$rounds: GET by id at 64 without and with a scraper"
    measure_h1 scrape-off by_id "$n_main" 64 "$round" "$h1_pid" "$h1_url" "$duration"
    (
      # A scraper's interval, as a Prometheus server would keep it.
      while curl -sf -o /dev/null "$scrape_url"; do sleep 1; done
    ) &
    scraper=$!
    measure_h1 scrape-on by_id "$n_main" 64 "$round" "$h1_pid" "$h1_url" "$duration"
    kill "$scraper" 2>/dev/null || true
    wait "$scraper" 2>/dev/null || true
  done
else
  log "no metrics on the health port: the scraper runs are left out"
fi

stop_pid "$h1_pid"
[[ -z "$h2_pid" ]] || stop_pid "$h2_pid"

# Memory of GET by id alone: a fresh instance, so that no buffer kept from the list runs counts.
log "GET by id at $max_c on a fresh instance"
start_service fresh "$n_main" 0 || die "the service did not start: $(start_failure fresh)"
wrk_run by_id 16 1 "$n_main" "$svc_url" "$out/runs/warmup-fresh.txt"
measure_h1 fresh by_id "$n_main" "$max_c" 1 "$svc_pid" "$svc_url" "$duration"
stop_pid "$svc_pid"

# Cost per row of the list: one instance per table size, the same concurrency for each, and
# time enough for a few lists of the largest table even in a smoke run.
rows_duration=$((duration > 3 ? duration : 3))
for n in "${rows_n[@]}"; do
  log "list of $n sites"
  start_service "rows-$n" "$n" 0 || die "the service did not start: $(start_failure "rows-$n")"
  wrk_run all "$rows_conns" 1 "$n" "$svc_url" "$out/runs/warmup-rows-$n.txt"
  for ((round = 1; round <= rounds; round++)); do
    measure_h1 rows all "$n" "$rows_conns" "$round" "$svc_pid" "$svc_url" "$rows_duration"
    measure_ceiling rows all "$n" "$rows_conns" "$round" "$rows_duration"
  done
  stop_pid "$svc_pid"
done

# The pool bound: GET by id for each db.maxConns of the sweep, on a fresh instance each, next to
# the ceiling at the same number of clients.
for m in "${pool_sweep[@]}"; do
  log "GET by id at $pool_sweep_c with db.maxConns $m"
  saved_max_conns=$db_max_conns
  db_max_conns=$m
  start_service "pool-$m" "$n_main" 0 || die "the service did not start: $(start_failure "pool-$m")"
  db_max_conns=$saved_max_conns
  wrk_run by_id 16 1 "$n_main" "$svc_url" "$out/runs/warmup-pool-$m.txt"
  measure_h1 "pool-$m" by_id "$n_main" "$pool_sweep_c" 1 "$svc_pid" "$svc_url" "$duration"
  measure_ceiling "pool-$m" by_id "$n_main" "$pool_sweep_c" 1 "$duration"
  stop_pid "$svc_pid"
done

# The name search with and without db.searchIndex: for each size, one instance without the key on
# bench_N and one with it on its copy bench_N_idx, both running, taking turns within each round,
# each beside the ceiling on its own database.
index_def() {
  psql_at -At -d "$1" -c "SELECT coalesce(string_agg(indexdef, '; '), '') FROM pg_indexes
    WHERE tablename = 'dgs_sites' AND indexdef LIKE '%USING gin%'"
}
for n in "${index_n[@]}"; do
  log "search of $n sites without and with db.searchIndex"
  start_service "idx-off-$n" "$n" 0 || die "the service did not start: $(start_failure "idx-off-$n")"
  off_pid=$svc_pid
  off_url=$svc_url
  if ! start_service "idx-on-$n" "$n" 0 "bench_${n}_idx" 1; then
    note="the service did not start with db.searchIndex: $(start_failure "idx-on-$n")"
    log "$note"
    q "index_note_$n" "$note" >>"$out/meta.env"
    stop_pid "$off_pid"
    continue
  fi
  on_pid=$svc_pid
  on_url=$svc_url
  {
    q "index_def_$n" "$(index_def "bench_${n}_idx")"
    q "index_def_off_$n" "$(index_def "bench_$n")"
  } >>"$out/meta.env"
  wrk_run search 16 1 "$n" "$off_url" "$out/runs/warmup-idx-off-$n.txt"
  wrk_run search 16 1 "$n" "$on_url" "$out/runs/warmup-idx-on-$n.txt"
  for ((round = 1; round <= rounds; round++)); do
    for c in "${index_conns[@]}"; do
      turns=(off on)
      ((round % 2)) || turns=(on off)
      for turn in "${turns[@]}"; do
        if [[ $turn == off ]]; then
          measure_h1 idx-off search "$n" "$c" "$round" "$off_pid" "$off_url" "$duration"
          measure_ceiling idx-off search "$n" "$c" "$round" "$duration"
        else
          measure_h1 idx-on search "$n" "$c" "$round" "$on_pid" "$on_url" "$duration"
          measure_ceiling idx-on search "$n" "$c" "$round" "$duration" "bench_${n}_idx"
        fi
      done
    done
  done
  stop_pid "$off_pid"
  stop_pid "$on_pid"
done

# Memory of list answers. A fresh instance (nothing kept from other runs), GET all at mem_conns
# connections: its peak, then its RSS each second from the end of the load.
log "memory: GET all at $mem_conns on a fresh instance, then its RSS for $rss_after s"
start_service mem-list "$n_main" 0 || die "the service did not start: $(start_failure mem-list)"
mem_pid=$svc_pid
wrk_run by_id 16 1 "$n_main" "$svc_url" "$out/runs/warmup-mem-list.txt"
# rss_samples PID SECONDS FILE: "s KiB" lines of the VmRSS of PID at 0, 1, ... SECONDS s from now,
# on the clock whatever each read takes.
rss_samples() {
  local pid=$1 secs=$2 file=$3 start k ahead
  start=$(date +%s%6N)
  for ((k = 0; k <= secs; k++)); do
    ahead=$((start + k * 1000000 - $(date +%s%6N)))
    if ((ahead > 0)); then sleep "$(awk -v u="$ahead" 'BEGIN { printf "%.6f", u / 1e6 }')"; fi
    echo "$k $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")" >>"$file"
  done
}
start_rss_samples() {
  rss_samples "$mem_pid" "$rss_after" "$out/rss_after.txt" &
  sampler_pid=$!
  pids+=("$sampler_pid")
}
after_load=start_rss_samples
measure_h1 mem-list all "$n_main" "$mem_conns" 1 "$mem_pid" "$svc_url" "$duration"
after_load=""
wait "$sampler_pid" || die "the RSS samples failed"
forget_pid "$sampler_pid"
stop_pid "$mem_pid"

# Clients that send GET all and never read the answer, holding their connections, while one
# client asks GET by id in a loop; the same client alone first, on the same fresh instance.
log "memory: $nonreaders clients that never read GET all, beside GET by id on 1 connection"
start_service mem-nonreaders "$n_main" 0 ||
  die "the service did not start: $(start_failure mem-nonreaders)"
mem_pid=$svc_pid
wrk_run by_id 16 1 "$n_main" "$svc_url" "$out/runs/warmup-mem-nonreaders.txt"
measure_h1 mem-alone by_id "$n_main" 1 1 "$mem_pid" "$svc_url" "$nonreader_secs"
wait_idle "$mem_pid"
reset_hwm "$mem_pid"
nr_log=$out/runs/nonreaders.txt
nr_args=(--port "$svc_port" --path "$base_path/sites" --count "$nonreaders" --hold 600)
[[ -z "$nonreader_rcvbuf" ]] || nr_args+=(--rcvbuf "$nonreader_rcvbuf")
python3 "$root/bench/nonreaders.py" "${nr_args[@]}" >"$nr_log" 2>&1 &
nr_client=$!
pids+=("$nr_client")
for ((i = 0; i < 600; i++)); do
  if grep -q '^sent ' "$nr_log"; then break; fi
  kill -0 "$nr_client" 2>/dev/null || die "the clients that never read ended: $(tail -n 3 "$nr_log")"
  sleep 0.05
done
((i < 600)) || die "the clients that never read did not send their requests within 30 s"
# The service builds their answers first; the normal client starts once it has finished and
# holds what it could not write. The peak of that phase counts too.
wait_idle "$mem_pid"
nr_peak=$(hwm_kib "$mem_pid")
measure_h1 mem-nonreaders by_id "$n_main" 1 1 "$mem_pid" "$svc_url" "$nonreader_secs"
if ((win_hwm > nr_peak)); then nr_peak=$win_hwm; fi
kill -TERM "$nr_client" 2>/dev/null || true
wait "$nr_client" || log "the clients that never read ended badly: $(tail -n 3 "$nr_log")"
forget_pid "$nr_client"
{
  q nonreader_sent "$(awk '/^sent / {print $2}' "$nr_log")"
  q nonreader_held_bytes "$(awk '/^held / {print $2}' "$nr_log")"
  q nonreader_peak_kib "$nr_peak"
} >>"$out/meta.env"
alive "$mem_pid"
stop_pid "$mem_pid"

echo "load_end=$(printf '%q' "$(loadavg)")" >>"$out/meta.env"

log "writing $doc"
"$root/bench/report.sh" "$out" "$doc"
log "done: $doc"
