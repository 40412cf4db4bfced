#!/usr/bin/env python3
"""Checks the health keys of a client's JSON status record, for the mesh scenarios.

  status_health.py healthy BEFORE AFTER PEER SYNC_PERIOD
      AFTER was taken more than SYNC_PERIOD seconds after BEFORE: the last synchronisation
      succeeded, is recent and is later than BEFORE's; PEER is direct, with a handshake
      within the last minute, bytes received and sent, and a direct path whose last sign is
      at most two synchronisation periods old.
  status_health.py stale RECORD PEER
      PEER is on the relay and its direct path's last sign is 25 seconds old or older.

Prints what it found wrong and exits 1, or exits 0.
"""
import datetime
import json
import re
import sys

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def peer(record, host):
    for p in record.get("peers") or []:
        if p.get("hostname") == host:
            return p
    raise SystemExit(f"no peer {host} in {record}")


def when(text):
    if not TIME.match(text):
        raise SystemExit(f"lastSync {text!r} is not an RFC 3339 UTC time")
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)


def healthy(before, after, host, period):
    wrong = []
    if "syncError" in after:
        wrong.append(f"syncError {after['syncError']!r}")
    last_before, last_after = when(before.get("lastSync", "")), when(after.get("lastSync", ""))
    if not last_after > last_before:
        wrong.append(f"lastSync did not advance: {last_before} then {last_after}")
    age = (datetime.datetime.now(datetime.timezone.utc) - last_after).total_seconds()
    if not -1 <= age <= 2 * period:
        wrong.append(f"lastSync is {age:.0f} s old")
    p = peer(after, host)
    if p.get("path") != "direct":
        wrong.append(f"path {p.get('path')!r}")
    if not 0 <= p.get("handshakeAge", -1) <= 60:
        wrong.append(f"handshakeAge {p.get('handshakeAge')!r}")
    for key in ("rxBytes", "txBytes"):
        if not p.get(key, 0) > 0:
            wrong.append(f"{key} {p.get(key)!r}")
        if p.get(key, 0) < peer(before, host).get(key, 0):
            wrong.append(f"{key} went down")
    if not 0 <= p.get("directAge", -1) <= 2 * period:
        wrong.append(f"directAge {p.get('directAge')!r}")
    return wrong


def stale(record, host):
    p = peer(record, host)
    wrong = []
    if p.get("path") != "relay":
        wrong.append(f"path {p.get('path')!r}")
    if not p.get("directAge", -1) >= 25:
        wrong.append(f"directAge {p.get('directAge')!r}")
    return wrong


def main(argv):
    if len(argv) == 6 and argv[1] == "healthy":
        wrong = healthy(json.loads(argv[2]), json.loads(argv[3]), argv[4], int(argv[5]))
    elif len(argv) == 4 and argv[1] == "stale":
        wrong = stale(json.loads(argv[2]), argv[3])
    else:
        raise SystemExit(__doc__)
    for w in wrong:
        print(w)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
