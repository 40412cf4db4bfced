#!/usr/bin/env bash
# The coordinator forgets every node: the devserver is killed and starts again without its
# state file. Two clients in adapter mode, direct. Their next synchronisation is refused for
# their tokens; each registers again with its stored auth key and key pair, takes the new node
# id and address, rebuilds its tunnel for them and carries on, in the same process. Traffic
# (ping, and a TCP transfer with checked bytes) between the new addresses resumes within the
# bound. Needs root; fails loudly without.
#
#   mesh_forgotten.sh <quorvane-client> <quorvane-devserver>
# QV_MESH_FORGOTTEN_BOUND: seconds from the restart to traffic (default 15): one sync period
# until the refusal, the registration and the tunnel's rebuild, one more for the peer's map.
set -uo pipefail

export MESH_CLIENT=${1:?usage: mesh_forgotten.sh CLIENT DEVSERVER}
export MESH_DEVSERVER=${2:?usage: mesh_forgotten.sh CLIENT DEVSERVER}
bound=${QV_MESH_FORGOTTEN_BOUND:-15}

# shellcheck source=mesh_lib.sh
source "$(dirname "$0")/mesh_lib.sh"
state_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$@"; }
mesh_init forgot 2
mesh_devserver_start || { bad "devserver starts"; mesh_finish; }
for i in 1 2; do mesh_client_up "$i" || { bad "client $i up"; mesh_finish; }; done
check "clients 1 and 2 see each other direct" mesh_wait_pair 1 2 direct 30
check "client 1 pings client 2" mesh_ping 1 2
declare -A pid id
for i in 1 2; do
  pid[$i]=$(mesh_client_pid "$i")
  id[$i]=$(state_field "$(mesh_config "$i")" nodeId)
done

# --- the coordinator loses everything it knew
mesh_devserver_kill
rm -f "$MESH_DEVSERVER_STATE"
check "devserver starts again without its state file" mesh_devserver_start
restarted=$(mesh_now)
# Each client's next "up" line carries its new address; a ping to the peer's new address, from
# the client's new address, is traffic through the rebuilt tunnels on both sides.
# shellcheck disable=SC2317 # called through wait_for
resumed() {
  [ "$(grep -c ' up 10\.' "$(mesh_client_log 1)")" = 2 ] &&
    [ "$(grep -c ' up 10\.' "$(mesh_client_log 2)")" = 2 ] && mesh_ping 1 2
}
if wait_for $((bound + 10)) resumed; then
  took=$(mesh_since "$restarted")
  echo "traffic from client 1 to client 2 resumed ${took}s after the restart"
  check "traffic resumed within ${bound}s (${took}s)" mesh_at_most "$took" "$bound"
else
  bad "traffic resumed within $((bound + 10))s of the restart"
fi
check "client 2 pings client 1" mesh_ping 2 1
mesh_tcp_serve 2 || bad "echo server on client 2"
check "a TCP transfer from client 1 to client 2 passes its bytes intact" mesh_tcp_send 1 2 1000000
for i in 1 2; do
  check "client $i was not restarted" [ "$(mesh_client_pid "$i")" = "${pid[$i]}" ]
  check "client $i still runs" mesh_client_alive "$i"
  check "client $i registered again once, and said so" \
    [ "$(grep -c ' token refused, registering again$' "$(mesh_client_log "$i")")" = 1 ]
  check "client $i stored its new node id" \
    [ "$(state_field "$(mesh_config "$i")" nodeId)" != "${id[$i]}" ]
  check "client $i's status shows its new address" \
    [ "$(mesh_status "$i" | sed -n 's/^address: //p')" = "$(mesh_client_addr "$i")" ]
done
mesh_finish
