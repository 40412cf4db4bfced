#!/usr/bin/env bash
# The bind's socket is shut down under a running client (through gdb, shutdown(fd, SHUT_RDWR)
# in the client process: what the system does to a socket it takes away, and deterministic).
# Two clients in adapter mode, direct. The client replaces the socket on the same port,
# registers with the relay again and logs it once; its peers stay, and traffic (ping, and a TCP
# transfer with checked bytes) resumes within the bound, in the same process. Needs root and
# gdb; fails loudly without.
#
#   mesh_socket_gone.sh <quorvane-client> <quorvane-devserver>
# QV_MESH_SOCKET_BOUND: seconds from the shutdown to traffic (default 5).
set -uo pipefail

export MESH_CLIENT=${1:?usage: mesh_socket_gone.sh CLIENT DEVSERVER}
export MESH_DEVSERVER=${2:?usage: mesh_socket_gone.sh CLIENT DEVSERVER}
bound=${QV_MESH_SOCKET_BOUND:-5}

# shellcheck source=mesh_lib.sh
source "$(dirname "$0")/mesh_lib.sh"
for t in gdb ss; do command -v "$t" >/dev/null || mesh_die "missing tool $t"; done
# The bind's socket in node I's client: "port fd" of its UDP socket bound to 0.0.0.0.
bind_socket() {
  mesh_in "$1" ss -uanpH | sed -nE "s/.* 0\.0\.0\.0:([0-9]+) .*pid=$(mesh_client_pid "$1"),fd=([0-9]+).*/\1 \2/p" |
    head -n 1
}
reopened_lines() { grep -c ' socket reopened on port ' "$(mesh_client_log "$1")"; }
mesh_init sock 2
mesh_devserver_start || { bad "devserver starts"; mesh_finish; }
for i in 1 2; do mesh_client_up "$i" || { bad "client $i up"; mesh_finish; }; done
check "clients 1 and 2 see each other direct" mesh_wait_pair 1 2 direct 30
check "client 1 pings client 2" mesh_ping 1 2
mesh_tcp_serve 2 || { bad "echo server on client 2"; mesh_finish; }
pid=$(mesh_client_pid 1)
read -r port fd <<<"$(bind_socket 1)"
[ -n "${fd:-}" ] || { bad "client 1's bind socket found"; mesh_finish; }
mesh_log "client 1's bind: port $port, descriptor $fd"

# --- the socket goes away
gdb -p "$pid" -batch -nx -ex "call (int)shutdown($fd, 2)" -ex detach >"$MESH_WORK/gdb.out" 2>&1
shut=$(mesh_now)
# An unconnected UDP socket answers ENOTCONN (-1) and is shut down all the same.
# shellcheck disable=SC2016 # gdb's "$1", not the shell's
check "gdb shut the socket down" grep -Eq '^\$1 = (0|-1)$' "$MESH_WORK/gdb.out"
if wait_for $((bound + 10)) mesh_ping 1 2; then
  took=$(mesh_since "$shut")
  echo "traffic from client 1 to client 2 resumed ${took}s after the shutdown"
  check "traffic resumed within ${bound}s (${took}s)" mesh_at_most "$took" "$bound"
else
  bad "traffic resumed within $((bound + 10))s of the shutdown"
fi
check "a TCP transfer from client 1 to client 2 passes its bytes intact" mesh_tcp_send 1 2 1000000
check "client 2 pings client 1" mesh_ping 2 1
read -r port2 _ <<<"$(bind_socket 1)"
check "the new socket has the same port ($port, now ${port2:-none})" [ "${port2:-}" = "$port" ]
check "clients 1 and 2 still see each other direct" mesh_wait_pair 1 2 direct 10
sleep 3
check "client 1 logged the reopen once" [ "$(reopened_lines 1)" = 1 ]
check "client 2 never reopened" [ "$(reopened_lines 2)" = 0 ]
check "client 1 was not restarted" [ "$(mesh_client_pid 1)" = "$pid" ]
# A receive loop spinning on the dead socket would burn a core: the client's CPU time over a
# quiet second stays small.
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
c0=$(cpu)
sleep 1
c1=$(cpu)
check "client 1 is idle after the reopen ($((c1 - c0)) ticks in 1 s)" [ $((c1 - c0)) -lt 20 ]
mesh_finish
