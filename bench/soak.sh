#!/usr/bin/env bash
# Soak: a mesh of real clients in adapter mode under steady checked traffic, with rekeys, path
# switches and peer churn, while the memory, descriptors and threads of every client and of the
# devserver are sampled. Needs root (namespaces, TUN devices, nft).
#
# usage: bench/soak.sh [--duration SECONDS] [--out DIR] [--build DIR] [--prefix NAME]
#   --duration  length of the run (default 3600)
#   --out       where samples, logs and the summary go (default: a fresh folder in /tmp)
#   --build     the linux build folder (default build/linux beside this script)
#   --prefix    namespace name prefix (default: mesh_lib.sh's, $MESH_NS_PREFIX or qvmesh)
#   --check     exit 1 unless the run was clean (CI: no crash, no damaged or lost stream data,
#               rekeys, joins, leaves and a switch each way, and no steady process holding
#               more descriptors or threads at the end than after the warm-up, beyond 2)
#
# The mesh: four steady nodes n1..n4, and two that come and go, n5 and n6. The engines run on a
# clock QV_ENGINE_CLOCK_SCALE times faster than real time (the test build
# quorvane-client-fastclock; default 24, so a rekey falls due every 5 s of real time). Traffic:
# a paced TCP stream n1 -> n2 (every byte checked) and a paced stream of numbered datagrams
# n3 -> n4, a few Mbit/s in all. Every CUT_EVERY seconds the hub drops the direct path for
# CUT_FOR seconds, so traffic falls back to the relay and comes back.
#
# Output in DIR: samples.tsv (time, process, pid, RSS kB, open descriptors, threads, every
# SAMPLE_EVERY s), events.log (joins, leaves, cuts, crashes), tcp.json and udp.json (the
# stream checkers' counts), n*.log / n*.out / devserver.log, and summary.txt.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DURATION=3600
OUT=
BUILD=$ROOT/build/linux
CHECK=0
while [ $# -gt 0 ]; do
  case $1 in
    --duration) DURATION=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --prefix) export MESH_NS_PREFIX=$2; shift 2 ;;
    --check) CHECK=1; shift ;;
    *) echo "usage: $0 [--duration S] [--out DIR] [--build DIR] [--prefix NAME] [--check]" >&2; exit 2 ;;
  esac
done
SAMPLE_EVERY=${SAMPLE_EVERY:-5}
CUT_EVERY=${CUT_EVERY:-150}
CUT_FOR=${CUT_FOR:-45}
CHURN_EVERY=${CHURN_EVERY:-20}
WARMUP=${WARMUP:-60}
TCP_RATE=${TCP_RATE:-250000}  # bytes per second, 2 Mbit/s
UDP_PPS=${UDP_PPS:-150}       # datagrams of 1000 bytes, 1.2 Mbit/s
export QV_ENGINE_CLOCK_SCALE=${QV_ENGINE_CLOCK_SCALE:-24}

MESH_CLIENT=$BUILD/tests/e2e/quorvane-client-fastclock
MESH_DEVSERVER=$BUILD/src/cmd/quorvane-devserver
CHECKER=$ROOT/tests/e2e/stream_check.py
# shellcheck source=../tests/e2e/mesh_lib.sh
source "$ROOT/tests/e2e/mesh_lib.sh"
[ -n "$OUT" ] || OUT=$(mktemp -d /tmp/qvsoak.XXXXXX)
MESH_KEEP=1
MESH_WORK_DIR=$OUT
mesh_init soak 6
EVENTS=$OUT/events.log
SAMPLES=$OUT/samples.tsv
event() { echo "$(date +%s) $*" >>"$EVENTS"; }
: >"$EVENTS"
printf 'time\tprocess\tpid\trss_kb\tfds\tthreads\n' >"$SAMPLES"

mesh_devserver_start --node-timeout 6 || mesh_die "devserver"
for n in 1 2 3 4; do
  mesh_client_up "$n" --verbose || mesh_die "node $n did not come up"
  event "join n$n"
done
addr() { mesh_client_addr "$1"; }
A2=$(addr 2)
A4=$(addr 4)

# Traffic.
mesh_bg 2 tcp-recv python3 "$CHECKER" tcp-recv "$A2" 5001 "$OUT/tcp.json" 1.0
mesh_bg 4 udp-recv python3 "$CHECKER" udp-recv "$A4" 5002 "$OUT/udp.json" 1.0
sleep 1
for i in $(seq 1 60); do
  mesh_in 1 ping -n -q -c 1 -W 1 "$A2" >/dev/null 2>&1 && break
done
mesh_bg 1 tcp-send python3 "$CHECKER" tcp-send "$A2" 5001 "$TCP_RATE"
TCP_SENDER=$MESH_BG_PID
mesh_bg 3 udp-send python3 "$CHECKER" udp-send "$A4" 5002 "$UDP_PPS" 1000
event "traffic started"

sample() {
  local now name pid
  now=$(date +%s)
  for name in devserver n1 n2 n3 n4 n5 n6; do
    if [ "$name" = devserver ]; then pid=$MESH_DEVSERVER_PID; else pid=$(mesh_client_pid "${name#n}"); fi
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || continue
    local rss thr fds
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    thr=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    [ -n "$rss" ] && printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$now" "$name" "$pid" "$rss" "$fds" "$thr" >>"$SAMPLES"
  done
}

crashes=0
joins=4
leaves=0
cuts=0
start=$SECONDS
next_sample=$SECONDS
next_churn=$((SECONDS + CHURN_EVERY))
first_cut=$((CUT_EVERY / 3))
[ $first_cut -gt $((DURATION / 5)) ] && first_cut=$((DURATION / 5))
next_cut=$((SECONDS + first_cut))
cut_until=0
while [ $((SECONDS - start)) -lt "$DURATION" ]; do
  if [ $SECONDS -ge $next_sample ]; then
    sample
    next_sample=$((next_sample + SAMPLE_EVERY))
  fi
  # A steady node or the devserver that is gone crashed: nothing here stops them.
  for n in 1 2 3 4; do
    if [ -n "${MESH_CLIENT_PID[$n]:-}" ] && ! kill -0 "${MESH_CLIENT_PID[$n]}" 2>/dev/null; then
      wait "${MESH_CLIENT_PID[$n]}"
      event "crash n$n exit $?"
      crashes=$((crashes + 1))
      unset "MESH_CLIENT_PID[$n]"
    fi
  done
  if ! kill -0 "$MESH_DEVSERVER_PID" 2>/dev/null; then
    event "crash devserver"
    crashes=$((crashes + 1))
    break
  fi
  if [ $SECONDS -ge $next_churn ]; then
    # One of n5 and n6, at random, changes state.
    n=$((5 + RANDOM % 2))
    if [ -n "${MESH_CLIENT_PID[$n]:-}" ]; then
      if kill -0 "${MESH_CLIENT_PID[$n]}" 2>/dev/null; then
        mesh_client_down "$n"
        rc=$?
        event "leave n$n exit $rc"
        leaves=$((leaves + 1))
        [ $rc = 0 ] || crashes=$((crashes + 1))
      else
        wait "${MESH_CLIENT_PID[$n]}"
        event "crash n$n exit $?"
        crashes=$((crashes + 1))
        unset "MESH_CLIENT_PID[$n]"
      fi
    else
      if mesh_client_up "$n" --verbose; then
        event "join n$n"
        joins=$((joins + 1))
      else
        event "join n$n failed"
        crashes=$((crashes + 1))
      fi
    fi
    next_churn=$((SECONDS + CHURN_EVERY / 2 + RANDOM % CHURN_EVERY))
  fi
  if [ $cut_until -eq 0 ] && [ $SECONDS -ge $next_cut ] &&
    [ $((SECONDS - start + CUT_FOR + 10)) -le "$DURATION" ]; then
    mesh_cut_direct
    event "cut direct"
    cuts=$((cuts + 1))
    cut_until=$((SECONDS + CUT_FOR))
  fi
  if [ $cut_until -ne 0 ] && [ $SECONDS -ge $cut_until ]; then
    mesh_restore_direct
    event "restore direct"
    cut_until=0
    next_cut=$((SECONDS + CUT_EVERY - CUT_FOR))
  fi
  sleep 1
done
mesh_restore_direct
sample
tcp_alive=0
kill -0 "$TCP_SENDER" 2>/dev/null && tcp_alive=1
event "end tcp_sender_alive=$tcp_alive"
# Let the receivers write their last counts.
for pid in "${MESH_BG_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
sleep 1
for n in 1 2 3 4; do
  if [ -n "${MESH_CLIENT_PID[$n]:-}" ]; then
    mesh_client_down "$n" || { event "down n$n failed"; crashes=$((crashes + 1)); }
  fi
done

python3 - "$OUT" "$DURATION" "$WARMUP" "$crashes" "$joins" "$leaves" "$cuts" "$tcp_alive" \
  "$QV_ENGINE_CLOCK_SCALE" "$CHECK" <<'PY'
import collections, glob, json, os, re, sys
out, duration, warmup, crashes, joins, leaves, cuts, tcp_alive, scale, check = sys.argv[1:]
duration, warmup, crashes, joins, leaves, cuts, tcp_alive = map(
    int, (duration, warmup, crashes, joins, leaves, cuts, tcp_alive))
rows = collections.defaultdict(list)
t0 = None
with open(os.path.join(out, "samples.tsv")) as f:
    next(f)
    for line in f:
        t, name, pid, rss, fds, thr = line.split("\t")
        t = int(t)
        t0 = t if t0 is None else t0
        rows[name].append((t - t0, int(pid), int(rss), int(fds), int(thr)))
lines = []
w = lines.append
w(f"duration: {duration} s, engine clock x{scale}, warm-up {warmup} s")
def load(name):
    try:
        with open(os.path.join(out, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}
tcp, udp = load("tcp.json"), load("udp.json")
w(f"tcp n1->n2: {tcp.get('bytes', 0)} bytes, {tcp.get('received', 0)} 64 KiB blocks checked, "
  f"{tcp.get('bad', 0)} damaged, connection {'alive' if tcp_alive and tcp.get('ended') != 'closed' else 'LOST'}, "
  f"longest pause {tcp.get('max_gap', 0)} s, pauses over 1 s: {len(tcp.get('stalls', []))}")
w(f"udp n3->n4: {udp.get('received', 0)} datagrams ({udp.get('bytes', 0)} bytes) checked, "
  f"{udp.get('lost', 0)} lost, {udp.get('bad', 0)} damaged, longest pause {udp.get('max_gap', 0)} s")
for s in udp.get("stalls", []):
    w(f"  udp pause {s['seconds']} s after #{s['before']} (next #{s['after']}, "
      f"{s['after'] - s['before'] - 1} missing)")
hs = {}
switches = collections.Counter()
for path in sorted(glob.glob(os.path.join(out, "n*.out"))):
    with open(path, errors="replace") as f:
        hs[os.path.basename(path)[:-4]] = sum("Received handshake response" in l for l in f)
for path in sorted(glob.glob(os.path.join(out, "n*.log"))):
    with open(path, errors="replace") as f:
        for l in f:
            m = re.search(r" path (direct|relay)", l)
            if m:
                switches[m.group(1)] += 1
handshakes = sum(hs.values())
w(f"handshakes completed as initiator (each one a new session; all but the first per pair are "
  f"rekeys): {handshakes} " + " ".join(f"{k}={v}" for k, v in sorted(hs.items())))
w(f"path changes logged by the agents: to direct {switches['direct']}, to relay {switches['relay']}; "
  f"direct path cuts: {cuts}")
w(f"joins: {joins}, leaves: {leaves}, crashes: {crashes}")
w("")
w(f"{'process':10} {'samples':>7} {'RSS kB start/warm/peak/end':>30} {'fds start/warm/peak/end':>26} "
  f"{'threads start/warm/peak/end':>30}")
growth = []
for name in sorted(rows, key=lambda n: (n != "devserver", n)):
    r = rows[name]
    # Churning nodes restart; their figures are per process, the last one's shown.
    pid = r[-1][1]
    r = [x for x in r if x[1] == pid]
    warm = [x for x in r if x[0] >= warmup] or r
    def col(i):
        v = [x[i] for x in r]
        return f"{v[0]}/{warm[0][i]}/{max(v)}/{v[-1]}"
    w(f"{name:10} {len(r):>7} {col(2):>30} {col(3):>26} {col(4):>30}")
    if name in ("devserver", "n1", "n2", "n3", "n4") and len(warm) > 1:
        if warm[-1][3] > warm[0][3] + 2 or warm[-1][4] > warm[0][4] + 2:
            growth.append(name)
w(f"descriptor or thread growth after warm-up (more than 2): {', '.join(growth) or 'none'}")
text = "\n".join(lines) + "\n"
with open(os.path.join(out, "summary.txt"), "w") as f:
    f.write(text)
print(text, end="")
if check == "1":
    problems = []
    if crashes: problems.append("crashes")
    if tcp.get("bad", 1) or not tcp_alive or tcp.get("ended") == "closed" or tcp.get("received", 0) == 0:
        problems.append("tcp stream damaged, lost or empty")
    if udp.get("bad", 1) or udp.get("received", 0) == 0: problems.append("udp stream damaged or empty")
    if handshakes < 20: problems.append("too few handshakes for a rekey every few seconds")
    if switches["relay"] == 0 or switches["direct"] == 0: problems.append("no switch each way")
    if joins < 5 or leaves < 1: problems.append("no churn")
    if growth: problems.append("descriptors or threads grew after warm-up: " + ", ".join(growth))
    if problems:
        print("FAIL: " + "; ".join(problems), file=sys.stderr)
        sys.exit(1)
    print("ok: soak clean")
PY
