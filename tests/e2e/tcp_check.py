#!/usr/bin/env python3
"""A TCP transfer whose bytes are checked in both directions.

serve ADDR PORT        echoes every connection back until the client closes its side
send ADDR PORT NBYTES  sends NBYTES of random data, reads the echo, and compares the SHA-256
                       of what went out with what came back; exit code 0 only when equal
"""
import hashlib
import os
import socket
import sys
import threading

CHUNK = 65536
# How long one read may wait; under heavy loss TCP's retransmission back-off can leave a
# healthy connection silent for a minute or more.
TIMEOUT = float(os.environ.get("QV_TCP_CHECK_TIMEOUT", "60"))


def serve(addr, port):
    with socket.create_server((addr, port), reuse_port=False) as srv:
        print("listening", flush=True)
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=echo, args=(conn,), daemon=True).start()


def echo(conn):
    with conn:
        conn.settimeout(TIMEOUT)
        while True:
            data = conn.recv(CHUNK)
            if not data:
                conn.shutdown(socket.SHUT_WR)
                return
            conn.sendall(data)


def send(addr, port, nbytes):
    sent = hashlib.sha256()
    got = hashlib.sha256()
    received = 0
    with socket.create_connection((addr, port), timeout=TIMEOUT) as conn:

        def writer():
            left = nbytes
            while left > 0:
                block = os.urandom(min(CHUNK, left))
                sent.update(block)
                conn.sendall(block)
                left -= len(block)
            conn.shutdown(socket.SHUT_WR)

        t = threading.Thread(target=writer)
        t.start()
        while True:
            data = conn.recv(CHUNK)
            if not data:
                break
            got.update(data)
            received += len(data)
        t.join()
    if received != nbytes or sent.digest() != got.digest():
        print(f"mismatch: sent {nbytes} bytes sha256 {sent.hexdigest()}, "
              f"got back {received} bytes sha256 {got.hexdigest()}")
        return 1
    print(f"ok: {nbytes} bytes each way, sha256 {sent.hexdigest()}")
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "send":
        return send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
