#!/usr/bin/env python3
"""Clients that ask for an answer and never read it, for the memory runs of bench/run.sh.

    nonreaders.py --port PORT --path PATH [--count 400] [--hold 120] [--rcvbuf BYTES]

Opens COUNT connections to 127.0.0.1:PORT, sends one keep-alive GET of PATH on each and prints
"sent COUNT" once every request is out. It then holds the sockets, reading nothing, until
SIGTERM or SIGINT (or HOLD seconds as a bound), and prints "held BYTES": what waits unread in
their receive buffers, the part of the answers the kernel took off the service's hands.
--rcvbuf sets SO_RCVBUF before connecting (unset: the system's default).
"""

import argparse
import fcntl
import signal
import socket
import struct
import sys
import termios


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--hold", type=float, default=120.0)
    parser.add_argument("--rcvbuf", type=int, default=0)
    args = parser.parse_args()

    # The signals that end the hold are taken synchronously below, never by a handler.
    ending = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, ending)

    request = (
        f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
        "Accept: application/json\r\n\r\n"
    ).encode()
    socks = []
    for _ in range(args.count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if args.rcvbuf > 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        s.connect(("127.0.0.1", args.port))
        s.sendall(request)
        socks.append(s)
    print(f"sent {len(socks)}", flush=True)

    signal.sigtimedwait(ending, args.hold)

    held = 0
    for s in socks:
        held += struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
    print(f"held {held}", flush=True)
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
