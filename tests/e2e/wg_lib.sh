# Shared by the WireGuard interoperability test and the pair benchmark (sourced, not run).
#
# Two network namespaces, A and B, joined by a veth pair:
#   A: veth 198.18.0.1/24 (and 198.18.0.3 when asked), tunnel MESH_A (10.201.0.1/24)
#   B: veth 198.18.0.2/24 (and 198.18.0.4 when asked), tunnel MESH_B (10.201.0.2/24)
# Each side runs one WireGuard implementation over a tunnel interface: "ours"
# (quorvane-wgtool: our engine over the plain UDP bind and a Linux TUN) or "go" (wireguard-go
# configured with wg). wireguard-go's control sockets live in /var/run/wireguard, which every
# namespace shares, so interface names carry this run's id.
#
# Callers set WGTOOL (path to quorvane-wgtool) before starting an "ours" side, then call
# wg_lib_init once; everything made is removed by the EXIT trap it installs.

WG_PORT=51820
VETH_A=198.18.0.1
VETH_A2=198.18.0.3
VETH_B=198.18.0.2
VETH_B2=198.18.0.4
MESH_A=10.201.0.1
MESH_B=10.201.0.2
MESH_LEN=24

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }
die() {
  echo "FAIL: $*" >&2
  exit 1
}

need_root() {
  [ "$(id -u)" = 0 ] || die "needs root (network namespaces, TUN devices); run as root"
  for t in ip wg wireguard-go ping python3 od base64 timeout; do
    command -v "$t" >/dev/null || die "missing tool $t (scripts/setup.sh installs it)"
  done
}

# wg_lib_init TAG: names for this run, a scratch folder and the clean-up trap.
wg_lib_init() {
  local tag=$1
  RUN_ID="$(printf '%x' $$)$(printf '%x' $((RANDOM % 256)))"
  NS_A="qv-${tag}-${RUN_ID}-a"
  NS_B="qv-${tag}-${RUN_ID}-b"
  # Interface names: at most 15 bytes, unique per run.
  TUN_A="qa${RUN_ID}"
  TUN_B="qb${RUN_ID}"
  WORK=$(mktemp -d "/tmp/qv-${tag}.XXXXXX")
  declare -gA SIDE_PID=()
  declare -gA SIDE_IMPL=()
  BG_PIDS=()
  trap wg_lib_cleanup EXIT
  trap 'exit 130' INT TERM
}

wg_lib_cleanup() {
  local rc=$?
  set +e
  for side in "${!SIDE_PID[@]}"; do stop_side "$side"; done
  local pid
  for pid in "${BG_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${BG_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$NS_A" 2>/dev/null
  ip netns del "$NS_B" 2>/dev/null
  rm -f "/var/run/wireguard/$TUN_A.sock" "/var/run/wireguard/$TUN_B.sock"
  if [ $rc != 0 ] && [ -d "$WORK" ]; then
    for f in "$WORK"/*.log; do
      [ -f "$f" ] || continue
      echo "--- $(basename "$f") (last 30 lines)" >&2
      tail -n 30 "$f" >&2
    done
  fi
  rm -rf "$WORK"
  exit $rc
}

in_a() { ip netns exec "$NS_A" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }
ns_of() { if [ "$1" = a ]; then echo "$NS_A"; else echo "$NS_B"; fi; }
tun_of() { if [ "$1" = a ]; then echo "$TUN_A"; else echo "$TUN_B"; fi; }

make_topology() {
  ip netns add "$NS_A"
  ip netns add "$NS_B"
  ip -n "$NS_A" link set lo up
  ip -n "$NS_B" link set lo up
  ip link add veth0 netns "$NS_A" type veth peer name veth0 netns "$NS_B"
  ip -n "$NS_A" addr add "$VETH_A/24" dev veth0
  ip -n "$NS_B" addr add "$VETH_B/24" dev veth0
  ip -n "$NS_A" link set veth0 up
  ip -n "$NS_B" link set veth0 up
}

# Key pairs for both sides: $WORK/{a,b}.key (base64) and KEY_HEX_x / PUB_HEX_x / PUB_B64_x.
make_keys() {
  local s
  for s in a b; do
    (umask 077 && wg genkey >"$WORK/$s.key")
    printf -v "PUB_B64_$s" '%s' "$(wg pubkey <"$WORK/$s.key")"
    printf -v "KEY_HEX_$s" '%s' "$(base64 -d <"$WORK/$s.key" | od -An -tx1 -v | tr -d ' \n')"
    local pub_var="PUB_B64_$s"
    printf -v "PUB_HEX_$s" '%s' "$(echo "${!pub_var}" | base64 -d | od -An -tx1 -v | tr -d ' \n')"
  done
}

other() { if [ "$1" = a ]; then echo b; else echo a; fi; }
mesh_of() { if [ "$1" = a ]; then echo "$MESH_A"; else echo "$MESH_B"; fi; }
veth_of() { if [ "$1" = a ]; then echo "$VETH_A"; else echo "$VETH_B"; fi; }

# start_side SIDE IMPL MTU WITH_ENDPOINT: runs IMPL ("ours" or "go") in SIDE's namespace
# with the other side as its one peer; the peer's endpoint is configured only when
# WITH_ENDPOINT is 1 (otherwise this side learns it from the peer's first message).
start_side() {
  local side=$1 impl=$2 mtu=$3 with_ep=$4
  local ns tun peer key_hex_var peer_hex_var peer_b64_var
  ns=$(ns_of "$side")
  tun=$(tun_of "$side")
  peer=$(other "$side")
  key_hex_var="KEY_HEX_$side"
  peer_hex_var="PUB_HEX_$peer"
  peer_b64_var="PUB_B64_$peer"
  local logf="$WORK/$side-$impl.log"
  SIDE_IMPL[$side]=$impl
  if [ "$impl" = ours ]; then
    [ -x "$WGTOOL" ] || die "quorvane-wgtool not found at '$WGTOOL'"
    local conf="$WORK/$side.conf"
    (
      umask 077
      {
        echo "private_key=${!key_hex_var}"
        echo "listen_port=$WG_PORT"
        echo "replace_peers=true"
        echo "public_key=${!peer_hex_var}"
        [ "$with_ep" = 1 ] && echo "endpoint=$(veth_of "$peer"):$WG_PORT"
        echo "allowed_ip=$(mesh_of "$peer")/32"
      } >"$conf"
    )
    # shellcheck disable=SC2086 # WGTOOL_FLAGS: extra flags, split on purpose
    ip netns exec "$ns" "$WGTOOL" --tun "$tun" --mtu "$mtu" --config "$conf" \
      --dump "$WORK/$side.dump" ${WGTOOL_FLAGS:-} >"$logf" 2>&1 &
    SIDE_PID[$side]=$!
    local i
    for i in $(seq 1 100); do
      grep -q '^ready$' "$logf" 2>/dev/null && break
      kill -0 "${SIDE_PID[$side]}" 2>/dev/null || die "quorvane-wgtool exited: $(tail -n 5 "$logf")"
      sleep 0.05
    done
    grep -q '^ready$' "$logf" || die "quorvane-wgtool not ready after 5 s"
  else
    rm -f "/var/run/wireguard/$tun.sock"
    ip netns exec "$ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL=error \
      wireguard-go -f "$tun" >"$logf" 2>&1 &
    SIDE_PID[$side]=$!
    local i
    for i in $(seq 1 100); do
      [ -S "/var/run/wireguard/$tun.sock" ] && break
      kill -0 "${SIDE_PID[$side]}" 2>/dev/null || die "wireguard-go exited: $(tail -n 5 "$logf")"
      sleep 0.05
    done
    [ -S "/var/run/wireguard/$tun.sock" ] || die "wireguard-go not listening after 5 s"
    local ep_args=()
    [ "$with_ep" = 1 ] && ep_args=(endpoint "$(veth_of "$peer"):$WG_PORT")
    ip netns exec "$ns" wg set "$tun" private-key "$WORK/$side.key" listen-port "$WG_PORT" \
      peer "${!peer_b64_var}" allowed-ips "$(mesh_of "$peer")/32" "${ep_args[@]}"
    ip -n "$ns" link set "$tun" mtu "$mtu"
    ip -n "$ns" link set "$tun" up
  fi
  ip -n "$ns" addr add "$(mesh_of "$side")/$MESH_LEN" dev "$tun"
}

# stop_side SIDE: SIGTERM, then SIGKILL after 5 s; the tunnel interface goes with the process.
stop_side() {
  local side=$1
  local pid=${SIDE_PID[$side]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  local i
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "warning: side $side (pid $pid) ignored SIGTERM; killing it" >&2
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  unset "SIDE_PID[$side]"
  rm -f "/var/run/wireguard/$(tun_of "$side").sock"
}

# The peer's endpoint and latest handshake (unix seconds) as SIDE sees them.
peer_endpoint() {
  local side=$1 peer
  peer=$(other "$side")
  if [ "${SIDE_IMPL[$side]}" = ours ]; then
    dump_ours "$side" | sed -n 's/^endpoint=//p' | head -n 1
  else
    local b64="PUB_B64_$peer"
    ip netns exec "$(ns_of "$side")" wg show "$(tun_of "$side")" endpoints |
      awk -v k="${!b64}" '$1 == k { print $2 }'
  fi
}

latest_handshake() {
  local side=$1 peer
  peer=$(other "$side")
  if [ "${SIDE_IMPL[$side]}" = ours ]; then
    dump_ours "$side" | sed -n 's/^last_handshake_time_sec=//p' | head -n 1
  else
    local b64="PUB_B64_$peer"
    ip netns exec "$(ns_of "$side")" wg show "$(tun_of "$side")" latest-handshakes |
      awk -v k="${!b64}" '$1 == k { print $2 }'
  fi
}

# The engine's get output (secrets left out) from a running quorvane-wgtool.
dump_ours() {
  local side=$1 f="$WORK/$1.dump" i
  rm -f "$f"
  kill -USR1 "${SIDE_PID[$side]}"
  for i in $(seq 1 50); do
    [ -f "$f" ] && break
    sleep 0.05
  done
  [ -f "$f" ] || die "no dump from side $side"
  cat "$f"
}

# ping_ok SIDE DST: waits up to 10 s for a first answer (a handshake may be under way), then
# requires 5 of 5 answers.
ping_ok() {
  local side=$1 dst=$2 i
  for i in $(seq 1 10); do
    ip netns exec "$(ns_of "$side")" ping -n -q -c 1 -W 1 "$dst" >/dev/null 2>&1 && break
  done
  ip netns exec "$(ns_of "$side")" ping -n -q -c 5 -i 0.2 -W 1 "$dst" >"$WORK/ping.out" 2>&1 ||
    die "ping from $side to $dst: $(tail -n 2 "$WORK/ping.out")"
  grep -q ' 0% packet loss' "$WORK/ping.out" || die "ping from $side to $dst lost packets"
}
