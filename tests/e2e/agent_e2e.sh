#!/usr/bin/env bash
# End to end with real processes: a devserver and two `quorvane-client up --netstack` on
# loopback, inside a network namespace of this test's own that has nothing but loopback, so no
# probe to a host address can leave it. Needs root for the namespace; fails loudly without.
#
#   agent_e2e.sh <quorvane-client> <quorvane-devserver>
set -uo pipefail

CLIENT=${1:?usage: agent_e2e.sh CLIENT DEVSERVER}
DEVSERVER=${2:?usage: agent_e2e.sh CLIENT DEVSERVER}

if [ "$(id -u)" != 0 ]; then
  echo "FAIL: agent_e2e needs root to create its network namespace" >&2
  exit 1
fi
if [ -z "${QV_E2E_IN_NETNS:-}" ]; then
  exec unshare --net env QV_E2E_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=check_lib.sh
source "$(dirname "$0")/check_lib.sh"
# The status code of one request to the control endpoint, sent with bash's own /dev/tcp.
http_code() {  # http_code METHOD URL
  local rest=${2#http://}
  local hostport=${rest%%/*} path=/${rest#*/}
  exec 3<>"/dev/tcp/${hostport%:*}/${hostport#*:}" || return 1
  printf '%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n' \
    "$1" "$path" "$hostport" >&3
  head -n 1 <&3 | awk '{print $2}'
  exec 3<&-
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit $?
}

"$DEVSERVER" --listen 127.0.0.1:18080 --relay-listen 127.0.0.1:17000 --auth-key e2e-key \
  --range 10.77.0.0/24 2>"$work/devserver.log" &
pids+=($!)
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/18080" || { bad "devserver listens"; finish; }

mkdir -p "$work/a" "$work/b" "$work/c"
"$CLIENT" up --netstack --server http://127.0.0.1:18080/ --auth-key e2e-key --hostname alpha \
  --config "$work/a/client.json" >"$work/a.out" 2>"$work/a.log" &
pid_a=$!
pids+=($pid_a)
"$CLIENT" up --netstack --server http://127.0.0.1:18080 --auth-key e2e-key --hostname beta \
  --config "$work/b/client.json" >"$work/b.out" 2>"$work/b.log" &
pid_b=$!
pids+=($pid_b)

# Both agents see each other, first through the relay, then directly over loopback.
direct_to() {  # direct_to <config> <peer hostname>
  "$CLIENT" status --config "$1" | grep -Eq "^peer $2  10\.77\.0\.[0-9]+  direct  127\.0\.0\.1:[0-9]+$"
}
check "alpha sees beta direct" wait_for 30 direct_to "$work/a/client.json" beta
check "beta sees alpha direct" wait_for 30 direct_to "$work/b/client.json" alpha

status_a=$("$CLIENT" status --config "$work/a/client.json")
echo "$status_a"
check "status lines" bash -c '
  s=$1
  [ "$(sed -n 1p <<<"$s")" = "address: $2" ] &&
  [ "$(sed -n 2p <<<"$s")" = "range: 10.77.0.0/24" ] &&
  [ "$(sed -n 3p <<<"$s")" = "relay: 127.0.0.1:17000" ] &&
  [[ "$(sed -n 4p <<<"$s")" =~ ^public:\ 127\.0\.0\.1:[0-9]+$ ]] &&
  [ "$(wc -l <<<"$s")" = 5 ]' _ "$status_a" \
  "$(sed -n 's/^  "address": "\(.*\)",\{0,1\}$/\1/p' "$work/a/client.json")"
check "path logged once" bash -c '[ "$(grep -c "beta (10.77.0.[0-9]*) path direct via 127.0.0.1:" "$1")" = 1 ]' _ "$work/a.log"
check "up line logged" grep -Eq '^quorvane: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} up 10\.77\.0\.[0-9]+ in 10\.77\.0\.0/24, relay 127\.0\.0\.1:17000$' "$work/a.log"
check "control file is owner-only" bash -c '[ "$(stat -c %a "$1")" = 600 ]' _ "$work/a/control.json"
check "state file has the registration" grep -q '"nodeId"' "$work/a/client.json"

# A second up on the same folder refuses and touches nothing.
out=$("$CLIENT" up --netstack --config "$work/a/client.json" 2>&1)
code=$?
check "second up exits 1" [ "$code" = 1 ]
check "second up says already running" bash -c '[[ "$1" =~ ^already\ running\ \(http://127\.0\.0\.1:[0-9]+\)$ ]]' _ "$out"

# The control endpoint wants the secret from the control file.
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/a/control.json")
code=$(http_code GET "$url/status")
check "status without the secret is 403" [ "$code" = 403 ]
code=$(http_code POST "$url/shutdown")
check "shutdown without the secret is 403" [ "$code" = 403 ]
check "agent still running after refused shutdown" kill -0 "$pid_a"

# down stops alpha: "stopping", then the agent logs "stopped", exits 0 and removes its file.
out=$("$CLIENT" down --config "$work/a/client.json")
code=$?
check "down prints stopping" [ "$out" = stopping ]
check "down exits 0" [ "$code" = 0 ]
wait "$pid_a"
code=$?
check "alpha exits 0" [ "$code" = 0 ]
check "alpha logged stopped" grep -Eq '^quorvane: .* stopped$' "$work/a.log"
check "alpha's control file is gone" [ ! -e "$work/a/control.json" ]
out=$("$CLIENT" status --config "$work/a/client.json" 2>&1)
code=$?
check "status after down" [ "$out|$code" = "Quorvane is not running|1" ]
out=$("$CLIENT" down --config "$work/a/client.json" 2>/dev/null)
code=$?
check "down after down" [ "$out|$code" = "Quorvane is not running|0" ]

# A stale control file (its URL refuses connections) is cleaned up.
printf '{"pid":1,"url":"http://127.0.0.1:1","secret":"x"}\n' >"$work/a/control.json"
out=$("$CLIENT" status --config "$work/a/client.json" 2>&1)
code=$?
check "stale: not running, exit 1" [ "$out|$code" = "Quorvane is not running|1" ]
check "stale control file removed" [ ! -e "$work/a/control.json" ]

# An unreachable coordinator: "waiting for server: " every 2 s until SIGINT, then
# "context canceled" and exit 1.
"$CLIENT" up --netstack --server http://127.0.0.1:1 --auth-key k --config "$work/c/client.json" \
  2>"$work/c.log" &
pid_c=$!
pids+=($pid_c)
sleep 5.3
kill -INT "$pid_c"
wait "$pid_c"
code=$?
check "interrupted up exits 1" [ "$code" = 1 ]
check "interrupted up ends with context canceled" [ "$(tail -n 1 "$work/c.log")" = "context canceled" ]
waits=$(grep -c '^quorvane: .* waiting for server: ' "$work/c.log")
check "three waiting lines in 5 s" [ "$waits" = 3 ]
check "waiting lines 2 s apart" bash -c '
  t=($(grep "waiting for server: " "$1" | awk "{print \$3}" | while IFS=: read -r h m s; do
    echo $((10#$h * 3600 + 10#$m * 60 + 10#$s)); done))
  [ $((t[1] - t[0])) -ge 1 ] && [ $((t[1] - t[0])) -le 3 ] &&
  [ $((t[2] - t[1])) -ge 1 ] && [ $((t[2] - t[1])) -le 3 ]' _ "$work/c.log"

"$CLIENT" down --config "$work/b/client.json" >/dev/null
wait "$pid_b"
check "beta exits 0" [ $? = 0 ]

if [ "$failed" != 0 ]; then
  for f in devserver.log a.log b.log c.log; do
    echo "--- $f"
    cat "$work/$f"
  done
fi
finish
