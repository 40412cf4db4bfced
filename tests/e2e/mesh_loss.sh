#!/usr/bin/env bash
# Random loss in the hub: 20 %, then 30 %, of every packet that enters it from a node is
# dropped (nft numgen; this kernel has no netem), which puts the loss on the relayed path and
# the direct one alike, and on the clients' coordinator requests too. At each level client 2
# starts afresh (so its engine must complete a new handshake under the loss) with the direct
# path cut; a TCP transfer with checked bytes must complete through the relay; then the cut
# goes, the pair must find the direct path through the lossy hub, and another transfer must
# complete on it. Needs root; fails loudly without.
#
#   mesh_loss.sh <quorvane-client> <quorvane-devserver>
# QV_MESH_LOSS_BYTES: bytes per transfer (default 262144; tcp_check.py echoes them back).
set -uo pipefail

export MESH_CLIENT=${1:?usage: mesh_loss.sh CLIENT DEVSERVER}
export MESH_DEVSERVER=${2:?usage: mesh_loss.sh CLIENT DEVSERVER}
bytes=${QV_MESH_LOSS_BYTES:-262144}
# Under 30 % loss each way a read may wait out several doubled retransmission timeouts.
export QV_TCP_CHECK_TIMEOUT=${QV_TCP_CHECK_TIMEOUT:-180}

# shellcheck source=mesh_lib.sh
source "$(dirname "$0")/mesh_lib.sh"
# Handshakes this pair's engines completed as initiators so far (their verbose logs).
handshakes() {
  cat "$MESH_WORK/n1.out" "$MESH_WORK/n2.out" 2>/dev/null | grep -c 'Received handshake response'
}
# A transfer, timed; the time goes into the output for the record.
transfer() {
  local what=$1 start end
  start=$(mesh_now)
  if mesh_tcp_send 2 1 "$bytes" >"$MESH_WORK/transfer.out" 2>&1; then
    end=$(mesh_now)
    echo "$what: $(cat "$MESH_WORK/transfer.out") in $(python3 -c "print(f'{$end - $start:.1f}')") s"
    return 0
  fi
  cat "$MESH_WORK/transfer.out"
  return 1
}

mesh_init loss 2
mesh_devserver_start || { bad "devserver starts"; mesh_finish; }
mesh_client_up 1 --verbose || { bad "client 1 up"; mesh_finish; }
for p in 20 30; do
  mesh_log "loss $p %"
  mesh_loss "$p"
  mesh_cut_direct 1 2
  mesh_client_down 2
  hs=$(handshakes)
  check "client 2 comes up under $p % loss" mesh_client_up 2 --verbose
  check "both see each other through the relay under $p % loss" mesh_wait_pair 1 2 relay 30
  # The fresh engine has no session yet: the first packets wait for a handshake, which has to
  # get through the loss too.
  # A handshake needs its initiation and its response through: at 30 % on each crossing
  # about half the attempts fail, and a retry comes every 5 s, so give it a dozen tries.
  check "a ping crosses within 60 s under $p % loss" wait_for 60 mesh_ping 2 1
  check "a new handshake completed under $p % loss" [ "$(handshakes)" -gt "$hs" ]
  mesh_tcp_serve 1 5002 || { bad "echo server on client 1"; mesh_finish; }
  check "a TCP transfer through the relay under $p % loss passes its bytes intact" \
    transfer "relay, $p % loss"
  mesh_restore_direct 1 2
  check "the pair goes direct again through $p % loss" mesh_wait_pair 1 2 direct 30
  check "a TCP transfer on the direct path under $p % loss passes its bytes intact" \
    transfer "direct, $p % loss"
  kill -TERM "$MESH_BG_PID" 2>/dev/null  # the echo server: the next level starts its own
  wait "$MESH_BG_PID" 2>/dev/null
done
dropped=$(mesh_hub nft list chain ip qvmesh loss | sed -n 's/.*counter packets \([0-9]*\) .*/\1/p')
echo "the hub dropped $dropped packets at 30 %"
check "the loss rule did drop packets" [ "${dropped:-0}" -gt 0 ]
mesh_finish
