#!/usr/bin/env python3
"""Client roles of the soak harness. Each role runs as a process of its own, so that a busy role
does not delay another one's clock, and writes its findings as JSON to --out.

  load-h1    kept-alive HTTP/1.1 connections, mixed requests, answers checked against --targets
  load-h2    HTTP/2 connections over TLS, the same requests
  probe      one kept-alive client asking GET by id every --interval-ms; one JSON line per answer
  trickle    connections that send a request head one byte every --interval seconds
  rapid-reset, ping-flood, stream-limit   HTTP/2 abuse on one connection over TLS

Every role stops by itself after --seconds (or its own bound) and talks to loopback only.
"""

import argparse
import array
import asyncio
import json
import random
import signal
import socket
import ssl
import struct
import sys
import threading
import time

HEAD_LIMIT = 64 * 1024
ERROR_EVENTS_KEPT = 20000
BODIES_KEPT = 20  # distinct bodies counted per kind of failure; the rest go under "(other)"


def now():
    return time.time()


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    i = min(len(sorted_values) - 1, max(0, int(len(sorted_values) * q + 0.999999) - 1))
    return sorted_values[i]


def latency_summary(values):
    s = sorted(values)
    return {
        "n": len(s),
        "p50_ms": round(percentile(s, 0.50) * 1000, 2) if s else None,
        "p99_ms": round(percentile(s, 0.99) * 1000, 2) if s else None,
        "max_ms": round(s[-1] * 1000, 2) if s else None,
    }


def tls_context(ca, alpn, cert=None, key=None):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols([alpn])
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


class Targets:
    """The requests of the mixed load and the answer each must get."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
        self.items = []
        weights = []
        for t in entries:
            self.items.append(
                (t["method"], t["path"], t["body"].encode(), t["status"], t["answer"].encode())
            )
            weights.append(t["weight"])
        self.weights = weights

    def pick(self, rng):
        return rng.choices(self.items, self.weights)[0]


class Http1:
    """One kept-alive HTTP/1.1 connection."""

    def __init__(self, port, ctx=None):
        self.port = port
        self.ctx = ctx
        self.reader = None
        self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(
            "127.0.0.1",
            self.port,
            ssl=self.ctx,
            server_hostname="localhost" if self.ctx else None,
            limit=HEAD_LIMIT,
        )

    def close(self):
        if self.writer is not None:
            self.writer.transport.abort()
        self.reader = self.writer = None

    async def request(self, method, path, body=b""):
        if self.writer is None:
            await self.open()
        head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nUser-Agent: quillet-soak\r\n"
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        self.writer.write(head.encode() + b"\r\n" + body)
        await self.writer.drain()
        raw = await self.reader.readuntil(b"\r\n\r\n")
        lines = raw.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        length = 0
        close = False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value.strip())
            elif name == "connection" and value.strip().lower() == "close":
                close = True
        answer = await self.reader.readexactly(length) if length else b""
        if close:
            self.close()
        return status, answer


class LoadStats:
    def __init__(self):
        self.requests = 0
        self.ok = 0
        self.kinds = {}
        self.events = []  # (start, end, kind) of each failed request, the first ones only
        self.bodies = {}  # kind -> {start of the body: count}, to tell an error from a wrong answer
        self.latencies = array.array("d")

    def record(self, t0, t1, kind, body=None):
        self.requests += 1
        if kind == "ok":
            self.ok += 1
            self.latencies.append(t1 - t0)
            return
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        if len(self.events) < ERROR_EVENTS_KEPT:
            self.events.append((round(t0, 4), round(t1, 4), kind))
        if body is not None:
            seen = self.bodies.setdefault(kind, {})
            text = body[:300].decode("utf-8", "replace")
            if text not in seen and len(seen) >= BODIES_KEPT:
                text = "(other)"
            seen[text] = seen.get(text, 0) + 1

    def result(self, **extra):
        out = {
            "requests": self.requests,
            "ok": self.ok,
            "failed": self.requests - self.ok,
            "kinds": self.kinds,
            "events": self.events,
            "events_truncated": len(self.events) >= ERROR_EVENTS_KEPT,
            "bodies": self.bodies,
            "latency": latency_summary(self.latencies),
        }
        out.update(extra)
        return out


def classify(status, answer, want_status, want_answer):
    if status != want_status:
        return f"status {status}"
    if answer != want_answer:
        return "wrong body"
    return "ok"


async def paced(deadline, pace, t0):
    left = pace - (now() - t0)
    if left > 0 and now() + left < deadline:
        await asyncio.sleep(left)


async def load_h1(args):
    targets = Targets(args.targets)
    stats = LoadStats()
    deadline = now() + args.seconds
    ctx = tls_context(args.ca, "http/1.1") if args.tls else None
    pace = args.pace_ms / 1000
    # SIGUSR1 notes how many requests are outstanding (sent, not yet answered) at that moment.
    outstanding = 0
    marks = []
    asyncio.get_running_loop().add_signal_handler(
        signal.SIGUSR1, lambda: marks.append((round(now(), 4), outstanding)))

    async def worker(i):
        nonlocal outstanding
        rng = random.Random(i)
        conn = Http1(args.port, ctx)
        await asyncio.sleep(rng.random() * pace)  # spread the connections over one period
        while now() < deadline:
            method, path, body, want_status, want_answer = targets.pick(rng)
            t0 = now()
            answer = None
            outstanding += 1
            try:
                status, answer = await asyncio.wait_for(conn.request(method, path, body), 15)
                kind = classify(status, answer, want_status, want_answer)
            except Exception as e:  # any failure of the exchange counts, by its type
                kind = "transport " + type(e).__name__
                conn.close()
            outstanding -= 1
            stats.record(t0, now(), kind, answer)
            if kind.startswith("transport"):
                await asyncio.sleep(0.05)
            await paced(deadline, pace, t0)
        conn.close()

    await asyncio.gather(*(worker(i) for i in range(args.conns)))
    return stats.result(conns=args.conns, outstanding_marks=marks)


class Http2Client:
    """One HTTP/2 connection over TLS that carries concurrent requests."""

    def __init__(self, port, ctx):
        import h2.config
        import h2.connection

        self.port = port
        self.ctx = ctx
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding=None)
        )
        self.pending = {}
        self.reader = self.writer = None
        self.reader_task = None
        self.dead = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(
            "127.0.0.1", self.port, ssl=self.ctx, server_hostname="localhost"
        )
        if self.writer.get_extra_info("ssl_object").selected_alpn_protocol() != "h2":
            raise RuntimeError("the server did not agree on h2")
        self.conn.initiate_connection()
        self.writer.write(self.conn.data_to_send())
        await self.writer.drain()
        self.reader_task = asyncio.create_task(self.read_loop())

    async def read_loop(self):
        import h2.events

        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    raise ConnectionError("closed by the server")
                for ev in self.conn.receive_data(data):
                    st = self.pending.get(getattr(ev, "stream_id", None))
                    if isinstance(ev, h2.events.ResponseReceived) and st:
                        for name, value in ev.headers:
                            if name == b":status":
                                st["status"] = int(value)
                    elif isinstance(ev, h2.events.DataReceived):
                        if st:
                            st["body"] += ev.data
                        self.conn.acknowledge_received_data(
                            ev.flow_controlled_length, ev.stream_id
                        )
                    elif isinstance(ev, h2.events.StreamEnded) and st:
                        st["future"].set_result((st["status"], bytes(st["body"])))
                    elif isinstance(ev, h2.events.StreamReset) and st:
                        st["future"].set_exception(ConnectionError(f"reset {ev.error_code}"))
                    elif isinstance(ev, h2.events.ConnectionTerminated):
                        raise ConnectionError(f"GOAWAY {ev.error_code}")
                out = self.conn.data_to_send()
                if out:
                    self.writer.write(out)
        except Exception as e:
            self.dead = e
            for st in self.pending.values():
                if not st["future"].done():
                    st["future"].set_exception(ConnectionError(str(e)))

    async def request(self, method, path, body=b""):
        if self.dead:
            raise ConnectionError(str(self.dead))
        sid = self.conn.get_next_available_stream_id()
        headers = [
            (":method", method),
            (":scheme", "https"),
            (":authority", "localhost"),
            (":path", path),
            ("user-agent", "quillet-soak"),
        ]
        if body:
            headers += [("content-type", "application/json"), ("content-length", str(len(body)))]
        fut = asyncio.get_running_loop().create_future()
        self.pending[sid] = {"future": fut, "status": 0, "body": bytearray()}
        try:
            self.conn.send_headers(sid, headers, end_stream=not body)
            if body:
                self.conn.send_data(sid, body, end_stream=True)
            self.writer.write(self.conn.data_to_send())
            await self.writer.drain()
            return await fut
        finally:
            self.pending.pop(sid, None)

    def close(self):
        if self.reader_task:
            self.reader_task.cancel()
        if self.writer:
            self.writer.transport.abort()


async def load_h2(args):
    targets = Targets(args.targets)
    stats = LoadStats()
    deadline = now() + args.seconds
    ctx = tls_context(args.ca, "h2")
    pace = args.pace_ms / 1000
    reconnects = 0

    async def connection(i):
        nonlocal reconnects
        rng = random.Random(1000 + i)
        await asyncio.sleep(rng.random() * pace)
        while now() < deadline:
            client = Http2Client(args.port, ctx)
            t0 = now()
            try:
                await asyncio.wait_for(client.open(), 15)
            except Exception as e:
                stats.record(t0, now(), "transport " + type(e).__name__)
                client.close()
                await asyncio.sleep(0.1)
                continue

            async def stream_worker():
                while now() < deadline and not client.dead:
                    method, path, body, want_status, want_answer = targets.pick(rng)
                    t0 = now()
                    try:
                        status, answer = await asyncio.wait_for(
                            client.request(method, path, body), 15
                        )
                        kind = classify(status, answer, want_status, want_answer)
                    except Exception as e:
                        kind = "transport " + type(e).__name__
                    stats.record(t0, now(), kind)
                    await paced(deadline, pace, t0)

            await asyncio.gather(*(stream_worker() for _ in range(args.streams)))
            client.close()
            if now() < deadline:
                reconnects += 1
                await asyncio.sleep(0.05)

    await asyncio.gather(*(connection(i) for i in range(args.conns)))
    return stats.result(conns=args.conns, streams_per_conn=args.streams, reconnects=reconnects)


async def probe(args):
    """Writes one line per answer: start, end, status, ok; stops after --seconds or SIGTERM."""
    ctx = tls_context(args.ca, "http/1.1") if args.tls else None
    with open(args.targets, encoding="utf-8") as f:
        t = json.load(f)[0]  # the first target is the probe's GET by id
    want_status, want_answer = t["status"], t["answer"].encode()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    deadline = now() + args.seconds
    conn = Http1(args.port, ctx)
    interval = args.interval_ms / 1000
    with open(args.out, "w", encoding="utf-8") as out:
        while not stop.is_set() and now() < deadline:
            t0 = now()
            try:
                status, answer = await asyncio.wait_for(conn.request("GET", t["path"]), 10)
                ok = status == want_status and answer == want_answer
                detail = "" if ok else answer[:200].decode("utf-8", "replace")
            except Exception as e:
                status, ok, detail = 0, False, type(e).__name__
                conn.close()
            t1 = now()
            out.write(
                json.dumps({"t0": round(t0, 4), "t1": round(t1, 4), "status": status, "ok": ok,
                            "detail": detail}) + "\n"
            )
            out.flush()
            left = interval - (now() - t0)
            if left > 0:
                try:
                    await asyncio.wait_for(stop.wait(), left)
                except asyncio.TimeoutError:
                    pass
    conn.close()
    return None


async def trickle(args):
    """Opens --conns connections over --ramp seconds; each sends its head one byte every
    --interval seconds and notes when the server closes it."""
    head = (
        b"GET /api/v1/brivel/quillet/sites HTTP/1.1\r\nHost: localhost\r\n"
        + b"X-Slow: " + b"a" * 4000 + b"\r\n\r\n"
    )
    deadline = now() + args.seconds
    opened = failed_open = 0
    closed_after = []  # seconds from connect to the server's close
    answered = {}
    write_errors = 0

    async def one(i):
        nonlocal opened, failed_open, write_errors
        await asyncio.sleep(args.ramp * i / args.conns)
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", args.port), 10
            )
        except Exception:
            failed_open += 1
            return
        opened += 1
        t0 = now()

        async def send():
            nonlocal write_errors
            for b in head:
                writer.write(bytes([b]))
                try:
                    await writer.drain()
                except Exception:
                    write_errors += 1
                    return
                await asyncio.sleep(args.interval)

        sender = asyncio.create_task(send())
        try:
            data = await asyncio.wait_for(reader.read(4096), max(0.1, deadline - now()))
            closed_after.append(now() - t0)
            first = data.split(b"\r\n", 1)[0].decode("latin-1") if data else "(nothing)"
            answered[first] = answered.get(first, 0) + 1
        except asyncio.TimeoutError:
            pass
        except Exception:
            closed_after.append(now() - t0)
            answered["(reset)"] = answered.get("(reset)", 0) + 1
        sender.cancel()
        writer.transport.abort()

    await asyncio.gather(*(one(i) for i in range(args.conns)))
    s = sorted(closed_after)
    return {
        "conns": args.conns,
        "opened": opened,
        "failed_open": failed_open,
        "closed_by_server": len(s),
        "still_open_at_end": opened - len(s),
        "closed_after_s": {
            "min": round(s[0], 1) if s else None,
            "p50": round(percentile(s, 0.5), 1) if s else None,
            "max": round(s[-1], 1) if s else None,
        },
        "answers_seen": answered,
        "interval_s": args.interval,
    }


# --- HTTP/2 abuse: raw frames, so that the client obeys none of the protocol's courtesies ---

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FRAME_NAMES = {0: "DATA", 1: "HEADERS", 3: "RST_STREAM", 4: "SETTINGS", 6: "PING", 7: "GOAWAY",
               8: "WINDOW_UPDATE"}
ERROR_NAMES = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
               7: "REFUSED_STREAM", 8: "CANCEL", 11: "ENHANCE_YOUR_CALM"}


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(
        ">I", stream) + payload


def literal(name, value):
    """A header field "literal without indexing, new name": the same bytes on every stream."""
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request_block(path):
    return b"".join(
        literal(n, v)
        for n, v in [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"localhost"),
                     (b":path", path.encode())]
    )


class FrameReader:
    """Reads the server's frames on a thread of its own and counts them."""

    def __init__(self, sock):
        self.sock = sock
        self.counts = {}
        self.rst_codes = {}
        self.goaway = None
        self.closed_at = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        buf = bytearray()
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError:
                break
            if not data:
                break
            buf += data
            pos = 0
            while len(buf) - pos >= 9:
                length = int.from_bytes(buf[pos:pos + 3], "big")
                if len(buf) - pos < 9 + length:
                    break
                ftype = buf[pos + 3]
                payload = bytes(buf[pos + 9:pos + 9 + length])
                name = FRAME_NAMES.get(ftype, str(ftype))
                self.counts[name] = self.counts.get(name, 0) + 1
                if ftype == 3 and len(payload) >= 4:
                    code = ERROR_NAMES.get(int.from_bytes(payload[:4], "big"))
                    self.rst_codes[code] = self.rst_codes.get(code, 0) + 1
                if ftype == 7 and len(payload) >= 8 and self.goaway is None:
                    code = int.from_bytes(payload[4:8], "big")
                    self.goaway = {"error": ERROR_NAMES.get(code, str(code)),
                                   "last_stream": int.from_bytes(payload[:4], "big") & 0x7FFFFFFF,
                                   "at": now()}
                pos += 9 + length
            del buf[:pos]
        if not self.stop.is_set():
            self.closed_at = now()

    def wait_closed(self, seconds):
        self.thread.join(seconds)
        self.stop.set()
        self.thread.join()


def h2_open(args):
    ctx = tls_context(args.ca, "h2")
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    sock = ctx.wrap_socket(raw, server_hostname="localhost")
    if sock.selected_alpn_protocol() != "h2":
        raise RuntimeError("the server did not agree on h2")
    sock.sendall(PREFACE + frame(4, 0, 0))
    return sock


def abuse_result(t0, fr, sent, **extra):
    out = {
        "sent": sent,
        "server_frames": fr.counts if fr else {},
        "server_resets": fr.rst_codes if fr else {},
        "goaway": fr.goaway if fr else None,
        "closed_by_server": bool(fr and fr.closed_at),
        "closed_after_s": round(fr.closed_at - t0, 2) if fr and fr.closed_at else None,
    }
    if out["goaway"]:
        out["goaway"]["after_s"] = round(out["goaway"].pop("at") - t0, 2)
    out.update(extra)
    return out


def send_batches(sock, fr, deadline, make_batch, limit):
    """Writes batches until the deadline, `limit` units, the server's close, or a write that
    the server does not take within 2 s (it stopped reading); returns (units sent, stalled)."""
    sent = 0
    sock.settimeout(2)
    while now() < deadline and sent < limit and (fr is None or fr.closed_at is None):
        data, units = make_batch(sent)
        try:
            sock.sendall(data)
        except socket.timeout:
            return sent, True
        except OSError:
            break
        sent += units
    return sent, False


async def rapid_reset(args):
    """Opens a stream and resets it at once, again and again."""
    sock = h2_open(args)
    fr = FrameReader(sock)
    t0 = now()
    block = request_block(args.path)
    batch = 50

    def make(sent):
        parts = []
        for k in range(batch):
            sid = 2 * (sent + k) + 1
            parts.append(frame(1, 0x5, sid, block))  # END_STREAM | END_HEADERS
            parts.append(frame(3, 0, sid, struct.pack(">I", 8)))  # CANCEL
        return b"".join(parts), batch

    sent, stalled = send_batches(sock, fr, t0 + args.seconds, make, 1_000_000)
    fr.wait_closed(5)
    sock.close()
    return abuse_result(t0, fr, sent, stalled=stalled, unit="stream opened and reset")


async def ping_flood(args):
    """SETTINGS and PING frames as fast as they go, without reading a single answer until the
    flood ends."""
    sock = h2_open(args)
    t0 = now()
    batch = 200
    payload = b"".join(frame(6, 0, 0, b"soakping") + frame(4, 0, 0) for _ in range(batch))
    sent, stalled = send_batches(sock, None, t0 + args.seconds, lambda _: (payload, batch),
                                 100_000_000)
    t_end = now()
    # Only now look at what the server said, and how long it keeps the connection.
    fr = FrameReader(sock)
    fr.wait_closed(args.wait)
    sock.close()
    return abuse_result(t0, fr, sent, stalled=stalled, flood_s=round(t_end - t0, 2),
                        unit="PING + SETTINGS pair")


async def stream_limit(args):
    """Opens --streams streams whose heads never end, beyond the advertised limit."""
    sock = h2_open(args)
    fr = FrameReader(sock)
    t0 = now()
    block = request_block(args.path)

    def make(sent):
        return frame(1, 0x4, 2 * sent + 1, block), 1  # END_HEADERS only: the body never comes

    sent, stalled = send_batches(sock, fr, t0 + 10, make, args.streams)
    fr.wait_closed(args.wait)
    sock.close()
    return abuse_result(t0, fr, sent, stalled=stalled, unit="stream left open")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--ca")
    p.add_argument("--targets")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--conns", type=int, default=1)
    p.add_argument("--streams", type=int, default=1)
    p.add_argument("--pace-ms", type=float, default=250)
    p.add_argument("--interval-ms", type=float, default=50)
    p.add_argument("--interval", type=float, default=3)
    p.add_argument("--ramp", type=float, default=10)
    p.add_argument("--wait", type=float, default=10)
    p.add_argument("--path", default="/api/v1/brivel/quillet/sites")
    args = p.parse_args()
    roles = {"load-h1": load_h1, "load-h2": load_h2, "probe": probe, "trickle": trickle,
             "rapid-reset": rapid_reset, "ping-flood": ping_flood, "stream-limit": stream_limit}
    try:
        result = asyncio.run(roles[args.role](args))
    except Exception as e:
        result = {"error": f"{type(e).__name__}: {e}"}
    if result is not None:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(result, f)
    return 0


if __name__ == "__main__":
    socket.setdefaulttimeout(30)
    sys.exit(main())
