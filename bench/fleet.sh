#!/usr/bin/env bash
# The service behind PgBouncer in transaction pooling mode against the service connected
# directly, in the same run (`make bench-fleet`, bench/README.md): one throwaway cluster seeded
# with bench/sql/seed.sql, a PgBouncer in front of it, and three instances of the Release binary
# in turn (direct; through PgBouncer with db.preparedStatements false; through PgBouncer with
# the default, which switches to unnamed statements on the first lost one), each driven by wrk
# with GET by id in alternating rounds. Then one long run through PgBouncer per setting,
# counting failed answers. Writes its section of docs/deployment.md between the markers
# <!-- fleet:pgbouncer:begin --> and <!-- fleet:pgbouncer:end -->.
#
#   bench/fleet.sh BUILD_DIR      BUILD_DIR: a Release build of the service
#
# Knobs (environment): BENCH_QUICK=1 (1 round of 2 s, a 5 s long run), BENCH_FLEET_DURATION
# (seconds per run, 10), BENCH_FLEET_ROUNDS (3), BENCH_FLEET_CONNS (wrk connections, 64),
# BENCH_FLEET_POOL (PgBouncer's server connections, 16), BENCH_FLEET_LONG (seconds of each
# long run, 60), BENCH_FLEET_N (sites, 10000), BENCH_FLEET_DB_MAXCONNS (db.maxConns; unset: the
# service's default), BENCH_FLEET_TIMEOUT (seconds after which wrk counts a request as timed
# out, 5), BENCH_FLEET_OUT (raw results; BUILD_DIR/bench-fleet-results), BENCH_FLEET_DOC
# (docs/deployment.md), BENCH_FLEET_NETNS=0 (as root, stay in the current network namespace).
set -Eeuo pipefail

usage="usage: bench/fleet.sh BUILD_DIR"
build=$(realpath "${1:?$usage}")
cd "$(dirname "$0")/.."
root=$PWD
log_tag=bench-fleet
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

own_netns BENCH_FLEET_NETNS BENCH_FLEET_IN_NETNS "$root/bench/fleet.sh" "$build"

quick=${BENCH_QUICK:-0}
if [[ $quick == 1 ]]; then
  duration=${BENCH_FLEET_DURATION:-2}
  rounds=${BENCH_FLEET_ROUNDS:-1}
  long=${BENCH_FLEET_LONG:-5}
else
  duration=${BENCH_FLEET_DURATION:-10}
  rounds=${BENCH_FLEET_ROUNDS:-3}
  long=${BENCH_FLEET_LONG:-60}
fi
conns=${BENCH_FLEET_CONNS:-64}
bouncer_pool=${BENCH_FLEET_POOL:-16}
n=${BENCH_FLEET_N:-10000}
db_max_conns=${BENCH_FLEET_DB_MAXCONNS:-}
timeout=${BENCH_FLEET_TIMEOUT:-5}
out=${BENCH_FLEET_OUT:-$build/bench-fleet-results}
doc=${BENCH_FLEET_DOC:-$root/docs/deployment.md}
marker_begin='<!-- fleet:pgbouncer:begin -->'
marker_end='<!-- fleet:pgbouncer:end -->'
# The measured instances; each round runs all three, starting one later than the round before,
# so that a drift in the machine's load does not always fall on the same one.
series=(direct unnamed switch)
long_series=(unnamed switch)

# --- checks -----------------------------------------------------------------------------------

[[ -x "$binary" ]] || die "no service binary at $binary (make bench-fleet builds it)"
for tool in wrk psql curl ss awk sort; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done
[[ -x ${PGBOUNCER:-/usr/sbin/pgbouncer} ]] ||
  die "pgbouncer is missing (scripts/install-deps.sh installs it)"
positive "$duration" "$rounds" "$long" "$conns" "$bouncer_pool" "$n" "$timeout"
[[ -z "$db_max_conns" || $db_max_conns =~ ^[1-9][0-9]*$ ]] ||
  die "BENCH_FLEET_DB_MAXCONNS: not a number"
if [[ -f "$doc" ]] && grep -qF "$marker_begin" "$doc"; then
  grep -qF "$marker_end" "$doc" || die "$doc has $marker_begin but not $marker_end"
fi

results_dir "$out" .bench-fleet-results BENCH_FLEET_OUT
mkdir -p "$out/runs" "$out/service"

# PgBouncer, like the cluster, runs as the postgres user when we are root (tmp is reachable);
# it stops before the cluster, its log kept.
cleanup_more() {
  if [[ -d "$tmp/bouncer" ]]; then
    cp "$tmp/bouncer/pgbouncer.log" "$out/pgbouncer.log" 2>/dev/null || true
    "$root/scripts/pgbouncer.sh" stop "$tmp/bouncer" >/dev/null 2>&1 || true
  fi
}
scratch quillet-bench-fleet

# --- meta -------------------------------------------------------------------------------------

# Start-up, warm-up and the waits for idleness come to about 4 s per measured run.
estimate=$(((rounds * ${#series[@]} * (duration + 4) + ${#long_series[@]} * (long + 3) + 30 +
  59) / 60))
log "about $estimate minutes; results in $out"

{
  meta_head
  q long "$long"
  q conns "$conns"
  q bouncer_pool "$bouncer_pool"
  q n "$n"
  q db_max_conns "${db_max_conns:-the service default}"
  q timeout "$timeout"
  meta_cpu
  meta_system
  q build_type "$(build_type)"
  q postgres "$(postgres_version)"
  q pgbouncer "$("${PGBOUNCER:-/usr/sbin/pgbouncer}" --version 2>/dev/null | head -1)"
  q wrk_version "$(wrk_version)"
  q load_start "$(loadavg)"
} >"$out/meta.env"

# --- database and PgBouncer ---------------------------------------------------------------------

start_cluster
seed "$n"
postmaster_pid=$(head -1 "$tmp/pg/data/postmaster.pid")

log "starting PgBouncer (transaction pooling, $bouncer_pool server connections)"
"$root/scripts/pgbouncer.sh" start "$tmp/bouncer" "$tmp/pg" transaction "$bouncer_pool" >/dev/null
# shellcheck source=/dev/null
. "$tmp/bouncer/env"
bouncer_pid=$(cat "$tmp/bouncer/pgbouncer.pid")

# --- the service ----------------------------------------------------------------------------------

# start_service SERIES TAG: a fresh instance for SERIES (direct, unnamed or switch), its standard
# output (log and access lines) in a file of its own in memory; returns once GET by id answers.
# Sets svc_pid, svc_url and svc_stdout.
start_service() {
  local name=$1 tag=$2 dir=$tmp/svc-$1-$2 port db_port probe rc=0
  # Its configuration holds the database password.
  mkdir -p "$dir"
  chmod 700 "$dir"
  port=$(free_port)
  db_port=$QUILLET_TEST_PGBOUNCER_PORT
  [[ $name != direct ]] || db_port=$QUILLET_TEST_PGPORT
  {
    echo "logLevel: INFO"
    echo "db:"
    echo "  name: bench_$n"
    echo "  host: 127.0.0.1"
    echo "  port: \"$db_port\""
    echo "  user: $QUILLET_TEST_PGUSER"
    echo "  password: \"$QUILLET_TEST_PGPASSWORD\""
    [[ -z "$db_max_conns" ]] || echo "  maxConns: $db_max_conns"
    [[ $name != unnamed ]] || echo "  preparedStatements: false"
    echo "server:"
    echo "  port: $port"
  } >"$dir/config.yaml"
  svc_url=http://127.0.0.1:$port
  svc_stdout=$access_dir/stdout-$name-$tag.log
  svc_log=$out/service/$name-$tag.log
  : >"$svc_log"
  probe="$svc_url$base_path/sites/$(head -1 "$out/ids_$n.txt")"
  launch "$dir" "$svc_stdout" "$probe" || rc=$?
  ((rc != 2)) || die "the $name instance did not answer within 30 s"
  ((rc == 0)) || die "the $name instance did not start: $(tail -q -n 2 "$svc_stdout" \
    "$dir/stderr.log" | tail -n 1)"
}

# Moves the instance's log lines (not its access lines) to the raw results and empties its
# standard output; only while it is idle, so that no line is lost in between.
drain_stdout() {
  grep -v '^{' "$svc_stdout" >>"$svc_log" || true
  : >"$svc_stdout"
}

finish_service() {
  stop_pid "$svc_pid"
  drain_stdout
  rm -f "$svc_stdout"
}

# --- CPU ------------------------------------------------------------------------------------------

# PostgreSQL's CPU: pg_ticks (lib.sh).
# The whole machine's busy ticks (other work included): user, nice, system, irq, softirq, steal.
machine_ticks() { awk '$1 == "cpu" {print $2 + $3 + $4 + $7 + $8 + $9; exit}' /proc/stat; }

# --- runs -----------------------------------------------------------------------------------------

results=$out/results.tsv
printf 'kind\tseries\tround\tconns\tseconds\trps\tp50_us\tp99_us\trequests\tnon2xx\tsocket_errors\ttimeouts\tserved\tserved_non200\tcpu_service_us\tcpu_bouncer_us\tcpu_pg_us\tcpu_machine_us\twarn_unnamed\n' >"$results"

# wrk_to_log CONNS SECONDS LOG: GET by id against the running instance, as bench/run.sh drives it.
wrk_to_log() {
  wrk_by_id "$1" "$2" "$n" "$svc_url" "$timeout" >"$3" 2>&1 || die "wrk failed: $(tail -n 3 "$3")"
}

# measure KIND SERIES ROUND SECONDS: one wrk run against the running instance, with the CPU of
# the service, PgBouncer, PostgreSQL and the whole machine over the window.
measure() {
  local kind=$1 name=$2 round=$3 secs=$4 logf
  logf=$out/runs/$kind-$name-$round.txt
  wait_idle "$svc_pid"
  # Counts from here on: the access lines of the warm-up and of the start-up probe go.
  drain_stdout
  local s0 b0 p0 m0
  s0=$(proc_ticks "$svc_pid")
  b0=$(proc_ticks "$bouncer_pid")
  p0=$(pg_ticks)
  m0=$(machine_ticks)
  wrk_to_log "$conns" "$secs" "$logf"
  alive "$svc_pid"
  wait_idle "$svc_pid"
  local s1 b1 p1 m1
  s1=$(proc_ticks "$svc_pid")
  b1=$(proc_ticks "$bouncer_pid")
  p1=$(pg_ticks)
  m1=$(machine_ticks)

  wrk_result "$logf"
  # wrk prints these two lines only when they are not zero.
  local non2xx socket timeouts
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$logf")
  read -r socket timeouts < <(awk -F'[ ,]+' '/Socket errors:/ {
      for (i = 1; i <= NF; i++) {
        if ($i == "connect" || $i == "read" || $i == "write") s += $(i + 1)
        if ($i == "timeout") t = $(i + 1)
      }
    } END { print s + 0, t + 0 }' "$logf")
  local served served_bad warn
  served=$(grep -c '^{' "$svc_stdout" || true)
  served_bad=$(grep '^{' "$svc_stdout" | grep -vc '"status":200,' || true)
  if ((served_bad > 0)); then
    grep '^{' "$svc_stdout" | grep -v '"status":200,' | head -n 20 \
      >"$out/runs/$kind-$name-$round-failed.jsonl" || true
  fi
  drain_stdout
  # The switch to unnamed statements (its WARN line), from the instance's start on.
  warn=$(grep -c 'sending every statement unnamed' "$svc_log" || true)
  record "$kind" "$name" "$round" "$conns" "$secs" "$wrk_rps" "$wrk_p50" "$wrk_p99" \
    "$wrk_requests" "${non2xx:-0}" "$socket" "$timeouts" "$served" "$served_bad" \
    "$(per_request $((s1 - s0)) "$served")" "$(per_request $((b1 - b0)) "$served")" \
    "$(per_request $((p1 - p0)) "$served")" "$(per_request $((m1 - m0)) "$served")" "$warn"
}

for ((round = 1; round <= rounds; round++)); do
  for ((k = 0; k < ${#series[@]}; k++)); do
    name=${series[$(((round - 1 + k) % ${#series[@]}))]}
    log "round $round/$rounds: $name"
    start_service "$name" "r$round"
    # Opens the pool's connections (and, for the switch, meets the first lost statement)
    # before anything counts.
    wrk_to_log 16 1 "$out/runs/warmup-$name-$round.txt"
    measure round "$name" "$round" "$duration"
    finish_service
  done
done

# The long runs start on a fresh instance without warm-up: for the switch, the first lost
# statement happens under full load, and its rerun must hide it.
for name in "${long_series[@]}"; do
  log "long run: $name, ${long} s"
  start_service "$name" long
  measure long "$name" 1 "$long"
  finish_service
done

echo "load_end=$(printf '%q' "$(loadavg)")" >>"$out/meta.env"
cp "$tmp/bouncer/pgbouncer.log" "$out/pgbouncer.log" 2>/dev/null || true

# --- the document ---------------------------------------------------------------------------------

# shellcheck source=/dev/null
. "$out/meta.env"
section=$out/section.md
# shellcheck disable=SC2154 # from meta.env
awk -F'\t' -v rounds="$rounds" -v duration="$duration" -v long="$long" -v conns="$conns" \
  -v pool="$bouncer_pool" -v n="$n" -v date="$date" -v commit="$commit" -v quick="$quick" \
  -v load_start="$load_start" -v load_end="$load_end" -v cores="$cores" -v cpu="$cpu" \
  -v pgbouncer="$pgbouncer" -v postgres="$postgres" -v build_type="$build_type" \
  -v db_max_conns="$db_max_conns" -v timeout="$timeout" "$awk_rounds"'
  function ms(us,   m) {
    if (!num(us)) return "–"
    m = us / 1000
    return m < 1 ? sprintf("%.3f", m) : m < 10 ? sprintf("%.2f", m) : sprintf("%.1f", m)
  }
  function f1(x) { return num(x) ? sprintf("%.1f", x) : "–" }
  function label(s) {
    return s == "direct" ? "direct to PostgreSQL" : \
      s == "unnamed" ? "PgBouncer, `db.preparedStatements: false`" : \
      "PgBouncer, `db.preparedStatements` default (switch)"
  }
  NR == 1 { next }
  $1 == "round" {
    k = $2
    add(rps, k, $6); add(p50, k, $7); add(p99, k, $8)
    add(cs, k, $15); add(cb, k, $16); add(cp, k, $17); add(cm, k, $18)
    failed[k] += $10 + $11 + $12
    warn[k] += $19
    rate[k, $3] = $6
  }
  $1 == "long" { L[$2] = $0 }
  END {
    # The ratio of each PgBouncer run to the direct run of the same round, then their median.
    for (s in rps) {
      if (s == "direct") continue
      for (r = 1; r <= rounds; r++)
        if (num(rate[s, r]) && num(rate["direct", r]) && rate["direct", r] > 0)
          add(ratio, s, rate[s, r] / rate["direct", r])
    }
    printf "### Through PgBouncer (transaction pooling): measured\n\n"
    printf "Generated by `make bench-fleet` (bench/fleet.sh) on %s, commit %s.\n\n", date, commit
    if (quick == 1)
      printf "> A smoke run (BENCH_QUICK=1): too short for the figures to mean much.\n\n"
    split(load_start, ls, " ")
    if (ls[1] + 0 > cores * 0.25)
      printf "> The machine was busy when the run started (load average %s on %s cores): other work competed for the CPU, so the rates understate what a quiet machine does.\n\n", load_start, cores
    printf "What was measured: GET by id (a random existing id of %d sites per request) with wrk, %d keep-alive connections, against three instances of the service in turn, one at a time: connected directly to PostgreSQL; through PgBouncer in transaction pooling mode (%d server connections) with `db.preparedStatements: false`; and through the same PgBouncer with `db.preparedStatements` left at its default, where the first lost prepared statement switches the pool to unnamed statements. %d round(s) of %d s, each round starting the three in a different order, each instance fresh and warmed up for 1 s at 16 connections; medians over the rounds, failures summed. The ratio is that of each PgBouncer run to the direct run of the same round (median over the rounds). CPU µs/req: user + system time from `/proc/<pid>/stat` from the start of a run until the service is idle again, over the requests the service answered (its access lines); PostgreSQL counts the postmaster and all its backends, the machine column is every core busy, other work and wrk included. db.maxConns: %s. Everything on one machine (%s, %d cores) over loopback, %s build, %s, %s.\n\n", n, conns, pool, rounds, duration, db_max_conns, cpu, cores, build_type, postgres, pgbouncer
    printf "| Instance | req/s | p50 ms | p99 ms | Failed | Service CPU µs/req | PgBouncer CPU µs/req | PostgreSQL CPU µs/req | Machine CPU µs/req | Ratio to direct |\n"
    printf "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n"
    split("direct unnamed switch", order, " ")
    for (i = 1; i <= 3; i++) {
      s = order[i]
      if (!(s in rps)) continue
      r = s == "direct" ? "1" : num(median(ratio[s])) ? sprintf("%.2f", median(ratio[s])) : "–"
      printf "| %s | %.0f | %s | %s | %d | %s | %s | %s | %s | %s |\n", label(s), median(rps[s]), \
        ms(median(p50[s])), ms(median(p99[s])), failed[s], f1(median(cs[s])), \
        (s == "direct" ? "–" : f1(median(cb[s]))), f1(median(cp[s])), f1(median(cm[s])), r
      if (s != "direct" && num(median(ratio[s])))
        if (worst == "" || median(ratio[s]) + 0 < worst + 0) worst = median(ratio[s])
    }
    printf "\nFailed: answers other than 2xx/3xx, socket errors and timeouts (no answer within %d s) as wrk counted them.\n\n", timeout
    # Where the extra time of a request through PgBouncer goes, from the medians.
    if (("direct" in cs) && ("unnamed" in cs)) {
      ds = median(cs["direct"]); dp = median(cp["direct"])
      us = median(cs["unnamed"]); ub = median(cb["unnamed"]); up = median(cp["unnamed"])
      if (num(ds) && num(dp) && num(us) && num(ub) && num(up))
        printf "Where the time goes: with `db.preparedStatements: false` through PgBouncer a request costs %.0f µs of CPU in the service, PgBouncer and PostgreSQL together, against %.0f µs directly: PostgreSQL %+.0f µs (an unnamed statement is parsed and planned on every run; a prepared one is parsed once per connection and soon runs a cached plan), PgBouncer %+.0f µs, the service %+.0f µs. On one machine whose cores the service, PgBouncer, PostgreSQL and wrk share, the rate follows the CPU a request costs in total.\n\n", \
          us + ub + up, ds + dp, up - dp, ub, us - ds
    }
    printf "Long run: %d s of the same load on a fresh instance without warm-up, so that the switch meets its first lost statement under full load.\n\n", long
    printf "| Instance | Requests | req/s | p99 ms | Non-2xx | Socket errors | Timeouts | Answers other than 200 (service) | Switch WARN lines |\n"
    printf "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n"
    total = 0; have_long = 0
    split("unnamed switch", lorder, " ")
    for (i = 1; i <= 2; i++) {
      s = lorder[i]
      if (!(s in L)) continue
      have_long = 1
      split(L[s], f, "\t")
      printf "| %s | %d | %.0f | %s | %d | %d | %d | %d | %d |\n", label(s), f[9], f[6], ms(f[8]), \
        f[10], f[11], f[12], f[14], f[19]
      total += f[10] + f[11] + f[12]
      if (s == "switch") long_warn = f[19]
    }
    printf "\nTargets: through PgBouncer, GET by id at 0.7 × the direct rate or more: "
    printf "%s (lowest ratio %s); 0 failed answers in %d s: %s (%d failed).", \
      (worst != "" && worst >= 0.7) ? "met" : "**not met**", (worst == "" ? "–" : sprintf("%.2f", worst)), \
      long, (have_long && total == 0) ? "met" : "**not met**", total
    if (have_long && long_warn + 0 == 0)
      printf " The switch instance logged no WARN line in its long run: its statements were never lost there."
    printf "\n\nLoad average (1, 5, 15 min): %s at the start, %s at the end.\n", load_start, load_end
  }' "$results" >"$section"

log "writing $doc"
mkdir -p "$(dirname "$doc")"
if [[ ! -f "$doc" ]]; then
  printf '%s\n%s\n' "$marker_begin" "$marker_end" >"$doc"
elif ! grep -qF "$marker_begin" "$doc"; then
  log "$doc has no $marker_begin; adding the markers at its end"
  printf '\n%s\n%s\n' "$marker_begin" "$marker_end" >>"$doc"
fi
# Only what lies between the markers is replaced; the rest of the file is kept as it is.
awk -v begin="$marker_begin" -v end="$marker_end" -v section="$section" '
  function trim(x) { gsub(/^[ \t]+|[ \t\r]+$/, "", x); return x }
  trim($0) == begin && !done {
    print
    while ((getline l < section) > 0) print l
    skip = 1
    done = 1
    next
  }
  trim($0) == end { skip = 0 }
  !skip { print }' "$doc" >"$doc.tmp.$$"
cat "$doc.tmp.$$" >"$doc"
rm -f "$doc.tmp.$$"
log "done: $doc (raw results in $out)"
