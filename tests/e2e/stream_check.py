#!/usr/bin/env python3
"""Checked traffic through the tunnel, for the fault scenarios and the soak.

udp-send DST PORT PPS SIZE        numbered datagrams at a steady pace until killed
udp-recv ADDR PORT SUMMARY GAP    counts them; a pause in arrivals longer than GAP seconds is a
                                  stall and is recorded with the numbers on either side
tcp-send DST PORT BYTES_PER_S     a paced byte stream whose content follows from its offset,
                                  until killed
tcp-recv ADDR PORT SUMMARY GAP    checks every byte of one such stream and records stalls

Each receiver rewrites SUMMARY (one JSON object) every half second and on SIGTERM: what
arrived, what was lost, damaged or out of order, and every stall. Content is checked, so a
datagram or byte that arrives damaged counts as bad, never as received.
"""
import hashlib
import json
import os
import signal
import socket
import struct
import sys
import time

BLOCK = 65536


def fill(seq, size):
    digest = hashlib.blake2b(struct.pack("!Q", seq), digest_size=32).digest()
    body = digest * (size // 32 + 1)
    return body[:size]


def block(k):
    digest = hashlib.blake2b(struct.pack("!Q", k), digest_size=64).digest()
    return digest * (BLOCK // 64)


class Summary:
    def __init__(self, path, gap):
        self.path = path
        self.gap = gap
        self.data = {"received": 0, "bytes": 0, "bad": 0, "lost": 0, "reordered": 0,
                     "highest": -1, "max_gap": 0.0, "stalls": [], "first": None, "last": None,
                     "connections": 0, "ended": None}
        self.last_arrival = None
        self.last_seq = None
        self.written = 0.0

    def arrival(self, now, seq):
        d = self.data
        if self.last_arrival is not None:
            gap = now - self.last_arrival
            if gap > d["max_gap"]:
                d["max_gap"] = round(gap, 4)
            if gap > self.gap and len(d["stalls"]) < 1000:
                d["stalls"].append({"at": round(self.last_arrival, 3), "seconds": round(gap, 3),
                                    "before": self.last_seq, "after": seq})
        if d["first"] is None:
            d["first"] = round(now, 3)
        d["last"] = round(now, 3)
        self.last_arrival = now
        self.last_seq = seq

    def maybe_write(self, now, force=False):
        if force or now - self.written >= 0.5:
            self.written = now
            tmp = self.path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(self.data, f)
            os.replace(tmp, self.path)


def on_term(summary):
    def handler(signum, frame):
        summary.data["ended"] = "signal"
        summary.maybe_write(time.time(), force=True)
        sys.exit(0)
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGINT, handler)


def udp_send(dst, port, pps, size):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    period = 1.0 / pps
    start = time.monotonic()
    seq = 0
    while True:
        payload = struct.pack("!Q", seq) + fill(seq, size - 8)
        try:
            s.sendto(payload, (dst, port))
        except OSError:
            pass  # no route while the tunnel is down: the receiver counts the gap
        seq += 1
        delay = start + seq * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        elif delay < -1.0:
            start = time.monotonic() - seq * period  # fell behind (a paused process): no burst


def udp_recv(addr, port, path, gap):
    summary = Summary(path, gap)
    on_term(summary)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((addr, port))
    s.settimeout(0.25)
    seen_highest = -1
    summary.maybe_write(time.time(), force=True)
    while True:
        try:
            payload = s.recv(65536)
        except socket.timeout:
            summary.maybe_write(time.time())
            continue
        now = time.time()
        d = summary.data
        if len(payload) < 8:
            d["bad"] += 1
            continue
        seq = struct.unpack("!Q", payload[:8])[0]
        if payload[8:] != fill(seq, len(payload) - 8):
            d["bad"] += 1
            continue
        d["received"] += 1
        d["bytes"] += len(payload)
        if seq > seen_highest:
            seen_highest = seq
        else:
            d["reordered"] += 1
        d["highest"] = seen_highest
        d["lost"] = max(0, seen_highest + 1 - d["received"])
        summary.arrival(now, seq)
        summary.maybe_write(now)


def tcp_send(dst, port, rate):
    s = socket.create_connection((dst, port), timeout=30)
    s.settimeout(None)
    chunk = 16384
    start = time.monotonic()
    sent = 0
    k = 0
    pending = b""
    while True:
        if len(pending) < chunk:
            pending += block(k)
            k += 1
        s.sendall(pending[:chunk])
        pending = pending[chunk:]
        sent += chunk
        delay = start + sent / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        elif delay < -2.0:
            start = time.monotonic() - sent / rate


def tcp_recv(addr, port, path, gap):
    summary = Summary(path, gap)
    on_term(summary)
    srv = socket.create_server((addr, port))
    summary.maybe_write(time.time(), force=True)
    conn, _ = srv.accept()
    summary.data["connections"] = 1
    conn.settimeout(0.25)
    d = summary.data
    buf = b""
    k = 0
    while True:
        try:
            data = conn.recv(65536)
        except socket.timeout:
            summary.maybe_write(time.time())
            continue
        now = time.time()
        if not data:
            d["ended"] = "closed"
            summary.maybe_write(now, force=True)
            return
        d["bytes"] += len(data)
        summary.arrival(now, d["bytes"])
        buf += data
        while len(buf) >= BLOCK:
            if buf[:BLOCK] != block(k):
                d["bad"] += 1
            else:
                d["received"] += 1
            buf = buf[BLOCK:]
            k += 1
        summary.maybe_write(now)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    a = sys.argv[2:]
    if mode == "udp-send" and len(a) == 4:
        udp_send(a[0], int(a[1]), float(a[2]), int(a[3]))
    elif mode == "udp-recv" and len(a) == 4:
        udp_recv(a[0], int(a[1]), a[2], float(a[3]))
    elif mode == "tcp-send" and len(a) == 3:
        tcp_send(a[0], int(a[1]), float(a[2]))
    elif mode == "tcp-recv" and len(a) == 4:
        tcp_recv(a[0], int(a[1]), a[2], float(a[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
