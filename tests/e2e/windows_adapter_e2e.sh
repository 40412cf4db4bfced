#!/usr/bin/env bash
# The Windows client in its default adapter mode, end to end under Wine, against a native Linux
# client in adapter mode. Two network namespaces of this test's own, joined by a veth pair:
#
#   A  198.18.0.1  the devserver (coordinator and relay) and `quorvane-client up` on Linux
#   B  198.18.0.2  `quorvane-client.exe up` under Wine, with its own Wine prefix and server,
#                  whose system folder holds our wintun.dll and netsh.exe stand-ins; the
#                  wintun.dll stand-in bridges the adapter to quorvane-tun-bridge's kernel TUN
#
# The netsh.exe stand-in records its arguments and passes the address and route it was asked
# for on to the bridge, which applies them to its TUN, so namespace B's kernel is the Windows
# machine's network stack. Then ping and a TCP transfer with checked bytes cross the mesh both ways, and after
# `down` the wintun.dll stand-in's record shows no adapter or session left open. Needs root
# and Wine; fails loudly without either.
#
#   windows_adapter_e2e.sh <windows bin dir> <linux bin dir> <tun bridge> <wintun.dll stand-in>
#                          <netsh.exe stand-in> <wine prefix>
set -uo pipefail

usage="usage: windows_adapter_e2e.sh WINDOWS_BIN LINUX_BIN TUN_BRIDGE WINTUN_DLL NETSH_EXE PREFIX"
WIN=${1:?$usage}
LIN=${2:?$usage}
BRIDGE=${3:?$usage}
WINTUN=${4:?$usage}
NETSH=${5:?$usage}
PREFIX=${6:?$usage}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
TCP_CHECK=$(dirname "$0")/tcp_check.py

if [ "$(id -u)" != 0 ]; then
  echo "FAIL: windows_adapter_e2e needs root to create its network namespaces" >&2
  exit 1
fi
for f in "$WIN/quorvane-client.exe" "$LIN/quorvane-devserver" "$LIN/quorvane-client" "$BRIDGE" \
  "$WINE" "$WINESERVER"; do
  [ -x "$f" ] || { echo "FAIL: windows_adapter_e2e needs $f (build the linux preset too)" >&2; exit 1; }
done
for f in "$WINTUN" "$NETSH"; do
  [ -f "$f" ] || { echo "FAIL: windows_adapter_e2e needs $f" >&2; exit 1; }
done
# netsh.exe in the system folder is Wine's own unless told to take the file that is there.
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;netsh.exe=n"

# The prefix is made (or brought up to date) out here, where its first start has the network it
# expects; then its server stops, since a server left running would create our sockets in the
# wrong namespace. The stand-ins go into the prefix's system folder, the only place the client
# takes netsh.exe from and one of the two it takes wintun.dll from.
"$WINE" wineboot --init >/dev/null 2>&1
"$WINESERVER" -k >/dev/null 2>&1
system32=$PREFIX/drive_c/windows/system32
cp "$WINTUN" "$system32/wintun.dll" && cp "$NETSH" "$system32/netsh.exe" ||
  { echo "FAIL: cannot put the stand-ins into $system32" >&2; exit 1; }

NS_A=qvwa$$
NS_B=qvwb$$
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  "$WINESERVER" -k >/dev/null 2>&1
  # Whatever else still runs in the namespaces would keep them, and ctest's output pipe, alive.
  for ns in "$NS_A" "$NS_B"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
  done
  wait 2>/dev/null
  ip netns del "$NS_A" 2>/dev/null
  ip netns del "$NS_B" 2>/dev/null
  rm -f "$system32/wintun.dll" "$system32/netsh.exe"
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=check_lib.sh
source "$(dirname "$0")/check_lib.sh"
finish() {
  if [ "$failed" != 0 ]; then
    for f in "$work"/*.log "$work"/*.out "$work"/*.jsonl "$work"/*.txt; do
      [ -f "$f" ] || continue
      echo "--- $f"
      cat "$f"
    done
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

# nsenter, not `ip netns exec`: it runs the command in place of itself, so the pids kept for the
# clean-up are the programs' own.
in_a() { nsenter --net="/run/netns/$NS_A" "$@"; }
in_b() { nsenter --net="/run/netns/$NS_B" "$@"; }
ip netns add "$NS_A" && ip netns add "$NS_B" || { bad "make the namespaces"; finish; }
ip -n "$NS_A" link set lo up
ip -n "$NS_B" link set lo up
ip link add veth0 netns "$NS_A" type veth peer name veth0 netns "$NS_B"
ip -n "$NS_A" addr add 198.18.0.1/24 dev veth0
ip -n "$NS_B" addr add 198.18.0.2/24 dev veth0
ip -n "$NS_A" link set veth0 up
ip -n "$NS_B" link set veth0 up

winpath() { echo "Z:${1//\//\\}"; }
wincli() { in_b "$WINE" "$WIN/quorvane-client.exe" "$@" | tr -d '\r'; }

in_a "$LIN/quorvane-devserver" --listen 198.18.0.1:18190 --relay-listen 198.18.0.1:17110 \
  --auth-key adapter-key --range 10.79.0.0/24 2>"$work/devserver.log" &
pids+=($!)
wait_for 10 in_a bash -c "exec 3<>/dev/tcp/198.18.0.1/18190" || { bad "devserver listens"; finish; }

# The kernel side of the Windows adapter: a TUN named as the adapter, given the address and
# route the Windows client asks netsh for as they come.
in_b "$BRIDGE" --listen 127.0.0.1:17210 --control 127.0.0.1:17211 --name QuorVane --mtu 1280 \
  >"$work/bridge.out" 2>"$work/bridge.log" &
pids+=($!)
wait_for 10 grep -q "^listening on " "$work/bridge.out" || { bad "tun bridge listens"; finish; }

# Wine's server and services start inside B, with no standard handles to keep (see
# windows_e2e.sh).
in_b "$WINE" cmd /c exit </dev/null >/dev/null 2>&1

mkdir -p "$work/w" "$work/l"
wcfg=$(winpath "$work/w/client.json")
in_b env QV_WINTUN_BRIDGE=127.0.0.1:17210 QV_WINTUN_RECORD="$(winpath "$work/wintun.txt")" \
  QV_NETSH_RECORD="$(winpath "$work/netsh.jsonl")" QV_NETSH_BRIDGE=127.0.0.1:17211 \
  "$WINE" "$WIN/quorvane-client.exe" up --server http://198.18.0.1:18190 --auth-key adapter-key \
  --hostname windows --config "$wcfg" >"$work/w.out" 2>"$work/w.log" &
pid_w=$!
pids+=("$pid_w")
in_a "$LIN/quorvane-client" up --server http://198.18.0.1:18190 --auth-key adapter-key \
  --hostname linux --config "$work/l/client.json" >"$work/l.out" 2>"$work/l.log" &
pids+=($!)

up_re='^quorvane: [0-9/]{10} [0-9:]{8} up (10\.79\.0\.[0-9]+) in 10\.79\.0\.0/24, relay 198\.18\.0\.1:17110.?$'
check "Windows client is up in adapter mode" wait_for 60 grep -Eq "$up_re" "$work/w.log"
check "Linux client is up in adapter mode" wait_for 30 grep -Eq "$up_re" "$work/l.log"
win_ip=$(tr -d '\r' <"$work/w.log" | sed -En "s|$up_re|\1|p" | head -n 1)
lin_ip=$(sed -En "s|$up_re|\1|p" "$work/l.log" | head -n 1)
[ -n "$win_ip" ] && [ -n "$lin_ip" ] || { bad "both mesh addresses known"; finish; }

# The adapter as the stand-in saw it, and netsh as the child received its arguments.
check "the adapter was created and its session started bridged" grep -q \
  "^start bridged open_adapters=1 open_sessions=1 misuse=0" "$work/wintun.txt"
want_netsh=$(printf '%s\n' \
  "[\"interface\",\"ipv4\",\"set\",\"address\",\"name=QuorVane\",\"source=static\",\"address=$win_ip\",\"mask=255.255.255.255\",\"gateway=none\"]" \
  '["interface","ipv4","add","route","prefix=10.79.0.0/24","interface=QuorVane","metric=1","store=active"]')
check "netsh ran twice with the exact arguments" [ "$(cat "$work/netsh.jsonl")" = "$want_netsh" ]

# The netsh stand-in passed what it was asked for on to the bridge, which applied it to its TUN.
check "the bridge applied the address netsh was asked for" \
  wait_for 10 grep -qx "applied address $win_ip/32" "$work/bridge.out"
check "the bridge applied the route netsh was asked for" \
  wait_for 10 grep -qx "applied route 10.79.0.0/24" "$work/bridge.out"

# Ping both ways: from A to the Windows client's mesh address, and from the Windows side to
# the Linux client's.
check "ping from Linux to the Windows client" wait_for 60 in_a ping -n -c 1 -W 1 "$win_ip"
check "ping from the Windows client to Linux" wait_for 30 in_b ping -n -c 1 -W 1 "$lin_ip"

# A TCP transfer with checked bytes each way, served on either side's mesh address.
in_b python3 "$TCP_CHECK" serve "$win_ip" 18300 >"$work/serve_b.out" 2>&1 &
pids+=($!)
in_a python3 "$TCP_CHECK" serve "$lin_ip" 18300 >"$work/serve_a.out" 2>&1 &
pids+=($!)
wait_for 10 grep -q listening "$work/serve_b.out"
wait_for 10 grep -q listening "$work/serve_a.out"
check "TCP from Linux to the Windows client, bytes checked" \
  in_a python3 "$TCP_CHECK" send "$win_ip" 18300 4000000
check "TCP from the Windows client to Linux, bytes checked" \
  in_b python3 "$TCP_CHECK" send "$lin_ip" 18300 4000000

# Both list each other; the Windows status is read under Wine.
peer_line() { grep -Eq "^peer $2  10\.79\.0\.[0-9]+  (direct|relay)( |$)" <<<"$1"; }
check "Windows status lists the Linux client" peer_line "$(wincli status --config "$wcfg" 2>&1)" linux
check "Linux status lists the Windows client" \
  peer_line "$(in_a "$LIN/quorvane-client" status --config "$work/l/client.json" 2>&1)" windows

# down under Wine: exit 0, the client exits 0, and the adapter and its session are gone.
out=$(wincli down --config "$wcfg")
code=$?
check "down under Wine prints stopping" bash -c '[[ "$1" =~ ^stopping.?$ ]]' _ "$out"
check "down under Wine exits 0" [ "$code" = 0 ]
check "Windows client exits within 30 s" wait_for 30 bash -c '! kill -0 "$1"' _ "$pid_w"
kill -9 "$pid_w" 2>/dev/null
wait "$pid_w"
code=$?
check "Windows client exits 0" [ "$code" = 0 ]
check "its control file is gone" [ ! -e "$work/w/control.json" ]
check "session ended, then adapter closed, nothing left open" bash -c \
  '[ "$(tail -n 2 "$1" | cut -d" " -f1)" = "$(printf "end\nclose")" ] &&
   tail -n 1 "$1" | grep -q "open_adapters=0 open_sessions=0 misuse=0$"' _ "$work/wintun.txt"

finish
