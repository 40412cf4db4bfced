#!/usr/bin/env bash
# Peers coming and going: two steady clients, n1 and n2, carry a stream of numbered datagrams
# while CHURNERS (default 20) more clients, each in adapter mode in a namespace of its own
# (mesh_lib.sh), join and leave in random order. Checks:
#  - their session survives every reconfiguration the churn causes: no handshake between them
#    (counted in the hub on their direct path), and the stream from n1 to n2 never pauses
#    longer than one sync period and carries nothing damaged;
#  - after every round, every running client's peer list is exactly the other running clients
#    within three sync periods. A client that leaves is dropped by the coordinator only after
#    its node timeout, so for a round with leaves the three periods count from then.
# Needs root; fails loudly without.
#
#   mesh_churn.sh <quorvane-client> <quorvane-devserver>
set -uo pipefail
MESH_CLIENT=${1:?usage: mesh_churn.sh CLIENT DEVSERVER}
MESH_DEVSERVER=${2:?usage: mesh_churn.sh CLIENT DEVSERVER}
CHURNERS=${CHURNERS:-20}
ROUNDS=${ROUNDS:-3}
PER_ROUND=${PER_ROUND:-6}
SYNC_PERIOD=3
NODE_TIMEOUT=6
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=mesh_lib.sh
source "$HERE/mesh_lib.sh"
# shellcheck source=check_lib.sh
source "$HERE/check_lib.sh"
last=$((CHURNERS + 2))
mesh_init churn "$last"
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

mesh_devserver_start --node-timeout "$NODE_TIMEOUT" || mesh_die "devserver"
mesh_client_up 1 || mesh_die "node 1 did not come up"
mesh_client_up 2 || mesh_die "node 2 did not come up"
a2=$(mesh_client_addr 2)
mesh_bg 2 stream-recv python3 "$HERE/stream_check.py" udp-recv "$a2" 5002 "$MESH_WORK/udp.json" \
  "$SYNC_PERIOD"
recv_pid=$MESH_BG_PID
wait_for 20 mesh_in 1 ping -n -q -c 1 -W 1 "$a2" || mesh_die "n1 does not reach n2"
mesh_bg 1 stream-send python3 "$HERE/stream_check.py" udp-send "$a2" 5002 100 600
send_pid=$MESH_BG_PID
# Their session must outlive the churn: no handshake between them until the rekey falls due,
# 120 s after it began, long after this run. The hub counts the handshake messages on their
# direct path, told apart by size: UDP length 8 + a 38-byte frame header + a 148-byte initiation
# or a 92-byte response; nothing else between two clients has those lengths.
mesh_wait_pair 1 2 direct 30 || mesh_die "no direct path between n1 and n2"
ips="$(mesh_node_ip 1), $(mesh_node_ip 2)"
mesh_hub nft -f - <<EOF || mesh_die "cannot load the handshake counter"
table ip churn_handshakes {
  chain count {
    type filter hook forward priority -10; policy accept;
    ip saddr { $ips } ip daddr { $ips } udp length { 138, 194 } counter
  }
}
EOF

running() {  # the nodes whose client runs, one per line
  local n
  for n in "${!MESH_CLIENT_PID[@]}"; do echo "$n"; done | sort -n
}
peers_of() { mesh_status "$1" | awk '$1 == "peer" {print $2}' | sort; }
# converged: every running client lists exactly the others, by host name.
converged() {
  local nodes n want
  nodes=$(running)
  for n in $nodes; do
    want=$(for m in $nodes; do [ "$m" != "$n" ] && echo "n$m"; done | sort)
    [ "$(peers_of "$n")" = "$want" ] || return 1
  done
}
# await_convergence WHAT LIMIT: checks that the mesh converges within LIMIT seconds.
await_convergence() {
  local what=$1 limit=$2 t0=$SECONDS
  if wait_for "$limit" converged; then
    ok "$what: peer lists converged in $((SECONDS - t0)) s (limit $limit s)"
  else
    bad "$what: peer lists not converged after $limit s"
    local n
    for n in $(running); do echo "  n$n sees: $(peers_of "$n" | tr '\n' ' ')" >&2; done
  fi
}

# Every churner joins, in random order.
for n in $(seq 3 "$last" | shuf); do
  mesh_client_up "$n" || bad "n$n did not come up"
done
await_convergence "all $last joined" $((3 * SYNC_PERIOD))

for round in $(seq 1 "$ROUNDS"); do
  # A random set of the running churners leaves and a random set of the others joins,
  # interleaved in random order.
  mapfile -t leaving < <(running | awk '$1 > 2' | shuf | head -n "$PER_ROUND")
  mapfile -t joining < <(comm -23 <(seq 3 "$last" | sort) <(running | sort) | shuf |
    head -n "$PER_ROUND")
  ops=()
  for n in "${leaving[@]}"; do ops+=("leave $n"); done
  for n in "${joining[@]}"; do ops+=("join $n"); done
  while read -r op n; do
    if [ "$op" = leave ]; then
      mesh_client_down "$n" || bad "round $round: n$n's down failed"
    else
      mesh_client_up "$n" || bad "round $round: n$n did not come up"
    fi
  done < <(printf '%s\n' "${ops[@]}" | shuf)
  echo "round $round: left ${leaving[*]:-none}, joined ${joining[*]:-none}"
  limit=$((3 * SYNC_PERIOD))
  [ ${#leaving[@]} -gt 0 ] && limit=$((limit + NODE_TIMEOUT))
  await_convergence "round $round" "$limit"
done

kill -TERM "$send_pid"
sleep 0.5
kill -TERM "$recv_pid"
wait "$recv_pid" 2>/dev/null
read -r received damaged max_gap < <(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["received"], d["bad"], d["max_gap"])
for s in d["stalls"]:
    print("stall", s["seconds"], "s after #%d" % s["before"], file=sys.stderr)' "$MESH_WORK/udp.json")
echo "stream n1 -> n2: $received datagrams, $damaged damaged, longest pause $max_gap s"
check "the stream n1 -> n2 carried traffic" [ "${received:-0}" -gt 1000 ]
check "no damaged datagram" [ "${damaged:-1}" = 0 ]
check "no pause in the stream beyond a sync period (longest $max_gap s)" \
  python3 -c "import sys; sys.exit(0 if float('$max_gap') <= $SYNC_PERIOD else 1)"
handshakes=$(mesh_hub nft list chain ip churn_handshakes count |
  sed -n 's/.* counter packets \([0-9]*\) .*/\1/p')
check "the n1-n2 session outlived the churn: $handshakes handshake messages between them" \
  [ "$handshakes" = 0 ]
check "n1 and n2 still see each other directly" mesh_wait_pair 1 2 direct 5
check "n1 still runs" mesh_client_alive 1
check "n2 still runs" mesh_client_alive 2
finish
