#!/usr/bin/env bash
# quorvane-client.exe as the Windows service "QuorVane" under Wine's service manager, driven
# through the service API (service_probe), in a mesh with a native Linux client. Two network
# namespaces of this test's own, joined by a veth pair:
#
#   A  198.18.0.1  the devserver and `quorvane-client up` on Linux in adapter mode
#   B  198.18.0.2  Wine with its own prefix and server; the wintun.dll and netsh.exe stand-ins
#                  in its system folder, bridged to quorvane-tun-bridge's kernel TUN
#
# The node registers once from a console (`up` with the key, `status`, `down`), as the install
# script does; the service then runs `up` with no key. For the userspace stack and for adapter
# mode: the service goes START_PENDING, then RUNNING only once `status` answers; `status` lists
# the Linux peer; pings cross the mesh; STOP ends it with the clean-up (control file gone, the
# stand-in adapter closed) and STOPPED with no error. A start that the coordinator refuses
# (bad auth key) ends STOPPED, with the error in the log file and the event log, and no
# recovery exit code. The state changes are printed with their times. Needs root and Wine.
#
#   windows_service_e2e.sh <windows bin dir> <linux bin dir> <tun bridge> <wintun.dll stand-in>
#                          <netsh.exe stand-in> <service_probe.exe> <wine prefix>
#
# Then packaging/windows/install.cmd and uninstall.cmd run under Wine's cmd, in adapter mode:
# the service they make carries no key and runs; uninstall leaves no service, no program, no
# adapter, and the state, unless --purge.
set -uo pipefail

usage="usage: windows_service_e2e.sh WINDOWS_BIN LINUX_BIN TUN_BRIDGE WINTUN_DLL NETSH_EXE PROBE PREFIX"
WIN=${1:?$usage}
LIN=${2:?$usage}
BRIDGE=${3:?$usage}
WINTUN=${4:?$usage}
NETSH=${5:?$usage}
PROBE=${6:?$usage}
PREFIX=${7:?$usage}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

if [ "$(id -u)" != 0 ]; then
  echo "FAIL: windows_service_e2e needs root to create its network namespaces" >&2
  exit 1
fi
for f in "$WIN/quorvane-client.exe" "$LIN/quorvane-devserver" "$LIN/quorvane-client" "$BRIDGE" \
  "$WINE" "$WINESERVER"; do
  [ -x "$f" ] || { echo "FAIL: windows_service_e2e needs $f (build the linux preset too)" >&2; exit 1; }
done
for f in "$WINTUN" "$NETSH" "$PROBE"; do
  [ -f "$f" ] || { echo "FAIL: windows_service_e2e needs $f" >&2; exit 1; }
done
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;netsh.exe=n"

NS_A=qvsa$$
NS_B=qvsb$$
work=$(mktemp -d)
winpath() { echo "Z:${1//\//\\}"; }

# A service's environment is the system's, from the registry, not its starter's: the
# stand-ins' settings go there.
"$WINE" wineboot --init >/dev/null 2>&1
envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
for kv in QV_WINTUN_BRIDGE=127.0.0.1:17215 "QV_WINTUN_RECORD=$(winpath "$work/wintun.txt")" \
  "QV_NETSH_RECORD=$(winpath "$work/netsh.txt")" QV_NETSH_BRIDGE=127.0.0.1:17216; do
  "$WINE" reg add "$envkey" /v "${kv%%=*}" /d "${kv#*=}" /f >/dev/null 2>&1 ||
    { echo "FAIL: cannot set ${kv%%=*} in the prefix's system environment" >&2; exit 1; }
done
"$WINESERVER" -k >/dev/null 2>&1
system32=$PREFIX/drive_c/windows/system32
cp "$WINTUN" "$system32/wintun.dll" && cp "$NETSH" "$system32/netsh.exe" ||
  { echo "FAIL: cannot put the stand-ins into $system32" >&2; exit 1; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  "$WINESERVER" -k >/dev/null 2>&1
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
    for f in "$work"/*.log "$work"/*.out "$work"/*.txt "$work"/*/quorvane.log*; do
      [ -f "$f" ] || continue
      echo "--- $f"
      tr -d '\r' <"$f"
    done
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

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

wincli() { in_b "$WINE" "$WIN/quorvane-client.exe" "$@" | tr -d '\r'; }
probe() { in_b "$WINE" "$PROBE" "$@" | tr -d '\r'; }

in_a "$LIN/quorvane-devserver" --listen 198.18.0.1:18195 --relay-listen 198.18.0.1:17115 \
  --auth-key service-key --range 10.81.0.0/24 2>"$work/devserver.log" &
pids+=($!)
wait_for 10 in_a bash -c "exec 3<>/dev/tcp/198.18.0.1/18195" || { bad "devserver listens"; finish; }
in_b "$BRIDGE" --listen 127.0.0.1:17215 --control 127.0.0.1:17216 --name QuorVane --mtu 1280 \
  >"$work/bridge.out" 2>"$work/bridge.log" &
pids+=($!)
wait_for 10 grep -q "^listening on " "$work/bridge.out" || { bad "tun bridge listens"; finish; }

# Wine's server and service manager start with the first Wine program, whose debug channels
# the services inherit: the event log's, whose error reports Wine writes to standard error.
# Wine ends its service manager, and the services with it, when no other Wine program runs:
# the holder keeps one running.
in_b env WINEDEBUG=-all,err+eventlog "$WINE" "$PROBE" hold 100000 </dev/null >/dev/null \
  2>"$work/wine_session.txt" &
pids+=($!)
services_run() {
  local p
  for p in $(ip netns pids "$NS_B"); do
    grep -q 'services\.exe' "/proc/$p/cmdline" 2>/dev/null && return 0
  done
  return 1
}
wait_for 60 services_run || { bad "Wine's service manager runs"; finish; }

in_a "$LIN/quorvane-client" up --server http://198.18.0.1:18195 --auth-key service-key \
  --hostname linux --config "$work/l/client.json" >"$work/l.out" 2>"$work/l.log" &
pids+=($!)
up_re='^quorvane: [0-9/]{10} [0-9:]{8} up (10\.81\.0\.[0-9]+) in 10\.81\.0\.0/24, relay 198\.18\.0\.1:17115.?$'
check "Linux client is up in adapter mode" wait_for 30 grep -Eq "$up_re" "$work/l.log"
lin_ip=$(sed -En "s|$up_re|\1|p" "$work/l.log" | head -n 1)

# Registration from a console, as the install script does it: the key goes to `up` once and
# lands in the state file; the service's command line carries none.
mkdir -p "$work/w" "$work/r"
wcfg=$(winpath "$work/w/client.json")
in_b "$WINE" "$WIN/quorvane-client.exe" up --netstack --server http://198.18.0.1:18195 \
  --auth-key service-key --hostname windows --config "$wcfg" >"$work/register.out" \
  2>"$work/register.log" &
pid_r=$!
pids+=("$pid_r")
check "registration from the console answers status" wait_for 60 wincli status --config "$wcfg"
check "registration's down" wincli down --config "$wcfg"
check "registration's up ends" wait_for 30 bash -c '! kill -0 "$1"' _ "$pid_r"
win_ip=$(tr -d '\r' <"$work/register.log" | sed -En "s|$up_re|\1|p" | head -n 1)
[ -n "$win_ip" ] || { bad "the Windows node's mesh address is known"; finish; }

exe=$(winpath "$WIN/quorvane-client.exe")
win_sees_linux() {
  wincli status --config "$wcfg" 2>&1 | grep -Eq "^peer linux  10\.81\.0\.[0-9]+  (direct|relay)( |$)"
}
# run_service <label> <extra flags>: one service run, from start to STOP.
run_service() {
  local label=$1 flags=$2
  probe delete QuorVane >/dev/null 2>&1
  check "$label: service created" probe create QuorVane "\"$exe\" up$flags --config \"$wcfg\""
  probe start QuorVane 90 >"$work/$label-start.txt"
  local code=$?
  cat "$work/$label-start.txt"
  check "$label: start reaches RUNNING" [ "$code" = 0 ]
  check "$label: START_PENDING before RUNNING" bash -c \
    'grep -q " START_PENDING " "$1" && tail -n 1 "$1" | grep -q " RUNNING "' _ "$work/$label-start.txt"
  # RUNNING means the control endpoint serves: status answers at the first try.
  check "$label: status answers as soon as RUNNING" wincli status --config "$wcfg"
  check "$label: status from a console lists the Linux peer" wait_for 30 win_sees_linux
  check "$label: ping from Linux to the service" wait_for 60 in_a ping -n -c 1 -W 1 "$win_ip"
  if [ -z "$flags" ]; then
    check "$label: ping from the service's adapter to Linux" \
      wait_for 30 in_b ping -n -c 1 -W 1 "$lin_ip"
  fi
  probe stop QuorVane 60 >"$work/$label-stop.txt"
  code=$?
  cat "$work/$label-stop.txt"
  check "$label: STOP reaches STOPPED" [ "$code" = 0 ]
  check "$label: STOPPED with no error" grep -q "STOPPED win32=0 specific=0" "$work/$label-stop.txt"
  check "$label: control file gone" [ ! -e "$work/w/control.json" ]
  check "$label: the log file has the run" bash -c \
    'tr -d "\r" <"$1" | grep -Eq "^quorvane: .* up 10\.81\.0\.[0-9]+ in " &&
     tr -d "\r" <"$1" | grep -Eq "^quorvane: [0-9/]{10} [0-9:]{8} stopped$"' _ "$work/w/quorvane.log"
}

echo "=== userspace stack"
run_service netstack " --netstack"
check "netstack: no adapter was made" bash -c '! grep -q "^start" "$1" 2>/dev/null' _ "$work/wintun.txt"

echo "=== adapter mode"
run_service adapter ""
check "adapter: the adapter was created bridged" grep -q \
  "^start bridged open_adapters=1 open_sessions=1 misuse=0" "$work/wintun.txt"
check "adapter: session ended, then adapter closed, nothing left open" bash -c \
  '[ "$(tail -n 2 "$1" | cut -d" " -f1)" = "$(printf "end\nclose")" ] &&
   tail -n 1 "$1" | grep -q "open_adapters=0 open_sessions=0 misuse=0$"' _ "$work/wintun.txt"
check "adapter: the previous run's log was kept as quorvane.log.1" grep -q "stopped" \
  "$work/w/quorvane.log.1"

echo "=== refused"
# A state file with a key the coordinator refuses: the console start that writes it fails.
rcfg=$(winpath "$work/r/client.json")
wincli up --netstack --server http://198.18.0.1:18195 --auth-key wrong-key --config "$rcfg" \
  >/dev/null 2>&1
probe delete QuorVane >/dev/null 2>&1
check "refused: service created" probe create QuorVane "\"$exe\" up --netstack --config \"$rcfg\""
probe start QuorVane 60 >"$work/refused-start.txt"
cat "$work/refused-start.txt"
check "refused: the start ends STOPPED" bash -c 'tail -n 1 "$1" | grep -q " STOPPED "' _ \
  "$work/refused-start.txt"
probe query QuorVane >"$work/refused-query.txt"
check "refused: no recovery exit code (win32 0), the refusal's own code" \
  grep -q "^STOPPED win32=0 specific=2 " "$work/refused-query.txt"
refusal=$(tr -d '\r' <"$work/r/quorvane.log" | tail -n 1)
check "refused: the error is in the log file, as a log line" bash -c \
  '[[ "$1" =~ ^quorvane:\ [0-9/]{10}\ [0-9:]{8}\ .*auth ]]' _ "$refusal"
check "refused: and in the event log" wait_for 10 grep -q "eventlog.*auth" "$work/wine_session.txt"
# The stopped service stays: install.cmd replaces it.

echo "=== install.cmd and uninstall.cmd"
scripts=$(cd "$(dirname "$0")/../../packaging/windows" && pwd)
mkdir -p "$work/unpacked"
cp "$WIN/quorvane-client.exe" "$scripts/install.cmd" "$scripts/uninstall.cmd" "$work/unpacked/"
cdrive=$PREFIX/drive_c
wincmd() { in_b "$WINE" cmd /c "$@" 2>&1 | tr -d '\r'; }
wincmd "$(winpath "$work/unpacked/install.cmd")" --server http://198.18.0.1:18195 \
  --auth-key service-key --hostname scripted >"$work/install.out"

cat "$work/install.out"
check "install.cmd exits 0" grep -q "^install: QuorVane runs as a service" "$work/install.out"
check "install.cmd shows status" grep -Eq "^address: 10\.81\.0\.[0-9]+$" "$work/install.out"
probe config QuorVane >"$work/install-config.txt"
cat "$work/install-config.txt"
check "the service runs up with no key and the state file's path" grep -Fqx \
  'command "C:\Program Files\QuorVane\quorvane-client.exe" up --config "C:\ProgramData\QuorVane\client.json"' \
  "$work/install-config.txt"
check "no key on the service's command line" bash -c '! grep -q service-key "$1"' _ \
  "$work/install-config.txt"
check "the service starts automatically" grep -qx "start 2" "$work/install-config.txt"
check "the key is in the state file" grep -q '"authKey": "service-key"' \
  "$cdrive/ProgramData/QuorVane/client.json"
probe query QuorVane >"$work/install-query.txt"
check "the installed service runs" grep -q "^RUNNING " "$work/install-query.txt"
scripted_seen() {
  in_a "$LIN/quorvane-client" status --config "$work/l/client.json" 2>&1 |
    grep -Eq "^peer scripted  10\.81\.0\.[0-9]+  (direct|relay)( |$)"
}
check "Linux lists the installed service's node" wait_for 30 scripted_seen
check "the installed service made its adapter" bash -c \
  'tail -n 1 "$1" | grep -q "open_adapters=1 open_sessions=1"' _ "$work/wintun.txt"

wincmd "$(winpath "$work/unpacked/uninstall.cmd")" >"$work/uninstall.out"
cat "$work/uninstall.out"
check "uninstall.cmd says the state stays" grep -q "^uninstall: QuorVane is removed; its state stays" \
  "$work/uninstall.out"
probe exists QuorVane
check "no service left" [ $? = 1 ]
check "no program left" [ ! -e "$cdrive/Program Files/QuorVane" ]
check "the state stays" [ -f "$cdrive/ProgramData/QuorVane/client.json" ]
check "no control file left" [ ! -e "$cdrive/ProgramData/QuorVane/control.json" ]
check "no adapter left" bash -c \
  'tail -n 1 "$1" | grep -q "open_adapters=0 open_sessions=0 misuse=0$"' _ "$work/wintun.txt"
# A reinstall needs no key: the registration is in the state file.
wincmd "$(winpath "$work/unpacked/install.cmd")" >"$work/reinstall.out"
cat "$work/reinstall.out"
check "install.cmd again, without a key, runs the service" grep -q \
  "^install: QuorVane runs as a service" "$work/reinstall.out"
wincmd "$(winpath "$work/unpacked/uninstall.cmd")" --purge >"$work/purge.out"
cat "$work/purge.out"
check "uninstall.cmd --purge removes the state too" bash -c \
  '[ ! -e "$1/ProgramData/QuorVane" ] && [ ! -e "$1/Program Files/QuorVane" ]' _ "$cdrive"
probe exists QuorVane
check "no service left after --purge" [ $? = 1 ]

finish
