#!/usr/bin/env python3
"""Writes the measured sections of docs/reliability.md from a run's results.json.

  report.py RESULTS META DOC [DEPLOY_DOC]

Only the parts between the section markers are replaced, and only those the results cover:
a run of the TLS audit, of the failover phase or of the fleet phase alone keeps the soak
figures, and text outside the markers (the fuzzing and sanitizer figures) is kept as it stands.
The fleet phase also writes the HAProxy configuration it used into DEPLOY_DOC, between its
own markers there."""

import json
import os
import sys

SKELETON = """# Reliability

How the service behaves under long load, abuse and faults, measured on this code. The soak and
fault figures come from `make soak` (soak/README.md), which regenerates the marked sections
below from its own measurements; the TLS audit section comes from the same run (or from
`make soak-tls` alone).

<!-- soak:begin -->
<!-- soak:end -->

<!-- failover:begin -->
<!-- failover:end -->

<!-- fleet:begin -->
<!-- fleet:end -->

<!-- tls:begin -->
<!-- tls:end -->

## Fuzzing and sanitizers

TODO(lead)
"""


def splice(doc, key, body, after=None):
    """Replaces what is between the markers of `key`; a document without them gets them after
    the end marker of section `after`, or at its end."""
    begin, end = f"<!-- {key}:begin -->", f"<!-- {key}:end -->"
    i, j = doc.find(begin), doc.find(end)
    if i < 0 or j < i:
        anchor = doc.find(f"<!-- {after}:end -->") if after else -1
        if anchor < 0:
            doc = doc.rstrip("\n") + f"\n\n{begin}\n{end}\n"
        else:
            k = doc.find("\n", anchor)
            k = len(doc) if k < 0 else k + 1
            doc = doc[:k] + f"\n{begin}\n{end}\n" + doc[k:]
        i, j = doc.find(begin), doc.find(end)
    return doc[: i + len(begin)] + "\n" + body.rstrip("\n") + "\n" + doc[j:]


def mib(kib):
    return f"{kib / 1024:.1f}" if isinstance(kib, (int, float)) else "n/a"


def goaway(g):
    if not g:
        return "none"
    return f"{g['error']} (last stream {g['last_stream']}) after {g.get('after_s')} s"


def code(text):
    """`text` as a code span, whatever backticks it holds."""
    return "`` " + " ".join(str(text).split()) + " ``"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def verdict_lines(res, phases):
    lines = []
    for v in res.get("verdicts", []):
        if v["phase"].split(" (")[0] in phases or any(v["phase"].startswith(p) for p in phases):
            text = v["text"].replace("|", "\\|")
            lines.append(f"- **{'PASS' if v['pass'] else 'FAIL'}** {v['phase']}: {text}")
    return "\n".join(lines)


def soak_section(res, meta):
    p = res["phases"]
    kind = ("**A smoke run (SOAK_QUICK=1): shortened phases; not the figures of record.**"
            if res["quick"] else "A full run.")
    out = ["## Soak and fault runs", "",
           f"{kind} Measured {meta.get('date')} on commit {meta.get('commit')} "
           f"({meta.get('build_type')} build), {meta.get('cores')} cores ({meta.get('cpu')}), "
           f"{meta.get('postgres')}, {meta.get('openssl')}, libnghttp2 {meta.get('nghttp2')}. "
           "Clients, service and database share the machine and talk over loopback"
           + (" in a network namespace of the run's own." if meta.get("netns") == "1" else ".")
           , ""]
    out += ["### Verdicts", "", verdict_lines(res, ["main", "trickle", "h2", "fd limit", "db",
                                                    "survival"]), ""]

    m = p.get("main")
    if m:
        out += ["### Long load with database restarts", "",
                f"{m['h1'].get('conns')} kept-alive HTTP/1.1 connections (plain listener) and "
                f"{m['h2'].get('conns')} HTTP/2 connections over TLS with "
                f"{m['h2'].get('streams_per_conn')} concurrent streams each (TLS listener, a second "
                f"instance on the same database), for {m['duration_s']} s; each connection asks "
                f"GET by id, POST search or GET all of a 50-row table and waits "
                f"{res['pace_ms']:.0f} ms between requests. Every answer is checked against the "
                "answer recorded before the run (status and body byte for byte). PostgreSQL is "
                "halted (fast shutdown) at one and two thirds of the run, kept down 3 s and "
                "started again. A probe asks GET by id every 50 ms on its own kept-alive "
                "connection.", ""]
        rows = []
        for label, r in (("HTTP/1.1", m["h1"]), ("HTTP/2", m["h2"])):
            lat = r.get("latency", {})
            rows.append([label, r.get("requests"), r.get("failed"),
                         ", ".join(f"{k}: {v}" for k, v in r.get("kinds", {}).items()) or "-",
                         lat.get("p50_ms"), lat.get("p99_ms"), lat.get("max_ms")])
        out += [table(["load", "requests", "failed", "failures by kind", "p50 ms", "p99 ms",
                       "max ms"], rows), ""]
        rows = []
        for i, r in enumerate(m["restarts"], 1):
            rows.append([i, r["down_s"], r["first_good_after_accept_s"], r["probe_failures"],
                         "<br>".join(code(x) for x in r["probe_failure_sample"]).replace("|", "\\|")
                         or "-"])
        out += [table(["restart", "halt to accepting (s)",
                       "first correct probe answer after accepting (s)", "probe failures",
                       "what the probe saw"], rows), ""]
        eo = m["errors_outside_outages"]
        out += [f"Failed requests outside the outages (from the halt to 1 s after the database "
                f"accepted again): {eo['count']}.", ""]
        rows = []
        for name, s in m["memory"].items():
            if s:
                rows.append([name, mib(s["rss_kib"]["start"]), mib(s["rss_kib"]["peak"]),
                             mib(s["rss_kib"]["end"]), s["fds"]["start"], s["fds"]["peak"],
                             s["fds"]["end"]])
        out += [f"Resident memory (VmRSS) and open descriptors of each instance, sampled every "
                f"second from the end of a {m['warmup_s']} s warm-up to the end of the load:", "",
                table(["instance", "RSS start MiB", "RSS peak MiB", "RSS end MiB", "fds start",
                       "fds peak", "fds end"], rows), ""]

    t = p.get("trickle")
    if t:
        tr = t["trickle"]
        pr = t["probe"]
        ca = tr.get("closed_after_s", {})
        out += ["### Slow request heads", "",
                f"{tr.get('conns')} connections to the plain listener, opened over 10 s, each "
                f"sending a request head one byte every {tr.get('interval_s')} s. Meanwhile a "
                "normal client asks GET by id every 100 ms on a kept-alive connection.", "",
                table(["opened", "closed by the server", "closed after (s) min / median / max",
                       "what they got", "service fds before / peak / after"],
                      [[tr.get("opened"), tr.get("closed_by_server"),
                        f"{ca.get('min')} / {ca.get('p50')} / {ca.get('max')}",
                        ", ".join(f"{k}: {v}" for k, v in (tr.get("answers_seen") or {}).items()),
                        f"{t.get('fds_before')} / {t.get('fds_peak')} / {t.get('fds_after')}"]]),
                "",
                table(["normal client answers", "failed", "p50 ms", "p99 ms", "max ms"],
                      [[pr["answers"], pr["failed"], pr["p50_ms"], pr["p99_ms"], pr["max_ms"]]]),
                ""]

    abuse_rows = []
    for key, label in (("h2 rapid-reset", "stream opened and reset at once, repeated"),
                       ("h2 ping-flood", "PING + empty SETTINGS, never reading the answers")):
        a = p.get(key)
        if a:
            r, pr, mem = a["abuse"], a["probe"], a.get("memory")
            abuse_rows.append([label, r.get("sent"), goaway(r.get("goaway")),
                               r.get("closed_after_s"), mib(a["rss_before_kib"]),
                               mib(mem["rss_kib"]["peak"]) if mem else "n/a",
                               f"{pr['answers']} / {pr['failed']} / {pr['p99_ms']} / {pr['max_ms']}"])
    if t and "stream_limit" in t:
        s, pt, mem = t["stream_limit"], t["probe_tls"], t["memory"].get("tls")
        abuse_rows.append([f"streams beyond the limit of 250, heads never ended (server resets: "
                           f"{', '.join(f'{k} {v}' for k, v in s.get('server_resets', {}).items()) or 'none'})",
                           s.get("sent"), goaway(s.get("goaway")),
                           s.get("closed_after_s"), mib(t["rss_before_kib"]["tls"]),
                           mib(mem["rss_kib"]["peak"]) if mem else "n/a",
                           f"{pt['answers']} / {pt['failed']} / {pt['p99_ms']} / {pt['max_ms']}"])
    if abuse_rows:
        out += ["### HTTP/2 abuse", "",
                "One abusive connection over TLS at a time, raw frames; meanwhile an HTTPS probe "
                "asks GET by id every 100 ms on a connection of its own.", "",
                table(["abuse", "units sent", "GOAWAY", "closed by the server after (s)",
                       "RSS before MiB", "RSS peak MiB", "probe answers / failed / p99 ms / max ms"],
                      [[str(c).replace("|", "\\|") for c in r] for r in abuse_rows]), ""]

    f = p.get("fd limit")
    if f:
        out += ["### More connections than descriptors", "",
                f"A third instance started with `ulimit -n {f['nofile']}` and db.maxConns 2 "
                f"({f.get('fds_at_start')} descriptors open after warm-up); 120 connections "
                "opened at once, then one request on each.", "",
                table(["\"http: Accept error\" lines", "example", "held connections answered",
                       "their answers", "new client answered after the others closed (s)"],
                      [[f.get("accept_error_lines"),
                        code((f.get("accept_error_example") or "")[20:]),
                        f.get("held_connections_answered"),
                        ", ".join(f"{k}: {v}" for k, v in (f.get("statuses") or {}).items()),
                        f.get("new_client_answered_after_s")]]), ""]

    d = p.get("db")
    if d:
        out += ["### Database faults", "",
                "The plain instance with its default pool of 16. Health listener checked: "
                + ("yes." if d.get("health_listener_checked") else
                   "no (port 8080 was not this instance's).") + "", ""]
        rows = []
        for key, what in (("db too many clients",
                           "max_connections 20, every slot held by idle sessions, after a "
                           "restart"),
                          ("db auth failure", "the role's password changed, then a restart")):
            x = d.get(key)
            if x:
                for a in x["answers"]:
                    rows.append([what, a["request"], a["status"], code(a["body"]), a["ms"]])
                    what = ""
        if rows:
            out += [table(["fault", "request", "status", "body", "ms"],
                          [[str(c).replace("|", "\\|") for c in r] for r in rows]), ""]
        x = d.get("db slow statement")
        if x:
            sts = sorted({a["status"] for a in x["answers"]})
            ms = [a["ms"] for a in x["answers"]]
            hs = [h for h in x["health"] if h]
            out += [f"A {x['lock_s']} s `LOCK TABLE dgs_sites IN ACCESS EXCLUSIVE MODE`: "
                    f"{len(x['answers'])} requests sent during it got {sts} after "
                    f"{min(ms)}-{max(ms)} ms; the health listener answered "
                    + (f"{sum(1 for h in hs if h[0])} of {len(hs)} checks, slowest "
                       f"{max(h[1] or 0 for h in hs)} ms" if hs else "(not checked)")
                    + f"; statement-log \"SLOW SQL\" entries: {x['slow_log_entries']}.", ""]
    return "\n".join(out)


def failover_section(res, meta):
    f = res["phases"]["failover"]
    kind = ("**A smoke run (SOAK_QUICK=1): a shorter lead-in; not the figures of record.**"
            if res["quick"] else "A full run.")
    cores = int(meta.get("cores") or 1)
    load0 = f.get("loadavg_start", "")
    busy = load0 and float(load0.split()[0]) > cores * 0.25
    out = ["## Failover to a standby", "",
           f"{kind} Measured {meta.get('date')} on commit {meta.get('commit')} "
           f"({meta.get('build_type')} build), {cores} cores ({meta.get('cpu')}), "
           f"{meta.get('postgres')}. Load average (1, 5, 15 min) {load0 or '?'} at the start of "
           f"the phase, {f.get('loadavg_end', '?')} at its end"
           + (f": the machine was busy with other work, which competed for the {cores} cores."
              if busy else ".") + "", "",
           "A hot standby streams from the soak's cluster (`scripts/pg-cluster.sh standby`; the "
           "phase waits until it has replayed the service role and the seeded rows). A fresh "
           "plain instance gets `db.host: \"127.0.0.1,127.0.0.1\"`, `db.port: "
           "\"<primary>,<standby>\"` and `db.targetSessionAttrs: any`, so that it connects to "
           f"the primary while it is up. {f['conns']} kept-alive HTTP/1.1 connections ask GET "
           "by id, POST search or GET all, each waiting "
           f"{res['pace_ms']:.0f} ms between requests, every answer checked against the "
           "answer recorded before the run (status and body byte for byte); a probe asks GET "
           f"by id every 50 ms. After {f['before_s']} s the primary is halted (fast shutdown, "
           f"`pg-cluster.sh halt`) under load, {f['down_s']} s after the halt command it is "
           f"started again, and the load goes on {f['after_s']} s more. A wrong answer is a "
           "right status with another body, or a 404 \"record not found\" for a row that "
           "exists; any other answer that is not the recorded one is a failed answer.", ""]
    out += ["### Verdicts", "", verdict_lines(res, ["failover"]), ""]
    if "h1" not in f:
        return "\n".join(out)

    h1, pr = f["h1"], f["probe"]
    lat = h1.get("latency", {})
    pa = f["probe_after_resume"]
    out += [table(["figure", "value"], [
        ["answers (load / probe)", f"{h1.get('requests')} / {pr['answers']}"],
        ["failed answers", f"{f['failed']}"],
        ["wrong answers", f"{f['wrong']}"],
        ["halt command took (fast shutdown, until the server was down)",
         f"{f['halt_command_s']} s"],
        ["first / last failed answer after the halt command started",
         f"{f['first_failure_after_halt_s']} s / {f['last_failure_after_halt_s']} s"
         if f["first_failure_after_halt_s"] is not None else "none"],
        ["failed answers before the halt command or later than 1 s after it returned",
         f["failures_outside"]],
        ["resume command took (until the server accepted)", f"{f['resume_command_s']} s"],
        ["after the resume: failed answers; probe answers correct",
         f"{f['failures_after_resume']}; {pa['ok']} of {pa['answers']}"],
        ["load latency p50 / p99 / max", f"{lat.get('p50_ms')} / {lat.get('p99_ms')} / "
                                         f"{lat.get('max_ms')} ms"],
        ["probe latency p50 / p99 / max", f"{pr['p50_ms']} / {pr['p99_ms']} / {pr['max_ms']} ms"],
    ]), ""]

    seen = []
    for k, tally in sorted(h1.get("bodies", {}).items()):
        for body, n in sorted(tally.items(), key=lambda x: -x[1]):
            seen.append([f"load: {k}", n, code(body)])
    for k, n in sorted(h1.get("kinds", {}).items()):
        if k.startswith("transport"):
            seen.append([f"load: {k}", n, "-"])
    for x in f.get("probe_failures", []):
        seen.append(["probe", "", code(x)])
    if seen:
        out += ["What the clients got instead of the recorded answer:", "",
                table(["who, kind", "count", "body"],
                      [[str(c).replace("|", "\\|") for c in r] for r in seen]), ""]

    rows = []
    for key, label in (("before", "before the halt"), ("down", "primary down"),
                       ("after", "after the resume")):
        w = f["links"].get(key)
        if w:
            rows.append([label, w["primary_links"], w["standby_links"],
                         w["standby_links_max"], w["standby_sessions"], w["standby_xacts"]])
    if rows:
        out += ["Where the instance's database connections were (its TCP connections to each "
                "server, counted from its side every 0.5 s, the last count of each window; and "
                "on the standby, `pg_stat_activity` sessions of the service role and "
                "`pg_stat_database.xact_commit` of the soak database, which only this instance "
                "uses there):", "",
                table(["window", "to the primary", "to the standby", "to the standby, most",
                       "service role sessions on the standby",
                       "transactions committed on the standby"], rows), ""]
        after = f["links"].get("after") or {}
        if after:
            out += [f"When the primary came back the instance kept its connections where they "
                    f"were ({after['standby_links']} on the standby, {after['primary_links']} "
                    "on the primary at the end): with `any` a working connection to the "
                    "standby is as good as one to the primary, and only a new connection walks "
                    "the host list from the primary again."
                    if after.get("standby_links") and not after.get("primary_links") else
                    f"When the primary came back the instance had {after.get('primary_links')} "
                    f"connections on the primary and {after.get('standby_links')} on the "
                    "standby at the end.", ""]

    lg = f.get("log")
    if lg:
        out += [f"The instance's own log entries during the load (access lines left out), by "
                f"the second they were written in (the halt command began at {f.get('halt_at')}): "
                "error entries, and statement-log \"SLOW SQL\" entries, which say only that a "
                "statement took 200 ms or more.", "",
                table(["window", "error entries", "\"SLOW SQL\" entries"],
                      [[k, v["other"], v["slow"]] for k, v in lg.items()]), ""]
        for k, v in lg.items():
            if v["examples"] and k.startswith("from the halt"):
                out += ["The first entries of the halt's window:", ""]
                out += [f"- {code(e[:300])}" for e in v["examples"]] + [""]
    mem = f.get("memory")
    if mem:
        out += ["The instance's resident memory (VmRSS) and open descriptors, sampled every "
                "second through the load:", "",
                table(["RSS start MiB", "RSS peak MiB", "RSS end MiB", "fds start", "fds peak",
                       "fds end"],
                      [[mib(mem["rss_kib"]["start"]), mib(mem["rss_kib"]["peak"]),
                        mib(mem["rss_kib"]["end"]), mem["fds"]["start"], mem["fds"]["peak"],
                        mem["fds"]["end"]]]), ""]
    return "\n".join(out)


def fleet_section(res, meta):
    f = res["phases"]["fleet"]
    kind = ("**A smoke run (SOAK_QUICK=1): a shorter load; not the figures of record.**"
            if res["quick"] else "A full run.")
    cores = int(meta.get("cores") or 1)
    load0 = f.get("loadavg_start", "")
    # The phase itself keeps about half a core busy: more than that is other work.
    busy = ((load0 and float(load0.split()[0]) > cores * 0.5)
            or (f.get("loadavg_max") or 0) > cores)
    out = ["## A fleet behind HAProxy", "",
           f"{kind} Measured {meta.get('date')} on commit {meta.get('commit')} "
           f"({meta.get('build_type')} build), {cores} cores ({meta.get('cpu')}), "
           f"{meta.get('postgres')}, {f.get('haproxy_version', 'HAProxy')} (Debian's package). "
           f"Load average (1, 5, 15 min) {load0 or '?'} at the start "
           f"of the phase, {f.get('loadavg_end', '?')} at its end"
           + (f", 1-minute average at most {f['loadavg_max']} during the load"
              if f.get("loadavg_max") is not None else "")
           + (f": the machine was busy with other work, which competed for the {cores} cores."
              if busy else ".") + "", "",
           "Three instances, each in a network namespace of its own (so each has its own health "
           "listener on port 8080), joined to the harness's namespace by a veth pair "
           "(198.18.N.1 on the harness's side, 198.18.N.2 on the instance's, no other route), "
           "each with `server.shutdownGrace: "
           f"{f['grace_s']}` and reading the soak's table over its pair. HAProxy runs in the "
           "harness's namespace on loopback, balances over the three and checks each one's "
           "`GET /readyz` on port 8080 (its configuration: [docs/deployment.md]"
           "(deployment.md#several-instances-behind-haproxy)). "
           f"{f['conns']} kept-alive HTTP/1.1 connections to HAProxy ask GET by id, POST search "
           f"or GET all, each waiting {res['pace_ms']:.0f} ms between requests, for "
           f"{f['seconds']} s, every answer checked against the answer recorded before the run "
           "(status and body byte for byte); a probe asks GET by id every 50 ms. At one third "
           "instance a gets SIGTERM (an orderly stop); once it has exited and HAProxy has marked "
           "it down it is started again in its namespace, on the same port. At two thirds "
           "instance b gets SIGKILL as soon as HAProxy counts a request in flight on it "
           "(`show stat`, `scur`, read every 2 ms for at most 3 s), and is started again once "
           "HAProxy has marked it down. "
           "HAProxy's view of each server is polled every 20 ms.", ""]
    out += ["### Verdicts", "", verdict_lines(res, ["fleet"]), ""]
    if "h1" not in f:
        return "\n".join(out)

    h1, pr, st, kl = f["h1"], f["probe"], f["stop"], f["kill"]
    lat = h1.get("latency", {})
    kinds = ", ".join(f"{k}: {v}" for k, v in f.get("kinds", {}).items()) or "none"
    out += [table(["figure", "value"], [
        ["answers (load / probe)", f"{h1.get('requests')} / {pr['answers']}"],
        ["failed answers (by kind)", f"{f['failures_total']} ({kinds})".replace("|", "\\|")],
        ["wrong answers", f["wrong"]],
        ["load latency p50 / p99 / max",
         f"{lat.get('p50_ms')} / {lat.get('p99_ms')} / {lat.get('max_ms')} ms"],
        ["probe latency p50 / p99 / max", f"{pr['p50_ms']} / {pr['p99_ms']} / {pr['max_ms']} ms"],
        [f"a: SIGTERM ({st['at_s']} s into the load) to its exit; exit status",
         f"{st['exit_after_s']} s; {st['exit']}"
         + ("" if st["stopped_entry"] else " (no \"server stopped\" entry)")],
        ["a: SIGTERM to HAProxy marking it down", f"{st['marked_down_after_s']} s"],
        ["a: restart to HAProxy marking it up (SIGTERM to up)",
         f"{st['restart_to_up_s']} s ({st['signal_to_up_s']} s)"],
        ["failed answers from the start of the load to the SIGKILL", st["failures"]],
        [f"b: requests in flight at the SIGKILL ({kl['at_s']} s into the load), as HAProxy "
         "counted them (`scur`)", kl["inflight"]],
        ["the load's requests outstanding on any server about the SIGKILL (noted "
         f"{kl.get('client_outstanding_after_ms')} ms after it)", kl.get("client_outstanding")],
        ["b: SIGKILL to HAProxy marking it down", f"{kl['down_after_s']} s"],
        ["b: restart to HAProxy marking it up (SIGKILL to up)",
         f"{kl['restart_to_up_s']} s ({kl['signal_to_up_s']} s)"],
        ["failed answers from the SIGKILL on; after b was marked down",
         f"{kl['failures']}; {kl['failures_after_down']}"],
    ]), ""]
    out += ["Failed answers by window (by the time the client got them, seconds into the "
            "load), and the requests HAProxy retried (by the time it accepted them, from its "
            "log):", "",
            table(["window", "from (s)", "to (s)", "failed answers", "retried by HAProxy"],
                  [[w["window"], w["from_s"], w["to_s"], w["failed"], w.get("retried")]
                   for w in f["windows"]]), ""]
    if f.get("failures"):
        out += ["Every failed answer (the first 200):", "",
                table(["at (s)", "took (ms)", "who", "what"],
                      [[x["t"], x["took_ms"], x["who"], code(x["kind"]).replace("|", "\\|")]
                       for x in f["failures"]]), ""]
    hl = f.get("haproxy_log") or {}
    servers = f.get("servers") or {}
    if servers:
        out += ["HAProxy's counters per server at the end of the load (`show stat`): requests "
                "sent, retries and redispatches away from it, connection and answer errors, "
                "checks failed, times marked down:", "",
                table(["server", "sessions", "retries", "redispatches", "connection errors",
                       "answer errors", "failed checks", "marked down"],
                      [[n, s.get("stot"), s.get("wretr"), s.get("wredis"), s.get("econ"),
                        s.get("eresp"), s.get("chkfail"), s.get("chkdown")]
                       for n, s in servers.items()]), ""]
    if hl:
        out += [f"HAProxy's log (`option httplog`): {hl.get('requests_logged')} requests, "
                f"{hl.get('retried')} of them retried ({hl.get('redispatched')} on another "
                f"server); {hl.get('bad_total')} answered other than 200 or ended otherwise "
                "than normally (termination state other than `----`)"
                + (":" if hl.get("bad") else ".")]
        if hl.get("bad"):
            out += ["", table(["accepted at (s)", "server", "Tq/Tw/Tc/Tr/Ta ms", "status",
                               "termination", "retries", "request"],
                              [[u["t"], u["server"], u["timers"], u["status"], code(u["term"]),
                                u["retries"], code(u["request"])]
                               for u in hl["bad"][:40]])]
        out += [""]
    tr = f.get("transitions") or []
    if tr:
        out += ["HAProxy's view of the servers as polled (seconds into the load: server state): "
                + "; ".join(f"{t} {n} {s}" for t, n, s in tr if t is not None and t >= 0)
                + ".", ""]
    return "\n".join(out)


def haproxy_section(res, meta):
    f = res["phases"]["fleet"]
    out = [f"Generated by `make soak` (phase `fleet`, soak/README.md) on {meta.get('date')}, "
           f"commit {meta.get('commit')}, {f.get('haproxy_version', 'HAProxy')}: the file that "
           "run used, its addresses and ports as they were. The three instances listen on "
           "198.18.N.2, each in a network namespace of its own with its health listener on "
           f"port 8080, and run with `server.shutdownGrace: {f['grace_s']}`.", "",
           "```haproxy", f.get("haproxy_cfg", "").rstrip("\n"), "```", "",
           "Why the lines that are not HAProxy's defaults are there:", ""]
    out += [f"- {code(line)}: {why}." for line, why in f.get("haproxy_why", [])]
    out += [""]
    if "stop" in f:
        st, kl = f["stop"], f["kill"]
        a = f["servers"]["a"]
        w = {x["window"].split(",")[0]: x for x in f.get("windows", [])}
        smoke = " (a smoke run)" if res.get("quick") else ""
        out += [f"Measured with it{smoke}: {f['h1'].get('requests')} requests in "
                f"{f['seconds']} s on {f['conns']} connections; an instance's orderly stop "
                f"(SIGTERM) and restart cost {st['failures']} requests, HAProxy marking it "
                f"down {st['marked_down_after_s']} s after the signal; a SIGKILL cost "
                f"{kl['failures']} with {kl['inflight']} in flight on that instance, HAProxy "
                f"marking it down {kl['down_after_s']} s after the kill. The figures: "
                "[docs/reliability.md](reliability.md#a-fleet-behind-haproxy).", "",
                "An orderly stop closes the instance's API port the moment it begins, while the "
                "checks take up to `inter` × `fall` (here 1 s) to notice: until then the "
                "connections HAProxy opens to that instance are refused, and `option "
                "redispatch 1` sends those requests to another one ("
                f"{(w.get('SIGTERM to a') or {}).get('retried')} in the run above). Connections "
                "to the instances stay open between requests and are shared (HAProxy's "
                "defaults, `option http-keep-alive` and `http-reuse safe`); the stopping "
                "instance closes its idle ones at once and answers the busy ones with "
                f"`Connection: close`; HAProxy counted {a.get('eresp')} answer errors and "
                f"{a.get('econ')} connection errors on it."]
    return "\n".join(out)


def tls_section(res, meta):
    t = res["tls"]
    out = ["## TLS audit", "",
           f"testssl.sh {t.get('testssl')} against the HTTPS listener (`localhost`, a test CA "
           f"given with `--add-ca`), {meta.get('date')}, commit {meta.get('commit')}, "
           f"{meta.get('openssl')}. Checks: protocols, cipher categories, forward secrecy, "
           "server preferences, server defaults, HTTP headers, vulnerabilities, ciphers per "
           "protocol (`-p -s -f -P -S -h -U -E`). testssl.sh 3.0 (the Debian 12 package) has no "
           "option for a client certificate, so for the mTLS run its openssl calls got the "
           "client certificate from a wrapper (`--openssl`); its own socket probes need only "
           "the server's hello. `openssl s_client` handshakes confirm each protocol version.",
           ""]
    for mode, title in (("tls", "Without mTLS"), ("mtls", "With mTLS (`ssl.mtls: true`)")):
        r = t.get(mode)
        if not r:
            continue
        findings = flat(r.get("findings"))
        by = {}
        for f in findings:
            by[f.get("severity", "?")] = by.get(f.get("severity", "?"), 0) + 1
        protos = [f"{f['id']}: {f['finding']}" for f in findings if f["section"] == "protocols"]
        suites = [f["finding"] for f in findings if f["section"] == "ciphers"
                  and f["id"].startswith("cipher-") and "not offered" not in f["finding"]]
        if not suites:
            suites = [f["finding"] for f in findings if f["id"].startswith("cipher_x")
                      or f["id"].startswith("cipher-tls")]
        out += [f"### {title}", "",
                f"testssl.sh took {r['seconds']} s (exit {r['exit']}). Findings by severity: "
                + ", ".join(f"{k} {v}" for k, v in sorted(by.items())) + ".", "",
                "Protocols: " + "; ".join(protos) + ".", "",
                "Handshakes with `openssl s_client`: "
                + ", ".join(f"{k} {'completed' if v else 'refused'}"
                            for k, v in r["handshakes"].items()) + ".", ""]
        if suites:
            out += ["Suites offered (as testssl.sh lists them):", ""]
            out += [f"- `{' '.join(s.split())}`" for s in suites] + [""]
        prefs = [f"{f['id']}: {' '.join(f['finding'].split())}" for f in findings
                 if f["section"] == "serverPreferences"]
        if prefs:
            out += ["Server preferences: " + "; ".join(prefs) + ".", ""]
        weak = [f for f in findings
                if f.get("severity") in ("LOW", "MEDIUM", "HIGH", "CRITICAL", "WARN")]
        if weak:
            out += ["Findings rated LOW or worse, and checks that testssl.sh could not make "
                    "(WARN):", "",
                    table(["id", "severity", "finding", "concerns"],
                          [[f["id"], f["severity"], f["finding"].replace("|", "\\|"),
                            "the harness's test certificate"
                            if f["id"].startswith("cert_") or f["id"] == "DNS_CAArecord"
                            else "the listener"] for f in weak]), ""]
        else:
            out += ["No finding rated LOW or worse.", ""]
        rating = [f for f in findings if f["section"] == "rating"
                  or f["id"] in ("overall_grade", "final_score")]
        if rating:
            out += ["Rating: " + "; ".join(f"{f['id']} {f['finding']}" for f in rating) + ".", ""]
    return "\n".join(out)


def flat_findings(doc):
    """The findings of a testssl.sh pretty JSON file as one list."""
    out = []
    if not isinstance(doc, dict):
        return out
    for scan in doc.get("scanResult", []):
        for section, items in scan.items():
            if isinstance(items, list):
                for f in items:
                    if isinstance(f, dict) and "id" in f:
                        out.append(dict(f, section=section))
    return out


def flat(doc):
    """The findings of a testssl.sh JSON file, each with its finding as text."""
    return [dict(f, finding=str(f.get("finding", ""))) for f in flat_findings(doc)]


def main():
    results_path, meta_path, doc_path = sys.argv[1:4]
    deploy_path = sys.argv[4] if len(sys.argv) > 4 else None
    with open(results_path, encoding="utf-8") as f:
        res = json.load(f)
    meta = {}
    with open(meta_path, encoding="utf-8") as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            meta[k] = v
    doc = SKELETON
    if os.path.exists(doc_path):
        with open(doc_path, encoding="utf-8") as f:
            doc = f.read()
    soak_keys = {"main", "trickle", "h2 rapid-reset", "h2 ping-flood", "fd limit", "db"}
    if soak_keys & set(res.get("phases", {})):
        doc = splice(doc, "soak", soak_section(res, meta))
    if "failover" in res.get("phases", {}):
        doc = splice(doc, "failover", failover_section(res, meta), after="soak")
    fleet = "fleet" in res.get("phases", {})
    if fleet:
        doc = splice(doc, "fleet", fleet_section(res, meta), after="failover")
    if res.get("tls"):
        doc = splice(doc, "tls", tls_section(res, meta))
    with open(doc_path, "w", encoding="utf-8") as f:
        f.write(doc)
    # Only a run that went through its load replaces the example.
    if fleet and deploy_path and "stop" in res["phases"]["fleet"]:
        deploy = "# Deployment\n"
        if os.path.exists(deploy_path):
            with open(deploy_path, encoding="utf-8") as f:
                deploy = f.read()
        deploy = splice(deploy, "fleet:haproxy", haproxy_section(res, meta))
        with open(deploy_path, "w", encoding="utf-8") as f:
            f.write(deploy)


if __name__ == "__main__":
    main()
