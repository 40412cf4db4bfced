#!/usr/bin/env bash
# First contact, with real clients in adapter mode in the mesh of mesh_lib.sh: node 1 runs
# throughout; ten times over, a new member joins on node 2 (a fresh state folder, so a new key
# and a new node in the coordinator), and the time from its `status` first answering to the
# first reply to its pings of node 1 is taken. Node 1 learns of the new member only from its
# coordinator, so the time covers its turning away the newcomer's first handshake, its early
# synchronisation and the handshake it starts on adding the newcomer.
# Bounds: median at most 1 s, worst at most 2 s. Needs root; fails loudly without.
#
#   mesh_first_contact.sh <quorvane-client> <quorvane-devserver>
set -uo pipefail
MESH_CLIENT=${1:?usage: mesh_first_contact.sh CLIENT DEVSERVER}
MESH_DEVSERVER=${2:?usage: mesh_first_contact.sh CLIENT DEVSERVER}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=mesh_lib.sh
source "$HERE/mesh_lib.sh"
ROUNDS=${ROUNDS:-10}
mesh_init first 2

mesh_devserver_start || mesh_die "devserver"
mesh_client_up 1 || mesh_die "node 1 did not come up"
a1=$(mesh_client_addr 1)
cfg2=$(mesh_config 2)

# join R: starts a new member on node 2 and sets JOIN_TIME to the seconds from its status
# answering to its first ping answered by node 1, or to "none" when no answer came within 10 s.
join() {
  local r=$1 t0 t1
  JOIN_TIME=none
  rm -rf "$MESH_WORK/n2" && mkdir -p "$MESH_WORK/n2"
  nsenter --net="$(mesh_netns 2)" "$MESH_CLIENT" up --server "http://$MESH_HUB_IP:$MESH_COORD_PORT" \
    --auth-key "$MESH_AUTH_KEY" --hostname "joiner$r" --config "$cfg2" \
    >>"$MESH_WORK/n2.out" 2>>"$MESH_WORK/n2.log" &
  MESH_CLIENT_PID[2]=$!
  local end=$((SECONDS + 30))
  until mesh_in 2 "$MESH_CLIENT" status --config "$cfg2" >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ] || ! mesh_client_alive 2; then return; fi
    sleep 0.01
  done
  t0=$(mesh_now)
  # A ping every 10 ms until the first answer.
  if mesh_in 2 ping -n -q -c 1 -i 0.01 -w 10 "$a1" >/dev/null 2>&1; then
    t1=$(mesh_now)
    JOIN_TIME=$(python3 -c "print(f'{$t1 - $t0:.3f}')")
  fi
}

times=()
for r in $(seq 1 "$ROUNDS"); do
  join "$r"
  mesh_log "round $r: $JOIN_TIME s"
  times+=("$JOIN_TIME")
  mesh_client_down 2 || mesh_log "round $r: down exited $?"
done
echo "times (s): ${times[*]}"
summary=$(python3 - "${times[@]}" <<'PY'
import statistics, sys
t = [float("inf") if x == "none" else float(x) for x in sys.argv[1:]]
print(f"{statistics.median(t):.3f} {max(t):.3f}")
PY
)
read -r median worst <<<"$summary"
echo "median $median s, worst $worst s"
check "every new member got an answer" bash -c '! grep -qw none <<<"$1"' _ "${times[*]}"
check "median time to the first answer at most 1 s ($median)" mesh_at_most "$median" 1
check "worst time to the first answer at most 2 s ($worst)" mesh_at_most "$worst" 2
check "node 1 synchronised early on the newcomers' handshakes" \
  grep -q 'sync now: handshake from an unknown key' "$(mesh_client_log 1)"
mesh_finish
