#!/usr/bin/env bash
# Writes the benchmark document and its chart from the raw results of bench/run.sh; run it again
# to redo the document without measuring anew.
#
#   bench/report.sh RESULTS_DIR DOC.md      (the chart goes beside DOC.md, as DOC.png)
#
# Most variables come from the run's meta.env.
# shellcheck disable=SC2154
set -euo pipefail

usage="usage: bench/report.sh RESULTS_DIR DOC.md"
out=$(realpath "${1:?$usage}")
doc=${2:?$usage}
here=$(dirname "$(realpath "$0")")
chart=${doc%.md}.png
[[ -f "$out/results.tsv" && -f "$out/meta.env" ]] || {
  echo "report.sh: no results in $out" >&2
  exit 1
}
# The run's settings and the machine's description, written by run.sh.
# shellcheck source=/dev/null
. "$out/meta.env"

# Functions for the awk programs below: num(x) (a number, not "" or "nan"), median(list) (of a
# blank-separated list; "nan" when empty), add(arr, key, v) (appends a number to arr[key]'s list).
awk_lib='
  function num(x) { return x != "" && x != "nan" }
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    if (n == 0) return "nan"
    for (i = 2; i <= n; i++) {
      t = a[i] + 0
      for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]
      a[j + 1] = t
    }
    return a[int((n + 1) / 2)]
  }
  function add(arr, k, v) { if (num(v)) arr[k] = arr[k] " " v }
'

# One line per kind, series, endpoint, size and concurrency: medians over the rounds of req/s,
# p50, p99, requests (seen by the load generator, served by the service) and CPU per request of
# the service and of the database; errors summed; the highest peak RSS.
summary=$out/summary.tsv
awk -F'\t' "$awk_lib"'
  NR == 1 { next }
  {
    k = $1 "\t" $2 "\t" $3 "\t" $4 "\t" $5
    if (!(k in rounds)) order[++nk] = k
    rounds[k]++
    add(rps, k, $7); add(p50, k, $8); add(p99, k, $9); add(req, k, $11); add(served, k, $12)
    add(cpu, k, $13); add(db, k, $15)
    errors[k] += $10
    if (num($14) && $14 + 0 > hwm[k] + 0) hwm[k] = $14
  }
  END {
    print "kind\tseries\tendpoint\tn\tconns\trounds\trps\tp50_us\tp99_us\terrors\trequests\tserved\tcpu_us_per_req\tpeak_rss_kib\tdb_cpu_us_per_req"
    for (i = 1; i <= nk; i++) {
      k = order[i]
      print k "\t" rounds[k] "\t" median(rps[k]) "\t" median(p50[k]) "\t" median(p99[k]) "\t" \
        errors[k] "\t" median(req[k]) "\t" median(served[k]) "\t" median(cpu[k]) "\t" \
        (k in hwm ? hwm[k] : "nan") "\t" median(db[k])
    }
  }' "$out/results.tsv" >"$summary"

# GET by id against the best ceilings: in each round, the highest rate pgbench reached at any
# client count, one statement per transaction (main) and pipelined; per count, the service's rate
# over each best, median of the rounds. One line per count, then one "best" line per ceiling: the
# median of the rounds' best and the counts that reached it (in how many rounds).
best=$out/best.tsv
awk -F'\t' -v n_main="$n_main" "$awk_lib"'
  NR == 1 || $4 != n_main || $3 != "by_id" || !num($7) { next }
  $1 == "h1" && $2 == "main" { svc[$5, $6] = $7; cs[$5] = 1; rs[$6] = 1 }
  $1 == "ceiling" && ($2 == "main" || $2 == "pipeline") {
    if (!(($2, $6) in top) || $7 + 0 > top[$2, $6] + 0) { top[$2, $6] = $7; at[$2, $6] = $5 }
    rs[$6] = 1
  }
  END {
    print "conns\tratio_best\tratio_best_pipeline"
    for (c in cs) {
      for (r in rs) {
        if (!((c, r) in svc)) continue
        if (("main", r) in top && top["main", r] > 0) add(one, c, svc[c, r] / top["main", r])
        if (("pipeline", r) in top && top["pipeline", r] > 0) add(pipe, c, svc[c, r] / top["pipeline", r])
      }
      print c "\t" median(one[c]) "\t" median(pipe[c])
    }
    split("main pipeline", ks, " ")
    for (i = 1; i <= 2; i++) {
      k = ks[i]; list = ""; where = ""; nr = 0
      delete hits
      for (r in rs) if ((k, r) in top) { list = list " " top[k, r]; hits[at[k, r]]++; nr++ }
      for (c in hits) where = where (where == "" ? "" : ", ") c " clients in " hits[c] " of " nr " rounds"
      print "best\t" k "\t" median(list) "\t" where
    }
  }' "$out/results.tsv" >"$best"

has_h2=0
grep -q '^h2	' "$summary" && has_h2=1

# What the search-index runs found in each database: "N<tab>index with the key<tab>index
# without<tab>why there was no run", one line per size.
index_info=""
for n in ${index_n:-}; do
  def_var=index_def_$n off_var=index_def_off_$n note_var=index_note_$n
  index_info+="$n"$'\t'"${!def_var:-}"$'\t'"${!off_var:-}"$'\t'"${!note_var:-}"$'\n'
done

# The tables, the target check and the chart data, from the summary and the best ceilings.
tables=$(INDEX_INFO=$index_info awk -F'\t' -v n_main="$n_main" -v conns="$conns" \
  -v rows_n="$rows_n" -v rows_conns="$rows_conns" -v has_h2="$has_h2" -v chartdat="$out/chart.dat" \
  -v pool_sweep="${pool_sweep:-}" -v pool_sweep_c="${pool_sweep_c:-64}" -v bestf="$best" \
  -v depth="${pipeline_depth:-}" -v index_n="${index_n:-}" -v index_conns="${index_conns:-}" \
  -v mem_conns="${mem_conns:-}" -v nonreaders="${nonreaders:-}" -v rssf="$out/rss_after.txt" \
  -v nr_peak="${nonreader_peak_kib:-nan}" -v nr_sent="${nonreader_sent:-}" \
  -v nr_held="${nonreader_held_bytes:-}" -v nr_rcvbuf="${nonreader_rcvbuf:-}" "$awk_lib"'
  function rate(x) { return !num(x) ? "–" : (x >= 100 ? sprintf("%.0f", x) : sprintf("%.1f", x)) }
  function ms(us,   m) {
    if (!num(us)) return "–"
    m = us / 1000
    return m < 1 ? sprintf("%.3f", m) : m < 10 ? sprintf("%.2f", m) : m < 100 ? sprintf("%.1f", m) : sprintf("%.0f", m)
  }
  function mib(k) { return num(k) ? sprintf("%.1f", k / 1024) : "–" }
  function cpu(x) { return num(x) ? sprintf("%.1f", x) : "–" }
  function ratio(a, b) { return num(a) && num(b) && b > 0 ? sprintf("%.2f", a / b) : "–" }
  function ratio1(a, b) { return num(a) && num(b) && b > 0 ? sprintf("%.1f", a / b) : "–" }
  function fixed(x) { return num(x) ? sprintf("%.2f", x) : "–" }
  function get(kind, series, ep, n, c, field) { return V[kind, series, ep, n, c, field] }
  function verdict(ok, known) { return !known ? "no data" : ok ? "met" : "**not met**" }
  BEGIN {
    max_c = 0
    name["by_id"] = "GET by id"; name["search"] = "POST search"; name["all"] = "GET all"
    split("by_id search all", eps, " ")
    nc = split(conns, cs, " ")
    for (i = 1; i <= nc; i++) if (cs[i] + 0 > max_c) max_c = cs[i] + 0
    nr = split(rows_n, rs, " ")
  }
  FILENAME == bestf {
    if ($1 == "best") { best[$2] = $3; best_at[$2] = $4 }
    else if (FNR > 1) { rbest[$1] = $2; rbest_pipe[$1] = $3 }
    next
  }
  FNR == 1 { for (i = 1; i <= NF; i++) col[i] = $i; next }
  { for (i = 6; i <= NF; i++) V[$1, $2, $3, $4, $5, col[i]] = $i }
  END {
    # The headline: GET by id against the database at its best.
    print "### GET by id against the best ceiling, " n_main " sites"
    print ""
    printf "The best ceiling of a round is the highest rate pgbench reached in it at any client count: one statement per transaction, %s tx/s (median of the rounds; the best at %s), and pipelined, %s statements per pipeline, %s statements/s (the best at %s). The ratios to a best ceiling are taken per round, then the median of the rounds; the ratio at the same count is that of the medians, as in the tables below.\n",
      rate(best["main"]), best_at["main"] != "" ? best_at["main"] : "–", depth,
      rate(best["pipeline"]), best_at["pipeline"] != "" ? best_at["pipeline"] : "–"
    print ""
    print "| Conns | req/s | p50 ms | p99 ms | p99/p50 | Service CPU µs/req | DB CPU µs/req | Ratio to ceiling at the same count | Ratio to best one-statement ceiling | Ratio to best pipelined ceiling |"
    print "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= nc; i++) {
      c = cs[i]
      p50 = get("h1", "main", "by_id", n_main, c, "p50_us"); p99 = get("h1", "main", "by_id", n_main, c, "p99_us")
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", c,
        rate(get("h1", "main", "by_id", n_main, c, "rps")), ms(p50), ms(p99), ratio1(p99, p50),
        cpu(get("h1", "main", "by_id", n_main, c, "cpu_us_per_req")),
        cpu(get("h1", "main", "by_id", n_main, c, "db_cpu_us_per_req")),
        ratio(get("h1", "main", "by_id", n_main, c, "rps"), get("ceiling", "main", "by_id", n_main, c, "rps")),
        fixed(rbest[c]), fixed(rbest_pipe[c])
    }
    print ""
    print "### The ceilings of GET by id: one statement per transaction and pipelined"
    print ""
    printf "pgbench `-M prepared` with the service'"'"'s statement and a random existing id. Pipelined: %s such statements between `\\startpipeline` and `\\endpipeline` per transaction, counted as statements (transactions × %s); its latencies are those of a whole pipeline.\n", depth, depth
    print ""
    print "| Clients | One statement tx/s | p50 ms | p99 ms | DB CPU µs/tx | Pipelined statements/s | Pipeline p50 ms | Pipeline p99 ms | DB CPU µs/statement |"
    print "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= nc; i++) {
      c = cs[i]
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", c,
        rate(get("ceiling", "main", "by_id", n_main, c, "rps")), ms(get("ceiling", "main", "by_id", n_main, c, "p50_us")),
        ms(get("ceiling", "main", "by_id", n_main, c, "p99_us")), cpu(get("ceiling", "main", "by_id", n_main, c, "db_cpu_us_per_req")),
        rate(get("ceiling", "pipeline", "by_id", n_main, c, "rps")), ms(get("ceiling", "pipeline", "by_id", n_main, c, "p50_us")),
        ms(get("ceiling", "pipeline", "by_id", n_main, c, "p99_us")), cpu(get("ceiling", "pipeline", "by_id", n_main, c, "db_cpu_us_per_req"))
    }
    print ""

    print "### HTTP/1.1 (wrk) against the ceiling (pgbench), " n_main " sites"
    print ""
    print "| Endpoint | Conns | req/s | p50 ms | p99 ms | Errors | CPU µs/req | DB CPU µs/req | Peak RSS MiB | Ceiling tx/s | Ceiling p50 ms | Ceiling p99 ms | Ceiling DB CPU µs/tx | Ratio |"
    print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (e = 1; e <= 3; e++) for (i = 1; i <= nc; i++) {
      ep = eps[e]; c = cs[i]
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", name[ep], c,
        rate(get("h1", "main", ep, n_main, c, "rps")), ms(get("h1", "main", ep, n_main, c, "p50_us")),
        ms(get("h1", "main", ep, n_main, c, "p99_us")), get("h1", "main", ep, n_main, c, "errors"),
        cpu(get("h1", "main", ep, n_main, c, "cpu_us_per_req")),
        cpu(get("h1", "main", ep, n_main, c, "db_cpu_us_per_req")),
        mib(get("h1", "main", ep, n_main, c, "peak_rss_kib")),
        rate(get("ceiling", "main", ep, n_main, c, "rps")),
        ms(get("ceiling", "main", ep, n_main, c, "p50_us")),
        ms(get("ceiling", "main", ep, n_main, c, "p99_us")),
        cpu(get("ceiling", "main", ep, n_main, c, "db_cpu_us_per_req")),
        ratio(get("h1", "main", ep, n_main, c, "rps"), get("ceiling", "main", ep, n_main, c, "rps"))
    }
    print ""
    if (has_h2) {
      print "### HTTP/2 over TLS (h2load), " n_main " sites"
      print ""
      print "| Endpoint | Streams | req/s | p50 ms | p99 ms | Errors | CPU µs/req | DB CPU µs/req | Peak RSS MiB | Ratio to ceiling | Ratio to HTTP/1.1 |"
      print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
      for (e = 1; e <= 3; e++) for (i = 1; i <= nc; i++) {
        ep = eps[e]; c = cs[i]
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", name[ep], c,
          rate(get("h2", "main", ep, n_main, c, "rps")), ms(get("h2", "main", ep, n_main, c, "p50_us")),
          ms(get("h2", "main", ep, n_main, c, "p99_us")), get("h2", "main", ep, n_main, c, "errors"),
          cpu(get("h2", "main", ep, n_main, c, "cpu_us_per_req")),
          cpu(get("h2", "main", ep, n_main, c, "db_cpu_us_per_req")),
          mib(get("h2", "main", ep, n_main, c, "peak_rss_kib")),
          ratio(get("h2", "main", ep, n_main, c, "rps"), get("ceiling", "main", ep, n_main, c, "rps")),
          ratio(get("h2", "main", ep, n_main, c, "rps"), get("h1", "main", ep, n_main, c, "rps"))
      }
      print ""
    }
    print "### Cost per row of GET all (HTTP/1.1, " rows_conns " connections)"
    print ""
    print "| Sites | req/s | p50 ms | p99 ms | Errors | CPU µs/req | CPU ns/row | ns/row beyond the size above | DB CPU µs/req | Peak RSS MiB | Ceiling tx/s | Ceiling DB CPU µs/tx | Ratio |"
    print "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    lo = ""; hi = ""; mlo = ""; mhi = ""; prev_n = ""; prev_c = ""
    for (i = 1; i <= nr; i++) {
      n = rs[i]
      c_req = get("h1", "rows", "all", n, rows_conns, "cpu_us_per_req")
      per_row = num(c_req) ? c_req * 1000 / n : "nan"
      if (num(per_row)) {
        if (lo == "" || per_row < lo) lo = per_row
        if (hi == "" || per_row > hi) hi = per_row
      }
      # What the rows added since the smaller table cost: the fixed cost of an answer (the request
      # itself, a few tens of µs) drops out.
      marginal = num(c_req) && num(prev_c) && n > prev_n ? (c_req - prev_c) * 1000 / (n - prev_n) : "nan"
      if (num(marginal)) {
        if (mlo == "" || marginal < mlo) mlo = marginal
        if (mhi == "" || marginal > mhi) mhi = marginal
      }
      prev_n = n; prev_c = c_req
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", n,
        rate(get("h1", "rows", "all", n, rows_conns, "rps")), ms(get("h1", "rows", "all", n, rows_conns, "p50_us")),
        ms(get("h1", "rows", "all", n, rows_conns, "p99_us")), get("h1", "rows", "all", n, rows_conns, "errors"),
        cpu(c_req), num(per_row) ? sprintf("%.0f", per_row) : "–",
        num(marginal) ? sprintf("%.0f", marginal) : "–",
        cpu(get("h1", "rows", "all", n, rows_conns, "db_cpu_us_per_req")),
        mib(get("h1", "rows", "all", n, rows_conns, "peak_rss_kib")),
        rate(get("ceiling", "rows", "all", n, rows_conns, "rps")),
        cpu(get("ceiling", "rows", "all", n, rows_conns, "db_cpu_us_per_req")),
        ratio(get("h1", "rows", "all", n, rows_conns, "rps"), get("ceiling", "rows", "all", n, rows_conns, "rps"))
    }
    print ""

    if (pool_sweep != "") {
      np = split(pool_sweep, ps, " ")
      print "### Pool bound (db.maxConns): GET by id at " pool_sweep_c " connections, one run each"
      print ""
      print "| db.maxConns | req/s | p50 ms | p99 ms | Errors | CPU µs/req | Ceiling tx/s | Ratio |"
      print "|---:|---:|---:|---:|---:|---:|---:|---:|"
      for (i = 1; i <= np; i++) {
        sr = "pool-" ps[i]
        printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", ps[i],
          rate(get("h1", sr, "by_id", n_main, pool_sweep_c, "rps")), ms(get("h1", sr, "by_id", n_main, pool_sweep_c, "p50_us")),
          ms(get("h1", sr, "by_id", n_main, pool_sweep_c, "p99_us")), get("h1", sr, "by_id", n_main, pool_sweep_c, "errors"),
          cpu(get("h1", sr, "by_id", n_main, pool_sweep_c, "cpu_us_per_req")),
          rate(get("ceiling", sr, "by_id", n_main, pool_sweep_c, "rps")),
          ratio(get("h1", sr, "by_id", n_main, pool_sweep_c, "rps"), get("ceiling", sr, "by_id", n_main, pool_sweep_c, "rps"))
      }
      print ""
    }

    if (get("h1", "scrape-off", "by_id", n_main, 64, "rps") != "") {
      print "### Metrics: GET by id at 64 connections without and with a scraper"
      print ""
      print "A scraper asks the health listener for `/metrics` every second during the second run of"
      print "each round; rounds alternate the two."
      print ""
      print "| Scraper | req/s | p50 ms | p99 ms | Errors | CPU µs/req |"
      print "|---|---:|---:|---:|---:|---:|"
      split("scrape-off scrape-on", sv, " ")
      for (i = 1; i <= 2; i++) {
        printf "| %s | %s | %s | %s | %s | %s |\n", i == 1 ? "none" : "every second",
          rate(get("h1", sv[i], "by_id", n_main, 64, "rps")), ms(get("h1", sv[i], "by_id", n_main, 64, "p50_us")),
          ms(get("h1", sv[i], "by_id", n_main, 64, "p99_us")), get("h1", sv[i], "by_id", n_main, 64, "errors"),
          cpu(get("h1", sv[i], "by_id", n_main, 64, "cpu_us_per_req"))
      }
      print ""
    }

    # The name search with and without its trigram index.
    ni = split(index_n, ixn, " "); nic = split(index_conns, ixc, " ")
    if (ni > 0) {
      nl = split(ENVIRON["INDEX_INFO"], il, "\n")
      for (i = 1; i <= nl; i++) {
        if (split(il[i], f, "\t") < 1) continue
        idx_def[f[1]] = f[2]; idx_off[f[1]] = f[3]; idx_note[f[1]] = f[4]
      }
      print "### POST search with and without db.searchIndex (HTTP/1.1)"
      print ""
      print "Each size has two databases with the same rows: `bench_N`, served by an instance without the key, and its copy `bench_N_idx` (`CREATE DATABASE ... TEMPLATE`), served by an instance with `db.searchIndex: true`, which makes the index there when it starts. The index stays once made, so the database without it is never served by an instance with the key. Both instances run; within each round they take turns, each run followed by pgbench with the same statement on that database."
      print ""
      print "| Sites | Conns | db.searchIndex | req/s | p50 ms | p99 ms | Errors | CPU µs/req | DB CPU µs/req | Ceiling tx/s | Ceiling DB CPU µs/tx | Ratio to ceiling |"
      print "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
      for (i = 1; i <= ni; i++) for (j = 1; j <= nic; j++) for (k = 0; k <= 1; k++) {
        n = ixn[i]; c = ixc[j]; sr = k ? "idx-on" : "idx-off"
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", n, c, k ? "true" : "false",
          rate(get("h1", sr, "search", n, c, "rps")), ms(get("h1", sr, "search", n, c, "p50_us")),
          ms(get("h1", sr, "search", n, c, "p99_us")), get("h1", sr, "search", n, c, "errors"),
          cpu(get("h1", sr, "search", n, c, "cpu_us_per_req")), cpu(get("h1", sr, "search", n, c, "db_cpu_us_per_req")),
          rate(get("ceiling", sr, "search", n, c, "rps")), cpu(get("ceiling", sr, "search", n, c, "db_cpu_us_per_req")),
          ratio(get("h1", sr, "search", n, c, "rps"), get("ceiling", sr, "search", n, c, "rps"))
      }
      print ""
      print "| Sites | Conns | Service req/s, with / without | Ceiling tx/s, with / without |"
      print "|---:|---:|---:|---:|"
      for (i = 1; i <= ni; i++) for (j = 1; j <= nic; j++) {
        n = ixn[i]; c = ixc[j]
        printf "| %s | %s | %s | %s |\n", n, c,
          ratio1(get("h1", "idx-on", "search", n, c, "rps"), get("h1", "idx-off", "search", n, c, "rps")),
          ratio1(get("ceiling", "idx-on", "search", n, c, "rps"), get("ceiling", "idx-off", "search", n, c, "rps"))
      }
      print ""
      for (i = 1; i <= ni; i++) {
        n = ixn[i]
        if (idx_note[n] != "") printf "- %s sites: not measured: %s.\n", n, idx_note[n]
        else if (idx_def[n] != "") printf "- %s sites: the index the service made: `%s`.\n", n, idx_def[n]
        else printf "- %s sites: **no GIN index in `bench_%s_idx`**: the key had no effect, so both instances searched without an index.\n", n, n
        if (idx_off[n] != "") printf "- %s sites: **`bench_%s` has a GIN index too** (`%s`): the runs without the key did not search without an index.\n", n, n, idx_off[n]
      }
      print ""
    }

    # Memory of list answers.
    if (get("h1", "mem-list", "all", n_main, mem_conns, "rps") != "") {
      print "### Memory"
      print ""
      printf "GET all of %s sites at %s connections on a fresh instance, warmed up with GET by id only: the peak RSS (`VmHWM`, reset before the run) while the load ran, then `VmRSS` each second from the end of the load.\n", n_main, mem_conns
      print ""
      print "| req/s | p50 ms | p99 ms | Errors | Peak RSS MiB |"
      print "|---:|---:|---:|---:|---:|"
      peak_list = get("h1", "mem-list", "all", n_main, mem_conns, "peak_rss_kib")
      printf "| %s | %s | %s | %s | %s |\n", rate(get("h1", "mem-list", "all", n_main, mem_conns, "rps")),
        ms(get("h1", "mem-list", "all", n_main, mem_conns, "p50_us")), ms(get("h1", "mem-list", "all", n_main, mem_conns, "p99_us")),
        get("h1", "mem-list", "all", n_main, mem_conns, "errors"), mib(peak_list)
      print ""
      ns = 0; first32 = ""
      while ((getline line < rssf) > 0) {
        split(line, f, " ")
        ns++; rss_s[ns] = f[1]; rss_k[ns] = f[2]
        if (first32 == "" && num(f[2]) && f[2] + 0 <= 32 * 1024) first32 = f[1]
      }
      close(rssf)
      if (ns > 0) {
        head = "| Seconds after the load |"; sep = "|---|"; row = "| RSS MiB |"
        for (i = 1; i <= ns; i++) { head = head " " rss_s[i] " |"; sep = sep "---:|"; row = row " " mib(rss_k[i]) " |" }
        print head; print sep; print row
        print ""
        last_rss = rss_k[ns]; last_s = rss_s[ns]
        printf "At %s s after the load: %s MiB; %s.\n", last_s, mib(last_rss),
          first32 != "" ? "at or below 32 MiB from " first32 " s on" : "not at or below 32 MiB within " last_s " s"
        print ""
      }
      printf "%s clients (`bench/nonreaders.py`, receive buffer: %s) each send GET all on a connection of its own and never read the answer, holding their connections, while one client asks GET by id in a loop on one connection (wrk). The same client first runs alone on the same fresh instance. Beside the %s it starts once the service has taken their requests in and is idle again; their peak RSS counts from before they connect.\n",
        nonreaders, nr_rcvbuf == "" || nr_rcvbuf ~ /default/ ? "the system default" : nr_rcvbuf " bytes", nonreaders
      print ""
      print "| GET by id, 1 connection | req/s | p50 ms | p99 ms | Errors | Peak RSS MiB |"
      print "|---|---:|---:|---:|---:|---:|"
      printf "| alone | %s | %s | %s | %s | %s |\n", rate(get("h1", "mem-alone", "by_id", n_main, 1, "rps")),
        ms(get("h1", "mem-alone", "by_id", n_main, 1, "p50_us")), ms(get("h1", "mem-alone", "by_id", n_main, 1, "p99_us")),
        get("h1", "mem-alone", "by_id", n_main, 1, "errors"), mib(get("h1", "mem-alone", "by_id", n_main, 1, "peak_rss_kib"))
      printf "| beside %s clients that never read | %s | %s | %s | %s | %s |\n", nonreaders,
        rate(get("h1", "mem-nonreaders", "by_id", n_main, 1, "rps")),
        ms(get("h1", "mem-nonreaders", "by_id", n_main, 1, "p50_us")), ms(get("h1", "mem-nonreaders", "by_id", n_main, 1, "p99_us")),
        get("h1", "mem-nonreaders", "by_id", n_main, 1, "errors"), mib(nr_peak)
      print ""
      if (num(nr_held))
        printf "%s of the %s clients sent their request; when they let go, %s MiB of answers waited unread in their receive buffers (held by the kernel, outside the service).\n\n",
          nr_sent != "" ? nr_sent : "–", nonreaders, mib(nr_held / 1024)
    }

    # The targets of the tuning work, checked against the medians above.
    print "### Targets"
    print ""
    print "| Target | Measured | |"
    print "|---|---|---|"
    split("16 64", tc, " ")
    split("by_id:0.85 search:0.9 all:0.6", goals, " ")
    for (g = 1; g <= 3; g++) {
      split(goals[g], kv, ":"); ep = kv[1]; goal = kv[2]
      text = ""; ok = 1; known = 1
      for (t = 1; t <= 2; t++) {
        r = ratio(get("h1", "main", ep, n_main, tc[t], "rps"), get("ceiling", "main", ep, n_main, tc[t], "rps"))
        text = text (t > 1 ? ", " : "") r " at " tc[t]
        if (r == "–") known = 0; else if (r + 0 < goal) ok = 0
      }
      printf "| %s: ≥ %s × ceiling at 16 and 64 connections | %s | %s |\n", name[ep], goal, text, verdict(ok, known)
    }
    text = ""; ok = 1; known = 1
    for (t = 1; t <= 2; t++) {
      x = get("h1", "main", "by_id", n_main, tc[t], "cpu_us_per_req")
      text = text (t > 1 ? ", " : "") cpu(x) " µs at " tc[t]
      if (!num(x)) known = 0; else if (x + 0 > 20) ok = 0
    }
    printf "| GET by id: service CPU ≤ 20 µs per request | %s | %s |\n", text, verdict(ok, known)
    e256 = get("h1", "main", "by_id", n_main, max_c, "errors")
    p50 = get("h1", "main", "by_id", n_main, max_c, "p50_us"); p99 = get("h1", "main", "by_id", n_main, max_c, "p99_us")
    known = num(p50) && num(p99) && p50 > 0
    printf "| GET by id at %s connections: no error, p99 ≤ 4 × p50 | %s errors, p99/p50 = %s | %s |\n", max_c,
      num(e256) ? e256 : "–", known ? sprintf("%.1f", p99 / p50) : "–",
      verdict(known && e256 == 0 && p99 <= 4 * p50, known)
    spread = lo != "" && lo > 0 ? hi / lo : ""
    mspread = mlo != "" && mlo > 0 ? mhi / mlo : ""
    printf "| GET all: cost per row roughly constant from the smallest to the largest table | per row of each answer: max/min %s (%s to %s ns); per row beyond the smaller table: max/min %s (%s to %s ns) | %s |\n",
      spread != "" ? sprintf("%.2f", spread) : "–", lo != "" ? sprintf("%.0f", lo) : "–",
      hi != "" ? sprintf("%.0f", hi) : "–",
      mspread != "" ? sprintf("%.2f", mspread) : "–", mlo != "" ? sprintf("%.0f", mlo) : "–",
      mhi != "" ? sprintf("%.0f", mhi) : "–", verdict(mspread != "" && mspread <= 1.5, mspread != "")
    r = ratio(get("h2", "main", "by_id", n_main, 64, "rps"), get("h1", "main", "by_id", n_main, 64, "rps"))
    printf "| HTTP/2 over TLS, GET by id: ≥ 0.7 × HTTP/1.1 at 64 | %s | %s |\n", r, verdict(r != "–" && r + 0 >= 0.7, r != "–")
    x = get("h1", "fresh", "by_id", n_main, max_c, "peak_rss_kib")
    printf "| Peak RSS under GET by id at %s connections ≤ 32 MiB (fresh instance) | %s MiB | %s |\n", max_c, mib(x), verdict(num(x) && x <= 32 * 1024, num(x))
    if (ni > 0) {
      nbig = ixn[1]
      for (i = 2; i <= ni; i++) if (ixn[i] + 0 > nbig + 0) nbig = ixn[i]
      r = ratio1(get("h1", "idx-on", "search", nbig, ixc[1], "rps"), get("h1", "idx-off", "search", nbig, ixc[1], "rps"))
      printf "| POST search of %s sites at %s connections: with db.searchIndex ≥ 10 × without | %s | %s |\n", nbig, ixc[1], r == "–" ? r : r "×", verdict(r != "–" && r + 0 >= 10, r != "–")
    }
    if (get("h1", "mem-list", "all", n_main, mem_conns, "rps") != "") {
      printf "| GET all of %s sites at %s connections: peak RSS ≤ 96 MiB | %s MiB | %s |\n", n_main, mem_conns, mib(peak_list), verdict(num(peak_list) && peak_list + 0 <= 96 * 1024, num(peak_list))
      printf "| After that load: RSS ≤ 32 MiB within 10 s | %s | %s |\n",
        ns == 0 ? "–" : (first32 != "" ? "≤ 32 MiB at " first32 " s; " : "") mib(last_rss) " MiB at " last_s " s",
        verdict(first32 != "" && first32 + 0 <= 10, ns > 0)
      printf "| Peak RSS with %s clients that never read GET all ≤ 128 MiB | %s MiB | %s |\n", nonreaders, mib(nr_peak), verdict(num(nr_peak) && nr_peak + 0 <= 128 * 1024, num(nr_peak))
    }
    print ""

    # Chart data: one block per endpoint; connections, HTTP/1.1, ceiling, HTTP/2.
    for (e = 1; e <= 3; e++) {
      ep = eps[e]
      printf "# %s\n", name[ep] > chartdat
      for (i = 1; i <= nc; i++) {
        c = cs[i]
        h1 = get("h1", "main", ep, n_main, c, "rps"); pg = get("ceiling", "main", ep, n_main, c, "rps")
        h2 = get("h2", "main", ep, n_main, c, "rps")
        pp = get("ceiling", "pipeline", ep, n_main, c, "rps")
        printf "%s %s %s %s %s\n", c, num(h1) ? h1 : "?", num(pg) ? pg : "?", num(h2) ? h2 : "?",
          num(pp) ? pp : "?" > chartdat
      }
      printf "\n\n" > chartdat
    }
  }' "$best" "$summary")

# Micro-benchmarks: the median of the repetitions when there are several.
micro_table=""
if [[ -f "$out/micro.csv" ]]; then
  micro_table=$(awk -F',' '
    function ns(v, unit) { return unit == "us" ? v * 1e3 : unit == "ms" ? v * 1e6 : unit == "s" ? v * 1e9 : v }
    function fmt(v) { return v >= 100 ? sprintf("%.0f", v) : sprintf("%.1f", v) }
    /^name,/ { for (i = 1; i <= NF; i++) col[$i] = i; header = 1; next }
    !header { next }
    {
      name = $1; gsub(/"/, "", name)
      agg = ""
      if (name ~ /_(mean|median|stddev|cv)$/) { agg = name; sub(/.*_/, "", agg); sub(/_(mean|median|stddev|cv)$/, "", name) }
      if (agg != "" && agg != "median") next
      if (agg == "" && (name in seen)) next
      if (!(name in seen)) order[++n] = name
      seen[name] = 1
      t[name] = ns($col["cpu_time"], $col["time_unit"])
      ips = ("items_per_second" in col) ? $col["items_per_second"] : ""
      item[name] = ips != "" && ips > 0 ? fmt(1e9 / ips) : "–"
    }
    END {
      print "| Benchmark | ns/op (CPU) | ns/item |"
      print "|---|---:|---:|"
      for (i = 1; i <= n; i++) printf "| `%s` | %s | %s |\n", order[i], fmt(t[order[i]]), item[order[i]]
    }' "$out/micro.csv")
fi

# The chart: requests per second against connections, one panel per endpoint.
{
  echo "set terminal pngcairo size 1500,540 font ',10'"
  echo "set output '$chart'"
  echo "set datafile missing '?'"
  echo "set multiplot layout 1,3 title 'requests per second against connections ($n_main sites; medians of $rounds round(s))'"
  echo "set logscale x 2"
  echo "set xlabel 'connections (HTTP/2: concurrent streams)'"
  echo "set ylabel 'requests/s'"
  echo "set yrange [0:*]"
  echo "set grid"
  echo "set key below height 1"
  echo "set xlabel offset 0,0.5"
  i=0
  for title in 'GET by id' 'POST search' 'GET all'; do
    echo "set title '$title'"
    plot="plot '$out/chart.dat' index $i using 1:2 with linespoints lw 2 title 'service, HTTP/1.1'"
    plot+=", '' index $i using 1:3 with linespoints lw 2 dt 2 title 'ceiling (pgbench)'"
    ((has_h2)) && plot+=", '' index $i using 1:4 with linespoints lw 2 title 'service, HTTP/2 + TLS'"
    ((i == 0)) && plot+=", '' index $i using 1:5 with linespoints lw 2 dt 3 title 'ceiling, pipelined (statements/s)'"
    echo "$plot"
    i=$((i + 1))
  done
  echo "unset multiplot"
} >"$out/chart.gp"
gnuplot "$out/chart.gp"

# "a, b and c"
listing() { awk -v OFS= '{ for (i = 1; i <= NF; i++) printf "%s%s", $i, (i < NF - 1 ? ", " : i == NF - 1 ? " and " : "") }' <<<"$*"; }

busy=$(awk -v l="${load_start%% *}" -v c="$cores" 'BEGIN { print (l + 0 > c * 0.25) ? 1 : 0 }')
{
  echo "# Benchmarks"
  echo
  echo "Generated by \`make bench\` (bench/run.sh, bench/report.sh) on $date, commit $commit."
  echo
  if [[ $quick == 1 ]]; then
    echo "> **Smoke run** (\`BENCH_QUICK=1\`: $rounds round of $duration s per run). These figures only show that"
    echo "> the harness works end to end; they are not measurements to compare against."
    echo
  fi
  if [[ $busy == 1 ]]; then
    echo "> The machine was busy when the run started (load average $load_start on $cores cores): other"
    echo "> work competed for the CPU, so these figures understate what the service and the database can do."
    echo
  fi
  echo "## Machine and versions"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| CPU | $cpu, $cores cores |"
  echo "| Memory | $memory |"
  echo "| System | $os, $kernel |"
  echo "| Load average (1, 5, 15 min) | $load_start at the start, ${load_end:-?} at the end |"
  echo "| Service build | $build_type, $compiler |"
  echo "| Database | $postgres |"
  echo "| Load generators | $wrk_version; $h2load_version; $pgbench_version |"
  echo "| Micro-benchmarks | Google Benchmark $benchmark_version |"
  echo
  echo "## Method"
  echo
  echo "- Everything runs on this one machine over loopback: the service, a throwaway PostgreSQL 15"
  echo "  cluster (fsync off) and the load generator. With $cores cores they compete for the CPU, so"
  echo "  absolute figures drift between runs; the ratio to the ceiling, measured in the same run, is"
  echo "  the figure to compare."
  echo "- The table \`dgs_sites\` holds $n_main sites (tables of $(listing "$rows_n") sites for the cost per row): names of the form"
  echo "  \"<city> <kind> <number>\", the three site types, mostly ONBOARDED with every other status mixed"
  echo "  in, a tenth never updated. Ids are 13-digit texts scattered over the key space; pgbench can"
  echo "  only compute numbers, so ids are digits to let it pick the same random existing ids."
  echo "- GET by id picks a random existing id per request; POST search sends"
  echo "  \`{\"search_value\":\"$search\"}\`, which matches ${search_matches:-?} of the $n_main sites; GET all returns"
  echo "  every site."
  echo "- HTTP/1.1: wrk with keep-alive, one request in flight per connection. HTTP/2 over TLS: h2load,"
  echo "  the given number of concurrent streams spread over connections of at most $h2_streams streams"
  echo "  each."
  echo "- The ceiling: pgbench \`-M prepared\` with the service's own statements, read from"
  echo "  \`internal/repository/repository.cpp\`, and as many clients as the service has connections."
  echo "  It receives rows as text and discards them; the service receives them in binary form and"
  echo "  answers with JSON. pgbench gives every client a database connection of its own, while the"
  echo "  service funnels its connections into a pool of db.maxConns; with many clients the"
  echo "  database's own contention can put the ratio above 1."
  echo "- Rounds alternate service and ceiling runs (HTTP/1.1, ceiling, HTTP/2 for each endpoint and"
  echo "  concurrency), $rounds round(s) of $duration s each; the tables show medians over the rounds"
  echo "  (errors summed, peak RSS the highest)."
  echo "- CPU µs/req: the service's user + system time (\`/proc/<pid>/stat\`, $(getconf CLK_TCK) ticks/s)"
  echo "  from the start of a run until it is idle again, over the requests it answered in that"
  echo "  time (its access lines; requests in flight when the load generator stops are finished and"
  echo "  counted). Peak RSS: \`VmHWM\` of the service,"
  echo "  reset before each run; it starts from what the process kept of earlier runs (the list"
  echo "  runs leave the heap larger), so the memory target is read from a separate fresh instance"
  echo "  that serves only GET by id. Latencies are those the load generator saw."
  echo "- The service writes one access line per request to standard output; during the runs that goes"
  echo "  to ${service_stdout/a file in memory/a file in memory (tmpfs)}, so the write is paid but no terminal or disk is."
  echo "- The pipelined ceiling of GET by id: pgbench \`-M prepared\` sending ${pipeline_depth:-?} copies of the"
  printf '%s\n' "  statement, each with a random existing id, between \`\\startpipeline\` and \`\\endpipeline\`:"
  echo "  as many as the service may have in flight on one connection (db.pipelineDepth). Its rate is"
  echo "  statements per second (transactions × ${pipeline_depth:-?}). The best ceiling of a round is the highest"
  echo "  rate pgbench reached in it at any client count; the service's ratio to it is taken per round."
  echo "- DB CPU µs/req: user + system time of the PostgreSQL server (the postmaster, its live"
  echo "  children, and through the postmaster's \`cutime\`/\`cstime\` the backends that ended) over the"
  echo "  same window and requests as the service's; background processes (checkpointer, WAL writer,"
  echo "  autovacuum) count too. For pgbench it counts from the moment every client's backend is up, over"
  echo "  the transactions that ended after that (per statement for the pipelined ceiling): the set-up"
  echo "  of its connections is left out, as the service's pool is open before its runs."
  echo "- db.maxConns: ${db_max_conns}; db.pipelineDepth: ${pipeline_depth_set:-the service default (${pipeline_depth:-?})};"
  echo "  server.answerMemory: ${answer_memory:-the service default}$([[ ${answer_memory:-} =~ ^[0-9]+$ ]] && echo " MiB")."
  echo
  echo "## Results"
  echo
  echo "![requests per second against connections](${chart##*/})"
  echo
  if ((!has_h2)); then
    echo "HTTP/2 over TLS: not measured (${h2_note:-no data})."
    echo
  fi
  echo "$tables"
  echo
  if [[ -n "$micro_table" ]]; then
    echo "## Micro-benchmarks"
    echo
    echo "CPU time per call of the functions on the request path (median of the repetitions);"
    echo "ns/item divides by the sites or rows handled in one call. \`BM_RouterServe\` includes"
    echo "spawning and running one coroutine on a loop, which \`BM_SpawnBaseline\` shows alone."
    echo
    echo "$micro_table"
    echo
  fi
  # The written account of where the time goes and what the tuning gained, kept beside the
  # harness and measured on the code it describes.
  if [[ -f "$here/analysis.md" ]]; then
    cat "$here/analysis.md"
    echo
  fi
  echo "Raw data: \`$(basename "$out")/\` beside the build (results.tsv, summary.tsv, micro.csv, one log per run)."
} >"$doc"
