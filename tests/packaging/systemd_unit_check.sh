#!/usr/bin/env bash
# The systemd unit passes `systemd-analyze verify` with nothing to say (verify exits 0 even
# after warnings, so any output fails the test). verify wants ExecStart's program to exist: a
# copy of the unit names the client just built. Works without systemd as PID 1.
#
#   systemd_unit_check.sh <quorvane.service> <quorvane-client>
set -uo pipefail
UNIT=${1:?usage: systemd_unit_check.sh UNIT CLIENT}
CLIENT=${2:?usage: systemd_unit_check.sh UNIT CLIENT}
command -v systemd-analyze >/dev/null ||
  { echo "FAIL: systemd-analyze is missing (scripts/setup.sh installs systemd)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -q '^ExecStart=/usr/bin/quorvane-client up --config %S/quorvane/client.json$' "$UNIT" ||
  { echo "FAIL: ExecStart is not the expected command line" >&2; exit 1; }
sed "s|^ExecStart=/usr/bin/quorvane-client |ExecStart=$CLIENT |" "$UNIT" >"$work/quorvane.service"
out=$(cd "$work" && systemd-analyze verify "$work/quorvane.service" 2>&1)
code=$?
if [ "$code" != 0 ] || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify (exit $code):"
  echo "$out"
  exit 1
fi
echo "ok: systemd-analyze verify has nothing to say"
