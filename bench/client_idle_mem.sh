#!/usr/bin/env bash
# Idle memory of `quorvane-client up` in adapter mode against a wireguard-go process, started
# together in a network namespace of this script's own (loopback only): a devserver, one client
# joined to it, and wireguard-go configured with a key and a listening port; no peers talk, no
# traffic flows. Prints VmRSS, RssAnon and RssFile of both, and the client's largest mappings
# by resident size, 5 s after start and again 60 s later (QV_IDLE_SECOND seconds, when set).
# Needs root; fails loudly without.
#
#   bench/client_idle_mem.sh <quorvane-client> <quorvane-devserver>
set -euo pipefail

CLIENT=$(realpath "${1:?usage: client_idle_mem.sh CLIENT DEVSERVER}")
DEVSERVER=$(realpath "${2:?usage: client_idle_mem.sh CLIENT DEVSERVER}")
# wireguard-go's control socket is named after its interface in /var/run/wireguard, which
# every network namespace shares: the name must be this script's own.
WG_TUN=idlemem-wg0

if [ "$(id -u)" != 0 ]; then
  echo "FAIL: client_idle_mem needs root for its network namespace and tunnels" >&2
  exit 1
fi
if [ -z "${QV_IDLE_IN_NETNS:-}" ]; then
  exec unshare --net env QV_IDLE_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "/var/run/wireguard/$WG_TUN.sock"
  rm -rf "$work"
}
trap cleanup EXIT

# mem <label> <pid>: the process's resident figures and its ten largest mappings.
mem() {
  local label=$1 pid=$2
  awk -v l="$label" '/^(VmRSS|RssAnon|RssFile):/ {printf "%s %s %s kB\n", l, $1, $2}' \
    "/proc/$pid/status"
  awk -v l="$label" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anon]"; sub(".*/", "", name) }
    /^Rss:/ { rss[name] += $2 }
    END { for (n in rss) if (rss[n] > 0) printf "%s   %6d kB %s\n", l, rss[n], n }' \
    "/proc/$pid/smaps" | sort -k2 -n -r | head -n 10
}

"$DEVSERVER" --listen 127.0.0.1:18080 --relay-listen 127.0.0.1:17000 --auth-key idle-key \
  --range 10.78.0.0/24 2>"$work/devserver.log" &
pids+=($!)
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/18080) 2>/dev/null && break
  sleep 0.05
done

"$CLIENT" up --server http://127.0.0.1:18080 --auth-key idle-key --hostname idle \
  --config "$work/client.json" >"$work/client.out" 2>"$work/client.log" &
client=$!
pids+=("$client")

rm -f "/var/run/wireguard/$WG_TUN.sock"
env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL=error \
  wireguard-go -f "$WG_TUN" >"$work/wg.log" 2>&1 &
wg_pid=$!
pids+=("$wg_pid")
for _ in $(seq 1 100); do
  [ -S "/var/run/wireguard/$WG_TUN.sock" ] && break
  sleep 0.05
done
(umask 077 && wg genkey >"$work/wg.key")
wg set "$WG_TUN" private-key "$work/wg.key" listen-port 51820
ip addr add 10.79.0.1/24 dev "$WG_TUN"
ip link set "$WG_TUN" up

sleep 5
for p in "$client" "$wg_pid"; do
  kill -0 "$p" 2>/dev/null || { echo "FAIL: a process exited:" >&2; tail -n 5 "$work"/*.log >&2; exit 1; }
done
grep -q . "$work/client.json" || { echo "FAIL: the client did not join" >&2; exit 1; }
echo "== 5 s after start"
mem client "$client"
mem wireguard-go "$wg_pid"
sleep "${QV_IDLE_SECOND:-60}"
echo "== $((5 + ${QV_IDLE_SECOND:-60})) s after start"
mem client "$client"
mem wireguard-go "$wg_pid"
