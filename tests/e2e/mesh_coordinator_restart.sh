#!/usr/bin/env bash
# The coordinator goes down for a while and comes back with its state file. Three clients in
# adapter mode, all direct; a stream of numbered packets from client 1 to client 2, while
# client 3 stays idle. The devserver (coordinator and relay in one process) is killed with
# SIGKILL and stays down for a minute, longer than a direct path's 25 s of freshness. Meanwhile:
#   - the clients keep their peers and the stream flows on the direct path, without loss;
#   - the idle client still reaches the others at the end of the outage (ping, and a TCP
#     transfer with checked bytes), so its direct paths were kept alive without the
#     coordinator;
#   - the clients' logs say the coordinator is unreachable, one line per synchronisation at
#     most.
# Then the devserver starts again with its state file: every node keeps its id and address,
# the clients go on synchronising (they stop logging failures, keep their direct paths, and
# learn of a fourth client that joins only now) and none of them was restarted.
# Needs root; fails loudly without.
#
#   mesh_coordinator_restart.sh <quorvane-client> <quorvane-devserver>
# QV_MESH_COORD_DOWN: seconds the coordinator stays down (default 60). Not much less: an idle
# pair's keepalives (every 25 s, each restarting the other side's timer) carry a direct path
# that nothing else refreshes for up to about 50 s, so a shorter outage can hide its loss.
set -uo pipefail

export MESH_CLIENT=${1:?usage: mesh_coordinator_restart.sh CLIENT DEVSERVER}
export MESH_DEVSERVER=${2:?usage: mesh_coordinator_restart.sh CLIENT DEVSERVER}
down_for=${QV_MESH_COORD_DOWN:-60}
sync_period=3
rate=100

# shellcheck source=mesh_lib.sh
source "$(dirname "$0")/mesh_lib.sh"
# A field of a client's state file.
state_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$@"; }
# The devserver's nodes from its state file: "id address" lines, sorted.
devserver_nodes() {
  python3 -c 'import json,sys
for n in json.load(open(sys.argv[1]))["nodes"]: print(n["nodeId"], n["address"])' \
    "$MESH_DEVSERVER_STATE" | sort
}
between() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
never_logged() { ! grep -q "$2" "$(mesh_client_log "$1")"; }
sync_lines() { grep -c ' sync: ' "$(mesh_client_log "$1")"; }
mesh_init coord 4
mesh_devserver_start || { bad "devserver starts"; mesh_finish; }
for i in 1 2 3; do mesh_client_up "$i" || { bad "client $i up"; mesh_finish; }; done
for p in "1 2" "1 3" "2 3"; do
  # shellcheck disable=SC2086
  check "clients $p see each other direct" mesh_wait_pair $p direct 30
done
declare -A pid id addr before settled
for i in 1 2 3; do
  pid[$i]=$(mesh_client_pid "$i")
  id[$i]=$(state_field "$(mesh_config "$i")" nodeId)
  addr[$i]=$(state_field "$(mesh_config "$i")" address)
done
nodes_before=$(devserver_nodes)
mesh_stream_start ab 1 2 "$rate" 5001 || { bad "stream starts"; mesh_finish; }
mesh_tcp_serve 1 || { bad "echo server on client 1"; mesh_finish; }
mesh_tcp_serve 2 || { bad "echo server on client 2"; mesh_finish; }
sleep 2

# --- the outage
for i in 1 2 3; do before[$i]=$(sync_lines "$i"); done
down=$(mesh_now)
mesh_devserver_kill
mesh_log "devserver killed; down for ${down_for}s"
sleep $((down_for - 5))
for i in 1 2 3; do
  check "client $i still lists both peers during the outage" \
    [ "$(mesh_status "$i" | grep -c '^peer ')" = 2 ]
done
# Client 3 has sent nothing since before the outage: only the probes kept its paths alive.
check "the idle client 3 pings client 1" mesh_ping 3 1
check "the idle client 3 pings client 2" mesh_ping 3 2
check "a TCP transfer from client 3 to client 2 passes its bytes intact" \
  timeout 30 bash -c "$(declare -f mesh_tcp_send mesh_in mesh_netns mesh_client_addr)
    MESH_NS=$MESH_NS MESH_HUB=$MESH_HUB MESH_WORK=$MESH_WORK MESH_LIB_DIR=$MESH_LIB_DIR
    mesh_tcp_send 3 2 1000000"
while python3 -c "import sys,time; sys.exit(not time.time() < $down + $down_for)"; do sleep 0.2; done
up=$(mesh_now)
outage=$(python3 -c "print(round($up - $down))")
for i in 1 2 3; do
  n=$(($(sync_lines "$i") - before[i]))
  # One failed synchronisation per period, each logged once: a flood would be many more.
  check "client $i logs $n failed syncs in ${outage}s: at least one, at most one per period" \
    between "$n" 1 $((outage / sync_period + 2))
  check "client $i says the coordinator cannot be reached" \
    bash -c "tail -n 1 <(grep ' sync: ' \"\$1\") | grep -q \"Connection refused\"" _ \
    "$(mesh_client_log "$i")"
done

# --- the restart with the state file
check "devserver starts again with its state file" mesh_devserver_start
sleep $((2 * sync_period + 1))
for i in 1 2 3; do settled[$i]=$(sync_lines "$i"); done
sleep $((2 * sync_period))
for i in 1 2 3; do
  check "client $i logs no failed sync from two periods after the restart on" \
    [ "$(sync_lines "$i")" = "${settled[$i]}" ]
  check "client $i was not restarted" [ "$(mesh_client_pid "$i")" = "${pid[$i]}" ]
  check "client $i still runs" mesh_client_alive "$i"
  check "client $i never fell back to the relay" never_logged "$i" " path relay$"
  check "client $i came up once" [ "$(grep -c ' up 10\.' "$(mesh_client_log "$i")")" = 1 ]
  check "client $i keeps its node id" [ "$(state_field "$(mesh_config "$i")" nodeId)" = "${id[$i]}" ]
  check "client $i keeps its address" \
    [ "$(mesh_status "$i" | sed -n 's/^address: //p')" = "${addr[$i]}" ]
done
check "the devserver has the same nodes with the same ids and addresses" \
  [ "$(devserver_nodes)" = "$nodes_before" ]
# A client that joins now reaches the others' maps only through the restarted coordinator.
check "client 4 comes up after the restart" mesh_client_up 4
joined=$(mesh_now)
for i in 1 2 3; do
  check "client $i sees client 4 within two sync periods" \
    mesh_wait_path "$i" 4 any $((2 * sync_period + 1))
done
echo "clients 1 to 3 all listed client 4 $(mesh_since "$joined")s after it came up"
for p in "1 2" "1 3" "2 3"; do
  # shellcheck disable=SC2086
  check "clients $p still see each other direct" mesh_wait_pair $p direct 5
done
check "a TCP transfer from client 2 to client 1 passes its bytes intact" \
  mesh_tcp_send 2 1 1000000
end=$(mesh_now)
mesh_stream_stop ab || { bad "stream report"; mesh_finish; }
w=$(mesh_stream window ab "$down" "$up")
echo "stream during the outage: $w"
check "the stream loses nothing during the outage ($w)" [ "$(mesh_field lost "$w")" = 0 ]
w=$(mesh_stream window ab "$up" "$end")
echo "stream after the restart: $w"
check "the stream loses nothing after the restart ($w)" [ "$(mesh_field lost "$w")" = 0 ]
mesh_finish
