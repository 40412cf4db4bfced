#!/usr/bin/env bash
# Throughput, latency, memory and CPU cost of our engine pair against a wireguard-go pair, in
# the same two-namespace topology as the interoperability test (a veth pair, one engine per
# namespace, MTU 1280), run alternately in one invocation: ours, go, ours, go, ...
#
# usage: bench/wg_pair.sh [WGTOOL] [ROUNDS]
#   WGTOOL  quorvane-wgtool (default: build/linux/tests/e2e/quorvane-wgtool)
#   ROUNDS  rounds per implementation (default 2)
# Environment: SECONDS_PER_RUN (iperf3 -t, default 10), PINGS (default 200, 10 ms apart),
# IMPLS (the order within a round, default "ours go"; "ours-nooffload" runs our engine with
# the TUN offload switched off).
#
# Per round: ping from A to B on the idle tunnel, then iperf3 TCP from A to B. For each pair:
# peak RSS (VmHWM) of each engine process, and the CPU seconds both engines used during the
# iperf3 run divided by the gigabytes iperf3 received. Needs root.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WGTOOL=${1:-$ROOT/build/linux/tests/e2e/quorvane-wgtool}
ROUNDS=${2:-2}
DURATION=${SECONDS_PER_RUN:-10}
PINGS=${PINGS:-200}
IMPLS=${IMPLS:-ours go}
MTU=1280
# shellcheck source=../tests/e2e/wg_lib.sh
source "$ROOT/tests/e2e/wg_lib.sh"

need_root
command -v iperf3 >/dev/null || die "missing iperf3 (scripts/setup.sh installs it)"
[[ " $IMPLS " != *" ours"* ]] || [ -x "$WGTOOL" ] || die "no quorvane-wgtool at $WGTOOL; build it: cmake --build build/linux --target quorvane-wgtool"
wg_lib_init bench
make_topology
make_keys

CLK_TCK=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

RESULTS="$WORK/results.tsv"
: >"$RESULTS"

run_round() {
  local impl=$1 round=$2 side_impl=$1
  WGTOOL_FLAGS=
  if [ "$impl" = ours-nooffload ]; then
    side_impl=ours
    WGTOOL_FLAGS=--no-offload
  fi
  start_side b "$side_impl" "$MTU" 1
  start_side a "$side_impl" "$MTU" 1
  ping_ok a "$MESH_B"
  local pa=${SIDE_PID[a]} pb=${SIDE_PID[b]}

  # Latency first, on an idle tunnel with the session in place.
  local rtt
  rtt=$(ip netns exec "$NS_A" ping -n -q -c "$PINGS" -i 0.01 -W 1 "$MESH_B" |
    awk -F'/' '/^rtt/ { print $5 }')

  ip netns exec "$NS_B" iperf3 -s -1 -B "$MESH_B" >"$WORK/iperf-s.log" 2>&1 &
  local srv=$!
  sleep 0.3
  local c0a c0b
  c0a=$(cpu_ticks "$pa")
  c0b=$(cpu_ticks "$pb")
  ip netns exec "$NS_A" iperf3 -c "$MESH_B" -t "$DURATION" -J >"$WORK/iperf.json" ||
    die "iperf3 ($impl): $(tail -n 5 "$WORK/iperf.json")"
  local c1a c1b
  c1a=$(cpu_ticks "$pa")
  c1b=$(cpu_ticks "$pb")
  wait "$srv" || true

  local hwa hwb
  hwa=$(hwm_kib "$pa")
  hwb=$(hwm_kib "$pb")
  stop_side a
  stop_side b

  python3 - "$WORK/iperf.json" "$impl" "$round" "$rtt" "$hwa" "$hwb" \
    "$(((c1a - c0a) + (c1b - c0b)))" "$CLK_TCK" >>"$RESULTS" <<'PY'
import json, sys
path, impl, rnd, rtt, hwa, hwb, ticks, hz = sys.argv[1:]
end = json.load(open(path))["end"]
bps = end["sum_received"]["bits_per_second"]
got = end["sum_received"]["bytes"]
retr = end["sum_sent"].get("retransmits", 0)
cpu = int(ticks) / int(hz)
print(f"{impl}\t{rnd}\t{bps / 1e6:.0f}\t{retr}\t{float(rtt) * 1000:.0f}\t{hwa}\t{hwb}\t"
      f"{cpu:.2f}\t{cpu / (got / 1e9):.1f}")
PY
  log "$(tail -n 1 "$RESULTS")"
}

log "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
for r in $(seq 1 "$ROUNDS"); do
  for impl in $IMPLS; do run_round "$impl" "$r"; done
done
log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$RESULTS" "$DURATION" "$PINGS" <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
print(f"iperf3 TCP {sys.argv[2]} s, ping {sys.argv[3]} x 10 ms, MTU 1280")
print("impl            round  Mbit/s  retransmits  rtt_us  hwm_a_KiB  hwm_b_KiB  cpu_s  cpu_s_per_GB")
for r in rows:
    print(f"{r[0]:<15} {r[1]:>5} {r[2]:>7} {r[3]:>12} {r[4]:>7} {r[5]:>10} {r[6]:>10} "
          f"{r[7]:>6} {r[8]:>13}")
impls = list(dict.fromkeys(r[0] for r in rows))
def mean(impl, cols):
    vals = [float(r[c]) for r in rows if r[0] == impl for c in cols]
    return statistics.mean(vals) if vals else float("nan")
print()
print("means (ratio to go)" + "".join(f"{i:>24}" for i in impls))
for name, cols in (("Mbit/s", [2]), ("rtt_us", [4]), ("hwm_KiB", [5, 6]), ("cpu_s/GB", [8])):
    g = mean("go", cols)
    cells = ""
    for i in impls:
        v = mean(i, cols)
        cells += f"{v:>15.1f} ({v / g if g == g and g else float('nan'):>5.2f})"
    print(f"{name:<19}{cells}")
PY
