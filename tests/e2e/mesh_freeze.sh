#!/usr/bin/env bash
# A client frozen (SIGSTOP) for longer than its sessions' lifetime and the coordinator's node
# timeout, as a laptop that slept or a paused virtual machine, then thawed (SIGCONT). The
# engines run on a clock QV_ENGINE_CLOCK_SCALE times faster than real time
# (quorvane-client-fastclock), so the sessions' 180 s lifetime passes in 15 s of real time, and
# the devserver drops a node it has not heard from for 10 s. The thawed client must notice the
# pause, synchronise at once and start fresh handshakes; both datagram streams must flow again
# within 10 s of the thaw. The times are printed. Needs root; fails loudly without.
#
#   mesh_freeze.sh <quorvane-client-fastclock> <quorvane-devserver>
set -uo pipefail

export MESH_CLIENT=${1:?usage: mesh_freeze.sh FASTCLOCK_CLIENT DEVSERVER}
export MESH_DEVSERVER=${2:?usage: mesh_freeze.sh FASTCLOCK_CLIENT DEVSERVER}
export QV_ENGINE_CLOCK_SCALE=${QV_ENGINE_CLOCK_SCALE:-12}
traffic_limit=10
node_timeout=10
# Past the sessions' lifetime (180 s of engine time) and the node timeout, with room to spare.
frozen_for=$(python3 -c "import math; print(max(math.ceil(180 / $QV_ENGINE_CLOCK_SCALE), $node_timeout) + 8)")
# A TCP connection's own back-off after such a silence, not the client, would decide its return.
HEAL_TCP=0

# shellcheck source=mesh_lib.sh
source "$(dirname "$0")/mesh_lib.sh"
# shellcheck source=heal_lib.sh
source "$(dirname "$0")/heal_lib.sh"

mesh_init freeze 2
mesh_devserver_start -node-timeout "$node_timeout" || { bad "devserver starts"; mesh_finish; }
if ! mesh_client_up 1 --verbose || ! mesh_client_up 2 --verbose; then
  bad "both clients up"
  mesh_finish
fi
check "both clients go direct" mesh_wait_pair 1 2 direct 30
heal_traffic_start || { bad "traffic starts"; mesh_finish; }
sleep 3

frozen=$(mesh_now)
kill -STOP "$(mesh_client_pid 1)"
mesh_log "node 1 frozen for $frozen_for s"
sleep "$frozen_for"
check "the devserver dropped node 1 from node 2's map meanwhile" \
  bash -c "! nsenter --net=$(mesh_netns 2) $MESH_CLIENT status --config $(mesh_config 2) | grep -q '^peer n1 '"
thawed=$(mesh_now)
kill -CONT "$(mesh_client_pid 1)"
mesh_log "node 1 thawed"

check "node 1 reaches node 2 within $traffic_limit s of the thaw" \
  heal_wait_ping 1 2 "$traffic_limit"
echo "first ping answer $(mesh_since "$thawed") s after the thaw"
check "node 1 synchronised at once on waking" grep -q 'sync now: woke after a pause of' \
  "$(mesh_client_log 1)"
check "node 1's engine renewed its session on waking" \
  grep -q 'Starting a handshake after a pause' "$MESH_WORK/n1.out"
sleep 2
# The streams' gap starts at the freeze: the limit counts from the thaw.
heal_traffic_stop "$frozen" "$(python3 -c "print(round($thawed - $frozen + $traffic_limit, 3))")"
echo "(stream resume figures count from the freeze, $(python3 -c "print(round($thawed - $frozen, 1))") s before the thaw)"
mesh_finish
