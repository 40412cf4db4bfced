#!/usr/bin/env bash
# `quorvane-client up` under systemd's notify protocol, against a notify socket of this test's
# own (an abstract name, as systemd uses): READY=1 arrives once, and only when `status` answers
# (the listener runs `status` the moment it arrives); SIGTERM, systemd's stop, brings
# STOPPING=1, then a clean exit with the control file gone. A run that the coordinator refuses
# sends nothing and exits 1. In a network namespace of its own with nothing but loopback:
# needs root; fails loudly without.
#
#   systemd_notify_e2e.sh <quorvane-client> <quorvane-devserver>
set -uo pipefail

CLIENT=${1:?usage: systemd_notify_e2e.sh CLIENT DEVSERVER}
DEVSERVER=${2:?usage: systemd_notify_e2e.sh CLIENT DEVSERVER}

if [ "$(id -u)" != 0 ]; then
  echo "FAIL: systemd_notify_e2e needs root to create its network namespace" >&2
  exit 1
fi
if [ -z "${QV_E2E_IN_NETNS:-}" ]; then
  exec unshare --net env QV_E2E_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=check_lib.sh
source "$(dirname "$0")/check_lib.sh"
finish() {
  if [ "$failed" != 0 ]; then
    for f in "$work"/*.log "$work"/*.txt; do
      echo "--- $f"
      cat "$f"
    done
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

# listen <abstract name> <record file> <status command...>: records each datagram as a line;
# on READY=1 it runs the status command at once and records its exit code with it. Ends after
# STOPPING=1. Run in the background, it is the python process itself, which the clean-up ends.
listen() {
  exec python3 -c '
import socket, subprocess, sys
name, record, status = sys.argv[1], sys.argv[2], sys.argv[3:]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0" + name[1:])
with open(record, "w", buffering=1) as f:
    f.write("listening\n")
    while True:
        state = s.recv(4096).decode()
        if state == "READY=1":
            code = subprocess.run(status, capture_output=True).returncode
            f.write("READY=1 status=%d\n" % code)
        else:
            f.write(state + "\n")
        if state.startswith("STOPPING=1"):
            break
' "$@"
}

"$DEVSERVER" --listen 127.0.0.1:18380 --relay-listen 127.0.0.1:17380 --auth-key notify-key \
  --range 10.82.0.0/24 2>"$work/devserver.log" &
pids+=($!)
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/18380" || { bad "devserver listens"; finish; }

mkdir -p "$work/a" "$work/r"
sock="@qv-notify-$$"
listen "$sock" "$work/notify.txt" "$CLIENT" status --config "$work/a/client.json" &
pids+=($!)
wait_for 10 grep -q listening "$work/notify.txt" || { bad "listener ready"; finish; }
NOTIFY_SOCKET=$sock "$CLIENT" up --netstack --server http://127.0.0.1:18380 \
  --auth-key notify-key --config "$work/a/client.json" >"$work/a.out" 2>"$work/a.log" &
pid=$!
pids+=("$pid")
check "READY=1 arrives, and status answers at that moment" \
  wait_for 30 grep -qx "READY=1 status=0" "$work/notify.txt"
check "the up line was logged before READY=1" grep -q " up 10\.82\.0\." "$work/a.log"
kill -TERM "$pid"
check "SIGTERM brings STOPPING=1" wait_for 10 grep -qx "STOPPING=1" "$work/notify.txt"
wait "$pid"
code=$?
check "then a clean exit (0)" [ "$code" = 0 ]
check "READY=1 once, then STOPPING=1, nothing else" \
  [ "$(cat "$work/notify.txt")" = "$(printf 'listening\nREADY=1 status=0\nSTOPPING=1')" ]
check "stopped logged" grep -Eq '^quorvane: .* stopped$' "$work/a.log"
check "control file gone" [ ! -e "$work/a/control.json" ]

# A refused start: no READY=1, exit 1 with the refusal.
sock2="@qv-notify-refused-$$"
listen "$sock2" "$work/refused.txt" true &
pids+=($!)
wait_for 10 grep -q listening "$work/refused.txt" || { bad "second listener ready"; finish; }
NOTIFY_SOCKET=$sock2 "$CLIENT" up --netstack --server http://127.0.0.1:18380 \
  --auth-key wrong-key --config "$work/r/client.json" >/dev/null 2>"$work/r.log"
code=$?
check "a refused start exits 1" [ "$code" = 1 ]
check "and sends nothing" [ "$(cat "$work/refused.txt")" = "listening" ]

finish
