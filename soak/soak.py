#!/usr/bin/env python3
"""The soak and fault phases (soak/README.md). Started by soak/run.sh with its environment:
SOAK_BINARY, SOAK_ROOT (the checkout), SOAK_WORK (a scratch directory), SOAK_RESULTS (where the
results go as JSON), SOAK_SECONDS, SOAK_QUICK, SOAK_PACE_MS, SOAK_PHASES.

Every phase prints a summary line with PASS or FAIL against its criterion; the results file
holds the figures behind them."""

import calendar
import ctypes
import json
import os
import re
import resource
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time

from report import flat_findings

ROOT = os.environ["SOAK_ROOT"]
BINARY = os.environ["SOAK_BINARY"]
WORK = os.environ["SOAK_WORK"]
RESULTS = os.environ["SOAK_RESULTS"]
QUICK = os.environ.get("SOAK_QUICK", "0") == "1"
SECONDS = int(os.environ.get("SOAK_SECONDS") or (60 if QUICK else 600))
PACE_MS = float(os.environ.get("SOAK_PACE_MS", "250"))
PHASES = (os.environ.get("SOAK_PHASES")
          or "main trickle h2 fdlimit db failover fleet tls").split()
PGBIN = os.environ.get("PG_BINDIR", "/usr/lib/postgresql/15/bin")
PY = sys.executable
CLIENTS = os.path.join(ROOT, "soak", "clients.py")
BASE = "/api/v1/brivel/quillet"
ROWS = 50
SEARCH = "lab"

H1_CONNS = 256
H2_CONNS = 64
TRICKLE_CONNS = int(os.environ.get("SOAK_TRICKLE_CONNS") or (500 if QUICK else 2000))
TRICKLE_SECONDS = 75 if QUICK else 90
HEAD_LIMIT_S = 60  # common/http/limits.h
DB_DOWN_SECONDS = 3
RECOVERY_LIMIT_S = 1.0


def log(msg):
    print(f"[soak {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


results = {"quick": QUICK, "seconds": SECONDS, "pace_ms": PACE_MS, "phases": {}}
verdicts = []


def verdict(phase, ok, text):
    verdicts.append({"phase": phase, "pass": bool(ok), "text": text})
    print(f"{'PASS' if ok else 'FAIL'}  {phase}: {text}", flush=True)


def save():
    results["verdicts"] = verdicts
    with open(RESULTS, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)


# --- the database ------------------------------------------------------------------------------

PG_DIR = os.path.join(WORK, "pg")
pg = {}


def pg_cluster(cmd):
    subprocess.run([os.path.join(ROOT, "scripts", "pg-cluster.sh"), cmd, PG_DIR], check=True,
                   stdout=subprocess.DEVNULL)
    note_postmaster()


def note_postmaster():
    """The server's process id, from its pid file (backends of this cluster are its children)."""
    try:
        with open(os.path.join(PG_DIR, "data", "postmaster.pid"), encoding="utf-8") as f:
            pg["postmaster"] = int(f.readline())
    except (OSError, ValueError):
        pg["postmaster"] = None


def psql(sql, db="postgres", check=True, script=False, cluster=None):
    """As the superuser, over the cluster's local socket (trusted, so that a changed password
    or a full server still lets us in). A script runs statement by statement. `cluster` is
    (directory, port) of another cluster than the soak's own (its standby)."""
    source = ["-f", "-"] if script else ["-c", sql]
    where, port = cluster or (PG_DIR, pg["port"])
    r = subprocess.run(
        [os.path.join(PGBIN, "psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", where,
         "-p", port, "-U", pg["admin"], "-d", db, *source],
        input=sql if script else None, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"psql failed: {r.stderr.strip()}")
    return r.stdout.strip()


def pg_accepting():
    return subprocess.run([os.path.join(PGBIN, "pg_isready"), "-q", "-h", "127.0.0.1", "-p",
                           pg["port"], "-t", "1"]).returncode == 0


def pg_restart():
    """Halts the server, keeps it down a while, starts it again; returns the times (epoch s)
    of the halt, of the server's going down and of its first accepting a connection."""
    t_halt = time.time()
    pg_cluster("halt")
    t_down = time.time()
    time.sleep(DB_DOWN_SECONDS)
    starter = subprocess.Popen([os.path.join(ROOT, "scripts", "pg-cluster.sh"), "resume", PG_DIR],
                               stdout=subprocess.DEVNULL)
    t_accept = None
    while t_accept is None:
        if pg_accepting():
            t_accept = time.time()
        else:
            time.sleep(0.02)
    starter.wait()
    note_postmaster()
    return {"halt": t_halt, "down": t_down, "accept": t_accept}


def setup_database():
    pg_cluster("start")
    env = {}
    with open(os.path.join(PG_DIR, "env"), encoding="utf-8") as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    pg.update(port=env["QUILLET_TEST_PGPORT"], admin=env["QUILLET_TEST_PGUSER"],
              user="soak_svc", password=secrets.token_hex(16))
    psql(f"CREATE ROLE soak_svc LOGIN PASSWORD '{pg['password']}'")
    psql("CREATE ROLE soak_idle LOGIN")
    psql("CREATE DATABASE soak OWNER soak_svc")
    with open(os.path.join(ROOT, "bench", "sql", "seed.sql"), encoding="utf-8") as f:
        seed = f.read().replace(":n", str(ROWS))
    psql(seed, db="soak", script=True)
    psql("ALTER TABLE dgs_sites OWNER TO soak_svc", db="soak")
    pg["ids"] = psql("SELECT site_id FROM dgs_sites ORDER BY site_id", db="soak").split()


# --- certificates -------------------------------------------------------------------------------

TLS = os.path.join(WORK, "tls")


def make_certs():
    os.makedirs(TLS, exist_ok=True)
    cnf = os.path.join(TLS, "tls.cnf")
    with open(cnf, "w", encoding="utf-8") as f:
        f.write("[req]\ndistinguished_name = dn\n[dn]\n"
                "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
                "[server]\nsubjectAltName = DNS:localhost, IP:127.0.0.1\nextendedKeyUsage = serverAuth\n"
                "[client]\nextendedKeyUsage = clientAuth\n")

    def run(*a):
        subprocess.run(a, check=True, cwd=TLS, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("openssl", "req", "-x509", "-config", cnf, "-extensions", "ca", "-newkey", "ec",
        "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "400", "-subj",
        "/CN=quillet soak CA", "-keyout", "ca.key", "-out", "ca.crt")
    for name in ("server", "client"):
        run("openssl", "req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{name}.key",
            "-out", f"{name}.csr")
        run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "400", "-extfile", cnf, "-extensions", name, "-out",
            f"{name}.crt")


# --- the service --------------------------------------------------------------------------------

# Variables that would override the configuration file.
OVERRIDES = ("CONFIG_DIR", "CONFIG_YAML", "DB", "SSL", "SERVER", "LOGLEVEL", "POSTGRES_DB",
             "POSTGRES_HOST", "POSTGRES_USERNAME", "POSTGRES_PASSWORD", "POSTGRES_PORT")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LIBC = ctypes.CDLL(None, use_errno=True)  # loaded here: a forked child only calls into it


def die_with_parent():
    """For a child that must not outlive the harness, should the harness end without stopping
    it (killed, or a crash)."""
    LIBC.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Service:
    """An instance of the service. With `netns` (the pid of a process in another network
    namespace) it runs in that namespace and is reached at `host`; `port` keeps the API port
    of an earlier instance there, and `server_extra` adds lines to the server section."""

    def __init__(self, name, tls=False, mtls=False, max_conns=None, nofile=None,
                 db_host="127.0.0.1", db_port=None, db_extra=(), netns=None, host="127.0.0.1",
                 port=None, server_extra=()):
        self.name = name
        self.tls = tls
        self.host = host
        self.dir = os.path.join(WORK, "svc-" + name)
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        self.port = port or free_port()
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self.stdout_path = os.path.join(self.dir, "stdout.log")  # without the access lines
        lines = ["logLevel: INFO", "db:", "  name: soak", f"  host: \"{db_host}\"",
                 f"  port: \"{db_port or pg['port']}\"", f"  user: {pg['user']}",
                 f"  password: \"{pg['password']}\""]
        lines += [f"  {line}" for line in db_extra]
        if max_conns:
            lines.append(f"  maxConns: {max_conns}")
        lines += ["server:", f"  port: {self.port}"]
        lines += [f"  {line}" for line in server_extra]
        if tls:
            lines += ["ssl:", "  enabled: true", f"  crtPath: {TLS}/server.crt",
                      f"  keyPath: {TLS}/server.key", f"  caCrtPath: {TLS}/ca.crt"]
            if mtls:
                lines.append("  mtls: true")
        with open(os.path.join(self.dir, "config.yaml"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        env = {k: v for k, v in os.environ.items() if k not in OVERRIDES}

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            die_with_parent()

        # nsenter enters the namespace and then runs the binary in its own place (no fork), so
        # that the process id is the service's.
        command = ["nsenter", "-t", str(netns), "-n", "--", BINARY] if netns else [BINARY]
        self.proc = subprocess.Popen(command, cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                     stderr=open(self.stderr_path, "ab"), preexec_fn=limits)
        # The access lines (one per request) are dropped; the service's other lines are kept,
        # each as it comes, so that a phase can tell which lines its own time brought.
        self.filter = subprocess.Popen(["grep", "--line-buffered", "-av", "^{"],
                                       stdin=self.proc.stdout,
                                       stdout=open(self.stdout_path, "ab"))
        self.proc.stdout.close()
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def wait_ready(self, path):
        deadline = time.time() + 30
        while time.time() < deadline:
            if not self.alive():
                raise RuntimeError(f"the service {self.name} ended: {self.tail()}")
            try:
                status, _ = http_get(self.port, path, tls=self.tls, host=self.host)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"the service {self.name} did not answer within 30 s")

    def tail(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return " | ".join(f.read().splitlines()[-3:])

    def stderr_lines(self, needle):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f if needle in line]

    def stop(self):
        crashed = not self.alive()
        if not crashed:
            self.proc.terminate()
        self.proc.wait()
        self.filter.wait()
        return {"alive_until_stopped": not crashed, "exit": self.proc.returncode,
                "panics": len(self.stderr_lines("panic"))}

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))


def http_get(port, path, tls=False, method="GET", body=b"", timeout=10, host="127.0.0.1"):
    """A one-off request on a connection of its own; returns (status, body)."""
    import http.client
    import ssl

    if tls:
        ctx = ssl.create_default_context(cafile=os.path.join(TLS, "ca.crt"))
        conn = http.client.HTTPSConnection(host, port, timeout=timeout, context=ctx)
    else:
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body else {}
        conn.request(method, path, body=body or None, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class Sampler:
    """VmRSS and open descriptors of some services, once a second."""

    def __init__(self, services):
        self.services = services
        self.samples = {s.name: [] for s in services}
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag.is_set():
            t = time.time()
            for s in self.services:
                try:
                    self.samples[s.name].append((t, s.rss_kib(), s.fds()))
                except OSError:
                    pass
            self.stop_flag.wait(1)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        return self.samples


def spread(samples, t_from, t_to):
    """start (first sample from t_from), peak and end (last sample up to t_to) of RSS and fds."""
    window = [s for s in samples if t_from <= s[0] <= t_to]
    if not window:
        return None
    return {"rss_kib": {"start": window[0][1], "peak": max(s[1] for s in window),
                        "end": window[-1][1]},
            "fds": {"start": window[0][2], "peak": max(s[2] for s in window),
                    "end": window[-1][2]},
            "samples": len(window)}


def client(role, out, *args):
    return subprocess.Popen([PY, CLIENTS, role, "--out", out, *map(str, args)])


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"error": f"no result in {path}"}


def read_probe(path):
    rows = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    rows.append(json.loads(line))
                except ValueError:
                    pass
    except OSError:
        pass
    return rows


def probe_summary(rows):
    lat = sorted(r["t1"] - r["t0"] for r in rows)

    def q(p):
        i = min(len(lat) - 1, max(0, int(len(lat) * p + 0.999999) - 1))
        return round(lat[i] * 1000, 1)

    return {"answers": len(rows), "failed": sum(1 for r in rows if not r["ok"]),
            "p50_ms": q(0.5) if lat else None, "p99_ms": q(0.99) if lat else None,
            "max_ms": round(lat[-1] * 1000, 1) if lat else None}


# --- targets: the requests of the mixed load and their known answers -----------------------------

def make_targets(svc):
    targets = []
    ids = pg["ids"]
    for i, site in enumerate(ids[:20]):
        targets.append({"method": "GET", "path": f"{BASE}/sites/{site}", "body": "",
                        "weight": 3 if i else 10})
    body = json.dumps({"search_value": SEARCH})
    targets.append({"method": "POST", "path": f"{BASE}/sites/search", "body": body,
                    "weight": 20})
    targets.append({"method": "GET", "path": f"{BASE}/sites", "body": "", "weight": 20})
    for t in targets:
        answers = set()
        for _ in range(2):  # the answer must not change from one request to the next
            status, answer = http_get(svc.port, t["path"], method=t["method"],
                                      body=t["body"].encode())
            if status != 200:
                raise RuntimeError(f"{t['method']} {t['path']}: {status} {answer[:200]!r}")
            answers.add(answer)
        if len(answers) != 1:
            raise RuntimeError(f"{t['path']}: the answer differs between two requests")
        t["status"] = 200
        t["answer"] = answers.pop().decode()
    path = os.path.join(WORK, "targets.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(targets, f)
    return path


def health_port_ours(svc):
    """Whether port 8080 is this service's health listener (it stays silent when taken)."""
    r = subprocess.run(["ss", "-Hltnp", "sport = :8080"], capture_output=True, text=True)
    return f"pid={svc.pid}," in r.stdout


def health_ok():
    try:
        t0 = time.time()
        status, body = http_get(8080, "/healthz", timeout=3)
        return status == 200 and body == b"healthy", round((time.time() - t0) * 1000, 1)
    except OSError:
        return False, None


# --- phases -------------------------------------------------------------------------------------

def phase_main(plain, tls, targets):
    name = "main"
    warmup = 10 if QUICK else 60
    log(f"main: {H1_CONNS} HTTP/1.1 + {H2_CONNS} HTTP/2 connections for {SECONDS} s, "
        f"PostgreSQL restarted twice")
    sampler = Sampler([plain, tls])
    probe_out = os.path.join(WORK, "main-probe.jsonl")
    t_start = time.time()
    h1 = client("load-h1", os.path.join(WORK, "main-h1.json"), "--port", plain.port,
                "--targets", targets, "--conns", H1_CONNS, "--seconds", SECONDS,
                "--pace-ms", PACE_MS)
    h2 = client("load-h2", os.path.join(WORK, "main-h2.json"), "--port", tls.port, "--tls",
                "--ca", os.path.join(TLS, "ca.crt"), "--targets", targets, "--conns", H2_CONNS,
                "--streams", 2, "--seconds", SECONDS, "--pace-ms", PACE_MS)
    probe = client("probe", probe_out, "--port", plain.port, "--targets", targets,
                   "--seconds", SECONDS + 5, "--interval-ms", 50)
    restarts = []
    for k in (1, 2):
        at = t_start + SECONDS * k / 3
        time.sleep(max(0, at - time.time()))
        log(f"main: restarting PostgreSQL ({k}/2)")
        restarts.append(pg_restart())
    h1.wait()
    h2.wait()
    t_load_end = time.time()
    probe.terminate()
    probe.wait()
    samples = sampler.stop()

    r1 = read_json(os.path.join(WORK, "main-h1.json"))
    r2 = read_json(os.path.join(WORK, "main-h2.json"))
    rows = read_probe(probe_out)

    # Errors are allowed from the halt until RECOVERY_LIMIT_S after the server accepts again.
    windows = [(r["halt"], r["accept"] + RECOVERY_LIMIT_S) for r in restarts]

    def outside(events):
        bad = []
        for t0, t1, kind in events:
            if not any(a <= t1 and t0 <= b for a, b in windows):
                bad.append({"t": round(t1 - t_start, 2), "kind": kind})
        return bad

    recoveries = []
    for r in restarts:
        after = [row for row in rows if row["t0"] >= r["accept"] and row["ok"]]
        failed = [row for row in rows if r["halt"] <= row["t1"] and row["t0"] <= r["accept"]
                  + 5 and not row["ok"]]
        first_good = after[0]["t1"] if after else None
        recoveries.append({
            "down_s": round(r["accept"] - r["halt"], 2),
            "first_good_after_accept_s": round(first_good - r["accept"], 3) if first_good else None,
            "probe_failures": len(failed),
            "probe_failure_sample": sorted({f"{f['status']} {' '.join(f['detail'].split())}"
                                            for f in failed})[:3],
        })
    out1 = outside(r1.get("events", []))
    out2 = outside(r2.get("events", []))
    probe_out_errors = outside([(row["t0"], row["t1"], row["status"]) for row in rows
                                if not row["ok"]])
    mem = {s: spread(samples[s], t_start + warmup, t_load_end) for s in samples}
    alive = plain.alive() and tls.alive()
    res = {
        "duration_s": SECONDS, "warmup_s": warmup, "h1": strip_events(r1), "h2": strip_events(r2),
        "restarts": recoveries, "errors_outside_outages": {"h1": out1[:10], "h2": out2[:10],
                                                           "probe": probe_out_errors[:10],
                                                           "count": len(out1) + len(out2)
                                                           + len(probe_out_errors)},
        "memory": mem, "probe": probe_summary(rows), "alive": alive,
        "series": {s: [(round(t - t_start), rss, fds) for t, rss, fds in samples[s]]
                   for s in samples},
    }
    results["phases"][name] = res
    verdict(name, alive, "no crash" if alive else "the service ended during the run")
    n_out = res["errors_outside_outages"]["count"]
    verdict(name, n_out == 0 and "error" not in r1 and "error" not in r2,
            f"{r1.get('requests', 0) + r2.get('requests', 0)} requests, "
            f"{r1.get('failed', 0) + r2.get('failed', 0)} failed, {n_out} of them outside "
            f"the outages")
    worst = max((r["first_good_after_accept_s"] if r["first_good_after_accept_s"] is not None
                 else 99) for r in recoveries)
    verdict(name, worst <= RECOVERY_LIMIT_S,
            "correct answers again within "
            + ", ".join(f"{r['first_good_after_accept_s']} s" for r in recoveries)
            + f" of the database accepting (limit {RECOVERY_LIMIT_S} s)")
    flat = True
    texts = []
    for s, m in mem.items():
        if not m:
            flat = False
            continue
        rss, fds = m["rss_kib"], m["fds"]
        grow = rss["end"] - rss["start"]
        ok = grow <= max(8192, rss["start"] // 10) and fds["end"] <= fds["start"] + 8
        flat = flat and ok
        texts.append(f"{s}: RSS {rss['start'] // 1024}/{rss['peak'] // 1024}/"
                     f"{rss['end'] // 1024} MiB, fds {fds['start']}/{fds['peak']}/{fds['end']}")
    verdict(name, flat, "start/peak/end " + "; ".join(texts))


def goaway_text(r):
    g = r.get("goaway")
    return f"{g['error']} (last stream {g['last_stream']})" if g else "none"


def strip_events(r):
    r = dict(r)
    r.pop("events", None)
    return r


def phase_trickle(plain, tls, targets):
    """Slow heads on the plain listener; at the same time, HTTP/2 streams beyond the limit on the
    TLS listener, whose heads never end either: both wait on the head limit."""
    name = "trickle"
    log(f"trickle: {TRICKLE_CONNS} connections sending one byte every 3 s for "
        f"{TRICKLE_SECONDS} s; HTTP/2 streams beyond the limit meanwhile")
    sampler = Sampler([plain, tls])
    rss0 = {"plain": plain.rss_kib(), "tls": tls.rss_kib()}
    fds0 = plain.fds()
    t0 = time.time()
    tr_out = os.path.join(WORK, "trickle.json")
    sl_out = os.path.join(WORK, "stream-limit.json")
    tr = client("trickle", tr_out, "--port", plain.port, "--conns", TRICKLE_CONNS, "--interval", 3,
                "--ramp", 10, "--seconds", TRICKLE_SECONDS)
    sl = client("stream-limit", sl_out, "--port", tls.port, "--ca", os.path.join(TLS, "ca.crt"),
                "--streams", 400, "--wait", TRICKLE_SECONDS - 5,
                "--path", f"{BASE}/sites/search")
    probe_out = os.path.join(WORK, "trickle-probe.jsonl")
    probe = client("probe", probe_out, "--port", plain.port, "--targets", targets,
                   "--seconds", TRICKLE_SECONDS, "--interval-ms", 100)
    probe_tls_out = os.path.join(WORK, "trickle-probe-tls.jsonl")
    probe_tls = client("probe", probe_tls_out, "--port", tls.port, "--tls", "--ca",
                       os.path.join(TLS, "ca.crt"), "--targets", targets,
                       "--seconds", TRICKLE_SECONDS, "--interval-ms", 100)
    peak_fds = 0
    while tr.poll() is None:
        try:
            peak_fds = max(peak_fds, plain.fds())
        except OSError:
            pass
        time.sleep(1)
    for p in (sl, probe, probe_tls):
        p.wait()
    samples = sampler.stop()
    r = read_json(tr_out)
    s = read_json(sl_out)
    pr = probe_summary(read_probe(probe_out))
    pt = probe_summary(read_probe(probe_tls_out))
    mem = {k: spread(v, t0, time.time()) for k, v in samples.items()}
    res = {"trickle": r, "probe": pr, "stream_limit": s, "probe_tls": pt, "memory": mem,
           "rss_before_kib": rss0, "fds_before": fds0, "fds_peak": peak_fds,
           "fds_after": plain.fds() if plain.alive() else None}
    results["phases"]["trickle"] = res
    closed = r.get("closed_by_server", 0)
    ca = r.get("closed_after_s", {})
    verdict(name, plain.alive() and closed == r.get("opened", -1) and closed > 0
            and (ca.get("min") or 0) >= HEAD_LIMIT_S - 1 and (ca.get("max") or 999) <= HEAD_LIMIT_S + 10,
            f"{closed} of {r.get('opened')} slow connections closed by the server, "
            f"{ca.get('min')}-{ca.get('max')} s after connecting (head limit {HEAD_LIMIT_S} s); "
            "what they got: " + ", ".join(f"{k} x{v}" for k, v in (r.get("answers_seen") or {}).items()))
    verdict(name, pr["failed"] == 0 and pr["answers"] > 0 and (pr["max_ms"] or 1e9) < 1000,
            f"normal client meanwhile: {pr['answers']} answers, {pr['failed']} failed, "
            f"p50 {pr['p50_ms']} ms, p99 {pr['p99_ms']} ms, max {pr['max_ms']} ms")
    refused = s.get("server_resets", {}).get("REFUSED_STREAM", 0)
    refused += s.get("server_resets", {}).get("PROTOCOL_ERROR", 0)
    extra = s.get("sent", 0) - 250
    rss_grow = (mem["tls"]["rss_kib"]["peak"] - rss0["tls"]) // 1024 if mem.get("tls") else None
    verdict("h2 stream limit", tls.alive() and s.get("closed_by_server") and refused >= extra
            and pt["failed"] == 0 and rss_grow is not None and rss_grow < 64,
            f"{s.get('sent')} streams opened, {refused} refused, GOAWAY {goaway_text(s)}, "
            f"connection closed by the server after {s.get('closed_after_s')} s; "
            f"RSS +{rss_grow} MiB; HTTPS probe p99 {pt['p99_ms']} ms, max {pt['max_ms']} ms, "
            f"{pt['failed']} failed")


def phase_h2(plain, tls, targets):
    for role, seconds in (("rapid-reset", 10), ("ping-flood", 10)):
        name = "h2 " + role
        log(f"{name}: {seconds} s")
        sampler = Sampler([tls])
        rss0 = tls.rss_kib()
        out = os.path.join(WORK, role + ".json")
        probe_out = os.path.join(WORK, role + "-probe.jsonl")
        probe = client("probe", probe_out, "--port", tls.port, "--tls", "--ca",
                       os.path.join(TLS, "ca.crt"), "--targets", targets,
                       "--seconds", seconds + 12, "--interval-ms", 100)
        t0 = time.time()
        abuse = client(role, out, "--port", tls.port, "--ca", os.path.join(TLS, "ca.crt"),
                       "--seconds", seconds, "--wait", 10, "--path", f"{BASE}/sites/{pg['ids'][0]}")
        abuse.wait()
        probe.wait()
        samples = sampler.stop()["tls"]
        r = read_json(out)
        pr = probe_summary(read_probe(probe_out))
        mem = spread(samples, t0, time.time())
        peak = mem["rss_kib"]["peak"] if mem else rss0
        res = {"abuse": r, "probe": pr, "rss_before_kib": rss0, "memory": mem}
        results["phases"][name] = res
        grow = (peak - rss0) // 1024
        verdict(name, tls.alive() and r.get("closed_by_server") and pr["failed"] == 0
                and grow < 64,
                f"{r.get('sent')} x {r.get('unit')}; GOAWAY {goaway_text(r)}; closed by the "
                f"server after {r.get('closed_after_s')} s; RSS {rss0 // 1024} -> peak "
                f"{peak // 1024} MiB; HTTPS probe {pr['answers']} answers, {pr['failed']} failed, "
                f"p50 {pr['p50_ms']} ms, p99 {pr['p99_ms']} ms, max {pr['max_ms']} ms")


def phase_fdlimit(targets):
    name = "fd limit"
    nofile = 64
    log(f"fd limit: a service with ulimit -n {nofile}, 120 connections")
    svc = Service("fdlimit", max_conns=2, nofile=nofile)
    res = {"nofile": nofile}
    answered = recovered = None
    try:
        path = f"{BASE}/sites/{pg['ids'][0]}"
        svc.wait_ready(path)
        # Both pooled connections open before the descriptors run out.
        threads = [threading.Thread(target=http_get, args=(svc.port, path)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        res["fds_at_start"] = svc.fds()
        socks = []
        for _ in range(120):
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
            socks.append(s)
        deadline = time.time() + 10
        while time.time() < deadline and not svc.stderr_lines("http: Accept error"):
            time.sleep(0.1)
        res["fds_full"] = svc.fds()
        req = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
        for s in socks:
            s.sendall(req)
        answered = 0
        statuses = {}
        for s in socks:
            s.settimeout(0.2 if answered else 3)
            try:
                data = s.recv(65536)
                if data:
                    answered += 1
                    st = data.split(b"\r\n", 1)[0].decode("latin-1")
                    statuses[st] = statuses.get(st, 0) + 1
            except OSError:
                pass
        res["held_connections_answered"] = answered
        res["statuses"] = statuses
        accept_errors = svc.stderr_lines("http: Accept error")
        res["accept_error_lines"] = len(accept_errors)
        res["accept_error_example"] = accept_errors[0] if accept_errors else None
        for s in socks:
            s.close()
        t0 = time.time()
        recovered = None
        while time.time() < t0 + 15:
            try:
                status, _ = http_get(svc.port, path, timeout=3)
                if status == 200:
                    recovered = round(time.time() - t0, 2)
                    break
            except OSError:
                pass
            time.sleep(0.1)
        res["new_client_answered_after_s"] = recovered
        res["alive"] = svc.alive()
    finally:
        res["stop"] = svc.stop()
    results["phases"][name] = res
    ok200 = sum(v for k, v in res.get("statuses", {}).items() if " 200 " in k + " ")
    verdict(name, res.get("accept_error_lines", 0) > 0 and ok200 > 0
            and recovered is not None and res.get("alive"),
            f"{res.get('accept_error_lines')} \"http: Accept error\" lines (e.g. "
            f"\"{(res.get('accept_error_example') or '')[20:120]}\"); {answered} held connections "
            f"answered ({res.get('statuses')}); a new client answered {recovered} s after the "
            f"others closed")


REQUESTS = ("GET by id", "GET all", "POST search")


def fault_request(svc, ids, what):
    """One request of kind `what`: {request, status, body, ms}."""
    method, path, body = {
        "GET by id": ("GET", f"{BASE}/sites/{ids[0]}", b""),
        "GET all": ("GET", f"{BASE}/sites", b""),
        "POST search": ("POST", f"{BASE}/sites/search",
                        json.dumps({"search_value": SEARCH}).encode()),
    }[what]
    t0 = time.time()
    try:
        status, answer = http_get(svc.port, path, method=method, body=body, timeout=15)
        text = answer.decode("utf-8", "replace").strip()[:300]
    except OSError as e:
        status, text = 0, type(e).__name__
    return {"request": what, "status": status, "body": text,
            "ms": round((time.time() - t0) * 1000, 1)}


def fault_requests(svc, ids):
    return [fault_request(svc, ids, what) for what in REQUESTS]


def wait_good(svc, seconds=20):
    t0 = time.time()
    path = f"{BASE}/sites/{pg['ids'][0]}"
    while time.time() < t0 + seconds:
        try:
            if http_get(svc.port, path, timeout=5, tls=svc.tls, host=svc.host)[0] == 200:
                return round(time.time() - t0, 2)
        except OSError:
            pass
        time.sleep(0.1)
    return None


def slow_entries(svc):
    with open(svc.stdout_path, encoding="utf-8", errors="replace") as f:
        return f.read().count("SLOW SQL")


def backend_pids(user):
    """The processes of our cluster serving `user`, from their process titles."""
    r = subprocess.run(["pgrep", "-f", f"^postgres: {user} "], capture_output=True, text=True)
    pids = [int(x) for x in r.stdout.split()]
    own = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError):
            continue
        if ppid == pg.get("postmaster"):
            own.append(pid)
    return own


def backends(user):
    return len(backend_pids(user))


def describe(seen, cause):
    return ", ".join(f"{a['request']} {a['status']}"
                     + (f" (\"{cause}\" in the body)" if cause in a["body"] else "") for a in seen)


def health_text(h):
    if h is None:
        return "health listener not checked (8080 not this instance's)"
    return f"health listener {'answered' if h[0] else 'FAILED'} ({h[1]} ms)"


def clear_answers(seen, cause):
    """Each answer is an error answer of the API (the store's error as 404, or 500 where the
    list answers "Internal Server Error"), and the cause reaches the client somewhere."""
    for a in seen:
        if a["status"] == 404 and cause in a["body"]:
            continue
        if a["status"] == 500 and a["body"] == '{"message":"Internal Server Error"}':
            continue
        return False
    return any(cause in a["body"] for a in seen)


def phase_db(plain, tls):
    have_health = health_port_ours(plain)
    ids = pg["ids"]
    res = {"health_listener_checked": have_health}

    def health():
        if not have_health:
            return None
        return health_ok()

    # 1. The server refusing new connections: every slot of a small server held by idle sessions
    # once the pooled connections are gone.
    name = "db too many clients"
    log(name)
    slots = 20
    psql(f"ALTER SYSTEM SET max_connections = {slots}")
    psql("ALTER SYSTEM SET superuser_reserved_connections = 0")
    pg_cluster("halt")
    pg_cluster("resume")
    idle = []
    for _ in range(slots):
        idle.append(subprocess.Popen(
            [os.path.join(PGBIN, "psql"), "-X", "-q", "-h", PG_DIR, "-p", pg["port"], "-U",
             "soak_idle", "-d", "postgres", "-c", "SELECT pg_sleep(120)"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    deadline = time.time() + 15
    while time.time() < deadline and backends("soak_idle") < slots:
        time.sleep(0.1)
    res["idle_sessions"] = backends("soak_idle")
    seen = fault_requests(plain, ids)
    h = health()
    # A sleeping server process does not notice its client go: end the sessions on both sides.
    for pid in backend_pids("soak_idle"):
        os.kill(pid, signal.SIGTERM)
    for p in idle:
        p.terminate()
    for p in idle:
        p.wait()
    recovered = wait_good(plain)
    psql("ALTER SYSTEM RESET max_connections")
    psql("ALTER SYSTEM RESET superuser_reserved_connections")
    pg_cluster("halt")
    pg_cluster("resume")
    wait_good(plain)
    wait_good(tls)
    res[name] = {"answers": seen, "health": h, "recovered_after_s": recovered}
    verdict(name, clear_answers(seen, "too many clients") and recovered is not None
            and (h is None or h[0]) and plain.alive(),
            describe(seen, "too many clients") + f"; {health_text(h)}; correct again "
            f"{recovered} s after the slots were freed")

    # 2. Authentication failing on reconnect.
    name = "db auth failure"
    log(name)
    psql(f"ALTER ROLE soak_svc PASSWORD '{secrets.token_hex(16)}'")
    pg_cluster("halt")
    pg_cluster("resume")
    seen = fault_requests(plain, ids)
    h = health()
    psql(f"ALTER ROLE soak_svc PASSWORD '{pg['password']}'")
    recovered = wait_good(plain)
    wait_good(tls)
    res[name] = {"answers": seen, "health": h, "recovered_after_s": recovered}
    verdict(name, clear_answers(seen, "authentication failed") and recovered is not None and (h is None or h[0]) and plain.alive(),
            describe(seen, "authentication failed") + f"; {health_text(h)}; correct again "
            f"{recovered} s after the password was restored")

    # 3. A statement that waits for seconds on a lock.
    name = "db slow statement"
    log(name)
    lock_s = 5
    locker = subprocess.Popen(
        [os.path.join(PGBIN, "psql"), "-X", "-q", "-h", PG_DIR, "-p", pg["port"], "-U",
         pg["admin"], "-d", "soak", "-c",
         f"BEGIN; LOCK TABLE dgs_sites IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({lock_s}); COMMIT;"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t_lock = time.time()
    while time.time() < t_lock + 5:
        if psql("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND "
                "relation = 'dgs_sites'::regclass", db="soak", check=False) == "1":
            break
        time.sleep(0.05)
    t_lock = time.time()
    slow_before = slow_entries(plain)
    seen = []
    threads = []

    def one(what):
        seen.append(fault_request(plain, ids, what))

    for _ in range(4):
        for what in REQUESTS:
            threads.append(threading.Thread(target=one, args=(what,)))
            threads[-1].start()
    hs = []
    while any(t.is_alive() for t in threads):
        hs.append(health())
        time.sleep(0.5)
    for t in threads:
        t.join()
    locker.wait()
    t_free = time.time()
    after = fault_requests(plain, ids)
    slow_log = slow_entries(plain) - slow_before
    res[name] = {"lock_s": lock_s, "answers": seen, "health": hs, "after": after,
                 "lock_held_s": round(t_free - t_lock, 2), "slow_log_entries": slow_log}
    statuses = sorted({a["status"] for a in seen})
    hs_ok = [x for x in hs if x is not None]
    verdict(name, all(a["status"] == 200 for a in seen + after)
            and all(x[0] and x[1] < 500 for x in hs_ok) and plain.alive(),
            f"{len(seen)} requests during a {lock_s} s lock: statuses {statuses}, "
            f"{min(a['ms'] for a in seen)}-{max(a['ms'] for a in seen)} ms; health "
            + (f"{len(hs_ok)} checks, max {max(x[1] or 0 for x in hs_ok)} ms" if hs_ok
               else "not checked (8080 not ours)")
            + f"; after the lock: {[a['status'] for a in after]}")
    results["phases"]["db"] = res


# --- failover to a standby ----------------------------------------------------------------------

FAILOVER_CONNS = 64
FAILOVER_BEFORE_S = 10 if QUICK else 15  # load before the primary is halted
FAILOVER_DOWN_S = 20  # from the halt command to the resume command
FAILOVER_AFTER_S = 15  # load after the primary is back
STANDBY_DIR = os.path.join(WORK, "pg-standby")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def loadavg():
    with open("/proc/loadavg", encoding="utf-8") as f:
        return " ".join(f.read().split()[:3])


def make_standby():
    """A hot standby of the soak's cluster that has replayed everything written so far (the
    service role, its password and the seeded rows); returns (directory, port)."""
    subprocess.run([os.path.join(ROOT, "scripts", "pg-cluster.sh"), "standby", PG_DIR,
                    STANDBY_DIR], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(STANDBY_DIR, "env"), encoding="utf-8") as f:
        env = dict(line.strip().partition("=")[::2] for line in f if "=" in line)
    standby = (STANDBY_DIR, env["QUILLET_TEST_PGPORT"])
    lsn = psql("SELECT pg_current_wal_lsn()")
    deadline = time.time() + 30
    while psql(f"SELECT pg_last_wal_replay_lsn() >= '{lsn}'::pg_lsn", cluster=standby,
               check=False) != "t":
        if time.time() > deadline:
            raise RuntimeError(f"the standby did not replay up to {lsn} within 30 s")
        time.sleep(0.1)
    rows = psql("SELECT count(*) FROM dgs_sites", db="soak", cluster=standby)
    if rows != str(ROWS):
        raise RuntimeError(f"the standby has {rows} rows, not {ROWS}")
    return standby


class LinkSampler:
    """Every half second: the instance's connections to each server (from the client side, so
    that the other instances on the primary do not count) and, on the standby, the service
    role's sessions and the transactions committed in the soak database."""

    def __init__(self, svc, ports, standby):
        self.svc, self.ports, self.standby = svc, ports, standby
        self.samples = []
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def links(self):
        r = subprocess.run(["ss", "-Htnp", "state", "established"], capture_output=True,
                           text=True)
        count = {name: 0 for name in self.ports}
        for line in r.stdout.splitlines():
            fields = line.split()
            if len(fields) < 5 or f"pid={self.svc.pid}," not in line:
                continue
            peer = fields[3].rpartition(":")[2]
            for name, port in self.ports.items():
                if peer == port:
                    count[name] += 1
        return count

    def run(self):
        while not self.stop_flag.is_set():
            t = time.time()
            row = {"t": t, **self.links()}
            got = psql("SELECT (SELECT count(*) FROM pg_stat_activity WHERE usename = "
                       f"'{pg['user']}'), (SELECT xact_commit FROM pg_stat_database WHERE "
                       "datname = 'soak')", cluster=self.standby, check=False).split("|")
            if len(got) == 2:
                row["standby_sessions"], row["standby_xacts"] = int(got[0]), int(got[1])
            self.samples.append(row)
            self.stop_flag.wait(max(0, 0.5 - (time.time() - t)))

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        return self.samples


def link_window(samples, t_from, t_to):
    """The last sample of a window, the standby's most sessions and its transactions in it."""
    window = [s for s in samples if t_from <= s["t"] < t_to]
    if not window:
        return None
    last = window[-1]
    xacts = [s["standby_xacts"] for s in window if "standby_xacts" in s]
    return {"primary_links": last["primary"], "standby_links": last["standby"],
            "standby_links_max": max(s["standby"] for s in window),
            "standby_sessions": last.get("standby_sessions"),
            "standby_xacts": xacts[-1] - xacts[0] if len(xacts) > 1 else None,
            "samples": len(window)}


def log_sizes(svc):
    return {path: os.path.getsize(path) for path in (svc.stdout_path, svc.stderr_path)}


ENTRY_START = re.compile(r"^(\d{4})[-/](\d\d)[-/](\d\d)[ T](\d\d):(\d\d):(\d\d)(\S*)")


def entry_time(entry):
    """When an entry was written, to the second: the console lines say it in UTC ("Z"), the
    statement log in local time."""
    m = ENTRY_START.match(entry)
    if not m:
        return None
    fields = tuple(int(x) for x in m.groups()[:6]) + (0, 0, -1)
    return calendar.timegm(fields) if m.group(7).endswith("Z") else time.mktime(fields)


def log_entries(since, windows, limit=6):
    """The instance's own entries (access lines left out) written after the offsets `since`,
    without colours, each as one line; counted per window of whole seconds (name -> (first,
    last)), the
    statement-log "SLOW SQL" entries apart from the others (errors), as the former only say
    that a statement took long. The examples come from the windows in their order."""
    entries = []
    for path, offset in since.items():
        with open(path, "rb") as f:
            f.seek(offset)
            text = f.read().decode("utf-8", "replace")
        for line in text.splitlines():
            line = " ".join(ANSI.sub("", line).split())
            if not line:
                continue
            if ENTRY_START.match(line) or not entries:
                entries.append(line)
            else:
                entries[-1] += " " + line
    out = {}
    for name, (t_from, t_to) in windows.items():
        inside = [e for e in entries if (t := entry_time(e)) is not None and t_from <= t <= t_to]
        slow = [e for e in inside if "SLOW SQL" in e]
        other = [e for e in inside if "SLOW SQL" not in e]
        out[name] = {"slow": len(slow), "other": len(other),
                     "examples": (other + slow)[:limit]}
    return out


def wrong_answer(kind, body):
    """An answer that is not an error but not the right one either: another body with the
    right status, or a row that exists reported as missing."""
    return kind == "wrong body" or "record not found" in body


def phase_failover(plain, tls, targets):
    name = "failover"
    total = FAILOVER_BEFORE_S + FAILOVER_DOWN_S + FAILOVER_AFTER_S
    log(f"failover: a standby, an instance on both servers, {FAILOVER_CONNS} connections for "
        f"{total} s; the primary halted after {FAILOVER_BEFORE_S} s for {FAILOVER_DOWN_S} s")
    res = {"conns": FAILOVER_CONNS, "before_s": FAILOVER_BEFORE_S, "down_s": FAILOVER_DOWN_S,
           "after_s": FAILOVER_AFTER_S, "loadavg_start": loadavg()}
    results["phases"][name] = res
    svc = logs_from = sampler = links = t_end = None
    try:
        standby = make_standby()
        ports = {"primary": pg["port"], "standby": standby[1]}
        svc = Service(name, db_host="127.0.0.1,127.0.0.1",
                      db_port=f"{ports['primary']},{ports['standby']}",
                      db_extra=["targetSessionAttrs: any"])
        svc.wait_ready(f"{BASE}/sites/{pg['ids'][0]}")
        logs_from = log_sizes(svc)  # the start-up lines are left out
        sampler = Sampler([svc])
        links = LinkSampler(svc, ports, standby)
        out = os.path.join(WORK, "failover-h1.json")
        probe_out = os.path.join(WORK, "failover-probe.jsonl")
        t_start = time.time()
        h1 = client("load-h1", out, "--port", svc.port, "--targets", targets, "--conns",
                    FAILOVER_CONNS, "--seconds", total, "--pace-ms", PACE_MS)
        probe = client("probe", probe_out, "--port", svc.port, "--targets", targets,
                       "--seconds", total + 5, "--interval-ms", 50)
        time.sleep(max(0, t_start + FAILOVER_BEFORE_S - time.time()))
        log("failover: halting the primary")
        t_halt = time.time()
        pg_cluster("halt")
        t_halted = time.time()
        time.sleep(max(0, t_halt + FAILOVER_DOWN_S - time.time()))
        log("failover: resuming the primary")
        t_resume = time.time()
        pg_cluster("resume")  # returns once the server accepts connections
        t_resumed = time.time()
        h1.wait()
        t_end = time.time()
        probe.terminate()
        probe.wait()
        mem = spread(sampler.stop()[svc.name], t_start, t_end)
        link_samples = links.stop()
        sampler = links = None
        res["loadavg_end"] = loadavg()
        res["alive"] = svc.alive()
    finally:
        for s in (sampler, links):
            if s is not None:
                s.stop()
        if svc is not None:
            res["stop"] = svc.stop()
            if logs_from and t_end:
                # The entries' clock has whole seconds: the halt's window takes the second in
                # which the halt command began and the one in which its 1 s of grace ended.
                halt, grace = int(t_halt), int(t_halted + 1)
                res["log"] = log_entries(logs_from, {
                    "before the halt": (int(t_start), halt - 1),
                    "from the halt until 1 s after it returned": (halt, grace),
                    "later": (grace + 1, int(t_end) + 1)})
        subprocess.run([os.path.join(ROOT, "scripts", "pg-cluster.sh"), "stop", STANDBY_DIR],
                       stdout=subprocess.DEVNULL)
        if not pg_accepting():  # the phase ended while the primary was halted
            pg_cluster("resume")
        # The other instances lost their connections with the primary.
        wait_good(plain)
        wait_good(tls)

    load = read_json(out)
    rows = read_probe(probe_out)

    def rel(t):
        return round(t - t_halt, 3)

    # The load's error bodies are tallied per kind of answer; those beyond the tally's bound
    # cannot be told apart and are counted as such.
    bodies = load.get("bodies", {})
    wrong = load.get("kinds", {}).get("wrong body", 0)
    wrong += sum(n for kind, tally in bodies.items() if kind != "wrong body"
                 for body, n in tally.items() if wrong_answer(kind, body))
    unsorted = sum(tally.get("(other)", 0) for kind, tally in bodies.items()
                   if kind != "wrong body")
    probe_bad = [r for r in rows if not r["ok"]]
    probe_wrong = [r for r in probe_bad if r["status"] == 200
                   or wrong_answer("", r["detail"])]
    # Every answer that was not the right one, failed or wrong, by the time it ended.
    failures = [(t1, kind) for _, t1, kind in load.get("events", [])]
    failures += [(r["t1"], f"probe {r['status']}") for r in probe_bad]
    failures.sort()
    last = failures[-1][0] if failures else None
    after_resume = [f for f in failures if f[0] >= t_resume]
    probe_after = [r for r in rows if r["t0"] >= t_resumed]
    res.update({
        "h1": strip_events(load), "probe": probe_summary(rows),
        "probe_failures": sorted({f"{r['status']} {' '.join(r['detail'].split())}"
                                  for r in probe_bad})[:5],
        "halt_at": time.strftime("%H:%M:%S", time.localtime(t_halt)),
        "halt_command_s": round(t_halted - t_halt, 3),
        "resume_command_s": round(t_resumed - t_resume, 3),
        "wrong": wrong + len(probe_wrong), "failed": len(failures) - wrong - len(probe_wrong),
        "error_bodies_not_told_apart": unsorted,
        "first_failure_after_halt_s": rel(failures[0][0]) if failures else None,
        "last_failure_after_halt_s": rel(last) if last else None,
        # Answers may fail from the halt command until 1 s after it returned, at no other time.
        "failures_outside": sum(1 for t, _ in failures if t < t_halt or t > t_halted + 1),
        "failures_after_resume": len(after_resume),
        "probe_after_resume": {"answers": len(probe_after),
                               "ok": sum(1 for r in probe_after if r["ok"])},
        "events_truncated": load.get("events_truncated"),
        "links": {"before": link_window(link_samples, t_start, t_halt),
                  "down": link_window(link_samples, t_halted, t_resume),
                  "after": link_window(link_samples, t_resumed, t_end + 1)},
        "series": [{k: (round(v - t_halt, 1) if k == "t" else v) for k, v in s.items()}
                   for s in link_samples],
        "memory": mem,
    })
    kinds = dict(load.get("kinds", {}))
    if probe_bad:
        kinds["probe"] = len(probe_bad)
    verdict(name, res["wrong"] == 0 and unsorted == 0
            and res["failures_outside"] == 0 and "error" not in load,
            f"{load.get('requests', 0)} requests and {len(rows)} probe answers, "
            f"{res['failed']} failed"
            + (f" ({', '.join(f'{k}: {v}' for k, v in kinds.items())})" if kinds else "")
            + f", {res['wrong']} wrong"
            + (f", {unsorted} error bodies not told apart" if unsorted else "") + "; "
            + (f"first and last failure {res['first_failure_after_halt_s']} s and "
               f"{res['last_failure_after_halt_s']} s after the halt command started"
               if failures else "no failed answer")
            + f"; the halt command returned after {res['halt_command_s']} s; "
            f"{res['failures_outside']} failures before it or later than 1 s after it returned")
    down, after = res["links"]["down"] or {}, res["links"]["after"] or {}
    pa = res["probe_after_resume"]
    verdict(name, res["alive"] and res["failures_after_resume"] == 0 and pa["ok"] > 0
            and pa["ok"] == pa["answers"] and (load.get("ok") or 0) > 0,
            f"primary down: {down.get('standby_links')} connections on the standby, "
            f"{down.get('primary_links')} on the primary, {down.get('standby_xacts')} "
            f"transactions on the standby; after the resume: {after.get('standby_links')} on "
            f"the standby, {after.get('primary_links')} on the primary, "
            f"{res['failures_after_resume']} failures, probe {pa['ok']} of {pa['answers']} "
            f"correct; {'no crash' if res['alive'] else 'the instance ENDED'}"
            + (f"; start/peak/end RSS {mem['rss_kib']['start'] // 1024}/"
               f"{mem['rss_kib']['peak'] // 1024}/{mem['rss_kib']['end'] // 1024} MiB, fds "
               f"{mem['fds']['start']}/{mem['fds']['peak']}/{mem['fds']['end']}" if mem else ""))


# --- a fleet behind HAProxy ----------------------------------------------------------------------

FLEET_NAMES = ("a", "b", "c")
FLEET_CONNS = 64
FLEET_SECONDS = 30 if QUICK else 60
FLEET_GRACE_S = 10  # server.shutdownGrace of each instance
FLEET_NET = "198.18.{}.{}"  # the benchmarking range: the harness .1, the instance's side .2
FLEET_HBA = "host all all 198.18.0.0/15 scram-sha-256"
HAPROXY = "/usr/sbin/haproxy"


class Netns:
    """A network namespace for one instance, held by a sleeping process of its own, joined to
    the harness's namespace by a veth pair and nothing else (no default route): its own port
    8080, and no way out but to the harness's side of the pair."""

    def __init__(self, name, index):
        self.name = name
        self.outer = FLEET_NET.format(index, 1)
        self.inner = FLEET_NET.format(index, 2)
        self.link = f"qfleet{index}"
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"],
                                       preexec_fn=die_with_parent)
        self.pid = self.holder.pid
        self.made = False
        try:
            own = os.readlink("/proc/self/ns/net")
            deadline = time.time() + 5
            while os.readlink(f"/proc/{self.pid}/ns/net") == own:
                if time.time() > deadline or self.holder.poll() is not None:
                    raise RuntimeError(f"no network namespace for {name}")
                time.sleep(0.01)
            ip("link", "add", self.link, "type", "veth", "peer", "name", "eth0", "netns",
               str(self.pid))
            self.made = True
            ip("addr", "add", f"{self.outer}/30", "dev", self.link)
            ip("link", "set", self.link, "up")
            self.ip("link", "set", "lo", "up")
            self.ip("addr", "add", f"{self.inner}/30", "dev", "eth0")
            self.ip("link", "set", "eth0", "up")
        except BaseException:
            self.close()
            raise

    def ip(self, *args):
        ip(*args, netns=self.pid)

    def close(self):
        # The pair goes with the namespace, which goes with its last process; the link is
        # removed here too, should an instance still hold the namespace.
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()
        if self.made:
            subprocess.run(["ip", "link", "del", self.link], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


def ip(*args, netns=None):
    cmd = (["nsenter", "-t", str(netns), "-n"] if netns else []) + ["ip", *args]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")


class PgListensOnFleet:
    """The soak's cluster also listening on the harness's side of the fleet's pairs, with the
    same password check for the range as for loopback (a restart); `close` undoes it (the
    listening addresses go with the next restart, the addresses themselves with their
    links)."""

    def __init__(self, addresses):
        self.addresses = addresses
        self.hba = os.path.join(PG_DIR, "data", "pg_hba.conf")
        self.hba_text = None

    def open(self):
        with open(self.hba, encoding="utf-8") as f:
            self.hba_text = f.read()
        with open(self.hba, "a", encoding="utf-8") as f:
            f.write(FLEET_HBA + "\n")
        psql(f"ALTER SYSTEM SET listen_addresses = '127.0.0.1,{','.join(self.addresses)}'")
        pg_cluster("halt")
        pg_cluster("resume")

    def close(self):
        if self.hba_text is None:
            return
        with open(self.hba, "w", encoding="utf-8") as f:
            f.write(self.hba_text)
        if pg_accepting():
            psql("ALTER SYSTEM SET listen_addresses = '127.0.0.1'")
            psql("SELECT pg_reload_conf()")


def haproxy_config(port, sock, members):
    """HAProxy's configuration as (line, why) pairs; `why` is empty for the lines any
    configuration has."""
    c = [("global", ""),
         (f"    stats socket {sock} mode 600 level admin",
          "the harness reads `show stat` here (each server's state and its requests in flight)"),
         ("    log stderr format raw local0 info",
          "one line per request on standard error, for the run's record"),
         ("", ""),
         ("defaults", ""),
         ("    mode http", ""),
         ("    log global", ""),
         ("    option httplog",
          "each request's server, timings, termination state and retries in the log"),
         ("    timeout connect 1s",
          "a server that does not answer a connection within a second is given up on (and "
          "the request retried elsewhere); on a local network a connection takes well under "
          "a millisecond"),
         ("    timeout client 30s", ""),
         ("    timeout server 5s",
          "a request that gets no answer in 5 s is retried on another server (`response-timeout`"
          " below); the slowest answer of the API takes milliseconds"),
         ("    retries 3",
          "HAProxy's own default, written out because the two lines below count on it: up "
          "to three more attempts for a request whose server failed it"),
         ("    option redispatch 1",
          "every one of them on another server. By default HAProxy retries the same server, "
          "each time after a pause of up to a second, and moves to another one only for the "
          "last attempt: in a trial run of this phase without the line, each request that met "
          "the stopping or killed instance's closed port waited a second (p99 of the load "
          "1 s instead of tens of milliseconds)"),
         ("    retry-on conn-failure empty-response response-timeout",
          "retry not only a connection refused (the default) but also a request whose "
          "connection the server closed before any answer (a killed instance, an idle "
          "connection closed by the instance as the request went out on it) or left "
          "unanswered for `timeout server`; safe here because every request of the API only "
          "reads. In a trial run without the line, the request in flight on the killed "
          "instance failed (its client's connection was closed without an answer)"),
         ("", ""),
         ("frontend api", ""),
         (f"    bind 127.0.0.1:{port}", ""),
         ("    default_backend quillet", ""),
         ("", ""),
         ("backend quillet", ""),
         ("    balance roundrobin", ""),
         ("    option httpchk GET /readyz",
          "the instance's readiness on its health listener: 503 from the first moment of an "
          "orderly stop, and while its database fails"),
         ("    http-check expect status 200",
          "only a 200 counts (HAProxy's default takes any 2xx or 3xx)"),
         ("    timeout check 2s",
          "a check waits up to 2 s for its answer; without this line it waits only `inter` "
          "(500 ms). `/readyz` runs a statement on the database, and when the database or the "
          "machine is slow every instance answers it late at the same time: in a trial run on "
          "a machine busy with other work (load average 10 on 2 cores), checks timing out at "
          "500 ms had the two healthy instances marked down while the third was stopping, and "
          "HAProxy, with no server left, answered 23 requests 503. An instance that stops or "
          "dies still fails its checks at once (503, or a refused connection)"),
         ("    default-server check port 8080 inter 500ms fall 2 rise 2",
          "checks on the health port every 500 ms (HAProxy's default is 2 s), down after "
          "two failed ones and up again after two good ones (defaults: 3 and 2); `/readyz` "
          "asks the database at most once a second however often it is called")]
    for name, (host, p) in members.items():
        c.append((f"    server {name} {host}:{p}", ""))
    return c


def haproxy_stat(sock):
    """`show stat` of the fleet's backend: server name -> its row."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(sock)
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    lines = data.decode("utf-8", "replace").splitlines()
    header = lines[0].lstrip("# ").split(",")
    rows = {}
    for line in lines[1:]:
        row = dict(zip(header, line.split(",")))
        if row.get("pxname") == "quillet":
            rows[row["svname"]] = row
    return rows


class StatPoller:
    """Polls `show stat` every 20 ms and notes when each server's state changes; notes the
    machine's load average too, once a second, to tell a busy machine's doing from ours."""

    def __init__(self, sock):
        self.sock = sock
        self.changes = []  # (time, server, state)
        self.loads = []  # (time, 1-minute load average)
        self.state = {}
        self.last = {}
        self.errors = 0
        self.cond = threading.Condition()
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag.is_set():
            t = time.time()
            if not self.loads or t - self.loads[-1][0] >= 1:
                self.loads.append((t, float(loadavg().split()[0])))
            try:
                rows = haproxy_stat(self.sock)
            except (OSError, IndexError):
                self.errors += 1
                rows = {}
            with self.cond:
                for name, row in rows.items():
                    if name in ("FRONTEND", "BACKEND"):
                        continue
                    if self.state.get(name) != row["status"]:
                        self.state[name] = row["status"]
                        self.changes.append((t, name, row["status"]))
                self.last = rows or self.last
                self.cond.notify_all()
            self.stop_flag.wait(max(0, 0.02 - (time.time() - t)))

    def wait_state(self, name, state, since, seconds):
        """The time of the first change of `name` to `state` at or after `since`, or None."""
        deadline = time.time() + seconds
        with self.cond:
            while True:
                for t, n, s in self.changes:
                    if n == name and s == state and t >= since:
                        return t
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()


HTTPLOG = re.compile(r"\[(\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d)\.(\d{3})\] \S+ \S+/(\S+) "
                     r"(\S+) (-?\d+) \S+ \S+ \S+ (\S{4}) \d+/\d+/\d+/\d+/(\+?\d+) ")


def haproxy_log(path, t_ref):
    """From HAProxy's log: when each retried request was accepted (seconds from `t_ref`), and
    every request that did not end well (not a 200, or a termination state other than
    "----"), with what the log says of it."""
    retried, redispatched, logged, bad, states = [], 0, 0, [], []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    for line in lines:
        if line.startswith("Server quillet/"):
            states.append(line.strip())
        m = HTTPLOG.search(line)
        if not m:
            continue
        logged += 1
        when, ms, server, timers, status, term, retries = m.groups()
        t = time.mktime(time.strptime(when, "%d/%b/%Y:%H:%M:%S")) + int(ms) / 1000  # local
        if retries != "0":
            retried.append(round(t - t_ref, 3))
            redispatched += retries.startswith("+")
        if status != "200" or term != "----":
            bad.append({"t": round(t - t_ref, 3), "server": server, "timers": timers,
                        "status": int(status), "term": term, "retries": retries,
                        "request": line.rsplit('"', 2)[-2] if line.count('"') >= 2 else ""})
    return {"requests_logged": logged, "retried_at": retried, "redispatched": redispatched,
            "bad": bad[:200], "bad_total": len(bad), "state_messages": states[:40]}


def phase_fleet(plain, tls, targets):
    name = "fleet"
    log(f"fleet: three instances in namespaces of their own behind HAProxy, {FLEET_CONNS} "
        f"connections for {FLEET_SECONDS} s; a SIGTERM at 1/3, a SIGKILL at 2/3")
    res = {"conns": FLEET_CONNS, "seconds": FLEET_SECONDS, "grace_s": FLEET_GRACE_S,
           "loadavg_start": loadavg(),
           "haproxy_version": "HAProxy " + subprocess.run(
               [HAPROXY, "-v"], capture_output=True, text=True).stdout.split()[2]}
    results["phases"][name] = res
    if os.geteuid() != 0:
        verdict(name, False, "needs root, to make the instances' network namespaces")
        return
    nets, members, procs = [], {}, []
    haproxy = poller = None
    sock = os.path.join(WORK, "haproxy.sock")
    hlog = os.path.join(WORK, "haproxy.log")
    pg_fleet = None
    db_path = f"{BASE}/sites/{pg['ids'][0]}"

    def start_member(net, port=None):
        svc = Service("fleet-" + net.name, netns=net.pid, host=net.inner, port=port,
                      db_host=net.outer, server_extra=[f"shutdownGrace: {FLEET_GRACE_S}"])
        svc.wait_ready(db_path)
        return svc

    try:
        for i, n in enumerate(FLEET_NAMES, 1):
            nets.append(Netns(n, i))
        pg_fleet = PgListensOnFleet([net.outer for net in nets])
        pg_fleet.open()
        wait_good(plain)
        wait_good(tls)
        for net in nets:
            members[net.name] = start_member(net)
        port = free_port()
        cfg = haproxy_config(port, sock, {n: (s.host, s.port) for n, s in members.items()})
        cfg_text = "\n".join(line for line, _ in cfg) + "\n"
        res["haproxy_cfg"] = cfg_text
        res["haproxy_why"] = [(line.strip(), why) for line, why in cfg if why]
        cfg_path = os.path.join(WORK, "haproxy.cfg")
        with open(cfg_path, "w", encoding="utf-8") as f:
            f.write(cfg_text)
        check = subprocess.run([HAPROXY, "-c", "-q", "-f", cfg_path], capture_output=True,
                               text=True)
        if check.returncode != 0:
            raise RuntimeError(f"haproxy -c: {check.stdout.strip()} {check.stderr.strip()}")
        haproxy = subprocess.Popen([HAPROXY, "-f", cfg_path, "-db"], stdout=open(hlog, "ab"),
                                   stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        deadline = time.time() + 10
        while not os.path.exists(sock):
            if time.time() > deadline or haproxy.poll() is not None:
                raise RuntimeError("HAProxy did not start; see haproxy.log")
            time.sleep(0.02)
        poller = StatPoller(sock)
        t0 = time.time()
        for n in FLEET_NAMES:
            # Checked and found good, not merely up since the start.
            deadline = t0 + 15
            while poller.last.get(n, {}).get("check_status") != "L7OK":
                if time.time() > deadline:
                    raise RuntimeError(f"HAProxy did not find {n} ready: {poller.last.get(n)}")
                time.sleep(0.05)

        log(f"fleet: HAProxy on 127.0.0.1:{port} has all three up; the load begins")
        out = os.path.join(WORK, "fleet-h1.json")
        probe_out = os.path.join(WORK, "fleet-probe.jsonl")
        t_start = time.time()
        h1 = client("load-h1", out, "--port", port, "--targets", targets, "--conns",
                    FLEET_CONNS, "--seconds", FLEET_SECONDS, "--pace-ms", PACE_MS)
        probe = client("probe", probe_out, "--port", port, "--targets", targets,
                       "--seconds", FLEET_SECONDS + 5, "--interval-ms", 50)
        procs = [h1, probe]

        # 1. An orderly stop of A, and A again.
        a = members["a"]
        time.sleep(max(0, t_start + FLEET_SECONDS / 3 - time.time()))
        log("fleet: SIGTERM to a")
        t_term = time.time()
        a.proc.send_signal(signal.SIGTERM)
        try:
            a.proc.wait(FLEET_GRACE_S + 5)
        except subprocess.TimeoutExpired:
            pass
        t_exit = time.time() if a.proc.returncode is not None else None
        a_stop = a.stop()
        with open(a.stdout_path, encoding="utf-8", errors="replace") as f:
            a_log = f.read()
        # Started again once HAProxy has seen it go, as a replacement would be.
        t_a_down = poller.wait_state("a", "DOWN", t_term, 10)
        t_a_restart = time.time()
        members["a"] = start_member(nets[0], a.port)
        t_a_up = poller.wait_state("a", "UP", t_a_restart, 30)
        log(f"fleet: a exited {a_stop['exit']}, up again: {t_a_up is not None}")

        # 2. B killed, and B again: killed while it has a request in flight, if it gets one
        # within a few seconds, so that the kill cuts something.
        b = members["b"]
        time.sleep(max(0, t_start + 2 * FLEET_SECONDS / 3 - time.time()))
        deadline = time.time() + 3
        while True:
            row = haproxy_stat(sock).get("b", {})
            if int(row.get("scur") or 0) > 0 or time.time() > deadline:
                break
            time.sleep(0.002)
        h1.send_signal(signal.SIGUSR1)  # the load's requests outstanding, on any server
        t_kill = time.time()
        os.kill(b.pid, signal.SIGKILL)
        log(f"fleet: SIGKILL to b, {row.get('scur')} requests in flight on it")
        b_stop = b.stop()
        t_b_down = poller.wait_state("b", "DOWN", t_kill, 15)
        t_b_restart = time.time()
        members["b"] = start_member(nets[1], b.port)
        t_b_up = poller.wait_state("b", "UP", t_b_restart, 30)
        log(f"fleet: b up again: {t_b_up is not None}")

        h1.wait()
        t_end = time.time()
        probe.terminate()
        probe.wait()
        procs = []
        stats = haproxy_stat(sock)
        res["loadavg_end"] = loadavg()
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        if poller is not None:
            poller.stop()
        stops = {}
        for n, svc in members.items():
            stops[n] = svc.stop()
        res["member_stops"] = stops
        if haproxy is not None:
            haproxy.terminate()
            haproxy.wait()
        for net in nets:
            net.close()
        if pg_fleet is not None:
            pg_fleet.close()
        wait_good(plain)
        wait_good(tls)

    load = read_json(out)
    rows = read_probe(probe_out)

    def rel(t):
        return round(t - t_start, 3) if t is not None else None

    failures = [(t1, t0, kind, "load") for t0, t1, kind in load.get("events", [])]
    failures += [(r["t1"], r["t0"], f"probe {r['status']} {' '.join(r['detail'].split())[:80]}"
                  .strip(), "probe") for r in rows if not r["ok"]]
    failures.sort()
    # Wrong: the right status with another body, or a row that exists reported missing.
    wrong = load.get("kinds", {}).get("wrong body", 0)
    wrong += sum(n for kind, tally in load.get("bodies", {}).items() if kind != "wrong body"
                 for body, n in tally.items() if wrong_answer(kind, body))
    wrong += sum(1 for r in rows if not r["ok"] and (r["status"] == 200
                                                     or wrong_answer("", r["detail"])))
    ends = {"a_up": t_a_up or t_kill, "b_down": t_b_down or t_end, "b_up": t_b_up or t_end}
    windows = [("before the SIGTERM to a", t_start, t_term),
               ("SIGTERM to a, until HAProxy has it up again", t_term, ends["a_up"]),
               ("a up again, until the SIGKILL to b", ends["a_up"], t_kill),
               ("SIGKILL to b, until HAProxy marks it down", t_kill, ends["b_down"]),
               ("b marked down, until HAProxy has it up again", ends["b_down"], ends["b_up"]),
               ("b up again, until the end", ends["b_up"], t_end + 5)]
    hlog_res = haproxy_log(hlog, t_start)
    retried = [t_start + t for t in hlog_res.pop("retried_at")]
    hlog_res["retried"] = len(retried)
    counts = []
    for label, lo, hi in windows:
        counts.append({"window": label, "from_s": rel(lo), "to_s": rel(min(hi, t_end)),
                       "failed": sum(1 for f in failures if lo <= f[0] < hi),
                       "retried": sum(1 for t in retried if lo <= t < hi)})
    inflight = int(row.get("scur") or 0)
    before_kill = [f for f in failures if f[0] < t_kill]
    after_kill = [f for f in failures if f[0] >= t_kill]
    after_down = [f for f in failures if t_b_down is not None and f[0] >= t_b_down]
    res.update({
        "members": {n: {"address": f"{s.host}:{s.port}", "db": f"{net.outer}:{pg['port']}"}
                    for (n, s), net in zip(members.items(), nets)},
        "haproxy_port": port,
        "h1": strip_events(load), "probe": probe_summary(rows),
        "failures": [{"t": rel(t1), "took_ms": round((t1 - t0) * 1000, 1), "kind": kind,
                      "who": who} for t1, t0, kind, who in failures[:200]],
        "failures_total": len(failures), "wrong": wrong, "windows": counts,
        "stop": {"at_s": rel(t_term), "exit_after_s": round(t_exit - t_term, 3)
                 if t_exit else None, "exit": a_stop["exit"],
                 "stopping_entry": "stopping server" in a_log,
                 "stopped_entry": "server stopped" in a_log
                 and "server stopped before" not in a_log,
                 "marked_down_after_s": round(t_a_down - t_term, 3) if t_a_down else None,
                 "restart_to_up_s": round(t_a_up - t_a_restart, 3) if t_a_up else None,
                 "signal_to_up_s": round(t_a_up - t_term, 3) if t_a_up else None,
                 "failures": len(before_kill)},
        "kill": {"at_s": rel(t_kill), "inflight": inflight, "queued": int(row.get("qcur") or 0),
                 "client_outstanding": next((n for t, n in load.get("outstanding_marks", [])),
                                            None),
                 "client_outstanding_after_ms": next(
                     (round((t - t_kill) * 1000, 1) for t, n in load.get("outstanding_marks", [])),
                     None),
                 "exit": b_stop["exit"],
                 "down_after_s": round(t_b_down - t_kill, 3) if t_b_down else None,
                 "restart_to_up_s": round(t_b_up - t_b_restart, 3) if t_b_up else None,
                 "signal_to_up_s": round(t_b_up - t_kill, 3) if t_b_up else None,
                 "failures": len(after_kill), "failures_after_down": len(after_down)},
        "servers": {n: {k: stats.get(n, {}).get(k) for k in
                        ("stot", "wretr", "wredis", "econ", "eresp", "chkfail", "chkdown",
                         "downtime")} for n in FLEET_NAMES},
        "transitions": [(rel(t), n, s) for t, n, s in poller.changes],
        "stat_errors": poller.errors,
        "loadavg_max": max((x for t, x in poller.loads if t_start <= t <= t_end), default=None),
        "haproxy_log": hlog_res,
    })
    kinds = {}
    for f in failures:
        kinds[f[2]] = kinds.get(f[2], 0) + 1
    res["kinds"] = kinds
    st, kl = res["stop"], res["kill"]
    verdict(name + " orderly stop",
            not before_kill and st["exit"] == 0 and st["stopping_entry"] and st["stopped_entry"]
            and t_a_up is not None
            and "error" not in load,
            f"{len(before_kill)} failed requests from the start of the load to the SIGKILL "
            f"(a's SIGTERM at {st['at_s']} s); a exited {st['exit']} "
            f"{st['exit_after_s']} s after the SIGTERM"
            + (" with \"server stopped\"" if st["stopped_entry"] else
               " WITHOUT the \"server stopped\" entry")
            + f", HAProxy marked it down {st['marked_down_after_s']} s after the SIGTERM and up "
            f"again {st['restart_to_up_s']} s after its restart")
    verdict(name + " kill",
            len(after_kill) <= inflight and not after_down and t_b_down is not None
            and t_b_up is not None and wrong == 0,
            f"{len(after_kill)} failed requests from b's SIGKILL on (in flight on b: {inflight})"
            f", {len(after_down)} after HAProxy marked it down ({kl['down_after_s']} s after the "
            f"kill); up again {kl['restart_to_up_s']} s after its restart; {wrong} wrong answers"
            + (f"; failures by kind: {', '.join(f'{k}: {v}' for k, v in kinds.items())}"
               if kinds else ""))
    stops = res["member_stops"]
    verdict(name, all(s["alive_until_stopped"] and s["exit"] == 0 and s["panics"] == 0
                      for s in stops.values()),
            f"{load.get('requests', 0)} requests and {len(rows)} probe answers through HAProxy; "
            "the instances at the end: " + ", ".join(
                f"{n} {'alive' if s['alive_until_stopped'] else 'ENDED'}, exit {s['exit']} "
                f"on SIGTERM" for n, s in stops.items()))


# --- the TLS audit -----------------------------------------------------------------------------

def openssl_with_client_cert():
    """testssl.sh 3.0 has no option for a client certificate: its openssl calls get one from a
    wrapper instead. Its own socket probes only need the server's hello and go without."""
    path = os.path.join(TLS, "openssl-mtls")
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n"
                'if [ "$1" = s_client ]; then\n'
                f'  shift; exec /usr/bin/openssl s_client -cert {TLS}/client.crt '
                f'-key {TLS}/client.key "$@"\n'
                "fi\n"
                'exec /usr/bin/openssl "$@"\n')
    os.chmod(path, 0o755)
    return path


def handshake(port, args):
    """Whether `openssl s_client ARGS` completes a handshake and gets an HTTP answer."""
    r = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
         "-CAfile", os.path.join(TLS, "ca.crt"), "-ign_eof", *args],
        input=b"GET /healthz HTTP/1.0\r\n\r\n", capture_output=True, timeout=20)
    out = r.stdout.decode("latin-1")
    return "HTTP/1." in out


def phase_tls():
    testssl = subprocess.run(["sh", "-c", "command -v testssl || command -v testssl.sh"],
                             capture_output=True, text=True).stdout.strip()
    res = {"testssl": subprocess.run(["dpkg-query", "-W", "-f=${Version}", "testssl.sh"],
                                     capture_output=True, text=True).stdout.strip() or "unknown"}
    client = ["-cert", os.path.join(TLS, "client.crt"), "-key", os.path.join(TLS, "client.key")]
    for mode in ("tls", "mtls"):
        name = f"tls audit ({'with' if mode == 'mtls' else 'without'} mTLS)"
        log(name + ": testssl.sh")
        svc = Service("audit-" + mode, tls=True, mtls=mode == "mtls")
        try:
            path = f"{BASE}/sites/{pg['ids'][0]}"
            if mode == "tls":
                svc.wait_ready(path)
            else:
                time.sleep(1)
                wait_until = time.time() + 30
                while time.time() < wait_until and not handshake(svc.port, client):
                    time.sleep(0.2)
            out = os.path.join(WORK, f"testssl-{mode}.json")
            cmd = [testssl, "--quiet", "--color", "0", "--warnings", "off", "--ip", "127.0.0.1",
                   "--add-ca", os.path.join(TLS, "ca.crt"), "-oJ", out,
                   "-p", "-s", "-f", "-P", "-S", "-h", "-U", "-E"]
            if mode == "mtls":
                cmd += ["--openssl", openssl_with_client_cert()]
            t0 = time.time()
            run = subprocess.run(cmd + [f"localhost:{svc.port}"], capture_output=True, text=True,
                                 timeout=1800)
            with open(os.path.join(WORK, f"testssl-{mode}.txt"), "w", encoding="utf-8") as f:
                f.write(run.stdout + run.stderr)
            findings = read_json(out)
            checks = {}
            versions = (("-tls1", "TLS 1.0"), ("-tls1_1", "TLS 1.1"), ("-tls1_2", "TLS 1.2"),
                        ("-tls1_3", "TLS 1.3"))
            for flag, label in versions:
                if mode == "mtls":
                    label += " with a client certificate"
                checks[label] = handshake(svc.port, [flag] + (client if mode == "mtls" else []))
            if mode == "mtls":
                for flag, label in versions[2:]:
                    checks[label + " without one"] = handshake(svc.port, [flag])
            res[mode] = {"seconds": round(time.time() - t0), "exit": run.returncode,
                         "findings": findings, "handshakes": checks}
        finally:
            res[mode + "_stop"] = svc.stop()
        weak = [f for f in flat_findings(res[mode]["findings"])
                if f.get("severity") in ("LOW", "MEDIUM", "HIGH", "CRITICAL")]
        res[mode]["weak"] = weak
        ours = [f for f in weak if not about_test_certificate(f["id"])]
        verdict(name, not any(f["severity"] in ("HIGH", "CRITICAL") for f in ours),
                f"{len(ours)} findings rated LOW or worse about the listener: "
                + ", ".join(f"{f['id']} ({f['severity']})" for f in ours)
                + f"; {len(weak) - len(ours)} about the test certificate")
    results["tls"] = res


def about_test_certificate(finding_id):
    """Findings on the certificate the harness made (no revocation URI, no CAA record), not on
    how the service serves TLS."""
    return finding_id.startswith("cert_") or finding_id == "DNS_CAArecord"


def main():
    if os.path.exists(RESULTS):
        os.remove(RESULTS)
    resource.setrlimit(resource.RLIMIT_NOFILE, (16384, 16384))
    log("starting PostgreSQL and seeding the table")
    setup_database()
    make_certs()
    plain = tls = None
    try:
        # One after the other, so that the plain instance gets the health port.
        path = f"{BASE}/sites/{pg['ids'][0]}"
        plain = Service("plain")
        plain.wait_ready(path)
        tls = Service("tls", tls=True)
        tls.wait_ready(path)
        targets = make_targets(plain)
        results["health_listener"] = health_port_ours(plain)
        for phase, fn in (("main", lambda: phase_main(plain, tls, targets)),
                          ("trickle", lambda: phase_trickle(plain, tls, targets)),
                          ("h2", lambda: phase_h2(plain, tls, targets)),
                          ("fdlimit", lambda: phase_fdlimit(targets)),
                          ("db", lambda: phase_db(plain, tls)),
                          ("failover", lambda: phase_failover(plain, tls, targets)),
                          ("fleet", lambda: phase_fleet(plain, tls, targets)),
                          ("tls", phase_tls)):
            if phase in PHASES:
                try:
                    fn()
                except Exception as e:  # a phase that could not finish fails; the rest go on
                    verdict(phase, False, f"the phase could not finish: {type(e).__name__}: {e}")
                save()
                if not (plain.alive() and tls.alive()):
                    verdict(phase, False, "a service ended: " + (plain.tail() + tls.tail()))
                    break
    finally:
        stops = {}
        for s in (plain, tls):
            if s is not None:
                stops[s.name] = s.stop()
        results["services"] = stops
        for n, st in stops.items():
            verdict("survival", st["alive_until_stopped"] and st["panics"] == 0,
                    f"{n}: alive until stopped, {st['panics']} panic lines on stderr")
        save()
        pg_cluster("stop")
    return 0 if all(v["pass"] for v in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
