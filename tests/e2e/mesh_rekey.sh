#!/usr/bin/env bash
# Rekeying under traffic: two clients whose engines run on a clock QV_ENGINE_CLOCK_SCALE times
# faster than real time (quorvane-client-fastclock), so a rekey falls due every 120 s of engine
# time, 10 s of real time at the factor used here. A paced TCP transfer (every byte
# checked) and a stream of numbered datagrams run through at least ten rekeys; neither may
# pause longer than one handshake retry period (5 s of engine time). Rekeys are counted from
# the engines' own log lines: every handshake response received starts a new session.
# Needs root; fails loudly without.
#
#   mesh_rekey.sh <quorvane-client-fastclock> <quorvane-devserver>
set -uo pipefail
MESH_CLIENT=${1:?usage: mesh_rekey.sh FASTCLOCK_CLIENT DEVSERVER}
MESH_DEVSERVER=${2:?usage: mesh_rekey.sh FASTCLOCK_CLIENT DEVSERVER}
# Twelve times: a rekey every 10 s and a retry period of 0.42 s of real time. Faster clocks make
# the retry period so short that a busy two-core machine's scheduling alone exceeds it.
export QV_ENGINE_CLOCK_SCALE=${QV_ENGINE_CLOCK_SCALE:-12}
MIN_REKEYS=${MIN_REKEYS:-10}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=mesh_lib.sh
source "$HERE/mesh_lib.sh"
# shellcheck source=check_lib.sh
source "$HERE/check_lib.sh"
mesh_init rekey 2
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}
# The retry period in real seconds, and the time in which ten rekeys fall due, plus one period.
retry=$(python3 -c "print(round(5 / $QV_ENGINE_CLOCK_SCALE, 4))")
duration=$(python3 -c "import math; print(math.ceil(120 / $QV_ENGINE_CLOCK_SCALE * ($MIN_REKEYS + 1)))")

mesh_devserver_start || mesh_die "devserver"
mesh_client_up 1 --verbose || mesh_die "node 1 did not come up"
mesh_client_up 2 --verbose || mesh_die "node 2 did not come up"
a2=$(mesh_client_addr 2)
# The first session, and the direct path, before the measured transfer starts: the switch from
# relay to direct is another scenario's business.
wait_for 30 mesh_in 1 ping -n -q -c 1 -W 1 "$a2" || mesh_die "n1 does not reach n2"
mesh_wait_pair 1 2 direct 30 || mesh_die "no direct path between n1 and n2"
sessions_before=$(cat "$MESH_WORK"/n1.out "$MESH_WORK"/n2.out | grep -c 'Received handshake response')

checker=$HERE/stream_check.py
mesh_bg 2 tcp-recv python3 "$checker" tcp-recv "$a2" 5001 "$MESH_WORK/tcp.json" "$retry"
mesh_bg 2 udp-recv python3 "$checker" udp-recv "$a2" 5002 "$MESH_WORK/udp.json" "$retry"
sleep 0.5
mesh_bg 1 tcp-send python3 "$checker" tcp-send "$a2" 5001 250000
tcp_sender=$MESH_BG_PID
mesh_bg 1 udp-send python3 "$checker" udp-send "$a2" 5002 100 600
echo "transfer for $duration s; retry period $retry s"
sleep "$duration"
check "the TCP sender is still connected" kill -0 "$tcp_sender"
for pid in "${MESH_BG_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
sleep 1
sessions=$(cat "$MESH_WORK"/n1.out "$MESH_WORK"/n2.out | grep -c 'Received handshake response')
rekeys=$((sessions - sessions_before))
echo "rekeys during the transfer: $rekeys"
summary() {  # summary FILE: received bad max_gap
  python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(d['received'], d['bad'], d['max_gap'], d['bytes']); [print('  stall', s, file=sys.stderr) for s in d['stalls']]" "$1"
}
read -r tcp_blocks tcp_bad tcp_gap tcp_bytes < <(summary "$MESH_WORK/tcp.json")
read -r udp_got udp_bad udp_gap _ < <(summary "$MESH_WORK/udp.json")
echo "tcp: $tcp_bytes bytes, $tcp_blocks blocks checked, $tcp_bad damaged, longest pause $tcp_gap s"
echo "udp: $udp_got datagrams, $udp_bad damaged, longest pause $udp_gap s"
check "at least $MIN_REKEYS rekeys during the transfer ($rekeys)" [ "$rekeys" -ge "$MIN_REKEYS" ]
check "the transfer carried data" [ "${tcp_blocks:-0}" -gt 10 ]
check "no damaged TCP data" [ "${tcp_bad:-1}" = 0 ]
check "no damaged datagram" [ "${udp_bad:-1}" = 0 ]
le() { python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)" "$1" "$2"; }
check "no TCP pause longer than a retry period ($tcp_gap s)" le "$tcp_gap" "$retry"
check "no datagram pause longer than a retry period ($udp_gap s)" le "$udp_gap" "$retry"
finish
