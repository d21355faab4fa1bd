# shellcheck shell=bash
# What bench/run.sh and bench/fleet.sh have in common: logging, the results and scratch
# directories, the throwaway cluster, starting and stopping the service, its CPU, and wrk.
# Sourced once the script has moved to the repository root, with these set:
#   root       the repository root
#   build      the build directory
#   log_tag    the prefix of log lines
# Functions read and set globals, as said above each; the scripts' own logic stays in them.
# shellcheck disable=SC2154,SC2034 # the globals above come from the script, and it uses those set here

binary=$build/cmd/quillet/quillet
pgbin=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
base_path=/api/v1/brivel/quillet
clk_tck=$(getconf CLK_TCK)

log() { printf '[%s %s] %s\n' "$log_tag" "$(date +%H:%M:%S)" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# own_netns KNOB MARK COMMAND...: as root, unless the variable KNOB is 0, runs COMMAND (the
# script again) in a network namespace of its own with only its loopback up; the variable MARK
# tells the second run that it is there. The health listener's port 8080 is fixed: such a
# namespace gives it to the measured instance and keeps other servers' traffic out.
own_netns() {
  local knob=$1 mark=$2
  shift 2
  if [[ ${!knob:-1} == 1 && -z ${!mark:-} && $(id -u) -eq 0 ]]; then
    if unshare -n true 2>/dev/null; then
      # shellcheck disable=SC2016 # expanded by the inner shell
      exec unshare -n env "$mark=1" bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
    fi
    log "could not make a network namespace; running in the current one"
  fi
}

# positive VALUE...: dies unless each is a whole number above 0.
positive() {
  local v
  for v in "$@"; do
    [[ $v =~ ^[1-9][0-9]*$ ]] || die "not a positive number: $v"
  done
}

# results_dir DIR MARK KNOB: an empty DIR for the raw results, marked with the file MARK; sets out
# to its real path. Only a directory this script made (it holds MARK) is ever emptied; KNOB is
# the variable that points elsewhere.
results_dir() {
  local dir=$1 mark=$2 knob=$3
  if [[ -e "$dir" && ! -f "$dir/$mark" && -n "$(ls -A "$dir" 2>/dev/null)" ]]; then
    die "$dir exists and was not made by this script; set $knob elsewhere"
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  touch "$dir/$mark"
  out=$(realpath "$dir")
}

# scratch NAME: sets tmp, a directory under /tmp, and access_dir, one in memory for the service's
# access lines (so that writing them costs no disk; tmp where there is no /dev/shm). From here on,
# leaving the script stops what it started (cleanup) and removes both.
pids=()
scratch() {
  # The cluster runs as the postgres user when we are root, so its directory must be reachable.
  tmp=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$tmp"
  access_dir=$(mktemp -d "/dev/shm/$1.XXXXXX" 2>/dev/null || echo "$tmp")
  trap cleanup EXIT
  trap 'log "error: stopped at line $LINENO: $BASH_COMMAND"' ERR
  trap 'exit 130' INT TERM
}

# Ends the processes in pids, then whatever the script's cleanup_more stops (when it defines one),
# then the cluster.
cleanup() {
  local p
  for p in "${pids[@]}"; do
    if kill "$p" 2>/dev/null; then wait "$p" 2>/dev/null || true; fi
  done
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
  if [[ -d "$tmp/pg" ]]; then
    "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp" "$access_dir"
}

# --- meta.env -------------------------------------------------------------------------------------

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
q() { printf '%s=%q\n' "$1" "$2"; }

# The first lines of meta.env: when, which commit, and quick, duration and rounds.
meta_head() {
  local head
  q date "$(date -u '+%Y-%m-%d %H:%M UTC')"
  if head=$(git rev-parse --short HEAD 2>/dev/null); then
    git diff --quiet HEAD 2>/dev/null || head+=" with local changes"
  else
    head=unknown
  fi
  q commit "$head"
  q quick "$quick"
  q duration "$duration"
  q rounds "$rounds"
}

# The processor and its cores.
meta_cpu() {
  q cpu "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
  q cores "$(nproc)"
}
# The system and its kernel.
meta_system() {
  # shellcheck source=/dev/null
  q os "$(. /etc/os-release && echo "$PRETTY_NAME")"
  q kernel "$(uname -sr)"
}

build_type() { awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt" 2>/dev/null; }
postgres_version() { "$pgbin/postgres" --version 2>/dev/null || echo unknown; }
wrk_version() { wrk -v 2>&1 | head -1 | awk '{print $1, $2}' || true; }

# --- the cluster ----------------------------------------------------------------------------------

# Starts the cluster in tmp/pg and sets QUILLET_TEST_PG* from its env and pgenv, what psql_at
# connects with: plain TCP on loopback, as the service connects (db.ssl off).
start_cluster() {
  log "starting PostgreSQL"
  "$root/scripts/pg-cluster.sh" start "$tmp/pg" >/dev/null
  # shellcheck source=/dev/null
  . "$tmp/pg/env"
  pgenv=(PGHOST="$QUILLET_TEST_PGHOST" PGPORT="$QUILLET_TEST_PGPORT" PGUSER="$QUILLET_TEST_PGUSER"
    PGPASSWORD="$QUILLET_TEST_PGPASSWORD" PGSSLMODE=disable)
}
psql_at() { env "${pgenv[@]}" psql -X -q -v ON_ERROR_STOP=1 "$@"; }

# The server's CPU and processes, with postmaster_pid set by the script once the server runs.
# pg_ticks: user + system ticks of the postmaster, of every live child, and of the children it has
# reaped (its cutime and cstime), so that backends that ended within a window still count. A
# child that has ended but is not yet reaped still shows its own times. A process may end between
# the listing and the read: getline then skips it where a file argument would fail.
pg_ticks() {
  awk -v pm="$postmaster_pid" '
    BEGIN {
      for (i = 1; i < ARGC; i++) {
        if ((getline line < ARGV[i]) > 0) {
          pid = line + 0
          sub(/^.*\) /, "", line)
          split(line, f, " ")
          if (pid == pm) t += f[12] + f[13] + f[14] + f[15]
          else if (f[2] == pm) t += f[12] + f[13]
        }
        close(ARGV[i])
      }
      print t + 0
    }' /proc/[0-9]*/stat
}
# pg_backends ROLE: the live backends of ROLE (a backend's process title names its role).
pg_backends() { pgrep -c -P "$postmaster_pid" -f "^postgres: $1 " || true; }
# The postmaster's children that have ended and are not reaped yet.
pg_unreaped() {
  awk -v pm="$postmaster_pid" '
    BEGIN {
      for (i = 1; i < ARGC; i++) {
        if ((getline line < ARGV[i]) > 0) {
          sub(/^.*\) /, "", line)
          split(line, f, " ")
          if (f[2] == pm && f[1] == "Z") k++
        }
        close(ARGV[i])
      }
      print k + 0
    }' /proc/[0-9]*/stat
}
# wait_pg_gone ROLE: waits until ROLE has no backend left and the postmaster has reaped them, so
# that their CPU sits in its cutime and cstime; 10 s at most.
wait_pg_gone() {
  local i
  for ((i = 0; i < 500; i++)); do
    if (($(pg_backends "$1") == 0 && $(pg_unreaped) == 0)); then return 0; fi
    sleep 0.02
  done
  log "backends of $1 still there after 10 s"
}

# seed N: the database bench_N with N sites from bench/sql/seed.sql, and their ids in out/ids_N.txt.
seed() {
  log "seeding $1 sites"
  psql_at -d postgres -c "CREATE DATABASE bench_$1"
  psql_at -d "bench_$1" -v n="$1" -f "$root/bench/sql/seed.sql" >/dev/null
  psql_at -At -d "bench_$1" -c 'SELECT site_id FROM dgs_sites' >"$out/ids_$1.txt"
}

# --- the service ----------------------------------------------------------------------------------

free_port() {
  local p tries
  for ((tries = 0; tries < 100; tries++)); do
    p=$((20000 + RANDOM % 40000))
    if [[ -z $(ss -Hltn "sport = :$p") ]]; then
      echo "$p"
      return 0
    fi
  done
  die "no free port found"
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}
# A process that ended and was waited for: cleanup must not signal its number again.
forget_pid() {
  local i
  for i in "${!pids[@]}"; do
    if [[ ${pids[$i]} == "$1" ]]; then unset "pids[$i]"; fi
  done
}

# Variables that would override the configuration file.
service_env=(env -u CONFIG_DIR -u CONFIG_YAML -u DB -u SSL -u SERVER -u LOGLEVEL -u POSTGRES_DB
  -u POSTGRES_HOST -u POSTGRES_USERNAME -u POSTGRES_PASSWORD -u POSTGRES_PORT)

# launch DIR STDOUT URL [CA]: starts the service in DIR (its config.yaml there) and waits until URL
# answers, trusting CA for HTTPS; sets svc_pid. Returns 1 when the service ended, 2 when it did
# not answer within 30 s (it is stopped then). Standard output is opened for appending, so that
# the file can be emptied under it.
launch() {
  local dir=$1 stdout=$2 url=$3 i curl_ca=()
  [[ -z ${4:-} ]] || curl_ca=(--cacert "$4")
  (cd "$dir" && exec "${service_env[@]}" "$binary") >>"$stdout" 2>>"$dir/stderr.log" &
  svc_pid=$!
  pids+=("$svc_pid")
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$svc_pid" 2>/dev/null; then
      wait "$svc_pid" 2>/dev/null || true
      return 1
    fi
    if curl -sf -o /dev/null --max-time 2 "${curl_ca[@]}" "$url"; then
      return 0
    fi
    sleep 0.1
  done
  stop_pid "$svc_pid"
  return 2
}

# user + system ticks of one process (all its threads).
proc_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }

# per_request TICKS REQUESTS: CPU µs per request.
per_request() {
  awk -v t="$1" -v n="$2" -v hz="$clk_tck" \
    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "nan" }'
}

alive() {
  kill -0 "$1" 2>/dev/null || die "the service (pid $1) ended during the run: $(
    tail -q -n 2 "$tmp"/svc-*/stderr.log 2>/dev/null | tail -n 1)"
}

# Waits until the service has used no CPU for 100 ms: requests still in flight when the load
# generator stopped are finished (their CPU counts, and so do they).
wait_idle() {
  local pid=$1 prev cur i
  alive "$pid"
  prev=$(proc_ticks "$pid")
  for ((i = 0; i < 600; i++)); do
    sleep 0.1
    alive "$pid"
    cur=$(proc_ticks "$pid")
    if [[ $cur == "$prev" ]]; then return 0; fi
    prev=$cur
  done
  log "the service (pid $pid) did not become idle within a minute"
}

# --- load and results -----------------------------------------------------------------------------

# record FIELD...: one line of the results file (results), tab-separated.
record() {
  local IFS=$'\t'
  echo "$*" >>"$results"
}

# wrk_by_id CONNS SECONDS N URL TIMEOUT: GET by id at random existing ids of bench_N, to standard
# output; a request without an answer in TIMEOUT seconds counts as timed out.
wrk_by_id() {
  local c=$1 secs=$2 n=$3 url=$4 timeout=$5
  wrk -t $((c < 2 ? c : 2)) -c "$c" -d "${secs}s" --timeout "${timeout}s" \
    -s "$root/bench/wrk/by_id.lua" "$url" -- "$base_path/sites/" "$out/ids_$n.txt"
}

# wrk_result LOG: reads the BENCH line of a wrk run (bench/wrk/report.lua) into wrk_requests,
# wrk_errors, wrk_p50 and wrk_p99 ("nan" when missing) and wrk_rps (requests per second).
wrk_result() {
  local line kv fields dur=1
  line=$(grep '^BENCH ' "$1") || die "no result from wrk: $1"
  wrk_requests=0 wrk_errors=0 wrk_p50=nan wrk_p99=nan
  read -ra fields <<<"$line"
  for kv in "${fields[@]}"; do
    case $kv in
      requests=*) wrk_requests=${kv#*=} ;;
      duration_us=*) dur=${kv#*=} ;;
      errors=*) wrk_errors=${kv#*=} ;;
      p50_us=*) wrk_p50=${kv#*=} ;;
      p99_us=*) wrk_p99=${kv#*=} ;;
    esac
  done
  wrk_rps=$(awk -v r="$wrk_requests" -v d="$dur" 'BEGIN { printf "%.1f", r * 1e6 / d }')
}

# Functions for awk programs that summarise rounds: num(x) (a number, not "" or "nan"),
# median(list) (of a blank-separated list; "nan" when empty), add(arr, key, v) (appends a number
# to arr[key]'s list).
awk_rounds='
  function num(x) { return x != "" && x != "nan" }
  function median(list,   k, a, i, j, t) {
    k = split(list, a, " ")
    if (k == 0) return "nan"
    for (i = 2; i <= k; i++) {
      t = a[i] + 0
      for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]
      a[j + 1] = t
    }
    return a[int((k + 1) / 2)]
  }
  function add(arr, key, v) { if (num(v)) arr[key] = arr[key] " " v }
'
