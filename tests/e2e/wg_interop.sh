#!/usr/bin/env bash
# Interoperability of our WireGuard engine with wireguard-go, in two network namespaces.
#
# usage: wg_interop.sh WGTOOL [A_IMPL]
#   WGTOOL  path to quorvane-wgtool
#   A_IMPL  what runs on side A: "ours" (default) or "go" (wireguard-go on both sides, to check
#           the test itself)
#
# Side A runs A_IMPL, side B wireguard-go. Checked in order: a handshake that wireguard-go
# starts (A has no endpoint for B and must learn it), ping both ways, a TCP transfer whose
# bytes are checked both ways; A restarted, a handshake that A starts, traffic resuming; A's
# address moving (B must follow), then B's port (A must follow). Needs root; fails without it.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
WGTOOL=${1:-}
A_IMPL=${2:-ours}
MTU=1420
# shellcheck source=wg_lib.sh
source "$HERE/wg_lib.sh"

[ -n "$WGTOOL" ] || die "usage: wg_interop.sh WGTOOL [ours|go]"
need_root
wg_lib_init wgi
make_topology
make_keys

tcp_transfer() {  # tcp_transfer FROM_SIDE TO_ADDR NBYTES
  local out
  out=$(ip netns exec "$(ns_of "$1")" timeout 90 python3 "$HERE/tcp_check.py" send "$2" 7777 "$3") ||
    die "TCP transfer from $1 to $2: $out"
  log "TCP from $1: $out"
}

expect_eq() {  # expect_eq WHAT GOT WANT
  [ "$2" = "$3" ] || die "$1: got '$2', want '$3'"
}

# Echo servers on both mesh addresses, started once the addresses exist.
start_echo() {
  ip netns exec "$(ns_of "$1")" python3 "$HERE/tcp_check.py" serve "$(mesh_of "$1")" 7777 \
    >"$WORK/echo-$1.log" 2>&1 &
  BG_PIDS+=($!)
}

log "1. handshake started by wireguard-go; $A_IMPL learns B's endpoint"
start_side b go "$MTU" 1
start_side a "$A_IMPL" "$MTU" 0
expect_eq "handshake before any traffic" "$(latest_handshake b)" 0
ping_ok b "$MESH_A"
ping_ok a "$MESH_B"
[ "$(latest_handshake b)" -gt 0 ] || die "B reports no handshake"
expect_eq "A's endpoint for B" "$(peer_endpoint a)" "$VETH_B:$WG_PORT"

log "2. TCP transfer, checked both ways"
start_echo a
start_echo b
sleep 0.5
tcp_transfer a "$MESH_B" $((4 << 20))
tcp_transfer b "$MESH_A" $((1 << 20))

log "3. A restarted; handshake started by A; traffic resumes"
stop_side a
hs_before=$(latest_handshake b)
sleep 1.1  # handshake times have a resolution of one second
start_side a "$A_IMPL" "$MTU" 1
ping_ok a "$MESH_B"
ping_ok b "$MESH_A"
hs_after=$(latest_handshake b)
[ "$hs_after" -gt "$hs_before" ] || die "no new handshake after the restart ($hs_before -> $hs_after)"
tcp_transfer a "$MESH_B" $((1 << 20))

if [ "$A_IMPL" = ours ]; then
  log "4. A's address moves from $VETH_A to $VETH_A2; wireguard-go follows"
  in_a sysctl -q -w net.ipv4.conf.veth0.promote_secondaries=1
  in_a ip addr add "$VETH_A2/24" dev veth0
  in_a ip addr del "$VETH_A/24" dev veth0
  a_now="$VETH_A2:$WG_PORT"
else
  # wireguard-go keeps answering from the address a peer reached it on, so its messages
  # cannot leave from a deleted address; move its port instead.
  log "4. A's port moves to $((WG_PORT + 2)); wireguard-go follows"
  in_a wg set "$TUN_A" listen-port $((WG_PORT + 2))
  a_now="$VETH_A:$((WG_PORT + 2))"
fi
ping_ok a "$MESH_B"
expect_eq "B's endpoint for A" "$(peer_endpoint b)" "$a_now"
ping_ok b "$MESH_A"

# For the same reason as above, wireguard-go roams by changing its port: it rebinds and keeps
# its sessions, so A sees authenticated data from a new address and must answer there.
log "5. B's port moves to $((WG_PORT + 1)); $A_IMPL follows"
in_b wg set "$TUN_B" listen-port $((WG_PORT + 1))
ping_ok b "$MESH_A"
expect_eq "A's endpoint for B" "$(peer_endpoint a)" "$VETH_B:$((WG_PORT + 1))"
ping_ok a "$MESH_B"
tcp_transfer b "$MESH_A" $((1 << 20))

log "PASS: $A_IMPL <-> wireguard-go"
