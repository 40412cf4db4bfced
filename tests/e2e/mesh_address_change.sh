#!/usr/bin/env bash
# A node's address changes on a live link, under traffic. Two clients in adapter mode go direct;
# then node 2's address is replaced (the new one added, the old one removed, as a DHCP renewal
# onto another lease does). Node 2 must notice at once, register with the relay from the new
# address and report it; node 1 must reach it again within 10 s (first ping answer, and both
# datagram streams) and show it direct at the new address within 15 s. A checked TCP stream
# runs across and must lose nothing. The times are printed. Needs root; fails loudly without.
#
#   mesh_address_change.sh <quorvane-client> <quorvane-devserver>
set -uo pipefail

export MESH_CLIENT=${1:?usage: mesh_address_change.sh CLIENT DEVSERVER}
export MESH_DEVSERVER=${2:?usage: mesh_address_change.sh CLIENT DEVSERVER}
traffic_limit=10
direct_limit=15

# shellcheck source=mesh_lib.sh
source "$(dirname "$0")/mesh_lib.sh"
# shellcheck source=heal_lib.sh
source "$(dirname "$0")/heal_lib.sh"

mesh_init addr 2
# The default route survives the old address's removal only if the new one takes its place as
# the primary.
mesh_in 2 sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1 || mesh_die "promote_secondaries"
mesh_devserver_start || { bad "devserver starts"; mesh_finish; }
if ! mesh_client_up 1 || ! mesh_client_up 2; then bad "both clients up"; mesh_finish; fi
check "both clients go direct" mesh_wait_pair 1 2 direct 30
heal_traffic_start || { bad "traffic starts"; mesh_finish; }
sleep 3

old=$(mesh_node_ip 2)
new=198.18.2.3
changed=$(mesh_now)
mesh_in 2 ip addr add "$new/24" dev eth0
mesh_in 2 ip addr del "$old/24" dev eth0
mesh_log "node 2 moved from $old to $new"
check "node 2 keeps its default route" bash -c "nsenter --net=$(mesh_netns 2) ip route | grep -q '^default'"

check "node 1 reaches node 2 within $traffic_limit s" heal_wait_ping 1 2 "$traffic_limit"
echo "first ping answer $(mesh_since "$changed") s after the change"
direct_at_new() {
  mesh_status 1 | awk -v h=n2 -v ip="$new" \
    '$1 == "peer" && $2 == h && $4 == "direct" && index($5, ip ":") == 1 { f = 1 } END { exit !f }'
}
limit_left=$(python3 -c "print(max(0.0, $changed + $direct_limit - __import__('time').time()))")
check "node 1 shows node 2 direct at $new within $direct_limit s" \
  wait_for "${limit_left%.*}" direct_at_new
echo "node 1 shows node 2 direct at $new $(mesh_since "$changed") s after the change"
check "node 2 synchronised at once" grep -q 'sync now: addresses or links changed' \
  "$(mesh_client_log 2)"
check "the TCP stream moves after the change" heal_tcp_moves 10
sleep 2
heal_traffic_stop "$changed" "$traffic_limit"
mesh_finish
