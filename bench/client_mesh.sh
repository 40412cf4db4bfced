#!/usr/bin/env bash
# The whole client as users run it, side by side with two other mesh set-ups users pick instead
# (a wireguard-go pair and Nebula) and with our engine over its plain UDP bind, all in one hub
# topology, alternating within every round.
#
#   hub namespace: the devserver (coordinator and relay) on 10.250.1.1, or the wireguard-go
#                  pair's minimal relay, or Nebula's lighthouse; routes between nodes
#   node a: veth 10.250.1.2/24 to the hub      node b: veth 10.250.2.2/24 to the hub
#
# Implementations (IMPLS, the order of the first round; later rounds rotate it):
#   client        `quorvane-client up` in adapter mode on both nodes, direct path through the hub
#   client-relay  the same with the hub dropping UDP forwarded between the nodes: relay only
#   go            wireguard-go configured with wg, endpoints the nodes' veth addresses
#   go-relay      the same with each end's peer endpoint the hub's minimal relay (udp_relay,
#                 batched like ours, no framing), the hub dropping UDP forwarded between nodes
#   nebula        Nebula (Debian's 1.6.1): lighthouse in the hub, a node on each side, tunnel
#                 MTU 1280, its default cipher (AES-GCM); certificates made per run with
#                 nebula-cert in the scratch folder
#   nebula-relay  the same with am_relay on the hub, the hub named in the nodes' relays, and
#                 the hub dropping UDP forwarded between the nodes: relay only
#   engine        quorvane-wgtool: our engine over its plain UDP bind, same endpoints
#   plain         no tunnel: TCP between the veth addresses, segmentation offloads switched off
#
# Per run: the tunnel-up time (node a up first; from the moment node b's start begins to the
# first echo reply b gets from a through the tunnel, b pinging every 10 ms from its tunnel
# address as soon as it has one); wait until the tunnel carries pings (and, for the client,
# until status shows the path asked for), RSS of both ends after 3 s idle, 200 pings at 10 ms
# (median and mean RTT), iperf3 TCP for SECONDS_PER_RUN from a to b and from b to a (CPU seconds
# of both ends during each, and of the hub's process: devserver, minimal relay or lighthouse),
# peak RSS, and RSS again 4 s after the traffic stopped. Needs root.
#
# usage: bench/client_mesh.sh [ROUNDS]   (default 4)
# The script ends with every namespace and process it made removed, on failure and Ctrl-C too.
# Environment: BUILD (default build/linux), SECONDS_PER_RUN (default 10), IMPLS; PROFILE=FILE
# records a system-wide CPU profile (perf, cpu-clock) during the first a-to-b transfer of the
# implementation PROFILE_IMPL (default client) into FILE. SMAPS_DIR=DIR keeps /proc/PID/smaps
# and /proc/PID/status of both ends at the idle sample, as DIR/IMPL-ROUND-SIDE.smaps and .status.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/linux}
CLIENT=$BUILD/src/cmd/quorvane-client
DEVSERVER=$BUILD/src/cmd/quorvane-devserver
WGTOOL=$BUILD/tests/e2e/quorvane-wgtool
UDP_RELAY=$BUILD/bench/udp_relay
ROUNDS=${1:-4}
DURATION=${SECONDS_PER_RUN:-10}
IMPLS=${IMPLS:-client client-relay go go-relay nebula nebula-relay engine plain}
MTU=1280
KEY=bench-client-key
HUB_A=10.250.1.1
HUB_B=10.250.2.1
NODE_A=10.250.1.2
NODE_B=10.250.2.2
# Nebula's mesh (the hub's lighthouse first) and the port every Nebula node listens on; the
# minimal relay's two ports for the wireguard-go pair.
NEB_HUB=10.202.0.1
NEB_A=10.202.0.2
NEB_B=10.202.0.3
NEB_PORT=4242
RELAY_PORT_A=7101
RELAY_PORT_B=7102
# log, die, and the mesh addresses and port the pair benchmark uses (MESH_A, MESH_B, WG_PORT).
# shellcheck source=../tests/e2e/wg_lib.sh
source "$ROOT/tests/e2e/wg_lib.sh"
[ "$(id -u)" = 0 ] || die "needs root (namespaces, TUN devices)"
for t in ip nft iperf3 wg wireguard-go nebula nebula-cert ethtool python3 ping; do
  command -v "$t" >/dev/null || die "missing $t (scripts/setup.sh installs it)"
done
for f in "$CLIENT" "$DEVSERVER" "$WGTOOL" "$UDP_RELAY"; do
  [ -x "$f" ] || die "missing $f: cmake --build $BUILD"
done

RUN=$(printf '%x' $$)
NS_H=qvb-$RUN-hub
NS_A=qvb-$RUN-a
NS_B=qvb-$RUN-b
TUN_A=qba$RUN
TUN_B=qbb$RUN
TUN_H=qbh$RUN
WORK=$(mktemp -d /tmp/qv-client-mesh.XXXXXX)
PIDS=()

cleanup() {
  local rc=$?
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for ns in "$NS_A" "$NS_B" "$NS_H"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
  done
  sleep 0.3
  for ns in "$NS_A" "$NS_B" "$NS_H"; do ip netns del "$ns" 2>/dev/null; done
  rm -f "/var/run/wireguard/$TUN_A.sock" "/var/run/wireguard/$TUN_B.sock"
  if [ $rc != 0 ]; then
    for f in "$WORK"/*.log; do
      [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
    done
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ns_of() { if [ "$1" = a ]; then echo "$NS_A"; else echo "$NS_B"; fi; }
in_ns() {
  local ns=$1
  shift
  nsenter --net="/run/netns/$ns" "$@"
}
# Starts a command in a namespace in the background; SPAWNED is its pid (nsenter execs it, so
# the pid is the program's own, for /proc and kill).
spawn_ns() {
  local ns=$1 out=$2
  shift 2
  nsenter --net="/run/netns/$ns" "$@" >"$out" 2>&1 &
  SPAWNED=$!
  PIDS+=("$SPAWNED")
}

# --- topology ---
for ns in "$NS_H" "$NS_A" "$NS_B"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add ha netns "$NS_H" type veth peer name hub0 netns "$NS_A"
ip link add hb netns "$NS_H" type veth peer name hub0 netns "$NS_B"
ip -n "$NS_H" addr add "$HUB_A/24" dev ha
ip -n "$NS_H" addr add "$HUB_B/24" dev hb
ip -n "$NS_A" addr add "$NODE_A/24" dev hub0
ip -n "$NS_B" addr add "$NODE_B/24" dev hub0
for l in "$NS_H ha" "$NS_H hb" "$NS_A hub0" "$NS_B hub0"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
ip -n "$NS_A" route add default via "$HUB_A"
ip -n "$NS_B" route add default via "$HUB_B"
in_ns "$NS_H" sysctl -qw net.ipv4.ip_forward=1

set_offloads() {  # on|off for every veth of the topology
  local state=$1 l
  for l in "$NS_H ha" "$NS_H hb" "$NS_A hub0" "$NS_B hub0"; do
    set -- $l
    in_ns "$1" ethtool -K "$2" tso "$state" gso "$state" gro "$state" >/dev/null 2>&1 || true
  done
}
block_direct() {
  in_ns "$NS_H" nft -f - <<EOF
table inet qvbench {
  chain cut {
    type filter hook forward priority 0; policy accept;
    ip saddr 10.250.1.0/24 ip daddr 10.250.2.0/24 meta l4proto udp drop
    ip saddr 10.250.2.0/24 ip daddr 10.250.1.0/24 meta l4proto udp drop
  }
}
EOF
}
unblock_direct() { in_ns "$NS_H" nft delete table inet qvbench 2>/dev/null || true; }

CLK_TCK=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# --- the implementations ---
declare -A END_PID=()
DEV_PID=

start_devserver() {
  mkdir -p "$WORK/dev"
  spawn_ns "$NS_H" "$WORK/devserver.log" "$DEVSERVER" --listen "$HUB_A:8080" \
    --relay-listen "$HUB_A:7000" --auth-key "$KEY" --range 10.201.0.0/24
  DEV_PID=$SPAWNED
  for _ in $(seq 1 50); do
    in_ns "$NS_A" bash -c "exec 3<>/dev/tcp/$HUB_A/8080" 2>/dev/null && return 0
    sleep 0.1
  done
  die "devserver not listening"
}

client_status() { in_ns "$(ns_of "$1")" "$CLIENT" status --config "$WORK/$1/client.json" 2>&1; }

start_client() {
  local side=$1
  rm -rf "${WORK:?}/$side"
  mkdir -p "$WORK/$side"
  spawn_ns "$(ns_of "$side")" "$WORK/$side-client.log" "$CLIENT" up \
    --server "http://$HUB_A:8080" --auth-key "$KEY" --hostname "$side" \
    --config "$WORK/$side/client.json"
  END_PID[$side]=$SPAWNED
}

# Waits until both clients list each other on the path asked for; sets PEER_OF_a/b.
wait_clients() {
  local want=$1 i sa sb
  for i in $(seq 1 120); do
    sa=$(client_status a || true)
    sb=$(client_status b || true)
    if grep -q "^peer b .* $want" <<<"$sa" && grep -q "^peer a .* $want" <<<"$sb"; then
      PEER_OF_a=$(awk '/^peer b /{ print $3 }' <<<"$sa")
      PEER_OF_b=$(awk '/^peer a /{ print $3 }' <<<"$sb")
      return 0
    fi
    sleep 0.25
  done
  die "clients did not reach path $want: a: $sa / b: $sb"
}

# Keys for a WireGuard pair, made before either end starts so the tunnel-up time leaves them out.
wg_keys() {
  local side
  for side in a b; do
    (umask 077 && wg genkey >"$WORK/$side.key")
    wg pubkey <"$WORK/$side.key" >"$WORK/$side.pub"
  done
}

# start_wg_side IMPL SIDE PEER_ENDPOINT: go (wireguard-go configured with wg) or engine
# (quorvane-wgtool) on one node; returns once the tunnel has its address.
start_wg_side() {
  local impl=$1 side=$2 peer_ep=$3 ns tun peer mesh peer_mesh
  ns=$(ns_of "$side")
  if [ "$side" = a ]; then
    tun=$TUN_A peer=b mesh=$MESH_A peer_mesh=$MESH_B
  else
    tun=$TUN_B peer=a mesh=$MESH_B peer_mesh=$MESH_A
  fi
  if [ "$impl" = go ]; then
    rm -f "/var/run/wireguard/$tun.sock"
    spawn_ns "$ns" "$WORK/$side-go.log" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
      LOG_LEVEL=error wireguard-go -f "$tun"
    END_PID[$side]=$SPAWNED
    for _ in $(seq 1 200); do
      [ -S "/var/run/wireguard/$tun.sock" ] && break
      sleep 0.01
    done
    in_ns "$ns" wg set "$tun" private-key "$WORK/$side.key" listen-port "$WG_PORT" \
      peer "$(cat "$WORK/$peer.pub")" allowed-ips "$peer_mesh/32" endpoint "$peer_ep"
    ip -n "$ns" link set "$tun" mtu "$MTU"
    ip -n "$ns" link set "$tun" up
  else
    local hex peer_hex
    hex=$(base64 -d <"$WORK/$side.key" | od -An -tx1 -v | tr -d ' \n')
    peer_hex=$(base64 -d <"$WORK/$peer.pub" | od -An -tx1 -v | tr -d ' \n')
    (
      umask 077
      printf 'private_key=%s\nlisten_port=%s\nreplace_peers=true\npublic_key=%s\n' \
        "$hex" "$WG_PORT" "$peer_hex"
      printf 'endpoint=%s\nallowed_ip=%s/32\n' "$peer_ep" "$peer_mesh"
    ) >"$WORK/$side.conf"
    spawn_ns "$ns" "$WORK/$side-engine.log" "$WGTOOL" --tun "$tun" --mtu "$MTU" \
      --config "$WORK/$side.conf" --dump "$WORK/$side.dump"
    END_PID[$side]=$SPAWNED
    for _ in $(seq 1 200); do
      grep -q '^ready$' "$WORK/$side-engine.log" 2>/dev/null && break
      sleep 0.01
    done
  fi
  ip -n "$ns" addr add "$mesh/24" dev "$tun"
}

# The wireguard-go pair's relay in the hub: a's peer endpoint is its port on the hub's a side,
# b's its port on the b side.
start_udp_relay() {
  spawn_ns "$NS_H" "$WORK/udp-relay.log" "$UDP_RELAY" "$HUB_A:$RELAY_PORT_A" "$NODE_A:$WG_PORT" \
    "$HUB_B:$RELAY_PORT_B" "$NODE_B:$WG_PORT"
  DEV_PID=$SPAWNED
}

# Nebula's certificates: one CA and a certificate for the hub and each node, made once per run
# in the scratch folder (removed with it).
nebula_pki() {
  local d=$WORK/neb name ip
  mkdir -p "$d"
  chmod 700 "$d"
  nebula-cert ca -name "qv-bench-$RUN" -out-crt "$d/ca.crt" -out-key "$d/ca.key" >/dev/null
  for name in hub a b; do
    case $name in hub) ip=$NEB_HUB ;; a) ip=$NEB_A ;; b) ip=$NEB_B ;; esac
    nebula-cert sign -ca-crt "$d/ca.crt" -ca-key "$d/ca.key" -name "$name" -ip "$ip/24" \
      -out-crt "$d/$name.crt" -out-key "$d/$name.key" >/dev/null
  done
}

# nebula_config NAME TUN RELAY: the configuration of the hub (the lighthouse, and with RELAY=1
# a relay) or of node a or b (with RELAY=1 naming the hub as its relay). Every node listens on
# NEB_PORT; the lighthouse is reached at its hub address on the a side. No hole punching: there
# is no NAT here. The firewall lets any protocol through both ways, as the other set-ups do.
nebula_config() {
  local name=$1 tun=$2 relay=$3 d=$WORK/neb
  {
    printf 'pki:\n  ca: %s\n  cert: %s\n  key: %s\n' "$d/ca.crt" "$d/$name.crt" "$d/$name.key"
    printf 'static_host_map:\n  "%s": ["%s:%s"]\n' "$NEB_HUB" "$HUB_A" "$NEB_PORT"
    if [ "$name" = hub ]; then
      printf 'lighthouse:\n  am_lighthouse: true\n'
    else
      printf 'lighthouse:\n  am_lighthouse: false\n  hosts:\n    - "%s"\n' "$NEB_HUB"
    fi
    printf 'listen:\n  host: 0.0.0.0\n  port: %s\n' "$NEB_PORT"
    printf 'punchy:\n  punch: false\n'
    if [ "$relay" = 1 ] && [ "$name" = hub ]; then
      printf 'relay:\n  am_relay: true\n'
    elif [ "$relay" = 1 ]; then
      printf 'relay:\n  am_relay: false\n  use_relays: true\n  relays:\n    - "%s"\n' "$NEB_HUB"
    else
      printf 'relay:\n  am_relay: false\n  use_relays: false\n'
    fi
    printf 'tun:\n  dev: %s\n  mtu: %s\n' "$tun" "$MTU"
    printf 'cipher: aes\n'
    printf 'logging:\n  level: info\n'
    printf 'firewall:\n'
    printf '  outbound:\n    - port: any\n      proto: any\n      host: any\n'
    printf '  inbound:\n    - port: any\n      proto: any\n      host: any\n'
  } >"$d/$name.yml"
}

# start_nebula NAME RELAY: the hub's lighthouse (its pid in DEV_PID) or node a or b.
start_nebula() {
  local name=$1 relay=$2 ns tun
  case $name in
    hub) ns=$NS_H tun=$TUN_H ;;
    a) ns=$NS_A tun=$TUN_A ;;
    b) ns=$NS_B tun=$TUN_B ;;
  esac
  nebula_config "$name" "$tun" "$relay"
  spawn_ns "$ns" "$WORK/$name-nebula.log" nebula -config "$WORK/neb/$name.yml"
  if [ "$name" = hub ]; then DEV_PID=$SPAWNED; else END_PID[$name]=$SPAWNED; fi
}

# wait_addr NS PREFIX: prints the namespace's first IPv4 address that starts with PREFIX, once
# it has one (polled every 5 ms).
wait_addr() {
  local a
  for _ in $(seq 1 2000); do
    a=$(ip -n "$1" -o -4 addr show |
      awk -v p="$2" '{ split($4, x, "/"); if (index(x[1], p) == 1) { print x[1]; exit } }')
    [ -n "$a" ] && { echo "$a"; return 0; }
    sleep 0.005
  done
  die "$CURRENT: no address $2... in $1"
}

# first_reply NS SRC DST SECONDS: pings DST from SRC every 10 ms until the first reply and
# prints ping's own time stamp of its arrival. Before the tunnel's route exists the requests
# leave by the default route and the hub drops them; ping keeps sending.
first_reply() {
  local out
  out=$(in_ns "$1" ping -n -D -c 1 -i 0.01 -w "$4" -I "$2" "$3" 2>&1) ||
    die "$CURRENT: no answer from $3 to $2 within $4 s: $(tail -n 2 <<<"$out")"
  sed -n 's/^\[\([0-9.]*\)\] .*time=.*/\1/p' <<<"$out" | head -n 1
}

# Tunnel-up: call mark_up just before node b starts, then tunnel_up A_ADDR B_PREFIX once it is
# started; sets UP_MS to the milliseconds from the mark to the first reply b gets from a.
mark_up() { UP_T0=$(date +%s.%N); }
tunnel_up() {
  local src ts
  src=$(wait_addr "$NS_B" "$2")
  local addr_ms
  addr_ms=$(awk -v a="$(date +%s.%N)" -v b="$UP_T0" 'BEGIN { printf "%.0f", (a - b) * 1000 }')
  ts=$(first_reply "$NS_B" "$src" "$1" 30)
  UP_MS=$(awk -v a="$ts" -v b="$UP_T0" 'BEGIN { printf "%.0f", (a - b) * 1000 }')
  log "$CURRENT tunnel-up: b's tunnel address after $addr_ms ms, first reply after $UP_MS ms"
}

stop_all() {
  local side p
  for side in a b; do
    p=${END_PID[$side]:-}
    [ -n "$p" ] || continue
    if [ "$CURRENT" = client ] || [ "$CURRENT" = client-relay ]; then
      in_ns "$(ns_of "$side")" "$CLIENT" down --config "$WORK/$side/client.json" >/dev/null 2>&1 ||
        kill "$p" 2>/dev/null
    else
      kill "$p" 2>/dev/null
    fi
  done
  for side in a b; do
    p=${END_PID[$side]:-}
    [ -n "$p" ] && { wait "$p" 2>/dev/null || true; }
    unset "END_PID[$side]"
  done
  if [ -n "$DEV_PID" ]; then
    kill "$DEV_PID" 2>/dev/null
    wait "$DEV_PID" 2>/dev/null || true
    DEV_PID=
  fi
  rm -f "/var/run/wireguard/$TUN_A.sock" "/var/run/wireguard/$TUN_B.sock"
  unblock_direct
  set_offloads on
}

ping_ready() {
  for _ in $(seq 1 100); do
    in_ns "$NS_A" ping -n -q -c 1 -W 1 "$PEER_OF_a" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "$CURRENT: no ping answer from $PEER_OF_a"
}

# iperf3 from SIDE to the other end; prints Mbit/s and the CPU ticks of the ends (and hub).
iperf_dir() {
  local from=$1 to_addr=$2 to=$3
  in_ns "$(ns_of "$to")" iperf3 -s -1 -B "$to_addr" >"$WORK/iperf-s.log" 2>&1 &
  local srv=$!
  sleep 0.3
  local pids=() p c0=0 c1=0
  if [ "$CURRENT" != plain ]; then pids=("${END_PID[a]}" "${END_PID[b]}"); fi
  for p in "${pids[@]}"; do c0=$((c0 + $(cpu_ticks "$p"))); done
  local h0=0
  [ -n "$DEV_PID" ] && h0=$(cpu_ticks "$DEV_PID")
  local perf_pid=
  if [ -n "${PROFILE:-}" ] && [ "$CURRENT" = "${PROFILE_IMPL:-client}" ] && [ "$from" = a ] &&
    [ ! -e "$PROFILE" ]; then
    perf record -e cpu-clock -F 999 -a -g -o "$PROFILE" -- sleep "$DURATION" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  in_ns "$(ns_of "$from")" iperf3 -c "$to_addr" -t "$DURATION" -J >"$WORK/iperf.json" ||
    die "iperf3 ($CURRENT): $(tail -n 5 "$WORK/iperf.json")"
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  for p in "${pids[@]}"; do c1=$((c1 + $(cpu_ticks "$p"))); done
  local h1=0
  [ -n "$DEV_PID" ] && h1=$(cpu_ticks "$DEV_PID")
  wait "$srv" || true
  python3 - "$WORK/iperf.json" "$((c1 - c0))" "$((h1 - h0))" "$CLK_TCK" <<'PY'
import json, sys
path, ticks, hub, hz = sys.argv[1:]
end = json.load(open(path))["end"]
mbit = end["sum_received"]["bits_per_second"] / 1e6
gb = end["sum_received"]["bytes"] / 1e9
cpu = int(ticks) / int(hz)
retr = end["sum_sent"].get("retransmits", 0)
print(f"{mbit:.0f} {cpu / gb if gb else 0:.2f} {int(hub) / int(hz) / gb if gb else 0:.2f} {retr}",
      file=open(path + ".retr", "a"))
print(f"{mbit:.0f} {cpu / gb if gb else 0:.2f} {int(hub) / int(hz) / gb if gb else 0:.2f}")
PY
}

case " $IMPLS " in *" nebula "* | *" nebula-relay "*) nebula_pki ;; esac

RESULTS=$WORK/results.tsv
: >"$RESULTS"

run_one() {
  local impl=$1 round=$2
  CURRENT=$impl
  UP_MS=-
  case $impl in
    client | client-relay)
      start_devserver
      [ "$impl" = client-relay ] && block_direct
      start_client a
      local addr_a
      addr_a=$(wait_addr "$NS_A" 10.201.0.)
      mark_up
      start_client b
      tunnel_up "$addr_a" 10.201.0.
      if [ "$impl" = client ]; then wait_clients direct; else wait_clients relay; fi
      ;;
    go | engine)
      wg_keys
      start_wg_side "$impl" a "$NODE_B:$WG_PORT"
      mark_up
      start_wg_side "$impl" b "$NODE_A:$WG_PORT"
      tunnel_up "$MESH_A" "$MESH_B"
      PEER_OF_a=$MESH_B
      PEER_OF_b=$MESH_A
      ;;
    go-relay)
      block_direct
      start_udp_relay
      wg_keys
      start_wg_side go a "$HUB_A:$RELAY_PORT_A"
      mark_up
      start_wg_side go b "$HUB_B:$RELAY_PORT_B"
      tunnel_up "$MESH_A" "$MESH_B"
      PEER_OF_a=$MESH_B
      PEER_OF_b=$MESH_A
      ;;
    nebula | nebula-relay)
      local relay=0
      [ "$impl" = nebula-relay ] && { relay=1 && block_direct; }
      start_nebula hub "$relay"
      wait_addr "$NS_H" "$NEB_HUB" >/dev/null
      start_nebula a "$relay"
      # Node a is up once the lighthouse has it (its first ping to the lighthouse answered),
      # as a client is once the coordinator has given it its address.
      first_reply "$NS_A" "$(wait_addr "$NS_A" "$NEB_A")" "$NEB_HUB" 30 >/dev/null
      mark_up
      start_nebula b "$relay"
      tunnel_up "$NEB_A" "$NEB_B"
      PEER_OF_a=$NEB_B
      PEER_OF_b=$NEB_A
      ;;
    plain)
      set_offloads off
      PEER_OF_a=$NODE_B
      PEER_OF_b=$NODE_A
      ;;
  esac
  ping_ready
  local idle_a=- idle_b=- side
  if [ "$impl" != plain ]; then
    sleep 3
    idle_a=$(rss_kib "${END_PID[a]}")
    idle_b=$(rss_kib "${END_PID[b]}")
    if [ -n "${SMAPS_DIR:-}" ]; then
      mkdir -p "$SMAPS_DIR"
      for side in a b; do
        cat "/proc/${END_PID[$side]}/smaps" >"$SMAPS_DIR/$impl-$round-$side.smaps"
        cat "/proc/${END_PID[$side]}/status" >"$SMAPS_DIR/$impl-$round-$side.status"
      done
    fi
  fi
  local rtts
  rtts=$(in_ns "$NS_A" ping -n -c 200 -i 0.01 -W 1 "$PEER_OF_a" |
    sed -n 's/.*time=\([0-9.]*\) ms/\1/p' | sort -n |
    awk '{ v[NR] = $1; s += $1 } END { printf "%.0f %.0f", v[int((NR + 1) / 2)] * 1000, s / NR * 1000 }')
  local ab ba
  ab=$(iperf_dir a "$PEER_OF_a" b)
  ba=$(iperf_dir b "$PEER_OF_b" a)
  local hwm=- after=-
  if [ "$impl" != plain ]; then
    hwm=$(($(hwm_kib "${END_PID[a]}") > $(hwm_kib "${END_PID[b]}") ? $(hwm_kib "${END_PID[a]}") : $(hwm_kib "${END_PID[b]}")))
    sleep 4
    after=$(($(rss_kib "${END_PID[a]}") > $(rss_kib "${END_PID[b]}") ? $(rss_kib "${END_PID[a]}") : $(rss_kib "${END_PID[b]}")))
  fi
  log "$impl retransmits a>b, b>a: $(awk '{ printf "%s ", $4 }' "$WORK/iperf.json.retr")"
  rm -f "$WORK/iperf.json.retr"
  stop_all
  # impl round ab_mbit ab_cpu_s_per_gb ab_hub_s_per_gb ba_mbit ba_cpu ba_hub p50 mean idle_a idle_b
  # hwm after up_ms
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$impl" "$round" \
    "$(tr ' ' '\t' <<<"$ab")" "$(tr ' ' '\t' <<<"$ba")" "$(tr ' ' '\t' <<<"$rtts")" \
    "$idle_a" "$idle_b" "$hwm" "$after" "$UP_MS" >>"$RESULTS"
  log "$(tail -n 1 "$RESULTS")"
}

log "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r -a order <<<"$IMPLS"
for r in $(seq 1 "$ROUNDS"); do
  for impl in "${order[@]}"; do run_one "$impl" "$r"; done
  order=("${order[@]:1}" "${order[0]}")  # rotate, so no implementation always goes first
done
log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$RESULTS" "$DURATION" <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
print(f"iperf3 TCP {sys.argv[2]} s each way, 200 pings at 10 ms, tunnel MTU 1280")
print("impl          round  a>b Mbit/s  s/GB  hub s/GB  b>a Mbit/s  s/GB  hub s/GB  rtt p50 us  "
      "mean us  idle a KiB  idle b KiB  peak KiB  after KiB  up ms")
for r in rows:
    print(f"{r[0]:<13} {r[1]:>5} {r[2]:>11} {r[3]:>5} {r[4]:>9} {r[5]:>11} {r[6]:>5} {r[7]:>9} "
          f"{r[8]:>11} {r[9]:>8} {r[10]:>11} {r[11]:>11} {r[12]:>9} {r[13]:>10} {r[14]:>6}")
impls = list(dict.fromkeys(r[0] for r in rows))
rounds = sorted({r[1] for r in rows}, key=int)

def num(x):
    return None if x == "-" else float(x)

def get(impl, rnd):
    for r in rows:
        if r[0] == impl and r[1] == rnd:
            return r
    return None

# Each figure from one row: both directions averaged where there are two. Mbit per CPU-second
# is the inverse of CPU seconds per GB, so its ratio is taken the other way round.
def mean_of(cols):
    def f(r):
        v = [num(r[c]) for c in cols]
        return None if None in v else sum(v) / len(v)
    return f

figures = {
    "throughput (both ways)": (mean_of([2, 5]), False),
    "Mbit per CPU-second (both ways)": (mean_of([3, 6]), True),
    "ping p50": (mean_of([8]), False),
    "idle RSS": (mean_of([10, 11]), False),
    "RSS under load (peak)": (mean_of([12]), False),
    "tunnel-up time": (mean_of([14]), False),
}

def ratio_line(name, impl, ref, fig):
    f, invert = figures[fig]
    per = []
    for rnd in rounds:
        a, b = get(impl, rnd), get(ref, rnd)
        if a is None or b is None:
            continue
        x, y = f(a), f(b)
        if x is None or y is None or x == 0 or y == 0:
            continue
        per.append(y / x if invert else x / y)
    if per:
        print(f"{name:<52} per round " + " ".join(f"{p:.2f}" for p in per) +
              f"   median {statistics.median(per):.2f}  spread {min(per):.2f}-{max(per):.2f}")

print()
print("medians over the rounds (throughput both ways averaged; CPU per GB of both ends, and of")
print("the hub's process: devserver, minimal relay or lighthouse)")
print("impl          Mbit/s  ends s/GB  hub s/GB  p50 us  idle KiB  peak KiB  up ms")
for impl in impls:
    def med(f):
        v = [f(r) for r in rows if r[0] == impl]
        v = [x for x in v if x is not None]
        return statistics.median(v) if v else None
    cells = [med(mean_of([2, 5])), med(mean_of([3, 6])), med(mean_of([4, 7])), med(mean_of([8])),
             med(mean_of([10, 11])), med(mean_of([12])), med(mean_of([14]))]
    fmt = ["{:.0f}", "{:.2f}", "{:.2f}", "{:.0f}", "{:.0f}", "{:.0f}", "{:.0f}"]
    print(f"{impl:<13} " + "  ".join(
        (fm.format(c) if c is not None else "-").rjust(w)
        for c, fm, w in zip(cells, fmt, [6, 9, 8, 6, 8, 8, 5])))

print()
print("ratios (per round, median, spread)")
anchors = {"client": ["go", "nebula"], "engine": ["go"],
           "client-relay": ["go-relay", "nebula-relay"]}
for impl, refs in anchors.items():
    if impl not in impls:
        continue
    for ref in refs:
        if ref not in impls:
            continue
        for fig in figures:
            ratio_line(f"{impl} / {ref} {fig}", impl, ref, fig)
if "client" in impls:
    if "client-relay" in impls:
        ratio_line("client-relay / client throughput", "client-relay", "client",
                   "throughput (both ways)")
    if "engine" in impls:
        ratio_line("client / engine throughput", "client", "engine", "throughput (both ways)")
    if "plain" in impls:
        ratio_line("client / plain TCP without offloads", "client", "plain",
                   "throughput (both ways)")
PY
