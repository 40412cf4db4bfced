#!/usr/bin/env bash
# The Windows client itself, end to end under Wine, in a mesh with a native Linux client: a
# native devserver, `quorvane-demo` on Linux pinging every peer, `quorvane-client.exe up
# --netstack` and `quorvane-demo.exe` under Wine. Everything runs inside a network namespace of
# this test's own that has nothing but loopback, so no probe leaves it. Wine creates sockets in
# its server process, so the test gives Wine a prefix of its own and starts that prefix's
# server inside the namespace. Needs root and Wine; fails loudly without either.
#
#   windows_e2e.sh <windows bin dir> <linux bin dir> <wine prefix>
set -uo pipefail

WIN=${1:?usage: windows_e2e.sh WINDOWS_BIN LINUX_BIN WINEPREFIX}
LIN=${2:?usage: windows_e2e.sh WINDOWS_BIN LINUX_BIN WINEPREFIX}
PREFIX=${3:?usage: windows_e2e.sh WINDOWS_BIN LINUX_BIN WINEPREFIX}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

if [ "$(id -u)" != 0 ]; then
  echo "FAIL: windows_e2e needs root to create its network namespace" >&2
  exit 1
fi
for f in "$WIN/quorvane-client.exe" "$WIN/quorvane-demo.exe" "$LIN/quorvane-devserver" \
  "$LIN/quorvane-demo" "$LIN/quorvane-client" "$WINE" "$WINESERVER"; do
  [ -x "$f" ] || { echo "FAIL: windows_e2e needs $f (build the linux preset too)" >&2; exit 1; }
done
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${QV_E2E_IN_NETNS:-}" ]; then
  # The prefix is made (or brought up to date) out here, where its first start has the network
  # it expects; then its server is stopped, since a server left running outside would create
  # our sockets out there. The first Wine process inside starts the prefix's server anew.
  "$WINE" wineboot --init >/dev/null 2>&1
  "$WINESERVER" -k >/dev/null 2>&1
  exec unshare --net env QV_E2E_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  "$WINESERVER" -k >/dev/null 2>&1
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=check_lib.sh
source "$(dirname "$0")/check_lib.sh"
finish() {
  if [ "$failed" != 0 ]; then
    for f in "$work"/*.log "$work"/*.out; do
      echo "--- $f"
      cat "$f"
    done
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

# Windows paths of this test's folders, through Wine's drive for the Unix root.
winpath() { echo "Z:${1//\//\\}"; }
# A command of the Windows client in the foreground, its line ends as Unix ones.
wincli() { "$WINE" "$WIN/quorvane-client.exe" "$@" | tr -d '\r'; }

# Wine's server and its service processes start with the first Wine program inside and keep the
# standard handles they inherit: started here with none, they cannot hold open the pipe of a
# command whose output the test reads, which would block the test for good.
"$WINE" cmd /c exit </dev/null >/dev/null 2>&1

"$LIN/quorvane-devserver" --listen 127.0.0.1:18180 --relay-listen 127.0.0.1:17100 \
  --auth-key win-key --range 10.78.0.0/24 2>"$work/devserver.log" &
pids+=($!)
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/18180" || { bad "devserver listens"; finish; }

mkdir -p "$work/w" "$work/g" "$work/l" "$work/c"
wcfg=$(winpath "$work/w/client.json")
# A name outside the ANSI code page: it must reach the coordinator as typed.
"$WINE" "$WIN/quorvane-client.exe" up --netstack --server http://127.0.0.1:18180 \
  --auth-key win-key --hostname "wïn-ałpha" --config "$wcfg" >"$work/w.out" 2>"$work/w.log" &
pid_w=$!
pids+=($pid_w)
"$WINE" "$WIN/quorvane-demo.exe" --server http://127.0.0.1:18180 --auth-key win-key \
  --hostname gamma --config "$(winpath "$work/g/client.json")" >"$work/g.out" 2>"$work/g.log" &
pids+=($!)
"$LIN/quorvane-demo" --server http://127.0.0.1:18180 --auth-key win-key --hostname linux \
  --config "$work/l/client.json" >"$work/l.out" 2>"$work/l.log" &
pids+=($!)

# Each side lists the other, the Windows status read under Wine.
peer_line() {  # peer_line <status text> <hostname> <path>
  grep -Eq "^peer $2  10\.78\.0\.[0-9]+  $3( |$)" <<<"$1"
}
win_sees_linux() { peer_line "$(wincli status --config "$wcfg" 2>&1)" linux direct; }
linux_sees_win() {
  peer_line "$("$LIN/quorvane-client" status --config "$work/l/client.json" 2>&1)" "wïn-ałpha" direct
}
check "Windows status lists the Linux client, direct" wait_for 60 win_sees_linux
check "Linux status lists the Windows client by its name, direct" wait_for 30 linux_sees_win

# Traffic both ways through the Windows client: the Linux demo's pings to it are answered by its
# userspace stack, first over the relay, then directly. The Windows demo's pings reach Linux.
answered() { grep -Eq "^ping $1 \(10\.78\.0\.[0-9]+\) over $2: seq [0-9]+ time " "$work/$3"; }
check "Linux pings the Windows client over the relay" wait_for 30 answered "wïn-ałpha" relay l.out
check "Linux pings the Windows client directly" wait_for 30 answered "wïn-ałpha" direct l.out
check "Windows demo pings Linux directly" wait_for 30 answered linux direct g.out
check "Windows demo pings the Windows client directly" wait_for 30 answered "wïn-ałpha" direct g.out

check "Windows client logged its up line" grep -Eq \
  '^quorvane: [0-9/]{10} [0-9:]{8} up 10\.78\.0\.[0-9]+ in 10\.78\.0\.0/24, relay 127\.0\.0\.1:17100.?$' \
  "$work/w.log"
check "nothing but our own lines on the Windows client's standard error" bash -c \
  '! grep -qv "^quorvane: " "$1"' _ "$work/w.log"

# A second up on the same state folder is refused.
out=$(wincli up --netstack --config "$wcfg" 2>&1 | tr -d '\r')
code=$?
check "second up under Wine exits 1" [ "$code" = 1 ]
check "second up says already running" bash -c \
  '[[ "$1" =~ ^already\ running\ \(http://127\.0\.0\.1:[0-9]+\).?$ ]]' _ "$out"

# down under Wine stops it: "stopping", exit 0, the agent exits 0 and its control file goes.
out=$(wincli down --config "$wcfg")
code=$?
check "down under Wine prints stopping" bash -c '[[ "$1" =~ ^stopping.?$ ]]' _ "$out"
check "down under Wine exits 0" [ "$code" = 0 ]
wait "$pid_w"
code=$?
check "Windows client exits 0" [ "$code" = 0 ]
check "Windows client logged stopped" grep -Eq '^quorvane: .* stopped.?$' "$work/w.log"
check "its control file is gone" [ ! -e "$work/w/control.json" ]

# Ctrl+C while the coordinator cannot be reached ends the Windows client with "context canceled"
# and exit code 1.
"$WINE" "$WIN/quorvane-client.exe" up --netstack --server http://127.0.0.1:1 --auth-key k \
  --config "$(winpath "$work/c/client.json")" 2>"$work/c.log" &
pid_c=$!
pids+=($pid_c)
check "unreachable coordinator: waiting for server" wait_for 30 grep -q "waiting for server: " "$work/c.log"
kill -INT "$pid_c"
wait "$pid_c"
code=$?
check "Ctrl+C: exit 1" [ "$code" = 1 ]
check "Ctrl+C: context canceled" bash -c '[[ "$(tail -n 1 "$1")" =~ ^context\ canceled.?$ ]]' _ "$work/c.log"

finish
