#!/usr/bin/env bash
# The first thing to run: installs what is missing, builds the client, and shows a small mesh
# at work on this machine. A devserver (coordinator and relay) and two clients in --netstack
# mode, each with its own state folder, run inside a network namespace of their own that has
# nothing but loopback, so no packet of the demo leaves the machine.
#
#   alpha  quorvane-client up --netstack
#   beta   quorvane-demo: the same agent, plus a ping to every peer once a second through its
#          userspace stack
#
# You see both `status` outputs go from "relay" to "direct", beta's pings crossing the mesh,
# then `down` on both. Needs root (or sudo) for the packages and the namespace.
#
#   scripts/demo.sh --windows   alpha is the Windows build, quorvane-client.exe, under Wine;
#                               its status and down are the Windows ones too
set -euo pipefail
cd "$(dirname "$0")/.."

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$PWD/build/windows/wine-demo
wine=/usr/lib/wine/wine64
if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "demo.sh: run as root: it installs packages and makes a network namespace" >&2
    exit 1
  fi
  windows=0
  case "${1:-}" in
    "") ;;
    --windows) windows=1 ;;
    *) echo "usage: demo.sh [--windows]" >&2; exit 2 ;;
  esac
  bash scripts/setup.sh
  if [ ! -f build/linux/build.ninja ]; then cmake --preset linux >/dev/null; fi
  cmake --build build/linux -j "$(nproc)" --target quorvane-client quorvane-devserver quorvane-demo
  if [ "$windows" = 1 ]; then
    if [ ! -f build/windows/build.ninja ]; then cmake --preset windows >/dev/null; fi
    cmake --build build/windows -j "$(nproc)" --target quorvane-client
    # Wine makes its prefix out here, then its server stops: Wine creates sockets in its server,
    # which must start inside the namespace.
    "$wine" wineboot --init >/dev/null 2>&1
    /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true
  fi
  exec unshare --net env QV_DEMO_WINDOWS=$windows bash "$0" --inside
fi

ip link set lo up
bin=build/linux/src/cmd
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ "$QV_DEMO_WINDOWS" = 1 ] && /usr/lib/wine/wineserver64 -k >/dev/null 2>&1
  wait 2>/dev/null || true
  rm -rf "$work"
}
# Wine's server and services start here, with no standard handles to keep: started by a command
# whose output is read, they would hold its pipe open.
[ "$QV_DEMO_WINDOWS" = 1 ] && "$wine" cmd /c exit </dev/null >/dev/null 2>&1
# alpha's client: the native one, or the Windows one under Wine (its state path in Wine's form
# for the Unix root; its line ends made Unix ones).
if [ "$QV_DEMO_WINDOWS" = 1 ]; then
  alpha_cfg="Z:${work//\//\\}\\alpha\\client.json"
  alpha_client() { "$wine" build/windows/src/cmd/quorvane-client.exe "$@" | tr -d '\r'; }
  alpha_name="alpha (Windows, under Wine)"
else
  alpha_cfg="$work/alpha/client.json"
  alpha_client() { "$bin/quorvane-client" "$@"; }
  alpha_name=alpha
fi
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "devserver: coordinator on 127.0.0.1:8080, relay on 127.0.0.1:7000, range 10.7.0.0/24"
"$bin/quorvane-devserver" --listen 127.0.0.1:8080 --relay-listen 127.0.0.1:7000 \
  --auth-key demo-key --range 10.7.0.0/24 2>"$work/devserver.log" &
pids+=($!)
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.1
done

say "$alpha_name: quorvane-client up --netstack (state in $work/alpha)"
mkdir -p "$work/alpha" "$work/beta"
if [ "$QV_DEMO_WINDOWS" = 1 ]; then
  "$wine" build/windows/src/cmd/quorvane-client.exe up --netstack --server http://127.0.0.1:8080 \
    --auth-key demo-key --hostname alpha --config "$alpha_cfg" 2>"$work/alpha.log" &
else
  "$bin/quorvane-client" up --netstack --server http://127.0.0.1:8080 --auth-key demo-key \
    --hostname alpha --config "$alpha_cfg" 2>"$work/alpha.log" &
fi
alpha=$!
pids+=($alpha)

say "beta: quorvane-demo (state in $work/beta), pinging its peers through its userspace stack"
"$bin/quorvane-demo" --server http://127.0.0.1:8080 --auth-key demo-key --hostname beta \
  --config "$work/beta/client.json" >"$work/pings.log" 2>"$work/beta.log" &
beta=$!
pids+=($beta)

status() {
  if [ "$1" = alpha ]; then
    alpha_client status --config "$alpha_cfg" 2>&1 || true
  else
    "$bin/quorvane-client" status --config "$work/$1/client.json" 2>&1 || true
  fi
}

# Poll until both show the other on a direct path; print each status when it changes.
last_a="" last_b="" shown_relay=0
# Until an agent has registered, its status only says that it is not running yet.
direct=0
for _ in $(seq 60); do
  a=$(status alpha)
  b=$(status beta)
  if [ "$a" != "$last_a" ] && grep -q '^address: ' <<<"$a"; then
    say "status of alpha"; echo "$a"; last_a=$a
  fi
  if [ "$b" != "$last_b" ] && grep -q '^address: ' <<<"$b"; then
    say "status of beta"; echo "$b"; last_b=$b
  fi
  grep -q '  relay$' <<<"$a$b" && shown_relay=1
  if grep -q '^peer beta .* direct ' <<<"$a" && grep -q '^peer alpha .* direct ' <<<"$b"; then
    direct=1
    break
  fi
  sleep 0.5
done
if [ "$direct" != 1 ]; then
  say "no direct path within 30 s; last status of each, then their logs"
  echo "$a"; echo "$b"
  tail -n 20 "$work/alpha.log" "$work/beta.log" "$work/devserver.log"
  exit 1
fi
[ "$shown_relay" = 1 ] || echo "(the direct path was found before the first status look)"

sleep 3
say "beta's pings to alpha through the mesh"
cat "$work/pings.log"

say "path changes logged by the agents"
for n in alpha beta; do
  grep -h 'path ' "$work/$n.log" | sed "s/^/$n: /" || true
done

say "down on both"
printf 'alpha: '
alpha_client down --config "$alpha_cfg"
printf 'beta: '
"$bin/quorvane-client" down --config "$work/beta/client.json"
failed=0
for n in alpha beta; do
  rc=0
  if [ "$n" = alpha ]; then wait "$alpha" || rc=$?; else wait "$beta" || rc=$?; fi
  echo "$n exited $rc; its last log line: $(tail -n 1 "$work/$n.log")"
  [ "$rc" = 0 ] || failed=1
done
say "done"
exit "$failed"
