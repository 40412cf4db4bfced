#!/usr/bin/env bash
# A node's link goes down for 30 s and comes back, under traffic. Two clients in adapter mode go
# direct; node 2's only link (its veth) is set down, which also takes its address's routes, and
# after 30 s up again with its address and default route restored, as a cable pulled and put
# back. Traffic must flow again within 10 s of the link coming up (first ping answer and both
# datagram streams), and a checked TCP stream across must lose nothing. The times are printed.
# Needs root; fails loudly without.
#
#   mesh_link_flap.sh <quorvane-client> <quorvane-devserver>
set -uo pipefail

export MESH_CLIENT=${1:?usage: mesh_link_flap.sh CLIENT DEVSERVER}
export MESH_DEVSERVER=${2:?usage: mesh_link_flap.sh CLIENT DEVSERVER}
traffic_limit=10
down_for=${DOWN_FOR:-30}

# shellcheck source=mesh_lib.sh
source "$(dirname "$0")/mesh_lib.sh"
# shellcheck source=heal_lib.sh
source "$(dirname "$0")/heal_lib.sh"

mesh_init flap 2
mesh_devserver_start || { bad "devserver starts"; mesh_finish; }
if ! mesh_client_up 1 || ! mesh_client_up 2; then bad "both clients up"; mesh_finish; fi
check "both clients go direct" mesh_wait_pair 1 2 direct 30
heal_traffic_start || { bad "traffic starts"; mesh_finish; }
sleep 3

down=$(mesh_now)
mesh_in 2 ip link set eth0 down
mesh_log "node 2's link down"
sleep "$down_for"
up=$(mesh_now)
mesh_in 2 ip link set eth0 up
mesh_in 2 ip route replace default via 198.18.2.1
mesh_log "node 2's link up"

check "node 1 reaches node 2 within $traffic_limit s of the link coming up" \
  heal_wait_ping 1 2 "$traffic_limit"
echo "first ping answer $(mesh_since "$up") s after the link came up"
check "node 2 synchronised at once" grep -q 'sync now: addresses or links changed' \
  "$(mesh_client_log 2)"
# TCP's own back-off after 30 s without an answer decides when it sends again, not the client.
check "the TCP stream moves after the link came up" heal_tcp_moves 30
echo "the TCP stream moves again $(mesh_since "$up") s after the link came up"
sleep 2
# The streams' gap starts at the link's fall: the limit counts from its return.
heal_traffic_stop "$down" "$(python3 -c "print(round($up - $down + $traffic_limit, 3))")"
echo "(stream resume figures count from the link's fall, $(python3 -c "print(round($up - $down, 1))") s before it came up)"
mesh_finish
