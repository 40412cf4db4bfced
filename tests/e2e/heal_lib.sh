# shellcheck shell=bash
# Traffic across a fault for the self-healing scenarios (sourced after mesh_lib.sh, not run):
# a stream of numbered datagrams each way between nodes 1 and 2, and a paced TCP byte stream
# from node 1 to node 2 whose every byte is checked (stream_check.py).

HEAL_RATE=100
HEAL_TCP_PORT=5003

HEAL_TCP=${HEAL_TCP:-1}

# heal_traffic_start: both datagram streams and, unless HEAL_TCP=0, the TCP stream; fails when
# one cannot start.
heal_traffic_start() {
  mesh_stream_start ab 1 2 "$HEAL_RATE" 5001 || return 1
  mesh_stream_start ba 2 1 "$HEAL_RATE" 5001 || return 1
  [ "$HEAL_TCP" = 1 ] || return 0
  local a2
  a2=$(mesh_client_addr 2)
  mesh_bg 2 tcp-recv python3 "$MESH_LIB_DIR/stream_check.py" tcp-recv "$a2" "$HEAL_TCP_PORT" \
    "$MESH_WORK/tcp.json" 1
  HEAL_TCP_RECEIVER=$MESH_BG_PID
  sleep 0.5
  mesh_bg 1 tcp-send python3 "$MESH_LIB_DIR/stream_check.py" tcp-send "$a2" "$HEAL_TCP_PORT" 200000
  HEAL_TCP_SENDER=$MESH_BG_PID
}

# heal_tcp_bytes: the bytes the TCP receiver has checked so far (0 before its first summary).
heal_tcp_bytes() {
  python3 -c "import json,sys
try: print(json.load(open(sys.argv[1]))['bytes'])
except Exception: print(0)" "$MESH_WORK/tcp.json"
}

# heal_tcp_moves SECONDS: waits up to SECONDS for the TCP stream to carry more bytes than now.
heal_tcp_moves() {
  local before end=$((SECONDS + $1))
  before=$(heal_tcp_bytes)
  while [ $SECONDS -lt $end ]; do
    sleep 0.5
    [ "$(heal_tcp_bytes)" -gt "$before" ] && return 0
  done
  return 1
}

# heal_wait_ping FROM TO SECONDS: pings node TO's mesh address from node FROM until the first
# answer, for up to SECONDS.
heal_wait_ping() {
  local from=$1 to=$2 limit=$3 end
  end=$(python3 -c "import time; print(time.time() + $limit)")
  while python3 -c "import sys, time; sys.exit(time.time() >= $end)"; do
    mesh_in "$from" ping -n -q -c 1 -W 0.5 "$(mesh_client_addr "$to")" >/dev/null 2>&1 && return 0
  done
  return 1
}

# heal_traffic_stop T LIMIT: stops the streams; checks that each datagram stream came back
# within LIMIT seconds of T (the gaps counted are those from T - 1 on), and that the TCP stream
# is still connected with nothing damaged; prints the figures.
heal_traffic_stop() {
  local t=$1 limit=$2 s r resume
  if [ "$HEAL_TCP" = 1 ]; then
    check "the TCP sender is still connected" kill -0 "$HEAL_TCP_SENDER"
    kill -TERM "$HEAL_TCP_SENDER" 2>/dev/null
    sleep 1
    kill -TERM "$HEAL_TCP_RECEIVER" 2>/dev/null
    wait "$HEAL_TCP_SENDER" "$HEAL_TCP_RECEIVER" 2>/dev/null
  fi
  if ! mesh_stream_stop ab || ! mesh_stream_stop ba; then
    bad "stream reports"
    return
  fi
  for s in ab ba; do
    r=$(mesh_stream around "$s" "$t")
    resume=$(mesh_field resume "$r")
    echo "stream $s: $r"
    check "stream $s flows again within $limit s ($resume s)" mesh_at_most "$resume" "$limit"
  done
  [ "$HEAL_TCP" = 1 ] || return 0
  local got bad_blocks gap bytes
  read -r got bad_blocks gap bytes < <(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(d['received'], d['bad'], d['max_gap'], d['bytes'])" "$MESH_WORK/tcp.json")
  echo "tcp: $bytes bytes, $got blocks checked, $bad_blocks damaged, longest pause $gap s"
  check "the TCP stream carried data" [ "${got:-0}" -gt 10 ]
  check "no damaged TCP data" [ "${bad_blocks:-1}" = 0 ]
}
