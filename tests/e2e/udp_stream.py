#!/usr/bin/env python3
"""A stream of numbered UDP packets, to see what a fault does to traffic as it happens.

send ADDR PORT RATE SECONDS   sends RATE packets a second for SECONDS (0: until SIGTERM), each
                              carrying its sequence number, the stream's start time and its
                              rate; packet k leaves at start + k/RATE on a fixed schedule.
                              Prints "sent N" at the end.
recv ADDR PORT REPORT         receives until SIGTERM or SIGINT, prints one line per second
                              ("t=<unix second> got=<packets>"), and writes REPORT (JSON):
                              received, duplicates, max_seq, per_second, and every gap (a run
                              of lost sequence numbers) with the receive time of the packets
                              on either side of it.
around REPORT T               the gaps whose first lost packet was sent at T - 1 or later:
                              prints "lost=<packets in them> longest=<largest gap> resume=<s>",
                              resume being the seconds from T to the first packet after the
                              largest gap (0.000 when nothing was lost)
window REPORT T0 T1           packets sent from T0 to T1 by the schedule: prints
                              "sent=<n> received=<n> lost=<n>"
stall REPORT T0 T1            the longest time between two received packets in [T0, T1],
                              counting from T0 and up to T1: prints "stall=<s>"
Times are Unix seconds with a fraction; sender and receiver share this machine's clock.
"""
import json
import signal
import socket
import struct
import sys
import time

HEADER = struct.Struct("!QdI")  # sequence number, the stream's start time, packets a second
SIZE = 200  # bytes of UDP payload per packet


def send(addr, port, rate, seconds):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.time()
    seq = 0
    pad = bytes(SIZE - HEADER.size)
    while not stop and (seconds == 0 or seq < rate * seconds):
        due = start + seq / rate
        now = time.time()
        if due > now:
            time.sleep(due - now)
            continue
        try:
            sock.sendto(HEADER.pack(seq, start, rate) + pad, (addr, port))
        except OSError:
            pass  # no route for a moment is part of what is being measured
        seq += 1
    print(f"sent {seq}", flush=True)
    return 0


def recv(addr, port, report):
    stop = []

    def on_signal(*_):
        stop.append(1)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, port))
    sock.settimeout(0.2)
    print("listening", flush=True)
    seen = {}  # sequence number -> receive time
    duplicates = 0
    per_second = {}
    start = rate = None
    second = int(time.time())
    while not stop:
        try:
            data = sock.recv(65535)
            now = time.time()
        except socket.timeout:
            data, now = None, time.time()
        except InterruptedError:
            continue
        while int(now) > second:
            print(f"t={second} got={per_second.get(second, 0)}", flush=True)
            second += 1
        if data is None or len(data) < HEADER.size:
            continue
        seq, start, rate = HEADER.unpack_from(data)
        if seq in seen:
            duplicates += 1
            continue
        seen[seq] = now
        per_second[int(now)] = per_second.get(int(now), 0) + 1
    order = sorted(seen)
    gaps = []
    prev = -1
    for seq in order:
        if seq > prev + 1:
            gaps.append({
                "first": prev + 1,
                "last": seq - 1,
                "count": seq - prev - 1,
                "sent_first": start + (prev + 1) / rate,
                "before": seen[prev] if prev >= 0 else None,
                "after": seen[seq],
            })
        prev = seq
    out = {
        "start": start,
        "rate": rate,
        "received": len(seen),
        "duplicates": duplicates,
        "max_seq": order[-1] if order else -1,
        "per_second": {str(k): v for k, v in sorted(per_second.items())},
        "times": [seen[s] for s in order],
        "seqs": order,
        "gaps": gaps,
    }
    with open(report, "w") as f:
        json.dump(out, f)
    return 0


def load(report):
    with open(report) as f:
        return json.load(f)


def around(report, t):
    r = load(report)
    gaps = [g for g in r["gaps"] if g["sent_first"] >= t - 1]
    if not gaps:
        print("lost=0 longest=0 resume=0.000")
        return 0
    lost = sum(g["count"] for g in gaps)
    big = max(gaps, key=lambda g: g["count"])
    print(f"lost={lost} longest={big['count']} resume={max(0.0, big['after'] - t):.3f}")
    return 0


def window(report, t0, t1):
    r = load(report)
    if r["start"] is None:
        print("sent=0 received=0 lost=0")
        return 0
    start, rate = r["start"], r["rate"]
    first = max(0, int((t0 - start) * rate + 0.999999))
    last = int((t1 - start) * rate)
    sent = max(0, last - first + 1)
    got = sum(1 for s in r["seqs"] if first <= s <= last)
    print(f"sent={sent} received={got} lost={sent - got}")
    return 0


def stall(report, t0, t1):
    r = load(report)
    times = [t for t in r["times"] if t0 <= t <= t1]
    edges = [t0] + times + [t1]
    longest = max(b - a for a, b in zip(edges, edges[1:]))
    print(f"stall={longest:.3f}")
    return 0


def main():
    a = sys.argv[1:]
    if len(a) == 5 and a[0] == "send":
        return send(a[1], int(a[2]), int(a[3]), float(a[4]))
    if len(a) == 4 and a[0] == "recv":
        return recv(a[1], int(a[2]), a[3])
    if len(a) == 3 and a[0] == "around":
        return around(a[1], float(a[2]))
    if len(a) == 4 and a[0] == "window":
        return window(a[1], float(a[2]), float(a[3]))
    if len(a) == 4 and a[0] == "stall":
        return stall(a[1], float(a[2]), float(a[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
