#!/usr/bin/env bash
# Crashes, with real clients in adapter mode in the mesh of mesh_lib.sh:
#  - a client killed with SIGKILL in the middle of a run leaves a stale control file; the next
#    `status` or `up` cleans it, and the next `up` rejoins with the same key and address, and
#    traffic to it flows again;
#  - a full disk (a small tmpfs of the test's own) and a read-only state folder: `up` fails
#    with an error that names the cause, and the old state file is intact, byte for byte.
# Needs root; fails loudly without.
#
#   mesh_crash.sh <quorvane-client> <quorvane-devserver>
set -uo pipefail
MESH_CLIENT=${1:?usage: mesh_crash.sh CLIENT DEVSERVER}
MESH_DEVSERVER=${2:?usage: mesh_crash.sh CLIENT DEVSERVER}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=mesh_lib.sh
source "$HERE/mesh_lib.sh"
# shellcheck source=check_lib.sh
source "$HERE/check_lib.sh"
mesh_init crash 3
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

mesh_devserver_start || mesh_die "devserver"
mesh_client_up 1 || mesh_die "node 1 did not come up"
mesh_client_up 2 || mesh_die "node 2 did not come up"
a1=$(mesh_client_addr 1)
a2=$(mesh_client_addr 2)
ping_to() { mesh_in "$1" ping -n -q -c 1 -W 1 "$2" >/dev/null 2>&1; }
check "n2 reaches n1 before the kill" wait_for 20 ping_to 2 "$a1"
key_before=$(grep '"privateKey"' "$(mesh_config 1)")
ctl=$MESH_WORK/n1/control.json
status_addr_is() { [ "$(mesh_status "$1" | sed -n 1p)" = "address: $2" ]; }

# SIGKILL twice: once followed by `status`, once by `up` at once.
for next in status up; do
  mesh_client_kill 1
  check "kill -9 leaves the control file behind ($next)" [ -e "$ctl" ]
  if [ "$next" = status ]; then
    out=$(mesh_in 1 "$MESH_CLIENT" status --config "$(mesh_config 1)" 2>&1)
    code=$?
    check "status after kill -9 says not running, exit 1" [ "$out|$code" = "Quorvane is not running|1" ]
    check "status removed the stale control file" [ ! -e "$ctl" ]
  fi
  check "up after kill -9 ($next) comes up" mesh_client_up 1
  check "same address after kill -9 ($next)" [ "$(mesh_client_addr 1)" = "$a1" ]
  check "same private key after kill -9 ($next)" [ "$(grep '"privateKey"' "$(mesh_config 1)")" = "$key_before" ]
  check "status answers after rejoin ($next)" wait_for 10 status_addr_is 1 "$a1"
  check "n2 reaches n1 again after kill -9 ($next)" wait_for 20 ping_to 2 "$a1"
  check "n1 reaches n2 again after kill -9 ($next)" wait_for 20 ping_to 1 "$a2"
  check "n1 lists n2 as a peer ($next)" mesh_wait_path 1 2 any 10
done
check "no second registration: n2 sees one n1" bash -c '[ "$(grep -c "^peer n1 " <<<"$1")" = 1 ]' _ "$(mesh_status 2)"

# Full disk and read-only folder, on node 3, inside a mount namespace with a tmpfs of its own.
d3=$MESH_WORK/n3disk
mkdir -p "$d3"
mesh_in 3 unshare --mount --propagation private bash -s -- "$MESH_CLIENT" "$d3" \
  "$MESH_HUB_IP:$MESH_COORD_PORT" "$MESH_AUTH_KEY" >"$MESH_WORK/disk.txt" 2>&1 <<'DISK'
set -u
CLIENT=$1 D=$2 HUB=$3 KEY=$4
mount -t tmpfs -o size=64k,mode=0700 qvdisk "$D" || { echo "FAIL: mount tmpfs"; exit 1; }
mkdir -m 0700 "$D/state"
cfg=$D/state/client.json
# A first run registers and stores its key and address; then it stops.
"$CLIENT" up --server "http://$HUB" --auth-key "$KEY" --hostname n3 --config "$cfg" \
  >/dev/null 2>"$D/../first.log" &
pid=$!
# The state file is written before the control endpoint opens: `down` goes once status answers.
for i in $(seq 1 300); do "$CLIENT" status --config "$cfg" >/dev/null 2>&1 && break; sleep 0.1; done
"$CLIENT" down --config "$cfg" >/dev/null
for i in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -KILL $pid 2>/dev/null
wait $pid
echo "first run exit $?"
cp "$cfg" "$D/../before.json"
# Full: the disk takes nothing more.
dd if=/dev/zero of="$D/fill" bs=1k 2>/dev/null
echo "fill: $(df -k --output=avail "$D" | tail -n 1 | tr -d ' ') kB left"
timeout 30 "$CLIENT" up --hostname n3-renamed --config "$cfg" >/dev/null 2>"$D/../full.err"
echo "full exit $?"
cmp -s "$cfg" "$D/../before.json" && echo "full: state file intact" || echo "full: state file CHANGED"
echo "full: files: $(ls "$D/state" | tr '\n' ' ')"
rm -f "$D/fill"
# Read-only.
mount -o remount,ro "$D" || { echo "FAIL: remount ro"; exit 1; }
timeout 30 "$CLIENT" up --hostname n3-renamed --config "$cfg" >/dev/null 2>"$D/../ro.err"
echo "ro exit $?"
cmp -s "$cfg" "$D/../before.json" && echo "ro: state file intact" || echo "ro: state file CHANGED"
DISK
cat "$MESH_WORK/disk.txt"
echo "full: $(cat "$MESH_WORK/full.err" 2>/dev/null)"
echo "ro: $(cat "$MESH_WORK/ro.err" 2>/dev/null)"
check "first run on the tmpfs registered and stopped" grep -qx 'first run exit 0' "$MESH_WORK/disk.txt"
check "disk is full" grep -qx 'fill: 0 kB left' "$MESH_WORK/disk.txt"
check "full disk: up exits 1" grep -qx 'full exit 1' "$MESH_WORK/disk.txt"
check "full disk: the error says so" grep -q 'client.json.tmp: No space left on device$' "$MESH_WORK/full.err"
check "full disk: old state file intact" grep -qx 'full: state file intact' "$MESH_WORK/disk.txt"
check "full disk: no temporary file left" grep -qx 'full: files: client.json ' "$MESH_WORK/disk.txt"
check "read-only: up exits 1" grep -qx 'ro exit 1' "$MESH_WORK/disk.txt"
check "read-only: the error says so" grep -q 'client.json.tmp: Read-only file system$' "$MESH_WORK/ro.err"
check "read-only: old state file intact" grep -qx 'ro: state file intact' "$MESH_WORK/disk.txt"
finish
