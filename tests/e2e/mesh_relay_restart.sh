#!/usr/bin/env bash
# The relay crashes and comes back, under relayed traffic. Two clients in adapter mode whose
# direct path is cut in the hub from the start, so everything between them goes through the
# relay; a stream of numbered packets each way. The devserver (coordinator and relay are one
# process) is killed with SIGKILL and started again with its state file: its relay then knows
# no node until each client's next registration frame, which the clients send at every
# synchronisation. Relayed traffic must resume within two synchronisation periods of the
# restart, with neither client restarted. Needs root; fails loudly without.
#
#   mesh_relay_restart.sh <quorvane-client> <quorvane-devserver>
# QV_MESH_RELAY_DOWN: seconds the relay stays down (default 2).
set -uo pipefail

export MESH_CLIENT=${1:?usage: mesh_relay_restart.sh CLIENT DEVSERVER}
export MESH_DEVSERVER=${2:?usage: mesh_relay_restart.sh CLIENT DEVSERVER}
down_for=${QV_MESH_RELAY_DOWN:-2}
sync_period=3

here=$(dirname "$0")
# shellcheck source=check_lib.sh
source "$here/check_lib.sh"
# shellcheck source=mesh_lib.sh
source "$here/mesh_lib.sh"
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

mesh_init relay 2
mesh_cut_direct 1 2
mesh_devserver_start || { bad "devserver starts"; finish; }
if ! mesh_client_up 1 || ! mesh_client_up 2; then bad "both clients up"; finish; fi
check "both clients see each other through the relay" mesh_wait_pair 1 2 relay 30
pid1=$(mesh_client_pid 1)
pid2=$(mesh_client_pid 2)

if ! mesh_stream_start ab 1 2 100 5001 || ! mesh_stream_start ba 2 1 100 5001; then
  bad "streams start"
  finish
fi
sleep 3

killed=$(mesh_now)
mesh_devserver_kill
mesh_log "devserver killed; down for ${down_for}s"
sleep "$down_for"
restarted=$(mesh_now)
check "devserver starts again with its state file" mesh_devserver_start
# Eight seconds: two synchronisation periods and a margin to see the stream settle.
sleep 8
settled=$(mesh_now)
sleep 2
if ! mesh_stream_stop ab || ! mesh_stream_stop ba; then bad "stream reports"; finish; fi

for s in ab ba; do
  r=$(mesh_stream around "$s" "$killed")
  resume=$(sed -n 's/.*resume=\([0-9.]*\).*/\1/p' <<<"$r")
  since_restart=$(python3 -c "print(f'{$killed + $resume - $restarted:.3f}')")
  echo "stream $s: $r; first packet after the gap ${since_restart}s after the restart"
  check "stream $s resumes within two sync periods of the restart (${since_restart}s)" \
    python3 -c "import sys; sys.exit(not $since_restart <= 2 * $sync_period)"
  # After the recovery every packet arrives: the relay path is whole again.
  r=$(mesh_stream window "$s" "$settled" "$(python3 -c "print($settled + 1.5)")")
  echo "stream $s after the recovery: $r"
  check "stream $s loses nothing once recovered" grep -q ' lost=0$' <<<"$r"
done

check "client 1 was not restarted" [ "$(mesh_client_pid 1)" = "$pid1" ]
check "client 1 still runs" mesh_client_alive 1
check "client 2 was not restarted" [ "$(mesh_client_pid 2)" = "$pid2" ]
check "client 2 still runs" mesh_client_alive 2
check "client 1 came up once" [ "$(grep -c ' up 10\.' "$(mesh_client_log 1)")" = 1 ]
check "client 2 came up once" [ "$(grep -c ' up 10\.' "$(mesh_client_log 2)")" = 1 ]
check "both still see each other through the relay" mesh_wait_pair 1 2 relay 5
finish
