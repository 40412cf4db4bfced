# A mesh of real clients for the fault scenarios and the soak (sourced, not run).
#
# One hub namespace routes between node namespaces, each joined to it by a veth pair:
#   hub:    devserver (coordinator on HUB_ADDR:8080, relay on HUB_ADDR:7000, HUB_ADDR on its
#           loopback), and hN 198.18.N.1/24 towards node N
#   node N: veth 198.18.N.2/24, default route via the hub, and one `quorvane-client up` in
#           adapter mode (its TUN "QuorVane" is the namespace's own)
# Traffic between two nodes' veth addresses is the direct path and crosses the hub's forward
# hook; relayed traffic ends at the hub's input hook, so a forward rule cuts only the direct
# path.
#
# Callers set CLIENT and DEVSERVER, then call mesh_init PREFIX; everything made is removed by
# the EXIT trap it installs (namespaces, processes, and the scratch folder unless MESH_KEEP is
# set). PREFIX names the namespaces; it must start with the branch's or run's own prefix.

HUB_ADDR=198.18.255.1
MESH_RANGE=10.99.0.0/24
MESH_KEY=fault-mesh-key
SYNC_PERIOD=3

mlog() { echo "[$(date +%H:%M:%S)] $*" >&2; }
mdie() {
  echo "FAIL: $*" >&2
  exit 1
}

mesh_need_root() {
  [ "$(id -u)" = 0 ] || mdie "needs root (network namespaces, TUN devices, nft); run as root"
  local t
  for t in ip nft python3 timeout; do
    command -v "$t" >/dev/null || mdie "missing tool $t (scripts/setup.sh installs it)"
  done
  [ -x "$CLIENT" ] || mdie "client not found at '$CLIENT'"
  [ -x "$DEVSERVER" ] || mdie "devserver not found at '$DEVSERVER'"
}

# mesh_init PREFIX [WORK]: names, a scratch folder (WORK, or a fresh one) and the clean-up trap.
mesh_init() {
  MESH_PREFIX=$1
  MESH_WORK=${2:-$(mktemp -d "/tmp/$MESH_PREFIX.XXXXXX")}
  mkdir -p "$MESH_WORK"
  HUB_NS="$MESH_PREFIX-hub"
  declare -gA NODE_PID=()
  declare -ga MESH_NODES=()
  MESH_BG=()
  DEVSERVER_PID=
  trap mesh_cleanup EXIT
  trap 'exit 130' INT TERM
}

mesh_cleanup() {
  local rc=$?
  set +e
  local n pid
  for n in "${!NODE_PID[@]}"; do kill -KILL "${NODE_PID[$n]}" 2>/dev/null; done
  for pid in "${MESH_BG[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  [ -n "$DEVSERVER_PID" ] && kill -KILL "$DEVSERVER_PID" 2>/dev/null
  wait 2>/dev/null
  for n in "${MESH_NODES[@]}"; do ip netns del "$(node_ns "$n")" 2>/dev/null; done
  ip netns del "$HUB_NS" 2>/dev/null
  if [ $rc != 0 ] && [ -d "$MESH_WORK" ]; then
    for f in "$MESH_WORK"/*.log; do
      [ -f "$f" ] || continue
      echo "--- $(basename "$f") (last 20 lines)" >&2
      tail -n 20 "$f" >&2
    done
  fi
  [ -z "${MESH_KEEP:-}" ] && rm -rf "$MESH_WORK"
  exit $rc
}

node_ns() { echo "$MESH_PREFIX-n$1"; }
node_addr() { echo "198.18.$1.2"; }
node_dir() { echo "$MESH_WORK/n$1"; }
in_hub() { ip netns exec "$HUB_NS" "$@"; }
in_node() {
  local n=$1
  shift
  ip netns exec "$(node_ns "$n")" "$@"
}

mesh_hub() {
  ip netns add "$HUB_NS"
  ip -n "$HUB_NS" link set lo up
  ip -n "$HUB_NS" addr add "$HUB_ADDR/32" dev lo
  in_hub sysctl -qw net.ipv4.ip_forward=1
}

# mesh_devserver [ARGS...]: starts (or restarts) the devserver in the hub with extra flags.
mesh_devserver() {
  # Started with ip itself, not through in_hub, so that $! is the devserver's own process.
  ip netns exec "$HUB_NS" "$DEVSERVER" --listen "$HUB_ADDR:8080" --relay-listen "$HUB_ADDR:7000" \
    --auth-key "$MESH_KEY" --range "$MESH_RANGE" "$@" >>"$MESH_WORK/devserver.log" 2>&1 &
  DEVSERVER_PID=$!
  local i
  for i in $(seq 1 50); do
    in_hub bash -c "exec 3<>/dev/tcp/$HUB_ADDR/8080" 2>/dev/null && return 0
    kill -0 "$DEVSERVER_PID" 2>/dev/null || mdie "devserver exited: $(tail -n 3 "$MESH_WORK/devserver.log")"
    sleep 0.1
  done
  mdie "devserver not listening after 5 s"
}

# mesh_node N: node N's namespace and link (N from 1 to 254); no client yet.
mesh_node() {
  local n=$1 ns
  ns=$(node_ns "$n")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "h$n" netns "$HUB_NS" type veth peer name veth0 netns "$ns"
  ip -n "$HUB_NS" addr add "198.18.$n.1/24" dev "h$n"
  ip -n "$HUB_NS" link set "h$n" up
  ip -n "$ns" addr add "$(node_addr "$n")/24" dev veth0
  ip -n "$ns" link set veth0 up
  ip -n "$ns" route add default via "198.18.$n.1"
  mkdir -p "$(node_dir "$n")"
  MESH_NODES+=("$n")
}

# node_up N [CLIENT_ARGS...]: `quorvane-client up` in adapter mode in node N, as host nN; logs
# in nN.log (agent) and nN.out (engine). CLIENT_BIN overrides the executable. NODE_PID[N] is
# the client's own process (ip netns exec execs it), so signals reach the client itself.
node_up() {
  local n=$1
  shift
  ip netns exec "$(node_ns "$n")" "${CLIENT_BIN:-$CLIENT}" up --server "http://$HUB_ADDR:8080" --auth-key "$MESH_KEY" \
    --hostname "n$n" --config "$(node_dir "$n")/client.json" "$@" \
    >>"$MESH_WORK/n$n.out" 2>>"$MESH_WORK/n$n.log" &
  NODE_PID[$n]=$!
}

# node_wait_up N [LIMIT]: until node N's tunnel has its mesh address.
node_wait_up() {
  local n=$1 limit=${2:-20} end
  end=$((SECONDS + limit))
  while [ $SECONDS -lt "$end" ]; do
    [ -n "$(node_mesh_addr "$n")" ] && return 0
    kill -0 "${NODE_PID[$n]}" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

node_mesh_addr() {
  in_node "$1" ip -4 -o addr show dev QuorVane 2>/dev/null | awk '{print $4}' | cut -d/ -f1
}

# node_down N: `down`, then waits for the process to end (SIGKILL after 10 s).
node_down() {
  local n=$1 pid=${NODE_PID[$1]:-}
  [ -n "$pid" ] || return 0
  in_node "$n" "$CLIENT" down --config "$(node_dir "$n")/client.json" >/dev/null 2>&1
  local i
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  local rc=$?
  unset "NODE_PID[$n]"
  return $rc
}

# node_peers N: the host names in node N's status, sorted, one per line.
node_peers() {
  in_node "$1" "$CLIENT" status --config "$(node_dir "$1")/client.json" 2>/dev/null |
    awk '$1 == "peer" {print $2}' | sort
}

# node_path N PEER: "direct" or "relay", as node N's status shows its peer PEER (a host name).
node_path() {
  in_node "$1" "$CLIENT" status --config "$(node_dir "$1")/client.json" 2>/dev/null |
    awk -v p="$2" '$1 == "peer" && $2 == p {print $4}'
}

# mesh_cut_direct / mesh_restore_direct: drop, or stop dropping, UDP between nodes in the hub.
mesh_cut_direct() {
  in_hub nft -f - <<'NFT'
table ip mesh_cut {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip saddr 198.18.0.0/16 ip daddr 198.18.0.0/16 meta l4proto udp drop
  }
}
NFT
}
mesh_restore_direct() { in_hub nft delete table ip mesh_cut 2>/dev/null || true; }

# node_bg N LOG CMD...: runs CMD in node N in the background, output appended to LOG; its
# process (not a subshell) goes into MESH_BG, which the clean-up ends with SIGTERM.
node_bg() {
  local n=$1 logf=$2
  shift 2
  ip netns exec "$(node_ns "$n")" "$@" >>"$logf" 2>&1 &
  MESH_BG+=($!)
  LAST_BG=$!
}
