-- Shared by the harness's wrk scripts: one line the harness parses, with every kind of error
-- (connect, read, write, timeout, and answers other than 2xx/3xx) counted.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("BENCH requests=%d duration_us=%d errors=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
