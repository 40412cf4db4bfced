#!/usr/bin/env bash
# Peers coming and going: two steady clients, n1 and n2, carry a stream of numbered datagrams
# while CHURNERS (default 20) more clients, each in adapter mode in a namespace of its own,
# join and leave in random order. Checks:
#  - the stream from n1 to n2 never pauses longer than one sync period and nothing in it is
#    damaged: their session survives every reconfiguration the churn causes;
#  - after every round, every running client's peer list is exactly the other running clients
#    within three sync periods. A client that leaves is dropped by the coordinator only after
#    its node timeout, so for a round with leaves the three periods count from then.
# Needs root; fails loudly without.
#
#   churn_e2e.sh <quorvane-client> <quorvane-devserver> [namespace prefix]
set -uo pipefail
CLIENT=${1:?usage: churn_e2e.sh CLIENT DEVSERVER [PREFIX]}
DEVSERVER=${2:?usage: churn_e2e.sh CLIENT DEVSERVER [PREFIX]}
PREFIX=${3:-${QV_NETNS_PREFIX:-qv}-churn$$}
CHURNERS=${CHURNERS:-20}
ROUNDS=${ROUNDS:-3}
PER_ROUND=${PER_ROUND:-6}
NODE_TIMEOUT=6
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=mesh_nodes_lib.sh
source "$HERE/mesh_nodes_lib.sh"
# shellcheck source=check_lib.sh
source "$HERE/check_lib.sh"
mesh_need_root
mesh_init "$PREFIX"
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

mesh_hub
mesh_devserver --node-timeout "$NODE_TIMEOUT"
last=$((CHURNERS + 2))
for n in $(seq 1 "$last"); do mesh_node "$n"; done
node_up 1
node_up 2
node_wait_up 1 || mdie "node 1 did not come up"
node_wait_up 2 || mdie "node 2 did not come up"
a2=$(node_mesh_addr 2)
node_bg 2 "$MESH_WORK/checker.log" python3 "$HERE/stream_check.py" udp-recv "$a2" 5002 \
  "$MESH_WORK/udp.json" "$SYNC_PERIOD"
wait_for 20 in_node 1 ping -n -q -c 1 -W 1 "$a2" || mdie "n1 does not reach n2"
node_bg 1 "$MESH_WORK/checker.log" python3 "$HERE/stream_check.py" udp-send "$a2" 5002 100 600

running() {  # the nodes whose client runs, one per line
  local n
  for n in "${!NODE_PID[@]}"; do echo "$n"; done | sort -n
}
# converged: every running client lists exactly the others, by host name.
converged() {
  local nodes n want
  nodes=$(running)
  for n in $nodes; do
    want=$(for m in $nodes; do [ "$m" != "$n" ] && echo "n$m"; done | sort)
    [ "$(node_peers "$n")" = "$want" ] || return 1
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
    for n in $(running); do echo "  n$n sees: $(node_peers "$n" | tr '\n' ' ')" >&2; done
  fi
}

# Every churner joins, in random order, a few tenths of a second apart.
for n in $(seq 3 "$last" | shuf); do
  node_up "$n"
  sleep 0.$((RANDOM % 5))
done
await_convergence "all $last joined" $((3 * SYNC_PERIOD + 5))

for round in $(seq 1 "$ROUNDS"); do
  # A random set of the running churners leaves and a random set of the others joins,
  # interleaved in random order.
  mapfile -t up_now < <(running | awk '$1 > 2' | shuf | head -n "$PER_ROUND")
  mapfile -t down_now < <(comm -23 <(seq 3 "$last" | sort) <(running | sort) | shuf | head -n "$PER_ROUND")
  ops=()
  for n in "${up_now[@]}"; do ops+=("leave $n"); done
  for n in "${down_now[@]}"; do ops+=("join $n"); done
  while read -r op n; do
    if [ "$op" = leave ]; then
      node_down "$n" || bad "round $round: n$n's down failed"
    else
      node_up "$n"
    fi
    sleep 0.$((RANDOM % 5))
  done < <(printf '%s\n' "${ops[@]}" | shuf)
  echo "round $round: left ${up_now[*]:-none}, joined ${down_now[*]:-none}"
  limit=$((3 * SYNC_PERIOD))
  [ ${#up_now[@]} -gt 0 ] && limit=$((limit + NODE_TIMEOUT))
  await_convergence "round $round" "$limit"
done

for pid in "${MESH_BG[@]}"; do kill -TERM "$pid" 2>/dev/null; done
sleep 1
python3 - "$MESH_WORK/udp.json" "$SYNC_PERIOD" >"$MESH_WORK/stream.txt" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
print(f"received {d['received']} lost {d['lost']} bad {d['bad']} max_gap {d['max_gap']}")
for s in d["stalls"]:
    print(f"stall {s['seconds']} s after #{s['before']}")
PY
cat "$MESH_WORK/stream.txt"
read -r _ received _ lost _ damaged _ max_gap < <(head -n 1 "$MESH_WORK/stream.txt")
check "the stream n1 -> n2 carried traffic" [ "${received:-0}" -gt 1000 ]
check "no damaged datagram" [ "${damaged:-1}" = 0 ]
check "no pause in the stream beyond a sync period (longest $max_gap s)" \
  python3 -c "import sys; sys.exit(0 if float('$max_gap') <= $SYNC_PERIOD else 1)"
check "n1 and n2 still run" kill -0 "${NODE_PID[1]}" "${NODE_PID[2]}"
finish
