#!/usr/bin/env bash
# Crashes, with real clients in adapter mode in a mesh of namespaces (see mesh_nodes_lib.sh):
#  - a client killed with SIGKILL in the middle of a run leaves a stale control file; the next
#    `status` or `up` cleans it, and the next `up` rejoins with the same key and address, and
#    traffic to it flows again;
#  - a full disk (a small tmpfs of the test's own) and a read-only state folder: `up` fails
#    with an error that names the cause, and the old state file is intact, byte for byte.
# Needs root; fails loudly without.
#
#   crash_e2e.sh <quorvane-client> <quorvane-devserver> [namespace prefix]
set -uo pipefail
CLIENT=${1:?usage: crash_e2e.sh CLIENT DEVSERVER [PREFIX]}
DEVSERVER=${2:?usage: crash_e2e.sh CLIENT DEVSERVER [PREFIX]}
PREFIX=${3:-${QV_NETNS_PREFIX:-qv}-crash$$}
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
mesh_devserver
for n in 1 2 3; do mesh_node "$n"; done
node_up 1
node_up 2
node_wait_up 1 || mdie "node 1 did not come up"
node_wait_up 2 || mdie "node 2 did not come up"
a1=$(node_mesh_addr 1)
a2=$(node_mesh_addr 2)
ping_to() { in_node "$1" ping -n -q -c 1 -W 1 "$2" >/dev/null 2>&1; }
check "n2 reaches n1 before the kill" wait_for 20 ping_to 2 "$a1"
key_before=$(grep '"privateKey"' "$(node_dir 1)/client.json")
ctl=$(node_dir 1)/control.json
status_of() { in_node "$1" "$CLIENT" status --config "$(node_dir "$1")/client.json" 2>&1; }

# SIGKILL twice: once followed by `status`, once by `up` at once.
for next in status up; do
  kill -KILL "${NODE_PID[1]}"
  wait "${NODE_PID[1]}" 2>/dev/null
  unset "NODE_PID[1]"
  check "kill -9 leaves the control file behind ($next)" [ -e "$ctl" ]
  if [ "$next" = status ]; then
    out=$(status_of 1)
    code=$?
    check "status after kill -9 says not running, exit 1" [ "$out|$code" = "Quorvane is not running|1" ]
    check "status removed the stale control file" [ ! -e "$ctl" ]
  fi
  node_up 1
  check "up after kill -9 ($next) comes up" node_wait_up 1 20
  check "same address after kill -9 ($next)" [ "$(node_mesh_addr 1)" = "$a1" ]
  check "same private key after kill -9 ($next)" [ "$(grep '"privateKey"' "$(node_dir 1)/client.json")" = "$key_before" ]
  check "status answers after rejoin ($next)" wait_for 10 bash -c "[ \"\$(ip netns exec $(node_ns 1) $CLIENT status --config $(node_dir 1)/client.json | sed -n 1p)\" = \"address: $a1\" ]"
  check "n2 reaches n1 again after kill -9 ($next)" wait_for 20 ping_to 2 "$a1"
  check "n1 reaches n2 again after kill -9 ($next)" wait_for 20 ping_to 1 "$a2"
  check "n1 lists n2 as a peer ($next)" wait_for 10 bash -c "ip netns exec $(node_ns 1) $CLIENT status --config $(node_dir 1)/client.json | grep -q '^peer n2 '"
done
check "no duplicate registration: n2 sees one n1" bash -c "[ \"\$(ip netns exec $(node_ns 2) $CLIENT status --config $(node_dir 2)/client.json | grep -c '^peer n1 ')\" = 1 ]"

# Full disk and read-only folder, on node 3, inside a mount namespace with a tmpfs of its own.
d3=$MESH_WORK/n3disk
mkdir -p "$d3"
in_node 3 unshare --mount --propagation private bash -s -- "$CLIENT" "$d3" "$HUB_ADDR" "$MESH_KEY" \
  >"$MESH_WORK/disk.out" 2>&1 <<'DISK'
set -u
CLIENT=$1 D=$2 HUB=$3 KEY=$4
mount -t tmpfs -o size=64k,mode=0700 qvdisk "$D" || { echo "FAIL: mount tmpfs"; exit 1; }
mkdir -m 0700 "$D/state"
cfg=$D/state/client.json
# A first run registers and stores its key and address; then it stops.
"$CLIENT" up --server "http://$HUB:8080" --auth-key "$KEY" --hostname n3 --config "$cfg" \
  >/dev/null 2>"$D/../first.log" &
pid=$!
for i in $(seq 1 100); do grep -q '"nodeId"' "$cfg" 2>/dev/null && break; sleep 0.1; done
"$CLIENT" down --config "$cfg" >/dev/null
wait $pid
echo "first run exit $?"
cp "$cfg" "$D/../before.json"
# Full: the disk holds nothing more.
dd if=/dev/zero of="$D/fill" bs=1k 2>/dev/null
echo "fill: $(df -k --output=avail "$D" | tail -n 1 | tr -d ' ') kB left"
timeout 30 "$CLIENT" up --hostname n3-renamed --config "$cfg" >/dev/null 2>"$D/../full.err"
echo "full exit $?"
cmp -s "$cfg" "$D/../before.json" && echo "full: state file intact" || echo "full: state file CHANGED"
ls "$D/state"
rm -f "$D/fill"
# Read-only.
mount -o remount,ro "$D" || { echo "FAIL: remount ro"; exit 1; }
timeout 30 "$CLIENT" up --hostname n3-renamed --config "$cfg" >/dev/null 2>"$D/../ro.err"
echo "ro exit $?"
cmp -s "$cfg" "$D/../before.json" && echo "ro: state file intact" || echo "ro: state file CHANGED"
DISK
cat "$MESH_WORK/disk.out"
echo "full: $(cat "$MESH_WORK/full.err" 2>/dev/null)"
echo "ro: $(cat "$MESH_WORK/ro.err" 2>/dev/null)"
check "first run on the tmpfs registered and stopped" grep -qx 'first run exit 0' "$MESH_WORK/disk.out"
check "disk is full" grep -qx 'fill: 0 kB left' "$MESH_WORK/disk.out"
check "full disk: up exits 1" grep -qx 'full exit 1' "$MESH_WORK/disk.out"
check "full disk: the error says so" grep -q 'client.json.tmp: No space left on device$' "$MESH_WORK/full.err"
check "full disk: old state file intact" grep -qx 'full: state file intact' "$MESH_WORK/disk.out"
check "full disk: no temporary file left" bash -c "! grep -qx 'client.json.tmp' '$MESH_WORK/disk.out'"
check "read-only: up exits 1" grep -qx 'ro exit 1' "$MESH_WORK/disk.out"
check "read-only: the error says so" grep -q 'client.json.tmp: Read-only file system$' "$MESH_WORK/ro.err"
check "read-only: old state file intact" grep -qx 'ro: state file intact' "$MESH_WORK/disk.out"
finish
