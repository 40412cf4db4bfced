# shellcheck shell=bash
# A mesh of real processes in network namespaces, for the fault scenarios and the benchmarks
# (sourced, not run).
#
#   hub      198.18.0.1 on its loopback: quorvane-devserver (coordinator on :8080, relay on
#            :7000), with a state file; routes between the nodes
#   node I   eth0 198.18.I.2/24, default route via the hub's 198.18.I.1 (I = 1..250);
#            `quorvane-client up` in adapter mode (kernel TUN "QuorVane") with its own state
#            folder
#
# Every packet between two nodes crosses the hub, so the direct path between them can be cut
# there (mesh_cut_direct) while each node keeps talking to the devserver, and random loss can
# be put on everything that enters the hub from a node (mesh_loss), the relayed path and the
# direct one alike.
#
# It sources check_lib.sh (check, ok, bad, wait_for; mesh_finish ends a scenario with its
# counts). Callers set MESH_CLIENT and MESH_DEVSERVER (the two executables), then call
# mesh_init TAG NODES once; the EXIT trap it installs stops every process it started and every
# process left in its namespaces, deletes the namespaces and, when the script fails, prints the
# logs. Namespace names are "$MESH_NS_PREFIX-TAG-<pid>-hub" and "...-nI"; MESH_NS_PREFIX
# defaults to "qvmesh". MESH_KEEP=1 keeps the scratch folder ($MESH_WORK) for a look after the
# run; MESH_WORK_DIR names it instead of a fresh one in /tmp.
#
# The functions, each described where it is defined:
#   set-up      mesh_init TAG NODES, mesh_ns I, mesh_netns I, mesh_node_ip I, mesh_in I CMD...,
#               mesh_hub CMD..., mesh_bg I NAME CMD...
#   devserver   mesh_devserver_start [FLAGS...], mesh_devserver_stop [SIGNAL],
#               mesh_devserver_kill
#   clients     mesh_client_up I [FLAGS...], mesh_client_down I, mesh_client_kill I,
#               mesh_client_pid I, mesh_client_alive I, mesh_client_log I, mesh_client_addr I,
#               mesh_config I, mesh_status I, mesh_path I J, mesh_ping I J,
#               mesh_wait_path I J PATH [SECONDS], mesh_wait_pair I J [PATH] [SECONDS]
#               mesh_status_json I
#   faults      mesh_cut_direct [I J], mesh_restore_direct [I J], mesh_forwarded, mesh_loss P
#   traffic     mesh_stream_start NAME FROM TO [RATE] [PORT], mesh_stream_stop NAME,
#               mesh_stream around|window|stall NAME ARGS..., mesh_tcp_serve I [PORT],
#               mesh_tcp_send FROM TO BYTES [PORT], mesh_field, mesh_at_most, mesh_now,
#               mesh_since
#   end         mesh_finish
#
# Processes are started with nsenter, which runs the program in place of itself, so every pid
# kept is the program's own and kill reaches it (nsenter is put in the background itself, never
# a shell function around it, whose $! would be a subshell's).

MESH_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=check_lib.sh
source "$MESH_LIB_DIR/check_lib.sh"
MESH_HUB_IP=198.18.0.1
MESH_COORD_PORT=8080
MESH_RELAY_PORT=7000
MESH_AUTH_KEY=mesh-fault-key
MESH_RANGE=10.88.0.0/24

# A scenario's closing line from check_lib.sh's counts; exits 0 only when every check passed.
mesh_finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

mesh_log() { echo "[$(date +%H:%M:%S.%N | cut -c1-12)] $*" >&2; }
mesh_die() {
  echo "FAIL: $*" >&2
  exit 1
}

# Root, the tools and both executables, or a loud failure.
mesh_need() {
  [ "$(id -u)" = 0 ] || mesh_die "needs root (network namespaces, TUN devices); run as root"
  local t
  for t in ip nft nsenter python3 timeout; do
    command -v "$t" >/dev/null || mesh_die "missing tool $t"
  done
  [ -x "${MESH_CLIENT:-}" ] || mesh_die "quorvane-client not found at '${MESH_CLIENT:-}'"
  [ -x "${MESH_DEVSERVER:-}" ] || mesh_die "quorvane-devserver not found at '${MESH_DEVSERVER:-}'"
  [ -c /dev/net/tun ] || mesh_die "no /dev/net/tun"
}

# mesh_init TAG NODES: the hub and NODES nodes, the scratch folder and the clean-up trap.
mesh_init() {
  local tag=$1 nodes=$2
  mesh_need
  if ! [ "$nodes" -ge 1 ] || ! [ "$nodes" -le 250 ]; then
    mesh_die "mesh_init: 1 to 250 nodes, not $nodes"
  fi
  # shellcheck disable=SC2034 # for the callers
  MESH_NODES=$nodes
  MESH_NS="${MESH_NS_PREFIX:-qvmesh}-$tag-$$"
  MESH_HUB="$MESH_NS-hub"
  MESH_WORK=${MESH_WORK_DIR:-$(mktemp -d "/tmp/qvmesh-$tag.XXXXXX")}
  mkdir -p "$MESH_WORK"
  declare -gA MESH_CLIENT_PID=() MESH_STREAM_SEND=() MESH_STREAM_RECV=()
  MESH_DEVSERVER_PID=
  MESH_BG_PIDS=()
  MESH_MADE_NS=()
  trap mesh_cleanup EXIT
  trap 'exit 130' INT TERM

  mesh_add_ns "$MESH_HUB"
  ip netns exec "$MESH_HUB" sysctl -qw net.ipv4.ip_forward=1 >/dev/null ||
    mesh_die "cannot turn on forwarding in the hub"
  ip -n "$MESH_HUB" addr add "$MESH_HUB_IP/32" dev lo
  local i
  for i in $(seq 1 "$nodes"); do
    local ns
    ns=$(mesh_ns "$i")
    mesh_add_ns "$ns"
    ip link add "n$i" netns "$MESH_HUB" type veth peer name eth0 netns "$ns" ||
      mesh_die "cannot make the veth pair of node $i"
    ip -n "$MESH_HUB" addr add "198.18.$i.1/24" dev "n$i"
    ip -n "$ns" addr add "198.18.$i.2/24" dev eth0
    ip -n "$MESH_HUB" link set "n$i" up
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via "198.18.$i.1"
    mkdir -p "$MESH_WORK/n$i"
  done
  # One table of the hub's own: the forward chain holds the cuts of direct paths and counts
  # what it lets through; the prerouting chain holds the random loss.
  mesh_hub nft -f - <<EOF || mesh_die "cannot load the hub's nft table"
table ip qvmesh {
  chain cuts { }
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump cuts
    counter
  }
  chain loss {
    type filter hook prerouting priority -150; policy accept;
  }
}
EOF
  mkdir -p "$MESH_WORK/devserver"
  touch "$MESH_WORK/devserver.log"
}

mesh_add_ns() {
  ip netns add "$1" || mesh_die "cannot make network namespace $1"
  MESH_MADE_NS+=("$1")
  ip -n "$1" link set lo up
}

mesh_cleanup() {
  local rc=$?
  set +e
  local i pid
  for i in "${!MESH_CLIENT_PID[@]}"; do kill -TERM "${MESH_CLIENT_PID[$i]}" 2>/dev/null; done
  [ -n "$MESH_DEVSERVER_PID" ] && kill -TERM "$MESH_DEVSERVER_PID" 2>/dev/null
  for pid in "${MESH_BG_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  # Whatever still runs in the namespaces after a moment is killed: it would keep them, and
  # ctest's output pipe, alive.
  sleep 0.5
  local ns
  for ns in "${MESH_MADE_NS[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
  done
  wait 2>/dev/null
  for ns in "${MESH_MADE_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if [ $rc != 0 ] && [ -d "$MESH_WORK" ]; then
    local f
    for f in "$MESH_WORK"/*.log "$MESH_WORK"/*.out; do
      [ -f "$f" ] || continue
      echo "--- $(basename "$f") (last 40 lines)" >&2
      tail -n 40 "$f" >&2
    done
  fi
  if [ "${MESH_KEEP:-0}" = 1 ]; then
    echo "kept $MESH_WORK" >&2
  else
    rm -rf "$MESH_WORK"
  fi
  exit $rc
}

mesh_ns() { echo "$MESH_NS-n$1"; }
# The namespace file of node I (0: the hub), for nsenter.
mesh_netns() {
  if [ "$1" = 0 ]; then echo "/run/netns/$MESH_HUB"; else echo "/run/netns/$MESH_NS-n$1"; fi
}
mesh_node_ip() { echo "198.18.$1.2"; }
# Runs a command in node I's namespace (mesh_in 0 is the hub).
mesh_in() {
  local i=$1
  shift
  nsenter --net="$(mesh_netns "$i")" "$@"
}
mesh_hub() { nsenter --net="/run/netns/$MESH_HUB" "$@"; }

# mesh_bg NODE NAME CMD...: CMD in the background in NODE's namespace (0: the hub), its
# output in $MESH_WORK/NAME.out; its pid in MESH_BG_PID. Stopped by the clean-up.
mesh_bg() {
  local i=$1 name=$2
  shift 2
  # Emptied here, before the fork: the background shell's own redirection happens later, and
  # a caller that waits for a line in this file (mesh_tcp_serve) could meanwhile find that line
  # from an earlier program of the same name.
  : >"$MESH_WORK/$name.out"
  # nsenter itself, not a function, goes into the background: $! is then its pid, which
  # becomes the program's.
  nsenter --net="$(mesh_netns "$i")" "$@" >"$MESH_WORK/$name.out" 2>&1 &
  MESH_BG_PID=$!
  MESH_BG_PIDS+=("$MESH_BG_PID")
}

# --- the devserver

MESH_DEVSERVER_STATE=
# mesh_devserver_start [FLAGS...]: coordinator and relay in the hub, with the state file
# $MESH_WORK/devserver/state.json; waits until the coordinator answers.
# shellcheck disable=SC2120 # the flags are optional
mesh_devserver_start() {
  MESH_DEVSERVER_STATE="$MESH_WORK/devserver/state.json"
  local starts
  starts=$(grep -c ' coordinator on ' "$MESH_WORK/devserver.log" 2>/dev/null)
  nsenter --net="$(mesh_netns 0)" "$MESH_DEVSERVER" --listen "$MESH_HUB_IP:$MESH_COORD_PORT" \
    --relay-listen "$MESH_HUB_IP:$MESH_RELAY_PORT" --auth-key "$MESH_AUTH_KEY" \
    --range "$MESH_RANGE" --state "$MESH_DEVSERVER_STATE" "$@" \
    >>"$MESH_WORK/devserver.out" 2>>"$MESH_WORK/devserver.log" &
  MESH_DEVSERVER_PID=$!
  # Up when this process has said so (not an older one still holding the ports) and its
  # coordinator answers.
  local end=$((SECONDS + 10))
  while [ $SECONDS -lt $end ]; do
    if [ "$(grep -c ' coordinator on ' "$MESH_WORK/devserver.log")" -gt "${starts:-0}" ] &&
      mesh_hub bash -c "exec 3<>/dev/tcp/$MESH_HUB_IP/$MESH_COORD_PORT" 2>/dev/null; then
      return 0
    fi
    kill -0 "$MESH_DEVSERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "devserver did not come up: $(tail -n 3 "$MESH_WORK/devserver.log")" >&2
  return 1
}

# mesh_devserver_stop [SIGNAL]: SIGTERM by default (KILL for a crash); waits for the exit.
mesh_devserver_stop() {
  local sig=${1:-TERM} pid=$MESH_DEVSERVER_PID
  [ -n "$pid" ] || return 0
  kill -"$sig" "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  MESH_DEVSERVER_PID=
}
mesh_devserver_kill() { mesh_devserver_stop KILL; }

# --- clients

mesh_config() { echo "$MESH_WORK/n$1/client.json"; }

# mesh_client_up I [FLAGS...]: `up` in adapter mode in node I as hostname nI; waits up to 30 s
# for its "up" line. The agent's log is $MESH_WORK/nI.log, the engine's $MESH_WORK/nI.out.
mesh_client_up() {
  local i=$1
  shift
  nsenter --net="$(mesh_netns "$i")" "$MESH_CLIENT" up --server "http://$MESH_HUB_IP:$MESH_COORD_PORT" \
    --auth-key "$MESH_AUTH_KEY" --hostname "n$i" --config "$(mesh_config "$i")" "$@" \
    >>"$MESH_WORK/n$i.out" 2>>"$MESH_WORK/n$i.log" &
  MESH_CLIENT_PID[$i]=$!
  local end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ]; do
    [ -n "$(mesh_client_addr "$i")" ] && return 0
    kill -0 "${MESH_CLIENT_PID[$i]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "client n$i did not come up: $(tail -n 3 "$MESH_WORK/n$i.log")" >&2
  return 1
}

# mesh_client_down I: `down`, then waits up to 10 s for the process to end (KILL after that).
# Returns the client's exit code.
mesh_client_down() {
  local i=$1 pid=${MESH_CLIENT_PID[$1]:-}
  [ -n "$pid" ] || return 0
  mesh_in "$i" "$MESH_CLIENT" down --config "$(mesh_config "$i")" >/dev/null 2>&1
  local end=$((SECONDS + 10))
  while [ $SECONDS -lt $end ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  local rc=$?
  unset "MESH_CLIENT_PID[$i]"
  return $rc
}

# mesh_client_kill I: kill -9, as a crash.
mesh_client_kill() {
  local i=$1 pid=${MESH_CLIENT_PID[$1]:-}
  [ -n "$pid" ] || return 0
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset "MESH_CLIENT_PID[$i]"
}

mesh_client_pid() { echo "${MESH_CLIENT_PID[$1]:-}"; }
mesh_client_alive() { [ -n "${MESH_CLIENT_PID[$1]:-}" ] && kill -0 "${MESH_CLIENT_PID[$1]}" 2>/dev/null; }
mesh_client_log() { echo "$MESH_WORK/n$1.log"; }

# The mesh address from the client's latest "up" line; empty before it.
mesh_client_addr() {
  sed -En 's/^quorvane: [0-9/]{10} [0-9:]{8} up (10\.[0-9.]+) in .*/\1/p' \
    "$MESH_WORK/n$1.log" 2>/dev/null | tail -n 1
}

# `status` of node I's client.
mesh_status() { mesh_in "$1" "$MESH_CLIENT" status --config "$(mesh_config "$1")" 2>&1; }

# The JSON status record of node I's client, as its control endpoint serves it (asked with the
# secret from its control file, never through a proxy).
mesh_status_json() {
  mesh_in "$1" python3 - "$MESH_WORK/n$1/control.json" <<'EOF'
import json, sys, urllib.request
ctl = json.load(open(sys.argv[1]))
req = urllib.request.Request(ctl["url"] + "/status",
                             headers={"Authorization": "Bearer " + ctl["secret"]})
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
sys.stdout.write(opener.open(req, timeout=3).read().decode())
EOF
}

# The path ("direct" or "relay") on which node I's status shows node J's client; empty when it
# shows no such peer.
mesh_path() {
  mesh_status "$1" | awk -v h="n$2" '$1 == "peer" && $2 == h { print $4; exit }'
}

# mesh_ping I J: one ping from node I to node J's mesh address, answered within 2 s.
mesh_ping() { mesh_in "$1" ping -n -q -c 1 -W 2 "$(mesh_client_addr "$2")" >/dev/null 2>&1; }

# mesh_wait_path I J PATH [SECONDS]: waits (default 30 s) until node I shows node J on PATH
# ("direct", "relay", or "any" for either).
mesh_wait_path() {
  local i=$1 j=$2 want=$3 limit=${4:-30}
  local end=$((SECONDS + limit)) p
  while [ $SECONDS -lt $end ]; do
    p=$(mesh_path "$i" "$j")
    if [ -n "$p" ] && { [ "$want" = any ] || [ "$p" = "$want" ]; }; then return 0; fi
    sleep 0.2
  done
  return 1
}

# mesh_wait_pair I J [PATH] [SECONDS]: both see each other (on PATH, default any).
mesh_wait_pair() {
  local i=$1 j=$2 want=${3:-any} limit=${4:-30}
  mesh_wait_path "$i" "$j" "$want" "$limit" && mesh_wait_path "$j" "$i" "$want" "$limit"
}

# --- faults in the hub

# mesh_cut_direct [I J]: drops what the hub forwards between nodes I and J (both ways), or
# between any two nodes without arguments. Traffic between a node and the hub (coordinator,
# relay) is left alone.
mesh_cut_direct() {
  if [ $# = 0 ]; then
    mesh_hub nft add rule ip qvmesh cuts drop comment '"cut-all"'
  else
    local a b
    a=$(mesh_node_ip "$1")
    b=$(mesh_node_ip "$2")
    mesh_hub nft add rule ip qvmesh cuts ip saddr "$a" ip daddr "$b" drop comment "\"cut-$1-$2\""
    mesh_hub nft add rule ip qvmesh cuts ip saddr "$b" ip daddr "$a" drop comment "\"cut-$1-$2\""
  fi
}

# mesh_restore_direct [I J]: undoes mesh_cut_direct with the same arguments; without any,
# removes every cut.
mesh_restore_direct() {
  if [ $# = 0 ]; then
    mesh_hub nft flush chain ip qvmesh cuts
    return
  fi
  local h
  for h in $(mesh_hub nft -a list chain ip qvmesh cuts |
    sed -n "s/.*comment \"cut-$1-$2\" # handle \([0-9]*\)$/\1/p"); do
    mesh_hub nft delete rule ip qvmesh cuts handle "$h"
  done
}

# Packets the hub has forwarded between nodes (the direct paths) so far.
mesh_forwarded() {
  mesh_hub nft list chain ip qvmesh forward | sed -n 's/^[[:space:]]*counter packets \([0-9]*\) .*/\1/p'
}

# mesh_loss P: drops P percent of the packets that enter the hub from any node, at random
# (0 removes the loss). Both the relayed and the direct path cross it once per direction.
# While it is on, the nodes' links segment in software: a run a client sends as one segmented
# send would otherwise cross the veth, and the rule, as one packet, and be lost or kept whole,
# where a real network loses its datagrams one by one.
mesh_loss() {
  local p=$1 state=off i
  [ "$p" = 0 ] && state=on
  command -v ethtool >/dev/null || mesh_die "missing tool ethtool"
  for i in $(seq 1 "$MESH_NODES"); do
    mesh_in "$i" ethtool -K eth0 tx-udp-segmentation "$state" ||
      mesh_die "cannot switch segmentation $state on node $i's link"
  done
  mesh_hub nft flush chain ip qvmesh loss
  [ "$p" = 0 ] && return 0
  mesh_hub nft add rule ip qvmesh loss iifname != lo numgen random mod 100 "<" "$p" counter drop
}

# --- traffic through the tunnel

# mesh_stream_start NAME FROM TO [RATE] [PORT]: a stream of numbered UDP packets (udp_stream.py)
# from node FROM's client to node TO's mesh address, RATE a second (default 100), until
# mesh_stream_stop NAME. Fails when the receiver does not listen within 10 s.
mesh_stream_start() {
  local name=$1 from=$2 to=$3 rate=${4:-100} port=${5:-5001} dst
  dst=$(mesh_client_addr "$to")
  [ -n "$dst" ] || { echo "mesh_stream_start: node $to has no mesh address" >&2; return 1; }
  mesh_bg "$to" "$name-recv" python3 "$MESH_LIB_DIR/udp_stream.py" recv "$dst" "$port" \
    "$MESH_WORK/$name.json"
  MESH_STREAM_RECV[$name]=$MESH_BG_PID
  local end=$((SECONDS + 10))
  until grep -q '^listening' "$MESH_WORK/$name-recv.out" 2>/dev/null; do
    if [ $SECONDS -ge $end ]; then
      echo "mesh_stream_start: receiver $name not listening" >&2
      return 1
    fi
    sleep 0.1
  done
  mesh_bg "$from" "$name-send" python3 "$MESH_LIB_DIR/udp_stream.py" send "$dst" "$port" \
    "$rate" 0
  MESH_STREAM_SEND[$name]=$MESH_BG_PID
}

# mesh_stream_stop NAME: stops the sender, gives the last packets a moment, stops the receiver;
# its report, completed with the sender's count, is then $MESH_WORK/NAME.json (see
# udp_stream.py). Fails when either end gave no account.
mesh_stream_stop() {
  local name=$1
  kill -TERM "${MESH_STREAM_SEND[$name]}" 2>/dev/null
  wait "${MESH_STREAM_SEND[$name]}" 2>/dev/null
  sleep 0.5
  kill -TERM "${MESH_STREAM_RECV[$name]}" 2>/dev/null
  wait "${MESH_STREAM_RECV[$name]}" 2>/dev/null
  local sent
  sent=$(sed -n 's/^sent \([0-9]*\)$/\1/p' "$MESH_WORK/$name-send.out")
  [ -n "$sent" ] && [ -s "$MESH_WORK/$name.json" ] &&
    python3 "$MESH_LIB_DIR/udp_stream.py" close "$MESH_WORK/$name.json" "$sent"
}

# mesh_stream QUERY NAME ARGS...: udp_stream.py's around, window or stall on NAME's report.
mesh_stream() {
  local q=$1 name=$2
  shift 2
  python3 "$MESH_LIB_DIR/udp_stream.py" "$q" "$MESH_WORK/$name.json" "$@"
}

# mesh_tcp_serve NODE [PORT]: tcp_check.py's echo server on node NODE's mesh address.
mesh_tcp_serve() {
  local i=$1 port=${2:-5002}
  mesh_bg "$i" "tcp-serve-$i" python3 "$MESH_LIB_DIR/tcp_check.py" serve "$(mesh_client_addr "$i")" \
    "$port"
  local end=$((SECONDS + 10))
  until grep -q '^listening' "$MESH_WORK/tcp-serve-$i.out" 2>/dev/null; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

# mesh_tcp_send FROM TO BYTES [PORT]: a transfer with checked bytes from node FROM to the echo
# server on node TO; succeeds only when every byte came back intact.
mesh_tcp_send() {
  local from=$1 to=$2 bytes=$3 port=${4:-5002}
  mesh_in "$from" python3 "$MESH_LIB_DIR/tcp_check.py" send "$(mesh_client_addr "$to")" "$port" \
    "$bytes"
}

# mesh_field NAME TEXT: the value of NAME=... in one of udp_stream.py's answers.
mesh_field() { sed -n "s/.*\b$1=\([0-9.a-z]*\).*/\1/p" <<<"$2"; }
# mesh_at_most A B: whether the number A (which may be inf) is at most B.
mesh_at_most() { python3 -c "import sys; sys.exit(not float('$1') <= float('$2'))"; }
# Seconds since a time from mesh_now, with a tenth.
mesh_since() { python3 -c "import time; print(f'{time.time() - $1:.1f}')"; }

# Now as Unix seconds with a fraction, the time udp_stream.py's reports use.
mesh_now() { date +%s.%N; }
