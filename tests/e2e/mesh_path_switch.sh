#!/usr/bin/env bash
# The direct path between two clients is cut in the hub and then restored, under traffic.
# Two clients in adapter mode go direct; a stream of numbered packets runs each way. The cut
# (an nft drop in the hub's forward chain; each client still reaches the devserver) must send
# the traffic through the relay within 30 s: the direct path stays in use until it has been
# silent for 25 s, so the stream loses what was sent into the cut until then. When the rule
# goes, the clients' probes must make the path direct again within a few synchronisation
# periods, with the stream losing next to nothing at that switch. The packets lost at each
# switch are printed. Needs root; fails loudly without.
#
#   mesh_path_switch.sh <quorvane-client> <quorvane-devserver>
set -uo pipefail

export MESH_CLIENT=${1:?usage: mesh_path_switch.sh CLIENT DEVSERVER}
export MESH_DEVSERVER=${2:?usage: mesh_path_switch.sh CLIENT DEVSERVER}
sync_period=3
rate=100

# shellcheck source=mesh_lib.sh
source "$(dirname "$0")/mesh_lib.sh"

mesh_init path 2
mesh_devserver_start || { bad "devserver starts"; mesh_finish; }
if ! mesh_client_up 1 || ! mesh_client_up 2; then bad "both clients up"; mesh_finish; fi
check "both clients go direct" mesh_wait_pair 1 2 direct 30

# --- health in the JSON status record, after pings on the direct path: a recent handshake,
# bytes both ways, a direct path whose last sign is seconds old, and a time of the last
# synchronisation that advances with the next one.
check "ping from client 1 to client 2" mesh_ping 1 2
check "ping from client 2 to client 1" mesh_ping 2 1
before=$(mesh_status_json 1)
sleep $((sync_period + 1))
after=$(mesh_status_json 1)
echo "client 1's record: $after"
check "client 1's record shows healthy figures for client 2" \
  python3 "$MESH_LIB_DIR/status_health.py" healthy "$before" "$after" n2 "$sync_period"
if ! mesh_stream_start ab 1 2 "$rate" 5001 || ! mesh_stream_start ba 2 1 "$rate" 5001; then
  bad "streams start"
  mesh_finish
fi
sleep 3
fwd=$(mesh_forwarded)
sleep 2
check "the streams cross the hub's forward chain while direct" \
  [ $(($(mesh_forwarded) - fwd)) -ge $((2 * 2 * rate * 8 / 10)) ]

# --- cut
cut=$(mesh_now)
mesh_cut_direct 1 2
mesh_log "direct path cut"
check "client 1 shows client 2 on the relay within 30 s" mesh_wait_path 1 2 relay 30
check "client 2 shows client 1 on the relay within 30 s" mesh_wait_path 2 1 relay 30
echo "both statuses show the relay $(mesh_since "$cut")s after the cut"
check "client 1's record dates client 2's direct path 25 s or more back" \
  python3 "$MESH_LIB_DIR/status_health.py" stale "$(mesh_status_json 1)" n2
check "client 1 logs the fall back to the relay" grep -q ' n2 (10\.[0-9.]*) path relay$' \
  "$(mesh_client_log 1)"
sleep 2
on_relay=$(mesh_now)
sleep 2

# --- restore
restored=$(mesh_now)
mesh_restore_direct 1 2
mesh_log "direct path restored"
check "client 1 shows client 2 direct again within 3 sync periods" \
  mesh_wait_path 1 2 direct $((3 * sync_period))
check "client 2 shows client 1 direct again within 3 sync periods" \
  mesh_wait_path 2 1 direct $((3 * sync_period))
echo "both statuses show the direct path $(mesh_since "$restored")s after the restore"
sleep 1
fwd=$(mesh_forwarded)
sleep 2
check "the streams cross the hub's forward chain again" \
  [ $(($(mesh_forwarded) - fwd)) -ge $((2 * 2 * rate * 8 / 10)) ]
done_at=$(mesh_now)
if ! mesh_stream_stop ab || ! mesh_stream_stop ba; then bad "stream reports"; mesh_finish; fi

for s in ab ba; do
  r=$(mesh_stream around "$s" "$cut")
  # The gaps after the cut up to the restore only: the fall back to the relay.
  w=$(mesh_stream window "$s" "$cut" "$restored")
  resume=$(mesh_field resume "$r")
  echo "stream $s at the cut: $w; $r (first packet after the gap ${resume}s after the cut)"
  check "stream $s goes on through the relay within 30 s of the cut" mesh_at_most "$resume" 30
  w=$(mesh_stream window "$s" "$on_relay" "$restored")
  check "stream $s loses nothing on the relay ($w)" [ "$(mesh_field lost "$w")" = 0 ]
  w=$(mesh_stream window "$s" "$restored" "$done_at")
  echo "stream $s at the restore: $w"
  # In flight at the switch at most: a tenth of a second.
  check "stream $s loses at most $((rate / 10)) packets going direct again ($w)" \
    [ "$(mesh_field lost "$w")" -le $((rate / 10)) ]
done
mesh_finish
